// SPDX-License-Identifier: MIT
// The packet signer against OpenSSL's libcrypto as referee: the built-in key
// records form an honest RSA pair, signatures are byte for byte OpenSSL's
// PKCS#1 v1.5 MD5 signatures (under the transport pair and under freshly
// generated 512-bit pairs), every malformed or foreign signature is
// rejected, and signing and verifying from several threads at once agree.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/internal.h"
#include "net/transport_key.h"
#include "tests/support/util_test_support.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using utiltest::WithoutStamps;

using Bytes = std::vector<uint8_t>;

// The 18 bytes that Md5DigestInfo puts in front of the 16-byte MD5 digest, giving the 34-byte
// value that a proper signature block ends with.
constexpr uint8_t kDigestInfoPrefix[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                           0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// Deleters for unique_ptr, so that BIGNUMs, OpenSSL keys and signers are freed on every path out
// of a test, including failed ASSERTs.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct SignatureDeleter {
  void operator()(Signature* s) const { Signature_Destroy(s); }
};
using Signer = std::unique_ptr<Signature, SignatureDeleter>;

// Reads n bytes as a big-endian unsigned number, and returns null if OpenSSL cannot allocate it.
Bn BnOf(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

// Reads a whole fixed-size record array, leading zero bytes included, so any stray byte left of
// the number becomes part of the value.
template <size_t N>
Bn BnOf(const uint8_t (&array)[N]) {
  return BnOf(array, N);
}

// Writes b big-endian, left-padded with zeros to exactly len bytes; the check fails if b needs
// more than len bytes.
Bytes BytesOf(const BIGNUM* b, size_t len) {
  Bytes out(len);
  EXPECT_EQ(BN_bn2binpad(b, out.data(), static_cast<int>(len)), static_cast<int>(len));
  return out;
}

// Fills a record array of N bytes the same way; a value too large for the array is a fatal test
// failure.
template <size_t N>
void Store(const BIGNUM* b, uint8_t (&array)[N]) {
  ASSERT_EQ(BN_bn2binpad(b, array, N), static_cast<int>(N));
}

// A key pair as the library's records and as an OpenSSL key.
struct KeyPair {
  // Byte records in the library's layout, filled from OpenSSL's key by FreshKey.
  RsaPublicKey pub{};
  RsaPrivateKey priv{};
  // The same pair as OpenSSL holds it, used for reference signing and verifying.
  Pkey pkey;
};

// Builds an OpenSSL key pair from a private record's eight numbers (n, e, d, both primes, both
// prime exponents and the coefficient) by way of an OSSL_PARAM list.
Pkey PkeyFromRecord(const RsaPrivateKey& k) {
  Bn v[8] = {BnOf(k.modulus),          BnOf(k.publicExponent), BnOf(k.exponent),
             BnOf(k.prime[0]),         BnOf(k.prime[1]),       BnOf(k.primeExponent[0]),
             BnOf(k.primeExponent[1]), BnOf(k.coefficient)};
  const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                          OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                          OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Each name at index i pairs with the number v[i], so the two arrays must stay in the same
  // order.
  for (int i = 0; i < 8; i++) OSSL_PARAM_BLD_push_BN(bld, names[i], v[i].get());
  // The parameter list is built while v still holds the numbers; v is freed only when the function
  // returns.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // If OpenSSL rejects the numbers, the result is a null key, and callers such as TransportPkey
  // pass it on unchecked.
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// The transport pair as an OpenSSL key.
EVP_PKEY* TransportPkey() {
  // Built on the first call and never freed, so every test and every thread shares one key that
  // lasts until the process exits.
  static Pkey* pkey = new Pkey(PkeyFromRecord(zolt::kTransportPrivateKey));
  return pkey->get();
}

// Fresh 512-bit pairs from OpenSSL, made once and kept at fixed addresses
// so that signers may point at their records.
const KeyPair& FreshKey(size_t index) {
  // A deque is used because emplace_back leaves references to earlier elements valid, so KeyPair
  // records handed out earlier never move.
  static std::deque<KeyPair>* keys = new std::deque<KeyPair>;
  static std::mutex mutex;
  // Serializes generation so concurrent callers cannot grow the deque at the same time; each index
  // is generated once and reused by later tests.
  std::lock_guard<std::mutex> lock(mutex);
  while (keys->size() <= index) {
    KeyPair& kp = keys->emplace_back();
    // Asks OpenSSL for a new 512-bit pair; asking for index 2 first generates indexes 0, 1 and 2
    // in turn.
    kp.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512}));
    EXPECT_NE(kp.pkey, nullptr);
    // A failed generation leaves a KeyPair with a null pkey, which the callers' ASSERT_NE then
    // reports.
    if (kp.pkey == nullptr) break;
    auto get = [&](const char* name) {
      BIGNUM* b = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(kp.pkey.get(), name, &b), 1) << name;
      return Bn(b);
    };
    // Each number is padded into its array, the same layout as the transport records.
    kp.priv.bits = kp.pub.bits = 512;
    Store(get(OSSL_PKEY_PARAM_RSA_N).get(), kp.priv.modulus);
    Store(get(OSSL_PKEY_PARAM_RSA_E).get(), kp.priv.publicExponent);
    Store(get(OSSL_PKEY_PARAM_RSA_D).get(), kp.priv.exponent);
    Store(get(OSSL_PKEY_PARAM_RSA_FACTOR1).get(), kp.priv.prime[0]);
    Store(get(OSSL_PKEY_PARAM_RSA_FACTOR2).get(), kp.priv.prime[1]);
    Store(get(OSSL_PKEY_PARAM_RSA_EXPONENT1).get(), kp.priv.primeExponent[0]);
    Store(get(OSSL_PKEY_PARAM_RSA_EXPONENT2).get(), kp.priv.primeExponent[1]);
    Store(get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1).get(), kp.priv.coefficient);
    // The public record reuses the private record's modulus and public exponent, so the two
    // records describe one pair.
    memcpy(kp.pub.modulus, kp.priv.modulus, sizeof kp.pub.modulus);
    memcpy(kp.pub.exponent, kp.priv.publicExponent, sizeof kp.pub.exponent);
  }
  return (*keys)[index];
}

