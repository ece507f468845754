// SPDX-License-Identifier: MIT
// Vectors: growable arrays of object pointers, optionally owning their
// elements and optionally locked by a recursive mutex of their own.  Also the
// cleanup list, an owning vector that holds a function's temporaries.
#include <cstdlib>
#include <cstring>

#include "util/alloc.h"
#include "util/check.h"
#include "zolt/object.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "generics";
// Both the first capacity and the fixed step for growth, so capacity rises linearly: 10, 20, 30.
constexpr int64_t kGrowBy = 10;

// Locks a synchronised vector for the guard's scope.
class VectorGuard {
 public:
  // Whether to lock is decided when the guard is built. AppendAll calls Append while its own guard
  // holds v's mutex, so that mutex must allow the same thread to lock it again.
  explicit VectorGuard(ObjectVector* v) noexcept : m_(v->bSynchronized ? v->mutex : nullptr) {
    if (m_ != nullptr) Mutex_Lock(m_);
  }
  ~VectorGuard() {
    if (m_ != nullptr) Mutex_Unlock(m_);
  }
  VectorGuard(const VectorGuard&) = delete;
  VectorGuard& operator=(const VectorGuard&) = delete;

 private:
  Mutex* m_;
};

// The invariant every locked operation checks; false means `data` must not
// be touched.
bool CheckData(const ObjectVector* v) noexcept {
  return ZOLT_CHECK(v->size == 0 || v->data != nullptr, "v->size==0 || v->data != NULL");
}

const FunctionTable* TypeOf(const void* obj) noexcept {
  return static_cast<const Object*>(obj)->ftbl;
}

// Shallow equality of two records when the probe's type has no Equal.  The
// headers are compared first so that a shorter element record of another
// type is never read past its end.
bool BytewiseEqual(const void* probe, const void* element) noexcept {
  if (TypeOf(probe) != TypeOf(element)) return false;
  return memcmp(probe, element, TypeOf(probe)->objectSize) == 0;
}

// Shifts the later slots down by one. For example, size 5 at index 1 moves 3 pointers and leaves
// size 4. It needs 0 <= index < size and never destroys the element, even in an owning vector.
void RemoveSlot(ObjectVector* v, int64_t index) noexcept {
  memmove(&v->data[index], &v->data[index + 1],
          static_cast<size_t>(v->size - index - 1) * sizeof(void*));
  v->size--;
}

// A failed bounds check and a stored null both return null, so a caller cannot tell them apart.
void* GetAt(ObjectVector* v, int64_t index) {
  VectorGuard guard(v);
  if (!CheckData(v)) return nullptr;
  if (!ZOLT_CHECK(index < v->size, "index < v->size")) return nullptr;
  if (!ZOLT_CHECK(index >= 0, "index >= 0")) return nullptr;
  return v->data[index];
}

void SetAt(ObjectVector* v, int64_t index, void* element) {
  VectorGuard guard(v);
  if (!CheckData(v)) return;
  if (!ZOLT_CHECK(index < v->size, "index < v->size")) return;
  if (!ZOLT_CHECK(index >= 0, "index >= 0")) return;
  v->data[index] = element;
}

// Grows by growBy when full; if reallocation fails, the vector is unchanged and the result is
// null. Because the result is the element itself, a null result means failure only when the
// element was not null.
void* Append(ObjectVector* v, void* element) {
  VectorGuard guard(v);
  CheckData(v);
  if (v->size == v->capacity) {
    int64_t grown = v->capacity + v->growBy;
    auto* data =
        static_cast<void**>(zolt::Realloc(v->data, static_cast<size_t>(grown) * sizeof(void*)));
    if (data == nullptr) return nullptr;
    v->data = data;
    v->capacity = grown;
  }
  v->data[v->size++] = element;
  return element;
}

