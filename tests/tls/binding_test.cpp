// SPDX-License-Identifier: MIT
// The run-time binding of OpenSSL inside the test process, which links
// OpenSSL itself: the start-up's load has already bound every entry point.
// The cases where OpenSSL is missing or incomplete run in a process of their
// own (tests/tls_probe).
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

#include "../net/net_support.h"
#include "tls/internal.h"
#include "zolt/tls.h"

namespace {

constexpr int kEntryPoints = 47;

// Every case leaves the start-up's single outstanding load behind, even when
// it fails half-way, so that later suites find TLS as the start-up left it.
class TlsBinding : public nettest::NetTest {
 protected:
  void TearDown() override {
    while (zolt::Tls_LoadCount() > 1) Tls_UnloadLibraries();
    if (zolt::Tls_LoadCount() == 0) Tls_LoadLibraries();
    EXPECT_EQ(Tls_IsAvailable(), 1);
    nettest::NetTest::TearDown();
  }
};

struct BindingState {
  int loads;
  int available;
  int bound;
  bool operator==(const BindingState&) const = default;
};

void PrintTo(const BindingState& s, std::ostream* os) {
  *os << "{loads " << s.loads << ", available " << s.available << ", bound " << s.bound << "}";
}

BindingState Now() { return {zolt::Tls_LoadCount(), Tls_IsAvailable(), zolt::Tls_BoundCount()}; }

TEST_F(TlsBinding, StartUpBoundEveryEntryPoint) {
  EXPECT_EQ(Now(), (BindingState{1, 1, kEntryPoints}));
}

TEST_F(TlsBinding, LibrariesStayOpenUntilTheLastUnload) {
  Tls_LoadLibraries();
  EXPECT_EQ(Now(), (BindingState{2, 1, kEntryPoints}));
  Tls_LoadLibraries();
  EXPECT_EQ(Now(), (BindingState{3, 1, kEntryPoints}));
  Tls_UnloadLibraries();
  EXPECT_EQ(Now(), (BindingState{2, 1, kEntryPoints}));
  Tls_UnloadLibraries();
  EXPECT_EQ(Now(), (BindingState{1, 1, kEntryPoints}));

  // The start-up's own load is the last one: closing clears the table.
  Tls_UnloadLibraries();
  EXPECT_EQ(Now(), (BindingState{0, 0, 0}));
  // Without an outstanding load an unload must not drive the count below 0,
  // or the next load would not reopen the libraries.
  Tls_UnloadLibraries();
  EXPECT_EQ(Now(), (BindingState{0, 0, 0}));

  Tls_LoadLibraries();
  EXPECT_EQ(Now(), (BindingState{1, 1, kEntryPoints}));
  // The reopened table points at the same OpenSSL as before.
  EXPECT_EQ(static_cast<const void*>(zolt::ossl::TLS_client_method()),
            static_cast<const void*>(::TLS_client_method()));
}

TEST_F(TlsBinding, WrappersCallThroughToOpenSsl) {
  EXPECT_EQ(static_cast<const void*>(zolt::ossl::TLS_client_method()),
            static_cast<const void*>(::TLS_client_method()));
  EXPECT_EQ(static_cast<const void*>(zolt::ossl::TLS_server_method()),
            static_cast<const void*>(::TLS_server_method()));
  EXPECT_EQ(static_cast<const void*>(zolt::ossl::BIO_s_mem()),
            static_cast<const void*>(::BIO_s_mem()));

  // Arguments and results pass unchanged both ways: a BIO made and written
  // through the wrappers reads back through OpenSSL's own call.
  zolt::ossl::BIO* bio = zolt::ossl::BIO_new(zolt::ossl::BIO_s_mem());
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(zolt::ossl::BIO_puts(bio, "through the table"), 17);
  char text[64] = {};
  EXPECT_EQ(::BIO_read(reinterpret_cast<::BIO*>(bio), text, sizeof text - 1), 17);
  EXPECT_EQ(std::string(text), "through the table");
  EXPECT_EQ(zolt::ossl::BIO_free(bio), 1);
}

}  // namespace
