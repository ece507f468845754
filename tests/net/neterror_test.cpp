// SPDX-License-Identifier: MIT
// The network error table through NetError_Describe (every row, unlisted
// numbers, skipped and short outputs) and the errors NetError_Create makes
// from it: friendly where the table has a plain text, otherwise friendly or
// internal by the log threshold, which is checked in child processes since
// the threshold belongs to the whole process and only ever rises.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/alloc.h"
#include "tests/support/util_test_support.h"
#include "zolt/zolt.h"

namespace {

using utiltest::WithoutStamps;

// Shared by the ENFILE and EMFILE rows, which differ only in number and name.
constexpr char kTooMany[] =
    "There may be too many files, sockets or resources in use on your machine.";
// Passed as the operation text, so it must appear verbatim after "while executing" in the expected
// messages.
constexpr char kConnect[] =
    "connect( lsocket->sock, (const struct sockaddr *) &addr, sizeof(struct sockaddr_in) )";

// One expected row of the table; an empty text means the row has no plain text, and `level` is
// what NetError_Describe reports through its level output.
struct Row {
  int number;
  const char* name;
  int level;
  const char* text;
};

// Every row without a plain text has level 50; rows with one have level 25, except EPIPE, which
// keeps 50. The numbers ascend, and any number missing here is treated as unlisted by
// UnlistedNumbersGetTheirDecimalName.
const Row kRows[] = {
    {1, "HOST_NOT_FOUND", 50, ""},
    {2, "TRY_AGAIN", 50, ""},
    {3, "NO_RECOVERY", 50, ""},
    {4, "NO_DATA", 50, ""},
    {9, "EBADF", 50, ""},
    {11, "EAGAIN", 50, ""},
    {12, "ENOMEM", 50, ""},
    {13, "EACCES", 50, ""},
    {14, "EFAULT", 50, ""},
    {22, "EINVAL", 50, ""},
    {23, "ENFILE", 25, kTooMany},
    {24, "EMFILE", 25, kTooMany},
    {32, "EPIPE", 50, "Connection closed"},
    {71, "EPROTO", 50, ""},
    {88, "ENOTSOCK", 50, ""},
    {89, "EDESTADDRREQ", 50, ""},
    {90, "EMSGSIZE", 50, ""},
    {95, "EOPNOTSUPP", 50, ""},
    {97, "EAFNOSUPPORT", 50, ""},
    {98, "EADDRINUSE", 50, ""},
    {101, "ENETUNREACH", 25, "Target network is unreachable"},
    {104, "ECONNRESET", 25, "Connection reset by peer"},
    {105, "ENOBUFS", 25, "Output queue full"},
    {106, "EISCONN", 50, ""},
    {107, "ENOTCONN", 50, ""},
    {110, "ETIMEDOUT", 25, "Timeout from remote connection"},
    {111, "ECONNREFUSED", 25, "Connection refused"},
    {114, "EALREADY", 50, ""},
    {115, "EINPROGRESS", 50, ""},
};

// A linear search; an unknown number records a non-fatal failure and falls back to the first row,
// so the caller still builds a defined string.
const Row& RowOf(int number) {
  for (const Row& r : kRows) {
    if (r.number == number) return r;
  }
  ADD_FAILURE() << number << " is not in the table";
  return kRows[0];
}

// What an error holds, as one line, so that expectations read as a table.
std::string Describe(const Error* e) {
  // Spelled "null" so that a missing error compares equal to the "null" steps of the allocation
  // test.
  if (e == nullptr) return "null";
  // Any nonzero bFriendly counts as friendly, and systemCode is printed as stored.
  std::string s = (e->bFriendly != 0 ? "friendly " : "internal ") + std::to_string(e->id) +
                  " code " + std::to_string(e->systemCode) + " detail ";
  s += e->detail == nullptr ? "null" : "\"" + std::string(e->detail->string) + "\"";
  // A missing message prints "<no message>", which no Expect string produces, so such an error
  // always fails its comparison.
  return s + ": " + (e->message != nullptr ? e->message->string : "<no message>");
}

// `number` as systemCode holds it: unsigned, so -5 reads 4294967291.
std::string Expect(bool friendly, int id, int number, const char* detail, const std::string& msg) {
  // The cast mirrors the unsigned systemCode, so INT_MIN becomes 2147483648 and matches what
  // Describe prints.
  std::string s = (friendly ? "friendly " : "internal ") + std::to_string(id) + " code " +
                  std::to_string(static_cast<uint32_t>(number)) + " detail ";
  s += detail == nullptr ? "null" : "\"" + std::string(detail) + "\"";
  return s + ": " + msg;
}

// The message for rows with a plain text, with two spaces after the full stop; for row 111 and op
// "connect" it ends "error ECONNREFUSED (111) while executing connect)".
std::string PlainMessage(const Row& r, const std::string& op) {
  return "Encountered network error: " + std::string(r.text) + ".  (Technical information: error " +
         r.name + " (" + std::to_string(r.number) + ") while executing " + op + ")";
}

// The message for rows without a plain text; `name` comes from NetError_Describe, so 9999 reads
// "network error 9999 (9999)".
std::string BareMessage(int number, const std::string& name, const std::string& op) {
  return "Encountered network error " + std::to_string(number) + " (" + name +
         ") when executing '" + op + "'.";
}

// mkstemp replaces the X's in place and creates the file; only the descriptor is closed, and the
// caller unlinks the path.
std::string TempPath() {
  std::string path = testing::TempDir() + "zolt_neterror_test_XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

// Stamps are stripped so that comparisons do not depend on when a line was written.
std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return WithoutStamps(text.str());
}

// Whether `text` is `pattern` with each '#' standing for a run of digits.
bool MatchesWithNumbers(const std::string& text, const std::string& pattern) {
  // `t` walks the text once while the pattern is walked character by character; "util:#\n" matches
  // "util:42\n" but not "util:\n".
  size_t t = 0;
  for (char c : pattern) {
    if (c != '#') {
      if (t >= text.size() || text[t] != c) return false;
      t++;
      continue;
    }
    size_t start = t;
    while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) t++;
    // A '#' needs at least one digit; an empty run fails.
    if (t == start) return false;
  }
  // The whole text must be used up, so an extra log line fails, and an empty pattern matches only
  // an empty text.
  return t == text.size();
}

