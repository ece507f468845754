// SPDX-License-Identifier: MIT
// Error objects and the process-wide error store.
//
// A status with ERROR_COMPLEX_BIT set names slot (low 30 bits - 1) of
// `global_error_store`.  Free slots are null and the lowest one is reused;
// the store disappears when its last error is released.
//
// Lock order is the log mutex before the error-store mutex (the log writer
// tests statuses while holding its own).  So nothing here may reach the log
// while the store mutex is held: assertion texts found under the lock are
// reported after it is released, and anything that could log (creating the
// store vector, destroying objects) runs outside it.
#include <cstdio>

#include "util/alloc.h"
#include "util/check.h"
#include "util/internal.h"
#include "zolt/util.h"

namespace {

ZOLT_PULLS_STARTUP();

constexpr const char kUnit[] = "util";
constexpr int kIndexMask = 0x3FFFFFFF;

Mutex g_store_mutex;                         // guards the two below
ObjectVector* global_error_store = nullptr;  // owning; null slots are free
size_t g_count = 0;                          // non-null slots

void DestroyEntry(void* obj) { Error_Destroy(static_cast<Error*>(obj)); }

constexpr FunctionTable kErrorTable = {
    sizeof(Error), "Error", DestroyEntry, nullptr, nullptr, nullptr,
};

String g_nomem_text = {&zolt::kStringFunctionTable, 1, const_cast<char*>("ZOLT Out of memory"), 18};

Error g_nomem_error = {&kErrorTable, &g_nomem_text, &g_nomem_text, 1, 997, 0, 101, 1};

// An assertion found while the store mutex is held, reported after unlock.
struct PendingAssert {
  const char* text = nullptr;
  int line = 0;

  bool Check(bool ok, const char* t, int l) noexcept {
    if (!ok && text == nullptr) {
      text = t;
      line = l;
    }
    return ok;
  }
  void Report() const noexcept {
    if (text != nullptr) Assert_Fail(text, kUnit, line);
  }
};

#define STORE_CHECK(pending, cond, text) (pending).Check((cond), (text), __LINE__)

int32_t FriendlyPriority(int32_t id) noexcept {
  switch (id) {
    case 0:
    case 14:
    case 15:
    case 16:
    case 998:
      return 99;
    case 83:
    case 90:
    case 91:
    case 92:
    case 93:
    case 94:
    case 95:
      return 97;
    default:
      return 100;
  }
}

ZOLT_PRINTF(3, 0)
Error* CreateError(int friendly, int32_t id, const char* format, va_list args) noexcept {
  auto* e = static_cast<Error*>(zolt::Alloc(sizeof(Error)));
  if (e == nullptr) {
    Log_Write(0, "Unable to allocate Error error");
    return nullptr;
  }
  e->bStatic = 0;
  e->ftbl = &kErrorTable;
  e->detail = nullptr;
  e->bFriendly = friendly;
  e->id = id;
  e->systemCode = 0;
  e->priority = 100;
  e->message = String_New();
  if (e->message != nullptr) {
    int status = String_FormatV(e->message, format, args);
    if (status != ZOLT_ERR_OK) {
      Error_Discard(status);
      String_Destroy(e->message);
      e->message = nullptr;
    }
  }
  if (e->message == nullptr) {
    fprintf(stderr, "Unable to generate ZOLT error description '%s'\n", format);
    zolt::Free(e);
    return nullptr;
  }
  if (friendly) e->priority = FriendlyPriority(id);
  if (zolt::TraceEnabled()) {
    Log_Write(100, friendly ? "Created friendly error %s" : "Created internal error %s",
              e->message->string);
  }
  return e;
}

// Validates `ref` under the store mutex; returns the slot index or -1.
int64_t ValidateLocked(int ref, PendingAssert& pending) noexcept {
  int64_t index = static_cast<int64_t>(ref & kIndexMask) - 1;
  // A negative value is never a reference, whatever its bits say.
  if (!STORE_CHECK(pending, ref > 0 && (ref & ERROR_COMPLEX_BIT) == ERROR_COMPLEX_BIT,
                   "(ref & ERROR_COMPLEX_BIT) == ERROR_COMPLEX_BIT") ||
      !STORE_CHECK(pending, global_error_store != nullptr, "global_error_store != NULL") ||
      !STORE_CHECK(pending, index < Vector_Length(global_error_store),
                   "index < Vector_Length( global_error_store )") ||
      !STORE_CHECK(pending, index >= 0 && Vector_GetAt(global_error_store, index) != nullptr,
                   "Vector_GetAt( global_error_store, index ) != NULL")) {
    return -1;
  }
  return index;
}

}  // namespace

