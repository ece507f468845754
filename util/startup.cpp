// SPDX-License-Identifier: MIT
// The library's load-time start-up and unload-time shutdown sequences.  No
// other thread may use the library while either runs.
#include "zolt/net.h"
#include "zolt/tls.h"
#include "zolt/util.h"

namespace zolt {

extern const char kStartupAnchor = 0;

}  // namespace zolt

namespace {

int RunNetStartup() noexcept {
  int status = Net_Startup();
  if (Error_IsError(status) && status != ZOLT_ERR_NOMEM) {
    Error* e = Error_Release(status);
    if (e != nullptr) {
      Log_Write(0, "%s", e->message->string);
      Error_Destroy(e);
    }
  }
  return status;
}

// A failure of a step ends the sequence there; the library stays loaded
// either way, with the later facilities unavailable.
int StartUp() noexcept {
  int status = ErrorStore_Init();
  if (status == 0) status = Log_Init();
  if (status == 0) status = Random_Init();
  if (status != 0) return status;
  // Without OpenSSL the library runs with TLS unavailable: never a failure.
  (void)Tls_LoadLibraries();
  // The network hook cannot stop the library from loading: its error is
  // written to the log and dropped.
  status = RunNetStartup();
  return status;
}

__attribute__((constructor)) void LibraryLoad() { (void)StartUp(); }

__attribute__((destructor)) void LibraryUnload() {
  Tls_UnloadLibraries();
  Random_Shutdown();
  ErrorStore_Free();
  Log_Shutdown();
}

}  // namespace