// Kind 2 is the only kind that Signature_New accepts, as SignerRecordAndKinds shows.
Signer TransportSigner() { return Signer(Signature_New(ZOLT_SIGNATURE_TRANSPORT)); }

// A signer whose records are another pair's.
Signer SignerFor(const RsaPublicKey* pub, const RsaPrivateKey* priv) {
  Signer s = TransportSigner();
  if (s != nullptr) {
    // The signer only points at these records, so they must outlive it; FreshKey's stable storage
    // and the tests' local copies provide that.
    s->publicKey = pub;
    s->privateKey = priv;
  }
  return s;
}

// The reference signature, from OpenSSL's default RSA padding (PKCS#1 v1.5) over MD5, computed
// over every byte of text including any zero bytes.
Bytes OpenSslSign(EVP_PKEY* key, const std::string& text) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A 512-bit key gives a 64-byte signature; the length check below confirms that OpenSSL wrote
  // exactly that many bytes.
  Bytes out(ZOLT_SIG_LEN);
  size_t len = out.size();
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_md5(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, out.data(), &len, reinterpret_cast<const uint8_t*>(text.data()),
                           text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EXPECT_TRUE(ok) << "OpenSSL could not sign";
  EXPECT_EQ(len, size_t{ZOLT_SIG_LEN});
  return out;
}

// True only if OpenSSL accepts sig as a PKCS#1 v1.5 MD5 signature of text under key.
bool OpenSslVerifies(EVP_PKEY* key, const std::string& text, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_md5(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The library reads text up to its first zero byte, because it receives c_str(); a failed status
// is reported here, and out is still returned.
Bytes Sign(const Signature* sig, const std::string& text) {
  Bytes out(ZOLT_SIG_LEN);
  EXPECT_EQ(Signature_Sign(sig, text.c_str(), out.data()), ZOLT_ERR_OK);
  return out;
}

// Returns the library's result: 0 accepts the signature and 1 rejects it, as every test in this
// file expects.
int Verify(const Signature* sig, const std::string& text, const Bytes& s) {
  return Signature_Verify(sig, text.c_str(), s.data());
}

// The 34-byte DigestInfo for text: the prefix, then the 16-byte MD5 digest.
Bytes Md5DigestInfo(const std::string& text) {
  Bytes out(kDigestInfoPrefix, kDigestInfoPrefix + sizeof kDigestInfoPrefix);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr), 1);
  out.insert(out.end(), md, md + len);
  return out;
}

