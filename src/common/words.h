// Words of a shared header: any attached process may write them at any time, so every access
// is atomic. Relaxed is enough where the block's lock orders the accesses; the release and
// acquire forms order a journal against the data it describes, which matters when the writer
// is killed and another process repairs after it.
#ifndef IPCBLOCKS_SRC_COMMON_WORDS_H_
#define IPCBLOCKS_SRC_COMMON_WORDS_H_

#include <cstdint>

namespace ipcb {
namespace common {

inline uint32_t Load(uint32_t const& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
inline void Store(uint32_t& word, uint32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}
inline uint32_t LoadAcquire(uint32_t const& word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
inline void StoreRelease(uint32_t& word, uint32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// An 8-aligned offset: where a block's trailer begins after its data.
constexpr uint64_t AlignUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

}  // namespace common
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_COMMON_WORDS_H_
