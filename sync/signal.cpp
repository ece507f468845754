// SPDX-License-Identifier: MIT
// Conditions (auto-reset), events (manual-reset) and counters.  Conditions
// and events use their Mutex only as a plain platform mutex: the recursive
// layer buys nothing around a flag and a condition variable, and the waits
// must hand exactly that platform mutex to the condition variable.
#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>

#include "sync/internal.h"
#include "zolt/sync.h"

namespace {

constexpr const char kUnit[] = "zolt_sync";

constexpr int64_t kNanosPerSecond = 1000000000;

// Shared by Condition and Event, whose records have the same fields.  Waits
// until the flag is up or the platform wait fails (a time-out included).  The
// answer is the flag as seen with the mutex held: a wake-up without a signal
// waits on, and a signal that lands just as the limit runs out still counts,
// since the caller owns the mutex again and can see it.
// REQUIRES: the caller holds s->lock.platformMutex.
template <typename Signal>
int AwaitFlag(Signal* s, const timespec* deadline) noexcept {
  int rc = 0;
  while (s->bSignalled == 0 && rc == 0) {
    rc = deadline == nullptr ? pthread_cond_wait(&s->cond, &s->lock.platformMutex)
                             : pthread_cond_timedwait(&s->cond, &s->lock.platformMutex, deadline);
  }
  return s->bSignalled != 0 ? 1 : 0;
}

timespec DeadlineFromNow(uint64_t ms) noexcept {
  timeval now{};
  gettimeofday(&now, nullptr);
  return zolt::DeadlineAfter(now, ms);
}

// Condition_Init and Event_Init alike.
template <typename Signal>
int InitSignal(Signal* s) noexcept {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    fputs("Could not create condition attributes\n", stderr);
    return 1;
  }
  int rc = pthread_cond_init(&s->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    fputs("Could not create condition\n", stderr);
    return 1;
  }
  if (Mutex_Init(&s->lock) != 0) return 1;
  s->bSignalled = 0;
  return 0;
}

template <typename Signal>
void DestroySignal(Signal* s) noexcept {
  pthread_cond_destroy(&s->cond);
  Mutex_Destroy(&s->lock);
}

}  // namespace

namespace zolt {

timespec DeadlineAfter(const timeval& now, uint64_t ms) noexcept {
  // The whole seconds form a 32-bit count.  A longer limit waits the longest
  // such count instead of wrapping round into a deadline in the past, which
  // would turn a wait meant to be endless into one that ends at once.
  uint64_t whole = ms / 1000;
  int32_t seconds = whole > INT32_MAX ? INT32_MAX : static_cast<int32_t>(whole);
  int64_t nanos = (static_cast<int64_t>(ms % 1000) * 1000 + now.tv_usec) * 1000;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + seconds;
  if (nanos > kNanosPerSecond - 1) {
    deadline.tv_sec += 1;
    nanos -= kNanosPerSecond;
  }
  deadline.tv_nsec = static_cast<long>(nanos);
  return deadline;
}

}  // namespace zolt

extern "C" {

int Condition_Init(Condition* c) noexcept { return InitSignal(c); }

void Condition_Destroy(Condition* c) noexcept { DestroySignal(c); }

int Condition_Wait(Condition* c) noexcept {
  pthread_mutex_lock(&c->lock.platformMutex);
  int result = AwaitFlag(c, nullptr);
  c->bSignalled = 0;  // consumed by this wait
  pthread_mutex_unlock(&c->lock.platformMutex);
  return result;
}

int Condition_TimedWait(Condition* c, uint64_t ms) noexcept {
  const timespec deadline = DeadlineFromNow(ms);
  pthread_mutex_lock(&c->lock.platformMutex);
  int result = AwaitFlag(c, &deadline);
  c->bSignalled = 0;
  pthread_mutex_unlock(&c->lock.platformMutex);
  return result;
}

void Condition_Signal(Condition* c) noexcept {
  pthread_mutex_lock(&c->lock.platformMutex);
  c->bSignalled = 1;
  int rc = pthread_cond_signal(&c->cond);
  if (rc != 0) fprintf(stderr, "Error returned by pthread_cond_signal: %d\n", rc);
  pthread_mutex_unlock(&c->lock.platformMutex);
}

int Event_Init(Event* e) noexcept { return InitSignal(e); }

void Event_Destroy(Event* e) noexcept { DestroySignal(e); }

int Event_Wait(Event* e) noexcept {
  pthread_mutex_lock(&e->lock.platformMutex);
  int result = AwaitFlag(e, nullptr);
  pthread_mutex_unlock(&e->lock.platformMutex);
  return result;
}

int Event_TimedWait(Event* e, uint64_t ms) noexcept {
  const timespec deadline = DeadlineFromNow(ms);
  pthread_mutex_lock(&e->lock.platformMutex);
  int result = AwaitFlag(e, &deadline);
  pthread_mutex_unlock(&e->lock.platformMutex);
  return result;
}

void Event_Set(Event* e, int flag) noexcept {
  pthread_mutex_lock(&e->lock.platformMutex);
  if (flag != 0) {
    e->bSignalled = 1;
    int rc = pthread_cond_broadcast(&e->cond);
    if (rc != 0) fprintf(stderr, "Error returned by pthread_cond_signal: %d", rc);
  } else {
    e->bSignalled = 0;
  }
  pthread_mutex_unlock(&e->lock.platformMutex);
}

int Counter_Init(Counter* c) noexcept {
  if (Mutex_Init(&c->mutex) != 0) return 1;
  if (Event_Init(&c->zeroEvent) != 0) {
    Mutex_Destroy(&c->mutex);
    return 1;
  }
  c->value = 0;
  Event_Set(&c->zeroEvent, 1);
  return 0;
}

void Counter_Destroy(Counter* c) noexcept {
  Mutex_Destroy(&c->mutex);
  Event_Destroy(&c->zeroEvent);
}

// A count below 0 cannot come from these calls; should one be found it is
// taken as 0, so that zeroEvent keeps telling the truth.
void Counter_Increment(Counter* c) noexcept {
  Mutex_Lock(&c->mutex);
  if (c->value < 0) {
    zolt::SyncAssertFail("cnt->value>=0", kUnit, __LINE__);
    c->value = 0;
  }
  if (c->value == 0) Event_Set(&c->zeroEvent, 0);
  c->value++;
  Mutex_Unlock(&c->mutex);
}

void Counter_Decrement(Counter* c) noexcept {
  Mutex_Lock(&c->mutex);
  if (c->value < 1) {
    zolt::SyncAssertFail("cnt->value>0", kUnit, __LINE__);
    // Nothing to take away: stay at 0, where the event is set.
    c->value = 0;
    Event_Set(&c->zeroEvent, 1);
  } else if (--c->value == 0) {
    Event_Set(&c->zeroEvent, 1);
  }
  Mutex_Unlock(&c->mutex);
}

int32_t Counter_GetValue(Counter* c) noexcept {
  Mutex_Lock(&c->mutex);
  if (c->value < 0) zolt::SyncAssertFail("cnt->value>=0", kUnit, __LINE__);
  int32_t value = c->value;
  Mutex_Unlock(&c->mutex);
  return value;
}

}  // extern "C"
