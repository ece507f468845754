/* Strings, the error store and the log.
 *
 * Every fallible call returns an int status: ZOLT_ERR_OK, -1, ZOLT_ERR_NOMEM
 * or a reference to an Error held in the process-wide error store.  Whoever
 * holds a reference owns the error: pass it up (after Error_Trace) or drop it
 * with Error_Discard.
 */
#ifndef ZOLT_UTIL_H
#define ZOLT_UTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "zolt/export.h"
#include "zolt/object.h"

ZOLT_BEGIN_DECLS

/* ---- Strings ---------------------------------------------------------- */

typedef struct String {
  const FunctionTable* ftbl;
  int32_t bIsSet;  /* 1 when the String holds a text */
  char* string;    /* owned NUL-terminated text; null when unset */
  uint64_t length; /* bytes before the terminator; 0 when unset */
} String;

/* Constructors return null on failure (logged). */
ZOLT_API String* String_New(void) ZOLT_NOEXCEPT; /* unset */
ZOLT_API String* String_NewFrom(const char* text) ZOLT_NOEXCEPT;
ZOLT_API String* String_Copy(const String* ps) ZOLT_NOEXCEPT;
/* REQUIRES: 0 <= pos <= length; otherwise an assertion line and null. */
ZOLT_API String* String_Substring(const String* ps, int pos, int maxLen) ZOLT_NOEXCEPT;
ZOLT_API String* String_Format(const char* format, ...) ZOLT_NOEXCEPT ZOLT_PRINTF(1, 2);
ZOLT_API void String_Destroy(String* ps) ZOLT_NOEXCEPT;

ZOLT_API int String_Validate(const String* ps) ZOLT_NOEXCEPT;
ZOLT_API int String_IsSet(const String* ps) ZOLT_NOEXCEPT;
ZOLT_API int String_Length(const String* ps) ZOLT_NOEXCEPT;
/* 1 only when both are set and equal byte for byte. */
ZOLT_API int String_Equal(const String* a, const String* b) ZOLT_NOEXCEPT;
ZOLT_API int String_EqualIgnoreCase(const String* a, const String* b) ZOLT_NOEXCEPT;
/* qsort comparator over vector slots; an unset text sorts first. */
ZOLT_API int String_Compare(String* const* a, String* const* b) ZOLT_NOEXCEPT;
/* One-at-a-time hash of the text; 0 when unset or empty. */
ZOLT_API uint32_t String_Hash(const String* ps) ZOLT_NOEXCEPT;
/* Index of the first occurrence of `pattern`, or -1. */
ZOLT_API int String_Find(const String* ps, const char* pattern) ZOLT_NOEXCEPT;
ZOLT_API int String_StartsWith(const String* ps, const char* prefix) ZOLT_NOEXCEPT;
ZOLT_API int String_EndsWith(const String* ps, const char* suffix) ZOLT_NOEXCEPT;

/* Setters return a status.  REQUIRES: `text` does not point into `ps`.
 * A failed Set leaves the String unset; a failed append leaves it as it
 * was. */
ZOLT_API int String_Set(String* ps, const char* text) ZOLT_NOEXCEPT;
ZOLT_API int String_SetN(String* ps, const char* text, int maxLen) ZOLT_NOEXCEPT;
ZOLT_API int String_Append(String* ps, const char* text) ZOLT_NOEXCEPT;
ZOLT_API int String_AppendN(String* ps, const char* text, int maxLen) ZOLT_NOEXCEPT;
ZOLT_API int String_AppendChar(String* ps, char c) ZOLT_NOEXCEPT;
ZOLT_API int String_FormatV(String* ps, const char* format, va_list args) ZOLT_NOEXCEPT
    ZOLT_PRINTF(2, 0);
ZOLT_API int String_FormatInto(String* ps, const char* format, ...) ZOLT_NOEXCEPT ZOLT_PRINTF(2, 3);
ZOLT_API int String_AppendFormat(String* ps, const char* format, ...) ZOLT_NOEXCEPT
    ZOLT_PRINTF(2, 3);
