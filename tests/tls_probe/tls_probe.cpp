// SPDX-License-Identifier: MIT
// A child process for the OpenSSL binding tests.  It links libzolt.so and
// nothing of OpenSSL, so the library's start-up finds whatever OpenSSL the
// test put on LD_LIBRARY_PATH.  It runs the actions named on its command
// line in order and prints what it saw, one "key=value" line each:
//
//   state                   available=<Tls_IsAvailable()>
//   load / unload           writes "probe: load" / "probe: unload" to the log
//                           at level 1 (to place the library's own lines),
//                           then Tls_LoadLibraries / Tls_UnloadLibraries;
//                           prints "load=<result> available=<n>" or
//                           "unload available=<n>"
//   install DIR CRYPTO SSL  replaces DIR/libcrypto.so.3 and DIR/libssl.so.3
//                           by symbolic links to CRYPTO and SSL; "installed"
//   connect:MODE            a ServerConn in MODE (never, always, auto) opens
//                           to a server of this process and sends three
//                           packets; prints MODE.open, .tls, .replies and
//                           what the server saw (.connections, .requests,
//                           .failures)
//   ask                     a plain connection sends "TLS CONNECT" and one
//                           packet; prints ask.answer, ask.reply and what
//                           the server saw
//
// The server side answers through Tls_AnswerSetupRequest (TLS enabled) and
// echoes every other request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zolt/zolt.h"

namespace {

std::string Describe(int status) {
  if (status == ZOLT_ERR_OK) return "ok";
  if (status == ZOLT_ERR_NOMEM || !Error_IsError(status)) return "status " + std::to_string(status);
  const Error* e = Error_Lookup(status);
  std::string text = (e->bFriendly != 0 ? "friendly " : "internal ") + std::to_string(e->id) +
                     ": " + (e->message != nullptr ? e->message->string : "");
  Error_Discard(status);
  return text;
}

// Packets joined with " | ", line feeds shown as "\n".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += " | ";
    for (char c : item) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Accepts connections on 127.0.0.1 and serves them one after another on its
// own thread until Stop.  What it saw is read after Stop.
class Server {
 public:
  Server() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      perror("tls_probe: listen");
      exit(3);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    close(fd_);
  }

  void Print(const std::string& prefix) const {
    printf("%s.connections=%d\n", prefix.c_str(), connections_);
    printf("%s.requests=%s\n", prefix.c_str(), Join(requests_).c_str());
    printf("%s.failures=%s\n", prefix.c_str(), Join(failures_).c_str());
  }

 private:
  void Run() {
    while (!stop_.load()) {
      struct pollfd pfd = {fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_++;
      LinkSocket* ls = LinkSocket_New(fd);
      if (ls == nullptr) {
        close(fd);
        continue;
      }
      Serve(ls);
      LinkSocket_Free(ls);
    }
  }

  void Serve(LinkSocket* ls) {
    String* body = String_New();
    while (body != nullptr && !stop_.load()) {
      int status = LinkSocket_Receive(ls, body, 1);
      if (status == NET_TIMED_OUT) continue;
      if (status != ZOLT_ERR_OK) {
        if (status != NET_PEER_CLOSED) failures_.push_back(Describe(status));
        break;
      }
      std::string request = body->string;
      requests_.push_back(request);
      int handled = 0;
      status = Tls_AnswerSetupRequest(ls, request.c_str(), ZOLT_PROTOCOL_VERSION, 1, &handled);
      if (status == ZOLT_ERR_OK && handled == 0) status = LinkSocket_Send(ls, request.c_str());
      if (status != ZOLT_ERR_OK) {
        failures_.push_back(Describe(status));
        break;
      }
    }
    if (body != nullptr) String_Destroy(body);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Written by the server's thread only, read after the join.
  int connections_ = 0;
  std::vector<std::string> requests_;
  std::vector<std::string> failures_;
};

// Sends each body and collects the first reply to each.
std::string RoundTrips(LinkSocket* ls, const std::vector<std::string>& bodies) {
  std::vector<std::string> replies;
  String* reply = String_New();
  for (const std::string& body : bodies) {
    int status = LinkSocket_Send(ls, body.c_str());
    if (status == ZOLT_ERR_OK) status = LinkSocket_ReceiveReply(ls, reply);
    replies.push_back(status == ZOLT_ERR_OK ? reply->string : "<" + Describe(status) + ">");
  }
  String_Destroy(reply);
  return Join(replies);
}

void Connect(const std::string& mode_word) {
  const char* p = mode_word.c_str();
  Server server;
  ServerConn* conn = ServerConn_New(nullptr, Tls_ParseMode(mode_word.c_str()));
  int status = ServerConn_Open(conn, "127.0.0.1", server.port());
  printf("%s.open=%s\n", p, Describe(status).c_str());
  if (status == ZOLT_ERR_OK) {
    printf("%s.tls=%d\n", p, LinkSocket_TlsActive(conn->socket));
    printf("%s.replies=%s\n", p, RoundTrips(conn->socket, {"ping 1", "ping 2", "ping 3"}).c_str());
  }
  ServerConn_Destroy(conn);
  server.Stop();
  server.Print(p);
}

void Ask() {
  Server server;
  LinkSocket* ls = LinkSocket_New(-1);
  int status = LinkSocket_Open(ls, "127.0.0.1", server.port());
  if (status == ZOLT_ERR_OK) {
    printf("ask.answer=%s\n", RoundTrips(ls, {"TLS CONNECT"}).c_str());
    printf("ask.tls=%d\n", LinkSocket_TlsActive(ls));
    printf("ask.reply=%s\n", RoundTrips(ls, {"still plain"}).c_str());
  } else {
    printf("ask.open=%s\n", Describe(status).c_str());
  }
  LinkSocket_Free(ls);
  server.Stop();
  server.Print("ask");
}

bool Install(const char* dir, const char* crypto, const char* ssl) {
  const char* const names[] = {"libcrypto.so.3", "libssl.so.3"};
  const char* const targets[] = {crypto, ssl};
  for (int k = 0; k < 2; k++) {
    std::string path = std::string(dir) + "/" + names[k];
    if ((unlink(path.c_str()) != 0 && errno != ENOENT) || symlink(targets[k], path.c_str()) != 0) {
      perror(path.c_str());
      return false;
    }
  }
  printf("installed\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The library sends without MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; i++) {
    std::string action = argv[i];
    if (action == "state") {
      printf("available=%d\n", Tls_IsAvailable());
    } else if (action == "load") {
      Log_Write(1, "probe: load");
      int result = Tls_LoadLibraries();
      printf("load=%d available=%d\n", result, Tls_IsAvailable());
    } else if (action == "unload") {
      Log_Write(1, "probe: unload");
      Tls_UnloadLibraries();
      printf("unload available=%d\n", Tls_IsAvailable());
    } else if (action == "install" && i + 3 < argc) {
      if (!Install(argv[i + 1], argv[i + 2], argv[i + 3])) return 2;
      i += 3;
    } else if (action.rfind("connect:", 0) == 0) {
      Connect(action.substr(8));
    } else if (action == "ask") {
      Ask();
    } else {
      fprintf(stderr, "tls_probe: bad action '%s'\n", argv[i]);
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
