// SPDX-License-Identifier: MIT
// Paths and directory listings, against a real temporary directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/alloc.h"
#include "tests/support/util_test_support.h"
#include "zolt/zolt.h"

namespace {

using utiltest::ReadLogLines;
using utiltest::StringPtr;
using utiltest::VectorPtr;

namespace fs = std::filesystem;

// An unset String shows as "<unset>", so a result left unset is told apart from the empty text;
// length bytes are copied, so zero bytes inside survive.
std::string Text(const String* ps) {
  return ps->bIsSet ? std::string(ps->string, ps->length) : "<unset>";
}

std::vector<std::string> Texts(ObjectVector* v) {
  std::vector<std::string> out;
  // Every element is taken to be a String, so this suits only vectors built by Dir_List or filled
  // with Strings as in these tests.
  for (int64_t i = 0; i < Vector_Length(v); i++) {
    out.push_back(Text(static_cast<const String*>(Vector_GetAt(v, i))));
  }
  return out;
}

// The lines an allocation failure inside these operations may leave.
bool IsAllocationFailureLine(const std::string& line) {
  for (const char* fixed : {"Unable to allocate String ps", "Unable to allocate ObjectVector vec",
                            "Unable to allocate Stream stream"}) {
    if (line == fixed) return true;
  }
  unsigned long bytes = 0, at = 0;
  int used = 0;
  // %n records how far the scan got: the match needs both numbers converted and the whole line
  // consumed, so "Unable to malloc 24 bytes at util:57" passes and the same line with trailing
  // text fails, since used then falls short of the size.
  return sscanf(line.c_str(), "Unable to malloc %lu bytes at util:%lu%n", &bytes, &at, &used) ==
             2 &&
         static_cast<size_t>(used) == line.size();
}

// Descriptors this process has open; a listing must not leave one behind.
size_t OpenDescriptors() {
  size_t n = 0;
  // The iterator's own descriptor is counted in every call alike, so only a difference between two
  // counts means something.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A fresh directory holding the file "f", with the log pointed at a file of
// its own so each test reads only its own lines.
class PathTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the writable buffer of tmpl is
    // passed and only then copied into dir_.
    std::string tmpl = testing::TempDir() + "zolt_path_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/f") << "file";
    // The log sits beside the directory rather than inside it, so remove_all in TearDown does not
    // take it; TearDown unlinks it on its own.
    log_ = dir_ + ".log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
  }
  void TearDown() override {
    // Failure injection and tracking are switched off first, so the log reading below is not
    // struck by an injection that a test left armed when it stopped early.
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    // Every log line a test expects must already have been taken with TakeLog; anything still in
    // the file fails the test here.
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    Log_SetPath(nullptr);
    unlink(log_.c_str());
    fs::remove_all(dir_);
  }
  std::vector<std::string> TakeLog() const {
    std::vector<std::string> lines = ReadLogLines(log_);
    // Truncating after each read means the next TakeLog returns only lines written since.
    std::ofstream(log_, std::ios::trunc);
    return lines;
  }

  std::string dir_;
  std::string log_;
};

TEST_F(PathTest, ParentDropsTheLastComponent) {
  struct Case {
    const char* path;
    const char* parent;
  };
  // Trailing slashes are dropped before the last component, a path with nothing above it gives
  // ".", and repeated slashes collapse, so "//a" gives "/" and "/a/b//" gives "/a".
  const Case cases[] = {
      {"/a/b/", "/a"}, {"/a", "/"},  {"a/b", "a"},       {"a", "."},       {"/", "."},
      {"", "."},       {"a/", "."},  {"//a", "/"},       {"/a/b//", "/a"}, {"a/b/c", "a/b"},
      {"///", "."},    {"./x", "."}, {"../x/y", "../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.path + "\"");
    // The output starts as "old", so a result equal to the expected parent shows the old text was
    // replaced, not appended to.
    StringPtr out(String_NewFrom("old"));
    EXPECT_EQ(Path_Parent(c.path, out.get()), ZOLT_ERR_OK);
    EXPECT_EQ(Text(out.get()), c.parent);
  }
}

TEST_F(PathTest, ExistsAndIsDirectory) {
  struct Case {
    std::string path;
    int exists;
    int is_directory;
  };
  // A trailing slash on a directory still counts; "f/x" passes through a regular file, so it
  // neither exists nor is a directory.
  const Case cases[] = {
      {dir_, 1, 1},        {dir_ + "/", 1, 1},    {dir_ + "/f", 1, 0},
      {dir_ + "/q", 0, 0}, {dir_ + "/f/x", 0, 0}, {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Path_Exists(c.path.c_str()), c.exists);
    EXPECT_EQ(Path_IsDirectory(c.path.c_str()), c.is_directory);
  }
  EXPECT_EQ(Path_Exists(nullptr), 0);
  EXPECT_EQ(Path_IsDirectory(nullptr), 0);
}

TEST_F(PathTest, ResolveAgainstAFileADirectoryOrAMissingBase) {
  struct Case {
    const char* name;
    std::string base;
    std::string want;
  };
  // ".." is kept as written rather than collapsed, and an absolute name ignores the base whether
  // or not the base exists.
  const Case cases[] = {
      {"x", dir_ + "/f", dir_ + "/x"},  // an existing file: its directory is meant
      {"x", dir_, dir_ + "/x"},
      {"x", dir_ + "/", dir_ + "/x"},
      {"x", dir_ + "/q", dir_ + "/q/x"},  // missing: taken as a directory
      {"sub/y", dir_ + "/f", dir_ + "/sub/y"},
      {"../y", dir_, dir_ + "/../y"},
      {"/abs/y", dir_ + "/f", "/abs/y"},
      {"/abs/y", dir_ + "/q", "/abs/y"},
      {"x", "/", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " against " + c.base);
    StringPtr out(String_NewFrom("old"));
    EXPECT_EQ(Path_Resolve(out.get(), c.name, c.base.c_str()), ZOLT_ERR_OK);
    EXPECT_EQ(Text(out.get()), c.want);
  }
}

