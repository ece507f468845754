// SPDX-License-Identifier: MIT
// Memory blocks: an owned run of bytes whose size the holder keeps, and event
// objects, which carry one 64-bit value and compare by it.
#include "util/alloc.h"
#include "util/check.h"
#include "zolt/object.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";

// The table's destroy entry: through MemBlock_Free it releases the data first, then the record.
void MemBlockDestroy(void* obj) { MemBlock_Free(static_cast<MemBlock*>(obj)); }

constexpr FunctionTable kMemBlockTable = {
    sizeof(MemBlock), "MemBlock", MemBlockDestroy, nullptr, nullptr, nullptr,
};

void EventObjectDestroy(void* obj) { EventObject_Free(static_cast<EventObject*>(obj)); }

// The table's Equal entry, so a set's match test or a vector's Remove and Contains compare event
// objects by their value rather than by address or bytes.
int EventObjectEqual(const void* probe, const void* element) {
  return EventObject_Equal(static_cast<const EventObject*>(probe),
                           static_cast<const EventObject*>(element));
}

constexpr FunctionTable kEventObjectTable = {
    sizeof(EventObject), "EventObject", EventObjectDestroy, EventObjectEqual, nullptr, nullptr,
};

}  // namespace

extern "C" {

// A size of 0 gives a block with null data. If only the data allocation fails, the block is still
// returned with null data and the failure is just logged, so callers asking for a nonzero size
// must check `data` themselves.
MemBlock* MemBlock_New(size_t size) noexcept {
  auto* mem = static_cast<MemBlock*>(zolt::Alloc(sizeof(MemBlock)));
  if (mem == nullptr) {
    Log_Write(0, "Unable to allocate MemBlock mem");
    return nullptr;
  }
  mem->ftbl = &kMemBlockTable;
  mem->data = size == 0 ? nullptr : zolt::Alloc(size);
  if (mem->data == nullptr && size != 0)
    Log_Write(0, "Failed to allocate block of %zu bytes", size);
  return mem;
}

// The size is not stored here; the holder keeps it. When reallocation fails for a nonzero size,
// the old data stays in place and the block still owns it.
int MemBlock_Resize(MemBlock* mem, size_t size) noexcept {
  if (!ZOLT_CHECK(mem != nullptr, "mem!=NULL")) return -1;
  void* p = zolt::Realloc(mem->data, size);
  if (p != nullptr || size == 0) {
    mem->data = p;
    return ZOLT_ERR_OK;
  }
  Log_Write(0, "Failed to re-allocate block of %zu bytes", size);
  return Error_Register(Error_CreateInternal("Memory re-allocation of size %zu failed", size));
}

void MemBlock_Free(MemBlock* mem) noexcept {
  if (!ZOLT_CHECK(mem != nullptr, "mem!=NULL")) return;
  zolt::Free(mem->data);
  zolt::Free(mem);
}

EventObject* EventObject_New(uint64_t value) noexcept {
  auto* e = static_cast<EventObject*>(zolt::Alloc(sizeof(EventObject)));
  if (e == nullptr) {
    Log_Write(0, "Unable to allocate EventObject rval");
    return nullptr;
  }
  e->ftbl = &kEventObjectTable;
  e->value = value;
  return e;
}

// The value is held inline, so freeing the record is all there is.
void EventObject_Free(EventObject* e) noexcept { zolt::Free(e); }

// Gives 1 or 0, and the table's callers test that against nonzero.
int EventObject_Equal(const EventObject* a, const EventObject* b) noexcept {
  return a->value == b->value ? 1 : 0;
}

}  // extern "C"
