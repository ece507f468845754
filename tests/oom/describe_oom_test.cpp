// SPDX-License-Identifier: MIT
// Out-of-memory walk over Error_Describe: appending the words for an error
// reference to a text that must grow.  Every failure leaves the text as it
// was and the reference with its owner, and leaks nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "oom_walk.h"
#include "zolt/zolt.h"

namespace {

using oom::Op;
using oom::Step;

class DescribeOomTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "zolt_describe_oom_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/oom.log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
    // The walk expects the default threshold whatever ZOLT_LOGGING says.
    threshold_.emplace();
  }

  void TearDown() override {
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    std::filesystem::remove_all(dir_);
    threshold_.reset();
  }

  std::optional<oom::DefaultThreshold> threshold_;
  std::string dir_;
  std::string log_;
};

TEST_F(DescribeOomTest, ErrorReference) {
  String* text = nullptr;
  int ref = ZOLT_ERR_OK;
  int status = ZOLT_ERR_OK;
  Op op;
  op.prepare = [&] {
    text = String_NewFrom("before: ");
    ref = Error_Register(Error_CreateFriendly(14, "Unable to connect to %s", "server"));
  };
  op.run = [&] { status = Error_Describe(ref, text); };
  op.outcome = [&] { return std::to_string(status) + " [" + text->string + "]"; };
  op.after = [&](bool) { EXPECT_TRUE(Error_IsError(ref)) << "the reference was consumed"; };
  op.release = [&] {
    Error_Discard(ref);
    String_Destroy(text);
  };
  // The formatted words, then the text's growth; a String's growth fails
  // silently, with the status.
  oom::Walk(op, {{"-2 [before: ]"}, {"-2 [before: ]"}},
            {"0 [before: friendly 14: Unable to connect to server]"}, log_);
}

}  // namespace
