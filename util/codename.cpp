// SPDX-License-Identifier: MIT
// Code names: identifiers of up to 11 characters from A-Z, a-z, 0-9 and '_'
// packed into one 64-bit number, six bits per position with position 0 in
// the lowest bits.  The numbers leave the process, so the packing is fixed
// bit for bit; position 10 has only the top four bits and so only the
// symbols 0 to 15.
#include <cstring>

#include "util/alloc.h"
#include "util/check.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";

constexpr int kPositions = 11;
constexpr int kLastPosition = kPositions - 1;

void DestroyEntry(void* obj) { CodeName_Free(static_cast<CodeName*>(obj)); }

constexpr FunctionTable kCodeNameTable = {
    sizeof(CodeName), "CodeName", DestroyEntry, nullptr, nullptr, nullptr,
};

// The symbol value of a byte; 0 for one outside the set.
int SymbolOf(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
  if (c >= 'a' && c <= 'z') return c - 'a' + 27;
  if (c >= '0' && c <= '9') return c - '0' + 53;
  return c == '_' ? 63 : 0;
}

// The character of a symbol value 1 to 63.
char CharOf(int value) noexcept {
  if (value <= 26) return static_cast<char>(value + 64);
  if (value <= 52) return static_cast<char>(value + 70);
  if (value <= 62) return static_cast<char>(value - 5);
  return '_';
}

// The bits of `code` that hold `position`, which must be 0 to 10.
uint64_t MaskAt(int position) noexcept {
  return (position == kLastPosition ? uint64_t{0xF} : uint64_t{0x3F}) << (6 * position);
}

void Store(uint64_t* code, int position, int value) noexcept {
  uint64_t mask = MaskAt(position);
  *code = (*code & ~mask) | ((static_cast<uint64_t>(value) << (6 * position)) & mask);
}

CodeName* Make(uint64_t code) noexcept {
  auto* cn = static_cast<CodeName*>(zolt::Alloc(sizeof(CodeName)));
  if (cn == nullptr) {
    Log_Write(0, "Unable to allocate CodeName codename");
    return nullptr;
  }
  cn->ftbl = &kCodeNameTable;
  cn->code = code;
  return cn;
}

}  // namespace

extern "C" {

CodeName* CodeName_New(void) noexcept { return Make(0); }

CodeName* CodeName_Copy(const CodeName* cn) noexcept {
  if (!ZOLT_CHECK(cn != nullptr, "cn != NULL")) return nullptr;
  return Make(cn->code);
}

CodeName* CodeName_FromCode(const uint64_t* code) noexcept {
  if (!ZOLT_CHECK(code != nullptr, "code != NULL")) return nullptr;
  return Make(*code);
}

CodeName* CodeName_FromString(const char* text) noexcept {
  if (!ZOLT_CHECK(text != nullptr, "text != NULL")) return nullptr;
  uint64_t code = 0;
  // Bytes past the last position are never looked at, not even for their end.
  for (int i = 0; i < kPositions && text[i] != '\0'; i++) {
    Store(&code, i, SymbolOf(static_cast<unsigned char>(text[i])));
  }
  return Make(code);
}

void CodeName_Free(CodeName* cn) noexcept { zolt::Free(cn); }

int CodeName_ToString(const CodeName* cn, String* out) noexcept {
  if (!ZOLT_CHECK(cn != nullptr, "cn != NULL") || !String_Validate(out)) return -1;
  String_Clear(out);
  // Unpacked on the stack and stored in one step: one allocation, and no
  // half-written name is left behind when it fails.
  char text[kPositions];
  int n = 0;
  for (int value; n < kPositions && (value = CodeName_GetSymbol(cn->code, n)) != 0; n++) {
    text[n] = CharOf(value);
  }
  if (n == 0) return ZOLT_ERR_OK;  // the empty name: `out` stays unset
  int status = String_SetN(out, text, n);
  if (status != ZOLT_ERR_OK) ZOLT_TRACE(status);
  return status;
}

int CodeName_Equal(const CodeName* a, const CodeName* b) noexcept {
  if (!ZOLT_CHECK(a != nullptr && b != nullptr, "a != NULL && b != NULL")) return 0;
  return a->code == b->code ? 1 : 0;
}

int CodeName_GetSymbol(uint64_t code, int position) noexcept {
  if (position < 0 || position > kLastPosition) return 0;
  return static_cast<int>((code & MaskAt(position)) >> (6 * position));
}

int CodeName_SetSymbol(uint64_t* code, int position, int value) noexcept {
  if (!ZOLT_CHECK(code != nullptr, "code != NULL")) return -1;
  if (position < 0 || position > kLastPosition) {
    int status = Error_Register(Error_CreateInternal("block index out of bounds"));
    ZOLT_TRACE(status);
    return status;
  }
  Store(code, position, value);
  return ZOLT_ERR_OK;
}

}  // extern "C"
