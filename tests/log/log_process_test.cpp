// SPDX-License-Identifier: MIT
// Log behaviour decided by the environment and by the first log call of a
// process.  Every case runs the probe program in a process of its own, in a
// fresh working directory, with exactly the environment the case names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "log_support.h"
#include "zolt/zolt.h"

namespace {

using zolt_test::LineShape;
using zolt_test::LogLinesAre;

struct ProbeRun {
  int exit_code = -1;  // negative: killed by that signal
  std::string out;
  std::string err;
  time_t from = 0;
  time_t to = 0;
};

// Runs the probe in <tmp>/cwd; "@TMP@" in an environment value stands for
// the case's scratch directory.  A umask given to Run is the probe's own;
// otherwise it inherits the test's.
class LogProcess : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp_.Join("elsewhere").c_str(), 0700), 0);
  }

  std::string Expand(std::string text) const {
    for (size_t at; (at = text.find("@TMP@")) != std::string::npos;) {
      text.replace(at, 5, tmp_.path());
    }
    return text;
  }

  ProbeRun Run(const std::vector<std::string>& env, const std::vector<std::string>& actions,
               int mask = -1) {
    std::vector<std::string> env_text;
    for (const std::string& e : env) env_text.push_back(Expand(e));
    // Keep the local time zone and any sanitizer settings of the caller.
    for (const char* name :
         {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) env_text.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string probe = ZOLT_LOG_PROBE;
    std::vector<std::string> arg_text = actions;
    std::vector<char*> argv{probe.data()};
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out_path = tmp_.Join("stdout");
    std::string err_path = tmp_.Join("stderr");

    ProbeRun run;
    run.from = zolt_test::WallSeconds();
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
      if (mask >= 0) umask(static_cast<mode_t>(mask));
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0) << "fork failed";
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    run.to = zolt_test::WallSeconds();
    zolt_test::ReadWholeFile(out_path, &run.out);
    zolt_test::ReadWholeFile(err_path, &run.err);
    return run;
  }

  std::string Log(const std::string& name = "zolt.log") const {
    std::string content;
    EXPECT_TRUE(zolt_test::ReadWholeFile(cwd_ + "/" + name, &content)) << "no log file " << name;
    return content;
  }

  zolt_test::TempDir tmp_;
  std::string cwd_ = tmp_.Join("cwd");
};

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Failure messages name the case rather than dumping its bytes.
template <typename Case>
void PrintCase(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<std::string> Messages(const std::vector<int>& levels) {
  std::vector<std::string> texts;
  for (int level : levels) texts.push_back("level " + std::to_string(level));
  return texts;
}

// ---- Settling the threshold from the environment -------------------------

struct EnvCase {
  const char* name;
  std::vector<std::string> env;
  std::string log_path;  // relative to the working directory, or "@TMP@/..."; empty: none
  std::vector<int> written;
  int threshold;
  bool debug;  // thread identity in the prefix, every line echoed to stderr
};

void PrintTo(const EnvCase& c, std::ostream* os) { PrintCase(c, os); }

class LogEnvironment : public LogProcess, public testing::WithParamInterface<EnvCase> {};

TEST_P(LogEnvironment, SettlesThresholdPathAndEchoAtFirstCall) {
  const EnvCase& c = GetParam();
  ProbeRun run = Run(c.env, {"tid", "get", "write:0", "write:1", "write:25", "write:26", "write:50",
                             "write:51", "write:100", "write:101", "get"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // Nothing is settled before the first log call.
  ASSERT_EQ(run.out.rfind("tid 0x", 0), 0u) << run.out;
  size_t eol = run.out.find('\n');
  std::string tid = run.out.substr(4, eol - 4);
  EXPECT_EQ(run.out.substr(eol + 1), "level -1\nlevel " + std::to_string(c.threshold) + "\n");

  LineShape shape{c.debug, c.debug ? tid : "", run.from, run.to};
  std::vector<std::string> expected_cwd;
  if (!c.log_path.empty() && c.log_path.rfind("@TMP@", 0) != 0) expected_cwd.push_back(c.log_path);
  EXPECT_EQ(zolt_test::ListDir(cwd_), expected_cwd);
  std::string content;
  if (c.log_path.empty()) {
    // The file cannot be opened: lines are lost, the echo still shows them.
    EXPECT_TRUE(LogLinesAre(run.err, Messages(c.written), shape));
  } else {
    std::string path = c.log_path[0] == '@' ? Expand(c.log_path) : cwd_ + "/" + c.log_path;
    ASSERT_TRUE(zolt_test::ReadWholeFile(path, &content)) << path;
    EXPECT_TRUE(LogLinesAre(content, Messages(c.written), shape));
    EXPECT_EQ(run.err, c.debug ? content : "");
  }
}

const std::vector<int> kUpTo0 = {0};
const std::vector<int> kUpTo25 = {0, 1, 25};
const std::vector<int> kUpTo50 = {0, 1, 25, 26, 50};
const std::vector<int> kUpTo100 = {0, 1, 25, 26, 50, 51, 100};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LogEnvironment,
    testing::Values(
        EnvCase{"NoVariables", {}, "zolt.log", kUpTo0, 0, false},
        EnvCase{"Logging50", {"ZOLT_LOGGING=50"}, "zolt.log", kUpTo50, 50, false},
        EnvCase{"LoggingNotANumber", {"ZOLT_LOGGING=abc"}, "zolt.log", kUpTo0, 0, false},
        EnvCase{"LoggingLeadingNumber", {"ZOLT_LOGGING=25abc"}, "zolt.log", kUpTo25, 25, false},
        EnvCase{"Debug1", {"ZOLT_DEBUG=1"}, "zolt.log", kUpTo100, 100, true},
        EnvCase{"Debug1BeatsLogging", {"ZOLT_DEBUG=1", "ZOLT_LOGGING=25"}, "zolt.log",
                kUpTo100, 100, true},
        EnvCase{"DebugPath", {"ZOLT_DEBUG=@TMP@/elsewhere/x.log"}, "@TMP@/elsewhere/x.log",
                kUpTo100, 100, true},
        EnvCase{"Debug01IsAPath", {"ZOLT_DEBUG=01"}, "01", kUpTo100, 100, true},
        EnvCase{"DebugPathUnwritable", {"ZOLT_DEBUG=@TMP@/missing/x.log"}, "", kUpTo100, 100, true},
        EnvCase{"DebugEmptyIgnored", {"ZOLT_DEBUG="}, "zolt.log", kUpTo0, 0, false},
        EnvCase{"DebugEmptyLogging50", {"ZOLT_DEBUG=", "ZOLT_LOGGING=50"}, "zolt.log",
                kUpTo50, 50, false}),
    CaseName<EnvCase>);
// clang-format on

// ---- The level setters against the environment ---------------------------

struct LevelCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> actions;
  std::string out;  // what the "get" actions print
  std::vector<int> written;
  bool thread;
};

void PrintTo(const LevelCase& c, std::ostream* os) { PrintCase(c, os); }

class LogLevels : public LogProcess, public testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevels, SettersAndEnvironmentCombine) {
  const LevelCase& c = GetParam();
  ProbeRun run = Run(c.env, c.actions);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(LogLinesAre(Log(), Messages(c.written), {c.thread, "", run.from, run.to}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLevels,
    testing::Values(LevelCase{"RaiseBeforeFirstCallBeatsLogging25",
                              {"ZOLT_LOGGING=25"},
                              {"raise:100", "get", "write:100", "write:101", "get"},
                              "level 100\nlevel 100\n",
                              {100},
                              true},
                    LevelCase{"LoggingRaisesDefault",
                              {"ZOLT_LOGGING=25"},
                              {"default:10", "get", "write:25", "write:26", "get"},
                              "level 10\nlevel 25\n",
                              {25},
                              false},
                    LevelCase{"EnvironmentNeverLowersDefault",
                              {},
                              {"default:50", "write:50", "write:51", "get"},
                              "level 50\n",
                              {50},
                              false},
                    LevelCase{"DefaultIgnoredAfterFirstRaise",
                              {},
                              {"raise:30", "default:80", "get", "write:30", "write:31"},
                              "level 30\n",
                              {30},
                              false},
                    LevelCase{"FirstRaiseSetsExactly",
                              {},
                              {"default:50", "raise:5", "get", "write:5", "write:6"},
                              "level 5\n",
                              {5},
                              false},
                    LevelCase{"LaterRaisesOnlyRaise",
                              {},
                              {"raise:30", "raise:10", "get", "raise:60", "get", "write:60"},
                              "level 30\nlevel 60\n",
                              {60},
                              false},
                    // The environment is read once: a default set after the first call
                    // still applies and is not raised again.
                    LevelCase{"DefaultAfterFirstCallApplies",
                              {"ZOLT_LOGGING=50"},
                              {"write:50", "default:0", "get", "write:50", "write:0"},
                              "level 0\n",
                              {50, 0},
                              false}),
    CaseName<LevelCase>);

// ---- Echo to standard output ----------------------------------------------

TEST_F(LogProcess, EchoToStdoutCopiesWrittenLinesWhileOn) {
  ProbeRun run = Run({}, {"echo:1", "write:0", "write:25", "echo:0", "write:0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string content = Log();
  ASSERT_TRUE(LogLinesAre(content, {"level 0", "level 0"}, {false, "", run.from, run.to}));
  EXPECT_EQ(run.out, content.substr(0, content.find('\n') + 1));
  EXPECT_EQ(run.err, "");
}

TEST_F(LogProcess, EchoToStdoutAndDebugEchoBothCopyTheLine) {
  ProbeRun run = Run({"ZOLT_DEBUG=1"}, {"echo:1", "write:100"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string content = Log();
  EXPECT_TRUE(LogLinesAre(content, {"level 100"}, {true, "", run.from, run.to}));
  EXPECT_EQ(run.out, content);
  EXPECT_EQ(run.err, content);
}

// A handler takes the lines in place of the file; the environment settles
// the threshold, the prefix and the echo as before, and no file is created.
TEST_F(LogProcess, EnvironmentStillRulesLinesSentToAHandler) {
  struct Case {
    std::string env;
    std::vector<std::string> actions;
    std::vector<int> levels;  // of the lines the handler must receive
    bool debug;
  };
  const Case cases[] = {
      {"ZOLT_LOGGING=25", {"handler:1", "write:50", "write:25", "write:0"}, {25, 0}, false},
      {"ZOLT_DEBUG=1", {"handler:1", "write:100", "write:101"}, {100}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    ProbeRun run = Run({c.env}, c.actions);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Each call was "handler <level> [<line>]"; rebuild the lines from them.
    std::string lines;
    std::vector<int> levels;
    for (size_t start = 0; start < run.out.size();) {
      size_t end = run.out.find("]\n", start);
      ASSERT_NE(end, std::string::npos) << run.out;
      int level = -1;
      int used = 0;
      ASSERT_EQ(sscanf(run.out.c_str() + start, "handler %d [%n", &level, &used), 1) << run.out;
      levels.push_back(level);
      lines += run.out.substr(start + static_cast<size_t>(used),
                              end - start - static_cast<size_t>(used)) +
               "\n";
      start = end + 2;
    }
    EXPECT_EQ(levels, c.levels);
    std::vector<int> written = c.levels;
    EXPECT_TRUE(LogLinesAre(lines, Messages(written), {c.debug, "", run.from, run.to}));
    EXPECT_EQ(run.err, c.debug ? lines : "");
    EXPECT_FALSE(zolt_test::FileExists(cwd_ + "/zolt.log"));
  }
}

// ---- Cutting an oversized file ---------------------------------------------

struct TrimCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> setup;  // probe actions before the first line
  size_t size;                     // bytes of the prepared zolt.log
  size_t plain_from;               // no line feeds from here to the last byte
  std::vector<size_t> extra_lfs;   // offsets forced to be line feeds
  long kept;                       // bytes kept after the cut; -1: not cut
  bool truncation_line;
  int writes;  // level-0 lines written after the setup
};

// Lines of 100 bytes ("prepared line NNNNNN ----...\n"), line feeds at
// offsets 99, 199, ...; the last byte is always a line feed.
std::string PreparedLog(const TrimCase& c) {
  std::string text;
  for (int i = 0; text.size() < c.size; i++) {
    char head[32];
    snprintf(head, sizeof head, "prepared line %06d ", i);
    std::string line = head;
    line.resize(99, '-');
    text += line + "\n";
  }
  text.resize(c.size);
  for (size_t i = c.plain_from; i < c.size; i++) {
    if (text[i] == '\n') text[i] = '-';
  }
  for (size_t at : c.extra_lfs) text[at] = '\n';
  text.back() = '\n';
  return text;
}

void PrintTo(const TrimCase& c, std::ostream* os) { PrintCase(c, os); }

class LogTrim : public LogProcess, public testing::WithParamInterface<TrimCase> {};

TEST_P(LogTrim, FirstWrittenLineCutsOversizedFile) {
  const TrimCase& c = GetParam();
  std::string prepared = PreparedLog(c);
  ASSERT_EQ(prepared.size(), c.size);
  zolt_test::WriteWholeFile(cwd_ + "/zolt.log", prepared);
  struct stat before {};
  ASSERT_EQ(stat((cwd_ + "/zolt.log").c_str(), &before), 0);
  std::vector<std::string> actions = c.setup;
  for (int i = 0; i < c.writes; i++) actions.push_back("write:0");
  ProbeRun run = Run(c.env, actions);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // Cut or not, it is still the same file, and nothing was made beside it.
  struct stat after {};
  ASSERT_EQ(stat((cwd_ + "/zolt.log").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(zolt_test::ListDir(cwd_), std::vector<std::string>{"zolt.log"});

  std::string content = Log();
  size_t keep_from = c.kept < 0 ? 0 : c.size - static_cast<size_t>(c.kept);
  std::string expected_head = prepared.substr(keep_from);
  ASSERT_GE(content.size(), expected_head.size());
  EXPECT_TRUE(content.compare(0, expected_head.size(), expected_head) == 0)
      << "expected the file to begin with the last " << expected_head.size()
      << " bytes of the prepared " << c.size << "; it is now " << content.size() << " bytes";
  std::vector<std::string> added;
  if (c.truncation_line) {
    added.push_back("Logfile truncated from " + std::to_string(c.size) + " bytes to " +
                    std::to_string(c.kept) + " bytes");
  }
  for (int i = 0; i < c.writes; i++) added.push_back("level 0");
  EXPECT_TRUE(
      LogLinesAre(content.substr(expected_head.size()), added, {false, "", run.from, run.to}));
}

constexpr size_t kNone = static_cast<size_t>(-1);

// With the default 128 KiB limit the cut looks for a line start in the last
// 65,536 bytes; 131,073 - 65,536 = 65,537 is the first byte examined.  With
// a 2 KiB limit the window is the last 1,024 bytes of 2,049, from 1,025.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTrim,
    testing::Values(
        // A line feed just before the window is not a line start inside it;
        // the next one is at 65,599.
        TrimCase{"DefaultLimitCutsAfterFirstLineFeedInWindow", {"ZOLT_LOGGING=25"}, {},
                 131073, kNone, {65536}, 131073 - 65600, true, 1},
        TrimCase{"NoTruncationLineBelowLevel25", {"ZOLT_LOGGING=24"}, {},
                 131073, kNone, {65536}, 131073 - 65600, false, 1},
        TrimCase{"LineFeedOnFirstByteOfWindow", {"ZOLT_LOGGING=25"}, {},
                 131073, kNone, {65537}, 65535, true, 1},
        TrimCase{"ExactlyAtLimitNotCut", {"ZOLT_LOGGING=25"}, {},
                 131072, kNone, {}, -1, false, 1},
        // Only the file's final line feed lies in the window: nothing follows
        // it, so there is no line to keep and the file stays.
        TrimCase{"NoLineStartInWindowNotCut", {"ZOLT_LOGGING=25"}, {},
                 131073, 60000, {}, -1, false, 1},
        TrimCase{"MaxSizeZeroMeansTwoKiB", {"ZOLT_LOGGING=25"}, {"maxsize:0"},
                 2049, kNone, {}, 2049 - 1100, true, 1},
        TrimCase{"MaxSizeNegativeMeansTwoKiB", {"ZOLT_LOGGING=25"}, {"maxsize:-5"},
                 2049, kNone, {}, 2049 - 1100, true, 1},
        TrimCase{"TwoKiBExactlyAtLimitNotCut", {"ZOLT_LOGGING=25"}, {"maxsize:0"},
                 2048, kNone, {}, -1, false, 1},
        TrimCase{"MaxSizeThreeKiBKeeps2049", {"ZOLT_LOGGING=25"}, {"maxsize:3"},
                 2049, kNone, {}, -1, false, 1},
        TrimCase{"MaxSizeThreeKiBCuts3073", {"ZOLT_LOGGING=25"}, {"maxsize:3"},
                 3073, kNone, {}, 3073 - 1600, true, 1},
        // The size is checked at most once a minute: the lines that follow
        // take the file past its limit again and it stays uncut.
        TrimCase{"OnlyFirstLineChecksSize", {}, {"maxsize:0"},
                 2049, kNone, {}, 2049 - 1100, false, 60}),
    CaseName<TrimCase>);
// clang-format on

// Each allocation of the first line's write fails in turn.  Whatever fails,
// the file is either as it was or cut exactly where it should be; when the
// trim cannot have the memory for the kept part the file stays whole and
// the line is still written after it.
TEST_F(LogProcess, TrimWithoutMemoryLeavesFileWhole) {
  TrimCase c{"", {"ZOLT_LOGGING=25"}, {"maxsize:0"}, 2049, kNone, {}, 2049 - 1100, true, 1};
  const std::string prepared = PreparedLog(c);
  const std::string kept = prepared.substr(1100);
  const std::string truncated = "Logfile truncated from 2049 bytes to 949 bytes";
  const std::string no_memory = "INSUFFICIENT FREE MEMORY TO MAINTAIN LOGFILE";
  int uncut = 0;
  bool completed = false;
  for (int k = 1; k <= 50 && !completed; k++) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    zolt_test::WriteWholeFile(cwd_ + "/zolt.log", prepared);
    ProbeRun run = Run(c.env, {"maxsize:0", "failalloc:" + std::to_string(k), "trywrite:0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    int status = -1;
    int fired = -1;
    ASSERT_EQ(sscanf(run.out.c_str(), "status %d fired %d", &status, &fired), 2) << run.out;
    LineShape shape{false, "", run.from, run.to};
    std::string content = Log();
    EXPECT_EQ(zolt_test::ListDir(cwd_), std::vector<std::string>{"zolt.log"});
    if (fired == 0) {
      completed = true;
      EXPECT_EQ(status, 0);
      ASSERT_EQ(content.compare(0, kept.size(), kept), 0) << content;
      EXPECT_TRUE(LogLinesAre(content.substr(kept.size()), {truncated, "level 0"}, shape));
    } else if (status != 0) {
      // No memory for the line itself: nothing happens at all.
      EXPECT_EQ(status, ZOLT_ERR_NOMEM);
      EXPECT_EQ(content, prepared);
    } else if (content.compare(0, prepared.size(), prepared) == 0) {
      uncut++;
      EXPECT_TRUE(LogLinesAre(content.substr(prepared.size()), {"level 0"}, shape));
    } else {
      // Cut; a failure while a later line was built leaves that line
      // missing or replaced by the fixed text, never the file half cut.
      ASSERT_EQ(content.compare(0, kept.size(), kept), 0) << content;
      std::string rest = content.substr(kept.size());
      ASSERT_FALSE(rest.empty());
      for (size_t start = 0; start < rest.size();) {
        size_t end = rest.find('\n', start);
        ASSERT_NE(end, std::string::npos) << rest;
        std::string line = rest.substr(start, end + 1 - start);
        start = end + 1;
        EXPECT_TRUE(line == no_memory + "\n" || LogLinesAre(line, {truncated}, shape) ||
                    LogLinesAre(line, {"level 0"}, shape))
            << line;
      }
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(uncut, 1) << "no failure reached the trim's own allocation";
}

// ---- Cutting the file where it is ------------------------------------------

enum class Planted { kNothing, kSymlinkToVictim, kDirectory };

struct InPlaceCase {
  const char* name;
  bool via_symlink;     // zolt.log is a symlink to elsewhere/real.log
  mode_t mode;          // of the log file
  bool read_only_dirs;  // cwd and elsewhere are 0555 while the probe runs
  Planted planted;      // what waits at zolt.log.trim
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { PrintCase(c, os); }

// Makes directories read-only while it lives, then gives them back 0700 so
// the scratch tree can be removed.
class ReadOnlyDirs {
 public:
  explicit ReadOnlyDirs(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {
    for (const std::string& d : dirs_) EXPECT_EQ(chmod(d.c_str(), 0555), 0) << d;
  }
  ~ReadOnlyDirs() {
    for (const std::string& d : dirs_) chmod(d.c_str(), 0700);
  }
  ReadOnlyDirs(const ReadOnlyDirs&) = delete;
  ReadOnlyDirs& operator=(const ReadOnlyDirs&) = delete;

 private:
  std::vector<std::string> dirs_;
};

class LogTrimInPlace : public LogProcess, public testing::WithParamInterface<InPlaceCase> {};

// The log that is cut is the very file that was there: the same inode, mode
// and owner, reached through the same symlink, in a directory that gained
// nothing, with whatever sits at "<log>.trim" untouched.  Root ignores
// directory permissions, so there the inode and the listings are what show
// that no file was made and renamed over the log; as root the log also
// belongs to another user, so that a file made in its place would show by
// its owner.
TEST_P(LogTrimInPlace, CutsTheLogFileItself) {
  const InPlaceCase& c = GetParam();
  TrimCase shape{"", {"ZOLT_LOGGING=25"}, {"maxsize:0"}, 2049, kNone, {}, 2049 - 1100, true, 1};
  const std::string prepared = PreparedLog(shape);
  const std::string elsewhere = tmp_.Join("elsewhere");
  const std::string link = cwd_ + "/zolt.log";
  const std::string real = c.via_symlink ? elsewhere + "/real.log" : link;
  const std::string trim = cwd_ + "/zolt.log.trim";
  const std::string victim = elsewhere + "/victim";
  const std::string victim_text = "another file's own text\n";

  zolt_test::WriteWholeFile(real, prepared);
  ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
  zolt_test::WriteWholeFile(victim, victim_text);
  if (c.via_symlink) {
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  }
  if (c.planted == Planted::kSymlinkToVictim) {
    ASSERT_EQ(symlink(victim.c_str(), trim.c_str()), 0);
  }
  if (c.planted == Planted::kDirectory) {
    ASSERT_EQ(mkdir(trim.c_str(), 0755), 0);
  }
  if (geteuid() == 0 && chown(real.c_str(), 65534, 65534) != 0) {
    // A container's root may be refused other owners; the other checks stand.
  }
  struct stat before {};
  ASSERT_EQ(stat(real.c_str(), &before), 0);
  const std::vector<std::string> cwd_names = zolt_test::ListDir(cwd_);
  const std::vector<std::string> elsewhere_names = zolt_test::ListDir(elsewhere);

  ProbeRun run;
  {
    ReadOnlyDirs guard(c.read_only_dirs ? std::vector<std::string>{cwd_, elsewhere}
                                        : std::vector<std::string>{});
    if (c.read_only_dirs && geteuid() != 0) {
      ASSERT_NE(mkdir((cwd_ + "/probe").c_str(), 0700), 0) << "cwd is not read-only";
    }
    run = Run(shape.env, {"maxsize:0", "write:0"});
  }
  ASSERT_EQ(run.exit_code, 0) << run.err;

  std::string content;
  ASSERT_TRUE(zolt_test::ReadWholeFile(real, &content));
  const std::string kept = prepared.substr(1100);
  ASSERT_EQ(content.compare(0, kept.size(), kept), 0)
      << "not cut to the newest lines; now " << content.size() << " bytes";
  EXPECT_TRUE(LogLinesAre(content.substr(kept.size()),
                          {"Logfile truncated from 2049 bytes to 949 bytes", "level 0"},
                          {false, "", run.from, run.to}));

  struct stat after {};
  ASSERT_EQ(stat(real.c_str(), &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, c.mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  struct stat link_st {};
  ASSERT_EQ(lstat(link.c_str(), &link_st), 0);
  EXPECT_EQ(S_ISLNK(link_st.st_mode), c.via_symlink);
  if (c.via_symlink) {
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::read_symlink(link, ignored).string(), real);
  }
  EXPECT_EQ(zolt_test::ListDir(cwd_), cwd_names);
  EXPECT_EQ(zolt_test::ListDir(elsewhere), elsewhere_names);

  std::string victim_now;
  ASSERT_TRUE(zolt_test::ReadWholeFile(victim, &victim_now));
  EXPECT_EQ(victim_now, victim_text);
  struct stat trim_st {};
  if (c.planted == Planted::kNothing) {
    EXPECT_NE(lstat(trim.c_str(), &trim_st), 0);
  } else if (c.planted == Planted::kSymlinkToVictim) {
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::read_symlink(trim, ignored).string(), victim);
  } else {
    ASSERT_EQ(lstat(trim.c_str(), &trim_st), 0);
    EXPECT_TRUE(S_ISDIR(trim_st.st_mode));
    EXPECT_TRUE(zolt_test::ListDir(trim).empty());
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTrimInPlace,
    testing::Values(
        InPlaceCase{"SymlinkedLogStaysALinkAndItsTargetIsCut", true, 0644, false,
                    Planted::kNothing},
        InPlaceCase{"PrivateLogKeepsMode0600", false, 0600, false, Planted::kNothing},
        InPlaceCase{"LogInReadOnlyDirectoryIsCut", false, 0644, true, Planted::kNothing},
        InPlaceCase{"SymlinkIntoReadOnlyDirectories", true, 0640, true, Planted::kNothing},
        InPlaceCase{"PlantedTrimSymlinkLeavesVictimAlone", false, 0644, false,
                    Planted::kSymlinkToVictim},
        InPlaceCase{"PlantedTrimDirectoryIsIgnored", false, 0644, false, Planted::kDirectory}),
    CaseName<InPlaceCase>);
// clang-format on

// ---- Creating the file -------------------------------------------------------

struct UmaskCase {
  const char* name;
  int mask;
  mode_t mode;
};

void PrintTo(const UmaskCase& c, std::ostream* os) { PrintCase(c, os); }

class LogNewFile : public LogProcess, public testing::WithParamInterface<UmaskCase> {};

TEST_P(LogNewFile, ModeIsWhatTheUmaskLeaves) {
  const UmaskCase& c = GetParam();
  ProbeRun run = Run({}, {"write:0"}, c.mask);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(LogLinesAre(Log(), {"level 0"}, {false, "", run.from, run.to}));
  struct stat st {};
  ASSERT_EQ(stat((cwd_ + "/zolt.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, c.mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogNewFile,
                         testing::Values(UmaskCase{"Umask022", 022, 0644},
                                         UmaskCase{"Umask077", 077, 0600},
                                         UmaskCase{"Umask002", 002, 0664},
                                         UmaskCase{"Umask000", 000, 0666}),
                         CaseName<UmaskCase>);

}  // namespace
