// SPDX-License-Identifier: MIT
// TLS figures: the packet round trip inside TLS against a bare OpenSSL TLS
// 1.3 ping-pong of the same bytes plus the signer work of one round trip,
// and ServerConn_Open (connect, version exchange, TLS request, handshake)
// against the same steps done by hand: two plain packet round trips and a
// bare OpenSSL mutual-authentication handshake with contexts made once.
// Both ends run pinned to core 0: a wake-up across the two cores of these
// machines costs ~100 us and would swamp the rest.  The bare handshake is
// also run without TCP_NODELAY to show what Nagle's algorithm costs it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tls/internal.h"
#include "zolt/zolt.h"

namespace {

constexpr int kPacketOverhead = 193;  // header, terminator, signature text

void PinToCore0() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void SetNoDelay(int fd, int on) { setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); }

int Listen(uint16_t* port) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(lfd, 64);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return lfd;
}

int ConnectTo(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

std::string Plain(const char* scrambled) {
  std::string text(strlen(scrambled) + 1, '\0');
  zolt::Tls_Unscramble(text.data(), scrambled);
  text.resize(text.size() - 1);
  return text;
}

// A bare OpenSSL context holding one role's built-in credentials and
// trusting only the other role's certificate, as the library's are.
SSL_CTX* BareContext(bool server, int tickets = 2) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (server) SSL_CTX_set_num_tickets(ctx, static_cast<size_t>(tickets));
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  auto load = [](const std::string& pem, bool key) -> void* {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    void* out = key ? static_cast<void*>(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr))
                    : static_cast<void*>(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return out;
  };
  auto* own = static_cast<X509*>(
      load(Plain(server ? zolt::kTlsServerCertificate : zolt::kTlsClientCertificate), false));
  auto* key =
      static_cast<EVP_PKEY*>(load(Plain(server ? zolt::kTlsServerKey : zolt::kTlsClientKey), true));
  auto* peer = static_cast<X509*>(
      load(Plain(server ? zolt::kTlsClientCertificate : zolt::kTlsServerCertificate), false));
  SSL_CTX_use_certificate(ctx, own);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), peer);
  X509_free(own);
  EVP_PKEY_free(key);
  X509_free(peer);
  return ctx;
}

