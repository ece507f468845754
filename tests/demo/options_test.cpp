// SPDX-License-Identifier: MIT
// The command lines of zolt-server and zolt-client, run as built: option
// forms, addresses, what each option changes in the running programs, and
// the refusals of bad ones.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demo_support.h"
#include "zolt/zolt.h"

namespace {

using demo::PacketClient;
using demo::RunClient;
using demo::RunResult;
using demo::Server;

// Stops the server and expects a clean exit without a sanitizer report.
void ExpectCleanStop(Server& server) {
  double took = 0;
  const std::optional<int> status = server.Stop(demo::kStopBoundSeconds + 1, &took);
  ASSERT_TRUE(status.has_value()) << "still running " << took << " s after SIGTERM";
  EXPECT_EQ(demo::ExitCode(*status), 0) << server.Stderr();
  EXPECT_EQ(demo::SanitizerReport(server.Stderr()), "");
  EXPECT_NE(server.Stdout().find("zolt-server: stopped\n"), std::string::npos);
}

TEST(DemoOptions, PortTakesItsValueInEitherForm) {
  const std::vector<std::vector<std::string>> forms = {{"--port=0"}, {"--port", "0"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form[0]);
    Server server(form);
    ASSERT_TRUE(server.started()) << server.Stderr();
    // scripts/demo.sh reads the port from this line.
    EXPECT_EQ(server.first_line().rfind("zolt-server: listening on 127.0.0.1:" +
                                            std::to_string(server.port()) + " (TLS on, ",
                                        0),
              0u)
        << server.first_line();
    const RunResult run = RunClient(server.port(), {"--count", "3"}, server.dir().path());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("server version " ZOLT_PROTOCOL_VERSION ", TLS active"),
              std::string::npos)
        << run.out;
    ExpectCleanStop(server);
  }
}

