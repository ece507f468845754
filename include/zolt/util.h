// SPDX-License-Identifier: MIT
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
#include <time.h>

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

/* Appends a status in words to `text`: "ok", "failure", "out of memory",
 * "peer closed" (1), "timed out" (2), "friendly N: message" or
 * "internal N: message" for an error reference, "unknown error reference N"
 * for one no longer in the store, and "status N" for anything else.  The
 * status is only read: whoever holds the reference still owns it.  0, -1
 * for a null text, or -2 when out of memory. */
ZOLT_API int Error_Describe(int status, String* text) ZOLT_NOEXCEPT;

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
/* Sends each line that passes the threshold (masked, with its prefix, without
 * the trailing line feed) to `handler`, with its level and `user`, instead of
 * the log file; null goes back to the file.  The handler runs on the logging
 * thread with the log's lock held, one line at a time: lines it logs itself
 * are dropped, and it must not wait for another thread that logs.  Once this
 * returns (called from outside the handler), the previous handler is no
 * longer running and is never called again. */
ZOLT_API void Log_SetHandler(void (*handler)(int level, const char* line, void* user),
                             void* user) ZOLT_NOEXCEPT;

/* ---- Version -------------------------------------------------------- */

/* The version of the loaded library, "MAJOR.MINOR.PATCH"; a static text. */
ZOLT_API const char* Zolt_Version(void) ZOLT_NOEXCEPT;

/* ---- Random numbers --------------------------------------------------- */

/* Seeds the process-wide source from the clock; 0 on success.  Run by the
 * library's start-up. */
ZOLT_API int Random_Init(void) ZOLT_NOEXCEPT;
ZOLT_API void Random_Shutdown(void) ZOLT_NOEXCEPT;
/* Stores the next value (0 to 2,147,483,647) in `out`; 0, or an error
 * reference.  Not for secrets.  Thread-safe. */
ZOLT_API int Random_Next(uint32_t* out) ZOLT_NOEXCEPT;

/* ---- String bags and string maps ---------------------------------------- */
/* Neither container has a lock: each belongs to one holder at a time.  A null
 * container, name or key is reported as an assertion; the call then does
 * nothing and returns -1, null or 0. */

/* Tallies counts under names compared without regard to case. */
typedef struct StringBag {
  const FunctionTable* ftbl;
  ObjectVector* elements; /* owning, unsynchronised; StringBagElem in insertion order */
} StringBag;

typedef struct StringBagElem {
  const FunctionTable* ftbl;
  String* name;  /* owned; spelt as first added */
  int32_t count; /* sum of the deltas; wraps around on overflow */
} StringBagElem;

/* Returns null when out of memory (logged when the record cannot be had). */
ZOLT_API StringBag* StringBag_New(void) ZOLT_NOEXCEPT;
/* Adds `delta` to the element named `name` ignoring case, or appends a new
 * element with that name and count `delta`.  0, or -2 with the bag
 * unchanged. */
ZOLT_API int StringBag_Add(StringBag* sb, const char* name, int delta) ZOLT_NOEXCEPT;
/* The number of elements; read them with Vector_GetAt(sb->elements, i). */
ZOLT_API int64_t StringBag_Length(StringBag* sb) ZOLT_NOEXCEPT;
/* Orders the elements by name ignoring case (equal names in no set order). */
ZOLT_API void StringBag_Sort(StringBag* sb) ZOLT_NOEXCEPT;
/* The type's Destroy: the elements, the vector and the bag. */
ZOLT_API void StringBag_Destroy(StringBag* sb) ZOLT_NOEXCEPT;
/* Copies `name`; returns null when out of memory. */
ZOLT_API StringBagElem* StringBagElem_New(const char* name, int count) ZOLT_NOEXCEPT;
ZOLT_API void StringBagElem_Destroy(StringBagElem* sbe) ZOLT_NOEXCEPT;
/* qsort comparator over vector slots: the names ignoring case. */
ZOLT_API int StringBagElem_Compare(StringBagElem* const* a, StringBagElem* const* b) ZOLT_NOEXCEPT;

/* A map from key texts to value texts, both owned copies.  Keys compare
 * byte for byte (case matters).  Entries are kept sorted by the key's hash
 * (unsigned), equal hashes adjacent, so lookups are binary searches; the
 * index order of the keys is this hash order. */
typedef struct StringMapEntry {
  uint32_t hash; /* StringMap_Hash(key) */
  char* key;     /* owned NUL-terminated text */
  char* value;   /* owned NUL-terminated text */
} StringMapEntry;

typedef struct StringMap {
  const FunctionTable* ftbl;
  StringMapEntry* entries; /* owned array of `capacity` entries */
  int32_t count;           /* entries in use, the first `count` */
  int32_t capacity;        /* entries allocated; 4 in a new map */
} StringMap;

/* The one-at-a-time hash of the bytes before the terminator, as String_Hash;
 * 0 for the empty key. */
ZOLT_API uint32_t StringMap_Hash(const char* key) ZOLT_NOEXCEPT;
/* Returns null when out of memory (logged when the record cannot be had). */
ZOLT_API StringMap* StringMap_New(void) ZOLT_NOEXCEPT;
/* With a value, stores copies of `key` and `value`, replacing the value of a
 * present key; with a null value, removes the key if present.  0, or -2 with
 * the entries unchanged (a failed insert may leave the array grown).
 * `key` and `value` may be texts borrowed from this map. */
ZOLT_API int StringMap_Set(StringMap* map, const char* key, const char* value) ZOLT_NOEXCEPT;
/* The value of `key` (borrowed until the key is next set or removed), or
 * null. */