// Runs `body` in a child process with the log in a file of its own and
// returns what the body wrote to `out`.
std::string InChild(const std::function<void(std::string& out)>& body) {
  // The pipe carries the child's report back; the log cannot, because the child writes it to a
  // file of its own.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::string log = TempPath();
  // Flushed before the fork so that stdio output still buffered is not written a second time by
  // the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The child logs to its own file so that its lines never reach the fixture's log; exit codes 2
    // and 3 tell a failed log path from a failed write.
    if (Log_SetPath(log.c_str()) != ZOLT_ERR_OK) _exit(2);
    std::string out;
    body(out);
    // Loops because write may take fewer bytes than asked.
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    // _exit skips exit handlers and the test framework's teardown in the child.
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child's end is closed at its
  // exit.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = -1;
  // Reaps the child; any nonzero exit, including 2 or 3 from above, fails the test.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  unlink(log.c_str());
  return out;
}

// Each test logs to a fresh temporary file, and TearDown insists that every log line and every
// registered error was consumed.
class NetErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = TempPath();
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }
  void TearDown() override {
    // Disarms allocation failure first, so that a test that stopped early does not leave the
    // checks below failing their own allocations.
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(Take(), "") << "unexpected log lines";
    EXPECT_EQ(ErrorStore_Count(), 0u) << "errors left in the store";
    // The log is detached before its file is unlinked.
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    unlink(path_.c_str());
  }
  // Truncating after each read means the next Take sees only lines written since.
  std::string Take() const {
    std::string text = ReadLog(path_);
    EXPECT_EQ(truncate(path_.c_str(), 0), 0);
    return text;
  }

  std::string path_;
};