// The raw private operation block^d mod n, for blocks no signer would make.
Bytes RawPrivate(const RsaPrivateKey& k, const Bytes& block) {
  // Computes m^d mod n with the whole private exponent and no CRT step, so the result depends only
  // on the block and not on how the signer encodes or checks it.
  Bn m = BnOf(block.data(), block.size()), r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_exp(r.get(), m.get(), BnOf(k.exponent).get(), BnOf(k.modulus).get(), ctx), 1);
  BN_CTX_free(ctx);
  // The result is padded to 64 bytes, so it has the same layout as a signature.
  return BytesOf(r.get(), ZOLT_SIG_LEN);
}

// 00 01, `ff_count` FF bytes, 00, then `data`; 64 bytes in all.
Bytes Block(size_t ff_count, const Bytes& data) {
  // With the 34-byte DigestInfo, ff_count 27 gives 2 + 27 + 1 + 34 = 64, the proper layout;
  // shorter or longer data must change ff_count to keep the total at 64.
  Bytes b = {0x00, 0x01};
  b.insert(b.end(), ff_count, 0xff);
  b.push_back(0x00);
  b.insert(b.end(), data.begin(), data.end());
  EXPECT_EQ(b.size(), size_t{ZOLT_SIG_LEN});
  return b;
}

// Hex strings make a mismatch readable in the failure message, where a byte vector would be hard
// to read.
std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

// 2^20 printable bytes from '!' to '~'; none is zero, so the library signs all of it, and it spans
// many MD5 blocks.
std::string MegabyteText() {
  std::string t(size_t{1} << 20, ' ');
  for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<char>('!' + (i * 7 + i / 91) % 94);
  return t;
}

// The line of `source` (relative to the top of the tree) holding `needle`.
int SourceLine(const char* source, const std::string& needle) {
  // __FILE__ lies in tests/net, so going up two directories reaches the top of the tree; this
  // works only where the sources are present at that path.
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../.." / source);
  int found = 0, n = 0;
  for (std::string line; std::getline(in, line);) {
    n++;
    if (line.find(needle) != std::string::npos) {
      // The needle must occur on exactly one line, or the line number built from it would be
      // ambiguous.
      EXPECT_EQ(found, 0) << needle << " occurs twice in " << source;
      found = n;
    }
  }
  EXPECT_NE(found, 0) << needle << " not in " << source;
  return found;
}

// Points the log at a file of the test's own; Take() returns what was
// written, time stamps removed, and empties the file.
// Every case runs on both arithmetic paths: the assembly products (where the
// CPU has them) and the portable C++ ones.
using zolt::Arithmetic;

// Each test runs once per Arithmetic value, with its own log file; SetUp and TearDown restore the
// arithmetic, the allocation hook and the log, and expect no leftover log lines or stored errors.
class SignatureTest : public testing::TestWithParam<Arithmetic> {
 protected:
  void SetUp() override {
    // Skipping here still runs TearDown, which then must not restore an arithmetic or a log path
    // that was never set.
    if (GetParam() == Arithmetic::kAdx && !zolt::AdxArithmeticAvailable()) {
      GTEST_SKIP() << "the CPU lacks BMI2 or ADX";
    }
    // The previous setting is saved so TearDown can restore it for the next test.
    was_ = zolt::SetArithmetic(GetParam());
    ASSERT_EQ(zolt::UsingAdxArithmetic(), GetParam() == Arithmetic::kAdx);
    // mkstemp replaces the XXXXXX in place, so path_ holds the real name afterwards; the
    // descriptor is closed at once because the log opens the file by its path.
    path_ = testing::TempDir() + "zolt_signature_test_XXXXXX";
    int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }
  void TearDown() override {
    // A skipped test never changed the arithmetic or set the log path, so there is nothing to
    // undo.
    if (IsSkipped()) return;
    zolt::SetArithmetic(was_);
    zolt::AllocTest_FailAt(0);
    // Any log line a test did not consume with Take() fails the test here.
    EXPECT_EQ(Take(), "") << "unexpected log lines";
    EXPECT_EQ(ErrorStore_Count(), 0u) << "errors left in the store";
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    unlink(path_.c_str());
  }
  // Reads everything logged since the last Take and truncates the file, so each call returns only
  // new lines.
  std::string Take() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(truncate(path_.c_str(), 0), 0);
    return WithoutStamps(text.str());
  }

  std::string path_;
  Arithmetic was_ = Arithmetic::kAuto;
};

