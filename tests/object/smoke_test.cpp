/*
 * Runs one quick pass over the library: an owning vector of formatted strings, its growth and
 * sort, then registering and discarding an error.
 */
#include <gtest/gtest.h>

#include "zolt/zolt.h"

TEST(Smoke, VectorOfStrings) {
  ObjectVector* v = Vector_NewOwning();
  ASSERT_NE(v, nullptr);
  for (int i = 0; i < 25; i++) ASSERT_NE(Vector_Append(v, String_Format("item %d", i)), nullptr);
  EXPECT_EQ(Vector_Length(v), 25);
  // Capacity starts at ten and grows in steps of ten, so 25 elements need 30 slots.
  EXPECT_EQ(v->capacity, 30);
  Vector_Sort(v);
  EXPECT_STREQ(static_cast<String*>(Vector_GetAt(v, 0))->string, "item 0");
  EXPECT_STREQ(static_cast<String*>(Vector_GetAt(v, 1))->string, "item 1");
  EXPECT_STREQ(static_cast<String*>(Vector_GetAt(v, 2))->string, "item 10");
  int ref = Error_Register(Error_CreateFriendly(14, "no route to %s", "x"));
  EXPECT_TRUE(Error_IsError(ref));
  EXPECT_EQ(ref, 0x40000001);
  Error_Discard(ref);
  EXPECT_EQ(ErrorStore_Get(), nullptr);
  v->ftbl->Destroy(v);
}
