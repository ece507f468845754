// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // The in-process suites expect the library's defaults; a developer's own
  // ZOLT_DEBUG or ZOLT_LOGGING must not leak into them.  The probe runs get
  // exactly the variables each case names.
  unsetenv("ZOLT_DEBUG");
  unsetenv("ZOLT_LOGGING");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
