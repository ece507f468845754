// SPDX-License-Identifier: MIT
#include "demo_support.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "zolt/zolt.h"

namespace demo {

namespace {

// The header has a fixed width: "ZOLT " (5 bytes), three 8-digit hex fields joined by two spaces
// (26), and a line feed, which makes 32. ParsePacket relies on that line feed sitting at index 31.
constexpr size_t kHeaderLen = 32;    // "ZOLT %08x %08x %08x\n"
constexpr size_t kSigTextLen = 160;  // 32 groups of 4 hex digits, spaces and 2 line feeds
// Each signature byte is written as two hex digits. ParsePacket rejects a packet whose signature
// text does not yield exactly this many digits.
constexpr size_t kSigDigits = 2 * size_t{ZOLT_SIG_LEN};

// The milliseconds are split into seconds and nanoseconds, so 1500 becomes {1, 500000000}. When a
// signal interrupts the sleep, nanosleep writes the time still left back into pause, and the loop
// sleeps only that remainder.
void SleepMs(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The transport's signer, made once and kept for the life of the process.
const Signature* Signer() {
  // The static is initialised on the first call only. Frame and ParsePacket share this one signer,
  // and it is never destroyed.
  static Signature* const signer = Signature_New(ZOLT_SIGNATURE_TRANSPORT);
  return signer;
}

// Makes `fd` the child's descriptor `target`: `fd` itself when not
// negative, else `path` (or /dev/null) opened for writing.  Runs between
// fork and exec, so only async-signal-safe calls.
void RouteOutput(int fd, const std::string& path, int target) {
  // A negative fd means the caller gave no descriptor. O_TRUNC makes each run start with an empty
  // file.
  if (fd < 0) {
    fd = open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The source descriptor is left open here. Spawn's later close_range closes it when it is 3 or
  // above.
  if (fd >= 0 && fd != target) dup2(fd, target);
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing sets it
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zolt-demo-XXXXXX";
  // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty, and the destructor checks
  // for that.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing out of a destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A monotonic clock keeps every deadline built from this value unaffected by changes to the wall
// clock.
double NowSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

pid_t Spawn(const std::string& program, const ProcessSetup& setup) {
  // Both argument and environment arrays are built before fork. The child then only needs system
  // calls, and the char pointers stay valid because the strings outlive execve.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), setup.args.begin(), setup.args.end());
  // The log's own settings of this process would change what the programs
  // write; the case's variables replace any of the same name.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Variables starting with ZOLT_ are dropped. A parent variable is also dropped when setup.env
    // holds the same name followed by '='. For example, with SanitizerEnv in setup.env, the
    // parent's ASAN_OPTIONS is left out and only one copy reaches the child.
    bool replaced = name.rfind("ZOLT_", 0) == 0;
    for (const std::string& mine : setup.env) replaced |= mine.rfind(name + "=", 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), setup.env.begin(), setup.env.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  // The parent gets the child's pid, or -1 when fork fails. Callers test for this with pid > 0.
  if (pid != 0) return pid;
  // Distinct exit statuses mark the failure point: 126 for chdir, 125 for setrlimit, and 127 for
  // execve.
  if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
  int in = open("/dev/null", O_RDONLY);
  if (in >= 0) dup2(in, 0);
  RouteOutput(setup.stdout_fd, setup.stdout_path, 1);
  RouteOutput(setup.stderr_fd, setup.stderr_path, 2);
  if (setup.nofile != 0) {
    // Soft and hard limits are set to the same value, so the child cannot raise its descriptor
    // limit.
    const struct rlimit limit = {setup.nofile, setup.nofile};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
  }
  // Sockets and pipes of this process (other clients, other cases) would
  // count against the child's descriptors and keep connections open.
  close_range(3, ~0U, 0);
  // execve does no PATH search, so program must be a path to the file.
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// The child is polled with WNOHANG every 5 ms and is not signalled on timeout. Both a timeout and
// a waitpid error other than EINTR return nullopt.
std::optional<int> WaitFor(pid_t pid, double seconds) {
  const double deadline = NowSeconds() + seconds;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (NowSeconds() >= deadline) return std::nullopt;
    SleepMs(5);
  }
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137. A status that
  // is neither an exit nor a signal gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, double timeout) {
  RunResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  ProcessSetup setup;
  setup.args = args;
  setup.cwd = cwd;
  setup.stdout_fd = out[1];
  setup.stderr_fd = err[1];
  setup.env = SanitizerEnv();
  const double start = NowSeconds();
  const pid_t pid = Spawn(program, setup);
  // The parent must close the write ends. Otherwise its own copies would keep the pipes open, and
  // read would never return 0 after the child exits.
  close(out[1]);
  close(err[1]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open_streams = 2;
  bool killed = false;
  // If Spawn failed (pid not positive), the loop is skipped and result keeps its default code.
  while (open_streams > 0 && pid > 0) {
    const double left = start + timeout - NowSeconds();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Adding 1 ms keeps a remaining time under 1 ms from turning into a zero-timeout poll that
    // spins.
    if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        into[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A negative fd makes poll ignore that entry from now on.
        fds[i].fd = -1;
        open_streams--;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed on timeout reports -1 rather than 137, which tells a timeout apart from the
    // program's own exit codes.
    result.code = killed ? -1 : ExitCode(status);
  }
  result.seconds = NowSeconds() - start;
  return result;
}

std::vector<std::string> SanitizerEnv() {
  // With these options, leaks are checked and the first sanitizer error halts the program. A fault
  // then shows up as both a report on standard error and a nonzero exit.
  return {"ASAN_OPTIONS=detect_leaks=1:abort_on_error=1",
          "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
}

// Markers are tried in list order, not by position in the text. The whole line holding the first
// marker that matches is returned. For example, "a\nX ERROR: LeakSanitizer y\nz" gives "X ERROR:
// LeakSanitizer y". A marker on a last line without a line feed takes the rest of the text.
std::string SanitizerReport(const std::string& text) {
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: AddressSanitizer"}) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) continue;
    const size_t start = text.rfind('\n', at);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, text.find('\n', at) - from);
  }
  return "";
}

Server::Server(const std::vector<std::string>& args) : Server(args, Setup{}) {}

Server::Server(const std::vector<std::string>& args, const Setup& setup) {
  ProcessSetup process;
  process.args = args;
  process.cwd = dir_.path();
  process.stdout_path = dir_.Join("stdout");
  process.stderr_path = dir_.Join("stderr");
  process.stderr_fd = setup.stderr_fd;
  process.nofile = setup.nofile;
  process.env = SanitizerEnv();
  pid_ = Spawn(kServerPath, process);
  running_ = pid_ > 0;
  // The first line comes once the listener is open, or never.
  const double deadline = NowSeconds() + 30;
  while (running_ && NowSeconds() < deadline) {
    const std::string out = Stdout();
    const size_t end = out.find('\n');
    if (end != std::string::npos) {
      first_line_ = out.substr(0, end);
      std::smatch m;
      if (std::regex_search(first_line_, m, std::regex(R"(listening on \S+:([0-9]+) \()"))) {
        port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
      }
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      running_ = false;
      return;
    }
    SleepMs(10);
  }
}

Server::~Server() {
  // Only a server still marked running is killed and reaped. Stop clears running_ after a
  // successful wait, so a stopped server is not signalled again here.
  if (!running_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> Server::Stop(double bound, double* seconds) {
  const double start = NowSeconds();
  // When the server is not running, *seconds is left unchanged.
  if (!running_) return std::nullopt;
  kill(pid_, SIGTERM);
  std::optional<int> status = WaitFor(pid_, bound);
  if (status.has_value()) running_ = false;
  if (seconds != nullptr) *seconds = NowSeconds() - start;
  return status;
}

int Server::Descriptors() const {
  std::error_code error;
  int count = 0;
  // An error, such as the process having gone away, ends the count early. A vanished process
  // counts 0.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    count++;
  }
  return count;
}

// The fewest of 11 samples taken 10 ms apart is kept, so a descriptor open only briefly does not
// raise the baseline.
int Server::IdleDescriptors() const {
  int fewest = Descriptors();
  for (int i = 0; i < 10; i++) {
    SleepMs(10);
    fewest = std::min(fewest, Descriptors());
  }
  return fewest;
}

int Server::WaitForDescriptors(int count, double seconds) const {
  const double deadline = NowSeconds() + seconds;
  int now = Descriptors();
  // The function returns as soon as the count is at or below the target. Otherwise it returns the
  // last count after the deadline, which callers compare with the target.
  while (now > count && NowSeconds() < deadline) {
    SleepMs(20);
    now = Descriptors();
  }
  return now;
}

long Server::Status(const char* name) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(in, line);) {
    // strtol skips the tab after the colon and stops at the unit. "VmHWM:\t 1234 kB" gives 1234. A
    // missing line or an unreadable file gives -1.
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

RunResult RunClient(uint16_t port, const std::vector<std::string>& args, const std::string& cwd,
                    double timeout) {
  std::vector<std::string> all = {"--port", std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  return Run(kClientPath, all, cwd, timeout);
}

std::string Frame(const std::string& body, uint32_t seq, uint32_t ack) {
  char header[kHeaderLen + 1];
  // The three fields are written as 8-digit lowercase hex. Body "hi" with seq 1 and ack 0 is
  // signed as "ZOLT 00000002 00000001 00000000\nhi\n" and then followed by the hex signature. Any
  // failure yields an empty string.
  snprintf(header, sizeof header, "ZOLT %08x %08x %08x\n", static_cast<unsigned>(body.size()), seq,
           ack);
  std::string text = header + body + "\n";
  uint8_t signature[ZOLT_SIG_LEN];
  std::string packet;
  String* sigtext = String_New();
  if (sigtext != nullptr && Signature_Sign(Signer(), text.c_str(), signature) == ZOLT_ERR_OK &&
      Hex64_Format(sigtext, signature) == ZOLT_ERR_OK) {
    packet = text + sigtext->string;
  }
  if (sigtext != nullptr) String_Destroy(sigtext);
  return packet;
}

Parsed ParsePacket(const std::string& buffer, std::string* body, size_t* used, uint32_t* seq) {
  if (buffer.size() < kHeaderLen) return Parsed::kIncomplete;
  unsigned length = 0, number = 0, ack = 0;
  // sscanf's %8x also accepts shorter fields, so the check for a line feed at index 31 is what
  // enforces the fixed width. length is bounded before total is computed.
  if (buffer.compare(0, 5, "ZOLT ") != 0 ||
      sscanf(buffer.c_str(), "ZOLT %8x %8x %8x\n", &length, &number, &ack) != 3 ||
      buffer[kHeaderLen - 1] != '\n' || length > ZOLT_MAX_PACKET_BODY) {
    return Parsed::kBad;
  }
  // A 2-byte body gives 32 + 2 + 1 + 160 = 195 bytes.
  const size_t total = kHeaderLen + length + 1 + kSigTextLen;
  if (buffer.size() < total) return Parsed::kIncomplete;
  uint8_t signature[ZOLT_SIG_LEN];
  size_t digits = 0;
  for (size_t i = kHeaderLen + length + 1; i < total && digits < kSigDigits; i++) {
    const char c = buffer[i];
    // Spaces and line feeds in the signature layout are skipped. Only hex digits fill the bytes,
    // high nibble first, and OR-ing with 0x20 lowercases the letters A to F.
    if (!isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (digits % 2 == 0) signature[digits / 2] = static_cast<uint8_t>(v << 4);
    if (digits % 2 == 1) signature[digits / 2] |= static_cast<uint8_t>(v);
    digits++;
  }
  const std::string signed_text = buffer.substr(0, kHeaderLen + length + 1);
  if (digits != kSigDigits || Signature_Verify(Signer(), signed_text.c_str(), signature) != 0) {
    return Parsed::kBad;
  }
  *body = buffer.substr(kHeaderLen, length);
  *used = total;
  *seq = number;
  return Parsed::kComplete;
}

std::string VersionRequest() { return "VERSION\n" ZOLT_PROTOCOL_VERSION "\n"; }

PacketClient::~PacketClient() { Close(); }

bool PacketClient::Connect(const std::string& host, uint16_t port, int ms) {
  // Connect drops any earlier socket and resets the sequence numbers. Only the first address
  // getaddrinfo returns is tried.
  Close();
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  fd_ = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool connected = fd_ >= 0 && connect(fd_, list->ai_addr, list->ai_addrlen) == 0;
  freeaddrinfo(list);
  if (!connected && fd_ >= 0 && errno == EINPROGRESS) {
    struct pollfd pfd = {fd_, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A non-blocking connect that is still in progress gets up to ms to become writable. SO_ERROR
    // then tells whether it succeeded.
    connected = poll(&pfd, 1, ms) == 1 &&
                getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (!connected) Close();
  return connected;
}

bool PacketClient::SendRaw(const std::string& bytes) {
  size_t sent = 0;
  const double deadline = NowSeconds() + 10;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE. A full
    // buffer waits up to 100 ms per try, for about 10 s in total.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && NowSeconds() < deadline) {
      struct pollfd pfd = {fd_, POLLOUT, 0};
      poll(&pfd, 1, 100);
    } else {
      return false;
    }
  }
  return fd_ >= 0;
}

bool PacketClient::Send(const std::string& body) {
  // The sequence number is incremented first, so the first packet after Connect carries 1. The ack
  // carries the last number received.
  return SendRaw(Frame(body, ++send_seq_, recv_seq_));
}

PacketClient::Got PacketClient::Receive(std::string* body, int ms) {
  const double deadline = NowSeconds() + ms / 1000.0;
  for (;;) {
    size_t used = 0;
    uint32_t seq = 0;
    // Bytes already buffered are parsed before reading again. A second packet that arrived in the
    // same recv is therefore returned without another read.
    const Parsed parsed = ParsePacket(pending_, body, &used, &seq);
    if (parsed == Parsed::kBad) return Got::kBad;
    if (parsed == Parsed::kComplete) {
      pending_.erase(0, used);
      recv_seq_ = seq;
      return Got::kPacket;
    }
    const double left = deadline - NowSeconds();
    if (fd_ < 0) return Got::kClosed;
    if (left <= 0) return Got::kTimedOut;
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char chunk[16384];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return Got::kClosed;
    }
  }
}

bool PacketClient::WaitForClose(int ms) {
  const double deadline = NowSeconds() + ms / 1000.0;
  while (fd_ >= 0) {
    const double left = deadline - NowSeconds();
    if (left <= 0) return false;
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char chunk[16384];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    // Any data read is discarded. Only end of stream or an error counts as the close.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return true;
}

bool PacketClient::Hello(int ms) {
  std::string body;
  return Send(VersionRequest()) && Receive(&body, ms) == Got::kPacket &&
         body == ZOLT_PROTOCOL_VERSION "\n";
}

void PacketClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  send_seq_ = 0;
  recv_seq_ = 0;
  pending_.clear();
}

void PacketClient::Reset() {
  if (fd_ >= 0) {
    // A linger time of zero makes close reset the connection instead of ending it normally.
    const struct linger abort_close = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  }
  Close();
}

}  // namespace demo
