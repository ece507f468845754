// SPDX-License-Identifier: MIT
// The library's own version, as built: what a program actually runs against,
// whatever headers it was compiled with.
#include "zolt/version.h"
#include "zolt/util.h"

extern "C" {

const char* Zolt_Version(void) noexcept { return ZOLT_VERSION_STRING; }

}  // extern "C"