// The source is read directly through `data` under its own guard. Elements appended before an
// allocation failure stay in v.
int AppendAll(ObjectVector* v, ObjectVector* source) {
  VectorGuard source_guard(source);
  VectorGuard guard(v);
  CheckData(v);
  // Only what is present now: appending a vector to itself must end.
  int64_t n = source->size;
  for (int64_t i = 0; i < n; i++) {
    if (v->ftbl->Append(v, source->data[i]) == nullptr) return ZOLT_ERR_NOMEM;
  }
  return ZOLT_ERR_OK;
}

// Only the first match goes. A slot matches if it holds the same pointer, or by the probe's Equal;
// with no Equal, only identity counts, unlike Contains. The element is returned and is never
// destroyed.
void* Remove(ObjectVector* v, const void* probe) {
  VectorGuard guard(v);
  if (!CheckData(v)) return nullptr;
  auto equal = probe != nullptr ? TypeOf(probe)->Equal : nullptr;
  for (int64_t i = 0; i < v->size; i++) {
    void* element = v->data[i];
    if (element == probe ||
        (equal != nullptr && element != nullptr && equal(probe, element) != 0)) {
      RemoveSlot(v, i);
      return element;
    }
  }
  return nullptr;
}

void* RemoveAt(ObjectVector* v, int64_t index) {
  VectorGuard guard(v);
  if (!CheckData(v)) return nullptr;
  if (!ZOLT_CHECK(0 <= index && index < v->size, "0 <= index && index < v->size")) return nullptr;
  void* element = v->data[index];
  RemoveSlot(v, index);
  return element;
}

// `i` does not advance after a removal, because the next slot has just shifted into place. For
// example, [a, a, b] loses both a's and returns a.
void* RemovePointer(ObjectVector* v, const void* pointer) {
  VectorGuard guard(v);
  if (!CheckData(v)) return nullptr;
  bool found = false;
  // Every slot holding the pointer goes, adjacent repeats included.
  for (int64_t i = 0; i < v->size;) {
    if (v->data[i] == pointer) {
      RemoveSlot(v, i);
      found = true;
    } else {
      i++;
    }
  }
  return found ? const_cast<void*>(pointer) : nullptr;
}

// A null probe looks for a null slot. Otherwise null slots are skipped, and matching uses the
// probe's Equal or, without one, the bytes of the records.
int Contains(ObjectVector* v, const void* probe) {
  VectorGuard guard(v);
  if (!CheckData(v)) return 0;
  if (probe == nullptr) {
    for (int64_t i = 0; i < v->size; i++) {
      if (v->data[i] == nullptr) return 1;
    }
    return 0;
  }
  auto equal = TypeOf(probe)->Equal;
  for (int64_t i = 0; i < v->size; i++) {
    const void* element = v->data[i];
    if (element == nullptr) continue;
    if (equal != nullptr ? equal(probe, element) != 0 : BytewiseEqual(probe, element)) return 1;
  }
  return 0;
}

void Destroy(void* obj) { Vector_Free(static_cast<ObjectVector*>(obj)); }

// Positional: the entries must follow the order of VectorFunctionTable's fields.
constexpr VectorFunctionTable kVectorTable = {
    sizeof(ObjectVector),
    "Vector",
    Destroy,
    nullptr,
    nullptr,
    nullptr,
    GetAt,
    SetAt,
    Append,
    AppendAll,
    Remove,
    RemoveAt,
    RemovePointer,
    Contains,
};

// Space for kGrowBy slots is allocated up front, so `data` is never null on a live vector. If that
// allocation fails, the record is freed as well.
ObjectVector* NewVector(int owning) noexcept {
  auto* v = static_cast<ObjectVector*>(zolt::Alloc(sizeof(ObjectVector)));
  if (v == nullptr) {
    Log_Write(0, "Unable to allocate ObjectVector vec");
    return nullptr;
  }
  v->ftbl = &kVectorTable;
  v->size = 0;
  v->capacity = kGrowBy;
  v->growBy = kGrowBy;
  v->bSynchronized = 0;
  v->mutex = nullptr;
  v->possess_contents = owning;
  v->data = static_cast<void**>(zolt::Alloc(kGrowBy * sizeof(void*)));
  if (v->data == nullptr) {
    zolt::Free(v);
    return nullptr;
  }
  return v;
}

}  // namespace

