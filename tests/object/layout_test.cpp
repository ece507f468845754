// SPDX-License-Identifier: MIT
// The records are part of the binary interface: code built against an older
// header reads these fields by offset.  Pin the x86-64 layout so a reordered
// or resized field fails the build instead of a caller.
#include <cstddef>

#include "zolt/zolt.h"

#define PIN_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " moved")

static_assert(sizeof(void*) == 8 && sizeof(pthread_mutex_t) == 40, "x86-64 glibc layout");

PIN_FIELD(Mutex, platformMutex, 0);
PIN_FIELD(Mutex, owner, 40);
PIN_FIELD(Mutex, spinCount, 48);
static_assert(sizeof(Mutex) == 56);

PIN_FIELD(MemBlock, ftbl, 0);
PIN_FIELD(MemBlock, data, 8);
static_assert(sizeof(MemBlock) == 16);

PIN_FIELD(EventObject, ftbl, 0);
PIN_FIELD(EventObject, value, 8);
static_assert(sizeof(EventObject) == 16);

PIN_FIELD(ObjectVector, ftbl, 0);
PIN_FIELD(ObjectVector, size, 8);
PIN_FIELD(ObjectVector, capacity, 16);
PIN_FIELD(ObjectVector, growBy, 24);
PIN_FIELD(ObjectVector, bSynchronized, 32);
PIN_FIELD(ObjectVector, mutex, 40);
PIN_FIELD(ObjectVector, possess_contents, 48);
PIN_FIELD(ObjectVector, data, 56);
static_assert(sizeof(ObjectVector) == 64);

// A vector descriptor must be readable as a plain FunctionTable: generic code
// reaches every object's Destroy through the common prefix.
#define PIN_COMMON(type)          \
  PIN_FIELD(type, objectSize, 0); \
  PIN_FIELD(type, typeName, 8);   \
  PIN_FIELD(type, Destroy, 16);   \
  PIN_FIELD(type, Equal, 24);     \
  PIN_FIELD(type, Compare, 32);   \
  PIN_FIELD(type, Hash, 40)

PIN_COMMON(FunctionTable);
static_assert(sizeof(FunctionTable) == 48);

PIN_COMMON(VectorFunctionTable);
PIN_FIELD(VectorFunctionTable, GetAt, 48);
PIN_FIELD(VectorFunctionTable, SetAt, 56);
PIN_FIELD(VectorFunctionTable, Append, 64);
PIN_FIELD(VectorFunctionTable, AppendAll, 72);
PIN_FIELD(VectorFunctionTable, Remove, 80);
PIN_FIELD(VectorFunctionTable, RemoveAt, 88);
PIN_FIELD(VectorFunctionTable, RemovePointer, 96);
PIN_FIELD(VectorFunctionTable, Contains, 104);
static_assert(sizeof(VectorFunctionTable) == 112);

PIN_FIELD(String, ftbl, 0);
PIN_FIELD(String, bIsSet, 8);
PIN_FIELD(String, string, 16);
PIN_FIELD(String, length, 24);
static_assert(sizeof(String) == 32);

PIN_FIELD(Error, ftbl, 0);
PIN_FIELD(Error, message, 8);
PIN_FIELD(Error, detail, 16);
PIN_FIELD(Error, bFriendly, 24);
PIN_FIELD(Error, id, 28);
PIN_FIELD(Error, systemCode, 32);
PIN_FIELD(Error, priority, 36);
PIN_FIELD(Error, bStatic, 40);
static_assert(sizeof(Error) == 48);
