// Shared pieces of the transport suites: a listening socket on 127.0.0.1,
// exact raw reads and writes for a hand-driven peer, a one-line description
// of a status, descriptor counts from /proc/self/fd, a SIGUSR1 storm for the
// interrupted-call cases, and a fixture that points the log at a file of its
// own and proves that each test leaves no error, block or descriptor behind.
#ifndef ZOLT_TESTS_NET_NET_SUPPORT_H
#define ZOLT_TESTS_NET_NET_SUPPORT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace nettest

#endif  // ZOLT_TESTS_NET_NET_SUPPORT_H
