// The packet round trip (LinkSocket_Send + LinkSocket_ReceiveReply against
// an echo peer) against a raw TCP ping-pong of the same packet size plus the
// two signatures and two verifications a packet round trip must do, measured
// in the same loop.  Client and peer are pinned to one core: on these
// two-core machines a wake-up across cores costs ~100 us and would swamp
// everything else.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zolt/zolt.h"

namespace {

constexpr int kPacketOverhead = 193;  // header, terminator, signature text

void PinToCore0() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A connected loopback pair: {client, server}.
std::pair<int, int> Connect() {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(lfd, 1);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int sfd = accept(lfd, nullptr, nullptr);
  close(lfd);
  int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {cfd, sfd};
}

bool ReadExact(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, buf, n, 0);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void BM_PacketRoundTrip_Zolt(benchmark::State& state) {
  PinToCore0();
  auto [cfd, sfd] = Connect();
  std::thread peer([sfd = sfd] {
    PinToCore0();
    LinkSocket* server = LinkSocket_New(sfd);
    String* body = String_New();
    while (LinkSocket_Receive(server, body, 30) == 0 && LinkSocket_Send(server, body->string) == 0) {
    }
    String_Destroy(body);
    LinkSocket_Free(server);
  });
  LinkSocket* client = LinkSocket_New(cfd);
  std::string request(static_cast<size_t>(state.range(0)), 'q');
  String* reply = String_New();
  for (auto _ : state) {
    if (LinkSocket_Send(client, request.c_str()) != 0 || LinkSocket_ReceiveReply(client, reply) != 0) {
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

}  // namespace

BENCHMARK_MAIN();