// The two values produce tests named Arithmetic/SignatureTest.Name/Adx and
// Arithmetic/SignatureTest.Name/Portable.
INSTANTIATE_TEST_SUITE_P(Arithmetic, SignatureTest,
                         testing::Values(Arithmetic::kAdx, Arithmetic::kPortable),
                         [](const testing::TestParamInfo<Arithmetic>& param) {
                           return param.param == Arithmetic::kAdx ? "Adx" : "Portable";
                         });

TEST_P(SignatureTest, TransportRecordsAreAnHonestKeyPair) {
  const RsaPublicKey& pub = zolt::kTransportPublicKey;
  const RsaPrivateKey& k = zolt::kTransportPrivateKey;
  EXPECT_EQ(pub.bits, 512);
  EXPECT_EQ(k.bits, 512);
  EXPECT_EQ(memcmp(pub.modulus, k.modulus, sizeof k.modulus), 0);
  EXPECT_EQ(memcmp(pub.exponent, k.publicExponent, sizeof k.publicExponent), 0);

  // Whole arrays: any stray byte left of the numbers shows up as extra bits.
  Bn n = BnOf(k.modulus), e = BnOf(k.publicExponent), d = BnOf(k.exponent);
  Bn p = BnOf(k.prime[0]), q = BnOf(k.prime[1]);
  Bn dp = BnOf(k.primeExponent[0]), dq = BnOf(k.primeExponent[1]), qinv = BnOf(k.coefficient);
  // BN_num_bits counts from the highest set bit, so 512 also shows that no byte above the modulus
  // is set.
  EXPECT_EQ(BN_num_bits(n.get()), 512);  // the top bit is set
  EXPECT_TRUE(BN_is_word(e.get(), 65537));
  EXPECT_EQ(BN_num_bits(p.get()), 256);
  EXPECT_EQ(BN_num_bits(q.get()), 256);

  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
  EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
  // p1 and q1 start as copies of p and q and become p-1 and q-1 below.
  Bn t(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get())), g(BN_new()), lambda(BN_new());
  ASSERT_EQ(BN_mul(t.get(), p.get(), q.get(), ctx), 1);
  EXPECT_EQ(BN_cmp(t.get(), n.get()), 0) << "n != p*q";
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  // e*d = 1 modulo lcm(p-1, q-1), the condition for decryption to invert.
  ASSERT_EQ(BN_gcd(g.get(), p1.get(), q1.get(), ctx), 1);
  ASSERT_EQ(BN_mul(lambda.get(), p1.get(), q1.get(), ctx), 1);
  // lambda = (p-1)(q-1) / gcd(p-1, q-1), which is lcm(p-1, q-1).
  ASSERT_EQ(BN_div(lambda.get(), nullptr, lambda.get(), g.get(), ctx), 1);
  ASSERT_EQ(BN_mod_mul(t.get(), e.get(), d.get(), lambda.get(), ctx), 1);
  EXPECT_TRUE(BN_is_one(t.get())) << "e*d != 1 mod lcm(p-1, q-1)";
  // The CRT exponents must equal d reduced modulo p-1 and q-1.
  ASSERT_EQ(BN_nnmod(t.get(), d.get(), p1.get(), ctx), 1);
  EXPECT_EQ(BN_cmp(t.get(), dp.get()), 0) << "dp != d mod (p-1)";
  ASSERT_EQ(BN_nnmod(t.get(), d.get(), q1.get(), ctx), 1);
  EXPECT_EQ(BN_cmp(t.get(), dq.get()), 0) << "dq != d mod (q-1)";
  // The coefficient must be the inverse of q modulo p, and below p, which is the order that the
  // CRT step expects.
  ASSERT_EQ(BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx), 1);
  EXPECT_TRUE(BN_is_one(t.get())) << "qinv*q != 1 mod p";
  EXPECT_LT(BN_cmp(qinv.get(), p.get()), 0);
  BN_CTX_free(ctx);
}

