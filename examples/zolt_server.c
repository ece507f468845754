/* zolt-server: a server on 127.0.0.1 built on the library's public C interface.
 *
 * Each accepted connection gets its own thread, which answers the set-up
 * exchange (version announcement and TLS request), echoes every request that
 * starts with "ECHO ", and refuses "FAIL" with a friendly error that travels
 * back to the client as an error reply.  SIGINT or SIGTERM stops it cleanly:
 * no new connections, open ones closed, their threads waited for.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "zolt/zolt.h"

enum {
  kIdleSeconds = 300,   /* a connection silent this long is closed */
  kPieceSeconds = 20,   /* longest pause inside a request once it has begun */
  kLingerMs = 1000,     /* wait for the client's close after the server's goodbye */
  kAcceptPollMs = 200,  /* how soon the accept loop notices a stop */
  kStopWaitSeconds = 5, /* bound on waiting for connection threads at exit */
  kGoodbyeSeconds = 3,  /* part of it in which threads close their own connections */
  kListenBacklog = 64,  /* pending connections the kernel keeps */
  kLogLevelEvents = 25, /* connection accepted and closed */
  kLogLevelErrors = 0,  /* failures */
  kRefusalId = 42,      /* id of the error that answers "FAIL" */
  kStopping = 3,        /* a connection's end because the server stops; no library status */
};

typedef struct Options {
  int port;            /* 0: any free port */
  int tls;             /* 1: accept TLS requests */
  const char* version; /* announced in answer to a client's version */
  const char* logPath; /* the library's log file */
  const char* cert;    /* own certificate chain (PEM file), or null: built-in */
  const char* key;     /* its private key (PEM file) */
  const char* trust;   /* certificates a client's chain must lead to (PEM file) */
} Options;

/* One accepted connection, listed while its thread runs so that a stop can
 * cut it.  `fd` is guarded by g_lock; the thread changes it before it closes
 * the descriptor named there, whose number may then be reused at once. */
typedef struct Connection {
  struct Connection* next; /* next listed connection; guarded by g_lock */
  LinkSocket* socket;      /* owned by the connection's thread */
  int fd;                  /* descriptor a stop may shut down, or -1 */
  unsigned long number;    /* 1 for the first accepted connection */
  char peer[32];           /* "a.b.c.d:port" of the client */
} Connection;

static atomic_int g_stop = 0; /* set by SIGINT and SIGTERM; read by every thread */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; /* guards the three below */
static pthread_cond_t g_ended;    /* signalled whenever a connection thread ends */
static Connection* g_open = NULL; /* connections whose threads still run */
static int g_openCount = 0;       /* length of g_open */

static Options g_options = {.port = ZOLT_DEFAULT_PORT,
                            .tls = 1,
                            .version = ZOLT_PROTOCOL_VERSION,
                            .logPath = "zolt-server.log"};

static void on_stop_signal(int signo) {
  (void)signo;
  g_stop = 1;
}

/* The system's text for error `number`, in `buffer`; strerror is not
 * thread-safe. */
static const char* errno_text(int number, char* buffer, size_t size) {
  if (strerror_r(number, buffer, size) != 0) snprintf(buffer, size, "error %d", number);
  return buffer;
}

/* The text of a status for a log line or a message; the error stays the
 * caller's. */
static const char* status_text(int status) {
  if (status == NET_PEER_CLOSED) return "the peer closed the connection";
  if (status == NET_TIMED_OUT) return "the connection was idle too long";
  if (Error_IsError(status)) {
    const Error* e = Error_Lookup(status);
    if (e != NULL && e->message != NULL && e->message->string != NULL) return e->message->string;
  }
  return "the operation failed";
}

