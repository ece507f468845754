// SPDX-License-Identifier: MIT
/* Recursive mutexes, conditions, events, counters and threads.
 *
 * The one lock of the library: a mutex that its holder may lock again, built
 * on a plain POSIX mutex with a recorded holder and depth.  Above it, thin
 * signals, counters and threads over POSIX threads for code that runs
 * background work.  This module lies below the log and the error store, so
 * its diagnostics go to standard error.
 */
#ifndef ZOLT_SYNC_H
#define ZOLT_SYNC_H

#include <pthread.h>
#include <stdint.h>

#include "zolt/export.h"

ZOLT_BEGIN_DECLS

typedef struct Mutex {
  pthread_mutex_t platformMutex; /* plain (non-recursive) POSIX mutex */
  pthread_t owner;               /* holder's thread id, 0 when free; atomic */
  int32_t spinCount;             /* holder's lock depth, 0 when free */
} Mutex;

/* Returns 0 on success, 1 on failure (with a line on standard error). */
ZOLT_API int Mutex_Init(Mutex* m) ZOLT_NOEXCEPT;

/* Ends the mutex's use; makes no platform call.
 * REQUIRES: the mutex is free.  The caller releases the record's memory. */
ZOLT_API void Mutex_Destroy(Mutex* m) ZOLT_NOEXCEPT;

/* Blocks until the calling thread holds the mutex, then adds one level. */
ZOLT_API void Mutex_Lock(Mutex* m) ZOLT_NOEXCEPT;

/* Removes one level; the last one releases the mutex.  An unlock of a free
 * mutex writes an assertion line to standard error and leaves it free. */
ZOLT_API void Mutex_Unlock(Mutex* m) ZOLT_NOEXCEPT;

/* The calling thread's platform id, as stored in Mutex.owner. */
ZOLT_API pthread_t Thread_GetCurrentThreadID(void) ZOLT_NOEXCEPT;

/* ---- Conditions, events, counters and threads ------------------------- */

/* Timed waits take a limit in milliseconds and turn it into an absolute
 * wall-clock deadline once per wait, so a change of the system clock during
 * the wait moves it.  Whole seconds beyond 2^31-1 count as 2^31-1. */

/* An auto-reset signal: a signal wakes at most one waiter, and the wait that
 * sees it consumes it.  A signal given while nobody waits stays pending for
 * the next wait; several such signals count as one. */
typedef struct Condition {
  Mutex lock;          /* only its platformMutex is used, as a plain mutex */
  pthread_cond_t cond; /* waited on under lock.platformMutex */
  int32_t bSignalled;  /* 1 while a signal is pending; guarded by lock */
} Condition;

/* Returns 0 on success, 1 on failure (with a line on standard error). */
ZOLT_API int Condition_Init(Condition* c) ZOLT_NOEXCEPT;

/* REQUIRES: no thread waits on `c`.  The caller releases the record. */
ZOLT_API void Condition_Destroy(Condition* c) ZOLT_NOEXCEPT;

/* Blocks until a signal is pending, consumes it and returns 1; returns 0 if
 * the platform wait fails.  A wake-up without a signal waits on. */
ZOLT_API int Condition_Wait(Condition* c) ZOLT_NOEXCEPT;

/* As Condition_Wait, but gives up at the deadline `ms` milliseconds from now
 * and returns 0.  Either way no signal is left pending afterwards: one found
 * when the limit runs out is consumed and reported as 1. */
ZOLT_API int Condition_TimedWait(Condition* c, uint64_t ms) ZOLT_NOEXCEPT;

/* Makes a signal pending and wakes at most one waiter. */
ZOLT_API void Condition_Signal(Condition* c) ZOLT_NOEXCEPT;

/* A manual-reset signal: once set it wakes every waiter and stays set until
 * it is reset; waiting never changes it. */
typedef struct Event {
  Mutex lock;          /* only its platformMutex is used, as a plain mutex */
  pthread_cond_t cond; /* waited on under lock.platformMutex */
  int32_t bSignalled;  /* 1 while the event is set; guarded by lock */
} Event;

/* Returns 0 on success, 1 on failure (with a line on standard error).  The
 * event starts reset. */