bool SslReadExact(SSL* ssl, char* buf, int n) {
  while (n > 0) {
    int r = SSL_read(ssl, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= r;
  }
  return true;
}

// ---- Packet round trip -----------------------------------------------------

void BM_TlsRoundTrip_Zolt(benchmark::State& state) {
  PinToCore0();
  uint16_t port = 0;
  int lfd = Listen(&port);
  std::thread peer([lfd] {
    PinToCore0();
    LinkSocket* server = LinkSocket_New(accept(lfd, nullptr, nullptr));
    String* body = String_New();
    if (LinkSocket_InitTls(server, TLS_ROLE_SERVER) == 0 && LinkSocket_TlsAccept(server) == 0) {
      while (LinkSocket_Receive(server, body, 30) == 0 &&
             LinkSocket_Send(server, body->string) == 0) {
      }
    }
    String_Destroy(body);
    LinkSocket_Free(server);
  });
  LinkSocket* client = LinkSocket_New(-1);
  String* reply = String_New();
  if (LinkSocket_Open(client, "127.0.0.1", port) != 0 ||
      LinkSocket_InitTls(client, TLS_ROLE_CLIENT) != 0 || LinkSocket_TlsConnect(client) != 0) {
    state.SkipWithError("TLS set-up failed");
  } else {
    std::string request(static_cast<size_t>(state.range(0)), 'q');
    for (auto _ : state) {
      if (LinkSocket_Send(client, request.c_str()) != 0 ||
          LinkSocket_ReceiveReply(client, reply) != 0) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
  }
  LinkSocket_Free(client);
  peer.join();
  close(lfd);
  String_Destroy(reply);
  state.SetLabel("pinned to core 0");
}
BENCHMARK(BM_TlsRoundTrip_Zolt)->Arg(100)->Arg(4096)->UseRealTime();

// Bare OpenSSL TLS 1.3 ping-pong of the same packet size, plus the signer
// work of one packet round trip (each side signs one packet and verifies
// one).
void BM_TlsRoundTrip_Baseline(benchmark::State& state) {
  PinToCore0();
  uint16_t port = 0;
  int lfd = Listen(&port);
  const int size = static_cast<int>(state.range(0)) + kPacketOverhead;
  std::thread peer([lfd, size] {
    PinToCore0();
    int fd = accept(lfd, nullptr, nullptr);
    SetNoDelay(fd, 1);
    SSL_CTX* ctx = BareContext(true);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::vector<char> buf(static_cast<size_t>(size));
    if (SSL_accept(ssl) > 0) {
      while (SslReadExact(ssl, buf.data(), size) && SSL_write(ssl, buf.data(), size) == size) {
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  });
  int fd = ConnectTo(port);
  SetNoDelay(fd, 1);
  SSL_CTX* ctx = BareContext(false);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::vector<char> out(static_cast<size_t>(size), 'q'), in(static_cast<size_t>(size));
  std::string text(static_cast<size_t>(state.range(0)) + 33, 't');
  Signature* sig = Signature_New(2);
  uint8_t s[ZOLT_SIG_LEN];
  if (SSL_connect(ssl) <= 0) state.SkipWithError("bare handshake failed");
  for (auto _ : state) {
    Signature_Sign(sig, text.c_str(), s);  // client signs the request
    if (SSL_write(ssl, out.data(), size) != size || !SslReadExact(ssl, in.data(), size)) {
      state.SkipWithError("bare exchange failed");
      break;
    }
    benchmark::DoNotOptimize(Signature_Verify(sig, text.c_str(), s));  // server verifies
    Signature_Sign(sig, text.c_str(), s);                              // server signs the reply
    benchmark::DoNotOptimize(Signature_Verify(sig, text.c_str(), s));  // client verifies
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  peer.join();
  close(lfd);
  Signature_Destroy(sig);
  state.SetLabel("bare TLS 1.3 + 2 sign + 2 verify, pinned to core 0");
}
BENCHMARK(BM_TlsRoundTrip_Baseline)->Arg(100)->Arg(4096)->UseRealTime();

// ---- Opening a connection ------------------------------------------------

void BM_TlsOpen_Zolt(benchmark::State& state) {
  PinToCore0();
  uint16_t port = 0;
  int lfd = Listen(&port);
  std::atomic<bool> stop{false};
  std::thread server([lfd, &stop] {
    PinToCore0();
    String* body = String_New();
    while (!stop.load()) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) break;
      LinkSocket* ls = LinkSocket_New(fd);
      int handled = 1;
      while (handled && LinkSocket_Receive(ls, body, 30) == 0) {
        if (Tls_AnswerSetupRequest(ls, body->string, ZOLT_PROTOCOL_VERSION, 1, &handled) != 0) {
          break;
        }
      }
      LinkSocket_Free(ls);
    }
    String_Destroy(body);
  });
  ServerConn* conn = ServerConn_New(nullptr, TLS_MODE_ALWAYS);
  for (auto _ : state) {
    if (ServerConn_Open(conn, "127.0.0.1", port) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    ServerConn_Close(conn);
    state.ResumeTiming();
  }
  ServerConn_Destroy(conn);
  stop.store(true);
  close(ConnectTo(port));  // wakes the accept
  server.join();
  close(lfd);
  state.SetLabel("connect + version exchange + TLS, pinned to core 0");
}
BENCHMARK(BM_TlsOpen_Zolt)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A bare OpenSSL mutual-authentication handshake over a fresh connection,
// with contexts made once, as a program using OpenSSL directly would
// (`fresh_contexts` makes both sides build theirs per connection, as the
// library does), optionally followed by a one-byte exchange: the first data
// after the handshake is where Nagle's algorithm stalls, behind the server's
// session tickets.
void BareHandshakes(benchmark::State& state, int nodelay, bool fresh_contexts = false,
                    bool exchange = false) {
  PinToCore0();
  uint16_t port = 0;
  int lfd = Listen(&port);
  std::atomic<bool> stop{false};
  std::thread server([lfd, nodelay, fresh_contexts, &stop] {
    PinToCore0();
    SSL_CTX* shared = fresh_contexts ? nullptr : BareContext(true);
    char byte = 0;
    while (!stop.load()) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) break;
      SetNoDelay(fd, nodelay);
      SSL_CTX* ctx = fresh_contexts ? BareContext(true) : shared;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) > 0) {
        // Echo bytes until the client closes.
        while (SSL_read(ssl, &byte, 1) == 1 && SSL_write(ssl, &byte, 1) == 1) {
        }
      }
      SSL_free(ssl);
      if (fresh_contexts) SSL_CTX_free(ctx);
      close(fd);
    }
    if (shared != nullptr) SSL_CTX_free(shared);
  });
  SSL_CTX* shared = fresh_contexts ? nullptr : BareContext(false);
  for (auto _ : state) {
    int fd = ConnectTo(port);
    SetNoDelay(fd, nodelay);
    SSL_CTX* ctx = fresh_contexts ? BareContext(false) : shared;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char byte = 'x';
    bool ok = SSL_connect(ssl) > 0;
    if (ok && exchange) ok = SSL_write(ssl, &byte, 1) == 1 && SSL_read(ssl, &byte, 1) == 1;
    state.PauseTiming();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    if (fresh_contexts) SSL_CTX_free(ctx);
    close(fd);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("bare handshake failed");
      break;
    }
  }
  if (shared != nullptr) SSL_CTX_free(shared);
  stop.store(true);
  close(ConnectTo(port));
  server.join();
  close(lfd);
}

