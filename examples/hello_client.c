/* SPDX-License-Identifier: MIT */
/* The smallest zolt client: connects (TLS when both ends can), sends one
 * request and prints the reply.  Usage: hello-client [HOST [PORT]] */
#include <stdio.h>
#include <stdlib.h>

#include "zolt/zolt.h"

/* Opens a connection in auto TLS mode with up to three retries, sends one "ECHO hello" request and
   prints the reply with whether TLS is on. Each step runs only while the status is still
   ZOLT_ERR_OK, so the first failure skips the rest. That failure is described on stderr, its error
   dropped, and the exit code becomes 1. */
int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  /* A port above 65535 wraps in the cast, e.g. 70000 becomes 4464; atoi gives 0 for text that is
     not a number. */
  uint16_t port = (uint16_t)(argc > 2 ? atoi(argv[2]) : ZOLT_DEFAULT_PORT);
  ServerConn* conn = ServerConn_New(NULL, TLS_MODE_AUTO);
  String* reply = String_New();
  int status = conn != NULL && reply != NULL ? ZOLT_ERR_OK : ZOLT_ERR_NOMEM;
  if (status == ZOLT_ERR_OK) status = ServerConn_OpenWithRetries(conn, host, port, 3);
  if (status == ZOLT_ERR_OK) status = LinkSocket_Send(conn->socket, "ECHO hello");
  if (status == ZOLT_ERR_OK) status = LinkSocket_ReceiveReply(conn->socket, reply);
  if (status == ZOLT_ERR_OK) {
    printf("%s (TLS %s)\n", reply->string, LinkSocket_TlsActive(conn->socket) ? "on" : "off");
  } else {
    String* text = String_New();
    if (text != NULL && Error_Describe(status, text) == ZOLT_ERR_OK) {
      fprintf(stderr, "hello-client: %s\n", text->string);
    }
    if (text != NULL) String_Destroy(text);
    Error_Discard(status);
  }
  /* Either allocation may have failed, so each is freed only when it exists. */
  if (reply != NULL) String_Destroy(reply);
  if (conn != NULL) ServerConn_Destroy(conn);
  return status == ZOLT_ERR_OK ? 0 : 1;
}
