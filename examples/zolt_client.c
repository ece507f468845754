/* zolt-client: connects to a zolt-server through the set-up exchange, times
 * a run of echo requests and shows a server-side error arriving as an error
 * of its own.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "zolt/zolt.h"

enum {
  kPayloadBytes = 100, /* length of each echo request's body */
  kMaxCount = 1000000, /* upper bound of --count */
  kMaxRetries = 100,   /* upper bound of --retries */
  kExplained = 3,      /* a failure already printed; no library status */
};

typedef struct Options {
  const char* host;       /* server host name or dotted address */
  int port;               /* server port */
  int tlsMode;            /* TLS_MODE_NEVER, _ALWAYS or _AUTO */
  int retries;            /* further attempts while the server cannot be reached */
  int count;              /* echo requests to time */
  const char* minVersion; /* oldest acceptable server version, or null */
  const char* logPath;    /* the library's log file */
  const char* cert;       /* own certificate chain (PEM file), or null: built-in */
  const char* key;        /* its private key (PEM file) */
  const char* trust;      /* certificates the server's chain must lead to (PEM file) */
} Options;

static void usage(FILE* out) {
  fprintf(out,
          "Usage: zolt-client [--host H] [--port N] [--tls never|always|auto] [--retries N]\n"
          "                   [--count N] [--min-version TEXT] [--log PATH]\n"
          "                   [--cert FILE --key FILE --trust FILE]\n"
          "  --host H              server host (default 127.0.0.1)\n"
          "  --port N              server port (default %d)\n"
          "  --tls MODE            never, always or auto (default auto)\n"
          "  --retries N           further attempts while the server is unreachable (default 3)\n"
          "  --count N             echo requests to time (default 100)\n"
          "  --min-version TEXT    refuse servers older than this version\n"
          "  --log PATH            the library's log file (default zolt-client.log)\n"
          "  --cert FILE           own certificate chain, PEM, leaf first (default: built-in)\n"
          "  --key FILE            its private key, PEM, unencrypted\n"
          "  --trust FILE          the certificates the server's chain must lead to, PEM\n"
          "  --help                this text\n",
          ZOLT_DEFAULT_PORT);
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

/* The library reads any other mode text as auto; on a command line a typo in
 * "always" must not quietly give a plain connection, so only the mode words
 * and their numbers pass to it. */
static int is_mode_text(const char* text) {
  static const char* const kModes[] = {"never", "always", "auto", "0", "1", "2"};
  for (size_t i = 0; i < sizeof kModes / sizeof kModes[0]; i++) {
    if (strcmp(text, kModes[i]) == 0) return 1;
  }
  return 0;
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
      fprintf(stderr, "zolt-client: %s needs a value\n", name);
      fputs("Run zolt-client --help for the options.\n", stderr);
      return 2;
    }
    const char* value = argv[++i];
    long n = 0;
    if (strcmp(name, "--host") == 0 && value[0] != '\0') {
      options->host = value;
    } else if (strcmp(name, "--port") == 0 && parse_number(value, 1, 65535, &n)) {
      options->port = (int)n;
    } else if (strcmp(name, "--tls") == 0 && is_mode_text(value)) {
      options->tlsMode = Tls_ParseMode(value);
    } else if (strcmp(name, "--retries") == 0 && parse_number(value, 0, kMaxRetries, &n)) {
      options->retries = (int)n;
    } else if (strcmp(name, "--count") == 0 && parse_number(value, 1, kMaxCount, &n)) {
      options->count = (int)n;
    } else if (strcmp(name, "--min-version") == 0) {
      options->minVersion = value;
    } else if (strcmp(name, "--log") == 0 && value[0] != '\0') {
      options->logPath = value;
    } else if (strcmp(name, "--cert") == 0 && value[0] != '\0') {
      options->cert = value;
    } else if (strcmp(name, "--key") == 0 && value[0] != '\0') {
      options->key = value;
    } else if (strcmp(name, "--trust") == 0 && value[0] != '\0') {
      options->trust = value;
    } else {
      fprintf(stderr, "zolt-client: bad option %s %s\n", name, value);
      fputs("Run zolt-client --help for the options.\n", stderr);
      return 2;
    }
  }
  if ((options->cert != NULL) != (options->key != NULL) ||
      (options->cert != NULL) != (options->trust != NULL)) {
    fputs("zolt-client: --cert, --key and --trust go together\n", stderr);
    return 2;
  }
  return 0;
}

/* Prints why `status` failed and drops the error; returns 1, the exit code. */
static int fail(int status) {
  const char* text = "the operation failed";
  if (status == NET_PEER_CLOSED) text = "the server closed the connection";
  if (status == NET_TIMED_OUT) text = "no answer from the server in time";
  const Error* e = Error_IsError(status) ? Error_Lookup(status) : NULL;
  if (e != NULL && e->message != NULL && e->message->string != NULL) text = e->message->string;
  fprintf(stderr, "zolt-client: %s\n", text);
  Error_Discard(status);
  return 1;
}

static double microseconds_since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) * 1e6 + (double)(now.tv_nsec - start->tv_nsec) / 1e3;
}

static int compare_doubles(const void* pa, const void* pb) {
  double a = *(const double*)pa;
  double b = *(const double*)pb;
  return (a > b) - (a < b);
}