static void usage(FILE* out) {
  fprintf(out,
          "Usage: zolt-server [--port N] [--tls on|off] [--version TEXT] [--log PATH]\n"
          "                   [--cert FILE --key FILE --trust FILE]\n"
          "  --port N        TCP port on 127.0.0.1 (default %d; 0 picks a free one)\n"
          "  --tls on|off    accept clients' TLS requests (default on)\n"
          "  --version TEXT  protocol version to announce (default %s)\n"
          "  --log PATH      the library's log file (default zolt-server.log)\n"
          "  --cert FILE     own certificate chain, PEM, leaf first (default: built-in)\n"
          "  --key FILE      its private key, PEM, unencrypted\n"
          "  --trust FILE    the certificates a client's chain must lead to, PEM\n"
          "  --help          this text\n",
          ZOLT_DEFAULT_PORT, ZOLT_PROTOCOL_VERSION);
}

/* 1 when `text` is a whole decimal number in [low, high], stored in *value. */
static int parse_number(const char* text, long low, long high, long* value) {
  char* end = NULL;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < low || n > high) return 0;
  *value = n;
  return 1;
}

/* 0 when the options were read, 1 after --help, 2 on a usage error. */
static int parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i++) {
    const char* name = argv[i];
    if (strcmp(name, "--help") == 0) {
      usage(stdout);
      return 1;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "zolt-server: %s needs a value\n", name);
      fputs("Run zolt-server --help for the options.\n", stderr);
      return 2;
    }
    const char* value = argv[++i];
    long n = 0;
    if (strcmp(name, "--port") == 0 && parse_number(value, 0, 65535, &n)) {
      options->port = (int)n;
    } else if (strcmp(name, "--tls") == 0 && strcmp(value, "on") == 0) {
      options->tls = 1;
    } else if (strcmp(name, "--tls") == 0 && strcmp(value, "off") == 0) {
      options->tls = 0;
    } else if (strcmp(name, "--version") == 0 && value[0] != '\0') {
      options->version = value;
    } else if (strcmp(name, "--log") == 0 && value[0] != '\0') {
      options->logPath = value;
    } else if (strcmp(name, "--cert") == 0 && value[0] != '\0') {
      options->cert = value;
    } else if (strcmp(name, "--key") == 0 && value[0] != '\0') {
      options->key = value;
    } else if (strcmp(name, "--trust") == 0 && value[0] != '\0') {
      options->trust = value;
    } else {
      fprintf(stderr, "zolt-server: bad option %s %s\n", name, value);
      fputs("Run zolt-server --help for the options.\n", stderr);
      return 2;
    }
  }
  if ((options->cert != NULL) != (options->key != NULL) ||
      (options->cert != NULL) != (options->trust != NULL)) {
    fputs("zolt-server: --cert, --key and --trust go together\n", stderr);
    return 2;
  }
  return 0;
}

/* The start of a client's text, safe to quote in a reply or a log line:
 * printable ASCII as it is; a text with any other byte is written with \n,
 * \r, \t, \\ and \xHH, so that it cannot forge a log line or drive a
 * terminal.  At most kQuoteBytes bytes of the text are quoted. */
enum { kQuoteBytes = 64 };
static const char* quote_text(const char* text, char* out, size_t size) {
  size_t n = strnlen(text, kQuoteBytes + 1);
  int cut = n > kQuoteBytes;
  if (cut) n = kQuoteBytes;
  int plain = 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c >= 0x7f) plain = 0;
  }
  size_t at = 0;
  for (size_t i = 0; i < n && at + 5 < size; i++) {
    unsigned char c = (unsigned char)text[i];
    const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : NULL;
    if (!plain && c == '\\') named = "\\\\";
    if (named != NULL) {
      out[at++] = named[0];
      out[at++] = named[1];
    } else if (c >= 0x20 && c < 0x7f) {
      out[at++] = (char)c;
    } else {
      at += (size_t)snprintf(out + at, size - at, "\\x%02x", c);
    }
  }
  if (cut && at + 4 < size) {
    memcpy(out + at, "...", 3);
    at += 3;
  }
  out[at] = '\0';
  return out;
}