/* Frees the text; the String becomes unset. */
ZOLT_API void String_Clear(String* ps) ZOLT_NOEXCEPT;

/* ---- Text utilities ----------------------------------------------------- */
/* Whitespace for trimming is tab, line feed, carriage return and space. */

/* In-place edits; none allocates. */
ZOLT_API void String_ToLower(String* ps) ZOLT_NOEXCEPT;
ZOLT_API void String_Trim(String* ps) ZOLT_NOEXCEPT;
/* Drops leading whitespace, makes every run one space, drops a trailing one. */
ZOLT_API void String_CollapseSpaces(String* ps) ZOLT_NOEXCEPT;
/* Cuts the text to `n` bytes if it is longer. */
ZOLT_API void String_Truncate(String* ps, int n) ZOLT_NOEXCEPT;
/* REQUIRES: start + count <= length. */
ZOLT_API void String_DeleteRange(String* ps, int start, int count) ZOLT_NOEXCEPT;
/* Removes every trailing carriage return and line feed. */
ZOLT_API void String_ChompLineEnd(String* ps) ZOLT_NOEXCEPT;

/* Splits at the first `sep`: 1 (left and right untouched) when the String is
 * empty or unset or has no `sep`; else 0 or the failing status. */
ZOLT_API int String_SplitAt(String* ps, char sep, String* left, String* right) ZOLT_NOEXCEPT;
/* Appends one new String per segment of `text` (empty ones included) to
 * `out`, normally an owning vector.  On failure the segments appended so far
 * stay there. */
ZOLT_API int String_Split(const char* text, char sep, ObjectVector* out) ZOLT_NOEXCEPT;
/* `out` becomes the texts of `parts` (Strings, all set) joined by `separator`. */
ZOLT_API int String_Join(ObjectVector* parts, const char* separator, String* out) ZOLT_NOEXCEPT;
/* Rewraps the text in place with CRLF breaks: `firstWidth` bytes for the first
 * line, `laterWidth` for the rest, `prefix` (may be null) after each break. */
ZOLT_API int String_Wrap(String* ps, int firstWidth, int laterWidth,
                         const char* prefix) ZOLT_NOEXCEPT;
/* String_Wrap with one width and no prefix. */
ZOLT_API int String_WrapWidth(String* ps, int width) ZOLT_NOEXCEPT;

/* ---- Paths and directories ------------------------------------------------ */

ZOLT_API int Path_IsDirectory(const char* path) ZOLT_NOEXCEPT;
ZOLT_API int Path_Exists(const char* path) ZOLT_NOEXCEPT;
/* The directory part of `path`: "/a/b/" gives "/a", "/a" gives "/", "a" gives ".". */
ZOLT_API int Path_Parent(const char* path, String* out) ZOLT_NOEXCEPT;
/* `name` relative to `base` (a directory, or a file whose directory is meant). */
ZOLT_API int Path_Resolve(String* out, const char* name, const char* base) ZOLT_NOEXCEPT;
/* Appends a String for each entry of the directory but "." and "..". */
ZOLT_API int Dir_List(const char* path, ObjectVector* out) ZOLT_NOEXCEPT;

/* ---- Line streams ---------------------------------------------------------- */

#define STRING_STREAM 1 /* a text held in memory */
#define FILE_STREAM 2   /* an open FILE, not owned */
#define HANDLE_STREAM 3 /* a descriptor such as a socket, not owned */

typedef struct Stream Stream;
/* A kind's line reader: fills `line`, stores its length in `*length` if given. */
typedef int (*StreamReadLineFn)(Stream* stream, String* line, int* length);

