// SPDX-License-Identifier: MIT
// The process-wide log file.
//
// Each line is built in a String, masked, then appended by opening, writing
// and closing the file, so outside readers always see whole lines and the
// file may be moved or rotated while the process runs.  One recursive mutex
// guards all state; a line requested while this thread is already inside the
// writer (an allocation failure while formatting, say) is dropped, which
// keeps the writer from recursing into itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/alloc.h"
#include "util/check.h"
#include "util/internal.h"
#include "zolt/util.h"

namespace {

ZOLT_PULLS_STARTUP();

constexpr const char kUnit[] = "util";
constexpr const char kDefaultPath[] = "zolt.log";
constexpr int kWriteAttempts = 10;
constexpr time_t kTrimInterval = 60;  // seconds between size checks

Mutex g_mutex;                        // guards everything below but g_ready
std::atomic<bool> g_ready{false};     // between Log_Init and Log_Shutdown
std::atomic<int> g_threshold{-1};     // highest level written; also read unlocked
std::atomic<bool> g_env_read{false};  // the environment has been read
int g_first_set = 1;                  // cleared by the first Log_RaiseLevel
int g_max_kib = 128;                  // size limit in KiB
time_t g_last_check = 1;              // time of the last size check
int g_echo_stdout = 0;
int g_echo_stderr = 0;
int g_writing = 0;         // a line is being written
String* g_path = nullptr;  // none means kDefaultPath
// The host's receiver of lines in place of the file, and its argument.
void (*g_handler)(int level, const char* line, void* user) = nullptr;
void* g_handler_user = nullptr;

// Depth of Log_WriteV on this thread; lines asked for below depth 1 are
// nested inside the writer and dropped before they allocate anything.
thread_local int t_depth = 0;

int Threshold() noexcept { return g_threshold.load(std::memory_order_relaxed); }

void SetThreshold(int level) noexcept { g_threshold.store(level, std::memory_order_relaxed); }

// While Log_SetPath replaces the text, the path String is briefly unset; a
// failure line written then (its own allocation failure) goes to the default
// file, where the path is about to revert anyway.
const char* PathLocked() noexcept {
  return g_path != nullptr && g_path->string != nullptr ? g_path->string : kDefaultPath;
}

int LeadingNumber(const char* text) noexcept {
  long n = strtol(text, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

void SettleThresholdLocked() noexcept {
  if (g_env_read.load(std::memory_order_relaxed)) return;
  int env_level = 0;
  // The library never changes its environment; a host that calls setenv
  // while logging from another thread breaks this read as it would any other.
  const char* debug = getenv("ZOLT_DEBUG");  // NOLINT(concurrency-mt-unsafe)
  if (debug != nullptr && debug[0] != '\0') {
    env_level = 100;
    g_echo_stderr = 1;
    if (strcmp(debug, "1") != 0) Error_Discard(Log_SetPath(debug));
  } else {
    const char* logging = getenv("ZOLT_LOGGING");  // NOLINT(concurrency-mt-unsafe)
    if (logging != nullptr) env_level = LeadingNumber(logging);
  }
  if (env_level > Threshold()) SetThreshold(env_level);
  g_env_read.store(true, std::memory_order_release);
}

// Hides the value of the first sig="..." attribute.
void MaskSignature(String* line) noexcept {
  if (line->string == nullptr) return;
  char* p = strstr(line->string, "sig=\"");
  if (p == nullptr) return;
  for (p += 5; *p != '\0' && *p != '"'; p++) {
    if (isalnum(static_cast<unsigned char>(*p))) *p = 'x';
  }
}

bool WriteAll(int fd, const char* text, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void AppendToFileLocked(const char* text, size_t n) noexcept {
  for (int attempt = 0; attempt < kWriteAttempts; attempt++) {
    // 0666 leaves a new file's mode to the process umask, as fopen(.., "a")
    // would: a host that keeps its files private gets a private log.
    int fd = open(PathLocked(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      WriteAll(fd, text, n);
      close(fd);
      return;
    }
    usleep(static_cast<useconds_t>(attempt / 3) * 1000);
  }
}

void Echo(FILE* stream, bool built, const String* line) noexcept {
  if (feof(stream) || ferror(stream)) return;
  fputs(built ? line->string : "ERROR FORMATTING LOG LINE", stream);
  fflush(stream);
}

// Hands a whole line, its line feed included, to the host's handler or to
// the file.
void DeliverLocked(int level, char* text, size_t n) noexcept {
  if (g_handler == nullptr) {
    AppendToFileLocked(text, n);
    return;
  }
  // The handler takes the line without its line feed.  Every line ends in
  // one, so the text is cut in place and mended after.
  char* end = text + n - 1;
  *end = '\0';
  g_handler(level, text, g_handler_user);
  *end = '\n';
}

// Builds and writes one line.  Callers hold the mutex and have decided the
// line is wanted; this path ignores the writing flag.
ZOLT_PRINTF(3, 0)
void EmitLocked(int level, String* line, const char* format, va_list args) noexcept {
  struct timeval now {};
  if (gettimeofday(&now, nullptr) != 0) {
    fprintf(stderr, "ERROR: Unable to get time due to error %d\n", errno);
  }
  time_t seconds = now.tv_sec;
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) {
    seconds = 0;
    localtime_r(&seconds, &local);
  }
  // The prefix: time stamp, and the thread's identity once debugging.
  char prefix[64];
  if (Threshold() < 100) {
    snprintf(prefix, sizeof prefix, "%02d/%02d/%04d %02d:%02d:%02d: ", local.tm_mday,
             local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    snprintf(
        prefix, sizeof prefix, "%02d/%02d/%04d %02d:%02d:%02d t%p : ", local.tm_mday,
        local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
        // The thread's identity, printed the way a pointer prints.
        reinterpret_cast<void*>(Thread_GetCurrentThreadID()));  // NOLINT(performance-no-int-to-ptr)
  }

  int status = String_Set(line, prefix);
  if (status == ZOLT_ERR_OK) status = zolt::StringAppendFormatV(line, format, args);
  if (status == ZOLT_ERR_OK) status = String_Append(line, "\n");
  bool built = status == ZOLT_ERR_OK;
  if (built) MaskSignature(line);

  if (built) {
    DeliverLocked(level, line->string, line->length);
  } else {
    char nomem[] = "INSUFFICIENT FREE MEMORY TO MAINTAIN LOGFILE\n";
    char unexpected[] = "UNEXPECTED ERROR WHEN FORMATTING LINE FOR LOGFILE\n";
    char* text = status == ZOLT_ERR_NOMEM ? nomem : unexpected;
    DeliverLocked(level, text, strlen(text));
  }
  if (g_echo_stderr) Echo(stderr, built, line);
  if (g_echo_stdout) Echo(stdout, built, line);
  if (status != ZOLT_ERR_NOMEM) Error_Discard(status);
}

void EmitFormatLocked(int level, const char* format, ...) noexcept ZOLT_PRINTF(2, 3);

void EmitFormatLocked(int level, const char* format, ...) noexcept {
  if (level > Threshold()) return;
  String* line = String_New();
  if (line == nullptr) return;
  va_list args;
  va_start(args, format);
  EmitLocked(level, line, format, args);
  va_end(args);
  String_Destroy(line);
}

// Reads exactly n bytes at `at`; false on an error or an early end of file.
bool ReadAllAt(int fd, char* into, size_t n, off_t at) noexcept {
  while (n > 0) {
    ssize_t got = pread(fd, into, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Offset just past the first line feed in [from, end), or -1 without one.
off_t LineStartAfter(int fd, off_t from, off_t end) noexcept {
  char chunk[4096];
  while (from < end) {
    size_t want = std::min(sizeof chunk, static_cast<size_t>(end - from));
    ssize_t got = pread(fd, chunk, want, from);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    const void* lf = memchr(chunk, '\n', static_cast<size_t>(got));
    if (lf != nullptr) return from + (static_cast<const char*>(lf) - chunk) + 1;
    from += got;
  }
  return -1;
}

// Moves the newest part of the open log, from the first line start in its
// last limit/2 bytes, to the front and cuts the file after it.  True when
// the file was cut; *old_size and *kept then say by how much.
bool CutToNewestHalf(int fd, long limit, long* old_size, long* kept) noexcept {
  struct stat st {};
  // The path was checked before it was opened; it may name another file now.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= limit) return false;
  off_t start = LineStartAfter(fd, st.st_size - limit / 2, st.st_size);
  if (start < 0 || start == st.st_size) return false;
  auto n = static_cast<size_t>(st.st_size - start);
  auto* keep = static_cast<char*>(zolt::Alloc(n));
  if (keep == nullptr) return false;
  // The kept bytes go over the front and the file is shortened after, not
  // the other way round: shortening first would leave the kept lines only in
  // memory should the write then fail (the space the cut frees may be gone by
  // the time the write needs it).  Written over the front they land in blocks
  // the file already holds, and since the file is over its limit the kept
  // part starts past the n bytes written, so a write that fails part-way
  // spoils only lines that were being dropped.  WriteAll starts at offset 0,
  // where pread leaves it.
  bool cut = ReadAllAt(fd, keep, n, start) && WriteAll(fd, keep, n) &&
             ftruncate(fd, static_cast<off_t>(n)) == 0;
  zolt::Free(keep);
  *old_size = static_cast<long>(st.st_size);
  *kept = static_cast<long>(n);
  return cut;
}

// Cuts the file to the newest half of its limit, at a line boundary.  The
// log is cut where it is, never replaced by a new file: a replacement would
// turn a symlinked log into a plain file and orphan the real one, drop the
// log's mode and owner, need a writable directory, and write through
// whatever another user left at the replacement's name.
void TrimLocked() noexcept {
  time_t now = time(nullptr);
  if (now - g_last_check < kTrimInterval) return;
  g_last_check = now;

  const char* path = PathLocked();
  struct stat st {};
  long limit = static_cast<long>(g_max_kib) * 1024;
  if (stat(path, &st) != 0 || st.st_size <= limit) return;

  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  long old_size = 0;
  long kept = 0;
  bool cut = CutToNewestHalf(fd, limit, &old_size, &kept);
  close(fd);
  if (cut) EmitFormatLocked(25, "Logfile truncated from %ld bytes to %ld bytes", old_size, kept);
}

}  // namespace

extern "C" {

int Log_Init(void) noexcept {
  if (Mutex_Init(&g_mutex) != 0) return 1;
  g_ready.store(true, std::memory_order_release);
  return 0;
}

void Log_Shutdown(void) noexcept {
  if (!g_ready.load(std::memory_order_acquire)) return;
  Mutex_Lock(&g_mutex);
  Mutex_Unlock(&g_mutex);
  g_ready.store(false, std::memory_order_release);
  if (g_path != nullptr) String_Destroy(g_path);
  g_path = nullptr;
  g_handler = nullptr;
  g_handler_user = nullptr;
  Mutex_Destroy(&g_mutex);
}

int Log_WriteV(int level, const char* format, va_list args) noexcept {
  if (!g_ready.load(std::memory_order_acquire) || t_depth > 0) return 0;
  // Once the environment has been read, a filtered line costs no allocation.
  if (g_env_read.load(std::memory_order_acquire) && level > Threshold()) {
    return 0;
  }
  t_depth++;
  String* line = String_New();
  if (line == nullptr) {
    ZOLT_TRACE(ZOLT_ERR_NOMEM);
    t_depth--;
    return ZOLT_ERR_NOMEM;
  }
  Mutex_Lock(&g_mutex);
  SettleThresholdLocked();
  if (level <= Threshold() && !g_writing) {
    g_writing = 1;
    // A host's handler keeps its own records; the file is left alone.
    if (g_handler == nullptr) TrimLocked();
    EmitLocked(level, line, format, args);
    g_writing = 0;
  }
  Mutex_Unlock(&g_mutex);
  String_Destroy(line);
  t_depth--;
  return 0;
}

int Log_Write(int level, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  int status = Log_WriteV(level, format, args);
  va_end(args);
  return status;
}

void Log_Debug(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Log_WriteV(100, format, args);
  va_end(args);
}

int Log_SetPath(const char* path) noexcept {
  zolt::MutexGuard guard(&g_mutex);
  if (path == nullptr) {
    if (g_path != nullptr) String_Destroy(g_path);
    g_path = nullptr;
    return ZOLT_ERR_OK;
  }
  if (g_path == nullptr) g_path = String_New();
  if (g_path == nullptr) return ZOLT_ERR_NOMEM;
  int status = String_Set(g_path, path);
  if (status != ZOLT_ERR_OK) {
    String_Destroy(g_path);
    g_path = nullptr;
  }
  return status;
}

void Log_SetHandler(void (*handler)(int level, const char* line, void* user), void* user) noexcept {
  // Taking the lock waits out a line being handed to the old handler.
  zolt::MutexGuard guard(&g_mutex);
  g_handler = handler;
  g_handler_user = user;
}

void Log_SetMaxSize(int kib) noexcept {
  zolt::MutexGuard guard(&g_mutex);
  g_max_kib = kib < 2 ? 2 : kib;
}

void Log_SetEcho(int on) noexcept {
  zolt::MutexGuard guard(&g_mutex);
  g_echo_stdout = on;
}

void Log_SetDefaultLevel(int level) noexcept {
  zolt::MutexGuard guard(&g_mutex);
  if (g_first_set) SetThreshold(level);
}

void Log_RaiseLevel(int level) noexcept {
  zolt::MutexGuard guard(&g_mutex);
  if (g_first_set) {
    g_first_set = 0;
    SetThreshold(level);
  } else if (level > Threshold()) {
    SetThreshold(level);
  }
}

int Log_GetLevel(void) noexcept { return Threshold(); }

}  // extern "C"

namespace zolt {

bool TraceEnabled() noexcept {
  int level = Threshold();
  return level == 100 || level == -1;
}

void LogTest_SetThreshold(int level) noexcept {
  zolt::MutexGuard guard(&g_mutex);
  SettleThresholdLocked();  // so that the environment cannot raise it later
  SetThreshold(level);
}

}  // namespace zolt