extern "C" {

ObjectVector* Vector_New(void) noexcept { return NewVector(0); }

ObjectVector* Vector_NewOwning(void) noexcept { return NewVector(1); }

// Clear comes first, so an owning vector destroys its elements before the slot array and the mutex
// go.
void Vector_Free(ObjectVector* v) noexcept {
  if (!ZOLT_CHECK(v != nullptr, "v != NULL")) return;
  CheckData(v);
  Vector_Clear(v);
  zolt::Free(v->data);
  if (v->mutex != nullptr) {
    Mutex_Destroy(v->mutex);
    zolt::Free(v->mutex);
  }
  zolt::Free(v);
}

int64_t Vector_LockedLength(ObjectVector* v) noexcept {
  VectorGuard guard(v);
  return v->size;
}

// Only an owning vector destroys its elements, each through its own Destroy and skipping nulls.
// The capacity is kept.
void Vector_Clear(ObjectVector* v) noexcept {
  VectorGuard guard(v);
  if (!CheckData(v)) return;
  if (v->possess_contents) {
    for (int64_t i = 0; i < v->size; i++) {
      void* element = v->data[i];
      if (element != nullptr) TypeOf(element)->Destroy(element);
    }
  }
  v->size = 0;
}

// The comparator is taken from the first element's type. qsort hands it pointers to the slots, so
// Compare receives pointers to element pointers, not the elements themselves.
void Vector_Sort(ObjectVector* v) noexcept {
  VectorGuard guard(v);
  if (!CheckData(v) || v->size < 1) return;
  const void* first = v->data[0];
  auto compare = first != nullptr ? TypeOf(first)->Compare : nullptr;
  if (!ZOLT_CHECK(compare != nullptr, "v->data[0]->ftbl->Compare!=NULL")) return;
  qsort(v->data, static_cast<size_t>(v->size), sizeof(void*), compare);
}

void Vector_SetPossessContents(ObjectVector* v, int flag) noexcept {
  VectorGuard guard(v);
  v->possess_contents = flag;
}

// Not done under a lock. Switching off keeps the mutex, so a later switch-on reuses it.
int Vector_SetSynchronized(ObjectVector* v, int flag) noexcept {
  v->bSynchronized = flag;
  if (flag == 0 || v->mutex != nullptr) return ZOLT_ERR_OK;
  auto* m = static_cast<Mutex*>(zolt::Alloc(sizeof(Mutex)));
  if (m == nullptr) {
    v->bSynchronized = 0;
    return ZOLT_ERR_NOMEM;
  }
  if (Mutex_Init(m) != 0) {
    // Dropped rather than kept, so a later switch-on starts from scratch
    // instead of using a mutex that never initialised.
    zolt::Free(m);
    v->bSynchronized = 0;
    return Error_Register(Error_CreateInternal("Failed to create mutex"));
  }
  v->mutex = m;
  return ZOLT_ERR_OK;
}

// Explicit locking for a sequence of calls. It is refused with a logged check when the vector is
// not synchronised.
void Vector_Lock(ObjectVector* v) noexcept {
  if (ZOLT_CHECK(v->bSynchronized, "v->bSynchronized")) Mutex_Lock(v->mutex);
}

void Vector_Unlock(ObjectVector* v) noexcept {
  if (ZOLT_CHECK(v->bSynchronized, "v->bSynchronized")) Mutex_Unlock(v->mutex);
}

// The owning list is created on first use. If the list or the append fails, the object is
// destroyed and null is returned, so the caller never keeps an untracked temporary. A null object
// returns null without creating a list.
void* CleanupList_Add(ObjectVector** list, void* object) noexcept {
  if (object == nullptr) return nullptr;
  if (*list == nullptr) *list = Vector_NewOwning();
  if (*list == nullptr || (*list)->ftbl->Append(*list, object) == nullptr) {
    TypeOf(object)->Destroy(object);
    return nullptr;
  }
  return object;
}

}  // extern "C"