// --bind ::1 listens on IPv6 loopback alone; --bind :: on every interface,
// IPv4 too.  The client takes an IPv6 host with or without brackets.
TEST(DemoOptions, BindsIpv6AndTheClientReachesIt) {
  struct Case {
    const char* bind;
    const char* shown;  // the address in the server's first line
    std::vector<std::string> hosts;
    std::vector<std::string> unreachable;
  };
  const Case cases[] = {
      {"::1", "[::1]", {"::1", "[::1]"}, {"127.0.0.1"}},
      {"::", "[::]", {"::1", "127.0.0.1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    Server server({"--bind", c.bind, "--port", "0"});
    ASSERT_TRUE(server.started()) << server.Stderr();
    const std::string where = std::string(c.shown) + ":" + std::to_string(server.port());
    EXPECT_NE(server.first_line().find("listening on " + where + " "), std::string::npos)
        << server.first_line();
    for (const std::string& host : c.hosts) {
      SCOPED_TRACE(host);
      const RunResult run =
          RunClient(server.port(), {"--host=" + host, "--count", "2"}, server.dir().path());
      EXPECT_EQ(run.code, 0) << run.err;
      const std::string shown =
          host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
      EXPECT_NE(run.out.find("connected to " + shown + ":" + std::to_string(server.port())),
                std::string::npos)
          << run.out;
    }
    for (const std::string& host : c.unreachable) {
      PacketClient client;
      EXPECT_FALSE(client.Connect(host, server.port(), 2000)) << host;
    }
    ExpectCleanStop(server);
  }
}

TEST(DemoOptions, BadOptionsExitWithTwo) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* says;  // on standard error
  };
  const Case cases[] = {
      {demo::kServerPath, {"--port", "65536"}, "bad value '65536' for --port"},
      {demo::kServerPath, {"--port=x"}, "bad value 'x' for --port"},
      {demo::kServerPath, {"--port"}, "--port needs a value"},
      {demo::kServerPath, {"--tls", "maybe"}, "for --tls"},
      {demo::kServerPath, {"--max-connections", "0"}, "for --max-connections"},
      {demo::kServerPath, {"--packet-deadline", "-1"}, "for --packet-deadline"},
      {demo::kServerPath, {"--bind", ""}, "for --bind"},
      {demo::kServerPath, {"--frobnicate"}, "bad option --frobnicate"},
      {demo::kServerPath, {"-x"}, "unknown option -x"},
      {demo::kServerPath, {"--help=yes"}, "bad option --help=yes"},
      {demo::kServerPath, {"--port", "0", "extra"}, "unexpected argument 'extra'"},
      // The option that used to set the announced version: now it would
      // print the program's version, and the old value must not pass quietly.
      {demo::kServerPath, {"--version", "3.4.0"}, "--protocol-version"},
      {demo::kServerPath, {"--cert", "server.pem"}, "go together"},
      {demo::kClientPath, {"--connect-timeout", "soon"}, "for --connect-timeout"},
      {demo::kClientPath, {"--connect-timeout=-5"}, "for --connect-timeout"},
      {demo::kClientPath, {"--tls", "alwys"}, "bad value 'alwys' for --tls"},
      {demo::kClientPath, {"--port", "0"}, "for --port"},
      {demo::kClientPath, {"--host"}, "--host needs a value"},
      {demo::kClientPath, {"--count", "3", "stray"}, "unexpected argument 'stray'"},
  };
  demo::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    const RunResult run = demo::Run(c.program, c.args, dir.path(), 10);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--help for the options"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(DemoOptions, VersionAndHelpPrintAndExitWithZero) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string prints;  // at the start of standard output
    const char* mentions;
  };
  const std::string version = demo::kProjectVersion;
  const Case cases[] = {
      {demo::kServerPath, {"--version"}, "zolt-server " + version + "\n", ""},
      {demo::kClientPath, {"--version"}, "zolt-client " + version + "\n", ""},
      {demo::kServerPath, {"--help"}, "Usage: zolt-server", "--max-connections N"},
      {demo::kServerPath, {"-h"}, "Usage: zolt-server", "--packet-deadline S"},
      {demo::kServerPath, {"--port", "0", "--help"}, "Usage: zolt-server", "--protocol-version"},
      {demo::kClientPath, {"--help"}, "Usage: zolt-client", "--connect-timeout MS"},
      {demo::kClientPath, {"-h"}, "Usage: zolt-client", "--min-version"},
  };
  demo::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
    const RunResult run = demo::Run(c.program, c.args, dir.path(), 10);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out.rfind(c.prints, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.mentions), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // --version alone is all of the output: nothing listens, nothing is logged.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("zolt-server.log")));
}

