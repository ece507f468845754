/* Recursive mutexes.
 *
 * The one lock of the library: a mutex that its holder may lock again, built
 * on a plain POSIX mutex with a recorded holder and depth.  This module lies
 * below the log and the error store, so its diagnostics go to standard error.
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

ZOLT_END_DECLS

#endif /* ZOLT_SYNC_H */
