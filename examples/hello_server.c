/* SPDX-License-Identifier: MIT */
/* The smallest zolt server: answers the set-up exchange (TLS when the client
 * asks for it) and echoes every request, one client at a time.
 * Usage: hello-server [PORT]   (0 picks a free port; the first line names it) */
#include <stdio.h>
#include <stdlib.h>

#include "zolt/zolt.h"

int main(int argc, char** argv) {
  int status = ZOLT_ERR_OK;
  uint16_t port = (uint16_t)(argc > 1 ? atoi(argv[1]) : ZOLT_DEFAULT_PORT);
  Listener* listener = Listener_Open("127.0.0.1", port, 0, &status);
  String* body = String_New();
  if (listener == NULL || body == NULL) {
    fprintf(stderr, "hello-server: cannot listen on port %u\n", port);
    return 1;
  }
  printf("listening on 127.0.0.1:%u\n", Listener_Port(listener));
  fflush(stdout);
  for (;;) {
    LinkSocket* client = NULL;
    status = Listener_Accept(listener, &client, 1000);
    if (status != ZOLT_ERR_OK) {
      Error_Discard(status); /* a time-out, or a client that failed to arrive */
      continue;
    }
    while ((status = LinkSocket_Receive(client, body, 60)) == ZOLT_ERR_OK) {
      int handled = 0;
      status = Tls_AnswerSetupRequest(client, body->string, ZOLT_PROTOCOL_VERSION, 1, &handled);
      if (status == ZOLT_ERR_OK && !handled) status = LinkSocket_Send(client, body->string);
      if (status != ZOLT_ERR_OK) break;
    }
    Error_Discard(status); /* the client left, or broke the exchange */
    LinkSocket_Free(client);
  }
}