TEST_F(PathTest, DirListNamesEveryEntryButDotAndDotDot) {
  // Names that start with dots but are not exactly "." or ".." must all be listed.
  for (const char* name : {"b", ".hidden", "...", "..x"}) std::ofstream(dir_ + "/" + name) << "";
  fs::create_directory(dir_ + "/sub");
  VectorPtr v(Vector_NewOwning());
  ASSERT_NE(v, nullptr);
  // The entry already present shows that Dir_List appends to what the vector holds.
  ASSERT_NE(Vector_Append(v.get(), String_NewFrom("before")), nullptr);
  size_t fds = OpenDescriptors();
  EXPECT_EQ(Dir_List(dir_.c_str(), v.get()), ZOLT_ERR_OK);
  EXPECT_EQ(OpenDescriptors(), fds);
  std::vector<std::string> names = Texts(v.get());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "before");
  // The directory's order is not fixed, so everything after the preset first entry is sorted
  // before comparing.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"before", "...", "..x", ".hidden", "b", "f", "sub"}));

  // An empty directory adds nothing.
  VectorPtr empty(Vector_NewOwning());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Dir_List((dir_ + "/sub").c_str(), empty.get()), ZOLT_ERR_OK);
  EXPECT_EQ(Vector_Length(empty.get()), 0);
}

TEST_F(PathTest, DirListOfAPathThatCannotBeOpenedIsAnInternalError) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir_ + "/missing",
       "System error 2 (No such file or directory) when accessing '" + dir_ + "/missing'"},
      {dir_ + "/f", "System error 20 (Not a directory) when accessing '" + dir_ + "/f'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VectorPtr v(Vector_NewOwning());
    ASSERT_NE(v, nullptr);
    // Each failed listing adds exactly one stored error; its status is the handle for
    // Error_Lookup, and Error_Discard removes it again.
    size_t errors = ErrorStore_Count();
    int status = Dir_List(c.path.c_str(), v.get());
    ASSERT_TRUE(Error_IsError(status)) << status;
    EXPECT_EQ(ErrorStore_Count(), errors + 1);
    ASSERT_NE(status, ZOLT_ERR_NOMEM);
    const Error* e = Error_Lookup(status);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Text(e->message), c.message);
    EXPECT_EQ(e->bFriendly, 0);
    EXPECT_EQ(e->id, 999);
    Error_Discard(status);
    EXPECT_EQ(ErrorStore_Count(), errors);
    // A listing that fails to open appends nothing.
    EXPECT_EQ(Vector_Length(v.get()), 0);
  }
}

// Fails each allocation of a listing in turn: -2, the names listed before the
// failure stay, the directory is closed and nothing leaks.
TEST_F(PathTest, DirListOutOfMemoryKeepsTheNamesAlreadyAppended) {
  for (const char* name : {"a", "b", "c"}) std::ofstream(dir_ + "/" + name) << "";
  std::vector<std::string> order;  // the listing's own order, from a clean run
  {
    VectorPtr v(Vector_NewOwning());
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(Dir_List(dir_.c_str(), v.get()), ZOLT_ERR_OK);
    order = Texts(v.get());
    // The four names are the three files made here plus "f" from SetUp.
    ASSERT_EQ(order.size(), 4u);
  }
  // kept[k] becomes true once some run failed with exactly k names already appended.
  std::vector<bool> kept(order.size(), false);
  // n picks which allocation fails; the walk stops at the first run in which no injection fired,
  // meaning every allocation of a listing was passed, with 200 as an upper bound.
  for (uint64_t n = 1;; n++) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    size_t fds = OpenDescriptors();
    // Tracking starts before the vector is made, so the vector's own blocks count too; they are
    // freed by Vector_Free before the live-block check.
    zolt::AllocTest_Track(true);
    ObjectVector* v = Vector_NewOwning();
    ASSERT_NE(v, nullptr);
    testing::internal::CaptureStderr();
    // Injection is armed only after the vector exists, so n counts the allocations of Dir_List
    // alone.
    zolt::AllocTest_FailAt(n);
    int status = Dir_List(dir_.c_str(), v);
    bool fired = zolt::AllocTest_Fired();
    zolt::AllocTest_FailAt(0);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> names = Texts(v);
    EXPECT_EQ(OpenDescriptors(), fds) << "the directory was left open";
    if (fired) {
      EXPECT_EQ(status, ZOLT_ERR_NOMEM);
      ASSERT_LT(names.size(), order.size());
      // The names kept must be a prefix of the clean run's order, which relies on the directory
      // listing in the same order each time.
      EXPECT_EQ(names, std::vector<std::string>(order.begin(), order.begin() + names.size()));
      // ASSERT_LT above keeps names.size() below four, so this index is in range.
      kept[names.size()] = true;
      std::vector<std::string> log = TakeLog();
      EXPECT_LE(log.size(), 1u);
      for (const std::string& line : log) EXPECT_TRUE(IsAllocationFailureLine(line)) << line;
      EXPECT_TRUE(err.empty() || err == "ERROR: malloc failed!\n") << err;
    } else {
      EXPECT_EQ(status, ZOLT_ERR_OK);
      EXPECT_EQ(names, order);
      EXPECT_EQ(err, "");
    }
    Vector_Free(v);
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0) << "blocks leaked or freed twice";
    if (!fired || n > 200) break;
  }
  // Some failure struck while each of the four names was being added.
  EXPECT_EQ(kept, std::vector<bool>(order.size(), true));
}

}  // namespace
