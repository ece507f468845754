// SPDX-License-Identifier: MIT
// Assertion and trace helpers shared by every source unit.  Each .cpp file
// defines `kUnit`, the source name its log lines carry, before using them.
#ifndef ZOLT_UTIL_CHECK_H
#define ZOLT_UTIL_CHECK_H

#include "zolt/util.h"

// Reports `text` through Assert_Fail when `cond` is false; evaluates to cond.
#define ZOLT_CHECK(cond, text) ((cond) ? true : (Assert_Fail((text), kUnit, __LINE__), false))

// Traces a failing status with this unit's name and line.
#define ZOLT_TRACE(status) Error_Trace((status), kUnit, __LINE__)

// Returns a failing status from the enclosing function after tracing it.
#define ZOLT_RETURN_IF_ERR(expr)       \
  do {                                 \
    int zolt_status_ = (expr);         \
    if (zolt_status_ != ZOLT_ERR_OK) { \
      ZOLT_TRACE(zolt_status_);        \
      return zolt_status_;             \
    }                                  \
  } while (0)

namespace zolt {

// RAII guard for the recursive mutex.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex* m) noexcept : m_(m) {
    if (m_ != nullptr) Mutex_Lock(m_);
  }
  ~MutexGuard() {
    if (m_ != nullptr) Mutex_Unlock(m_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex* m_;
};

}  // namespace zolt

#endif  // ZOLT_UTIL_CHECK_H