ZOLT_API const char* StringMap_Get(const StringMap* map, const char* key) ZOLT_NOEXCEPT;
ZOLT_API int StringMap_Count(const StringMap* map) ZOLT_NOEXCEPT;
/* The key of entry `index` (borrowed).  REQUIRES: 0 <= index < count. */
ZOLT_API const char* StringMap_GetKeyAt(const StringMap* map, int index) ZOLT_NOEXCEPT;
/* Drops every entry; an array of more than 128 entries shrinks to 128. */
ZOLT_API void StringMap_Clear(StringMap* map) ZOLT_NOEXCEPT;
/* Makes `dst` an independent copy of `src`: clears it, grows its array to
 * src's capacity if it has fewer entries than src holds, and copies every
 * entry in order.  0, or -2 with `dst` left empty.  Copying a map onto
 * itself changes nothing. */
ZOLT_API int StringMap_Copy(StringMap* dst, const StringMap* src) ZOLT_NOEXCEPT;
/* The type's Destroy: every key and value, the array and the map. */
ZOLT_API void StringMap_Destroy(StringMap* map) ZOLT_NOEXCEPT;

/* ---- Dates ------------------------------------------------------------ */
/* One text form, day-month-year as "5-mar-2024": the day without a leading
 * zero, a lower-case three-letter month, the year.  All conversions use the
 * process's local time zone (TZ).  No state and no lock: any thread may call
 * them at once. */

/* 1 to 12 when `name` is exactly "jan" ... "dec"; otherwise the reference of
 * the internal error "invalid month supplied: <name>". */
ZOLT_API int Date_MonthFromName(const char* name) ZOLT_NOEXCEPT;
/* Sets `out` to the month's name.  Outside 1 to 12 `out` becomes "UNK" and
 * the internal error "invalid month supplied: <month>" is returned. */
ZOLT_API int Date_MonthName(int month, String* out) ZOLT_NOEXCEPT;
/* Sets `out` to the local date of `t`.  A time whose local year does not fit
 * an int gives an internal error and leaves `out` as it was. */
ZOLT_API int Date_Format(String* out, time_t t) ZOLT_NOEXCEPT;
ZOLT_API int Date_FormatToday(String* out) ZOLT_NOEXCEPT;
/* Stores in `*out` 00:00 of the day in local standard time, so 01:00 on the
 * clock while daylight saving time is in force; where that would fall on the
 * evening before (a zone whose standard time is its summer time), the day's
 * first minute on the clock instead.  The day is the leading
 * number of the text and the year the leading number after the month; the
 * day is not checked against the month (31-feb-2023 is 3 March 2023).
 * `*out` is written only on success; failures are internal errors. */
ZOLT_API int Date_Parse(const char* text, time_t* out) ZOLT_NOEXCEPT;
/* The local calendar year of `t`; 0 when it cannot be had. */
ZOLT_API int Date_YearOf(time_t t) ZOLT_NOEXCEPT;
ZOLT_API int Date_CurrentYear(void) ZOLT_NOEXCEPT;

/* ---- Code names ------------------------------------------------------- */
/* A name of up to 11 characters from A-Z, a-z, 0-9 and '_' packed into one
 * 64-bit number, so names travel and compare as integers.  The packing is a
 * fixed external format: position i (0 to 10) holds its symbol in bits 6i to
 * 6i+5, bit 0 the least significant; symbols are A-Z 1-26, a-z 27-52, 0-9
 * 53-62, '_' 63, and 0 for the end of the name.  Position 10 has only bits
 * 60 to 63, so it keeps a symbol's low four bits (A to O survive). */

typedef struct CodeName {
  const FunctionTable* ftbl;
  uint64_t code; /* the packed symbols */
} CodeName;

/* Constructors return null when out of memory (logged). */
ZOLT_API CodeName* CodeName_New(void) ZOLT_NOEXCEPT; /* code 0, the empty name */
ZOLT_API CodeName* CodeName_Copy(const CodeName* cn) ZOLT_NOEXCEPT;
ZOLT_API CodeName* CodeName_FromCode(const uint64_t* code) ZOLT_NOEXCEPT;
/* Packs the first 11 bytes of `text`; a byte outside the set packs as 0, so
 * the name read back ends there. */
ZOLT_API CodeName* CodeName_FromString(const char* text) ZOLT_NOEXCEPT;
/* The type's Destroy. */
ZOLT_API void CodeName_Free(CodeName* cn) ZOLT_NOEXCEPT;
/* `out` receives the characters up to the first 0 symbol; it is left unset
 * when the first symbol is 0. */
ZOLT_API int CodeName_ToString(const CodeName* cn, String* out) ZOLT_NOEXCEPT;
/* 1 when the two codes are equal, else 0. */
ZOLT_API int CodeName_Equal(const CodeName* a, const CodeName* b) ZOLT_NOEXCEPT;
/* The symbol at `position`; 0 outside 0 to 10. */
ZOLT_API int CodeName_GetSymbol(uint64_t code, int position) ZOLT_NOEXCEPT;
/* Stores the low 6 bits of `value` at `position` (the low 4 at position 10),
 * leaving the other bits; outside 0 to 10 returns the internal error "block
 * index out of bounds" and changes nothing. */
ZOLT_API int CodeName_SetSymbol(uint64_t* code, int position, int value) ZOLT_NOEXCEPT;

ZOLT_END_DECLS

#endif /* ZOLT_UTIL_H */
