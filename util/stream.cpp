// SPDX-License-Identifier: MIT
// Line streams over a text, a FILE or a descriptor, logical lines joined
// across backslash continuations, and the owning FileHandle / StreamHandle
// wrappers.  A stream never closes what it reads from.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/alloc.h"
#include "util/check.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";
constexpr int kFileLineMax = 1024;  // a FILE line arrives in pieces of 1,023 bytes

void StreamDestroyEntry(void* obj) { Stream_Destroy(static_cast<Stream*>(obj)); }
void FileHandleDestroyEntry(void* obj) { FileHandle_Destroy(static_cast<FileHandle*>(obj)); }
void StreamHandleDestroyEntry(void* obj) { StreamHandle_Destroy(static_cast<StreamHandle*>(obj)); }

constexpr FunctionTable kStreamTable = {
    sizeof(Stream), "Stream", StreamDestroyEntry, nullptr, nullptr, nullptr,
};
constexpr FunctionTable kFileHandleTable = {
    sizeof(FileHandle), "FileHandle", FileHandleDestroyEntry, nullptr, nullptr, nullptr,
};
constexpr FunctionTable kStreamHandleTable = {
    sizeof(StreamHandle), "StreamHandle", StreamHandleDestroyEntry, nullptr, nullptr, nullptr,
};

void Report(int* length, int n) {
  if (length != nullptr) *length = n;
}

bool CheckKind(const Stream* stream, int type, const char* text, int line) {
  if (!Stream_Validate(stream)) return false;
  if (stream->type != type) {
    Assert_Fail(text, kUnit, line);
    return false;
  }
  return true;
}

// Reads from `position` up to the next '\n' and leaves `position` just past it. For "ab\ncd": the
// first call finds '\n' at 2, so the line is "ab" and `position` becomes 3. The second call finds
// no newline, so n = 2, the line is "cd" and `position` becomes 6. The third call sees 6 >= 5,
// sets bEof and leaves `line` untouched.
int ReadStringLine(Stream* stream, String* line, int* length) {
  if (!CheckKind(stream, STRING_STREAM, "stream->type == STRING_STREAM", __LINE__)) return -1;
  Report(length, 0);
  const String* src = stream->string;
  // An unset source String reads as empty text, so the first call already reaches the end.
  const int64_t len = src->bIsSet ? static_cast<int64_t>(src->length) : 0;
  int64_t p = stream->position;
  if (p >= len) {
    stream->bEof = 1;
    return ZOLT_ERR_OK;
  }
  if (stream->bEof) return ZOLT_ERR_OK;
  const char* text = src->string;
  // A newline right at `position` is an empty line. When it is the last byte, no line is produced
  // and the stream ends instead, so "ab\n\n" yields only "ab".
  if (text[p] == '\n') {
    stream->position = static_cast<int32_t>(++p);
    if (p < len) return String_Set(line, "");
    stream->bEof = 1;
    return ZOLT_ERR_OK;
  }
  const char* end = static_cast<const char*>(memchr(text + p, '\n', static_cast<size_t>(len - p)));
  int64_t n = end != nullptr ? end - (text + p) : len - p;
  int status = String_SetN(line, text + p, static_cast<int>(n));
  if (status != ZOLT_ERR_OK) {
    ZOLT_TRACE(status);
    return status;
  }
  // With no newline this steps one past `len`, which the `p >= len` test on the next call treats
  // as the end.
  stream->position = static_cast<int32_t>(p + n + 1);
  Report(length, static_cast<int>(n));
  return ZOLT_ERR_OK;
}

