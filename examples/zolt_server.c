// SPDX-License-Identifier: MIT
/* zolt-server: a server built on the library's public C interface, fit to run
 * under a service manager.
 *
 * The library's Listener accepts connections; each one gets its own thread,
 * which answers the set-up exchange (version announcement and TLS request),
 * echoes every request that starts with "ECHO ", and refuses "FAIL" with a
 * friendly error that travels back to the client as an error reply.  At most
 * --max-connections clients are served at once; one more is answered "server
 * busy" and closed.  SIGINT or SIGTERM stops it cleanly: no new connections,
 * open ones closed (with a TLS goodbye where TLS is on), every thread joined
 * before main returns.  SIGHUP is ignored: the library opens the log file
 * afresh for every line, so a rotated log needs no signal.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zolt/zolt.h"

enum {
  kIdleSeconds = 300,      /* a connection silent this long is closed */
  kKeepAliveSeconds = 60,  /* silence after which the kernel checks that the peer is there */
  kPieceSeconds = 20,      /* longest pause inside a request once it has begun */
  kFirstPacketSeconds = 2, /* how long a client turned away has to send its first request */
  kLingerMs = 1000,        /* wait for the client's close after the server's goodbye */
  kAcceptPollMs = 200,     /* how soon the accept loop notices a stop */
  kStopWaitSeconds = 5,    /* bound on waiting for connection threads at exit */
  kGoodbyeSeconds = 3,     /* part of it in which threads close their own connections */
  kListenBacklog = 1024,   /* pending connections the kernel keeps (capped by somaxconn) */
  kMaxRefusing = 16,       /* clients answered "server busy" at once; more are just closed */
  kSpareDescriptors = 32,  /* stdio, listener, log, TLS and the library's spare */
  kLogLevelEvents = 25,    /* connection accepted, turned away and closed */
  kLogLevelWarnings = 1,   /* a setting that cannot work as asked */
  kLogLevelErrors = 0,     /* failures */
  kRefusalId = 42,         /* id of the error that answers "FAIL" */
  kBusyId = 43,            /* id of the error that answers a client over the cap */
  kStopping = 3,           /* a connection's end because the server stops; no library status */
  kMaxConnectionsLimit = 1000000,
  kMaxDeadlineSeconds = 86400,
};

typedef struct Options {
  const char* bind;            /* address text to listen on; "::" for every interface */
  int port;                    /* 0: any free port */
  int tls;                     /* 1: accept TLS requests */
  const char* protocolVersion; /* announced in answer to a client's version */
  const char* logPath;         /* the library's log file; "-" for standard error */
  int maxConnections;          /* clients served at once */
  int packetDeadline;          /* seconds for a whole request packet; 0: no bound */
  const char* cert;            /* own certificate chain (PEM file), or null: built-in */
  const char* key;             /* its private key (PEM file) */
  const char* trust;           /* certificates a client's chain must lead to (PEM file) */
} Options;

/* One accepted connection.  The accept loop owns the record: it lists it,
 * starts its thread, and frees it only after joining that thread, so the
 * thread may use it to the end.  `fd` and `finished` are guarded by g_lock;
 * the thread changes `fd` before it closes the descriptor named there, whose
 * number may then be reused at once. */
typedef struct Connection {
  struct Connection* next; /* next listed connection; guarded by g_lock */
  pthread_t thread;        /* joined by the accept loop once `finished` */
  LinkSocket* socket;      /* used and freed by the connection's thread */
  int fd;                  /* descriptor a stop may shut down, or -1 */
  int finished;            /* the thread is done with everything but returning */
  int busy;                /* 1: over the cap, to be answered "server busy" */
  unsigned long number;    /* 1 for the first accepted connection */
  char peer[64];           /* "a.b.c.d:port" or "[v6]:port" of the client */
} Connection;

static atomic_int g_stop = 0; /* set by SIGINT and SIGTERM; read by every thread */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; /* guards the four below */
static pthread_cond_t g_ended;           /* signalled whenever a connection thread ends */
static Connection* g_connections = NULL; /* every connection not yet joined */
static int g_serving = 0;                /* unfinished threads serving a client */
static int g_refusing = 0;               /* unfinished threads answering "server busy" */

