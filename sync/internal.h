// SPDX-License-Identifier: MIT
// What the files of sync/ share: the deadline of a timed wait and the
// assertion line.  This module lies below the log, so assertions go to
// standard error.
#ifndef ZOLT_SYNC_INTERNAL_H
#define ZOLT_SYNC_INTERNAL_H

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace zolt {

// The absolute wall-clock deadline `ms` milliseconds after `now`, as the
// platform's timed waits expect it.
timespec DeadlineAfter(const timeval& now, uint64_t ms) noexcept;

// Writes the assertion line for `text` with the unit name and source line.
inline void SyncAssertFail(const char* text, const char* unit, int line) noexcept {
  fprintf(stderr, "Assertion failed: %s in file %s on line %d\n", text, unit, line);
}

}  // namespace zolt

#endif  // ZOLT_SYNC_INTERNAL_H