// The level starts at -7 so that a level never written cannot pass for a real one.
TEST_F(NetErrorTest, DescribesEveryRow) {
  for (const Row& r : kRows) {
    char name[128], text[256];
    int level = -7;
    NetError_Describe(r.number, name, sizeof name, text, sizeof text, &level);
    EXPECT_STREQ(name, r.name) << r.number;
    EXPECT_STREQ(text, r.text) << r.number;
    EXPECT_EQ(level, r.level) << r.number;
  }
}

// Checks every unlisted number from -5 to 200 plus the extremes: the name is the decimal number,
// the "untouched" text is emptied, and the level is 50.
TEST_F(NetErrorTest, UnlistedNumbersGetTheirDecimalName) {
  std::set<int> listed;
  for (const Row& r : kRows) listed.insert(r.number);
  std::vector<int> numbers = {9999, INT_MAX, INT_MIN, -1000000};
  for (int n = -5; n <= 200; n++) {
    if (listed.count(n) == 0) numbers.push_back(n);
  }
  for (int n : numbers) {
    char name[64], text[64] = "untouched";
    int level = -7;
    NetError_Describe(n, name, sizeof name, text, sizeof text, &level);
    EXPECT_EQ(std::string(name), std::to_string(n));
    EXPECT_STREQ(text, "") << n;
    EXPECT_EQ(level, 50) << n;
  }
}

// Each reset fills both buffers with '#', so any byte written outside what is expected shows up.
TEST_F(NetErrorTest, NullOutputsAreSkipped) {
  char name[64], text[64];
  int level = -7;
  auto reset = [&] {
    memset(name, '#', sizeof name);
    memset(text, '#', sizeof text);
    level = -7;
  };
  const std::string untouched(sizeof name, '#');

  reset();
  NetError_Describe(111, name, sizeof name, nullptr, 0, nullptr);
  EXPECT_STREQ(name, "ECONNREFUSED");
  // "ECONNREFUSED" is 12 characters, so the terminator sits at index 12 and every byte from 13 on
  // must still be '#'.
  EXPECT_EQ(std::string(name + 13, sizeof name - 13), untouched.substr(13));

  reset();
  NetError_Describe(111, nullptr, 0, text, sizeof text, nullptr);
  EXPECT_STREQ(text, "Connection refused");

  reset();
  // The level is written even when both text outputs are null: 50 for an unlisted number, 25 for
  // EMFILE.
  NetError_Describe(9999, nullptr, 0, nullptr, 0, &level);
  EXPECT_EQ(level, 50);
  NetError_Describe(24, nullptr, 0, nullptr, 0, &level);
  EXPECT_EQ(level, 25);

  // A size of zero leaves no room even for the terminator.
  reset();
  // Non-null buffers with size 0 must not be written at all, for listed and unlisted numbers
  // alike.
  NetError_Describe(111, name, 0, text, 0, &level);
  NetError_Describe(9999, name, 0, text, 0, &level);
  EXPECT_EQ(std::string(name, sizeof name), untouched);
  EXPECT_EQ(std::string(text, sizeof text), untouched);
}

// Each output keeps size minus one characters and a terminator: 12 of "ECONNREFUSED" fit in 13, 11
// in 12, and a size of 1 gives an empty string.
TEST_F(NetErrorTest, OutputsAreCutToTheirBuffers) {
  struct Case {
    int number;
    size_t nameSize, textSize;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {111, 13, 19, "ECONNREFUSED", "Connection refused"},  // exact fit
      {111, 12, 18, "ECONNREFUSE", "Connection refuse"},
      {111, 5, 1, "ECON", ""},
      {101, 1, 10, "", "Target ne"},
      {23, 4, 20, "ENF", "There may be too ma"},
      // The decimal name of an unlisted number is cut like any other.
      {9999, 3, 5, "99", ""},
      {116, 4, 5, "116", ""},
      {116, 3, 5, "11", ""},
      {-5, 2, 5, "-", ""},
      {INT_MIN, 12, 5, "-2147483648", ""},
      {INT_MIN, 11, 5, "-214748364", ""},
  };
  // Buffers are prefilled with '#' so that the byte-by-byte check after the strings catches any
  // write past the given size.
  for (const Case& c : cases) {
    char name[64], text[64];
    memset(name, '#', sizeof name);
    memset(text, '#', sizeof text);
    NetError_Describe(c.number, name, c.nameSize, text, c.textSize, nullptr);
    EXPECT_STREQ(name, c.name) << c.number << " in " << c.nameSize;
    EXPECT_STREQ(text, c.text) << c.number << " in " << c.textSize;
    // Nothing beyond the buffer.
    for (size_t i = c.nameSize; i < sizeof name; i++) ASSERT_EQ(name[i], '#') << c.number;
    for (size_t i = c.textSize; i < sizeof text; i++) ASSERT_EQ(text[i], '#') << c.number;
  }
}

