// SPDX-License-Identifier: MIT
// How many clients zolt-server takes: its --max-connections cap, a flood of
// clients at once under a descriptor limit, and the descriptors and threads
// it gives back afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "zolt/zolt.h"

namespace {

using demo::PacketClient;
using demo::RunClient;
using demo::RunResult;
using demo::Server;

constexpr const char kBusyReply[] = "ERROR 1 43\nserver busy";

void ExpectCleanStop(Server& server) {
  double took = 0;
  const std::optional<int> status = server.Stop(demo::kStopBoundSeconds + 1, &took);
  ASSERT_TRUE(status.has_value()) << "still running " << took << " s after SIGTERM";
  EXPECT_EQ(demo::ExitCode(*status), 0) << server.Stderr();
  EXPECT_EQ(demo::SanitizerReport(server.Stderr()), "");
}

TEST(DemoCapacity, ClientOverTheCapIsToldBusyAndClosed) {
  Server server({"--port", "0", "--max-connections", "2"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  PacketClient first, second;
  ASSERT_TRUE(first.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(first.Hello());
  ASSERT_TRUE(second.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(second.Hello());

  // The third gets an error reply to its first request, then a close.
  PacketClient third;
  ASSERT_TRUE(third.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(third.Send(demo::VersionRequest()));
  std::string reply;
  ASSERT_EQ(third.Receive(&reply, 5000), PacketClient::Got::kPacket);
  EXPECT_EQ(reply.rfind(kBusyReply, 0), 0u) << reply;
  EXPECT_TRUE(third.WaitForClose(3000));

  // The real client shows the refusal as the error it is.
  const RunResult refused =
      RunClient(server.port(), {"--count", "1", "--retries", "0"}, server.dir().path());
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_NE(refused.err.find("zolt-client: server busy"), std::string::npos) << refused.err;

  // One over the cap that says nothing is not waited for long.
  PacketClient silent;
  ASSERT_TRUE(silent.Connect("127.0.0.1", server.port()));
  const double start = demo::NowSeconds();
  EXPECT_TRUE(silent.WaitForClose(8000));
  EXPECT_LT(demo::NowSeconds() - start, 6.0);

  // Once one of the two leaves, a new client is served: as soon as the
  // server has seen the close, which takes it a moment.
  first.Close();
  RunResult run;
  const double deadline = demo::NowSeconds() + 5;
  do {
    run = RunClient(server.port(), {"--count", "3", "--retries", "0"}, server.dir().path());
  } while (run.code != 0 && run.err.find("server busy") != std::string::npos &&
           demo::NowSeconds() < deadline);
  EXPECT_EQ(run.code, 0) << run.err;
  second.Close();
  ExpectCleanStop(server);
  EXPECT_NE(server.Log().find(" turned away: server busy\n"), std::string::npos) << server.Log();
}

// ---- Many clients at once ---------------------------------------------------

// One raw client of a flood, driven without blocking.
struct FloodClient {
  enum Stage {
    kConnecting,
    kAwaitVersion,
    kAwaitEcho,
    kAwaitClose,
    kServed,
    kBusy,
    kClosed,
    kFault
  };
  int fd = -1;
  Stage stage = kConnecting;
  std::string in;
  std::string echo;
  uint32_t seq = 0;  // of the last packet received
  std::string fault;
};

struct FloodResult {
  int served = 0;  // version exchange and echo done, still connected
  int busy = 0;    // told "server busy", then closed
  int closed = 0;  // closed before any reply
  int hung = 0;    // no outcome within the time allowed
  int faults = 0;
  std::string first_fault;
  double seconds = 0;  // from the first connect to the last outcome
};

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Takes what `c` has received further through its stages.
void Advance(FloodClient& c, bool eof) {
  for (;;) {
    std::string body;
    size_t used = 0;
    uint32_t seq = 0;
    const demo::Parsed parsed = demo::ParsePacket(c.in, &body, &used, &seq);
    if (parsed == demo::Parsed::kIncomplete) break;
    if (parsed == demo::Parsed::kBad) {
      c.stage = FloodClient::kFault;
      c.fault = "a malformed or badly signed packet";
      return;
    }
    c.in.erase(0, used);
    c.seq = seq;
    if (c.stage == FloodClient::kAwaitVersion && body == ZOLT_PROTOCOL_VERSION "\n") {
      c.stage = SendAll(c.fd, demo::Frame(c.echo, 2, c.seq)) ? FloodClient::kAwaitEcho
                                                             : FloodClient::kFault;
      c.fault = "the echo request could not be sent";
    } else if (c.stage == FloodClient::kAwaitVersion && body.rfind(kBusyReply, 0) == 0) {
      c.stage = FloodClient::kAwaitClose;
    } else if (c.stage == FloodClient::kAwaitEcho && body == c.echo) {
      c.stage = FloodClient::kServed;
    } else {
      c.stage = FloodClient::kFault;
      c.fault = "unexpected reply '" + body + "'";
      return;
    }
  }
  if (!eof) return;
  if (c.stage == FloodClient::kAwaitVersion) {
    c.stage = FloodClient::kClosed;
  } else if (c.stage == FloodClient::kAwaitClose) {
    c.stage = FloodClient::kBusy;
  } else if (c.stage != FloodClient::kFault) {
    c.stage = FloodClient::kFault;
    c.fault = "closed in stage " + std::to_string(c.stage);
  }
}

// Connects `count` clients to 127.0.0.1:port at once.  Each announces its
// version as soon as it is connected and sends one echo after the answer;
// the served ones stay connected until every client has its outcome, so
// that they all count against the cap together.  Their sockets are left in
// *held.
FloodResult Flood(uint16_t port, int count, double allowed, std::vector<int>* held) {
  FloodResult result;
  std::vector<FloodClient> clients(static_cast<size_t>(count));
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const double start = demo::NowSeconds();
  for (size_t i = 0; i < clients.size(); i++) {
    FloodClient& c = clients[i];
    c.echo = "ECHO flood client " + std::to_string(i);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || (connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                     errno != EINPROGRESS)) {
      c.stage = FloodClient::kFault;
      c.fault = "connect: " + std::generic_category().message(errno);
    }
  }
  const auto settled = [](const FloodClient& c) {
    return c.stage == FloodClient::kServed || c.stage == FloodClient::kBusy ||
           c.stage == FloodClient::kClosed || c.stage == FloodClient::kFault;
  };
  std::vector<struct pollfd> fds;
  std::vector<FloodClient*> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    for (FloodClient& c : clients) {
      if (settled(c)) continue;
      fds.push_back(
          {c.fd, static_cast<short>(c.stage == FloodClient::kConnecting ? POLLOUT : POLLIN), 0});
      polled.push_back(&c);
    }
    if (fds.empty()) break;
    if (demo::NowSeconds() - start > allowed) {
      result.hung = static_cast<int>(fds.size());
      break;
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      FloodClient& c = *polled[i];
      if (c.stage == FloodClient::kConnecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          c.stage = FloodClient::kFault;
          c.fault = "connect: " + std::generic_category().message(error);
        } else if (SendAll(c.fd, demo::Frame(demo::VersionRequest(), 1, 0))) {
          c.stage = FloodClient::kAwaitVersion;
        } else {
          // Closed by the server before the request left: a refusal.
          c.stage =
              errno == EPIPE || errno == ECONNRESET ? FloodClient::kClosed : FloodClient::kFault;
          c.fault = "send: " + std::generic_category().message(errno);
        }
        continue;
      }
      bool eof = false;
      char chunk[8192];
      for (;;) {
        const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          c.in.append(chunk, static_cast<size_t>(n));
          continue;
        }
        eof = n == 0 || (errno != EAGAIN && errno != EINTR);
        break;
      }
      Advance(c, eof);
      // A refused client goes at once, as a real one does, and so frees
      // the server's thread that answered it.
      if (settled(c) && c.stage != FloodClient::kServed) {
        close(c.fd);
        c.fd = -1;
      }
    }
  }
  result.seconds = demo::NowSeconds() - start;
  for (FloodClient& c : clients) {
    if (c.stage == FloodClient::kServed) result.served++;
    if (c.stage == FloodClient::kBusy) result.busy++;
    if (c.stage == FloodClient::kClosed) result.closed++;
    if (c.stage == FloodClient::kFault && result.faults++ == 0) result.first_fault = c.fault;
    if (c.stage == FloodClient::kServed) {
      held->push_back(c.fd);
    } else if (c.fd >= 0) {
      close(c.fd);
    }
  }
  return result;
}

// Samples the server's thread count until stopped; the highest seen.
class ThreadPeak {
 public:
  explicit ThreadPeak(const Server& server)
      : sampler_([this, &server] {
          while (!stop_) {
            const long now = server.Status("Threads");
            if (now > peak_) peak_ = now;
            usleep(2000);
          }
        }) {}
  long Stop() {
    stop_ = true;
    sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

struct FloodCase {
  const char* name;
  int clients;
  rlim_t nofile;                   // the server's descriptor limit
  std::vector<std::string> extra;  // server options
  int served;                      // the number served at once; 0: some, fewer than nofile
  const char* warns;               // on the server's standard error at start, or ""
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class DemoFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(DemoFlood, EveryClientIsServedOrRefusedAndTheServerRecovers) {
  const FloodCase& fc = GetParam();
  // This process holds every client's socket.
  struct rlimit own {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t needed = static_cast<rlim_t>(fc.clients) + 256;
  if (own.rlim_cur < needed) {
    own.rlim_cur = needed;
    if (own.rlim_max < needed) own.rlim_max = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0) << "cannot open " << fc.clients << " sockets";
  }

  std::vector<std::string> args = {"--port", "0"};
  args.insert(args.end(), fc.extra.begin(), fc.extra.end());
  Server::Setup setup;
  setup.nofile = fc.nofile;
  Server server(args, setup);
  ASSERT_TRUE(server.started()) << server.Stderr();
  const std::string warning = server.Stderr();
  if (fc.warns[0] != '\0') {
    EXPECT_NE(warning.find(fc.warns), std::string::npos) << warning;
  } else {
    EXPECT_EQ(warning, "");
  }
  const int idle = server.IdleDescriptors();
  const RunResult warm = RunClient(server.port(), {"--count", "2"}, server.dir().path());
  ASSERT_EQ(warm.code, 0) << warm.err;
  ASSERT_EQ(server.WaitForDescriptors(idle, 5), idle);

  ThreadPeak threads(server);
  std::vector<int> held;
  const FloodResult r = Flood(server.port(), fc.clients, 60, &held);
  const long peak_threads = threads.Stop();
  const long peak_kib = server.Status("VmHWM");
  std::printf(
      "[  FIGURES ] %s: %d clients in %.2f s: %d served at once, %d told busy, %d closed;"
      " server peak %ld threads, peak memory (VmHWM) %ld kB%s\n",
      fc.name, fc.clients, r.seconds, r.served, r.busy, r.closed, peak_threads, peak_kib,
      demo::kSanitized ? " (AddressSanitizer build)" : "");
  RecordProperty("seconds", std::to_string(r.seconds));
  RecordProperty("peak_threads", std::to_string(peak_threads));
  RecordProperty("peak_vmhwm_kib", std::to_string(peak_kib));

  EXPECT_EQ(r.hung, 0) << "clients without an outcome after 60 s";
  EXPECT_EQ(r.faults, 0) << r.first_fault;
  EXPECT_EQ(r.served + r.busy + r.closed, fc.clients);
  if (fc.served != 0) {
    EXPECT_EQ(r.served, fc.served);
    // Those over the cap are answered, not only dropped, even in a burst.
    EXPECT_GT(r.busy, 0);
  } else {
    EXPECT_GT(r.served, 0);
    EXPECT_LT(r.served, static_cast<int>(fc.nofile));
  }
  for (int fd : held) close(fd);

  // Every descriptor comes back, and the server serves again.
  EXPECT_EQ(server.WaitForDescriptors(idle, 15), idle);
  const RunResult after = RunClient(server.port(), {"--count", "5"}, server.dir().path());
  EXPECT_EQ(after.code, 0) << after.err;
  ExpectCleanStop(server);
}

INSTANTIATE_TEST_SUITE_P(
    Slow, DemoFlood,
    testing::Values(
        // The default cap, well inside the descriptor limit.
        FloodCase{"default cap, 1024 descriptors", 1000, 1024, {}, 256, ""},
        // A cap the descriptor limit cannot hold: past it the listener closes
        // clients at once instead of leaving them to hang.
        FloodCase{"cap above the descriptor limit",
                  400,
                  128,
                  {"--max-connections", "1000"},
                  0,
                  "--max-connections 1000 needs about 1048 descriptors, but the limit is 128"}),
    [](const testing::TestParamInfo<FloodCase>& param) {
      return param.index == 0 ? std::string("DefaultCap") : std::string("CapAboveDescriptorLimit");
    });

}  // namespace
