// SPDX-License-Identifier: MIT
/* Object model, memory blocks, vectors and sets.
 *
 * Every heap object begins with `ftbl`, a pointer to a static descriptor of
 * its type.  Containers and owners reach an object's operations only through
 * that descriptor.  Elements are passed as `void*`, each pointing to a record
 * that begins with `ftbl`.
 */
#ifndef ZOLT_OBJECT_H
#define ZOLT_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#include "zolt/export.h"
#include "zolt/sync.h"

ZOLT_BEGIN_DECLS

/* Statuses: 0 success, -1 plain failure, -2 out of memory, or a reference to
 * a live error (ERROR_COMPLEX_BIT set), see zolt/util.h. */
#define ZOLT_ERR_OK 0
#define ZOLT_ERR_NOMEM (-2)
#define ERROR_COMPLEX_BIT 0x40000000

typedef struct FunctionTable {
  uint64_t objectSize;  /* size of the whole record, header included */
  const char* typeName; /* for diagnostics only */
  void (*Destroy)(void* obj);
  int (*Equal)(const void* probe, const void* element); /* may be null */
  int (*Compare)(const void* pa, const void* pb);       /* qsort form over slots; may be null */
  int32_t (*Hash)(const void* obj);                     /* may be null */
} FunctionTable;

typedef struct Object {
  const FunctionTable* ftbl;
} Object;

/* ---- Memory blocks ---------------------------------------------------- */

typedef struct MemBlock {
  const FunctionTable* ftbl;
  void* data; /* owned bytes or null; the holder keeps the size */
} MemBlock;

/* Returns a block with `size` bytes of undefined contents, or null when the
 * record cannot be allocated.  If only the bytes cannot be allocated the
 * block is returned with `data` null: test `data` before use. */
ZOLT_API MemBlock* MemBlock_New(size_t size) ZOLT_NOEXCEPT;

/* Gives `data` a new size, keeping the leading bytes.  On failure the old
 * block stays intact and an error reference is returned. */
ZOLT_API int MemBlock_Resize(MemBlock* mem, size_t size) ZOLT_NOEXCEPT;

/* The type's Destroy: frees `data` and the record. */
ZOLT_API void MemBlock_Free(MemBlock* mem) ZOLT_NOEXCEPT;

/* ---- Event objects ---------------------------------------------------- */

typedef struct EventObject {
  const FunctionTable* ftbl;
  uint64_t value; /* chosen by the creator; not owned */
} EventObject;

ZOLT_API EventObject* EventObject_New(uint64_t value) ZOLT_NOEXCEPT;
ZOLT_API void EventObject_Free(EventObject* e) ZOLT_NOEXCEPT;
/* 1 when the two values are equal, else 0. */
ZOLT_API int EventObject_Equal(const EventObject* a, const EventObject* b) ZOLT_NOEXCEPT;

/* ---- Vectors ---------------------------------------------------------- */

typedef struct ObjectVector ObjectVector;

typedef struct VectorFunctionTable {
  uint64_t objectSize;
  const char* typeName;
  void (*Destroy)(void* obj);
  int (*Equal)(const void* probe, const void* element);
  int (*Compare)(const void* pa, const void* pb);
  int32_t (*Hash)(const void* obj);
  /* Borrowed element at `index`, or null after a failed index check. */
  void* (*GetAt)(ObjectVector* v, int64_t index);
  /* Overwrites a slot; the old element is neither destroyed nor returned. */
  void (*SetAt)(ObjectVector* v, int64_t index, void* element);
  /* Returns the element, or null (vector unchanged, element still the
   * caller's) when the array cannot grow. */
  void* (*Append)(ObjectVector* v, void* element);
  /* Appends the elements present in `source` when the call starts (shared,
   * not copied); -2 after a partial copy when out of memory. */
  int (*AppendAll)(ObjectVector* v, ObjectVector* source);
  /* Removes the first element that is `probe` or Equal to it; returns it. */
  void* (*Remove)(ObjectVector* v, const void* probe);
  /* Removes and returns the element at `index`; null after a failed check. */
  void* (*RemoveAt)(ObjectVector* v, int64_t index);
  /* Removes every slot holding `pointer`; returns it, or null if absent. */
  void* (*RemovePointer)(ObjectVector* v, const void* pointer);
  /* 1 when an element equals `probe` (Equal, or bytewise without it). */
  int (*Contains)(ObjectVector* v, const void* probe);
} VectorFunctionTable;

