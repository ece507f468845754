// SPDX-License-Identifier: MIT
/* A tour of the core runtime from plain C: objects and vectors, strings, an
 * error travelling up as a status, and the log file that records its path. */
#include <stdio.h>
#include <stdlib.h>

#include "zolt/zolt.h"

static const char kUnit[] = "demo";

/* Fails with a friendly error for anything that is not a port number. */
static int parse_port(const char* text, int* port) {
  char* end = NULL;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 65535) {
    return Error_Register(Error_CreateFriendly(12, "'%s' is not a port number", text));
  }
  *port = (int)value;
  return ZOLT_ERR_OK;
}

/* Passes a failure upwards, tracing it with this unit's name and line. */
static int read_settings(const char* port_text, int* port) {
  int status = parse_port(port_text, port);
  if (status != ZOLT_ERR_OK) {
    Error_Trace(status, kUnit, __LINE__);
    return status;
  }
  return ZOLT_ERR_OK;
}

static void show_vector(void) {
  const char* words[] = {"pear", "apple", "fig", "cherry", "banana"};
  ObjectVector* cleanup = NULL;
  ObjectVector* v = CleanupList_Add(&cleanup, Vector_NewOwning());
  if (v == NULL) return;
  for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) {
    String* s = String_NewFrom(words[i]);
    if (s == NULL || Vector_Append(v, s) == NULL) {
      if (s != NULL) String_Destroy(s);
      break;
    }
  }
  Vector_Sort(v);
  String* joined = CleanupList_Add(&cleanup, String_New());
  for (int64_t i = 0; joined != NULL && i < Vector_Length(v); i++) {
    String* s = Vector_GetAt(v, i);
    if (String_AppendFormat(joined, "%s%s", i ? ", " : "", s->string) != ZOLT_ERR_OK) break;
  }
  if (joined != NULL) {
    printf("sorted %lld strings: %s (hash %08x)\n", (long long)Vector_Length(v), joined->string,
           String_Hash(joined));
  }
  /* Destroying the cleanup list destroys the vector, its strings and the text. */
  cleanup->ftbl->Destroy(cleanup);
}

static void show_error(void) {
  int port = 0;
  int status = read_settings("80x", &port);
  Error* e = Error_Lookup(status);
  if (e != NULL) {
    printf("status 0x%08x: %s error %d (priority %d): %s\n", (unsigned)status,
           e->bFriendly ? "friendly" : "internal", e->id, e->priority, e->message->string);
  }
  Error_Discard(status);
  status = read_settings("27100", &port);
  printf("status %d, port %d, live errors %zu\n", status, port, ErrorStore_Count());
}

int main(void) {
  const char* log_path = "zolt-demo.log";
  remove(log_path);
  if (Log_SetPath(log_path) != ZOLT_ERR_OK) return 1;
  Log_RaiseLevel(100); /* debug level: traces of errors passed upwards appear */
  Log_Write(25, "demo started");

  show_vector();
  show_error();

  Log_Write(0, "demo finished, signature sig=\"%s\" is masked", "Xi5+/=");
  printf("\n--- %s ---\n", log_path);
  FILE* f = fopen(log_path, "r");
  if (f != NULL) {
    char line[512];
    while (fgets(line, sizeof line, f) != NULL) fputs(line, stdout);
    fclose(f);
  }
  return 0;
}
