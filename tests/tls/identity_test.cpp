// SPDX-License-Identifier: MIT
// The application's own TLS credentials and the peer's verified identity.
//
// A small PKI is made once per run with the openssl command line: a root
// (RSA) with leaves for both roles in RSA, ECDSA P-256 and Ed25519, its keys
// as PKCS#8 and as traditional PEM; leaves under an intermediate, presented
// as a chain and trusted through the root alone; a foreign root with leaves
// of its own; and a leaf whose subject is longer than any small buffer.  The
// peer's subject and fingerprint are checked against what the command line
// prints for the same certificate.  Credentials are process-wide, so every
// test gives both roles their built-in credentials back.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "openssl_cli.h"
#include "tls/internal.h"
#include "tls_support.h"

namespace {

using nettest::LinkedPair;
using nettest::Listener;
using nettest::Take;
using tlstest::RunOpenssl;

constexpr char kOk[] = "status 0";
constexpr char kAcceptFailed[] = "internal 999: Failed to accept a TLS session from the client: ";
constexpr char kConnectFailed[] =
    "internal 999: Failed to establish a TLS session with the server: ";
constexpr char kReadFailed[] = "internal 999: Failed to read from TLS session: ";
constexpr char kNeedAllThree[] =
    "internal 999: TLS credentials need a certificate chain, a private key and trusted "
    "certificates, or none of the three to restore the built-in ones";

std::string ReadText(const std::string& path) { return nettest::ReadFile(path); }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", bytes[i]);
    out += pair;
  }
  return out;
}

// "<subject> | <SHA-256 fingerprint>" of `pem_file` as the command line
// prints them, or a description of what went wrong.
std::string IdentityOf(const std::string& pem_file) {
  std::string subject;
  std::string fingerprint;
  if (RunOpenssl({"x509", "-in", pem_file, "-noout", "-subject", "-nameopt", "RFC2253"},
                 &subject) != 0 ||
      subject.rfind("subject=", 0) != 0 || subject.back() != '\n') {
    return "openssl x509 -subject: " + subject;
  }
  subject = subject.substr(strlen("subject="), subject.size() - strlen("subject=") - 1);
  if (RunOpenssl({"x509", "-in", pem_file, "-noout", "-fingerprint", "-sha256"}, &fingerprint) !=
          0 ||
      fingerprint.find('=') == std::string::npos) {
    return "openssl x509 -fingerprint: " + fingerprint;
  }
  // "sha256 Fingerprint=AB:CD:...\n": 32 bytes in hexadecimal with colons.
  std::vector<uint8_t> bytes;
  const std::string hex = fingerprint.substr(fingerprint.find('=') + 1);
  for (size_t at = 0; at + 1 < hex.size() && hex[at] != '\n'; at += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  }
  if (bytes.size() != 32) return "fingerprint of " + std::to_string(bytes.size()) + " bytes";
  return subject + " | " + Hex(bytes.data(), bytes.size());
}

std::string SubjectPart(const std::string& identity) {
  return identity.substr(0, identity.find(" | "));
}
std::string FingerprintPart(const std::string& identity) {
  return identity.substr(identity.find(" | ") + 3);
}

// What LinkSocket_PeerIdentity says about the peer of `ls`, in the form of
// IdentityOf, or its failure.
std::string PeerOf(LinkSocket* ls) {
  String* subject = String_New();
  uint8_t sha256[32];
  memset(sha256, 0xee, sizeof sha256);
  int status = LinkSocket_PeerIdentity(ls, subject, sha256);
  std::string out =
      status == ZOLT_ERR_OK ? std::string(subject->string) + " | " + Hex(sha256, 32) : Take(status);
  String_Destroy(subject);
  return out;
}

// The server handshake on a thread of its own, the client's on this one;
// results as Take strings, server first.  A side that fails shuts its
// descriptor down, so that the other cannot wait for it without end; its
// alert stays ahead of the end of the stream.
std::pair<std::string, std::string> Handshake(LinkSocket* server, LinkSocket* client) {
  auto run = [](LinkSocket* ls, int role) {
    int status = LinkSocket_InitTls(ls, role);
    if (status == ZOLT_ERR_OK) {
      status = role == TLS_ROLE_SERVER ? LinkSocket_TlsAccept(ls) : LinkSocket_TlsConnect(ls);
    }
    if (status != ZOLT_ERR_OK) shutdown(ls->sock, SHUT_RDWR);
    return Take(status);
  };
  std::string server_result;
  std::thread thread([&] { server_result = run(server, TLS_ROLE_SERVER); });
  std::string client_result = run(client, TLS_ROLE_CLIENT);
  thread.join();
  return {server_result, client_result};
}

// One packet each way, the client's first: "ok" or what failed.
std::string RoundTrip(LinkSocket* server, LinkSocket* client) {
  String* body = String_New();
  std::string out = Take(LinkSocket_Send(client, "ping"));
  if (out == kOk) out = Take(LinkSocket_Receive(server, body, 10));
  if (out == kOk && strcmp(body->string, "ping") != 0) out = std::string("got ") + body->string;
  if (out == kOk) out = Take(LinkSocket_Send(server, "pong"));
  if (out == kOk) out = Take(LinkSocket_Receive(client, body, 10));
  if (out == kOk && strcmp(body->string, "pong") != 0) out = std::string("got ") + body->string;
  String_Destroy(body);
  return out == kOk ? "ok" : out;
}

// What each end of one library-to-library connection made of the other.
struct Link {
  std::string server;      // its handshake, then the client it saw
  std::string client;      // its handshake, then the server it saw or what it read
  std::string round_trip;  // "ok" when a packet went each way
};

// The server's side of a Link for a handshake that went through.
std::string Saw(const std::string& identity) { return std::string(kOk) + " | peer " + identity; }

