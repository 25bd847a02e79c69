// The kernel-object names of a block: the caller's name cut so that name + suffix has at most
// 258 characters (a 260-byte buffer with its terminator), then the suffix. Every block and the
// tool derive names here, so they always agree.
#ifndef IPCBLOCKS_SRC_COMMON_NAMES_H_
#define IPCBLOCKS_SRC_COMMON_NAMES_H_

#include <cstddef>
#include <cstring>

namespace ipcb {
namespace common {

constexpr size_t kNameBuffer = 260;
constexpr size_t kMaxDerivedName = 258;

// REQUIRES: name not null; strlen(suffix) <= kMaxDerivedName.
inline void DeriveName(char (&out)[kNameBuffer], char const* name, char const* suffix) {
  size_t const suffix_len = std::strlen(suffix);
  size_t const keep_max = kMaxDerivedName - suffix_len;
  size_t keep = 0;
  while (keep < keep_max && name[keep] != '\0') ++keep;
  std::memcpy(out, name, keep);
  std::memcpy(out + keep, suffix, suffix_len + 1);
}

}  // namespace common
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_COMMON_NAMES_H_
