// SPDX-License-Identifier: MIT
// The server's side of the set-up exchange, for servers built on the
// library: it answers a client's version announcement and TLS request, and
// on "TLS ACCEPTED" performs the server handshake.
#include <cstdio>
#include <cstring>

#include "tls/internal.h"
#include "util/check.h"
#include "zolt/tls.h"

namespace {

constexpr const char kUnit[] = "tls";

int AnswerVersion(LinkSocket* socket, const char* version) {
  String* reply = String_Format("%s\n", version);
  if (reply == nullptr) return ZOLT_ERR_NOMEM;
  int status = LinkSocket_Send(socket, reply->string);
  String_Destroy(reply);
  return status;
}

int AnswerTlsRequest(LinkSocket* socket, int tls_enabled) {
  if (Tls_IsAvailable() == 0) return LinkSocket_Send(socket, "TLS UNAVAILABLE");
  if (tls_enabled == 0) return LinkSocket_Send(socket, "TLS DISABLED");
  // The TLS objects come first: if they cannot be made, the client gets the
  // error as its answer instead of a promise that the handshake would break.
  int status = LinkSocket_InitTls(socket, TLS_ROLE_SERVER);
  if (status != ZOLT_ERR_OK) {
    (void)LinkSocket_SendError(socket, status);
    return status;
  }
  status = LinkSocket_Send(socket, "TLS ACCEPTED");
  if (status == ZOLT_ERR_OK) status = LinkSocket_TlsAccept(socket);
  return status;
}

}  // namespace

extern "C" {

int Tls_AnswerSetupRequest(LinkSocket* socket, const char* request, const char* version,
                           int tlsEnabled, int* handled) noexcept {
  *handled = 0;
  int status = ZOLT_ERR_OK;
  if (strncmp(request, "VERSION\n", 8) == 0) {
    *handled = 1;
    status = AnswerVersion(socket, version);
  } else if (strcmp(request, "TLS CONNECT") == 0) {
    *handled = 1;
    status = AnswerTlsRequest(socket, tlsEnabled);
  }
  ZOLT_TRACE(status);
  return status;
}

}  // extern "C"