Link Connect() {
  Listener listener;
  LinkedPair pair(listener);
  if (!pair.ok()) return {"no connection", "no connection", ""};
  auto [server, client] = Handshake(pair.server, pair.client);
  Link link{server, client, ""};
  if (server == kOk) link.server += " | peer " + PeerOf(pair.server);
  if (client == kOk && server == kOk) link.client += " | peer " + PeerOf(pair.client);
  if (server == kOk && client == kOk) link.round_trip = RoundTrip(pair.server, pair.client);
  if (client == kOk && server != kOk) {
    // A TLS 1.3 client has finished before the server has looked at its
    // certificate: the refusal arrives as the first thing it reads.
    String* body = String_New();
    link.client += " | then " + Take(LinkSocket_Receive(pair.client, body, 10));
    String_Destroy(body);
  }
  return link;
}

// The openssl command line as an outside peer.
using OpensslPeer = tlstest::Openssl;

// One side's own credentials, as files and as the texts in them.
struct Side {
  std::string chain_file;  // the leaf, then any intermediate
  std::string leaf_file;   // the leaf alone
  std::string key_file;
  std::string trusted_file;  // the root it trusts
  std::string chain;
  std::string key;
  std::string trusted;
  std::string identity;  // IdentityOf(leaf)
};

int Use(int role, const Side& side) {
  return Tls_SetCredentials(role, side.chain.c_str(), side.key.c_str(), side.trusted.c_str());
}

int UseFiles(int role, const Side& side) {
  return Tls_SetCredentialFiles(role, side.chain_file.c_str(), side.key_file.c_str(),
                                side.trusted_file.c_str());
}

std::string Unscrambled(const char* scrambled) {
  std::string plain(strlen(scrambled) + 1, '\0');
  zolt::Tls_Unscramble(plain.data(), scrambled);
  plain.pop_back();
  return plain;
}

// `pem` with part of its base64 cut out of the middle: a block that begins
// and ends as it should but does not decode.
std::string Broken(const std::string& pem) {
  std::string broken = pem;
  broken.erase(broken.find('\n') + 1 + 64 * 4, 64 * 4 + 4);
  return broken;
}

enum class KeyKind { kRsaPkcs8, kRsaTraditional, kEcPkcs8, kEcTraditional, kEd25519 };

class TlsIdentityTest : public nettest::NetTest {
 protected:
  static void SetUpTestSuite() {
    std::string dir = testing::TempDir() + "zolt_tls_identity_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    WriteText(Path("x509.cnf"),
              "[req]\n"
              "distinguished_name = dn\n"
              "[dn]\n"
              "[ca]\n"
              "basicConstraints = critical, CA:TRUE\n"
              "keyUsage = critical, keyCertSign, cRLSign\n"
              "subjectKeyIdentifier = hash\n"
              "[leaf]\n"
              "basicConstraints = critical, CA:FALSE\n"
              "keyUsage = critical, digitalSignature\n"
              "extendedKeyUsage = serverAuth, clientAuth\n"
              "subjectKeyIdentifier = hash\n"
              "authorityKeyIdentifier = keyid\n");
    ASSERT_TRUE(Root("root", "/O=Zolt Test/CN=zolt test root", true));
    ASSERT_TRUE(Root("foreign root", "/O=Elsewhere/CN=foreign root", false));
    ASSERT_TRUE(Intermediate("intermediate", "/O=Zolt Test/CN=zolt test intermediate", "root"));
    // Escapes of every kind in one subject: a comma, a plus sign, bytes
    // beyond ASCII and a multi-valued name.
    ASSERT_TRUE(Leaf("rsa server", KeyKind::kRsaPkcs8,
                     "/C=DE/O=Zolt T\xc3\xabst, Inc./OU=links\\+tests/CN=rsa server+UID=7"
                     "/emailAddress=rsa.server@zolt.example",
                     "root"));
    ASSERT_TRUE(Leaf("rsa client", KeyKind::kRsaTraditional, "/O=Zolt Test/CN=rsa client", "root"));
    ASSERT_TRUE(
        Leaf("ecdsa server", KeyKind::kEcTraditional, "/O=Zolt Test/CN=ecdsa server", "root"));
    ASSERT_TRUE(Leaf("ecdsa client", KeyKind::kEcPkcs8, "/O=Zolt Test/CN=ecdsa client", "root"));
    ASSERT_TRUE(
        Leaf("ed25519 server", KeyKind::kEd25519, "/O=Zolt Test/CN=ed25519 server", "root"));
    ASSERT_TRUE(
        Leaf("ed25519 client", KeyKind::kEd25519, "/O=Zolt Test/CN=ed25519 client", "root"));
    ASSERT_TRUE(
        Leaf("chain server", KeyKind::kEcPkcs8, "/O=Zolt Test/CN=chain server", "intermediate"));
    ASSERT_TRUE(
        Leaf("chain client", KeyKind::kRsaPkcs8, "/O=Zolt Test/CN=chain client", "intermediate"));
    ASSERT_TRUE(Leaf("foreign server", KeyKind::kEcTraditional, "/O=Elsewhere/CN=foreign server",
                     "foreign root"));
    ASSERT_TRUE(Leaf("foreign client", KeyKind::kEcPkcs8, "/O=Elsewhere/CN=foreign client",
                     "foreign root"));
    std::string long_subject = "/O=Zolt Test";
    for (int i = 0; i < 24; i++) {
      long_subject += "/OU=unit " + std::to_string(i) + " " + std::string(50, 'a' + i % 26);
    }
    ASSERT_TRUE(Leaf("long server", KeyKind::kEcPkcs8, long_subject + "/CN=long server", "root"));
    // The built-in credentials, as a peer that has them sees them.
    for (const auto& [name, scrambled] :
         {std::pair{"built-in server", zolt::kTlsServerCertificate},
          std::pair{"built-in client", zolt::kTlsClientCertificate}}) {
      WriteText(File(name, ".crt"), Unscrambled(scrambled));
      builtin_[name] = IdentityOf(File(name, ".crt"));
      ASSERT_EQ(builtin_[name].find(" | "), builtin_[name].rfind(" | ")) << builtin_[name];
    }
    ready_ = true;
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void SetUp() override {
    NetTest::SetUp();
    ASSERT_TRUE(ready_) << "the credentials of the suite could not be made";
    ASSERT_EQ(Tls_IsAvailable(), 1) << "these cases need OpenSSL in this process";
  }