struct Stream {
  const FunctionTable* ftbl;
  StreamReadLineFn readLine; /* the kind's reader */
  int32_t type;              /* STRING_STREAM, FILE_STREAM or HANDLE_STREAM */
  int32_t bEof;              /* end of input reached */
  String* lastLine;          /* owned copy of the line last returned */
  String* string;            /* owned source text of a STRING_STREAM */
  int32_t position;          /* read position in `string` */
  FILE* file;                /* source of a FILE_STREAM, borrowed */
  int32_t handle;            /* descriptor of a HANDLE_STREAM, borrowed */
  char buffer[128];          /* read-ahead of a HANDLE_STREAM */
  int32_t bufferCount;       /* bytes in `buffer` */
  int32_t bufferPos;         /* next unread byte of `buffer` */
};

/* Constructors return null on failure.  A stream never closes its source. */
ZOLT_API Stream* Stream_NewString(const char* text) ZOLT_NOEXCEPT; /* copies the text */
ZOLT_API Stream* Stream_NewFile(FILE* file) ZOLT_NOEXCEPT;
/* REQUIRES: fd != 0. */
ZOLT_API Stream* Stream_NewHandle(int fd) ZOLT_NOEXCEPT;
ZOLT_API void Stream_Destroy(Stream* stream) ZOLT_NOEXCEPT;
/* 1 when the stream is usable; reports an assertion otherwise. */
ZOLT_API int Stream_Validate(const Stream* stream) ZOLT_NOEXCEPT;
/* Reads one physical line without its line feed.  End of input is not an
 * error: test Stream_IsEof afterwards; when set, `line` is no line of the
 * source. */
ZOLT_API int Stream_ReadLine(Stream* stream, String* line) ZOLT_NOEXCEPT;
ZOLT_API int Stream_IsEof(const Stream* stream) ZOLT_NOEXCEPT;
ZOLT_API int Stream_GetLastLine(const Stream* stream, String* out) ZOLT_NOEXCEPT;
/* Reads one logical line: physical lines joined where a backslash continues
 * them, whitespace around the joins reduced to one space. */
ZOLT_API int Stream_ReadLogicalLine(Stream* stream, String* out) ZOLT_NOEXCEPT;

typedef struct FileHandle {
  const FunctionTable* ftbl;
  FILE* file; /* owned; null when the open failed */
} FileHandle;

typedef struct StreamHandle {
  const FunctionTable* ftbl;
  int32_t fd; /* owned; closed on destruction unless negative */
} StreamHandle;

/* Opens `path` with fopen; the handle is returned even if the open failed
 * (test `file`). */
ZOLT_API FileHandle* FileHandle_New(const char* path, const char* mode) ZOLT_NOEXCEPT;
ZOLT_API void FileHandle_Destroy(FileHandle* s) ZOLT_NOEXCEPT;
ZOLT_API StreamHandle* StreamHandle_New(int fd) ZOLT_NOEXCEPT;
ZOLT_API void StreamHandle_Destroy(StreamHandle* s) ZOLT_NOEXCEPT;

/* ---- Errors ----------------------------------------------------------- */

typedef struct Error {
  const FunctionTable* ftbl;
  String* message;     /* owned formatted text; never null in a created error */
  String* detail;      /* owned plain-language text, or null */
  int32_t bFriendly;   /* 1 friendly (for end users), 0 internal */
  int32_t id;          /* caller's id; 999 internal; 997 out of memory */
  uint32_t systemCode; /* operating-system or network error number, or 0 */
  int32_t priority;    /* higher survives Error_Combine */
  int32_t bStatic;     /* 1 only for the out-of-memory error */
} Error;

/* Creates the error-store mutex; 0 on success.  Run by the library's start-up. */
ZOLT_API int ErrorStore_Init(void) ZOLT_NOEXCEPT;
/* Destroys the store with any errors still in it, then the mutex. */
ZOLT_API void ErrorStore_Free(void) ZOLT_NOEXCEPT;
/* Plain reads without the lock. */
ZOLT_API ObjectVector* ErrorStore_Get(void) ZOLT_NOEXCEPT;
ZOLT_API size_t ErrorStore_Count(void) ZOLT_NOEXCEPT;