TEST_P(SignatureTest, SignerRecordAndKinds) {
  Signer s = TransportSigner();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->ftbl->typeName, "Signature");
  EXPECT_EQ(s->ftbl->objectSize, sizeof(Signature));
  EXPECT_NE(s->ftbl->Destroy, nullptr);
  EXPECT_EQ(s->ftbl->Equal, nullptr);
  EXPECT_EQ(s->ftbl->Compare, nullptr);
  EXPECT_EQ(s->ftbl->Hash, nullptr);
  // Kind 2 is the transport kind, and a new signer points at the built-in transport records.
  EXPECT_EQ(s->kind, 2);
  EXPECT_EQ(s->publicKey, &zolt::kTransportPublicKey);
  EXPECT_EQ(s->privateKey, &zolt::kTransportPrivateKey);

  // The descriptor's Destroy frees the record (AddressSanitizer and the
  // block count see a double free or a leak).
  zolt::AllocTest_Track(true);
  // With tracking on, the signer must be the only live block, and calling its descriptor's Destroy
  // must bring the count back to zero.
  Signature* raw = Signature_New(2);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 1);
  raw->ftbl->Destroy(raw);
  EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0);
  zolt::AllocTest_Track(false);

  // There is only the transport pair.
  const std::string line = "Assertion failed: kind == 2 in file signature on line " +
                           std::to_string(SourceLine("net/signature.cpp", "\"kind == 2\"")) +
                           "\n\n";
  // Each refused kind logs the assertion line once; Take empties the log between kinds, so every
  // kind must log the line on its own.
  for (int kind : {0, 1, 3, -2}) {
    EXPECT_EQ(Signature_New(kind), nullptr) << kind;
    EXPECT_EQ(Take(), line) << kind;
  }
}

TEST_P(SignatureTest, NewReportsAllocationFailure) {
  // With the allocation hook set to 1, Signature_New must fail, the hook must report that it
  // fired, and exactly one log line must result.
  zolt::AllocTest_FailAt(1);
  EXPECT_EQ(Signature_New(2), nullptr);
  EXPECT_TRUE(zolt::AllocTest_Fired());
  EXPECT_EQ(Take(), "Unable to allocate Signature sig\n");
}

TEST_P(SignatureTest, SignsExactlyAsOpenSsl) {
  Signer s = TransportSigner();
  ASSERT_NE(s, nullptr);
  // The texts include the empty text, one byte, a plain text, a packet with a header line, and a
  // megabyte covering many MD5 blocks.
  const std::string texts[] = {"", "a", "VERSION\n3.4.0\n",
                               "ZOLT 0000000e 00000001 00000000\nVERSION\n3.4.0\n\n",
                               MegabyteText()};
  for (const std::string& text : texts) {
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
    Bytes mine = Sign(s.get(), text);
    EXPECT_EQ(Hex(mine), Hex(OpenSslSign(TransportPkey(), text)));
    // Signing the same text twice must give the same bytes, as PKCS#1 v1.5 has no random part.
    EXPECT_EQ(Sign(s.get(), text), mine) << "not deterministic";
    EXPECT_EQ(Verify(s.get(), text, mine), 0);
  }
}

TEST_P(SignatureTest, TextEndsAtItsZeroByte) {
  Signer s = TransportSigner();
  ASSERT_NE(s, nullptr);
  // The 12-byte string has a zero at index 7, so the library signs only "VERSION", while OpenSSL
  // would sign all 12 bytes.
  std::string with_tail("VERSION\0tail", 12);
  Bytes sig = Sign(s.get(), with_tail);
  EXPECT_EQ(sig, OpenSslSign(TransportPkey(), "VERSION"));
  EXPECT_EQ(Verify(s.get(), "VERSION", sig), 0);
}

TEST_P(SignatureTest, AcceptsOpenSslSignaturesOfEveryShortLength) {
  Signer s = TransportSigner();
  ASSERT_NE(s, nullptr);
  std::string text;
  // Lengths 0 to 130 cross the MD5 padding limits at 55/56 and 119/120 and the block edges at 64
  // and 128 bytes.
  for (size_t len = 0; len <= 130; len++) {
    SCOPED_TRACE("length " + std::to_string(len));
    Bytes theirs = OpenSslSign(TransportPkey(), text);
    EXPECT_EQ(Verify(s.get(), text, theirs), 0);
    EXPECT_EQ(Sign(s.get(), text), theirs);
    // 1 + (len*37) % 255 ranges from 1 to 255, so no byte ends the text early.
    text += static_cast<char>(1 + (len * 37) % 255);  // any byte but zero
  }
}