  void TearDown() override {
    EXPECT_EQ(Take(Tls_SetCredentials(TLS_ROLE_CLIENT, nullptr, nullptr, nullptr)), kOk);
    EXPECT_EQ(Take(Tls_SetCredentials(TLS_ROLE_SERVER, nullptr, nullptr, nullptr)), kOk);
    NetTest::TearDown();
  }

  static std::string Path(const std::string& file) { return dir_ + "/" + file; }
  static std::string File(std::string name, const char* suffix) {
    for (char& c : name) c = c == ' ' ? '_' : c;
    return Path(name + suffix);
  }
  static const Side& S(const std::string& name) {
    auto it = sides_.find(name);
    if (it == sides_.end()) {
      ADD_FAILURE() << "no side named " << name;
      static const Side kNone;
      return kNone;
    }
    return it->second;
  }

  // Own credentials for both roles; false (with the failure) when refused.
  static bool UseBoth(const std::string& server, const std::string& client) {
    const std::string s = Take(Use(TLS_ROLE_SERVER, S(server)));
    const std::string c = Take(Use(TLS_ROLE_CLIENT, S(client)));
    EXPECT_EQ(s, kOk) << server;
    EXPECT_EQ(c, kOk) << client;
    return s == kOk && c == kOk;
  }

  static inline std::string dir_;
  static inline std::map<std::string, Side> sides_;
  static inline std::map<std::string, std::string> builtin_;
  static inline bool ready_ = false;

 private:
  static bool Run(const std::vector<std::string>& args) {
    std::string output;
    const int code = RunOpenssl(args, &output);
    EXPECT_EQ(code, 0) << "openssl " << args[0] << ": " << output;
    return code == 0;
  }

  static bool Sign(const std::string& name, const std::string& subject, const std::string& issuer,
                   const char* extensions) {
    return Run({"req", "-new", "-config", Path("x509.cnf"), "-utf8", "-key", File(name, ".key"),
                "-subj", subject, "-out", File(name, ".csr")}) &&
           Run({"x509", "-req", "-in", File(name, ".csr"), "-CA", File(issuer, ".crt"), "-CAkey",
                File(issuer, ".key"), "-CAcreateserial", "-days", "2", "-extfile", Path("x509.cnf"),
                "-extensions", extensions, "-out", File(name, ".crt")});
  }

  // A self-signed CA: RSA for our root, ECDSA (quicker to make) elsewhere.
  static bool Root(const std::string& name, const std::string& subject, bool rsa) {
    std::vector<std::string> args = {"req",
                                     "-x509",
                                     "-config",
                                     Path("x509.cnf"),
                                     "-extensions",
                                     "ca",
                                     "-nodes",
                                     "-days",
                                     "2",
                                     "-subj",
                                     subject,
                                     "-keyout",
                                     File(name, ".key"),
                                     "-out",
                                     File(name, ".crt")};
    const std::vector<std::string> key =
        rsa ? std::vector<std::string>{"-newkey", "rsa:2048"}
            : std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    args.insert(args.begin() + 1, key.begin(), key.end());
    return Run(args);
  }

  static bool Intermediate(const std::string& name, const std::string& subject,
                           const std::string& issuer) {
    return Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                File(name, ".key")}) &&
           Sign(name, subject, issuer, "ca");
  }

  static bool Leaf(const std::string& name, KeyKind kind, const std::string& subject,
                   const std::string& issuer) {
    const std::string key = File(name, ".key");
    std::vector<std::string> make;
    std::string banner = "-----BEGIN PRIVATE KEY-----\n";
    switch (kind) {
      case KeyKind::kRsaPkcs8:
        make = {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key};
        break;
      case KeyKind::kRsaTraditional:
        make = {"genrsa", "-traditional", "-out", key, "2048"};
        banner = "-----BEGIN RSA PRIVATE KEY-----\n";
        break;
      case KeyKind::kEcPkcs8:
        make = {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key};
        break;
      case KeyKind::kEcTraditional:
        make = {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key};
        banner = "-----BEGIN EC PRIVATE KEY-----\n";
        break;
      case KeyKind::kEd25519:
        make = {"genpkey", "-algorithm", "ed25519", "-out", key};
        break;
    }
    if (!Run(make) || !Sign(name, subject, issuer, "leaf")) return false;
    Side side;
    side.leaf_file = File(name, ".crt");
    side.chain_file = File(name, ".pem");
    side.key_file = key;
    side.trusted_file = File("root", ".crt");
    side.key = ReadText(key);
    side.chain = ReadText(side.leaf_file);
    if (issuer != "root" && issuer != "foreign root") side.chain += ReadText(File(issuer, ".crt"));
    WriteText(side.chain_file, side.chain);
    // Even the foreign leaves trust the root, so that the only thing
    // refused in a handshake is the foreign certificate itself.
    side.trusted = ReadText(side.trusted_file);
    side.identity = IdentityOf(side.leaf_file);
    EXPECT_EQ(side.key.rfind(banner, 0), 0u) << name << " key:\n" << side.key;
    EXPECT_NE(side.identity.find(" | "), std::string::npos) << side.identity;
    sides_[name] = side;
    return side.key.rfind(banner, 0) == 0 && side.identity.find(" | ") != std::string::npos;
  }
};

// ---- Both ends with their own credentials ---------------------------------

// Each role's sessions take the role's own credentials, in one process, and
// each end names the other exactly as the command line does.
TEST_F(TlsIdentityTest, OwnCredentialsOnBothSides) {
  for (const char* kind : {"rsa", "ecdsa", "ed25519", "chain"}) {
    SCOPED_TRACE(kind);
    const std::string server = std::string(kind) + " server";
    const std::string client = std::string(kind) + " client";
    ASSERT_TRUE(UseBoth(server, client));
    Link link = Connect();
    EXPECT_EQ(link.server, Saw(S(client).identity));
    EXPECT_EQ(link.client, Saw(S(server).identity));
    EXPECT_EQ(link.round_trip, "ok");
  }
  // The two roles are independent: keys of different kinds on the two ends.
  ASSERT_TRUE(UseBoth("ed25519 server", "rsa client"));
  Link link = Connect();
  EXPECT_EQ(link.server, Saw(S("rsa client").identity));
  EXPECT_EQ(link.client, Saw(S("ed25519 server").identity));
}