struct ObjectVector {
  const VectorFunctionTable* ftbl;
  int64_t size;             /* number of elements */
  int64_t capacity;         /* number of slots in `data` */
  int64_t growBy;           /* slots added per growth; always 10 */
  int32_t bSynchronized;    /* non-zero: operations lock `mutex`; read unlocked */
  Mutex* mutex;             /* owned; created when synchronisation is first on */
  int32_t possess_contents; /* non-zero: Clear and Free destroy elements */
  void** data;              /* `capacity` element slots */
};

/* A vector that does not own its elements, or null (logged). */
ZOLT_API ObjectVector* Vector_New(void) ZOLT_NOEXCEPT;
/* A vector that owns its elements, or null (logged). */
ZOLT_API ObjectVector* Vector_NewOwning(void) ZOLT_NOEXCEPT;
/* Destroys owned elements, the array, the mutex and the record. */
ZOLT_API void Vector_Free(ObjectVector* v) ZOLT_NOEXCEPT;
/* Locked length, used by Vector_Length on a synchronised vector. */
ZOLT_API int64_t Vector_LockedLength(ObjectVector* v) ZOLT_NOEXCEPT;
/* Removes all elements, destroying them if the vector owns them. */
ZOLT_API void Vector_Clear(ObjectVector* v) ZOLT_NOEXCEPT;
/* Sorts with the Compare entry of the first element's type. */
ZOLT_API void Vector_Sort(ObjectVector* v) ZOLT_NOEXCEPT;
ZOLT_API void Vector_SetPossessContents(ObjectVector* v, int flag) ZOLT_NOEXCEPT;
/* Switches locking on or off; -2 or an error reference if the mutex cannot be
 * made, leaving the vector unsynchronised.  REQUIRES: not yet shared. */
ZOLT_API int Vector_SetSynchronized(ObjectVector* v, int flag) ZOLT_NOEXCEPT;
/* Hold a synchronised vector's mutex across several operations. */
ZOLT_API void Vector_Lock(ObjectVector* v) ZOLT_NOEXCEPT;
ZOLT_API void Vector_Unlock(ObjectVector* v) ZOLT_NOEXCEPT;

/* Hands `object` to the cleanup list `*list` (created on first use).
 * Returns the object, or null when it is null or cannot be added; in the
 * latter case the object has been destroyed. */
ZOLT_API void* CleanupList_Add(ObjectVector** list, void* object) ZOLT_NOEXCEPT;

/* Accessors.  Unsynchronised vectors are read directly: no call, no lock and
 * no check, because these reads sit in loops all over the library. */
static inline int64_t Vector_Length(ObjectVector* v) {
  return v->bSynchronized ? Vector_LockedLength(v) : v->size;
}
static inline void* Vector_GetAt(ObjectVector* v, int64_t index) {
  return v->bSynchronized ? v->ftbl->GetAt(v, index) : v->data[index];
}

/* Shorthands for the descriptor's container entries. */
static inline void Vector_SetAt(ObjectVector* v, int64_t index, void* element) {
  v->ftbl->SetAt(v, index, element);
}
static inline void* Vector_Append(ObjectVector* v, void* element) {
  return v->ftbl->Append(v, element);
}
static inline int Vector_AppendAll(ObjectVector* v, ObjectVector* source) {
  return v->ftbl->AppendAll(v, source);
}
static inline void* Vector_Remove(ObjectVector* v, const void* probe) {
  return v->ftbl->Remove(v, probe);
}
static inline void* Vector_RemoveAt(ObjectVector* v, int64_t index) {
  return v->ftbl->RemoveAt(v, index);
}
static inline void* Vector_RemovePointer(ObjectVector* v, const void* pointer) {
  return v->ftbl->RemovePointer(v, pointer);
}
static inline int Vector_Contains(ObjectVector* v, const void* probe) {
  return v->ftbl->Contains(v, probe);
}

