// SPDX-License-Identifier: MIT
#include "case_runner.h"

#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "breadcrumb.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace walk {

namespace {

// How long a case may take before the watchdog steps in, and how long after
// that before it gives up on the process.
constexpr auto kHangAfter = std::chrono::seconds(10);
constexpr auto kAbortAfter = std::chrono::seconds(30);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Calls `rescue` if the case is not done within kHangAfter; if even that
// does not end it, names the case and aborts, so that a stuck library call
// shows up as a failure of one case rather than as a test runner's time-out.
class Watchdog {
 public:
  Watchdog(std::function<void()> rescue, std::string what)
      : rescue_(std::move(rescue)), what_(std::move(what)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Whether the watchdog had to step in.
  bool Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, kHangAfter, [this] { return done_; })) return;
    fired_ = true;
    lock.unlock();
    rescue_();
    lock.lock();
    if (cv_.wait_for(lock, kAbortAfter, [this] { return done_; })) return;
    fprintf(stderr,
            "FaultWalk: %s is still running %lld s after its relay was shut down; aborting\n",
            what_.c_str(), static_cast<long long>((kHangAfter + kAbortAfter).count()));
    fflush(stderr);
    abort();
  }

  std::function<void()> rescue_;
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  bool fired_ = false;  // written before done_ can matter; read after join
  std::thread thread_;
};

std::string TempLogPath() {
  const char* dir = getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zolt_walk_log_XXXXXX";
  int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Lines added to the log since `from` that only a fault in the library
// writes at the default threshold.
std::string SuspiciousLogLines(const std::string& path, off_t from) {
  if (FileSize(path) <= from) return "";
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find("Assertion failed") != std::string::npos) found += line + "\n";
  }
  return found;
}

void Wake(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

}  // namespace

int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') n++;
  }
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

Bench::Bench() : log_path_(TempLogPath()) {
  // Library log lines of the walk stay out of the working directory.
  Log_SetPath(log_path_.c_str());
}

Bench::~Bench() { unlink(log_path_.c_str()); }

CaseOutcome Bench::Run(int mode, const Injection& injection, const Limits& limits,
                       const std::string& what) {
  CaseOutcome out;
  NoteCase(what);
  front_.Drain();
  back_.Drain();
  const off_t log_from = FileSize(log_path_);
  const long errors_before = static_cast<long>(ErrorStore_Count());
  out.fds_before = OpenDescriptorCount();
  const int64_t started = NowMs();
  zolt::AllocTest_Track(true);
  {
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Relay relay(front_, back_.port(), injection);
    std::thread server([&] { out.server = RunServer(back_, wake, limits.server_wait_s); });
    Watchdog dog(
        [&] {
          relay.ShutDownAll();
          Wake(wake);
        },
        what);
    out.client = RunClient(mode, front_.port());
    // The server may still be waiting for a connection that a fault kept
    // away; one that is queued is still served.
    Wake(wake);
    server.join();
    relay.Finish();
    out.hung = dog.Stop();
    out.fault_reached = relay.fault_reached();
    out.relay_trouble = relay.trouble();
    out.bytes[0] = relay.seen(0);
    out.bytes[1] = relay.seen(1);
    close(wake);
  }
  out.live_blocks = zolt::AllocTest_LiveBlocks();
  zolt::AllocTest_Track(false);
  out.ms = NowMs() - started;
  out.errors_added = static_cast<long>(ErrorStore_Count()) - errors_before;
  out.fds_after = OpenDescriptorCount();
  out.log_trouble = SuspiciousLogLines(log_path_, log_from);
  return out;
}

std::vector<std::string> Judge(const CaseOutcome& o, int mode, const Limits& limits) {
  std::vector<std::string> problems;
  if (o.hung) {
    problems.push_back("hung: nothing ended it within " +
                       std::to_string(std::chrono::seconds(kHangAfter).count()) +
                       " s; the watchdog shut the relay's sockets down");
  }
  const int64_t bound = limits.CallBoundMs();
  auto check = [&](const CallRecord& r) {
    if (!Documented(r.call, r.outcome)) problems.push_back("undocumented status: " + Describe(r));
    if (r.ms > bound) {
      problems.push_back(std::string(kTooSlow) + " (bound " + std::to_string(bound) +
                         " ms): " + Describe(r));
    }
  };
  for (const CallRecord& r : o.client.calls) check(r);
  for (const CallRecord& r : o.server.calls) check(r);
  for (const std::string& wrong : o.client.wrong_replies) {
    problems.push_back("reply with status 0 differs from its request: " + wrong);
  }
  const bool opened = !o.client.calls.empty() && o.client.calls[0].call == Call::kOpen &&
                      o.client.calls[0].outcome == Outcome::kOk;
  if (opened && mode == TLS_MODE_ALWAYS && !o.client.tls_active) {
    problems.push_back("ServerConn_Open returned 0 in mode always without TLS");
  }
  if (opened && mode == TLS_MODE_NEVER && o.client.tls_active) {
    problems.push_back("ServerConn_Open switched to TLS in mode never");
  }
  if (o.fds_after != o.fds_before) {
    problems.push_back("descriptors: " + std::to_string(o.fds_before) + " open before, " +
                       std::to_string(o.fds_after) + " after");
  }
  if (o.live_blocks != 0) {
    problems.push_back("library blocks still live after the case: " +
                       std::to_string(o.live_blocks));
  }
  if (o.errors_added != 0) {
    problems.push_back("errors left in the store: " + std::to_string(o.errors_added));
  }
  if (!o.log_trouble.empty()) problems.push_back("log: " + o.log_trouble);
  if (!o.relay_trouble.empty()) problems.push_back("relay: " + o.relay_trouble);
  if (!o.client.trouble.empty()) problems.push_back("client: " + o.client.trouble);
  if (!o.server.trouble.empty()) problems.push_back("server: " + o.server.trouble);
  return problems;
}

}  // namespace walk