// The set-up exchange opens its sessions with the same shared contexts.
TEST_F(TlsIdentityTest, SetupExchangeUsesTheRolesCredentials) {
  ASSERT_TRUE(UseBoth("ecdsa server", "chain client"));
  tlstest::SetupServer server;
  ServerConn* conn = ServerConn_New(nullptr, TLS_MODE_ALWAYS);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(Take(ServerConn_Open(conn, "127.0.0.1", server.port())), kOk);
  EXPECT_EQ(LinkSocket_TlsActive(conn->socket), 1);
  EXPECT_EQ(PeerOf(conn->socket), S("ecdsa server").identity);
  String* body = String_New();
  EXPECT_EQ(Take(LinkSocket_Send(conn->socket, "echo me")), kOk);
  EXPECT_EQ(Take(LinkSocket_ReceiveReply(conn->socket, body)), kOk);
  EXPECT_STREQ(body->string, "echo me");
  String_Destroy(body);
  ServerConn_Destroy(conn);
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

TEST_F(TlsIdentityTest, PeerIdentityNeedsAnActiveSession) {
  constexpr char kNoSession[] = "internal 999: No TLS session is active on the connection";
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  String* subject = String_NewFrom("left alone");
  uint8_t sha256[32];
  uint8_t untouched[32];
  memset(sha256, 0xee, sizeof sha256);
  memcpy(untouched, sha256, sizeof sha256);
  EXPECT_EQ(Take(LinkSocket_PeerIdentity(pair.client, subject, sha256)), kNoSession);
  EXPECT_EQ(Take(LinkSocket_PeerIdentity(pair.server, nullptr, nullptr)), kNoSession);
  EXPECT_STREQ(subject->string, "left alone");
  EXPECT_EQ(Hex(sha256, 32), Hex(untouched, 32));

  // Set up but not yet shaken hands: no verified peer either.
  ASSERT_EQ(Take(LinkSocket_InitTls(pair.client, TLS_ROLE_CLIENT)), kOk);
  EXPECT_EQ(Take(LinkSocket_PeerIdentity(pair.client, subject, sha256)), kNoSession);
  LinkSocket_Close(pair.client);
  EXPECT_EQ(Take(LinkSocket_PeerIdentity(pair.client, subject, sha256)), kNoSession);

  // Live: either result may be left out.
  LinkedPair live(listener);
  ASSERT_TRUE(live.ok());
  auto results = Handshake(live.server, live.client);
  ASSERT_EQ(results, std::make_pair(std::string(kOk), std::string(kOk)));
  EXPECT_EQ(Take(LinkSocket_PeerIdentity(live.client, nullptr, nullptr)), kOk);
  EXPECT_EQ(Take(LinkSocket_PeerIdentity(live.client, subject, nullptr)), kOk);
  EXPECT_EQ(subject->string, SubjectPart(builtin_["built-in server"]));
  EXPECT_EQ(Take(LinkSocket_PeerIdentity(live.server, nullptr, sha256)), kOk);
  EXPECT_EQ(Hex(sha256, 32), FingerprintPart(builtin_["built-in client"]));
  String_Destroy(subject);
}

// A subject may be long: it must come back whole, since a cut one could
// equal the subject of another certificate.
TEST_F(TlsIdentityTest, LongSubjectComesBackWhole) {
  ASSERT_GT(S("long server").identity.size(), 1400u);
  ASSERT_TRUE(UseBoth("long server", "rsa client"));
  Link link = Connect();
  EXPECT_EQ(link.client, Saw(S("long server").identity));
  EXPECT_EQ(link.round_trip, "ok");
}

// ---- Refusals in the handshake --------------------------------------------

TEST_F(TlsIdentityTest, PeersOutsideTheTrustedSetAreRefused) {
  const std::string client_refuses_server = std::string(kAcceptFailed) + "tlsv1 alert unknown ca";
  const std::string certificate_refused = std::string(kConnectFailed) + "certificate verify failed";
  const struct {
    const char* server;  // null: built-in
    const char* client;
    std::string server_result;
    std::string client_result;
  } cases[] = {
      {"foreign server", "rsa client", client_refuses_server, certificate_refused},
      {"rsa server", "foreign client", std::string(kAcceptFailed) + "certificate verify failed",
       std::string(kOk) + " | then " + kReadFailed + "tlsv1 alert unknown ca"},
      // Own credentials on one end only: each trusts nothing the other has.
      {"rsa server", nullptr, client_refuses_server, certificate_refused},
      {nullptr, "rsa client", client_refuses_server, certificate_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server ? c.server : "built-in") + " / " +
                 (c.client ? c.client : "built-in"));
    for (auto [role, name] :
         {std::pair{TLS_ROLE_SERVER, c.server}, std::pair{TLS_ROLE_CLIENT, c.client}}) {
      ASSERT_EQ(Take(name != nullptr ? Use(role, S(name))
                                     : Tls_SetCredentials(role, nullptr, nullptr, nullptr)),
                kOk);
    }
    Link link = Connect();
    EXPECT_EQ(link.server, c.server_result);
    EXPECT_EQ(link.client, c.client_result);
  }

  // A leaf under the intermediate, sent without it, leads nowhere the client
  // trusts.
  Side leaf_only = S("chain server");
  leaf_only.chain = ReadText(leaf_only.leaf_file);
  ASSERT_EQ(Take(Use(TLS_ROLE_SERVER, leaf_only)), kOk);
  Link link = Connect();
  EXPECT_EQ(link.server, client_refuses_server);
  EXPECT_EQ(link.client, certificate_refused);
}

// ---- Refusals when the credentials are set ---------------------------------

