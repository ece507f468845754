// SPDX-License-Identifier: MIT
// Shared pieces of the TLS suites: a set-up server on 127.0.0.1 that plays
// the server's side of the exchange (as a real server built on the library,
// or scripted to misbehave), then echoes each request packet; and the
// openssl command line run to its end, for key material made per run.
#ifndef ZOLT_TESTS_TLS_TLS_SUPPORT_H
#define ZOLT_TESTS_TLS_TLS_SUPPORT_H

#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/net_support.h"
#include "zolt/zolt.h"

namespace tlstest {

// Runs `openssl args...` with no input and returns its exit code (-1 when a
// signal ended it); what it wrote on either stream goes to *output.
inline int RunOpenssl(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<char*> argv = {const_cast<char*>("openssl")};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int none = open("/dev/null", O_RDONLY);
    if (none < 0 || dup2(none, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) _exit(126);
    execvp("openssl", argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ServerScript {
  // The first line of the answer to the version announcement.
  std::string version = ZOLT_PROTOCOL_VERSION;
  // Answer to "TLS CONNECT": empty means the library's own server side
  // (Tls_AnswerSetupRequest with `tls_enabled`); "<close>" hangs up instead;
  // any other text is sent as the answer body as it stands, with no
  // handshake after it.
  std::string tls_answer;
  int tls_enabled = 1;
  // Answers the version announcement with an error reply of this id
  // (friendly, text "refused by the test server") when not 0.
  int version_error_id = 0;
  // The same for "TLS CONNECT", after a normal answer to the announcement.
  int tls_error_id = 0;
  // After sending a `tls_answer` text: answers nothing more, and drops
  // whatever arrives until the client hangs up (or 10 s pass, so that a
  // client that waits without limit cannot hang the suite).
  bool hold_after_answer = false;
};

// Accepts connections one after another until destroyed; each is served on
// the server's thread.  Bodies of requests that are not part of the set-up
// exchange come back unchanged.
class SetupServer {
 public:
  explicit SetupServer(ServerScript script = {}) : script_(std::move(script)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SetupServer() {
    stop_.store(true);
    thread_.join();
  }
  SetupServer(const SetupServer&) = delete;
  SetupServer& operator=(const SetupServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Request bodies received so far, in order (read after the client is done
  // and the server has seen the connection close).
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Statuses the server's side met (as nettest::Take strings), e.g. the
  // handshake's error.
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }
  int connections() const { return connections_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      int fd = listener_.Accept(1);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      LinkSocket* ls = LinkSocket_New(fd);
      if (ls == nullptr) {
        close(fd);
        continue;
      }
      Serve(ls);
      LinkSocket_Free(ls);
    }
  }

  void Note(std::vector<std::string>* list, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    list->push_back(text);
  }

  static void Refuse(LinkSocket* ls, int id) {
    int e = Error_Register(Error_CreateFriendly(id, "refused by the test server"));
    LinkSocket_SendError(ls, e);
    Error_Discard(e);
  }

  void Hold(int fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (!stop_.load() && std::chrono::steady_clock::now() < end) {
      struct pollfd pfd = {fd, POLLIN, 0};
      int rc = poll(&pfd, 1, 50);
      if (rc < 0 && errno != EINTR) return;
      if (rc <= 0) continue;
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

  void Serve(LinkSocket* ls) {
    String* body = String_New();
    while (!stop_.load()) {
      int status = LinkSocket_Receive(ls, body, 1);
      if (status == NET_TIMED_OUT) continue;
      if (status != ZOLT_ERR_OK) {
        if (status != NET_PEER_CLOSED) Note(&failures_, nettest::Take(status));
        break;
      }
      std::string request = body->string;
      Note(&requests_, request);
      if (request.rfind("VERSION\n", 0) == 0 && script_.version_error_id != 0) {
        Refuse(ls, script_.version_error_id);
        continue;
      }
      if (request == "TLS CONNECT" && script_.tls_error_id != 0) {
        Refuse(ls, script_.tls_error_id);
        continue;
      }
      if (request == "TLS CONNECT" && !script_.tls_answer.empty()) {
        if (script_.tls_answer == "<close>") break;
        LinkSocket_Send(ls, script_.tls_answer.c_str());
        if (script_.hold_after_answer) {
          Hold(ls->sock);
          break;
        }
        continue;
      }
      int handled = 0;
      status = Tls_AnswerSetupRequest(ls, request.c_str(), script_.version.c_str(),
                                      script_.tls_enabled, &handled);
      if (status != ZOLT_ERR_OK) {
        Note(&failures_, nettest::Take(status));
        break;
      }
      if (!handled) LinkSocket_Send(ls, request.c_str());
    }
    String_Destroy(body);
  }

  ServerScript script_;
  nettest::Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

}  // namespace tlstest

#endif  // ZOLT_TESTS_TLS_TLS_SUPPORT_H
