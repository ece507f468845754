// SPDX-License-Identifier: MIT
/* The public headers compile as strict C11, and a C program linked with
 * -lzolt can drive the library. */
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

int main(void) {
  EXPECT(Log_SetPath("c_api_test.log") == ZOLT_ERR_OK);

  ObjectVector* v = Vector_NewOwning();
  EXPECT(v != NULL);
  for (int i = 0; i < 12; i++) EXPECT(Vector_Append(v, String_Format("%02d", 11 - i)) != NULL);
  EXPECT(Vector_Length(v) == 12);
  // Twelve appends to a new vector must leave its capacity at 20, which pins the growth the
  // library applies as it fills.
  EXPECT(v->capacity == 20);
  // The strings went in as "11", "10" down to "00", so the sort has real work and the smallest,
  // "00", must come first.
  Vector_Sort(v);
  EXPECT(strcmp(((String*)Vector_GetAt(v, 0))->string, "00") == 0);
  // Turning on synchronized access must keep the contents, which the length check that follows
  // shows.
  EXPECT(Vector_SetSynchronized(v, 1) == ZOLT_ERR_OK);
  EXPECT(Vector_Length(v) == 12);
  v->ftbl->Destroy(v);

  String* s = String_NewFrom("abc");
  EXPECT(s != NULL && String_Length(s) == 3);
  EXPECT(String_AppendChar(s, 'd') == ZOLT_ERR_OK && String_EndsWith(s, "cd"));
  String_Destroy(s);

  // The first reference handed out must be ERROR_COMPLEX_BIT | 1, so this test expects an empty
  // error store when it starts.
  int ref = Error_Register(Error_CreateInternal("code %d", 7));
  EXPECT(ref == (ERROR_COMPLEX_BIT | 1));
  Error* e = Error_Lookup(ref);
  // An internal error carries id 999 and the message already formatted from "code %d" and 7.
  EXPECT(e != NULL && e->id == 999 && strcmp(e->message->string, "code 7") == 0);
  Error_Discard(ref);
  EXPECT(ErrorStore_Count() == 0);
  EXPECT(Error_IsError(ZOLT_ERR_NOMEM));

  Mutex m;
  EXPECT(Mutex_Init(&m) == 0);
  // The second lock from the same thread must not block: the platform trylock fails, but the
  // stored owner is this thread, so only the depth rises, to the 2 checked below.
  Mutex_Lock(&m);
  Mutex_Lock(&m);
  EXPECT(m.spinCount == 2);
  // The platform mutex is given up only when the depth comes back to 0, so both unlocks are
  // needed.
  Mutex_Unlock(&m);
  Mutex_Unlock(&m);
  Mutex_Destroy(&m);

  /* A C program sees the TLS interface too: the test machine has OpenSSL 3. */
  EXPECT(Tls_IsAvailable() == 1);
  EXPECT(Tls_ParseMode("never") == TLS_MODE_NEVER);
  // A server version of "3.2.9" must rank below the minimum the library accepts.
  EXPECT(Tls_CompareVersions("3.2.9", ZOLT_TLS_MIN_SERVER_VERSION) < 0);
  // A connection built without a host has port 0, no TLS and the version "0.0.0" until it is
  // opened.
  ServerConn* conn = ServerConn_New(NULL, TLS_MODE_AUTO);
  EXPECT(conn != NULL && conn->port == 0 && LinkSocket_TlsActive(conn->socket) == 0);
  EXPECT(strcmp(conn->serverVersion->string, "0.0.0") == 0);
  ServerConn_Destroy(conn);

  remove("c_api_test.log");
  if (failures == 0) puts("c api: ok");
  return failures == 0 ? 0 : 1;
}
