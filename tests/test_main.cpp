// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

// Out-of-memory tests ask for impossible sizes and must see null, not an
// abort, under AddressSanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

// glibc's resolver guards its state with internal locks that ThreadSanitizer
// cannot see; threads that look up hosts at once then show up as races
// inside glibc.  No function of this library is named so.
extern "C" const char* __tsan_default_suppressions() {
  return "race:__libc_dynarray_emplace_enlarge\n"
         "race:gethostbyname_r\n"
         "race:__nss_\n";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