TEST_P(SignatureTest, AnyChangedByteFails) {
  Signer s = TransportSigner();
  ASSERT_NE(s, nullptr);
  const std::string text = "ZOLT 0000000c 00000007 00000006\nhello world\n";
  const Bytes sig = Sign(s.get(), text);
  ASSERT_EQ(Verify(s.get(), text, sig), 0);

  // Flipping the lowest and the highest bit of each of the 64 signature bytes makes 128 forged
  // signatures, and each must be rejected.
  for (size_t i = 0; i < sig.size(); i++) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes bad = sig;
      bad[i] ^= flip;
      EXPECT_EQ(Verify(s.get(), text, bad), 1) << "signature byte " << i << " ^ " << int{flip};
    }
  }
  // XOR with 0x20 turns a space into a zero byte, which ends the text there; that shorter text
  // must be rejected as well.
  for (size_t i = 0; i < text.size(); i++) {
    std::string bad = text;
    bad[i] ^= 0x20;
    EXPECT_EQ(Verify(s.get(), bad, sig), 1) << "text byte " << i;
  }
  // The signature is checked against the text one byte shorter, one byte longer and empty.
  EXPECT_EQ(Verify(s.get(), text.substr(0, text.size() - 1), sig), 1);
  EXPECT_EQ(Verify(s.get(), text + " ", sig), 1);
  EXPECT_EQ(Verify(s.get(), "", sig), 1);
}

// Blocks that decode, but not to this text's encoding, made with the raw
// private operation so that only the decoding can reject them.
TEST_P(SignatureTest, MalformedBlocksFail) {
  Signer s = TransportSigner();
  ASSERT_NE(s, nullptr);
  const std::string text = "VERSION\n3.4.0\n";
  const Bytes info = Md5DigestInfo(text);
  // Returns a copy of data with value inserted before index at, one byte longer, so the caller
  // shortens the padding by one.
  auto with = [&](Bytes data, size_t at, uint8_t value) {
    data.insert(data.begin() + static_cast<ptrdiff_t>(at), value);
    return data;
  };
  // 33 bytes, so Block(28) keeps the total at 64.
  Bytes short_info(info.begin(), info.end() - 1);
  Bytes wrong_oid = info;
  wrong_oid[13] = 0x04;  // MD4's OID
  // This is well-formed, but it is the digest of another text.
  Bytes other_digest = Md5DigestInfo(text + "!");
  Bytes type2 = Block(27, info);
  type2[1] = 0x02;
  // Each copy below breaks one byte of the proper 64-byte block: byte 0 or 1 of the header, a
  // padding byte, or the separator at index 29 (2 + 27).
  Bytes lead = Block(27, info);
  lead[0] = 0x01;
  Bytes dent = Block(27, info);
  dent[10] = 0xfe;
  Bytes no_zero = Block(27, info);
  no_zero[29] = 0xff;  // the separator: padding runs into the data
  // 00 01, then zeros up to byte 30, then the DigestInfo: byte 2 is already the zero separator, so
  // there are no FF bytes at all.
  Bytes no_ff = {0x00, 0x01};
  no_ff.resize(ZOLT_SIG_LEN - info.size(), 0x00);
  no_ff.insert(no_ff.end(), info.begin(), info.end());

  struct Case {
    const char* what;
    Bytes block;
    int expected;
  };
  // Only the first case is a correct encoding of this text; every other case differs from it in
  // one way.
  const Case cases[] = {
      {"the proper block", Block(27, info), 0},
      {"DigestInfo and a stray byte after it", Block(26, with(info, 34, 0x00)), 1},
      {"a stray byte before the DigestInfo", Block(26, with(info, 0, 0x00)), 1},
      {"a stray byte inside the DigestInfo", Block(26, with(info, 18, 0x00)), 1},
      {"a DigestInfo one byte short", Block(28, short_info), 1},
      {"another digest algorithm", Block(27, wrong_oid), 1},
      {"another text's digest", Block(27, other_digest), 1},
      {"block type 2", type2, 1},
      {"leading byte 01", lead, 1},
      {"a padding byte FE", dent, 1},
      {"no zero separator", no_zero, 1},
      {"no padding at all", no_ff, 1},
  };
  for (const Case& c : cases) {
    // Each block goes through the raw private operation, so its signature decodes exactly to the
    // block under the public key.
    EXPECT_EQ(Verify(s.get(), text, RawPrivate(zolt::kTransportPrivateKey, c.block)), c.expected)
        << c.what;
  }
}

