/*
 * Checks a caller's name against the Win32 rules and derives the file that stands for it in the
 * namespace directory. ParseName settles null and empty names first, then length and backslashes,
 * and builds the file name last; this order decides which error a name with several faults gets.
 * IsObjectFileName recognises the prefixes ParseName builds, so the two must change together.
 */
#include "platform/posix/names.h"

#include <cstdio>
#include <cstring>

#include "ipcblocks/os.h"

namespace ipcb {
namespace os {
namespace posix {
namespace {

constexpr char kLocalPrefix[] = "Local\\";
constexpr char kGlobalPrefix[] = "Global\\";
// Readable names longer than this are hashed, so every file name stays far below NAME_MAX.
constexpr size_t kMaxPlainFileName = 200;
constexpr size_t kHashedPrefix = 40;

bool SafeChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

uint64_t Fnv1a(std::string const& s, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

uint32_t ParseName(char const* name, bool create, size_t max_length, ObjectName* out) {
  *out = ObjectName();
  if (name == nullptr) {
    if (create) {
      out->unnamed = true;
      return 0;
    }
    return kErrorInvalidParameter;
  }
  if (*name == '\0') {
    if (create) {
      out->unnamed = true;
      return 0;
    }
    return kErrorInvalidHandle;
  }
  // Reads at most one byte past the limit, which is enough to tell that a name is too long. The
  // prefix counts towards the length.
  size_t const length = strnlen(name, max_length + 1);
  if (length > max_length) return kErrorFilenameExcedRange;
  // Must come before the general backslash test below, which would report kErrorPathNotFound
  // instead.
  if (name[0] == '\\') return kErrorBadPathname;

  bool global = false;
  char const* rest = name;
  // The match is case-sensitive: "local\x" keeps its backslash and fails below.
  if (std::strncmp(name, kLocalPrefix, sizeof kLocalPrefix - 1) == 0) {
    rest = name + sizeof kLocalPrefix - 1;
  } else if (std::strncmp(name, kGlobalPrefix, sizeof kGlobalPrefix - 1) == 0) {
    rest = name + sizeof kGlobalPrefix - 1;
    global = true;
  }
  if (*rest == '\0' || std::strchr(rest, '\\') != nullptr) return kErrorPathNotFound;

  std::string const bare(rest);
  out->full = global ? std::string(kGlobalPrefix) + bare : bare;

  bool safe = bare.size() <= kMaxPlainFileName;
  for (unsigned char c : bare) safe = safe && SafeChar(c);
  std::string file(global ? "g" : "l");
  if (safe) {
    file += "." + bare;
  } else {
    // "a b" becomes "lh.a_b." plus 32 hex digits, while a plain "h.x" becomes "l.h.x", so the two
    // forms cannot meet.
    file += "h.";
    for (size_t i = 0; i < bare.size() && i < kHashedPrefix; ++i) {
      unsigned char const c = static_cast<unsigned char>(bare[i]);
      file += SafeChar(c) ? static_cast<char>(c) : '_';
    }
    // "a b" and "a?b" share the prefix "a_b"; only the hash tells them apart.
    char hash[40];
    std::snprintf(hash, sizeof hash, ".%016llx%016llx",
                  static_cast<unsigned long long>(Fnv1a(out->full, 0xcbf29ce484222325ull)),
                  static_cast<unsigned long long>(Fnv1a(out->full, 0x84222325cbf29ce4ull)));
    file += hash;
  }
  out->file = file;
  return 0;
}

bool IsObjectFileName(char const* file) {
  return std::strncmp(file, "l.", 2) == 0 || std::strncmp(file, "g.", 2) == 0 ||
         std::strncmp(file, "lh.", 3) == 0 || std::strncmp(file, "gh.", 3) == 0;
}

}  // namespace posix
}  // namespace os
}  // namespace ipcb
