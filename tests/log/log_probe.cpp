// SPDX-License-Identifier: MIT
// A child process for the log tests: runs the log calls named on its command
// line, in order, so that each case starts from a fresh process whose first
// log call reads the environment the test prepared.
//
//   tid          print "tid <pthread_self as %p>" to standard output
//   get          print "level <Log_GetLevel()>" to standard output
//   write:N      Log_Write(N, "level %d", N)
//   default:N    Log_SetDefaultLevel(N)
//   raise:N      Log_RaiseLevel(N)
//   maxsize:N    Log_SetMaxSize(N)
//   echo:N       Log_SetEcho(N)
//   failalloc:N  make the N-th allocation from here on fail
//   trywrite:N   Log_Write(N, "level %d", N), then print
//                "status <its status> fired <whether the failure happened>"
//   handler:N    N 1: send the lines to a handler that prints
//                "handler <level> [<line>]" to standard output; 0: the file
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

void PrintLine(int level, const char* line, void*) {
  printf("handler %d [%s]\n", level, line);
  fflush(stdout);
}

bool RunAction(const std::string& action) {
  if (action == "tid") {
    printf("tid %p\n", reinterpret_cast<void*>(pthread_self()));
  } else if (action == "get") {
    printf("level %d\n", Log_GetLevel());
  } else {
    size_t colon = action.find(':');
    if (colon == std::string::npos) return false;
    std::string name = action.substr(0, colon);
    char* end = nullptr;
    long value = strtol(action.c_str() + colon + 1, &end, 10);
    if (end == action.c_str() + colon + 1 || *end != '\0') return false;
    int n = static_cast<int>(value);
    if (name == "write") {
      if (Log_Write(n, "level %d", n) != 0) return false;
    } else if (name == "trywrite") {
      int status = Log_Write(n, "level %d", n);
      printf("status %d fired %d\n", status, zolt::AllocTest_Fired() ? 1 : 0);
    } else if (name == "failalloc") {
      zolt::AllocTest_FailAt(static_cast<uint64_t>(n));
    } else if (name == "default") {
      Log_SetDefaultLevel(n);
    } else if (name == "raise") {
      Log_RaiseLevel(n);
    } else if (name == "maxsize") {
      Log_SetMaxSize(n);
    } else if (name == "echo") {
      Log_SetEcho(n);
    } else if (name == "handler") {
      Log_SetHandler(n != 0 ? PrintLine : nullptr, nullptr);
    } else {
      return false;
    }
  }
  // Keep our own output in order with the log's echo, which flushes per line.
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (!RunAction(argv[i])) {
      fprintf(stderr, "log_probe: bad or failing action '%s'\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
