// SPDX-License-Identifier: MIT
// Path and directory utilities.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/check.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";

}  // namespace

extern "C" {

int Path_IsDirectory(const char* path) noexcept {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int Path_Exists(const char* path) noexcept {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 ? 1 : 0;
}

// Trailing slashes are dropped, then the last component, then the separator before it. For
// "/a/b/", n goes from 5 to 4, then 3, then 2, so the parent is "/a". A path with no slash, or an
// empty one, gives ".".
int Path_Parent(const char* path, String* out) noexcept {
  if (!ZOLT_CHECK(path != nullptr, "path != NULL")) return -1;
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') n--;
  while (n > 0 && path[n - 1] != '/') n--;
  // For "/a", n stops at 1, so the parent stays "/".
  if (n > 1) n--;  // the separator, unless it is the root itself
  if (n == 0) return String_Set(out, ".");
  return String_SetN(out, path, static_cast<int>(n));
}

int Path_Resolve(String* out, const char* name, const char* base) noexcept {
  if (!ZOLT_CHECK(name != nullptr && base != nullptr, "name != NULL && base != NULL")) return -1;
  // An absolute name ignores base entirely.
  if (name[0] == '/') return String_Set(out, name);
  int status;
  // A base that names an existing non-directory is taken as a file: the name goes after base's
  // last slash, or stands alone when base has none. Any other base, even one that does not exist,
  // counts as a directory and gets a trailing slash.
  if (Path_Exists(base) && !Path_IsDirectory(base)) {
    const char* slash = strrchr(base, '/');
    status = String_SetN(out, base, slash != nullptr ? static_cast<int>(slash - base + 1) : 0);
  } else {
    status = String_Set(out, base);
    if (status == ZOLT_ERR_OK && !String_EndsWith(out, "/")) status = String_Append(out, "/");
  }
  if (status == ZOLT_ERR_OK) status = String_Append(out, name);
  return status;
}

int Dir_List(const char* path, ObjectVector* out) noexcept {
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    int err = errno;
    char reason[128];
    // The GNU strerror_r returns the text, which may not be `reason`.
    const char* text = strerror_r(err, reason, sizeof reason);
    // The failure is returned as a registered error reference, or as ZOLT_ERR_NOMEM when the error
    // cannot be made.
    return Error_Register(
        Error_CreateInternal("System error %d (%s) when accessing '%s'", err, text, path));
  }
  int status = ZOLT_ERR_OK;
  // readdir is safe on a directory stream that no other thread uses.
  while (const struct dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    // Each name starts on its own cleanup list, so a failed append destroys it. Once appended, it
    // is taken off the list, since the vector now holds it.
    ObjectVector* cleanup = nullptr;
    String* name = static_cast<String*>(CleanupList_Add(&cleanup, String_NewFrom(entry->d_name)));
    // On failure the loop stops, and names already appended stay in out.
    if (name == nullptr || Vector_Append(out, name) == nullptr) {
      status = ZOLT_ERR_NOMEM;
    } else {
      Vector_RemovePointer(cleanup, name);
    }
    if (cleanup != nullptr) cleanup->ftbl->Destroy(cleanup);
    if (status != ZOLT_ERR_OK) break;
  }
  closedir(dir);
  return status;
}

}  // extern "C"
