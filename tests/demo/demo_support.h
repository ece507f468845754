// SPDX-License-Identifier: MIT
// Helpers for the suites that run the built zolt-server and zolt-client:
// child processes with their own descriptor limit and standard streams, a
// server started in a scratch directory, and a client on a raw socket that
// frames and signs packets itself, so that a test can stop anywhere inside
// one.
#ifndef ZOLT_TESTS_DEMO_DEMO_SUPPORT_H
#define ZOLT_TESTS_DEMO_DEMO_SUPPORT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace demo {

inline constexpr const char* kServerPath = ZOLT_SERVER_PATH;
inline constexpr const char* kClientPath = ZOLT_CLIENT_PATH;
inline constexpr const char* kProjectVersion = ZOLT_PROJECT_VERSION;
// This build runs under AddressSanitizer, and so does the server it built:
// the servers are checked for leaks and reports.
inline constexpr bool kSanitized = ZOLT_DEMO_SANITIZED != 0;

// The server waits this long for its connection threads after a stop
// signal, and the accept loop notices the signal within 200 ms.
inline constexpr double kStopBoundSeconds = 5.0 + 0.2;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
double NowSeconds();  // a monotonic clock

struct ProcessSetup {
  std::vector<std::string> args;  // after the program's path
  std::string cwd;                // empty: this process's
  std::string stdout_path;        // empty: /dev/null
  std::string stderr_path;        // empty: /dev/null
  int stdout_fd = -1;             // when not negative, the child's standard output
  int stderr_fd = -1;             // when not negative, the child's standard error
  rlim_t nofile = 0;              // when not 0, the child's soft and hard descriptor limit
  std::vector<std::string> env;   // "NAME=value", over this process's environment
};

// Starts `program`; the child holds no descriptor of this process but its
// three standard ones.  -1 when fork failed.
pid_t Spawn(const std::string& program, const ProcessSetup& setup);
// Waits up to `seconds` for `pid` to exit: its wait status, or nullopt
// while it still runs.
std::optional<int> WaitFor(pid_t pid, double seconds);
// The exit code of a wait status, or 128 + the signal that ended it.
int ExitCode(int status);

struct RunResult {
  int code = -1;  // ExitCode, or -1 when it had to be killed
  std::string out;
  std::string err;
  double seconds = 0;
};
// Runs `program` to its end in `cwd`, killing it after `timeout` seconds.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, double timeout = 30);

// Settings of the sanitizer runtime in every server these tests start.
std::vector<std::string> SanitizerEnv();
// The first line of a sanitizer report in `text`, or "".
std::string SanitizerReport(const std::string& text);

// zolt-server in a scratch directory, which is also where its log goes
// unless the arguments name another file.  Standard output and error go to
// files there.
class Server {
 public:
  struct Setup {
    rlim_t nofile = 0;   // the server's descriptor limit; 0 inherits this process's
    int stderr_fd = -1;  // when not negative, the server's standard error
  };
  explicit Server(const std::vector<std::string>& args);
  Server(const std::vector<std::string>& args, const Setup& setup);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // True once the server printed its first line, which names the port.
  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_line_; }
  const TempDir& dir() const { return dir_; }
  std::string Stdout() const { return ReadFile(dir_.Join("stdout")); }
  std::string Stderr() const { return ReadFile(dir_.Join("stderr")); }
  std::string Log() const { return ReadFile(dir_.Join("zolt-server.log")); }

  // Sends SIGTERM and waits up to `bound` seconds: the wait status, or
  // nullopt if it still runs; the time taken in *seconds.
  std::optional<int> Stop(double bound, double* seconds = nullptr);
  // Descriptors the server holds now.
  int Descriptors() const;
  // Descriptors the server holds while idle: the fewest seen over 100 ms,
  // since every log line holds the log file open for a moment.
  int IdleDescriptors() const;
  // Waits up to `seconds` until the server holds `count` descriptors or
  // fewer; the last count seen.
  int WaitForDescriptors(int count, double seconds) const;
  // A "Name:" figure of /proc/PID/status (Threads, VmHWM in kB), or -1.
  long Status(const char* name) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool running_ = false;
  uint16_t port_ = 0;
  std::string first_line_;
};

// Runs zolt-client against 127.0.0.1:port with `args` added.
RunResult RunClient(uint16_t port, const std::vector<std::string>& args, const std::string& cwd,
                    double timeout = 30);

// The signed packet text of `body`, as the transport frames it.
std::string Frame(const std::string& body, uint32_t seq, uint32_t ack);

enum class Parsed { kIncomplete, kComplete, kBad };
// Takes the packet at the front of `buffer`: its body and the bytes it
// spans.  kBad for a malformed header or a wrong signature.
Parsed ParsePacket(const std::string& buffer, std::string* body, size_t* used, uint32_t* seq);

// A client on a raw TCP socket that numbers, frames and signs packets itself.
class PacketClient {
 public:
  enum class Got { kPacket, kClosed, kTimedOut, kBad };

  PacketClient() = default;
  ~PacketClient();
  PacketClient(const PacketClient&) = delete;
  PacketClient& operator=(const PacketClient&) = delete;

  // Connects to host:port within `ms`; false when that failed.
  bool Connect(const std::string& host, uint16_t port, int ms = 5000);
  bool SendRaw(const std::string& bytes);
  // Sends `body` as the next packet.
  bool Send(const std::string& body);
  // Waits up to `ms` for the next packet: its body in *body.  kClosed for
  // an orderly close or a reset.
  Got Receive(std::string* body, int ms);
  // Waits up to `ms` for the peer to close; true when it did.
  bool WaitForClose(int ms);
  // The version exchange of a plain client; true when the server answered
  // with a version.
  bool Hello(int ms = 5000);
  void Close();
  // Closes with a reset instead of an orderly close.
  void Reset();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint32_t send_seq_ = 0;
  uint32_t recv_seq_ = 0;
  std::string pending_;
};

// The body of a client's version announcement.
std::string VersionRequest();

}  // namespace demo

#endif  // ZOLT_TESTS_DEMO_DEMO_SUPPORT_H