// Each refused call leaves both roles as they were: the next connection
// still shows the earlier identities on both ends.
TEST_F(TlsIdentityTest, UnusableCredentialsAreRefusedWithNothingChanged) {
  ASSERT_TRUE(UseBoth("rsa server", "rsa client"));
  const Side& rsa = S("rsa server");
  const std::string& cert = rsa.chain;
  const std::string& key = rsa.key;
  const std::string& trusted = rsa.trusted;
  const std::string broken = Broken(cert);
  const std::string missing = Path("no such file");
  const std::string failed_key = "internal 999: The private key does not match the certificate: ";
  const std::string no_chain = "internal 999: Failed to read the certificate chain: ";
  const std::string no_key = "internal 999: Failed to read the private key: ";
  const std::string no_trusted = "internal 999: No trusted certificate could be read: ";
  auto texts = [](std::string c, std::string k, std::string t) {
    return [=](int role) { return Tls_SetCredentials(role, c.c_str(), k.c_str(), t.c_str()); };
  };
  auto files = [](std::string c, std::string k, std::string t) {
    return [=](int role) { return Tls_SetCredentialFiles(role, c.c_str(), k.c_str(), t.c_str()); };
  };
  const struct {
    const char* label;
    std::function<int(int)> call;
    std::string result;
  } cases[] = {
      {"key of another certificate", texts(cert, S("rsa client").key, trusted),
       failed_key + "key values mismatch"},
      {"key of another kind", texts(cert, S("ecdsa server").key, trusted),
       failed_key + "no certificate assigned"},
      {"garbage certificate", texts("no PEM here\n", key, trusted), no_chain + "no start line"},
      {"empty certificate", texts("", key, trusted), no_chain + "no start line"},
      {"broken certificate", texts(broken, key, trusted), no_chain + "too long"},
      {"garbage key", texts(cert, "no PEM here\n", trusted), no_key + "unsupported"},
      {"empty key", texts(cert, "", trusted), no_key + "unsupported"},
      {"certificate as key", texts(cert, cert, trusted), no_key + "unsupported"},
      {"garbage trusted set", texts(cert, key, "no PEM here\n"),
       no_trusted + "the text holds none"},
      {"empty trusted set", texts(cert, key, ""), no_trusted + "the text holds none"},
      {"key as trusted set", texts(cert, key, key), no_trusted + "the text holds none"},
      {"missing certificate file", files(missing, rsa.key_file, rsa.trusted_file),
       "internal 999: Cannot read the certificate file '" + missing +
           "': No such file or directory"},
      {"missing key file", files(rsa.chain_file, missing, rsa.trusted_file),
       "internal 999: Cannot read the private key file '" + missing +
           "': No such file or directory"},
      {"missing trusted file", files(rsa.chain_file, rsa.key_file, missing),
       "internal 999: Cannot read the trusted certificate file '" + missing +
           "': No such file or directory"},
      {"directory as certificate file", files(dir_, rsa.key_file, rsa.trusted_file),
       "internal 999: Cannot read the certificate file '" + dir_ + "': read error"},
      {"file of a certificate without a key",
       files(rsa.chain_file, rsa.chain_file, rsa.trusted_file), no_key + "unsupported"},
  };
  auto still_as_before = [&] {
    Link link = Connect();
    EXPECT_EQ(link.server, Saw(S("rsa client").identity));
    EXPECT_EQ(link.client, Saw(S("rsa server").identity));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (int role : {TLS_ROLE_SERVER, TLS_ROLE_CLIENT}) {
      EXPECT_EQ(Take(c.call(role)), c.result) << "role " << role;
    }
    still_as_before();
  }

  // One or two of the three, as texts or as files.
  const char* given[3] = {cert.c_str(), key.c_str(), trusted.c_str()};
  const char* given_files[3] = {rsa.chain_file.c_str(), rsa.key_file.c_str(),
                                rsa.trusted_file.c_str()};
  for (int mask = 1; mask < 7; mask++) {
    SCOPED_TRACE("texts given: " + std::to_string(mask));
    auto pick = [mask](const char* const* from, int i) {
      return mask & (1 << i) ? from[i] : nullptr;
    };
    for (int role : {TLS_ROLE_SERVER, TLS_ROLE_CLIENT}) {
      EXPECT_EQ(Take(Tls_SetCredentials(role, pick(given, 0), pick(given, 1), pick(given, 2))),
                kNeedAllThree);
      EXPECT_EQ(Take(Tls_SetCredentialFiles(role, pick(given_files, 0), pick(given_files, 1),
                                            pick(given_files, 2))),
                kNeedAllThree);
    }
  }
  still_as_before();
}

