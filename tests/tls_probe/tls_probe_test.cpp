// SPDX-License-Identifier: MIT
// The OpenSSL binding where OpenSSL is missing, incomplete or installed only
// after start-up.  Each case runs the probe (tls_probe.cpp) in a process of
// its own: LD_LIBRARY_PATH names a stand-in directory that this test fills,
// and the probe's working directory is a fresh one whose zolt.log is read
// back afterwards.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/util_test_support.h"

namespace {

constexpr const char kNoCrypto[] = "Failed to load libcrypto.so.3: TLS will be disabled";
constexpr const char kNoSsl[] = "Failed to load libssl.so.3: TLS will be disabled";
constexpr const char kNoUseCertificate[] =
    "Failed to locate function SSL_CTX_use_certificate in libssl";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file this process's own OpenSSL was loaded from, whatever search found
// it, so the probe gets the same build the test links.
std::string LoadedFrom(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "";
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) != nullptr ? resolved : "";
}

struct ProbeRun {
  int exit_code = -1;  // negative: killed by that signal
  std::string out;
  std::string err;
  std::vector<std::string> log;  // zolt.log without time stamps
};

class TlsProbe : public testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zolt_tls_probe_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    lib_ = root_ + "/lib";
    cwd_ = root_ + "/cwd";
    ASSERT_EQ(mkdir(lib_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // A zero-length file under the library's name: the dynamic linker stops at
  // the first file it finds and rejects it as too short, so the system's
  // copy behind it stays out of reach.
  void Empty(const char* name) {
    std::ofstream(lib_ + "/" + name).close();
    struct stat st {};
    ASSERT_EQ(stat((lib_ + "/" + name).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 0);
  }

  void StubSsl() { ASSERT_EQ(symlink(ZOLT_STUB_SSL, (lib_ + "/libssl.so.3").c_str()), 0); }

  ProbeRun Run(const std::string& logging, const std::vector<std::string>& actions) {
    std::vector<std::string> env_text{"ZOLT_LOGGING=" + logging};
    std::string search = lib_;
    if (const char* inherited = getenv("LD_LIBRARY_PATH")) search += std::string(":") + inherited;
    env_text.push_back("LD_LIBRARY_PATH=" + search);
    for (const char* name :
         {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) env_text.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string probe = ZOLT_TLS_PROBE;
    std::vector<std::string> arg_text = actions;
    std::vector<char*> argv{probe.data()};
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out_path = root_ + "/stdout";
    std::string err_path = root_ + "/stderr";

    ProbeRun run;
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || chdir(cwd_.c_str()) != 0 || dup2(in, 0) < 0 ||
          dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(126);
      }
      alarm(120);  // a hung probe dies instead of hanging the suite
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0) << "fork failed";
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    run.log = Lines(utiltest::WithoutStamps(ReadFile(cwd_ + "/zolt.log")));
    return run;
  }

  std::string root_;
  std::string lib_;
  std::string cwd_;
};

// ---- A start-up that cannot bind OpenSSL ---------------------------------

struct FailedStartUp {
  const char* name;
  std::vector<const char*> empty;  // stand-ins that are zero-length files
  bool stub_ssl;                   // libssl.so.3 lacking two entry points
  const char* logging;
  const char* line;  // the one line each failed load writes
};

void PrintTo(const FailedStartUp& c, std::ostream* os) { *os << c.name; }

class TlsProbeFailedStartUp : public TlsProbe, public testing::WithParamInterface<FailedStartUp> {};

// Exactly one line per attempt, none about a later library or entry point,
// and TLS off.  The probe's own load then tries again from the start, which
// it would not do had the failed load left a load outstanding.
TEST_P(TlsProbeFailedStartUp, LeavesTlsOffAndTheNextLoadTriesAgain) {
  const FailedStartUp& c = GetParam();
  for (const char* name : c.empty) Empty(name);
  if (c.stub_ssl) StubSsl();

  ProbeRun run = Run(c.logging, {"state", "load"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "available=0\nload=0 available=0\n");
  EXPECT_EQ(run.log, (std::vector<std::string>{c.line, "probe: load", c.line}));
  EXPECT_EQ(run.err, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsProbeFailedStartUp,
    testing::Values(
        // Traces are written only at threshold 100.  SSL_write is missing as
        // well and comes later: binding stops at the first gap.
        FailedStartUp{"EntryPointMissing", {}, true, "100", kNoUseCertificate},
        // libssl.so.3 is never tried without libcrypto.so.3.
        FailedStartUp{"NoLibcrypto", {"libcrypto.so.3", "libssl.so.3"}, false, "1", kNoCrypto},
        // libcrypto.so.3 opened, libssl.so.3 missing.
        FailedStartUp{"NoLibssl", {"libssl.so.3"}, false, "1", kNoSsl}),
    [](const testing::TestParamInfo<FailedStartUp>& p) { return std::string(p.param.name); });
// clang-format on

// ---- Plain connections without OpenSSL -----------------------------------

TEST_F(TlsProbe, WithoutOpenSslPlainConnectionsWork) {
  Empty("libcrypto.so.3");
  Empty("libssl.so.3");

  ProbeRun run = Run("1", {"state", "connect:always", "connect:auto", "ask"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            // Demanding TLS fails before any connection is made.
            "available=0\n"
            "always.open=friendly 95: TLS is required but OpenSSL is not available on the client\n"
            "always.connections=0\n"
            "always.requests=\n"
            "always.failures=\n"
            // Offering TLS is skipped: no "TLS CONNECT" reaches the server.
            "auto.open=ok\n"
            "auto.tls=0\n"
            "auto.replies=ping 1 | ping 2 | ping 3\n"
            "auto.connections=1\n"
            "auto.requests=VERSION\\n3.4.0\\n | ping 1 | ping 2 | ping 3\n"
            "auto.failures=\n"
            // A server without OpenSSL refuses a TLS request and stays plain.
            "ask.answer=TLS UNAVAILABLE\n"
            "ask.tls=0\n"
            "ask.reply=still plain\n"
            "ask.connections=1\n"
            "ask.requests=TLS CONNECT | still plain\n"
            "ask.failures=\n");
  EXPECT_EQ(run.log, std::vector<std::string>{kNoCrypto});
  EXPECT_EQ(run.err, "");
}

// ---- OpenSSL installed after a failed start-up ----------------------------

TEST_F(TlsProbe, LoadAfterInstallingOpenSslBindsAndCounts) {
  const std::string crypto = LoadedFrom(reinterpret_cast<const void*>(&::ERR_get_error));
  const std::string ssl = LoadedFrom(reinterpret_cast<const void*>(&::SSL_new));
  ASSERT_NE(crypto, "");
  ASSERT_NE(ssl, "");
  Empty("libcrypto.so.3");
  Empty("libssl.so.3");

  ProbeRun run =
      Run("1", {"state", "install", lib_, crypto, ssl, "load", "load", "unload", "unload", "unload",
                "load", "load", "unload", "connect:always", "unload"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "available=0\n"
            "installed\n"
            // Opened on the first load only if the failed start-up left no
            // load outstanding; then counted, and closed by the matching
            // unload, not before.
            "load=0 available=1\n"
            "load=0 available=1\n"
            "unload available=1\n"
            "unload available=0\n"
            // An unload with none outstanding leaves no debt behind: two
            // loads and one unload keep the libraries open again.
            "unload available=0\n"
            "load=0 available=1\n"
            "load=0 available=1\n"
            "unload available=1\n"
            // The late binding carries a whole TLS connection.
            "always.open=ok\n"
            "always.tls=1\n"
            "always.replies=ping 1 | ping 2 | ping 3\n"
            "always.connections=1\n"
            "always.requests=VERSION\\n3.4.0\\n | TLS CONNECT | ping 1 | ping 2 | ping 3\n"
            "always.failures=\n"
            "unload available=0\n");
  EXPECT_EQ(run.log,
            (std::vector<std::string>{kNoCrypto, "probe: load", "probe: load", "probe: unload",
                                      "probe: unload", "probe: unload", "probe: load",
                                      "probe: load", "probe: unload", "probe: unload"}));
  EXPECT_EQ(run.err, "");
}

}  // namespace
