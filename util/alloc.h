// SPDX-License-Identifier: MIT
// The allocator seam.  Every heap allocation of the library goes through
// these three calls so that tests can fail the n-th one and count what is
// still live.  With no test control switched on they cost one predictable
// branch over malloc/realloc/free.
#ifndef ZOLT_UTIL_ALLOC_H
#define ZOLT_UTIL_ALLOC_H

#include <cstddef>
#include <cstdint>

namespace zolt {

void* Alloc(size_t size) noexcept;
// realloc semantics, except that a size of 0 frees `p` and returns null.
void* Realloc(void* p, size_t size) noexcept;
void Free(void* p) noexcept;

// Test controls.  FailAt(n) makes the n-th Alloc/Realloc call from now fail
// (once); 0 switches failure injection off.  Tracking counts live blocks and
// allocation calls.
void AllocTest_FailAt(uint64_t n) noexcept;
bool AllocTest_Fired() noexcept;  // whether the armed failure happened
void AllocTest_Track(bool on) noexcept;
int64_t AllocTest_LiveBlocks() noexcept;
// Alloc and Realloc calls since tracking was last switched on or off.
int64_t AllocTest_Calls() noexcept;

}  // namespace zolt

#endif  // ZOLT_UTIL_ALLOC_H
