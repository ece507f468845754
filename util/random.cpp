// SPDX-License-Identifier: MIT
// The process-wide pseudo-random source: rand_r over one seed, one caller at
// a time.  Not for secrets; values only need to differ between calls.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "util/check.h"
#include "util/internal.h"
#include "zolt/util.h"

namespace {

ZOLT_PULLS_STARTUP();

constexpr const char kUnit[] = "util";

Mutex g_mutex;  // guards g_seed
unsigned g_seed = 0;
std::atomic<int> bRandomIsInitialized{0};  // between Random_Init and Random_Shutdown

// Serialises a first use that finds the source uninitialised.
pthread_mutex_t g_lazy_init = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

extern "C" {

int Random_Init(void) noexcept {
  g_seed = static_cast<unsigned>(time(nullptr));
  int status = Mutex_Init(&g_mutex);
  if (status == 0) bRandomIsInitialized.store(1, std::memory_order_release);
  return status;
}

void Random_Shutdown(void) noexcept {
  bRandomIsInitialized.store(0, std::memory_order_release);
  Mutex_Destroy(&g_mutex);
}

int Random_Next(uint32_t* out) noexcept {
  if (!ZOLT_CHECK(bRandomIsInitialized.load(std::memory_order_acquire), "bRandomIsInitialized")) {
    // The mutex does not exist yet: start the source now rather than use it.
    pthread_mutex_lock(&g_lazy_init);
    int status = bRandomIsInitialized.load(std::memory_order_acquire) ? 0 : Random_Init();
    pthread_mutex_unlock(&g_lazy_init);
    if (status != 0) return Error_Register(Error_CreateInternal("Failed to create mutex"));
  }
  zolt::MutexGuard guard(&g_mutex);
  *out = static_cast<uint32_t>(rand_r(&g_seed));
  return ZOLT_ERR_OK;
}

}  // extern "C"