// Values that are not signatures of anything, above all those at or above
// the modulus: n + s is congruent to a valid s and would pass a check that
// reduces the value first.
TEST_P(SignatureTest, ValueNotBelowModulusFails) {
  Signer s = TransportSigner();
  ASSERT_NE(s, nullptr);
  Bn n = BnOf(zolt::kTransportPublicKey.modulus);
  std::string text;
  Bytes sig, shifted;
  // Searches up to 200 texts for a signature s with s + n still within 64 bytes; n has its top bit
  // set, so this requires s < 2^512 - n.
  for (int i = 0; i < 200 && shifted.empty(); i++) {
    text = "packet " + std::to_string(i);
    sig = Sign(s.get(), text);
    Bn sum(BN_new());
    BN_add(sum.get(), BnOf(sig.data(), sig.size()).get(), n.get());
    // BytesOf pads s + n to 64 bytes, so the result has the length of a signature.
    if (BN_num_bytes(sum.get()) <= ZOLT_SIG_LEN) shifted = BytesOf(sum.get(), ZOLT_SIG_LEN);
  }
  ASSERT_FALSE(shifted.empty()) << "no signature below 2^512 - n found";
  ASSERT_EQ(Verify(s.get(), text, sig), 0);
  // s + n equals s modulo n, so only a check that rejects values at or above n can refuse it.
  EXPECT_EQ(Verify(s.get(), text, shifted), 1) << "n + signature accepted";

  Bn n_minus_1(BN_dup(n.get()));
  BN_sub_word(n_minus_1.get(), 1);
  // n itself and the all-FF value are at or above the modulus, while n-1, zero and one lie below
  // it and decode to no valid block.
  EXPECT_EQ(Verify(s.get(), text, BytesOf(n.get(), ZOLT_SIG_LEN)), 1);
  EXPECT_EQ(Verify(s.get(), text, BytesOf(n_minus_1.get(), ZOLT_SIG_LEN)), 1);
  EXPECT_EQ(Verify(s.get(), text, Bytes(ZOLT_SIG_LEN, 0xff)), 1);
  EXPECT_EQ(Verify(s.get(), text, Bytes(ZOLT_SIG_LEN, 0x00)), 1);
  Bytes one(ZOLT_SIG_LEN, 0x00);
  one.back() = 1;
  EXPECT_EQ(Verify(s.get(), text, one), 1);
}

TEST_P(SignatureTest, OtherKeyPairsSignLikeOpenSslAndStayApart) {
  Signer transport = TransportSigner();
  ASSERT_NE(transport, nullptr);
  const std::string texts[] = {"", "VERSION\n3.4.0\n", std::string(300, 'x')};
  // Three fresh 512-bit pairs: each must match OpenSSL byte for byte, and each must reject the
  // transport pair's signatures while the transport pair rejects its own.
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE("fresh key " + std::to_string(i));
    const KeyPair& kp = FreshKey(i);
    ASSERT_NE(kp.pkey, nullptr);
    // The signer keeps the transport kind but uses this pair's records.
    Signer other = SignerFor(&kp.pub, &kp.priv);
    ASSERT_NE(other, nullptr);
    for (const std::string& text : texts) {
      Bytes theirs = OpenSslSign(kp.pkey.get(), text);
      Bytes mine = Sign(other.get(), text);
      EXPECT_EQ(Hex(mine), Hex(theirs));
      EXPECT_TRUE(OpenSslVerifies(kp.pkey.get(), text, mine));
      EXPECT_EQ(Verify(other.get(), text, theirs), 0);
      // Neither pair accepts the other's signatures.
      EXPECT_EQ(Verify(transport.get(), text, theirs), 1);
      // The check also runs the other way: the fresh pair must reject the transport signature.
      EXPECT_EQ(Verify(other.get(), text, Sign(transport.get(), text)), 1);
    }
  }
}