// What ServerConn_Open does, by hand with the least a program could do: a
// connect, two plain packet round trips (the version announcement and the
// TLS request), and a bare OpenSSL handshake on contexts made once, the
// server signing no tickets, as the library's does not.
void BM_TlsOpen_Baseline(benchmark::State& state) {
  PinToCore0();
  uint16_t port = 0;
  int lfd = Listen(&port);
  std::atomic<bool> stop{false};
  std::thread server([lfd, &stop] {
    PinToCore0();
    SSL_CTX* ctx = BareContext(true, 0);
    String* body = String_New();
    while (!stop.load()) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) break;
      LinkSocket* ls = LinkSocket_New(fd);
      bool ok = LinkSocket_Receive(ls, body, 30) == 0 &&
                LinkSocket_Send(ls, ZOLT_PROTOCOL_VERSION "\n") == 0 &&
                LinkSocket_Receive(ls, body, 30) == 0 && LinkSocket_Send(ls, "TLS ACCEPTED") == 0;
      if (ok) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, ls->sock);
        char byte = 0;
        if (SSL_accept(ssl) > 0) (void)SSL_read(ssl, &byte, 1);  // until the client closes
        SSL_free(ssl);
      }
      LinkSocket_Free(ls);
    }
    String_Destroy(body);
    SSL_CTX_free(ctx);
  });
  SSL_CTX* ctx = BareContext(false);
  String* reply = String_New();
  for (auto _ : state) {
    LinkSocket* ls = LinkSocket_New(-1);
    bool ok = LinkSocket_Open(ls, "127.0.0.1", port) == 0 &&
              LinkSocket_Send(ls, "VERSION\n" ZOLT_PROTOCOL_VERSION "\n") == 0 &&
              LinkSocket_ReceiveReply(ls, reply) == 0 && LinkSocket_Send(ls, "TLS CONNECT") == 0 &&
              LinkSocket_ReceiveReply(ls, reply) == 0;
    SSL* ssl = nullptr;
    if (ok) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, ls->sock);
      ok = SSL_connect(ssl) > 0;
    }
    state.PauseTiming();
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    LinkSocket_Free(ls);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("open by hand failed");
      break;
    }
  }
  String_Destroy(reply);
  SSL_CTX_free(ctx);
  stop.store(true);
  close(ConnectTo(port));
  server.join();
  close(lfd);
  state.SetLabel("2 plain packet round trips + bare handshake, shared contexts, pinned to core 0");
}
BENCHMARK(BM_TlsOpen_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bytes a bare mutual handshake puts on the wire in each direction, with
// the two session tickets OpenSSL's server sends by default and with none.
void BM_HandshakeBytes(benchmark::State& state) {
  const int tickets = static_cast<int>(state.range(0));
  SSL_CTX* server_ctx = BareContext(true, tickets);
  SSL_CTX* client_ctx = BareContext(false);
  uint64_t to_client = 0, to_server = 0, runs = 0;
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    SSL* server = SSL_new(server_ctx);
    SSL_set_fd(server, fds[1]);
    std::thread accepting([server] { (void)SSL_accept(server); });
    SSL* client = SSL_new(client_ctx);
    SSL_set_fd(client, fds[0]);
    const bool ok = SSL_connect(client) > 0;
    accepting.join();
    // Tickets follow the handshake; a read takes them in.
    char byte = 0;
    SSL_write(server, "x", 1);
    (void)SSL_read(client, &byte, 1);
    to_client += BIO_number_written(SSL_get_wbio(server)) - 1 - 22;  // less the record of "x"
    to_server += BIO_number_written(SSL_get_wbio(client));
    runs++;
    SSL_free(client);
    SSL_free(server);
    close(fds[0]);
    close(fds[1]);
    if (!ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.counters["bytes_to_client"] = static_cast<double>(to_client) / static_cast<double>(runs);
  state.counters["bytes_to_server"] = static_cast<double>(to_server) / static_cast<double>(runs);
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
  state.SetLabel(tickets != 0 ? "two session tickets (OpenSSL's default)" : "no tickets");
}
BENCHMARK(BM_HandshakeBytes)->ArgName("tickets")->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_BareHandshakeFreshContexts(benchmark::State& state) {
  BareHandshakes(state, 1, true);
  state.SetLabel("bare handshake, contexts and credentials made per connection");
}
BENCHMARK(BM_BareHandshakeFreshContexts)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The first exchange after a handshake, with the TCP_NODELAY that the
// library sets (1) and without it (0).
void BM_BareHandshakeAndFirstByte(benchmark::State& state) {
  BareHandshakes(state, static_cast<int>(state.range(0)), false, true);
  state.SetLabel(state.range(0) != 0 ? "TCP_NODELAY" : "Nagle on");
}
BENCHMARK(BM_BareHandshakeAndFirstByte)
    ->ArgName("nodelay")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
