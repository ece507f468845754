// The library's load-time start-up and unload-time shutdown sequences.  No
// other thread may use the library while either runs.
#include "zolt/util.h"

namespace {

// A failure of a step ends the sequence there; the library stays loaded
// either way, with the later facilities unavailable.
int StartUp() noexcept {
  int status = ErrorStore_Init();
  if (status == 0) status = Log_Init();
  if (status == 0) status = Random_Init();
  return status;
}

__attribute__((constructor)) void LibraryLoad() { (void)StartUp(); }

__attribute__((destructor)) void LibraryUnload() {
  Random_Shutdown();
  ErrorStore_Free();
  Log_Shutdown();
}

}  // namespace