// Reads one fgets chunk per call, so a line longer than 1,023 bytes arrives over several calls.
// Only the chunk holding the newline has it stripped. When fgets fails, `buf` stays zeroed, so
// `line` becomes empty text with length 0.
int ReadFileLine(Stream* stream, String* line, int* length) {
  if (!CheckKind(stream, FILE_STREAM, "stream->type == FILE_STREAM", __LINE__)) return -1;
  Report(length, 0);
  if (stream->bEof) return ZOLT_ERR_OK;
  char buf[kFileLineMax] = {};
  if (fgets(buf, sizeof buf, stream->file) == nullptr) stream->bEof = 1;
  size_t n = strlen(buf);
  // Only '\n' is removed; a '\r' before it stays in the line.
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  int status = String_Set(line, buf);
  if (status != ZOLT_ERR_OK) {
    ZOLT_TRACE(status);
    return status;
  }
  Report(length, static_cast<int>(n));
  return ZOLT_ERR_OK;
}

// `buffer[bufferPos, bufferCount)` holds bytes read but not yet returned. Each pass either finds a
// newline there and returns the line through it, or appends every unread byte and refills the
// buffer with one read. Bytes left after a newline stay buffered for the next call.
int ReadHandleLine(Stream* stream, String* line, int* length) {
  if (!CheckKind(stream, HANDLE_STREAM, "stream->type == HANDLE_STREAM", __LINE__)) return -1;
  Report(length, 0);
  String_Clear(line);
  int status = ZOLT_ERR_OK;
  for (;;) {
    const char* unread = stream->buffer + stream->bufferPos;
    int avail = stream->bufferCount - stream->bufferPos;
    const char* lf =
        avail > 0 ? static_cast<const char*>(memchr(unread, '\n', static_cast<size_t>(avail)))
                  : nullptr;
    if (lf != nullptr) {
      int take = static_cast<int>(lf - unread) + 1;
      status = String_AppendN(line, unread, take);
      if (status != ZOLT_ERR_OK) break;
      stream->bufferPos += take;
      // The newline was appended with the text, so it is removed from `line` only after the
      // append.
      String_ChompLineEnd(line);
      Report(length, String_Length(line));
      return ZOLT_ERR_OK;
    }
    if (stream->bEof) break;
    // These bytes are now in `line`. The refill below resets `bufferPos` and `bufferCount`, so
    // they are not read twice.
    status = String_AppendN(line, unread, avail);
    if (status != ZOLT_ERR_OK) break;
    ssize_t got;
    do {
      // A read interrupted by a signal is retried, not treated as the end.
      got = read(stream->handle, stream->buffer, sizeof stream->buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      // End of input and read errors both end the stream.
      stream->bEof = 1;
      stream->bufferCount = 0;
      stream->bufferPos = 0;
      break;
    }
    stream->bufferCount = static_cast<int32_t>(got);
    stream->bufferPos = 0;
  }
  if (status != ZOLT_ERR_OK) {
    ZOLT_TRACE(status);
    return status;
  }
  // An unterminated last line is still a line; the next call finds the end.
  if (String_Length(line) > 0) stream->bEof = 0;
  Report(length, String_Length(line));
  return ZOLT_ERR_OK;
}

// The memset zeroes bEof, `position` and the buffer counters. `handle` is then set to -1, not 0.
// `lastLine` is always allocated, so Stream_GetLastLine can read it without a null test.
Stream* NewStream() {
  auto* stream = static_cast<Stream*>(zolt::Alloc(sizeof(Stream)));
  if (stream == nullptr) {
    Log_Write(0, "Unable to allocate Stream stream");
    return nullptr;
  }
  memset(stream, 0, sizeof *stream);
  stream->ftbl = &kStreamTable;
  stream->handle = -1;
  stream->lastLine = String_New();
  if (stream->lastLine == nullptr) {
    zolt::Free(stream);
    return nullptr;
  }
  return stream;
}

// Casts to unsigned char because isspace on a negative char value is undefined.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

size_t SkipSpace(const String* s, size_t i) {
  while (i < s->length && IsSpace(s->string[i])) i++;
  return i;
}

// Appends raw[from, to) without its trailing whitespace, after one space if
// both sides have text.
int AppendSegment(String* out, const String* raw, size_t from, size_t to) {
  while (to > from && IsSpace(raw->string[to - 1])) to--;
  // An empty or all-whitespace segment adds nothing, not even the separating space.
  if (to == from) return ZOLT_ERR_OK;
  int status = ZOLT_ERR_OK;
  if (out->length > 0) status = String_AppendChar(out, ' ');
  if (status == ZOLT_ERR_OK) {
    status = String_AppendN(out, raw->string + from, static_cast<int>(to - from));
  }
  return status;
}

int BuildLogicalLine(Stream* stream, String* raw, String* out) {
  int status = Stream_ReadLine(stream, raw);
  if (status == ZOLT_ERR_OK) status = String_Set(out, "");
  size_t s = 0;
  while (status == ZOLT_ERR_OK) {
    // Also stops when the first read already reached the end; `out` then stays empty.
    if (Stream_IsEof(stream)) break;
    if (!raw->bIsSet) break;
    s = SkipSpace(raw, s);
    // An empty or whitespace-only line gives an empty logical line.
    if (s >= raw->length) break;
    const char* text = raw->string;
    const char* bs = text[s] == '\\'
                         ? text + s
                         : static_cast<const char*>(memchr(text + s, '\\', raw->length - s));
    if (bs == nullptr) return AppendSegment(out, raw, s, raw->length);
    size_t b = static_cast<size_t>(bs - text);
    status = AppendSegment(out, raw, s, b);
    if (status != ZOLT_ERR_OK) break;
    s = b + 1;
    if (SkipSpace(raw, s) < raw->length) continue;
    // Nothing after the backslash: the logical line goes on at the next
    // physical line with content.
    for (;;) {
      status = Stream_ReadLine(stream, raw);
      if (status != ZOLT_ERR_OK || Stream_IsEof(stream)) break;
      // Blank lines between a trailing backslash and the continuation are skipped.
      s = SkipSpace(raw, 0);
      if (raw->bIsSet && s < raw->length) break;
    }
    // End of input while looking for a continuation ends the line with what was gathered so far.
    if (status == ZOLT_ERR_OK && Stream_IsEof(stream)) break;
  }
  return status;
}

}  // namespace