static Options g_options = {.bind = "127.0.0.1",
                            .port = ZOLT_DEFAULT_PORT,
                            .tls = 1,
                            .protocolVersion = ZOLT_PROTOCOL_VERSION,
                            .logPath = "zolt-server.log",
                            .maxConnections = 256,
                            .packetDeadline = 60};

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
          "Usage: zolt-server [OPTION]...\n"
          "  --bind ADDR              address to listen on (default 127.0.0.1; :: for every\n"
          "                           interface, IPv6 and IPv4)\n"
          "  --port N                 TCP port (default %d; 0 picks a free one)\n"
          "  --tls on|off             accept clients' TLS requests (default on)\n"
          "  --protocol-version TEXT  protocol version to announce (default %s)\n"
          "  --max-connections N      clients served at once (default 256); one more is\n"
          "                           answered \"server busy\" and closed\n"
          "  --packet-deadline S      seconds a client may take over one request, however\n"
          "                           slowly it trickles in (default 60; 0: no bound)\n"
          "  --log FILE               the log file (default zolt-server.log; - for standard\n"
          "                           error); it is opened afresh for every line, so it may\n"
          "                           be rotated at any time, and SIGHUP is ignored\n"
          "  --cert FILE              own certificate chain, PEM, leaf first (default: built-in)\n"
          "  --key FILE               its private key, PEM, unencrypted\n"
          "  --trust FILE             the certificates a client's chain must lead to, PEM\n"
          "  --version                print the version and exit\n"
          "  -h, --help               this text\n"
          "SIGINT or SIGTERM stops the server; open connections are closed first.\n",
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

static int usage_error(void) {
  fputs("Run zolt-server --help for the options.\n", stderr);
  return 2;
}

/* 0 when the options were read, 1 after --help or --version, 2 on a usage
 * error. */
static int parse_options(int argc, char** argv, Options* options) {
  enum {
    kOptBind = 256,
    kOptPort,
    kOptTls,
    kOptProtocolVersion,
    kOptMaxConnections,
    kOptPacketDeadline,
    kOptLog,
    kOptCert,
    kOptKey,
    kOptTrust,
    kOptVersion,
  };
  static const struct option kLong[] = {
      {"bind", required_argument, NULL, kOptBind},
      {"port", required_argument, NULL, kOptPort},
      {"tls", required_argument, NULL, kOptTls},
      {"protocol-version", required_argument, NULL, kOptProtocolVersion},
      {"max-connections", required_argument, NULL, kOptMaxConnections},
      {"packet-deadline", required_argument, NULL, kOptPacketDeadline},
      {"log", required_argument, NULL, kOptLog},
      {"cert", required_argument, NULL, kOptCert},
      {"key", required_argument, NULL, kOptKey},
      {"trust", required_argument, NULL, kOptTrust},
      {"version", no_argument, NULL, kOptVersion},
      {"help", no_argument, NULL, 'h'},
      {NULL, 0, NULL, 0},
  };
  int help = 0, version = 0;
  opterr = 0; /* getopt's own messages would name the program by its full path */
  for (;;) {
    int index = 0;
    /* NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet */
    int option = getopt_long(argc, argv, ":h", kLong, &index);
    if (option == -1) break;
    const char* value = optarg;
    long n = 0;
    int good = 1;
    switch (option) {
      case 'h':
        help = 1;
        break;
      case kOptVersion:
        version = 1;
        break;
      case kOptBind:
        good = value[0] != '\0';
        options->bind = value;
        break;
      case kOptPort:
        good = parse_number(value, 0, 65535, &n);
        options->port = (int)n;
        break;
      case kOptTls:
        good = strcmp(value, "on") == 0 || strcmp(value, "off") == 0;
        options->tls = strcmp(value, "on") == 0;
        break;
      case kOptProtocolVersion:
        good = value[0] != '\0';
        options->protocolVersion = value;
        break;
      case kOptMaxConnections:
        good = parse_number(value, 1, kMaxConnectionsLimit, &n);
        options->maxConnections = (int)n;
        break;
      case kOptPacketDeadline:
        good = parse_number(value, 0, kMaxDeadlineSeconds, &n);
        options->packetDeadline = (int)n;
        break;
      case kOptLog:
        good = value[0] != '\0';
        options->logPath = value;
        break;
      case kOptCert:
        good = value[0] != '\0';
        options->cert = value;
        break;
      case kOptKey:
        good = value[0] != '\0';
        options->key = value;
        break;
      case kOptTrust:
        good = value[0] != '\0';
        options->trust = value;
        break;
      case ':':
        fprintf(stderr, "zolt-server: %s needs a value\n", argv[optind - 1]);
        return usage_error();
      default:
        if (strncmp(argv[optind - 1], "--", 2) != 0) {
          fprintf(stderr, "zolt-server: unknown option -%c\n", optopt);
        } else {
          fprintf(stderr, "zolt-server: bad option %s\n", argv[optind - 1]);
        }
        return usage_error();
    }
    if (!good) {
      fprintf(stderr, "zolt-server: bad value '%s' for --%s\n", value, kLong[index].name);
      return usage_error();
    }
  }
  if (help) {
    usage(stdout);
    return 1;
  }
  if (optind < argc) {
    fprintf(stderr, "zolt-server: unexpected argument '%s'", argv[optind]);
    /* The announced version had --version before it printed the program's. */
    fputs(version ? " (the announced version is set with --protocol-version)\n" : "\n", stderr);
    return usage_error();
  }
  if (version) {
    printf("zolt-server %s\n", Zolt_Version());
    return 1;
  }
  if ((options->cert != NULL) != (options->key != NULL) ||
      (options->cert != NULL) != (options->trust != NULL)) {
    fputs("zolt-server: --cert, --key and --trust go together\n", stderr);
    return usage_error();
  }
  return 0;
}

