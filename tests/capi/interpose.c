/* SPDX-License-Identifier: MIT */
/* An application that defines its own Log_Write and String_New, two names
 * libzolt.so exports.  The application's calls reach its own functions; the
 * library's calls to them stay inside the library. */
#include <stdio.h>
#include <string.h>

#include "zolt/zolt.h"

static int failures = 0;

#define EXPECT(cond)                                                      \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                         \
    }                                                                     \
  } while (0)

static int app_log_calls = 0;
static int app_new_calls = 0;

int Log_Write(int level, const char* format, ...) {
  (void)level;
  (void)format;
  app_log_calls++;
  return 0;
}

/* Fails on purpose: a library that called it could build no String. */
String* String_New(void) {
  app_new_calls++;
  return NULL;
}

static int lines = 0;
static char last_line[512];

static void Capture(int level, const char* line, void* user) {
  (void)level;
  (void)user;
  lines++;
  snprintf(last_line, sizeof last_line, "%s", line);
}

int main(void) {
  Log_SetHandler(Capture, NULL);

  /* The library writes a failed assertion with its own Log_Write, and builds
   * the line in a String from its own String_New. */
  Assert_Fail("kept inside", "interpose", 7);
  EXPECT(lines == 1);
  EXPECT(strstr(last_line, "Assertion failed: kept inside in file interpose on line 7") != NULL);

  /* An error's message is a String the library makes for itself. */
  Error* e = Error_CreateFriendly(12, "made by %s", "the library");
  EXPECT(e != NULL && e->message != NULL && strcmp(e->message->string, "made by the library") == 0);
  if (e != NULL) e->ftbl->Destroy(e);
  EXPECT(app_log_calls == 0);
  EXPECT(app_new_calls == 0);

  /* The application's own calls reach its own definitions. */
  EXPECT(Log_Write(0, "from the application") == 0);
  EXPECT(String_New() == NULL);
  EXPECT(app_log_calls == 1);
  EXPECT(app_new_calls == 1);
  EXPECT(lines == 1);

  Log_SetHandler(NULL, NULL);
  if (failures == 0) printf("interposition: library bound to itself\n");
  return failures == 0 ? 0 : 1;
}