extern "C" {

// The text is copied into a String owned by the stream. A null text gives an unset String, which
// reads as empty.
Stream* Stream_NewString(const char* text) noexcept {
  Stream* stream = NewStream();
  if (stream == nullptr) return nullptr;
  stream->type = STRING_STREAM;
  stream->readLine = ReadStringLine;
  stream->string = text != nullptr ? String_NewFrom(text) : String_New();
  if (stream->string == nullptr) {
    Stream_Destroy(stream);
    return nullptr;
  }
  return stream;
}

// The FILE is borrowed: Stream_Destroy never closes it, and it must stay open while the stream is
// used.
Stream* Stream_NewFile(FILE* file) noexcept {
  Stream* stream = NewStream();
  if (stream == nullptr) return nullptr;
  stream->type = FILE_STREAM;
  stream->readLine = ReadFileLine;
  stream->file = file;
  return stream;
}

Stream* Stream_NewHandle(int fd) noexcept {
  Stream* stream = NewStream();
  if (stream == nullptr) return nullptr;
  stream->type = HANDLE_STREAM;
  stream->readLine = ReadHandleLine;
  stream->handle = fd;
  return stream;
}

// Returns 1 or 0. Each type checks the field its reader uses, and an unknown type always fails.
int Stream_Validate(const Stream* stream) noexcept {
  if (!ZOLT_CHECK(stream != nullptr, "stream != NULL")) return 0;
  switch (stream->type) {
    case STRING_STREAM:
      return ZOLT_CHECK(stream->string != nullptr, "stream->string != NULL") ? 1 : 0;
    case FILE_STREAM:
      return ZOLT_CHECK(stream->file != nullptr, "stream->file != NULL") ? 1 : 0;
    case HANDLE_STREAM:
      return ZOLT_CHECK(stream->handle != 0, "stream->handle != 0") ? 1 : 0;
    default:
      return ZOLT_CHECK(false, "0") ? 1 : 0;
  }
}

// Frees only the stream's own Strings; a borrowed FILE or descriptor stays open.
void Stream_Destroy(Stream* stream) noexcept {
  if (!ZOLT_CHECK(stream != nullptr, "stream != NULL")) return;
  if (stream->string != nullptr) String_Destroy(stream->string);
  if (stream->lastLine != nullptr) String_Destroy(stream->lastLine);
  zolt::Free(stream);
}

// Dispatches through `readLine`, chosen by the constructor for the stream's type. A successful
// read is copied into `lastLine`, and an unset result clears it.
int Stream_ReadLine(Stream* stream, String* line) noexcept {
  if (!Stream_Validate(stream) || stream->readLine == nullptr) return -1;
  int status = stream->readLine(stream, line, nullptr);
  if (status != ZOLT_ERR_OK) return status;
  if (line->bIsSet) {
    status = String_SetN(stream->lastLine, line->string, static_cast<int>(line->length));
  } else {
    String_Clear(stream->lastLine);
  }
  return status;
}

// A null stream reads as ended, so read loops over it stop.
int Stream_IsEof(const Stream* stream) noexcept { return stream != nullptr ? stream->bEof : 1; }

int Stream_GetLastLine(const Stream* stream, String* out) noexcept {
  if (!Stream_Validate(stream)) return -1;
  if (!stream->lastLine->bIsSet) {
    String_Clear(out);
    return ZOLT_ERR_OK;
  }
  return String_SetN(out, stream->lastLine->string, static_cast<int>(stream->lastLine->length));
}

// The scratch String is freed on every path. `out` is cleared first but may hold a partial line
// after a failure.
int Stream_ReadLogicalLine(Stream* stream, String* out) noexcept {
  String* raw = String_New();
  if (raw == nullptr) {
    ZOLT_TRACE(ZOLT_ERR_NOMEM);
    return ZOLT_ERR_NOMEM;
  }
  String_Clear(out);
  int status = BuildLogicalLine(stream, raw, out);
  String_Destroy(raw);
  if (status != ZOLT_ERR_OK) ZOLT_TRACE(status);
  return status;
}

// The FileHandle owns the FILE that fopen returns and stores it as is. FileHandle_Destroy closes
// it only when it is non-null.
FileHandle* FileHandle_New(const char* path, const char* mode) noexcept {
  auto* h = static_cast<FileHandle*>(zolt::Alloc(sizeof(FileHandle)));
  if (h == nullptr) {
    Log_Write(0, "Unable to allocate FileHandle s");
    return nullptr;
  }
  h->ftbl = &kFileHandleTable;
  h->file = fopen(path, mode);
  return h;
}

void FileHandle_Destroy(FileHandle* s) noexcept {
  if (!ZOLT_CHECK(s != nullptr, "s!=NULL")) return;
  if (s->file != nullptr) fclose(s->file);
  zolt::Free(s);
}

StreamHandle* StreamHandle_New(int fd) noexcept {
  auto* h = static_cast<StreamHandle*>(zolt::Alloc(sizeof(StreamHandle)));
  if (h == nullptr) {
    Log_Write(0, "Unable to allocate StreamHandle s");
    return nullptr;
  }
  h->ftbl = &kStreamHandleTable;
  h->fd = fd;
  return h;
}

// The descriptor is owned, and only a value >= 0 is closed.
void StreamHandle_Destroy(StreamHandle* s) noexcept {
  if (!ZOLT_CHECK(s != nullptr, "s!=NULL")) return;
  if (s->fd >= 0) close(s->fd);
  zolt::Free(s);
}

}  // extern "C"