// Rows with a plain text give friendly errors at any threshold; this
// process's threshold is below every row's level.
TEST_F(NetErrorTest, PlainTextRowsGiveFriendlyErrors) {
  // Guards the premise of this test: with the threshold below 25, only the plain text can make
  // these errors friendly.
  ASSERT_LT(Log_GetLevel(), 25);
  int ref = Error_Register(NetError_Create(111, kConnect));
  // Friendly id 998, the number as the code, and the plain text as the detail.
  EXPECT_EQ(Describe(Error_Lookup(ref)),
            "friendly 998 code 111 detail \"Connection refused\": Encountered network error: "
            "Connection refused.  (Technical information: error ECONNREFUSED (111) while "
            "executing connect( lsocket->sock, (const struct sockaddr *) &addr, sizeof(struct "
            "sockaddr_in) ))");
  Error_Discard(ref);

  ref = Error_Register(NetError_Create(32, "send(packet) in LinkSocket_Write"));
  EXPECT_EQ(Describe(Error_Lookup(ref)),
            "friendly 998 code 32 detail \"Connection closed\": Encountered network error: "
            "Connection closed.  (Technical information: error EPIPE (32) while executing "
            "send(packet) in LinkSocket_Write)");
  Error_Discard(ref);

  for (const Row& r : kRows) {
    // Rows without a plain text are covered by BareRowsFollowTheThreshold.
    if (r.text[0] == '\0') continue;
    // Created without registering, so it is destroyed directly instead of discarded.
    Error* e = NetError_Create(r.number, "recv in safe_read");
    EXPECT_EQ(Describe(e),
              Expect(true, 998, r.number, r.text, PlainMessage(r, "recv in safe_read")));
    if (e != nullptr) Error_Destroy(e);
  }
}

// Zero yields no error, and registering a null error gives ZOLT_ERR_NOMEM, so a create for zero
// registers as out of memory.
TEST_F(NetErrorTest, NumberZeroGivesNoError) {
  EXPECT_EQ(NetError_Create(0, "recv in safe_read"), nullptr);
  EXPECT_EQ(Error_Register(nullptr), ZOLT_ERR_NOMEM);
  EXPECT_EQ(Error_Register(NetError_Create(0, "gethostbyname")), ZOLT_ERR_NOMEM);
}