/* Answers one application request; 0 or the status of the failed send. */
static int answer_request(LinkSocket* socket, const char* request) {
  if (strncmp(request, "ECHO ", 5) == 0) return LinkSocket_Send(socket, request);
  char quoted[4 * kQuoteBytes + 8];
  int refusal = strcmp(request, "FAIL") == 0
                    ? Error_Register(Error_CreateFriendly(
                          kRefusalId, "The server refused the request on purpose"))
                    : Error_Register(Error_CreateInternal(
                          "unknown request '%s'", quote_text(request, quoted, sizeof quoted)));
  int status = LinkSocket_SendError(socket, refusal);
  Error_Discard(refusal);
  return status;
}

/* Waits until a request begins to arrive: 0 when one does, NET_TIMED_OUT
 * after kIdleSeconds of silence, kStopping, or an error.  It looks at the
 * stop flag every second, so that the connection can end with a proper
 * goodbye (a TLS close notification where TLS is on) rather than with a cut
 * descriptor. */
static int wait_for_request(LinkSocket* socket) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (g_stop) return kStopping;
    int status = LinkSocket_Poll(socket, 1);
    if (status != NET_TIMED_OUT) return status;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= kIdleSeconds) return NET_TIMED_OUT;
  }
}

/* Sets the descriptor that a stop may shut down. */
static void set_cuttable(Connection* c, int fd) {
  pthread_mutex_lock(&g_lock);
  c->fd = fd;
  pthread_mutex_unlock(&g_lock);
}

/* Frees the connection's socket, which sends a TLS close notification where
 * TLS is on.  When the server ends the connection (`linger`), it then reads
 * and drops what the client still sends until the client closes its side,
 * for up to kLingerMs: closing with unread bytes, such as a request that
 * crossed the goodbye, makes the kernel reset the connection, and the client
 * would see the reset instead of the goodbye.  A duplicate descriptor keeps
 * the connection open past the library's close. */
static void close_connection(Connection* c, int linger) {
  int keep = linger ? dup(c->socket->sock) : -1;
  set_cuttable(c, keep);
  LinkSocket_Free(c->socket);
  if (keep < 0) return;
  shutdown(keep, SHUT_WR);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = kLingerMs - (long)((now.tv_sec - start.tv_sec) * 1000 +
                                   (now.tv_nsec - start.tv_nsec) / 1000000);
    struct pollfd pfd = {keep, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, (int)left) == 0) break;
    char scrap[4096];
    ssize_t n = recv(keep, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  set_cuttable(c, -1);
  close(keep);
}

/* Logs who the client proved to be, once its TLS session is up. */
static void log_identity(const Connection* c) {
  String* subject = String_New();
  int status = subject != NULL ? LinkSocket_PeerIdentity(c->socket, subject, NULL) : ZOLT_ERR_NOMEM;
  if (status == ZOLT_ERR_OK) {
    Log_Write(kLogLevelEvents, "connection %lu from %s: TLS client %s", c->number, c->peer,
              subject->string);
  }
  Error_Discard(status);
  if (subject != NULL) String_Destroy(subject);
}