/* ---- Object sets ------------------------------------------------------ */

/* An unordered collection of distinct objects: a hash table with separate
 * chaining keyed by the elements' own Hash and Equal (Equal and Hash are
 * taken from the probe's type; without Equal the records are compared
 * bytewise).  A set never owns its elements, takes no lock and keeps no
 * element count.  Every element must be non-null and have a Hash. */

typedef struct ObjectSet ObjectSet;

typedef struct SetEntry {
  void* element;         /* borrowed; the set does not own it */
  struct SetEntry* next; /* next link of the chain, or null */
} SetEntry;

typedef struct SetFunctionTable {
  uint64_t objectSize;
  const char* typeName;
  void (*Destroy)(void* obj);
  int (*Equal)(const void* probe, const void* element);
  int (*Compare)(const void* pa, const void* pb);
  int32_t (*Hash)(const void* obj);
  /* Stores `element` unless an equal one is present (that one stays, and the
   * new one is still the caller's).  `*pbAdded`, when given, receives 1 or 0.
   * -2 when the entry cannot be allocated (`*pbAdded` untouched); -1 for a
   * null element or one whose type has no Hash. */
  int (*Add)(ObjectSet* set, void* element, int* pbAdded);
  /* Takes the stored element equal to `probe` out and returns it (now the
   * caller's), or null. */
  void* (*Remove)(ObjectSet* set, const void* probe);
  /* The stored element equal to `probe` (borrowed), or null. */
  void* (*Find)(ObjectSet* set, const void* probe);
  /* Adds each element of `v` in index order; stops at the first failed Add
   * and returns its status, keeping what was added before. */
  int (*AddAll)(ObjectSet* set, ObjectVector* v);
  /* Appends every element to `v` (shared, not copied), bucket by bucket and
   * each chain from its head; -2 at the first failed append. */
  int (*AppendTo)(ObjectSet* set, ObjectVector* v);
  /* Drops every entry; the elements are not touched, the buckets are kept. */
  void (*Clear)(ObjectSet* set);
  /* Takes one element out and returns it (now the caller's), or null when
   * the set is empty.  Calling it until null drains the set. */
  void* (*RemoveAny)(ObjectSet* set);
} SetFunctionTable;

struct ObjectSet {
  const SetFunctionTable* ftbl;
  int32_t nBuckets;     /* starts at 8 and only ever doubles */
  int32_t nUsedBuckets; /* buckets whose chain is not empty */
  SetEntry** buckets;   /* `nBuckets` chain heads, each null or a first entry */
  int32_t threshold;    /* grow when nUsedBuckets reaches it: nBuckets * loadFactor */
  double loadFactor;    /* 0.75 */
};

/* An empty set of 8 buckets, or null (logged when the record cannot be had). */
ZOLT_API ObjectSet* ObjectSet_New(void) ZOLT_NOEXCEPT;
/* The type's Destroy: frees the entries, the buckets and the record; the
 * elements are not touched. */
ZOLT_API void ObjectSet_Free(ObjectSet* oset) ZOLT_NOEXCEPT;

/* Shorthands for the descriptor's container entries. */
static inline int ObjectSet_Add(ObjectSet* set, void* element, int* pbAdded) {
  return set->ftbl->Add(set, element, pbAdded);
}
static inline void* ObjectSet_Remove(ObjectSet* set, const void* probe) {
  return set->ftbl->Remove(set, probe);
}
static inline void* ObjectSet_Find(ObjectSet* set, const void* probe) {
  return set->ftbl->Find(set, probe);
}
static inline int ObjectSet_AddAll(ObjectSet* set, ObjectVector* v) {
  return set->ftbl->AddAll(set, v);
}
static inline int ObjectSet_AppendTo(ObjectSet* set, ObjectVector* v) {
  return set->ftbl->AppendTo(set, v);
}
static inline void ObjectSet_Clear(ObjectSet* set) { set->ftbl->Clear(set); }
static inline void* ObjectSet_RemoveAny(ObjectSet* set) { return set->ftbl->RemoveAny(set); }

ZOLT_END_DECLS

#endif /* ZOLT_OBJECT_H */
