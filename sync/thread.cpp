// SPDX-License-Identifier: MIT
// Threads over POSIX threads.
//
// The platform's existence probe, the null signal, answers "alive" for a
// joinable thread that has returned but not yet been joined, so it cannot
// say whether such a thread is done.  Every joinable thread therefore starts
// behind a launch record that notes when its start routine has finished.
// The records sit in one process-wide list, keyed by thread id, from the
// thread's creation until its join; only the joiner frees one, after the
// platform join, so the thread never writes to a freed record.  A joinable
// id stays unique until its join, which is what makes the key sound.
// Detached threads need no record: their ids are never probed.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "sync/internal.h"
#include "util/alloc.h"
#include "zolt/sync.h"

namespace {

constexpr const char kUnit[] = "zolt_sync";

struct Launch {
  void* (*start)(void*);  // the caller's start routine and its argument
  void* arg;
  pthread_t id;  // set by the creator when it lists the record
  bool ended;    // start routine over; atomic (see MarkEnded)
  Launch* prev;  // list links; guarded by g_launchLock
  Launch* next;
};

pthread_mutex_t g_launchLock = PTHREAD_MUTEX_INITIALIZER;
Launch* g_launches = nullptr;  // newest first; guarded by g_launchLock

// A thread that leaves through pthread_exit or cancellation never comes
// back to RunLaunched; the key's destructor notes its end instead.
pthread_once_t g_endKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_endKey;
bool g_haveEndKey = false;  // written once, under g_endKeyOnce

// An atomic flag, not g_launchLock: the store may come from a key destructor
// while the platform tears the thread down, and the probe needs no more than
// to see that one store.
void MarkEnded(void* record) {
  std::atomic_ref<bool>(static_cast<Launch*>(record)->ended).store(true, std::memory_order_release);
}

bool HasEnded(Launch* launch) {
  return std::atomic_ref<bool>(launch->ended).load(std::memory_order_acquire);
}

void MakeEndKey() { g_haveEndKey = pthread_key_create(&g_endKey, MarkEnded) == 0; }

void* RunLaunched(void* record) {
  Launch* launch = static_cast<Launch*>(record);
  if (g_haveEndKey) pthread_setspecific(g_endKey, launch);
  void* result = launch->start(launch->arg);
  if (g_haveEndKey) pthread_setspecific(g_endKey, nullptr);
  MarkEnded(launch);
  return result;
}

// REQUIRES: g_launchLock held.
Launch* FindLaunch(pthread_t id) {
  for (Launch* l = g_launches; l != nullptr; l = l->next) {
    if (pthread_equal(l->id, id)) return l;
  }
  return nullptr;
}

// REQUIRES: g_launchLock held.
void Unlist(Launch* launch) {
  if (launch->prev != nullptr) {
    launch->prev->next = launch->next;
  } else {
    g_launches = launch->next;
  }
  if (launch->next != nullptr) launch->next->prev = launch->prev;
  launch->prev = launch->next = nullptr;
}

// The messages carry errno; the platform's thread calls return their error
// number instead of setting it, so errno is set to that number first, and
// callers find the cause there afterwards.
int CreateThread(Thread* t, void* (*start)(void*), void* arg, bool joinable) {
  t->bIsJoinable = joinable ? 1 : 0;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    errno = rc;
    fprintf(stderr, "Could not create new thread: pthread_attr_init failed with errno=%d", rc);
    errno = rc;
    return 1;
  }
  rc = pthread_attr_setdetachstate(&attr,
                                   joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    errno = rc;
    fprintf(stderr, "Could not create new thread: pthread_attr_setdetachstate failed with errno=%d",
            rc);
    errno = rc;
    return 1;
  }

  Launch* launch = nullptr;
  if (joinable) {
    pthread_once(&g_endKeyOnce, MakeEndKey);
    launch = static_cast<Launch*>(zolt::Alloc(sizeof(Launch)));
    if (launch != nullptr) {
      *launch = Launch{start, arg, pthread_t{}, false, nullptr, nullptr};
      rc = pthread_create(&t->id, &attr, RunLaunched, launch);
    } else {
      rc = ENOMEM;
    }
  } else {
    rc = pthread_create(&t->id, &attr, start, arg);
  }
  if (rc != 0) {
    zolt::Free(launch);
    pthread_attr_destroy(&attr);
    errno = rc;
    fprintf(stderr, "Could not create new thread, errno=%d", rc);
    errno = rc;
    return 1;
  }
  if (launch != nullptr) {
    // The thread may already have finished; its end is in the record.
    pthread_mutex_lock(&g_launchLock);
    launch->id = t->id;
    launch->next = g_launches;
    if (g_launches != nullptr) g_launches->prev = launch;
    g_launches = launch;
    pthread_mutex_unlock(&g_launchLock);
  }

  rc = pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread runs all the same.
    errno = rc;
    if (joinable) {
      fprintf(stderr, "Could not create new thread: pthread_attr_destroy failed with errno=%d", rc);
    } else {
      fprintf(stderr,
              "Could not cleanup creation of new thread: pthread_attr_destroy failed with errno=%d",
              rc);
    }
    errno = rc;
  }
  return 0;
}

}  // namespace

extern "C" {

int Thread_CreateDetached(Thread* t, void* (*start)(void*), void* arg) noexcept {
  return CreateThread(t, start, arg, false);
}

int Thread_CreateJoinable(Thread* t, void* (*start)(void*), void* arg) noexcept {
  return CreateThread(t, start, arg, true);
}

void Thread_Join(Thread thread) noexcept {
  if (thread.bIsJoinable == 0) {
    zolt::SyncAssertFail("thread.bIsJoinable", kUnit, __LINE__);
    // Joining a detached thread is undefined, and once it may have ended
    // its id may name another thread: leave it alone.
    return;
  }
  // The record stays listed while the join waits, so that a probe meanwhile
  // still sees the thread.
  pthread_mutex_lock(&g_launchLock);
  Launch* launch = FindLaunch(thread.id);
  pthread_mutex_unlock(&g_launchLock);
  if (pthread_join(thread.id, nullptr) != 0) {
    fputs("Could not join thread", stderr);
    return;  // the thread may still run and use its record
  }
  if (launch == nullptr) return;
  pthread_mutex_lock(&g_launchLock);
  Unlist(launch);
  pthread_mutex_unlock(&g_launchLock);
  zolt::Free(launch);
}

int Thread_HasExited(Thread thread) noexcept {
  if (thread.bIsJoinable == 0) {
    zolt::SyncAssertFail("thread.bIsJoinable", kUnit, __LINE__);
    // A detached thread's id may be stale; "still running" is the answer
    // that cannot make a caller free what the thread still uses.
    return 0;
  }
  // Every joinable thread of this module is listed until its join, so one
  // that is not listed has been joined and no longer exists.
  pthread_mutex_lock(&g_launchLock);
  Launch* launch = FindLaunch(thread.id);
  int exited = launch == nullptr || HasEnded(launch) ? 1 : 0;
  pthread_mutex_unlock(&g_launchLock);
  return exited;
}

int Thread_IsSuspended(Thread thread) noexcept {
  if (thread.bIsJoinable == 0) zolt::SyncAssertFail("thread.bIsJoinable", kUnit, __LINE__);
  return 0;
}

}  // extern "C"