static void* serve_connection(void* arg) {
  Connection* c = arg;
  String* body = String_New();
  int status = body != NULL ? ZOLT_ERR_OK : ZOLT_ERR_NOMEM;
  while (status == ZOLT_ERR_OK) {
    status = wait_for_request(c->socket);
    if (status == ZOLT_ERR_OK) status = LinkSocket_Receive(c->socket, body, kPieceSeconds);
    if (status != ZOLT_ERR_OK) break;
    const char* request = body->string != NULL ? body->string : "";
    int handled = 0;
    const int was_tls = LinkSocket_TlsActive(c->socket);
    status = Tls_AnswerSetupRequest(c->socket, request, g_options.version, g_options.tls, &handled);
    if (status == ZOLT_ERR_OK && !was_tls && LinkSocket_TlsActive(c->socket)) log_identity(c);
    if (status == ZOLT_ERR_OK && !handled) status = answer_request(c->socket, request);
  }
  /* A stop ends connections on purpose; whatever that breaks is no failure. */
  if (status != NET_PEER_CLOSED && status != NET_TIMED_OUT && !g_stop) {
    Log_Write(kLogLevelErrors, "connection %lu from %s failed: %s", c->number, c->peer,
              status_text(status));
  }
  Log_Write(kLogLevelEvents, "connection %lu from %s closed (%s)", c->number, c->peer,
            g_stop ? "server stopping" : status_text(status));
  Error_Discard(status);
  if (body != NULL) String_Destroy(body);

  close_connection(c, status != NET_PEER_CLOSED);

  pthread_mutex_lock(&g_lock);
  for (Connection** p = &g_open; *p != NULL; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  g_openCount--;
  pthread_cond_broadcast(&g_ended);
  pthread_mutex_unlock(&g_lock);
  free(c);
  return NULL;
}

/* Hands an accepted descriptor to a new thread; closes it when that fails. */
static void start_connection(int fd, const struct sockaddr_in* peer, unsigned long number) {
  int one = 1;
  /* Request and reply each go out in one piece; waiting to merge them only
   * adds latency. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Connection* c = calloc(1, sizeof *c);
  LinkSocket* socket = c != NULL ? LinkSocket_New(fd) : NULL;
  if (socket == NULL) {
    Log_Write(kLogLevelErrors, "out of memory for connection %lu", number);
    free(c);
    close(fd);
    return;
  }
  const uint8_t* a = (const uint8_t*)&peer->sin_addr;
  snprintf(c->peer, sizeof c->peer, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
           (unsigned)ntohs(peer->sin_port));
  char host[16];
  snprintf(host, sizeof host, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  Error_Discard(LinkSocket_SetPeerName(socket, host));
  c->socket = socket;
  c->fd = fd;
  c->number = number;

  pthread_mutex_lock(&g_lock);
  c->next = g_open;
  g_open = c;
  g_openCount++;
  pthread_mutex_unlock(&g_lock);

  /* The stop signals belong to the accept loop: connection threads block
   * them, so a signal always interrupts the loop's poll at once. */
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, serve_connection, c);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  if (rc != 0) {
    char text[128];
    Log_Write(kLogLevelErrors, "no thread for connection %lu from %s: %s", number, c->peer,
              errno_text(rc, text, sizeof text));
    pthread_mutex_lock(&g_lock);
    g_open = c->next; /* still first: only this thread adds connections */
    g_openCount--;
    pthread_mutex_unlock(&g_lock);
    LinkSocket_Free(socket);
    free(c);
    return;
  }
  Log_Write(kLogLevelEvents, "connection %lu from %s accepted", number, c->peer);
}

/* A listening, non-blocking socket on 127.0.0.1:port; its port is stored in
 * *bound.  -1 after printing why not. */
static int open_listener(int port, int* bound) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const char* step = "socket";
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    socklen_t len = sizeof addr;
    step = "bind";
    if (bind(fd, (const struct sockaddr*)&addr, sizeof addr) == 0) {
      step = "listen";
      if (listen(fd, kListenBacklog) == 0) {
        step = "getsockname";
        if (getsockname(fd, (struct sockaddr*)&addr, &len) == 0) {
          step = "fcntl";
          int flags = fcntl(fd, F_GETFL);
          if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
            *bound = ntohs(addr.sin_port);
            return fd;
          }
        }
      }
    }
  }
  int err = errno;
  char text[128];
  int status = Error_Register(NetError_Create(err, step));
  fprintf(stderr, "zolt-server: cannot listen on 127.0.0.1:%d: %s\n", port,
          Error_IsError(status) ? status_text(status) : errno_text(err, text, sizeof text));
  Error_Discard(status);
  if (fd >= 0) close(fd);
  return -1;
}

/* Accepts until a stop signal; 0, or 1 when polling failed. */
static int accept_loop(int listener) {
  unsigned long accepted = 0;
  while (!g_stop) {
    struct pollfd pfd = {listener, POLLIN, 0};
    int rc = poll(&pfd, 1, kAcceptPollMs);
    char text[128];
    if (rc < 0 && errno != EINTR) {
      Log_Write(kLogLevelErrors, "poll on the listener failed: %s",
                errno_text(errno, text, sizeof text));
      return 1;
    }
    if (rc <= 0) continue;
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept(listener, (struct sockaddr*)&peer, &len);
    if (fd < 0) {
      int err = errno;
      /* A client gone before its turn, or a signal, is nothing to report. */
      if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED) {
        Log_Write(kLogLevelErrors, "accept failed: %s", errno_text(err, text, sizeof text));
        if (err == EMFILE || err == ENFILE) {
          poll(NULL, 0, kAcceptPollMs); /* let connections close before trying again */
        }
      }
      continue;
    }
    start_connection(fd, &peer, ++accepted);
  }
  return 0;
}

