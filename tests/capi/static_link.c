/* SPDX-License-Identifier: MIT */
/* A C program linked against libzolt.a takes only the members it calls.
 * The library's start-up must come with them: TLS available, the log
 * written, the error store working. */
#include <stdio.h>
#include <string.h>

#include "zolt/zolt.h"

static int failures = 0;

/* A failed check is counted and reported with its file and line, and the run goes on, so one run
   shows every failure. */
#define EXPECT(cond)                                                      \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                         \
    }                                                                     \
  } while (0)

int main(int argc, char** argv) {
  /* The log path can be given as the first argument; otherwise a file in the working directory is
     used. */
  const char* log_path = argc > 1 ? argv[1] : "static_link.log";
  /* Comparing the version reported by the linked library with the header's string shows the
     archive and the headers agree. */
  EXPECT(strcmp(Zolt_Version(), ZOLT_VERSION_STRING) == 0);
  EXPECT(Tls_IsAvailable() == 1);

  /* The old log is removed first, so the first line read back is the one this run writes. */
  remove(log_path);
  EXPECT(Log_SetPath(log_path) == ZOLT_ERR_OK);
  EXPECT(Log_Write(0, "static link %d", 42) == 0);
  char line[256] = "";
  FILE* f = fopen(log_path, "r");
  EXPECT(f != NULL);
  if (f != NULL) {
    /* When nothing can be read, the line is left empty, and the check below fails rather than
       looking at stale text. */
    if (fgets(line, sizeof line, f) == NULL) line[0] = '\0';
    fclose(f);
  }
  /* Only the tail after the colon is checked, so whatever the log puts before it may vary. */
  EXPECT(strstr(line, ": static link 42\n") != NULL);

  int ref = Error_Register(Error_CreateFriendly(12, "empty input"));
  /* A reference that is an error but not ZOLT_ERR_NOMEM shows the registration itself did not fail
     for want of memory. */
  EXPECT(Error_IsError(ref) && ref != ZOLT_ERR_NOMEM);
  String* text = String_New();
  EXPECT(text != NULL && Error_Describe(ref, text) == ZOLT_ERR_OK);
  EXPECT(text != NULL && strcmp(text->string, "friendly 12: empty input") == 0);
  if (text != NULL) String_Destroy(text);
  Error_Discard(ref);

  if (failures == 0) printf("static link: zolt %s, TLS available, log written\n", Zolt_Version());
  return failures == 0 ? 0 : 1;
}
