// SPDX-License-Identifier: MIT
/* zolt-client: connects to a zolt-server through the set-up exchange, times
 * a run of echo requests and shows a server-side error arriving as an error
 * of its own.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <getopt.h>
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
  kPayloadBytes = 100,            /* length of each echo request's body */
  kMaxCount = 1000000,            /* upper bound of --count */
  kMaxRetries = 100,              /* upper bound of --retries */
  kMaxConnectTimeoutMs = 3600000, /* upper bound of --connect-timeout */
  kExplained = 3,                 /* a failure already printed; no library status */
};

typedef struct Options {
  const char* host;       /* server host name, IPv4 or IPv6 address ("::1" or "[::1]") */
  int port;               /* server port */
  int tlsMode;            /* TLS_MODE_NEVER, _ALWAYS or _AUTO */
  int retries;            /* further attempts while the server cannot be reached */
  int count;              /* echo requests to time */
  int connectTimeoutMs;   /* limit of each connect attempt; 0: the system's */
  const char* minVersion; /* oldest acceptable server version, or null */
  const char* logPath;    /* the library's log file */
  const char* cert;       /* own certificate chain (PEM file), or null: built-in */
  const char* key;        /* its private key (PEM file) */
  const char* trust;      /* certificates the server's chain must lead to (PEM file) */
} Options;

static void usage(FILE* out) {
  fprintf(out,
          "Usage: zolt-client [OPTION]...\n"
          "  --host H              server host (default 127.0.0.1; IPv6 as ::1 or [::1])\n"
          "  --port N              server port (default %d)\n"
          "  --tls MODE            never, always or auto (default auto)\n"
          "  --connect-timeout MS  limit of each connect attempt in milliseconds\n"
          "                        (default 0: as long as the system waits)\n"
          "  --retries N           further attempts while the server is unreachable (default 3)\n"
          "  --count N             echo requests to time (default 100)\n"
          "  --min-version TEXT    refuse servers older than this version\n"
          "  --log PATH            the library's log file (default zolt-client.log)\n"
          "  --cert FILE           own certificate chain, PEM, leaf first (default: built-in)\n"
          "  --key FILE            its private key, PEM, unencrypted\n"
          "  --trust FILE          the certificates the server's chain must lead to, PEM\n"
          "  --version             print the version and exit\n"
          "  -h, --help            this text\n",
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

static int usage_error(void) {
  fputs("Run zolt-client --help for the options.\n", stderr);
  return 2;
}

/* 0 when the options were read, 1 after --help or --version, 2 on a usage
 * error. */
static int parse_options(int argc, char** argv, Options* options) {
  enum {
    kOptHost = 256,
    kOptPort,
    kOptTls,
    kOptConnectTimeout,
    kOptRetries,
    kOptCount,
    kOptMinVersion,
    kOptLog,
    kOptCert,
    kOptKey,
    kOptTrust,
    kOptVersion,
  };
  static const struct option kLong[] = {
      {"host", required_argument, NULL, kOptHost},
      {"port", required_argument, NULL, kOptPort},
      {"tls", required_argument, NULL, kOptTls},
      {"connect-timeout", required_argument, NULL, kOptConnectTimeout},
      {"retries", required_argument, NULL, kOptRetries},
      {"count", required_argument, NULL, kOptCount},
      {"min-version", required_argument, NULL, kOptMinVersion},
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
      case kOptHost:
        good = value[0] != '\0';
        options->host = value;
        break;
      case kOptPort:
        good = parse_number(value, 1, 65535, &n);
        options->port = (int)n;
        break;
      case kOptTls:
        good = is_mode_text(value);
        if (good) options->tlsMode = Tls_ParseMode(value);
        break;
      case kOptConnectTimeout:
        good = parse_number(value, 0, kMaxConnectTimeoutMs, &n);
        options->connectTimeoutMs = (int)n;
        break;
      case kOptRetries:
        good = parse_number(value, 0, kMaxRetries, &n);
        options->retries = (int)n;
        break;
      case kOptCount:
        good = parse_number(value, 1, kMaxCount, &n);
        options->count = (int)n;
        break;
      case kOptMinVersion:
        options->minVersion = value;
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
        fprintf(stderr, "zolt-client: %s needs a value\n", argv[optind - 1]);
        return usage_error();
      default:
        if (strncmp(argv[optind - 1], "--", 2) != 0) {
          fprintf(stderr, "zolt-client: unknown option -%c\n", optopt);
        } else {
          fprintf(stderr, "zolt-client: bad option %s\n", argv[optind - 1]);
        }
        return usage_error();
    }
    if (!good) {
      fprintf(stderr, "zolt-client: bad value '%s' for --%s\n", value, kLong[index].name);
      return usage_error();
    }
  }
  if (help) {
    usage(stdout);
    return 1;
  }
  if (optind < argc) {
    fprintf(stderr, "zolt-client: unexpected argument '%s'\n", argv[optind]);
    return usage_error();
  }
  if (version) {
    printf("zolt-client %s\n", Zolt_Version());
    return 1;
  }
  if ((options->cert != NULL) != (options->key != NULL) ||
      (options->cert != NULL) != (options->trust != NULL)) {
    fputs("zolt-client: --cert, --key and --trust go together\n", stderr);
    return usage_error();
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
  /* An IPv6 address needs its brackets before a port. */
  const int bracket = strchr(options->host, ':') != NULL && options->host[0] != '[';
  printf("connected to %s%s%s:%d, server version %s, TLS %s\n", bracket ? "[" : "", options->host,
         bracket ? "]" : "", options->port, conn->serverVersion->string,
         LinkSocket_TlsActive(socket) ? "active" : "not active");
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
                     .connectTimeoutMs = 0,
                     .minVersion = NULL,
                     .logPath = "zolt-client.log"};
  int parsed = parse_options(argc, argv, &options);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  Net_SetConnectTimeout((unsigned)options.connectTimeoutMs);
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