ZOLT_API int Event_Init(Event* e) ZOLT_NOEXCEPT;

/* REQUIRES: no thread waits on `e`.  The caller releases the record. */
ZOLT_API void Event_Destroy(Event* e) ZOLT_NOEXCEPT;

/* Blocks until the event is set and returns 1; returns 0 if the platform
 * wait fails. */
ZOLT_API int Event_Wait(Event* e) ZOLT_NOEXCEPT;

/* As Event_Wait, but returns 0 if the event is still not set at the deadline
 * `ms` milliseconds from now.  Early wake-ups keep the first deadline. */
ZOLT_API int Event_TimedWait(Event* e, uint64_t ms) ZOLT_NOEXCEPT;

/* Non-zero `flag` sets the event and wakes every waiter; 0 resets it. */
ZOLT_API void Event_Set(Event* e, int flag) ZOLT_NOEXCEPT;

/* A count whose zeroEvent is set exactly while it is 0; threads wait for the
 * count to drop to zero with Event_Wait or Event_TimedWait on zeroEvent.  A
 * waiter that wakes may find the count raised again meanwhile. */
typedef struct Counter {
  int32_t value;   /* the count, never below 0; guarded by mutex */
  Event zeroEvent; /* set exactly while value is 0; changed under mutex */
  Mutex mutex;     /* recursive; guards value and the changes of zeroEvent */
} Counter;

/* Returns 0 on success with the count 0 and zeroEvent set, 1 on failure
 * (with a line on standard error). */
ZOLT_API int Counter_Init(Counter* c) ZOLT_NOEXCEPT;

/* REQUIRES: no thread waits on zeroEvent.  The caller releases the record. */
ZOLT_API void Counter_Destroy(Counter* c) ZOLT_NOEXCEPT;

/* Adds one; resets zeroEvent when the count leaves 0. */
ZOLT_API void Counter_Increment(Counter* c) ZOLT_NOEXCEPT;

/* Takes one away; sets zeroEvent, waking all its waiters, when the count
 * reaches 0.  At 0 it writes an assertion line to standard error and leaves
 * the count at 0. */
ZOLT_API void Counter_Decrement(Counter* c) ZOLT_NOEXCEPT;

/* The current count, read under the counter's mutex. */
ZOLT_API int32_t Counter_GetValue(Counter* c) ZOLT_NOEXCEPT;

/* A thread made by Thread_CreateDetached or Thread_CreateJoinable.  The
 * operations other than creation take the record by value. */
typedef struct Thread {
  pthread_t id;        /* platform thread id */
  int32_t bIsJoinable; /* 1 joinable, 0 detached */
} Thread;

/* Starts `start(arg)` on a new thread, detached or joinable, writing its
 * record to `*t`.  Returns 0, or 1 on failure (with a line on standard error,
 * errno then holding the cause).  A joinable thread holds a little
 * bookkeeping of this module until Thread_Join. */
ZOLT_API int Thread_CreateDetached(Thread* t, void* (*start)(void*), void* arg) ZOLT_NOEXCEPT;
ZOLT_API int Thread_CreateJoinable(Thread* t, void* (*start)(void*), void* arg) ZOLT_NOEXCEPT;

/* Waits for a joinable thread to end, discarding its result; this ends the
 * record's life.  A refused join writes "Could not join thread" to standard
 * error.  REQUIRES: called once per thread, by one thread.  For a detached
 * record it writes an assertion line and returns at once. */
ZOLT_API void Thread_Join(Thread thread) ZOLT_NOEXCEPT;

/* 1 once the start routine of a joinable thread has returned (or the thread
 * has called pthread_exit or been cancelled), and for a thread already
 * joined; else 0.  For a detached record it writes an assertion line and
 * returns 0: the id of a detached thread that may have ended is never used. */
ZOLT_API int Thread_HasExited(Thread thread) ZOLT_NOEXCEPT;

/* Always 0; for a detached record it writes an assertion line first. */
ZOLT_API int Thread_IsSuspended(Thread thread) ZOLT_NOEXCEPT;

ZOLT_END_DECLS

#endif /* ZOLT_SYNC_H */
