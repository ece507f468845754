// SPDX-License-Identifier: MIT
// Error_Describe: every kind of status in words, appended after what the
// text already holds, the reference left with its owner, and out of memory.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

// Pairs the status Error_Describe returned with the text it left behind.
struct Described {
  int result;
  std::string text;
};

// Copies the text out before destroying the String; a String whose string pointer is null shows as
// "(unset)".
Described Describe(int status, const char* before = nullptr) {
  String* text = before != nullptr ? String_NewFrom(before) : String_New();
  int result = Error_Describe(status, text);
  std::string out = text->string != nullptr ? text->string : "(unset)";
  String_Destroy(text);
  return {result, out};
}

TEST(ErrorDescribe, NamesEveryKindOfStatus) {
  // Live references of both kinds, whose descriptions must come out with their ids and formatted
  // messages.
  int friendly = Error_Register(Error_CreateFriendly(14, "Unable to connect to %s", "server"));
  int internal = Error_Register(Error_CreateInternal("bad state %d", 3));
  ASSERT_TRUE(Error_IsError(friendly));
  ASSERT_TRUE(Error_IsError(internal));
  // Registered and then discarded at once, so its reference names a freed slot and is described as
  // unknown.
  int stale = Error_Register(Error_CreateFriendly(5, "gone"));
  Error_Discard(stale);

  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {ZOLT_ERR_OK, "ok"},
      {-1, "failure"},
      {ZOLT_ERR_NOMEM, "out of memory"},
      {NET_PEER_CLOSED, "peer closed"},
      {NET_TIMED_OUT, "timed out"},
      {friendly, "friendly 14: Unable to connect to server"},
      {internal, "internal 999: bad state 3"},
      {stale, "unknown error reference " + std::to_string(stale)},
      {7, "status 7"},
      {-5, "status -5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Described d = Describe(c.status);
    EXPECT_EQ(d.result, ZOLT_ERR_OK);
    EXPECT_EQ(d.text, c.text);
  }
  // Described, not consumed: the owner still holds both references.
  EXPECT_TRUE(Error_IsError(friendly));
  EXPECT_TRUE(Error_IsError(internal));
  // Describing does not free either error, so the test still has to drop both here.
  Error_Discard(friendly);
  Error_Discard(internal);
}

TEST(ErrorDescribe, AppendsAfterTheTextAndRefusesNull) {
  EXPECT_EQ(Describe(ZOLT_ERR_NOMEM, "status: ").text, "status: out of memory");
  // A null String is refused with the plain failure status -1.
  EXPECT_EQ(Error_Describe(ZOLT_ERR_OK, nullptr), -1);
}

TEST(ErrorDescribe, OutOfMemoryLeavesTheTextAlone) {
  int ref = Error_Register(Error_CreateFriendly(12, "empty input"));
  String* text = String_NewFrom("before ");
  ASSERT_NE(text, nullptr);
  // A plain status and a live reference are both described with allocation set to fail; each must
  // report out of memory and leave the earlier text untouched.
  for (int status : {-1, ref}) {
    zolt::AllocTest_FailAt(1);
    EXPECT_EQ(Error_Describe(status, text), ZOLT_ERR_NOMEM);
    EXPECT_TRUE(zolt::AllocTest_Fired());
    zolt::AllocTest_FailAt(0);
    EXPECT_STREQ(text->string, "before ");
  }
  String_Destroy(text);
  // Error_Describe never consumed the reference, so it is still in the store and must be dropped.
  Error_Discard(ref);
}

}  // namespace