// A text of several PEM blocks is read to its end.  Text between blocks is
// no block and is passed over, as in any bundle; but a block that does not
// decode must not end the reading as if the text ended there, or whatever
// follows it (an intermediate, further roots) is lost without a word, and
// the failure shows only later, as a peer's refusal.
TEST_F(TlsIdentityTest, BrokenBlockAfterGoodOnesIsRefused) {
  const Side& chain = S("chain server");
  const std::string leaf = ReadText(chain.leaf_file);
  const std::string intermediate = ReadText(File("intermediate", ".crt"));
  const std::string root = chain.trusted;
  const std::string foreign_root = ReadText(File("foreign root", ".crt"));
  ASSERT_TRUE(UseBoth("rsa server", "rsa client"));

  // Comments around the blocks; our root after a foreign one.
  Side commented = chain;
  commented.chain = "# leaf\n" + leaf + "\n# its issuer\n" + intermediate + "# end\n";
  commented.trusted = "# roots\n" + foreign_root + "# ours\n" + root + "# end\n";
  ASSERT_EQ(Take(Use(TLS_ROLE_SERVER, commented)), kOk);
  Link link = Connect();
  EXPECT_EQ(link.server, Saw(S("rsa client").identity));
  EXPECT_EQ(link.client, Saw(chain.identity));
  ASSERT_EQ(Take(Use(TLS_ROLE_SERVER, S("rsa server"))), kOk);

  const struct {
    const char* label;
    std::string chain;
    std::string trusted;
  } cases[] = {
      {"chain with a broken intermediate", leaf + Broken(intermediate), root},
      {"trusted set with a broken block between roots", leaf + intermediate,
       root + Broken(foreign_root) + foreign_root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (int role : {TLS_ROLE_SERVER, TLS_ROLE_CLIENT}) {
      const std::string result =
          Take(Tls_SetCredentials(role, c.chain.c_str(), chain.key.c_str(), c.trusted.c_str()));
      // The reason is OpenSSL's for the block that does not decode.
      EXPECT_EQ(result.rfind("internal 999: ", 0), 0u) << result;
      EXPECT_EQ(result.substr(result.size() - std::min<size_t>(result.size(), 10)), ": too long")
          << result;
    }
    link = Connect();
    EXPECT_EQ(link.server, Saw(S("rsa client").identity));
    EXPECT_EQ(link.client, Saw(S("rsa server").identity));
  }
}

// An encrypted key is not what the call takes.  It must be refused as it
// stands, never by asking for a pass phrase: a server has nobody at its
// terminal, and OpenSSL's default is to prompt there or on standard input.
// The call runs in a child without a controlling terminal whose standard
// input holds the pass phrase, so that a prompt shows as a key accepted.
TEST_F(TlsIdentityTest, EncryptedKeyIsRefusedWithoutAPrompt) {
  const Side& rsa = S("rsa server");
  const std::string encrypted_file = Path("encrypted.key");
  std::string output;
  ASSERT_EQ(RunOpenssl({"pkcs8", "-topk8", "-in", rsa.key_file, "-v2", "aes-256-cbc", "-passout",
                        "pass:secret", "-out", encrypted_file},
                       &output),
            0)
      << output;
  const std::string encrypted = ReadText(encrypted_file);
  ASSERT_EQ(encrypted.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  const std::string err_file = nettest::TempPath("zolt_identity_prompt");
  int result[2];
  int input[2];
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "secret\n", 7), 7);
  close(input[1]);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int err = open(err_file.c_str(), O_WRONLY | O_TRUNC);
    if (setsid() < 0 || err < 0 || dup2(input[0], 0) < 0 || dup2(err, 2) < 0) _exit(2);
    std::string out = Take(Tls_SetCredentials(TLS_ROLE_SERVER, rsa.chain.c_str(), encrypted.c_str(),
                                              rsa.trusted.c_str()));
    int unread = -1;
    ioctl(0, FIONREAD, &unread);
    out += " | " + std::to_string(unread) + " bytes of input left";
    _exit(write(result[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  close(input[0]);
  close(result[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(result[0]);
  int status = -1;
  const pid_t waited = waitpid(pid, &status, 0);
  const std::string err = ReadText(err_file);
  unlink(err_file.c_str());
  ASSERT_EQ(waited, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string prefix = "internal 999: Failed to read the private key: ";
  EXPECT_EQ(out.substr(0, prefix.size()), prefix) << out;
  EXPECT_NE(out.find(" | 7 bytes of input left"), std::string::npos) << out;
  EXPECT_EQ(err, "");
}

// ---- Outside peers: the openssl command line --------------------------------

constexpr char kGreeting[] = "hello from the library";

// The library accepts with its own server credentials; `openssl s_client`
// connects with or without the right client certificate.
TEST_F(TlsIdentityTest, LibraryServerAgainstOpensslClient) {
  ASSERT_TRUE(UseBoth("rsa server", "rsa client"));
  const Side& rsa = S("rsa client");
  const Side& chain = S("chain client");
  const Side& foreign = S("foreign client");
  const std::string root = rsa.trusted_file;
  const std::string foreign_root = File("foreign root", ".crt");
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {"the right certificate",
       {"-cert", rsa.leaf_file, "-key", rsa.key_file, "-CAfile", root},
       Saw(rsa.identity)},
      {"a chain",
       {"-cert", chain.leaf_file, "-cert_chain", File("intermediate", ".crt"), "-key",
        chain.key_file, "-CAfile", root},
       Saw(chain.identity)},
      {"no certificate",
       {"-CAfile", root},
       std::string(kAcceptFailed) + "peer did not return a certificate"},
      {"a foreign certificate",
       {"-cert", foreign.leaf_file, "-key", foreign.key_file, "-CAfile", root},
       std::string(kAcceptFailed) + "certificate verify failed"},
      {"trusting another root",
       {"-cert", rsa.leaf_file, "-key", rsa.key_file, "-CAfile", foreign_root},
       std::string(kAcceptFailed) + "tlsv1 alert unknown ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Listener listener;
    std::vector<std::string> args = {"s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(listener.port()),
                                     "-tls1_3",
                                     "-verify",
                                     "2",
                                     "-verify_return_error"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OpensslPeer peer(args);
    const int fd = listener.Accept();
    ASSERT_GE(fd, 0) << peer.Output();
    LinkSocket* ls = LinkSocket_New(fd);
    ASSERT_NE(ls, nullptr);
    int status = LinkSocket_InitTls(ls, TLS_ROLE_SERVER);
    if (status == ZOLT_ERR_OK) status = LinkSocket_TlsAccept(ls);
    std::string result = Take(status);
    if (result == kOk) result += " | peer " + PeerOf(ls);
    EXPECT_EQ(result, c.result) << peer.Output();
    if (status == ZOLT_ERR_OK) {
      EXPECT_EQ(Take(LinkSocket_Send(ls, kGreeting)), kOk);
      EXPECT_TRUE(peer.WaitForOutput(std::string("\n") + kGreeting + "\n")) << peer.Output();
      EXPECT_NE(peer.Output().find("Verify return code: 0 (ok)"), std::string::npos)
          << peer.Output();
    }
    LinkSocket_Free(ls);
    peer.Wait();
  }
}

// The library connects with its own client credentials to `openssl
// s_server`, which demands a client certificate and checks it.
TEST_F(TlsIdentityTest, LibraryClientAgainstOpensslServer) {
  const Side& rsa = S("rsa server");
  const Side& chain = S("chain server");
  const Side& foreign = S("foreign server");
  const std::string root = rsa.trusted_file;
  const struct {
    const char* label;
    const char* client;
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {"the right certificates",
       "rsa client",
       {"-cert", rsa.leaf_file, "-key", rsa.key_file, "-CAfile", root},
       Saw(rsa.identity)},
      {"chains on both ends",
       "chain client",
       {"-cert", chain.leaf_file, "-cert_chain", File("intermediate", ".crt"), "-key",
        chain.key_file, "-CAfile", root},
       Saw(chain.identity)},
      {"a foreign server",
       "rsa client",
       {"-cert", foreign.leaf_file, "-key", foreign.key_file, "-CAfile", root},
       std::string(kConnectFailed) + "certificate verify failed"},
      {"a server trusting another root",
       "rsa client",
       {"-cert", rsa.leaf_file, "-key", rsa.key_file, "-CAfile", File("foreign root", ".crt")},
       Saw(rsa.identity) + " | then " + kReadFailed + "tlsv1 alert unknown ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Take(Use(TLS_ROLE_CLIENT, S(c.client))), kOk);
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0",
                                     "-naccept", "1",       "-tls1_3",
                                     "-Verify",  "2",       "-verify_return_error"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OpensslPeer peer(args);
    const uint16_t port = peer.ServerPort();
    ASSERT_NE(port, 0) << peer.Output();
    LinkSocket* ls = LinkSocket_New(-1);
    ASSERT_NE(ls, nullptr);
    ASSERT_EQ(Take(LinkSocket_Open(ls, "127.0.0.1", port)), kOk);
    int status = LinkSocket_InitTls(ls, TLS_ROLE_CLIENT);
    if (status == ZOLT_ERR_OK) status = LinkSocket_TlsConnect(ls);
    std::string result = Take(status);
    if (status == ZOLT_ERR_OK) {
      result += " | peer " + PeerOf(ls);
      if (c.result.find(" | then ") != std::string::npos) {
        String* body = String_New();
        result += " | then " + Take(LinkSocket_Receive(ls, body, 10));
        String_Destroy(body);
      } else {
        // s_server prints what it receives: it took the client's chain.
        EXPECT_EQ(Take(LinkSocket_Send(ls, kGreeting)), kOk);
        EXPECT_TRUE(peer.WaitForOutput(std::string("\n") + kGreeting + "\n")) << peer.Output();
      }
    }
    EXPECT_EQ(result, c.result) << peer.Output();
    LinkSocket_Free(ls);
    peer.Stop();
  }
}

// ---- Restoring, files, and sessions opened before a change -----------------

TEST_F(TlsIdentityTest, AllThreeNullRestoresTheBuiltInCredentials) {
  ASSERT_TRUE(UseBoth("rsa server", "rsa client"));
  // The server alone back to its built-in set: the client, still trusting
  // only its own root, refuses it.
  ASSERT_EQ(Take(Tls_SetCredentials(TLS_ROLE_SERVER, nullptr, nullptr, nullptr)), kOk);
  Link link = Connect();
  EXPECT_EQ(link.client, std::string(kConnectFailed) + "certificate verify failed");
  // Through the file variant too.
  ASSERT_EQ(Take(Tls_SetCredentialFiles(TLS_ROLE_CLIENT, nullptr, nullptr, nullptr)), kOk);
  link = Connect();
  EXPECT_EQ(link.server, Saw(builtin_["built-in client"]));
  EXPECT_EQ(link.client, Saw(builtin_["built-in server"]));
  EXPECT_EQ(link.round_trip, "ok");
  // Restoring what is already built in changes nothing.
  ASSERT_EQ(Take(Tls_SetCredentials(TLS_ROLE_CLIENT, nullptr, nullptr, nullptr)), kOk);
  link = Connect();
  EXPECT_EQ(link.client, Saw(builtin_["built-in server"]));
}

// The files give what their texts give, whatever their size; the reading
// buffer starts at 4 KiB, so the trusted file is tried around that size,
// with its only certificate at the very end.
TEST_F(TlsIdentityTest, CredentialFilesActAsTheirTexts) {
  ASSERT_EQ(Take(UseFiles(TLS_ROLE_SERVER, S("ecdsa server"))), kOk);
  ASSERT_EQ(Take(UseFiles(TLS_ROLE_CLIENT, S("chain client"))), kOk);
  Link link = Connect();
  EXPECT_EQ(link.server, Saw(S("chain client").identity));
  EXPECT_EQ(link.client, Saw(S("ecdsa server").identity));

  const Side& server = S("rsa server");
  const std::string root = server.trusted;
  for (size_t size : {4095, 4096, 4097, 8191, 8192, 12000}) {
    SCOPED_TRACE(size);
    // Text before the first BEGIN line is no part of any PEM block.
    std::string padding;
    while (padding.size() + root.size() < size) {
      padding += std::string(std::min<size_t>(63, size - root.size() - padding.size() - 1), '#');
      padding += '\n';
    }
    ASSERT_EQ(padding.size() + root.size(), size);
    Side padded = server;
    padded.trusted_file = Path("padded.crt");
    WriteText(padded.trusted_file, padding + root);
    ASSERT_EQ(Take(UseFiles(TLS_ROLE_CLIENT, padded)), kOk);
    ASSERT_EQ(Take(Use(TLS_ROLE_SERVER, server)), kOk);
    link = Connect();
    EXPECT_EQ(link.client, Saw(server.identity));
  }
}

// A session takes its credentials when it is set up; a change afterwards
// reaches only sessions set up after it, and the old context lives on as
// long as a session holds it.
TEST_F(TlsIdentityTest, SessionsKeepTheCredentialsTheyWereSetUpWith) {
  ASSERT_TRUE(UseBoth("rsa server", "rsa client"));
  Listener listener;
  LinkedPair before(listener);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(Take(LinkSocket_InitTls(before.server, TLS_ROLE_SERVER)), kOk);
  ASSERT_EQ(Take(LinkSocket_InitTls(before.client, TLS_ROLE_CLIENT)), kOk);
  ASSERT_TRUE(UseBoth("ecdsa server", "ecdsa client"));
  std::string server_result;
  std::thread server([&] { server_result = Take(LinkSocket_TlsAccept(before.server)); });
  EXPECT_EQ(Take(LinkSocket_TlsConnect(before.client)), kOk);
  server.join();
  EXPECT_EQ(server_result, kOk);
  EXPECT_EQ(PeerOf(before.server), S("rsa client").identity);
  EXPECT_EQ(PeerOf(before.client), S("rsa server").identity);
  EXPECT_EQ(RoundTrip(before.server, before.client), "ok");

  Link after = Connect();
  EXPECT_EQ(after.server, Saw(S("ecdsa client").identity));
  EXPECT_EQ(after.client, Saw(S("ecdsa server").identity));
}

// ---- No session tickets -------------------------------------------------

std::atomic<int> g_tickets{0};

int CountTicket(SSL*, SSL_SESSION*) {
  g_tickets.fetch_add(1);
  return 0;  // not kept
}

// An OpenSSL client of this process's own, with `side`'s credentials, that
// connects to 127.0.0.1:`port` and reads until `expect` has arrived; the
// server's session tickets are taken on the way.  "ok" or what failed.
std::string ReadAsOpensslClient(uint16_t port, const Side& side, const std::string& expect) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return "no context";
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(ctx, CountTicket);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::string out = "ok";
  if (SSL_CTX_use_certificate_chain_file(ctx, side.chain_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, side.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, side.trusted_file.c_str(), nullptr) != 1) {
    out = "credentials refused";
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (out == "ok" && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out = "no connection";
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (out == "ok" && SSL_connect(ssl) != 1) out = "handshake failed";
  std::string got;
  char buffer[1024];
  while (out == "ok" && got.find(expect) == std::string::npos) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) out = "read ended after '" + got + "'";
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  if (out == "ok") SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return out;
}

// Nothing is ever resumed, so the library's server issues no ticket.  The
// same client counts the tickets of `openssl s_server`, which does issue
// them, so that a count of nothing means something.
TEST_F(TlsIdentityTest, ServerIssuesNoSessionTickets) {
  ASSERT_TRUE(UseBoth("rsa server", "rsa client"));
  const Side& client = S("rsa client");
  Listener listener;
  std::string server_result = "not run";
  std::thread server([&] {
    const int fd = listener.Accept();
    LinkSocket* ls = LinkSocket_New(fd);
    if (ls == nullptr) return;
    int status = LinkSocket_InitTls(ls, TLS_ROLE_SERVER);
    if (status == ZOLT_ERR_OK) status = LinkSocket_TlsAccept(ls);
    if (status == ZOLT_ERR_OK) status = LinkSocket_Send(ls, "after the handshake");
    if (status == ZOLT_ERR_OK) {
      String* body = String_New();
      status = LinkSocket_Receive(ls, body, 10);  // the client's close notification
      String_Destroy(body);
    }
    server_result = Take(status);
    LinkSocket_Free(ls);
  });
  g_tickets.store(0);
  EXPECT_EQ(ReadAsOpensslClient(listener.port(), client, "after the handshake"), "ok");
  server.join();
  EXPECT_EQ(server_result, "status 1");
  EXPECT_EQ(g_tickets.load(), 0);

  const Side& rsa = S("rsa server");
  OpensslPeer peer({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_3", "-cert",
                    rsa.leaf_file, "-key", rsa.key_file});
  const uint16_t port = peer.ServerPort();
  ASSERT_NE(port, 0) << peer.Output();
  peer.Write("after the handshake\n");
  g_tickets.store(0);
  EXPECT_EQ(ReadAsOpensslClient(port, client, "after the handshake"), "ok") << peer.Output();
  EXPECT_GT(g_tickets.load(), 0);
}

// ---- Threads ------------------------------------------------------------

// Eight threads open, use and close connections while another swaps the
// credentials of both roles between two sets that the other end accepts.
// Every connection must succeed with one set or the other, and the contexts
// dropped on the way must all be freed.
TEST_F(TlsIdentityTest, ConnectionsWhileCredentialsChange) {
  constexpr int kThreads = 8;
  constexpr int kSwaps = 60;
  constexpr int kAtLeast = 5;  // connections per thread, however fast the swaps
  ASSERT_TRUE(UseBoth("rsa server", "rsa client"));
  const std::string servers[2] = {S("rsa server").identity, S("ecdsa server").identity};
  const std::string clients[2] = {S("rsa client").identity, S("ecdsa client").identity};
  std::mutex mu;
  std::vector<std::string> failures;
  auto note = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(text);
  };
  std::atomic<bool> swapped{false};
  std::atomic<int> connections{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      Listener listener;
      for (int n = 0; n < kAtLeast || !swapped.load(); n++) {
        LinkedPair pair(listener);
        if (!pair.ok()) {
          note("no connection");
          return;
        }
        auto [server, client] = Handshake(pair.server, pair.client);
        if (server != kOk || client != kOk) {
          note("handshake: " + server + " / " + client);
          continue;
        }
        const std::string server_saw = PeerOf(pair.server);
        const std::string client_saw = PeerOf(pair.client);
        if (server_saw != clients[0] && server_saw != clients[1]) note("server saw " + server_saw);
        if (client_saw != servers[0] && client_saw != servers[1]) note("client saw " + client_saw);
        const std::string trip = RoundTrip(pair.server, pair.client);
        if (trip != "ok") note("round trip: " + trip);
        connections.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kSwaps; i++) {
    const Side& client = S(i % 2 == 0 ? "ecdsa client" : "rsa client");
    const Side& server = S(i % 2 == 0 ? "ecdsa server" : "rsa server");
    const std::string c = Take(Use(TLS_ROLE_CLIENT, client));
    const std::string s = Take(Use(TLS_ROLE_SERVER, server));
    if (c != kOk || s != kOk) note("swap " + std::to_string(i) + ": " + c + " / " + s);
  }
  swapped.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GE(connections.load(), kThreads * kAtLeast);
}

}  // namespace
