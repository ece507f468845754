/* SPDX-License-Identifier: MIT */
/* A downstream C program, built out of tree against an installed or
 * embedded zolt: version, TLS, the log through a handler, statuses in words. */
#include <stdio.h>
#include <string.h>

#include <zolt/zolt.h>

static int failures = 0;

#define EXPECT(cond)                                     \
  do {                                                   \
    if (!(cond)) {                                       \
      fprintf(stderr, "consumer: expected %s\n", #cond); \
      failures++;                                        \
    }                                                    \
  } while (0)

/* Holds the last line the handler received, cut to 255 characters by snprintf. */
static char captured[256];

static void Capture(int level, const char* line, void* user) {
  (void)level;
  (void)user;
  snprintf(captured, sizeof captured, "%s", line);
}

int main(void) {
  EXPECT(strcmp(Zolt_Version(), ZOLT_VERSION_STRING) == 0);
  EXPECT(ZOLT_VERSION_MAJOR == 1);
  EXPECT(Tls_IsAvailable() == 1);

  /* The handler is removed right after the single write, so the line must already have been
     captured during Log_Write. */
  Log_SetHandler(Capture, NULL);
  EXPECT(Log_Write(0, "consumer line %d", 1) == 0);
  Log_SetHandler(NULL, NULL);
  EXPECT(strstr(captured, ": consumer line 1") != NULL);

  /* The status is registered, described in words through a String, then discarded, leaving the
     store as it was. */
  int ref = Error_Register(Error_CreateFriendly(12, "empty input"));
  String* text = String_New();
  EXPECT(text != NULL && Error_Describe(ref, text) == ZOLT_ERR_OK);
  EXPECT(text != NULL && strcmp(text->string, "friendly 12: empty input") == 0);
  if (text != NULL) String_Destroy(text);
  Error_Discard(ref);

  /* The success line is printed only when every check passed; otherwise the exit code 1 alone
     reports failure. */
  if (failures != 0) return 1;
  printf("C consumer: zolt %s, TLS available, log handler and statuses working\n", Zolt_Version());
  return 0;
}