/* Return a new unregistered error, or null. */
ZOLT_API Error* Error_CreateInternal(const char* format, ...) ZOLT_NOEXCEPT ZOLT_PRINTF(1, 2);
ZOLT_API Error* Error_CreateFriendly(int32_t id, const char* format, ...) ZOLT_NOEXCEPT
    ZOLT_PRINTF(2, 3);
/* Takes ownership; returns the error's reference, or -2 (the error is then
 * destroyed).  Registering null yields -2. */
ZOLT_API int Error_Register(Error* e) ZOLT_NOEXCEPT;
/* True for -2 and for live references. */
ZOLT_API int Error_IsError(int code) ZOLT_NOEXCEPT;
/* Borrowed pointer, valid while the reference lives; null if invalid. */
ZOLT_API Error* Error_Lookup(int ref) ZOLT_NOEXCEPT;
/* Takes the error out of the store; the caller destroys it.  Null if invalid. */
ZOLT_API Error* Error_Release(int ref) ZOLT_NOEXCEPT;
/* Releases and destroys `code` if it is an error; otherwise nothing. */
ZOLT_API void Error_Discard(int code) ZOLT_NOEXCEPT;
ZOLT_API void Error_Destroy(Error* e) ZOLT_NOEXCEPT;
/* Debug line naming `file` and `line` for an error passed upwards. */
ZOLT_API void Error_Trace(int code, const char* file, int line) ZOLT_NOEXCEPT;
/* Keeps the more important of two statuses and discards the other. */
ZOLT_API int Error_Combine(int first, int second) ZOLT_NOEXCEPT;
/* Writes "Assertion failed: ..." at log level 0 and returns; never aborts. */
ZOLT_API int Assert_Fail(const char* condition, const char* file, int line) ZOLT_NOEXCEPT;

/* ---- Log -------------------------------------------------------------- */

/* Creates the log mutex; 0 on success.  Run by the library's start-up. */
ZOLT_API int Log_Init(void) ZOLT_NOEXCEPT;
ZOLT_API void Log_Shutdown(void) ZOLT_NOEXCEPT;
/* Write one line at `level` if level <= threshold.  0, or -2 when the line
 * buffer cannot be made.  Lines logged from inside the writer are dropped. */
ZOLT_API int Log_Write(int level, const char* format, ...) ZOLT_NOEXCEPT ZOLT_PRINTF(2, 3);
ZOLT_API int Log_WriteV(int level, const char* format, va_list args) ZOLT_NOEXCEPT
    ZOLT_PRINTF(2, 0);
ZOLT_API void Log_Debug(const char* format, ...) ZOLT_NOEXCEPT ZOLT_PRINTF(1, 2);
/* Log file path; the default is "zolt.log" in the current directory. */
ZOLT_API int Log_SetPath(const char* path) ZOLT_NOEXCEPT;
/* Size limit in KiB, at least 2. */
ZOLT_API void Log_SetMaxSize(int kib) ZOLT_NOEXCEPT;
ZOLT_API void Log_SetEcho(int on) ZOLT_NOEXCEPT;
/* Sets the threshold only until the first Log_RaiseLevel. */
ZOLT_API void Log_SetDefaultLevel(int level) ZOLT_NOEXCEPT;
/* First call sets the threshold exactly; later calls only raise it. */
ZOLT_API void Log_RaiseLevel(int level) ZOLT_NOEXCEPT;
/* Current threshold, -1 while unsettled; read without the lock. */
ZOLT_API int Log_GetLevel(void) ZOLT_NOEXCEPT;

/* ---- Random numbers --------------------------------------------------- */

/* Seeds the process-wide source from the clock; 0 on success.  Run by the
 * library's start-up. */
ZOLT_API int Random_Init(void) ZOLT_NOEXCEPT;
ZOLT_API void Random_Shutdown(void) ZOLT_NOEXCEPT;
/* Stores the next value (0 to 2,147,483,647) in `out`; 0, or an error
 * reference.  Not for secrets.  Thread-safe. */
ZOLT_API int Random_Next(uint32_t* out) ZOLT_NOEXCEPT;

ZOLT_END_DECLS

#endif /* ZOLT_UTIL_H */