// Rows without a plain text, at thresholds around their level 50; each line
// of the child's report is one created error.
TEST_F(NetErrorTest, BareRowsFollowTheThreshold) {
  // The thresholds ascend, since they are only ever raised, and they straddle the bare rows' level
  // 50: below it errors are internal 999, at or above it friendly 998.
  const int thresholds[] = {-1, 0, 49, 50, 100};
  struct Probe {
    int number;
    const char* op;
  };
  // Two unlisted numbers, two bare rows, and row 101 as the plain-text control.
  const Probe probes[] = {{9999, "select or poll in LinkSocket_Poll"},
                          {1, "gethostbyname"},
                          {88, "socket(AF_INET,SOCK_STREAM,0) in LinkSocket_Connect"},
                          {-5, "recv in safe_read"},
                          {101, "recv in safe_read"}};

  std::string report = InChild([&](std::string& out) {
    unsetenv("ZOLT_DEBUG");
    unsetenv("ZOLT_LOGGING");
    Log_Write(100, "settles the threshold from the environment");
    for (int t : thresholds) {
      Log_RaiseLevel(t);
      // Reports the threshold actually in force, so that a raise which had no effect shows up as a
      // mismatch.
      out += "threshold " + std::to_string(Log_GetLevel()) + "\n";
      for (const Probe& p : probes) {
        int ref = Error_Register(NetError_Create(p.number, p.op));
        out += Describe(Error_Lookup(ref)) + "\n";
        Error_Discard(ref);
      }
    }
  });

  std::string expected;
  for (int t : thresholds) {
    expected += "threshold " + std::to_string(t) + "\n";
    // Friendly once the threshold reaches level 50.
    bool friendly = t >= 50;
    for (const Probe& p : probes) {
      if (p.number == 101) {  // a plain text wins at any threshold
        expected += Expect(true, 998, 101, "Target network is unreachable",
                           PlainMessage(RowOf(101), p.op)) +
                    "\n";
        continue;
      }
      char name[32];
      // Gives the decimal name for unlisted numbers, e.g. "-5" for -5, as NetError_Create uses it.
      NetError_Describe(p.number, name, sizeof name, nullptr, 0, nullptr);
      expected += Expect(friendly, friendly ? 998 : 999, p.number, nullptr,
                         BareMessage(p.number, name, p.op)) +
                  "\n";
    }
  }
  // The first line of each kind spelled out, not built from the helpers.
  EXPECT_NE(expected.find("internal 999 code 9999 detail null: Encountered network error 9999 "
                          "(9999) when executing 'select or poll in LinkSocket_Poll'."),
            std::string::npos);
  EXPECT_NE(expected.find("friendly 998 code 9999 detail null: Encountered network error 9999 "
                          "(9999) when executing 'select or poll in LinkSocket_Poll'."),
            std::string::npos);
  // Each line of the child's report must match in order, one per probe under each threshold.
  EXPECT_EQ(report, expected);
}

// Out of memory at each allocation in turn, as the error and String code
// report it: first no error at all, then an error that only lacks its
// detail, then the complete error.  Nothing leaks on any path.
TEST_F(NetErrorTest, AllocationFailuresGiveNullOrErrorWithoutDetail) {
  // The standard error text when the message cannot be built; it shows the unformatted template.
  const std::string no_description =
      "Unable to generate ZOLT error description 'Encountered network error: %s.  (Technical "
      "information: error %s (%d) while executing %s)'\n";
  const std::string whole = PlainMessage(RowOf(111), kConnect);
  struct Step {
    std::string error, log_pattern, err;
  };
  // Step i fails allocation i + 1; the last step fails none, since NetError_Create makes only five
  // allocations here.
  const Step steps[] = {
      {"null", "Unable to allocate Error error\n", ""},
      {"null", "Unable to allocate String ps\n", no_description},
      {"null", "", no_description},
      {Expect(true, 998, 111, nullptr, whole), "Unable to allocate String ps\n", ""},
      // The text buffer of the detail: its size is the plain text's and a
      // terminator.
      {Expect(true, 998, 111, nullptr, whole), "Unable to malloc 19 bytes at util:#\n",
       "ERROR: malloc failed!\n"},
      {Expect(true, 998, 111, "Connection refused", whole), "", ""},
  };
  // Tracking counts live blocks so that each path can be checked for leaks.
  zolt::AllocTest_Track(true);
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE("allocation " + std::to_string(i + 1));
    zolt::AllocTest_FailAt(i + 1);
    testing::internal::CaptureStderr();
    Error* e = NetError_Create(111, kConnect);
    std::string err = testing::internal::GetCapturedStderr();
    // The armed failure must fire on every step but the last.
    EXPECT_EQ(zolt::AllocTest_Fired(), i + 1 < std::size(steps));
    // Disarmed before the checks so that only the create under test sees the failure.
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(Describe(e), steps[i].error);
    std::string log = Take();
    // The '#' in a pattern absorbs the source line number in the malloc message.
    EXPECT_TRUE(MatchesWithNumbers(log, steps[i].log_pattern)) << log;
    EXPECT_EQ(err, steps[i].err);
    if (e != nullptr) Error_Destroy(e);
    // Whichever allocation failed, nothing the create allocated may outlive Error_Destroy.
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0);
  }
  zolt::AllocTest_Track(false);
}

}  // namespace
