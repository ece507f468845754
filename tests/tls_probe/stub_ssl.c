// SPDX-License-Identifier: MIT
/* A stand-in libssl.so.3 for the probe: every libssl entry point the library
 * binds except SSL_CTX_use_certificate (the 11th looked up) and SSL_write (the
 * 25th).  Binding must stop at the first gap without ever asking for the
 * second.  Nothing calls these: a failed binding closes the library again. */
#define STUB(name) \
  int name(void);  \
  int name(void) { return 0; }

STUB(SSL_CTX_check_private_key)
STUB(SSL_CTX_ctrl)
STUB(SSL_CTX_free)
STUB(SSL_CTX_get_cert_store)
STUB(SSL_CTX_new)
STUB(SSL_CTX_set_num_tickets)
STUB(SSL_CTX_set_verify)
STUB(SSL_CTX_up_ref)
STUB(SSL_CTX_use_PrivateKey)
STUB(SSL_CTX_use_RSAPrivateKey)
STUB(SSL_accept)
STUB(SSL_connect)
STUB(SSL_ctrl)
STUB(SSL_free)
STUB(SSL_get1_peer_certificate)
STUB(SSL_get_error)
STUB(SSL_get_verify_result)
STUB(SSL_has_pending)
STUB(SSL_new)
STUB(SSL_pending)
STUB(SSL_read)
STUB(SSL_set_fd)
STUB(SSL_shutdown)
STUB(TLS_client_method)
STUB(TLS_server_method)