extern "C" {

int ErrorStore_Init(void) noexcept {
  global_error_store = nullptr;
  g_count = 0;
  return Mutex_Init(&g_store_mutex);
}

void ErrorStore_Free(void) noexcept {
  ObjectVector* store;
  {
    zolt::MutexGuard guard(&g_store_mutex);
    store = global_error_store;
    global_error_store = nullptr;
    g_count = 0;
  }
  if (store != nullptr) Vector_Free(store);
  Mutex_Destroy(&g_store_mutex);
}

ObjectVector* ErrorStore_Get(void) noexcept { return global_error_store; }

size_t ErrorStore_Count(void) noexcept { return g_count; }

Error* Error_CreateInternal(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Error* e = CreateError(0, 999, format, args);
  va_end(args);
  return e;
}

Error* Error_CreateFriendly(int32_t id, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Error* e = CreateError(1, id, format, args);
  va_end(args);
  return e;
}

int Error_Register(Error* e) noexcept {
  if (e == nullptr || e == &g_nomem_error) return ZOLT_ERR_NOMEM;
  ObjectVector* spare = nullptr;
  PendingAssert pending;
  int ref = ZOLT_ERR_NOMEM;
  for (;;) {
    Mutex_Lock(&g_store_mutex);
    if (global_error_store != nullptr || spare != nullptr) break;
    // Creating the vector may log, which must not happen under the lock.
    Mutex_Unlock(&g_store_mutex);
    spare = Vector_NewOwning();
    if (spare == nullptr) {
      Error_Destroy(e);
      return ZOLT_ERR_NOMEM;
    }
  }
  if (global_error_store == nullptr) {
    global_error_store = spare;
    spare = nullptr;
    g_count = 0;
  }
  ObjectVector* store = global_error_store;
  if (g_count < static_cast<size_t>(store->size)) {
    int64_t free_index = -1;
    for (int64_t i = 0; i < store->size; i++) {
      if (store->data[i] == nullptr) {
        free_index = i;
        break;
      }
    }
    if (STORE_CHECK(pending, free_index != -1, "i != -1")) {
      Vector_SetAt(store, free_index, e);
      g_count++;
      ref = static_cast<int>(free_index + 1) | ERROR_COMPLEX_BIT;
    }
  } else if (Vector_Append(store, e) != nullptr) {
    g_count++;
    ref = static_cast<int>(store->size) | ERROR_COMPLEX_BIT;
  }
  Mutex_Unlock(&g_store_mutex);
  pending.Report();
  if (spare != nullptr) Vector_Free(spare);
  if (ref == ZOLT_ERR_NOMEM) Error_Destroy(e);
  return ref;
}

int Error_IsError(int code) noexcept {
  if (code == ZOLT_ERR_NOMEM) return 1;
  if ((code & ERROR_COMPLEX_BIT) == 0 || code < 0) return 0;
  zolt::MutexGuard guard(&g_store_mutex);
  int64_t index = static_cast<int64_t>(code & kIndexMask) - 1;
  return global_error_store != nullptr && index >= 0 && index < global_error_store->size &&
                 global_error_store->data[index] != nullptr
             ? 1
             : 0;
}

Error* Error_Lookup(int ref) noexcept {
  if (ref == ZOLT_ERR_NOMEM) return &g_nomem_error;
  PendingAssert pending;
  Error* e = nullptr;
  Mutex_Lock(&g_store_mutex);
  int64_t index = ValidateLocked(ref, pending);
  if (index >= 0) e = static_cast<Error*>(global_error_store->data[index]);
  Mutex_Unlock(&g_store_mutex);
  pending.Report();
  return e;
}

Error* Error_Release(int ref) noexcept {
  if (ref == ZOLT_ERR_NOMEM) return &g_nomem_error;
  PendingAssert pending;
  Error* e = nullptr;
  ObjectVector* emptied = nullptr;
  Mutex_Lock(&g_store_mutex);
  int64_t index = ValidateLocked(ref, pending);
  if (index >= 0) {
    ObjectVector* store = global_error_store;
    e = static_cast<Error*>(store->data[index]);
    if (index == store->size - 1) {
      Vector_RemoveAt(store, index);
    } else {
      Vector_SetAt(store, index, nullptr);
    }
    if (--g_count == 0) {
      emptied = store;
      global_error_store = nullptr;
    }
  }
  Mutex_Unlock(&g_store_mutex);
  pending.Report();
  if (emptied != nullptr) Vector_Free(emptied);
  return e;
}

void Error_Discard(int code) noexcept {
  if (Error_IsError(code)) Error_Destroy(Error_Release(code));
}

void Error_Destroy(Error* e) noexcept {
  if (e == nullptr || e->bStatic) return;
  if (e->message != nullptr) String_Destroy(e->message);
  if (e->detail != nullptr) String_Destroy(e->detail);
  zolt::Free(e);
}

void Error_Trace(int code, const char* file, int line) noexcept {
  if (!Error_IsError(code)) return;
  Error* e = Error_Lookup(code);
  if (e != nullptr && zolt::TraceEnabled()) {
    Log_Write(100, "%s:%d - Error id %d: %s", file, line, e->id, e->message->string);
  }
}

int Error_Combine(int first, int second) noexcept {
  if (first == ZOLT_ERR_OK) return second;
  if (second == ZOLT_ERR_OK) return first;
  Error* a = Error_IsError(first) ? Error_Lookup(first) : nullptr;
  Error* b = Error_IsError(second) ? Error_Lookup(second) : nullptr;
  if (a == nullptr || b == nullptr) {
    // A plain failure (-1) carries no priority: keep the status that names
    // an error, else the first.
    if (a == nullptr && b != nullptr) return second;
    Error_Discard(second);
    return first;
  }
  if (b->priority > a->priority) {
    Error_Discard(first);
    return second;
  }
  Error_Discard(second);
  return first;
}

int Error_Describe(int status, String* text) noexcept {
  if (text == nullptr) return -1;
  switch (status) {
    case ZOLT_ERR_OK:
      return String_Append(text, "ok");
    case -1:
      return String_Append(text, "failure");
    case ZOLT_ERR_NOMEM:
      return String_Append(text, "out of memory");
    case 1:
      return String_Append(text, "peer closed");
    case 2:
      return String_Append(text, "timed out");
    default:
      break;
  }
  if (status < 0 || (status & ERROR_COMPLEX_BIT) == 0) {
    return String_AppendFormat(text, "status %d", status);
  }
  // Asked first so that a stale reference is described, not reported as a
  // failed assertion by the lookup.
  Error* e = Error_IsError(status) ? Error_Lookup(status) : nullptr;
  if (e == nullptr) return String_AppendFormat(text, "unknown error reference %d", status);
  return String_AppendFormat(
      text, "%s %d: %s", e->bFriendly ? "friendly" : "internal", e->id,
      e->message != nullptr && e->message->string != nullptr ? e->message->string : "");
}

int Assert_Fail(const char* condition, const char* file, int line) noexcept {
  return Log_Write(0, "Assertion failed: %s in file %s on line %d\n", condition, file, line);
}

}  // extern "C"
