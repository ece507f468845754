// SPDX-License-Identifier: MIT
// The packet round trip (LinkSocket_Send + LinkSocket_ReceiveReply against
// an echo peer) against a raw TCP ping-pong of the same packet size plus the
// two signatures and two verifications a packet round trip must do, measured
// in the same loop, and against the same ping-pong signed and verified with
// OpenSSL.  Client and peer are pinned to one core: on these two-core
// machines a wake-up across cores costs ~100 us and would swamp everything
// else.
//
// Then throughput: 64 clients against the demo server (examples/
// zolt_server.c, in a child process) on both cores, in packets per second,
// with one sign plus one verify timed alongside for the ceiling that the
// signer alone sets on two cores.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "bench/openssl_baseline.h"
#include "zolt/zolt.h"

namespace {

using benchloop::Connect;
using benchloop::ReadExact;
using benchloop::WriteAll;

constexpr int kPacketOverhead = 193;  // header, terminator, signature text

void PinToCore0() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A connected loopback pair: {client, server}.
void BM_PacketRoundTrip_Zolt(benchmark::State& state) {
  PinToCore0();
  auto [cfd, sfd] = Connect();
  std::thread peer([sfd = sfd] {
    PinToCore0();
    LinkSocket* server = LinkSocket_New(sfd);
    String* body = String_New();
    while (LinkSocket_Receive(server, body, 30) == 0 &&
           LinkSocket_Send(server, body->string) == 0) {
    }
    String_Destroy(body);
    LinkSocket_Free(server);
  });
  LinkSocket* client = LinkSocket_New(cfd);
  std::string request(static_cast<size_t>(state.range(0)), 'q');
  String* reply = String_New();
  for (auto _ : state) {
    if (LinkSocket_Send(client, request.c_str()) != 0 ||
        LinkSocket_ReceiveReply(client, reply) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  LinkSocket_Free(client);  // the peer sees the close and ends
  peer.join();
  String_Destroy(reply);
  state.SetLabel("pinned to core 0");
}
BENCHMARK(BM_PacketRoundTrip_Zolt)->Arg(100)->Arg(4096)->UseRealTime();

// Raw TCP ping-pong of the same packet size, plus the signer work of one
// packet round trip (each side signs one packet and verifies one).
void BM_PacketRoundTrip_Baseline(benchmark::State& state) {
  PinToCore0();
  auto [cfd, sfd] = Connect();
  const size_t size = static_cast<size_t>(state.range(0)) + kPacketOverhead;
  std::thread peer([sfd = sfd, size] {
    PinToCore0();
    std::vector<char> buf(size);
    while (ReadExact(sfd, buf.data(), size) && WriteAll(sfd, buf.data(), size)) {
    }
    close(sfd);
  });
  std::vector<char> out(size, 'q'), in(size);
  std::string text(static_cast<size_t>(state.range(0)) + 33, 't');
  Signature* sig = Signature_New(2);
  uint8_t s[ZOLT_SIG_LEN];
  for (auto _ : state) {
    Signature_Sign(sig, text.c_str(), s);  // client signs the request
    if (!WriteAll(cfd, out.data(), size) || !ReadExact(cfd, in.data(), size)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
    benchmark::DoNotOptimize(Signature_Verify(sig, text.c_str(), s));  // server verifies
    Signature_Sign(sig, text.c_str(), s);                              // server signs the reply
    benchmark::DoNotOptimize(Signature_Verify(sig, text.c_str(), s));  // client verifies
  }
  close(cfd);
  peer.join();
  Signature_Destroy(sig);
  state.SetLabel("raw TCP + 2 sign + 2 verify, pinned to core 0");
}
BENCHMARK(BM_PacketRoundTrip_Baseline)->Arg(100)->Arg(4096)->UseRealTime();

// The same ping-pong with OpenSSL's signer in the library's place: two
// signs and two verifies of the packet's signed text per round trip.
void BM_PacketRoundTrip_OpenSsl(benchmark::State& state) {
  PinToCore0();
  auto [cfd, sfd] = Connect();
  const size_t size = static_cast<size_t>(state.range(0)) + kPacketOverhead;
  std::thread peer([sfd = sfd, size] {
    PinToCore0();
    std::vector<char> buf(size);
    while (ReadExact(sfd, buf.data(), size) && WriteAll(sfd, buf.data(), size)) {
    }
    close(sfd);
  });
  std::vector<char> out(size, 'q'), in(size);
  const std::string text(static_cast<size_t>(state.range(0)) + 33, 't');
  EVP_PKEY_CTX* signer = benchopenssl::DigestContext(true);
  EVP_PKEY_CTX* verifier = benchopenssl::DigestContext(false);
  uint8_t s[ZOLT_SIG_LEN];
  uint8_t digest[16];
  auto sign = [&] {
    size_t len = sizeof s;
    return benchopenssl::OpenSslMd5(text, digest) &&
           EVP_PKEY_sign(signer, s, &len, digest, sizeof digest) == 1;
  };
  auto verify = [&] {
    return benchopenssl::OpenSslMd5(text, digest) &&
           EVP_PKEY_verify(verifier, s, sizeof s, digest, sizeof digest) == 1;
  };
  if (signer == nullptr || verifier == nullptr) state.SkipWithError("no OpenSSL context");
  for (auto _ : state) {
    if (!sign() || !WriteAll(cfd, out.data(), size) || !ReadExact(cfd, in.data(), size) ||
        !verify() || !sign() || !verify()) {
      state.SkipWithError("OpenSSL exchange failed");
      break;
    }
  }
  close(cfd);
  peer.join();
  EVP_PKEY_CTX_free(signer);
  EVP_PKEY_CTX_free(verifier);
  state.SetLabel("raw TCP + 2 OpenSSL sign + 2 OpenSSL verify, pinned to core 0");
}
BENCHMARK(BM_PacketRoundTrip_OpenSsl)->Arg(100)->Arg(4096)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
  PinToCore0();
  auto [cfd, sfd] = Connect();
  const size_t size = static_cast<size_t>(state.range(0)) + kPacketOverhead;
  std::thread peer([sfd = sfd, size] {
    PinToCore0();
    std::vector<char> buf(size);
    while (ReadExact(sfd, buf.data(), size) && WriteAll(sfd, buf.data(), size)) {
    }
    close(sfd);
  });
  std::vector<char> out(size, 'q'), in(size);
  for (auto _ : state) {
    if (!WriteAll(cfd, out.data(), size) || !ReadExact(cfd, in.data(), size)) break;
  }
  close(cfd);
  peer.join();
  state.SetLabel("raw TCP only, pinned to core 0");
}
BENCHMARK(BM_RawRoundTrip)->Arg(100)->Arg(4096)->UseRealTime();

// One sign and one verify of a 100-byte packet's signed text: what every
// packet costs its two ends.  Two cores can carry at most 2 s / this many
// packets a second.
// With two threads, both cores sign and verify at once: on a machine whose
// cores share anything (a physical core, a host), each is slower then, and
// their summed rate is the ceiling the clients below can actually approach.
void BM_SignAndVerify(benchmark::State& state) {
  Signature* sig = Signature_New(2);
  const std::string text(133, 't');
  uint8_t s[ZOLT_SIG_LEN];
  for (auto _ : state) {
    if (Signature_Sign(sig, text.c_str(), s) != 0 || Signature_Verify(sig, text.c_str(), s) != 0) {
      state.SkipWithError("sign or verify failed");
      break;
    }
  }
  Signature_Destroy(sig);
}
BENCHMARK(BM_SignAndVerify);
BENCHMARK(BM_SignAndVerify)->Threads(2)->UseRealTime();

// The demo server in a child process on a free port; stopped by SIGTERM.
class DemoServer {
 public:
  DemoServer() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(ZOLT_DEMO_SERVER, ZOLT_DEMO_SERVER, "--port", "0", "--tls", "off", "--log", "/dev/null",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // "zolt-server: listening on 127.0.0.1:PORT (...)"
    FILE* in = fdopen(out[0], "r");
    char line[256];
    if (in != nullptr && fgets(line, sizeof line, in) != nullptr) {
      const char* colon = strstr(line, "127.0.0.1:");
      if (colon != nullptr) port_ = static_cast<uint16_t>(atoi(colon + 10));
    }
    if (in != nullptr) fclose(in);
  }
  ~DemoServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// 64 clients, each with its own connection and thread, send 100-byte echo
// requests and wait for each reply, for three seconds.
void BM_Clients64_Zolt(benchmark::State& state) {
  constexpr int kClients = 64;
  DemoServer server;
  if (server.port() == 0) {
    state.SkipWithError("the demo server did not start");
    return;
  }
  const std::string request = "ECHO " + std::string(95, 'q');
  double packets_per_second = 0;
  for (auto _ : state) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0}, failed{0};
    std::atomic<int64_t> exchanges{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&] {
        ServerConn* conn = ServerConn_New("0.0.0", TLS_MODE_NEVER);
        bool ok = conn != nullptr && ServerConn_Open(conn, "127.0.0.1", server.port()) == 0;
        String* reply = String_New();
        ready++;
        while (!go.load()) std::this_thread::yield();
        int64_t mine = 0;
        while (ok && !stop.load(std::memory_order_relaxed)) {
          ok = LinkSocket_Send(conn->socket, request.c_str()) == 0 &&
               LinkSocket_ReceiveReply(conn->socket, reply) == 0;
          if (ok) mine++;
        }
        if (!ok) failed++;
        exchanges += mine;
        String_Destroy(reply);
        if (conn != nullptr) ServerConn_Destroy(conn);
      });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    const int64_t counted = exchanges.load();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : clients) t.join();
    if (failed.load() != 0) {
      state.SkipWithError("a client failed");
      break;
    }
    // A request and its reply are two packets, each signed once and verified
    // once.  Exchanges still in flight at the stop count in full: at most 64.
    packets_per_second = 2.0 * static_cast<double>(exchanges.load()) / seconds;
    benchmark::DoNotOptimize(counted);
  }
  state.counters["packets_per_second"] = packets_per_second;
  state.SetLabel("64 clients, demo server in a child process, 2 cores");
}
BENCHMARK(BM_Clients64_Zolt)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
