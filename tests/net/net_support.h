// SPDX-License-Identifier: MIT
// Shared pieces of the transport suites: a listening socket on 127.0.0.1,
// exact raw reads and writes for a hand-driven peer, a one-line description
// of a status, descriptor counts from /proc/self/fd, a SIGUSR1 storm for the
// interrupted-call cases, and a fixture that points the log at a file of its
// own and proves that each test leaves no error, block or descriptor behind.
// Beside those: sockets bound on either family that refuse, listen or drop
// every SYN; children that report through a pipe; and, inside such a child,
// network and mount namespaces of its own (a loopback that stops carrying
// packets, a hosts file of the test's making).
#ifndef ZOLT_TESTS_NET_NET_SUPPORT_H
#define ZOLT_TESTS_NET_NET_SUPPORT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/alloc.h"
#include "zolt/zolt.h"

namespace nettest {

// The hand-driven peers of these suites write with plain send(2), which
// would end the test process when their side is closed first.  (The library
// itself never raises SIGPIPE; the suites that show it restore the default
// action in a child.)
inline const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') n++;
  }
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

// The descriptor count once it has held still for 100 ms (at most 2 s): a
// server thread of the test may still be closing its end of a connection
// that the client side has just closed.
inline int StableDescriptorCount() {
  int n = OpenDescriptorCount();
  for (int same = 0, i = 0; same < 5 && i < 100; i++) {
    usleep(20000);
    const int m = OpenDescriptorCount();
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Log text without the writer's time-stamp prefixes, "dd/mm/yyyy hh:mm:ss: "
// or, at the debug threshold, "dd/mm/yyyy hh:mm:ss t<thread> : ".  (No
// std::regex: g++ 12 warns inside it under the sanitizers.)
inline size_t LogPrefixLength(const std::string& line) {
  static const char kStamp[] = "dd/dd/dddd dd:dd:dd";
  constexpr size_t kStampLen = sizeof kStamp - 1;
  if (line.size() < kStampLen) return 0;
  for (size_t i = 0; i < kStampLen; i++) {
    bool ok =
        kStamp[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kStamp[i];
    if (!ok) return 0;
  }
  if (line.compare(kStampLen, 2, ": ") == 0) return kStampLen + 2;
  if (line.compare(kStampLen, 2, " t") == 0) {
    size_t space = line.find(' ', kStampLen + 2);
    if (space != std::string::npos && line.compare(space, 3, " : ") == 0) return space + 3;
  }
  return 0;
}

inline std::string StripLogPrefixes(const std::string& text) {
  std::string out;
  for (size_t p = 0; p < text.size();) {
    size_t nl = text.find('\n', p);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(p, end - p);
    out += line.substr(LogPrefixLength(line));
    p = end;
  }
  return out;
}

inline std::string TempPath(const char* stem) {
  std::string path = testing::TempDir() + stem + "_XXXXXX";
  int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

// "friendly 14: text" or "internal 999: text" for a live error, which it
// discards; "status N" for anything else.  Expectations then read as one
// string carrying the kind, the id and the exact message.
inline std::string Take(int status) {
  if (status == ZOLT_ERR_NOMEM || !Error_IsError(status)) return "status " + std::to_string(status);
  Error* e = Error_Lookup(status);
  std::string s = (e->bFriendly != 0 ? "friendly " : "internal ") + std::to_string(e->id) + ": " +
                  (e->message != nullptr && e->message->string != nullptr ? e->message->string
                                                                          : "<no message>");
  Error_Discard(status);
  return s;
}

// An error made from a table row without plain text is friendly only while
// the log threshold reaches the row's level (50 for every row used here).
inline std::string BareNetError(int number, const char* name, const char* operation) {
  std::string kind = Log_GetLevel() >= 50 ? "friendly 998: " : "internal 999: ";
  return kind + "Encountered network error " + std::to_string(number) + " (" + name +
         ") when executing '" + operation + "'.";
}

inline std::string PlainNetError(int number, const char* name, const char* text,
                                 const char* operation) {
  return std::string("friendly 998: Encountered network error: ") + text +
         ".  (Technical information: error " + name + " (" + std::to_string(number) +
         ") while executing " + operation + ")";
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes all of `bytes` to a raw descriptor.
inline bool SendRaw(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes from a raw descriptor, giving up after about
// `seconds` without progress; returns what arrived.
inline std::string RecvRaw(int fd, size_t size, int seconds = 10) {
  std::string out;
  char buf[65536];
  while (out.size() < size) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = poll(&pfd, 1, seconds * 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    size_t want = std::min(sizeof buf, size - out.size());
    ssize_t n = recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 128) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, or -1 when none arrives within `seconds`.
  int Accept(int seconds = 10) const {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, seconds * 1000) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A client record connected through LinkSocket_Open and the server record
// made from the accepted descriptor: the two ends of a real connection.
struct LinkedPair {
  LinkSocket* client = nullptr;
  LinkSocket* server = nullptr;

  explicit LinkedPair(const Listener& listener, const char* host = "127.0.0.1") {
    client = LinkSocket_New(-1);
    if (client == nullptr) return;
    int status = LinkSocket_Open(client, host, listener.port());
    if (status != ZOLT_ERR_OK) {
      ADD_FAILURE() << "LinkSocket_Open: " << Take(status);
      return;
    }
    int fd = listener.Accept();
    if (fd < 0) {
      ADD_FAILURE() << "no connection to accept";
      return;
    }
    server = LinkSocket_New(fd);
    if (server == nullptr) close(fd);
  }
  ~LinkedPair() {
    if (client != nullptr) LinkSocket_Free(client);
    if (server != nullptr) LinkSocket_Free(server);
  }
  LinkedPair(const LinkedPair&) = delete;
  LinkedPair& operator=(const LinkedPair&) = delete;
  bool ok() const { return client != nullptr && server != nullptr; }
};

// The allocator calls of `rounds` round trips of a 100-byte body from the
// pair's client to an echo loop on its server, once three round trips have
// warmed the connection; -1 if an exchange failed.  `end` makes the echo
// loop see the end of the connection (how depends on plain or TLS).
inline int64_t AllocationsOverWarmRoundTrips(const LinkedPair& pair, String* reply, int rounds,
                                             const std::function<void()>& end) {
  const std::string request(100, 'q');
  std::atomic<bool> server_ok{true};
  std::thread server([&] {
    String* got = String_New();
    while (LinkSocket_Receive(pair.server, got, 5) == ZOLT_ERR_OK) {
      if (LinkSocket_Send(pair.server, got->string) != ZOLT_ERR_OK) {
        server_ok = false;
        break;
      }
    }
    String_Destroy(got);
  });
  auto exchange = [&](int count) {
    for (int i = 0; i < count; i++) {
      if (LinkSocket_Send(pair.client, request.c_str()) != ZOLT_ERR_OK ||
          LinkSocket_ReceiveReply(pair.client, reply) != ZOLT_ERR_OK) {
        return false;
      }
    }
    return true;
  };
  bool ok = exchange(3);
  int64_t calls = -1;
  if (ok) {
    zolt::AllocTest_Track(true);
    ok = exchange(rounds);
    calls = zolt::AllocTest_Calls();
    zolt::AllocTest_Track(false);
  }
  end();
  server.join();
  if (!ok || !server_ok || reply->string == nullptr || request != reply->string) return -1;
  return calls;
}

// Sends SIGUSR1, whose handler does nothing and is installed without
// SA_RESTART, to one thread every half millisecond, so that every blocking
// call of that thread keeps failing with EINTR.  It gives up by itself after
// `limit_seconds`, so that a wait which restarts its time-out after every
// signal shows up as a wait of that length instead of hanging the suite.
// REQUIRES: the target thread outlives the storm.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target, int limit_seconds = 15) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { hits_.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
    hits_.store(0);
    thread_ = std::thread([this, target, limit_seconds] {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
      while (!stop_.load() && std::chrono::steady_clock::now() < end) {
        pthread_kill(target, SIGUSR1);
        usleep(500);
      }
    });
  }
  ~SignalStorm() { Stop(); }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // Stops sending; returns how many signals the handler saw.
  long Stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
      sigaction(SIGUSR1, &old_, nullptr);
    }
    return hits_.load();
  }

 private:
  static inline std::atomic<long> hits_{0};
  std::atomic<bool> stop_{false};
  struct sigaction old_ {};
  std::thread thread_;
};

// Points the log at a file of this suite, and checks after each test that
// the test left no error in the store, no live library block, no extra open
// descriptor and, unless it says otherwise, no log line (at the default
// threshold only allocation failures and assertions would be written).
class NetTest : public testing::Test {
 protected:
  void SetUp() override {
    static const std::string path = TempPath("zolt_net_log");
    log_path_ = path;
    ASSERT_EQ(Log_SetPath(path.c_str()), ZOLT_ERR_OK);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    ASSERT_EQ(ErrorStore_Count(), 0u) << "an earlier test left errors in the store";
    fds_before_ = OpenDescriptorCount();
    zolt::AllocTest_Track(true);
  }

  void TearDown() override {
    int64_t live = zolt::AllocTest_LiveBlocks();
    zolt::AllocTest_Track(false);
    EXPECT_EQ(ErrorStore_Count(), 0u) << "errors left in the store";
    EXPECT_EQ(live, 0) << "library blocks still live";
    EXPECT_EQ(OpenDescriptorCount(), fds_before_) << "descriptors leaked";
    if (!log_checked_) {
      EXPECT_EQ(LogText(), "");
    }
  }

  std::string LogText() {
    log_checked_ = true;
    return StripLogPrefixes(ReadFile(log_path_));
  }

 private:
  std::string log_path_;
  int fds_before_ = 0;
  bool log_checked_ = false;
};

// ---- Addresses of both families, children that report, namespaces --------

// Whether ::1 can be bound here: containers often run without IPv6.
inline bool HaveIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in6 addr {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Take(status) followed by the error's systemCode: the errno behind a
// friendly 14, which a caller uses to tell a time-out from a refusal.
inline std::string TakeWithCode(int status) {
  uint32_t code = 0;
  if (status != ZOLT_ERR_NOMEM && Error_IsError(status)) code = Error_Lookup(status)->systemCode;
  return Take(status) + " (systemCode " + std::to_string(code) + ")";
}

// A TCP socket bound to an IPv4 or IPv6 literal at `port` (0: the system's
// choice), in one of three behaviours a client can meet:
//  kRefusing   bound, not listening: connections are refused, and the port
//              stays out of anyone else's hands meanwhile;
//  kListening  an ordinary listener;
//  kSilent     a listener whose accept queue is full: the kernel drops
//              every further SYN, as from a host that has gone away.
class BoundSocket {
 public:
  enum Mode { kRefusing, kListening, kSilent };

  BoundSocket(const char* address, uint16_t port, Mode mode) {
    struct sockaddr_storage addr {};
    socklen_t len = 0;
    if (!Fill(address, port, &addr, &len)) {
      why_ = std::string("not an address literal: ") + address;
      return;
    }
    fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (mode != kRefusing && listen(fd_, mode == kSilent ? 0 : 128) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      why_ = std::string("cannot bind ") + address + ": " + strerror(errno);
      return;
    }
    port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (mode == kSilent) Silence(addr, len);
  }
  ~BoundSocket() {
    for (int fd : fillers_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  uint16_t port() const { return port_; }
  // The next connection, or -1 when none arrives within `seconds`.
  int Accept(int seconds = 10) const {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, seconds * 1000) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  static bool Fill(const char* address, uint16_t port, sockaddr_storage* addr, socklen_t* len) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(addr);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
    if (inet_pton(AF_INET, address, &in4->sin_addr) == 1) {
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      *len = sizeof *in4;
      return true;
    }
    if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      *len = sizeof *in6;
      return true;
    }
    return false;
  }

  // Queues connections that nobody accepts until a probe's SYN goes
  // unanswered.  A host that answers an overflow with a reset instead
  // (tcp_abort_on_overflow) cannot make a silent address this way.
  void Silence(const sockaddr_storage& addr, socklen_t len) {
    for (int i = 0; i < 4; i++) {
      int probe = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (probe < 0) break;
      if (connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) != 0 &&
          errno == EINPROGRESS) {
        struct pollfd pfd = {probe, POLLOUT, 0};
        if (poll(&pfd, 1, 200) == 0) {
          close(probe);  // its SYN went unanswered: the queue is full
          return;
        }
      }
      fillers_.push_back(probe);
    }
    why_ = "a listener with a full accept queue still answers SYNs here";
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string why_;
  std::vector<int> fillers_;
};

// Sockets on two addresses at one port, such as 127.0.0.1 and ::1, which
// a name with both addresses reaches at once.  Null members and a reason in
// `why` when no common free port turned up.
struct SamePort {
  std::unique_ptr<BoundSocket> first, second;
  std::string why;

  SamePort(const char* a, BoundSocket::Mode mode_a, const char* b, BoundSocket::Mode mode_b) {
    for (int attempt = 0; attempt < 20; attempt++) {
      auto x = std::make_unique<BoundSocket>(a, 0, mode_a);
      if (!x->ok()) {
        why = x->why();
        return;
      }
      auto y = std::make_unique<BoundSocket>(b, x->port(), mode_b);
      if (y->ok()) {
        first = std::move(x);
        second = std::move(y);
        return;
      }
      why = y->why();  // that port is taken on the other address: another
    }
  }
  bool ok() const { return first != nullptr; }
  uint16_t port() const { return first->port(); }
};

// Writes one line of a child's report.
inline void Say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A forked child that reports in lines through a pipe.  The child runs
// body(fd), fd being the pipe's writing end, and exits with what the body
// returns; the parent reads with a limit and waits with a limit, killing a
// child that overstays, so that a hang fails the test instead of the suite.
class Child {
 public:
  explicit Child(const std::function<int(int)>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      _exit(body(fds[1]));
    }
    close(fds[1]);
    fd_ = pid_ > 0 ? fds[0] : -1;
    if (pid_ < 0) close(fds[0]);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line without its line feed; "" at the end of the report or
  // when none came within `seconds`.
  std::string ReadLine(double seconds) {
    const auto end = Deadline(seconds);
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (!Fill(end)) return std::exchange(pending_, "");
    }
  }

  // The rest of the report, up to the child's end or `seconds`.
  std::string ReadAll(double seconds) {
    const auto end = Deadline(seconds);
    while (Fill(end)) {
    }
    return std::exchange(pending_, "");
  }

  // The child's wait status; past `seconds` it is killed (and the status
  // says so).
  int Wait(double seconds) {
    const auto end = Deadline(seconds);
    int status = 0;
    while (!reaped_) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        break;
      }
      usleep(10000);
    }
    return status;
  }

 private:
  static std::chrono::steady_clock::time_point Deadline(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
  }

  bool Fill(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      struct pollfd pfd = {fd_, POLLIN, 0};
      int rc = poll(&pfd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

// "exit 0", "exit 3" or "signal 9": how a child ended, for expectations.
inline std::string HowItEnded(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "status " + std::to_string(wait_status);
}

// Runs a program found on PATH with its output discarded; whether it ran
// and exited 0.
inline bool RunQuietly(const std::vector<const char*>& argv) {
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a child that has one thread: a network namespace of its own, whose
// loopback is up.  "" or why not, for GTEST_SKIP.
inline std::string EnterNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace (unshare(CLONE_NEWNET): ") +
           strerror(errno) + "; needs CAP_SYS_ADMIN)";
  }
  if (!RunQuietly({"ip", "link", "set", "lo", "up"})) {
    return "`ip link set lo up` failed in a new network namespace (is iproute2 installed?)";
  }
  return "";
}

// Cuts the peers on the loopback of the current network namespace off from
// each other: from now on nothing one sends reaches the other, and nothing
// comes back.  netem losing every packet is the plain way.  Without
// sch_netem, taking the loopback down does as well for a connection's
// probes: they fail on the way out and count as unanswered.  (A qdisc that
// drops by refusing, such as a token bucket, will not do: TCP takes that as
// congestion and keeps a connection alive for ever.)  "" or why not; `how`
// gets the way taken.
inline std::string CutOffLoopback(std::string* how) {
  *how = "netem loss 100%";
  if (RunQuietly({"tc", "qdisc", "add", "dev", "lo", "root", "netem", "loss", "100%"})) return "";
  *how = "loopback down";
  if (RunQuietly({"ip", "link", "set", "lo", "down"})) return "";
  return "neither `tc qdisc add dev lo root netem loss 100%` nor `ip link set lo down` worked "
         "(iproute2 missing?)";
}

// In a child that has one thread: a mount namespace of its own in which
// /etc/hosts reads `hosts` and, unless `gai` is empty, /etc/gai.conf reads
// `gai` (the resolver's order of addresses).  "" or why not.
inline std::string UseOwnResolverFiles(const std::string& hosts, const std::string& gai) {
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("cannot make a mount namespace (unshare(CLONE_NEWNS): ") + strerror(errno) +
           "; needs CAP_SYS_ADMIN)";
  }
  // Private first, or the bind mounts below would reach the whole machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make / private in a mount namespace: ") + strerror(errno);
  }
  const struct {
    const char* target;
    const std::string& text;
  } files[] = {{"/etc/hosts", hosts}, {"/etc/gai.conf", gai}};
  for (const auto& f : files) {
    if (f.text.empty()) continue;
    std::string path = TempPath("zolt_resolver");
    std::ofstream(path) << f.text;
    const bool mounted = mount(path.c_str(), f.target, nullptr, MS_BIND, nullptr) == 0;
    const int err = errno;
    unlink(path.c_str());  // the mount keeps the file alive
    if (!mounted) return std::string("cannot bind a file over ") + f.target + ": " + strerror(err);
  }
  return "";
}

// The addresses `host` resolves to for a TCP connection, in the resolver's
// order, separated by spaces.
inline std::string ResolvedAddresses(const char* host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host, "1", &hints, &list) != 0) return "";
  std::string out;
  for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "?";
    const void* bytes =
        a->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    inet_ntop(a->ai_family, bytes, text, sizeof text);
    out += (out.empty() ? "" : " ") + std::string(text);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace nettest

#endif  // ZOLT_TESTS_NET_NET_SUPPORT_H