TEST(DemoOptions, ProtocolVersionIsWhatClientsLearn) {
  Server server({"--port", "0", "--protocol-version", "9.8.7"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  const RunResult run = RunClient(server.port(), {"--count", "1"}, server.dir().path());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("server version 9.8.7,"), std::string::npos) << run.out;
  // A client that needs a newer server refuses this one.
  const RunResult picky =
      RunClient(server.port(), {"--min-version", "10.0.0"}, server.dir().path());
  EXPECT_EQ(picky.code, 1) << picky.out;
  ExpectCleanStop(server);
}

// "-" sends the log to standard error.  Where standard error is a socket,
// as a service manager's journal is, it cannot be opened by name, and the
// lines come through standard output instead of being lost.
TEST(DemoOptions, LogDashWritesToStandardError) {
  for (const bool socket_stderr : {false, true}) {
    SCOPED_TRACE(socket_stderr ? "standard error is a socket" : "standard error is a file");
    int pair[2] = {-1, -1};
    Server::Setup setup;
    if (socket_stderr) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      setup.stderr_fd = pair[1];
    }
    Server server({"--port", "0", "--log", "-"}, setup);
    if (pair[1] >= 0) close(pair[1]);
    ASSERT_TRUE(server.started()) << server.Stderr();
    const RunResult run = RunClient(server.port(), {"--count", "1"}, server.dir().path());
    EXPECT_EQ(run.code, 0) << run.err;
    ExpectCleanStop(server);
    if (socket_stderr) {
      std::string written;
      char chunk[4096];
      for (ssize_t n; (n = recv(pair[0], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
        written.append(chunk, static_cast<size_t>(n));
      }
      EXPECT_EQ(demo::SanitizerReport(written), "");
    }
    const std::string lines = socket_stderr ? server.Stdout() : server.Stderr();
    EXPECT_NE(lines.find("connection 1 from 127.0.0.1:"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" accepted\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(": stopped\n"), std::string::npos) << lines;
    EXPECT_FALSE(std::filesystem::exists(server.dir().Join("zolt-server.log")));
    if (pair[0] >= 0) close(pair[0]);
  }
}

TEST(DemoOptions, ConnectTimeoutBoundsEachAttempt) {
  // A listener whose queue is full drops new handshakes: a connect to it
  // hangs until the system gives up, minutes later.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  PacketClient fillers[3];
  for (PacketClient& filler : fillers) filler.Connect("127.0.0.1", port, 200);
  PacketClient probe;
  if (probe.Connect("127.0.0.1", port, 500)) {
    close(listener);
    GTEST_SKIP() << "this system completes connects to a full listener";
  }

  demo::TempDir dir;
  const RunResult run =
      RunClient(port, {"--connect-timeout", "300", "--retries", "0", "--count", "1"}, dir.path());
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_EQ(run.err.rfind("zolt-client: ", 0), 0u) << run.err;
  // Without the limit the system would wait minutes.
  EXPECT_LT(run.seconds, 10.0) << run.err;
  close(listener);
}

TEST(DemoServer, SighupIsIgnored) {
  Server server({"--port", "0"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  const RunResult run = RunClient(server.port(), {"--count", "2"}, server.dir().path());
  EXPECT_EQ(run.code, 0) << run.err;
  ExpectCleanStop(server);
}

TEST(DemoServer, RefusalsDoNotRepeatTheRequest) {
  Server server({"--port", "0"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  PacketClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.Hello());
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"HELLO password=hunter2", "ERROR 0 999\nunknown request"},
      {"\x1b]0;owned\x07 password=hunter2", "ERROR 0 999\nunknown request"},
      {"FAIL", "ERROR 1 42\nThe server refused the request on purpose"},
      {"ECHO password=hunter2", "ECHO password=hunter2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client.Send(c.request));
    std::string reply;
    ASSERT_EQ(client.Receive(&reply, 5000), PacketClient::Got::kPacket);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
  }
  client.Close();
  ExpectCleanStop(server);
  EXPECT_EQ(server.Log().find("hunter2"), std::string::npos) << server.Log();
}

// A request that trickles in is cut once it has taken --packet-deadline
// seconds, though no single pause comes near the 20-second limit; with 0
// the same trickle is served.
TEST(DemoServer, PacketDeadlineCutsATricklingRequest) {
  struct Case {
    const char* deadline;
    bool cut;
  };
  for (const Case c : {Case{"1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.deadline);
    Server server({"--port", "0", "--packet-deadline", c.deadline});
    ASSERT_TRUE(server.started()) << server.Stderr();
    PacketClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    ASSERT_TRUE(client.Hello());
    const std::string packet = demo::Frame("ECHO trickle", 2, 1);
    const double start = demo::NowSeconds();
    bool refused = false;
    // About 2.5 seconds for the whole packet.
    for (size_t at = 0; at < packet.size() && !refused; at += 16) {
      refused = !client.SendRaw(packet.substr(at, 16));
      struct pollfd pfd = {client.fd(), POLLIN, 0};
      if (poll(&pfd, 1, 2500 / static_cast<int>(packet.size() / 16 + 1)) == 1) break;
    }
    std::string reply;
    const PacketClient::Got got = client.Receive(&reply, 5000);
    if (c.cut) {
      // Cut before the trickle was over, which would have been served.
      EXPECT_EQ(got, PacketClient::Got::kClosed) << reply;
      EXPECT_LT(demo::NowSeconds() - start, 5.0);
    } else {
      EXPECT_EQ(got, PacketClient::Got::kPacket);
      EXPECT_EQ(reply, "ECHO trickle");
    }
    client.Close();
    ExpectCleanStop(server);
  }
}

}  // namespace