TEST_P(SignatureTest, KeysOfAnotherSizeAreRefused) {
  const KeyPair& kp = FreshKey(0);
  ASSERT_NE(kp.pkey, nullptr);
  const std::string text = "VERSION\n3.4.0\n";
  const Bytes good = OpenSslSign(kp.pkey.get(), text);

  struct PrivateCase {
    const char* what;
    void (*spoil)(RsaPrivateKey&);
  };
  const PrivateCase private_cases[] = {
      {"1024 bits", [](RsaPrivateKey& k) { k.bits = 1024; }},
      {"504 bits", [](RsaPrivateKey& k) { k.bits = 504; }},
      {"256 bits", [](RsaPrivateKey& k) { k.bits = 256; }},
      {"0 bits", [](RsaPrivateKey& k) { k.bits = 0; }},
      {"an even prime", [](RsaPrivateKey& k) { k.prime[1][63] &= 0xfe; }},
      {"a prime of 264 bits", [](RsaPrivateKey& k) { k.prime[0][31] = 1; }},
      {"a prime below 2^255", [](RsaPrivateKey& k) { k.prime[0][32] = 0x7f; }},
      {"a long coefficient", [](RsaPrivateKey& k) { k.coefficient[0] = 1; }},
  };
  // Each case spoils one field of a copy of the private record; signing must then fail with a
  // stored error, which is read back by its status.
  for (const PrivateCase& c : private_cases) {
    RsaPrivateKey bad = kp.priv;
    c.spoil(bad);
    Signer s = SignerFor(&kp.pub, &bad);
    ASSERT_NE(s, nullptr);
    uint8_t out[ZOLT_SIG_LEN];
    int status = Signature_Sign(s.get(), text.c_str(), out);
    // The status is looked up in the error store, and the message, friendliness flag and id are
    // checked.
    Error* e = Error_Lookup(status);
    ASSERT_NE(e, nullptr) << c.what << ": status " << status;
    EXPECT_STREQ(e->message->string, "RSA_Encrypt_Private failed") << c.what;
    EXPECT_EQ(e->bFriendly, 0) << c.what;
    EXPECT_EQ(e->id, 999) << c.what;
    // Discarding the error empties the store, which TearDown expects to find empty.
    Error_Discard(status);
  }

  struct PublicCase {
    const char* what;
    void (*spoil)(RsaPublicKey&);
    int expected;
  };
  // A proper signature from the fresh pair must be accepted only under the untouched public
  // record; every spoiled record must reject it.
  const PublicCase public_cases[] = {
      {"the proper record", [](RsaPublicKey&) {}, 0},
      {"1024 bits", [](RsaPublicKey& k) { k.bits = 1024; }, 1},
      {"504 bits", [](RsaPublicKey& k) { k.bits = 504; }, 1},
      {"an even modulus", [](RsaPublicKey& k) { k.modulus[127] &= 0xfe; }, 1},
      {"a modulus of 520 bits", [](RsaPublicKey& k) { k.modulus[63] = 1; }, 1},
  };
  // bad lives for the loop body only, as long as the signer that points at it.
  for (const PublicCase& c : public_cases) {
    RsaPublicKey bad = kp.pub;
    c.spoil(bad);
    Signer s = SignerFor(&bad, &kp.priv);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Verify(s.get(), text, good), c.expected) << c.what;
  }
}

TEST_P(SignatureTest, ThreadsSignAndVerifyAtOnce) {
  const KeyPair& kp = FreshKey(1);
  ASSERT_NE(kp.pkey, nullptr);
  Signer transport = TransportSigner();
  Signer other = SignerFor(&kp.pub, &kp.priv);
  ASSERT_NE(transport, nullptr);
  ASSERT_NE(other, nullptr);

  // Four threads, three rounds and 24 texts give 288 iterations, each with three checks, all
  // against signatures OpenSSL made before any thread starts.
  constexpr int kTexts = 24;
  std::vector<std::string> texts;
  std::vector<Bytes> expected[2];
  for (int i = 0; i < kTexts; i++) {
    texts.push_back("ZOLT " + std::to_string(i) + "\n" +
                    std::string(static_cast<size_t>(i * 13), 'q'));
    expected[0].push_back(OpenSslSign(TransportPkey(), texts.back()));
    expected[1].push_back(OpenSslSign(kp.pkey.get(), texts.back()));
  }
  // Both signers are shared by every thread, and only const pointers are used.
  const Signature* signers[2] = {transport.get(), other.get()};

  // Threads only increment this counter, so a failure on any thread shows up after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; round++) {
        for (int i = 0; i < kTexts; i++) {
          // k changes with the text, the thread and the round, so both pairs are in use on every
          // thread at the same time.
          int k = (i + t + round) % 2;
          // The offset 5*t makes each thread start at a different text.
          const std::string& text = texts[static_cast<size_t>((i + 5 * t) % kTexts)];
          const Bytes& want = expected[k][static_cast<size_t>((i + 5 * t) % kTexts)];
          uint8_t out[ZOLT_SIG_LEN];
          if (Signature_Sign(signers[k], text.c_str(), out) != ZOLT_ERR_OK ||
              memcmp(out, want.data(), ZOLT_SIG_LEN) != 0) {
            wrong++;
          }
          // The signature must pass under its own pair.
          if (Signature_Verify(signers[k], text.c_str(), want.data()) != 0) wrong++;
          // The same signature must fail under the other pair.
          if (Signature_Verify(signers[1 - k], text.c_str(), want.data()) != 1) wrong++;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Any failed sign, differing signature, rejection or acceptance on any thread makes this
  // nonzero.
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
