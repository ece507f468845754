// SPDX-License-Identifier: MIT
// Out-of-memory walks over the application's TLS credentials: set from
// texts and from files, for a set that OpenSSL takes and for one it refuses.
// OpenSSL's own allocations do not pass through the library's allocator, so
// the walk reaches the library's copy of the texts, its file buffers and the
// error it reports.  Whatever fails, the role must go on with the
// credentials it had, and nothing may stay allocated.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../tls/tls_support.h"
#include "oom_walk.h"
#include "tls/internal.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using oom::Step;

constexpr char kOld[] = "-2, /CN=old";
constexpr char kNoError[] = "Unable to allocate Error error";
constexpr char kNoString[] = "Unable to allocate String ps";
constexpr char kNoVector[] = "Unable to allocate ObjectVector vec";

std::string NoDescription(const std::string& format) {
  return "Unable to generate ZOLT error description '" + format + "'\n";
}

// The failure points of making and registering an error with `format`, the
// first of the process's store.
std::vector<Step> ReportingSteps(const std::string& format) {
  return {{kOld, {kNoError}},                          // the error
          {kOld, {kNoString}, NoDescription(format)},  // its message String
          {kOld, {}, NoDescription(format)},           // the formatted message
          {kOld, {kNoVector}},                         // the store
          {kOld, {}}};                                 // the store's slots
}

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Status(int status) {
  if (status == ZOLT_ERR_OK) return "OK";
  if (Error_IsError(status) && status != ZOLT_ERR_NOMEM) {
    return std::string("error '") + Error_Lookup(status)->message->string + "'";
  }
  return std::to_string(status);
}

// The subject of the certificate that the role's next session presents.
std::string Holding(int role) {
  zolt::ossl::SSL_CTX* ctx = nullptr;
  int status = zolt::TlsAcquireContext(role, &ctx);
  if (status != ZOLT_ERR_OK) {
    Error_Discard(status);
    return "no context";
  }
  X509* certificate = SSL_CTX_get0_certificate(reinterpret_cast<SSL_CTX*>(ctx));
  char name[256] = "no certificate";
  if (certificate != nullptr)
    X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  zolt::ossl::SSL_CTX_free(ctx);
  return name;
}

class CredentialsOomTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = testing::TempDir() + "zolt_credentials_oom_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* name : {"old", "new"}) {
      std::string output;
      ASSERT_EQ(tlstest::RunOpenssl(
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-days", "2", "-subj", std::string("/CN=") + name, "-keyout",
                     Path(name, ".key"), "-out", Path(name, ".pem")},
                    &output),
                0)
          << output;
    }
    // Longer than the first buffer a file is read into.
    std::ofstream(Path("padded", ".pem")) << std::string(5000, '#') << "\n"
                                          << nettest::ReadFile(Path("new", ".pem"));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    log_ = dir_ + "/oom.log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
    threshold_.emplace();
    ASSERT_EQ(Tls_IsAvailable(), 1);
    ASSERT_EQ(ErrorStore_Get(), nullptr) << "an earlier test left errors in the store";
  }

  void TearDown() override {
    threshold_.reset();
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    EXPECT_EQ(Tls_SetCredentials(TLS_ROLE_SERVER, nullptr, nullptr, nullptr), ZOLT_ERR_OK);
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
  }

  static std::string Path(const char* name, const char* suffix) {
    return dir_ + "/" + name + suffix;
  }
  static std::string Text(const char* name, const char* suffix) {
    return nettest::ReadFile(Path(name, suffix));
  }

  // Walks `call` on the server role, which holds the "old" credentials
  // before each run.
  void Walk(const std::function<int()>& call, const std::vector<Step>& failures,
            const Step& success) {
    const std::string cert = Text("old", ".pem");
    const std::string key = Text("old", ".key");
    int status = ZOLT_ERR_OK;
    oom::Walk({.prepare =
                   [&] {
                     ASSERT_EQ(Tls_SetCredentials(TLS_ROLE_SERVER, cert.c_str(), key.c_str(),
                                                  cert.c_str()),
                               ZOLT_ERR_OK);
                   },
               .run = [&] { status = call(); },
               .outcome = [&] { return Status(status) + ", " + Holding(TLS_ROLE_SERVER); },
               .release =
                   [&] {
                     Error_Discard(status);
                     status = ZOLT_ERR_OK;
                     EXPECT_EQ(Tls_SetCredentials(TLS_ROLE_SERVER, nullptr, nullptr, nullptr),
                               ZOLT_ERR_OK);
                   }},
              failures, success, log_);
  }

  static inline std::string dir_;
  std::string log_;
  std::optional<oom::DefaultThreshold> threshold_;
};

TEST_F(CredentialsOomTest, SetCredentials) {
  const std::string cert = Text("new", ".pem");
  const std::string key = Text("new", ".key");
  Walk([&] { return Tls_SetCredentials(TLS_ROLE_SERVER, cert.c_str(), key.c_str(), cert.c_str()); },
       {{kOld}},  // the copy of the texts
       {"OK, /CN=new"});
}

// The refusal itself must be reported, or fall back to the static
// out-of-memory error, and still change nothing.
TEST_F(CredentialsOomTest, SetCredentialsThatAreRefused) {
  const std::string cert = Text("new", ".pem");
  const std::string key = Text("old", ".key");
  const std::string refused =
      "error 'The private key does not match the certificate: key values mismatch', /CN=old";
  Walk([&] { return Tls_SetCredentials(TLS_ROLE_SERVER, cert.c_str(), key.c_str(), cert.c_str()); },
       Join({{kOld}}, ReportingSteps("%s: %s")), {refused});
}

TEST_F(CredentialsOomTest, SetCredentialFiles) {
  const std::string cert = Path("new", ".pem");
  const std::string key = Path("new", ".key");
  const std::string trusted = Path("padded", ".pem");
  Walk(
      [&] {
        return Tls_SetCredentialFiles(TLS_ROLE_SERVER, cert.c_str(), key.c_str(), trusted.c_str());
      },
      {{kOld},   // the certificate's text
       {kOld},   // the key's
       {kOld},   // the trusted set's, first 4 KiB
       {kOld},   // and then 8 KiB
       {kOld}},  // the copy of the three
      {"OK, /CN=new"});
}

// A file that cannot be opened after two that were read: the two buffers go
// on every path.
TEST_F(CredentialsOomTest, SetCredentialFilesWithOneMissing) {
  const std::string cert = Path("new", ".pem");
  const std::string key = Path("new", ".key");
  const std::string missing = Path("missing", ".pem");
  Walk(
      [&] {
        return Tls_SetCredentialFiles(TLS_ROLE_SERVER, cert.c_str(), key.c_str(), missing.c_str());
      },
      Join({{kOld}, {kOld}}, ReportingSteps("Cannot read the %s file '%s': %s")),
      {"error 'Cannot read the trusted certificate file '" + missing +
       "': No such file or directory', /CN=old"});
}

}  // namespace
