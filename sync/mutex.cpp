// SPDX-License-Identifier: MIT
// Recursive mutex over a plain POSIX mutex: the holder and a depth counter
// are recorded beside it.  `owner` is read by threads that do not hold the
// mutex (to tell whether they already do), so every access to it is atomic.
#include <atomic>
#include <cstdio>

#include "zolt/sync.h"

namespace {

pthread_t LoadOwner(Mutex* m) noexcept {
  return std::atomic_ref<pthread_t>(m->owner).load(std::memory_order_relaxed);
}

void StoreOwner(Mutex* m, pthread_t id) noexcept {
  std::atomic_ref<pthread_t>(m->owner).store(id, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

int Mutex_Init(Mutex* m) noexcept {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) {
    fputs("Could not create mutex attributes\n", stderr);
    return 1;
  }
  int rc = pthread_mutex_init(&m->platformMutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    fputs("Could not create mutex\n", stderr);
    return 1;
  }
  StoreOwner(m, 0);
  m->spinCount = 0;
  return 0;
}

void Mutex_Destroy(Mutex* /*m*/) noexcept {
  // Nothing to release: a default POSIX mutex holds no resources here, and
  // the record belongs to its holder.
}

void Mutex_Lock(Mutex* m) noexcept {
  pthread_t self = pthread_self();
  // Only this thread can have stored its own id, and only while holding the
  // platform mutex, so a match proves we are the holder.
  if (pthread_mutex_trylock(&m->platformMutex) != 0 && !pthread_equal(LoadOwner(m), self)) {
    pthread_mutex_lock(&m->platformMutex);
  }
  if (m->spinCount == 0) StoreOwner(m, self);
  m->spinCount++;
}

void Mutex_Unlock(Mutex* m) noexcept {
  if (m->spinCount <= 0) {
    fprintf(stderr, "Assertion failed: m->spinCount>0 in file zolt_sync on line %d\n", __LINE__);
    // Nothing is held: leave the mutex free at depth 0 rather than going
    // negative or unlocking a platform mutex nobody locked.
    m->spinCount = 0;
    return;
  }
  if (--m->spinCount == 0) {
    StoreOwner(m, 0);
    pthread_mutex_unlock(&m->platformMutex);
  }
}

pthread_t Thread_GetCurrentThreadID(void) noexcept { return pthread_self(); }

}  // extern "C"
