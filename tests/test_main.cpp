#include <gtest/gtest.h>

// Out-of-memory tests ask for impossible sizes and must see null, not an
// abort, under AddressSanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