/* Waits until `deadline` for the connection threads; the number still
 * running.  REQUIRES: g_lock is held. */
static int wait_for_connections(const struct timespec* deadline) {
  while (g_openCount > 0) {
    if (pthread_cond_timedwait(&g_ended, &g_lock, deadline) == ETIMEDOUT) break;
  }
  return g_openCount;
}

/* Ends every open connection; the number of threads still running after
 * kStopWaitSeconds. */
static int stop_connections(void) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kGoodbyeSeconds;
  pthread_mutex_lock(&g_lock);
  int left = wait_for_connections(&deadline);
  if (left > 0) {
    /* Still busy with a transfer, such as a reply to a client that does
     * not read: cutting the descriptor ends it. */
    for (Connection* c = g_open; c != NULL; c = c->next) {
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    deadline.tv_sec += kStopWaitSeconds - kGoodbyeSeconds;
    left = wait_for_connections(&deadline);
  }
  pthread_mutex_unlock(&g_lock);
  return left;
}

int main(int argc, char** argv) {
  int parsed = parse_options(argc, argv, &g_options);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  struct sigaction sa = {0};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; /* no SA_RESTART: the accept loop's poll must return */
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  pthread_condattr_t condattr;
  pthread_condattr_init(&condattr);
  pthread_condattr_setclock(&condattr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_ended, &condattr);
  pthread_condattr_destroy(&condattr);

  /* The log drops lines it cannot write; find out now, not after a day. */
  FILE* log = fopen(g_options.logPath, "a");
  if (log == NULL) {
    char text[128];
    fprintf(stderr, "zolt-server: cannot write the log file %s: %s\n", g_options.logPath,
            errno_text(errno, text, sizeof text));
    return 1;
  }
  fclose(log);
  int status = Log_SetPath(g_options.logPath);
  if (status != ZOLT_ERR_OK) {
    fprintf(stderr, "zolt-server: cannot use the log file %s: %s\n", g_options.logPath,
            status_text(status));
    Error_Discard(status);
    return 1;
  }
  /* Connection events are worth keeping; the environment may still ask for more. */
  Log_SetDefaultLevel(kLogLevelEvents);
  if (g_options.cert != NULL) {
    status =
        Tls_SetCredentialFiles(TLS_ROLE_SERVER, g_options.cert, g_options.key, g_options.trust);
    if (status != ZOLT_ERR_OK) {
      fprintf(stderr, "zolt-server: cannot use the TLS credentials: %s\n", status_text(status));
      Error_Discard(status);
      return 1;
    }
  }

  int port = 0;
  int listener = open_listener(g_options.port, &port);
  if (listener < 0) return 1;
  const char* tls = g_options.tls ? "on" : "off";
  const char* openssl = Tls_IsAvailable() ? "available" : "unavailable";
  printf("zolt-server: listening on 127.0.0.1:%d (TLS %s, OpenSSL %s)\n", port, tls, openssl);
  fflush(stdout);
  Log_Write(kLogLevelEvents, "listening on 127.0.0.1:%d (TLS %s, OpenSSL %s)", port, tls, openssl);

  int failed = accept_loop(listener);
  close(listener);
  int left = stop_connections();
  if (left > 0) {
    /* Returning would run the library's shutdown under threads still using it. */
    fprintf(stderr, "zolt-server: %d connection(s) did not close within %d seconds\n", left,
            kStopWaitSeconds);
    fflush(stdout);
    _exit(1);
  }
  Log_Write(kLogLevelEvents, "stopped");
  printf("zolt-server: stopped\n");
  return failed;
}