/* Sends `count` echo requests and stores each round trip, in microseconds,
 * in `times`; 0, a status, or kExplained after printing a mismatch. */
static int time_echoes(LinkSocket* socket, int count, double* times, String* reply) {
  char request[kPayloadBytes + 1];
  for (int i = 0; i < count; i++) {
    int n = snprintf(request, sizeof request, "ECHO %d ", i);
    for (int k = n; k < kPayloadBytes; k++) request[k] = (char)('a' + (k - n) % 26);
    request[kPayloadBytes] = '\0';

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = LinkSocket_Send(socket, request);
    if (status == ZOLT_ERR_OK) status = LinkSocket_ReceiveReply(socket, reply);
    times[i] = microseconds_since(&start);
    if (status != ZOLT_ERR_OK) return status;
    if (reply->string == NULL || strcmp(reply->string, request) != 0) {
      fprintf(stderr, "zolt-client: the reply to echo request %d differs from the request\n", i);
      return kExplained;
    }
  }
  return ZOLT_ERR_OK;
}

/* Sends "FAIL", which the server refuses; its error must come back as ours.
 * 0, a status, or kExplained after printing that it did not. */
static int show_remote_error(LinkSocket* socket, String* reply) {
  int status = LinkSocket_Send(socket, "FAIL");
  if (status != ZOLT_ERR_OK) return status;
  status = LinkSocket_ReceiveReply(socket, reply);
  if (!Error_IsError(status)) {
    if (status != ZOLT_ERR_OK) return status;
    fprintf(stderr, "zolt-client: the server accepted FAIL: '%s'\n",
            reply->string != NULL ? reply->string : "");
    return kExplained;
  }
  const Error* e = Error_Lookup(status);
  if (e != NULL) {
    printf("FAIL came back as a %s error, id %d: %s\n", e->bFriendly ? "friendly" : "internal",
           e->id, e->message->string);
  }
  Error_Discard(status);
  return ZOLT_ERR_OK;
}

/* Prints who the server proved to be: its subject and certificate
 * fingerprint. */
static int print_identity(LinkSocket* socket) {
  String* subject = String_New();
  if (subject == NULL) return ZOLT_ERR_NOMEM;
  uint8_t sha256[32];
  int status = LinkSocket_PeerIdentity(socket, subject, sha256);
  if (status == ZOLT_ERR_OK) {
    printf("server certificate %s, SHA-256 ", subject->string);
    for (int i = 0; i < 32; i++) printf("%02X%s", sha256[i], i < 31 ? ":" : "\n");
  }
  String_Destroy(subject);
  return status;
}

static int run(const Options* options, ServerConn* conn) {
  int status =
      ServerConn_OpenWithRetries(conn, options->host, (uint16_t)options->port, options->retries);
  if (status != ZOLT_ERR_OK) return fail(status);
  LinkSocket* socket = conn->socket;
  int one = 1;
  /* Each request leaves in one piece; holding it back only adds latency. */
  setsockopt(socket->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  printf("connected to %s:%d, server version %s, TLS %s\n", options->host, options->port,
         conn->serverVersion->string, LinkSocket_TlsActive(socket) ? "active" : "not active");
  if (LinkSocket_TlsActive(socket)) {
    status = print_identity(socket);
    if (status != ZOLT_ERR_OK) return fail(status);
  }

  double* times = malloc((size_t)options->count * sizeof *times);
  String* reply = String_New();
  if (times == NULL || reply == NULL) {
    free(times);
    if (reply != NULL) String_Destroy(reply);
    return fail(ZOLT_ERR_NOMEM);
  }
  status = time_echoes(socket, options->count, times, reply);
  if (status == ZOLT_ERR_OK) {
    qsort(times, (size_t)options->count, sizeof *times, compare_doubles);
    int n = options->count;
    int p99 = (99 * n + 99) / 100 - 1; /* the smallest time at or above 99 % of the run */
    printf("%d echo requests of %d bytes: round trip min %.1f us, median %.1f us, p99 %.1f us\n", n,
           kPayloadBytes, times[0], n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2,
           times[p99]);
    status = show_remote_error(socket, reply);
  }
  free(times);
  String_Destroy(reply);
  if (status == kExplained) return 1;
  return status == ZOLT_ERR_OK ? 0 : fail(status);
}

int main(int argc, char** argv) {
  Options options = {.host = "127.0.0.1",
                     .port = ZOLT_DEFAULT_PORT,
                     .tlsMode = TLS_MODE_AUTO,
                     .retries = 3,
                     .count = 100,
                     .minVersion = NULL,
                     .logPath = "zolt-client.log"};
  int parsed = parse_options(argc, argv, &options);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  int status = Log_SetPath(options.logPath);
  if (status != ZOLT_ERR_OK) return fail(status);
  if (options.cert != NULL) {
    status = Tls_SetCredentialFiles(TLS_ROLE_CLIENT, options.cert, options.key, options.trust);
    if (status != ZOLT_ERR_OK) return fail(status);
  }

  ServerConn* conn = ServerConn_New(options.minVersion, options.tlsMode);
  if (conn == NULL) return fail(ZOLT_ERR_NOMEM);
  int code = run(&options, conn);
  ServerConn_Destroy(conn);
  return code;
}