/* "host:port", with an IPv6 address in brackets. */
static void endpoint_text(const char* host, unsigned port, char* out, size_t size) {
  if (strchr(host, ':') != NULL && host[0] != '[') {
    snprintf(out, size, "[%s]:%u", host, port);
  } else {
    snprintf(out, size, "%s:%u", host, port);
  }
}

/* The client's address and port as endpoint text, or "an unknown address". */
static void peer_text(int fd, char* out, size_t size) {
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  char host[INET6_ADDRSTRLEN];
  if (getpeername(fd, (struct sockaddr*)&peer, &length) == 0) {
    if (peer.ss_family == AF_INET) {
      const struct sockaddr_in* a = (const struct sockaddr_in*)&peer;
      if (inet_ntop(AF_INET, &a->sin_addr, host, sizeof host) != NULL) {
        endpoint_text(host, ntohs(a->sin_port), out, size);
        return;
      }
    } else if (peer.ss_family == AF_INET6) {
      const struct sockaddr_in6* a = (const struct sockaddr_in6*)&peer;
      if (inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host) != NULL) {
        endpoint_text(host, ntohs(a->sin6_port), out, size);
        return;
      }
    }
  }
  snprintf(out, size, "an unknown address");
}

/* Answers one application request; 0 or the status of the failed send.  The
 * refusal of an unknown request does not repeat it: the request is the
 * client's text, and whatever it holds need not travel back or be kept. */
