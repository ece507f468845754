// SPDX-License-Identifier: MIT
// The run-time binding of OpenSSL 3.  The library never links OpenSSL: the
// start-up opens its two libraries by file name and looks up every entry
// point that the TLS layer calls, once.  Anything missing leaves TLS
// unavailable for the life of the process, with one log line, and the plain
// transport works as before.
//
// No lock: loading and unloading run only in the library's start-up and
// shutdown; in between the handles and the table are only read.
#include <dlfcn.h>

#include "tls/internal.h"
#include "util/internal.h"
#include "zolt/util.h"

namespace zolt {
namespace ossl {
namespace {

ZOLT_PULLS_STARTUP();

struct Functions {
#define ZOLT_TLS_SLOT(lib, result, name, params, args) result(*name) params;
  ZOLT_TLS_FUNCTIONS(ZOLT_TLS_SLOT)
#undef ZOLT_TLS_SLOT
};

}  // namespace

// Zero at load time; cleared whenever the libraries are closed.
Functions g_functions;

}  // namespace ossl

namespace {

constexpr const char kCryptoName[] = "libcrypto.so.3";
constexpr const char kSslName[] = "libssl.so.3";

void* g_crypto = nullptr;
void* g_ssl = nullptr;  // set exactly while TLS is available
int g_load_count = 0;

// Stores the address of `name` in `slot`; false (traced) when it is missing.
template <typename Slot>
bool Bind(void* library, const char* library_word, const char* name, Slot* slot) {
  void* address = dlsym(library, name);
  if (address == nullptr) {
    if (zolt::TraceEnabled())
      Log_Write(100, "Failed to locate function %s in %s", name, library_word);
    return false;
  }
  *slot = reinterpret_cast<Slot>(address);
  return true;
}

void* Open(const char* name) {
  void* handle = dlopen(name, RTLD_NOW);
  if (handle == nullptr) Log_Write(1, "Failed to load %s: TLS will be disabled", name);
  return handle;
}

}  // namespace

int Tls_BindFunctions() noexcept {
  // The table's library column names these two.
  void* const ssl = g_ssl;
  void* const crypto = g_crypto;
#define ZOLT_TLS_BIND(lib, result, name, params, args) \
  if (!Bind(lib, "lib" #lib, #name, &ossl::g_functions.name)) return 1;
  ZOLT_TLS_FUNCTIONS(ZOLT_TLS_BIND)
#undef ZOLT_TLS_BIND
  return 0;
}

int Tls_LoadCount() noexcept { return g_load_count; }

int Tls_BoundCount() noexcept {
  int count = 0;
#define ZOLT_TLS_COUNT(lib, result, name, params, args) \
  if (ossl::g_functions.name != nullptr) count++;
  ZOLT_TLS_FUNCTIONS(ZOLT_TLS_COUNT)
#undef ZOLT_TLS_COUNT
  return count;
}

// The wrappers only call through: callers reach them only while TLS is
// available.
namespace ossl {
#define ZOLT_TLS_DEFINE_WRAPPER(lib, result, name, params, args) \
  result name params noexcept { return g_functions.name args; }
ZOLT_TLS_FUNCTIONS(ZOLT_TLS_DEFINE_WRAPPER)
#undef ZOLT_TLS_DEFINE_WRAPPER
}  // namespace ossl

}  // namespace zolt

extern "C" {

int Tls_LoadLibraries(void) noexcept {
  if (++zolt::g_load_count > 1) return 0;
  // A file name without a path: the dynamic linker's search decides, so
  // LD_LIBRARY_PATH can point at another build of OpenSSL.
  void* crypto = zolt::Open(zolt::kCryptoName);
  void* ssl = nullptr;
  if (crypto != nullptr) {
    zolt::g_crypto = crypto;
    ssl = zolt::Open(zolt::kSslName);
  }
  if (ssl != nullptr) {
    zolt::g_ssl = ssl;
    if (zolt::Tls_BindFunctions() == 0) return 0;
  }
  Tls_UnloadLibraries();
  return 0;
}

void Tls_UnloadLibraries(void) noexcept {
  if (zolt::g_load_count == 0) return;
  if (--zolt::g_load_count > 0) return;
  // The shared contexts live in OpenSSL's memory: they go before it does.
  if (zolt::g_ssl != nullptr) zolt::TlsForgetContexts();
  if (zolt::g_ssl != nullptr) {
    dlclose(zolt::g_ssl);
    zolt::g_ssl = nullptr;
  }
  if (zolt::g_crypto != nullptr) {
    dlclose(zolt::g_crypto);
    zolt::g_crypto = nullptr;
  }
  zolt::ossl::g_functions = {};
}

int Tls_IsAvailable(void) noexcept { return zolt::g_ssl != nullptr ? 1 : 0; }

}  // extern "C"