static int answer_request(LinkSocket* socket, const char* request) {
  if (strncmp(request, "ECHO ", 5) == 0) return LinkSocket_Send(socket, request);
  int refusal = strcmp(request, "FAIL") == 0
                    ? Error_Register(Error_CreateFriendly(
                          kRefusalId, "The server refused the request on purpose"))
                    : Error_Register(Error_CreateInternal("unknown request"));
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
 * the connection open past the library's close; without a descriptor to
 * spare, the connection simply closes. */
static void close_connection(Connection* c, int linger) {
  int keep = linger ? dup(c->socket->sock) : -1;
  set_cuttable(c, keep);
  LinkSocket_Free(c->socket);
  c->socket = NULL;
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

/* Serves one client until it leaves, goes silent, fails or the server stops. */
static void serve_client(Connection* c) {
  LinkSocket_SetPacketDeadline(c->socket, (unsigned)g_options.packetDeadline);
  /* A client whose host vanished (powered off, cable pulled) never closes;
   * keepalive finds out long before the idle limit and frees its place. */
  Error_Discard(LinkSocket_SetKeepAlive(c->socket, kKeepAliveSeconds));
  String* body = String_New();
  int status = body != NULL ? ZOLT_ERR_OK : ZOLT_ERR_NOMEM;
  while (status == ZOLT_ERR_OK) {
    status = wait_for_request(c->socket);
    if (status == ZOLT_ERR_OK) status = LinkSocket_Receive(c->socket, body, kPieceSeconds);
    if (status != ZOLT_ERR_OK) break;
    const char* request = body->string != NULL ? body->string : "";
    int handled = 0;
    const int was_tls = LinkSocket_TlsActive(c->socket);
    status = Tls_AnswerSetupRequest(c->socket, request, g_options.protocolVersion, g_options.tls,
                                    &handled);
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
}

/* Answers a client over the cap.  Its first request is read before the
 * answer, so that the answer is a proper reply to it (the client checks the
 * acknowledgement) and is not lost to a reset; a client that sends nothing
 * within kFirstPacketSeconds is closed without one. */
static void refuse_client(Connection* c) {
  LinkSocket_SetPacketDeadline(c->socket, kFirstPacketSeconds);
  String* body = String_New();
  int status =
      body != NULL ? LinkSocket_Receive(c->socket, body, kFirstPacketSeconds) : ZOLT_ERR_NOMEM;
  if (status == ZOLT_ERR_OK) {
    int busy = Error_Register(
        Error_CreateFriendly(kBusyId, "server busy: too many connections; try again later"));
    status = LinkSocket_SendError(c->socket, busy);
    Error_Discard(busy);
  }
  Error_Discard(status);
  if (body != NULL) String_Destroy(body);
  close_connection(c, status == ZOLT_ERR_OK);
}

static void* connection_thread(void* arg) {
  Connection* c = arg;
  if (c->busy) {
    refuse_client(c);
  } else {
    serve_client(c);
  }
  pthread_mutex_lock(&g_lock);
  c->finished = 1;
  if (c->busy) {
    g_refusing--;
  } else {
    g_serving--;
  }
  pthread_cond_broadcast(&g_ended);
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

/* Unlists, joins and frees every connection whose thread has finished. */
static void join_finished(void) {
  Connection* done = NULL;
  pthread_mutex_lock(&g_lock);
  for (Connection** p = &g_connections; *p != NULL;) {
    Connection* c = *p;
    if (c->finished) {
      *p = c->next;
      c->next = done;
      done = c;
    } else {
      p = &c->next;
    }
  }
  pthread_mutex_unlock(&g_lock);
  while (done != NULL) {
    Connection* c = done;
    done = c->next;
    pthread_join(c->thread, NULL);
    free(c);
  }
}

/* Hands an accepted connection to a new thread: to be served while fewer
 * than --max-connections are, else to be told "server busy" while fewer than
 * kMaxRefusing are being told so.  Past both, after a short wait, it is
 * closed at once: answering every client of a flood at the same time would
 * take as many threads as serving them. */
static void start_connection(LinkSocket* socket, unsigned long number) {
  char peer[64];
  peer_text(socket->sock, peer, sizeof peer);
  Connection* c = calloc(1, sizeof *c);
  if (c == NULL) {
    Log_Write(kLogLevelErrors, "out of memory for connection %lu from %s", number, peer);
    LinkSocket_Free(socket);
    return;
  }
  c->socket = socket;
  c->fd = socket->sock;
  c->number = number;
  memcpy(c->peer, peer, sizeof peer);

  pthread_mutex_lock(&g_lock);
  int busy = g_serving >= g_options.maxConnections;
  int admitted = !busy || g_refusing < kMaxRefusing;
  if (!admitted) {
    /* A burst of clients over the cap comes faster than answers go out; a
     * short wait for a free answering thread (or a free place) lets most of
     * them hear "server busy" rather than see a bare close. */
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += (long)kAcceptPollMs * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
    while (!admitted && !g_stop &&
           pthread_cond_timedwait(&g_ended, &g_lock, &deadline) != ETIMEDOUT) {
      busy = g_serving >= g_options.maxConnections;
      admitted = !busy || g_refusing < kMaxRefusing;
    }
  }
  if (admitted) {
    c->busy = busy;
    if (busy) {
      g_refusing++;
    } else {
      g_serving++;
    }
    c->next = g_connections;
    g_connections = c;
  }
  pthread_mutex_unlock(&g_lock);
  if (!admitted) {
    Log_Write(kLogLevelEvents, "connection %lu from %s closed at once: server busy", number, peer);
    LinkSocket_Free(socket);
    free(c);
    return;
  }
  /* Logged before the thread starts, so that it comes before the thread's
   * own lines. */
  Log_Write(
      kLogLevelEvents,
      busy ? "connection %lu from %s turned away: server busy" : "connection %lu from %s accepted",
      number, peer);

  /* The stop signals belong to the accept loop: connection threads block
   * them, so a signal always interrupts the loop's wait at once. */
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  int rc = pthread_create(&c->thread, NULL, connection_thread, c);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  if (rc != 0) {
    char text[128];
    Log_Write(kLogLevelErrors, "no thread for connection %lu from %s, closed: %s", number, peer,
              errno_text(rc, text, sizeof text));
    pthread_mutex_lock(&g_lock);
    g_connections = c->next; /* still first: only this thread adds connections */
    if (busy) {
      g_refusing--;
    } else {
      g_serving--;
    }
    pthread_mutex_unlock(&g_lock);
    LinkSocket_Free(socket);
    free(c);
  }
}

/* Accepts until a stop signal. */
static void accept_loop(Listener* listener) {
  unsigned long accepted = 0;
  while (!g_stop) {
    join_finished();
    LinkSocket* socket = NULL;
    int status = Listener_Accept(listener, &socket, kAcceptPollMs);
    if (status == ZOLT_ERR_OK) {
      start_connection(socket, ++accepted);
      continue;
    }
    if (status == NET_TIMED_OUT) continue;
    const Error* e = Error_IsError(status) ? Error_Lookup(status) : NULL;
    const int number = e != NULL ? (int)e->systemCode : 0;
    /* Out of descriptors, the listener has already closed the client it
     * could not take and logged why; anything else is worth a line, and a
     * pause so that a lasting fault does not spin the loop. */
    if (number != EMFILE && number != ENFILE) {
      Log_Write(kLogLevelErrors, "accepting a connection failed: %s", status_text(status));
      poll(NULL, 0, kAcceptPollMs);
    }
    Error_Discard(status);
  }
}

/* Waits until `deadline` for the connection threads; the number still
 * running.  REQUIRES: g_lock is held. */
static int wait_for_connections(const struct timespec* deadline) {
  while (g_serving + g_refusing > 0) {
    if (pthread_cond_timedwait(&g_ended, &g_lock, deadline) == ETIMEDOUT) break;
  }
  return g_serving + g_refusing;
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
    for (Connection* c = g_connections; c != NULL; c = c->next) {
      if (!c->finished && c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    deadline.tv_sec += kStopWaitSeconds - kGoodbyeSeconds;
    left = wait_for_connections(&deadline);
  }
  pthread_mutex_unlock(&g_lock);
  return left;
}

/* Points the library's log at the file the options name; 0, or 1 after
 * printing why not.  The log drops lines it cannot write, so the file is
 * tried now rather than found missing after a day. */
static int open_log(const char* path) {
  int echo = 0;
  if (strcmp(path, "-") == 0) {
    path = "/dev/stderr";
    /* A socket, such as a service manager's journal, cannot be opened by
     * name; the lines then go through standard output, which such a manager
     * connects to the same place. */
    struct stat st;
    if (fstat(STDERR_FILENO, &st) == 0 && S_ISSOCK(st.st_mode)) {
      path = "/dev/null";
      echo = 1;
    }
  }
  FILE* log = fopen(path, "a");
  if (log == NULL) {
    char text[128];
    fprintf(stderr, "zolt-server: cannot write the log file %s: %s\n", path,
            errno_text(errno, text, sizeof text));
    return 1;
  }
  fclose(log);
  int status = Log_SetPath(path);
  if (status != ZOLT_ERR_OK) {
    fprintf(stderr, "zolt-server: cannot use the log file %s: %s\n", path, status_text(status));
    Error_Discard(status);
    return 1;
  }
  Log_SetEcho(echo);
  return 0;
}

/* Every connection holds a descriptor, and a service manager's default soft
 * limit (often 1024) would turn clients away long before --max-connections
 * does: the soft limit is raised as far as the hard one allows, and a cap
 * that still does not fit is reported. */
static void fit_descriptor_limit(int maxConnections) {
  const rlim_t needed = (rlim_t)maxConnections + kMaxRefusing + kSpareDescriptors;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max < needed ? limit.rlim_max : needed;
  if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  if (limit.rlim_cur >= needed) return;
  fprintf(stderr,
          "zolt-server: --max-connections %d needs about %lu descriptors, but the limit is %lu;"
          " clients past it will be closed at once\n",
          maxConnections, (unsigned long)needed, (unsigned long)limit.rlim_cur);
  Log_Write(kLogLevelWarnings,
            "--max-connections %d needs about %lu descriptors, but the limit is %lu",
            maxConnections, (unsigned long)needed, (unsigned long)limit.rlim_cur);
}

int main(int argc, char** argv) {
  int parsed = parse_options(argc, argv, &g_options);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  struct sigaction sa = {0};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; /* no SA_RESTART: the accept loop's wait must return */
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  /* A service manager sends SIGHUP to ask for a reload, and a closing
   * terminal sends it too; there is nothing to reload, and the log needs no
   * reopening. */
  signal(SIGHUP, SIG_IGN);

  pthread_condattr_t condattr;
  pthread_condattr_init(&condattr);
  pthread_condattr_setclock(&condattr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_ended, &condattr);
  pthread_condattr_destroy(&condattr);

  if (open_log(g_options.logPath) != 0) return 1;
  /* Connection events are worth keeping; the environment may still ask for more. */
  Log_SetDefaultLevel(kLogLevelEvents);
  if (g_options.cert != NULL) {
    int status =
        Tls_SetCredentialFiles(TLS_ROLE_SERVER, g_options.cert, g_options.key, g_options.trust);
    if (status != ZOLT_ERR_OK) {
      fprintf(stderr, "zolt-server: cannot use the TLS credentials: %s\n", status_text(status));
      Error_Discard(status);
      return 1;
    }
  }
  fit_descriptor_limit(g_options.maxConnections);

  /* The library listens on every interface, IPv6 and IPv4 together, for a
   * null host; the text "::" would give IPv6 alone. */
  const char* bind = g_options.bind;
  const int everywhere = strcmp(bind, "::") == 0 || strcmp(bind, "[::]") == 0;
  int status = ZOLT_ERR_OK;
  Listener* listener =
      Listener_Open(everywhere ? NULL : bind, (uint16_t)g_options.port, kListenBacklog, &status);
  char where[INET6_ADDRSTRLEN + 16];
  if (listener == NULL) {
    endpoint_text(everywhere ? "::" : bind, (unsigned)g_options.port, where, sizeof where);
    fprintf(stderr, "zolt-server: cannot listen on %s: %s\n", where, status_text(status));
    Error_Discard(status);
    return 1;
  }
  endpoint_text(everywhere ? "::" : bind, Listener_Port(listener), where, sizeof where);
  const char* tls = g_options.tls ? "on" : "off";
  const char* openssl = Tls_IsAvailable() ? "available" : "unavailable";
  printf("zolt-server: listening on %s (TLS %s, OpenSSL %s)\n", where, tls, openssl);
  fflush(stdout);
  Log_Write(kLogLevelEvents, "listening on %s (TLS %s, OpenSSL %s, at most %d connections)", where,
            tls, openssl, g_options.maxConnections);

  accept_loop(listener);
  Listener_Destroy(listener);
  int left = stop_connections();
  if (left > 0) {
    /* Returning would run the library's shutdown under threads still using
     * it, and joining them could wait for ever. */
    fprintf(stderr, "zolt-server: %d connection(s) did not close within %d seconds\n", left,
            kStopWaitSeconds);
    fflush(stdout);
    _exit(1);
  }
  join_finished();
  Log_Write(kLogLevelEvents, "stopped");
  printf("zolt-server: stopped\n");
  return 0;
}
