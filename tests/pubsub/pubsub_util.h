// Elements that tell their own sequence and show a torn copy, for the pub/sub tests.
#ifndef IPCBLOCKS_TESTS_PUBSUB_PUBSUB_UTIL_H_
#define IPCBLOCKS_TESTS_PUBSUB_PUBSUB_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/objects.h"

namespace ipcb {
namespace test {

inline uint32_t WordOf(uint64_t seq, uint32_t i) {
  return static_cast<uint32_t>(seq * 0x9E3779B97F4A7C15ull >> 32) ^ (i * 0x01000193u);
}

// Writes element `seq` of `size` bytes (size >= 8): the sequence, then words derived from it.
inline void Stamp(unsigned char* e, uint32_t size, uint64_t seq) {
  std::memcpy(e, &seq, 8);
  for (uint32_t off = 8, i = 0; off < size; off += 4, ++i) {
    uint32_t const w = WordOf(seq, i);
    std::memcpy(e + off, &w, size - off < 4 ? size - off : 4);
  }
}

inline uint64_t SeqOf(unsigned char const* e) {
  uint64_t seq;
  std::memcpy(&seq, e, 8);
  return seq;
}

// True when the element is whole: every byte agrees with its sequence word.
inline bool Whole(unsigned char const* e, uint32_t size) {
  std::vector<unsigned char> expect(size);
  Stamp(expect.data(), size, SeqOf(e));
  return std::memcmp(expect.data(), e, size) == 0;
}

// Success when no kernel object of the block `name` is left; else names those that are.
inline ::testing::AssertionResult NothingLeft(std::string const& name) {
  std::vector<std::string> names = {name + "_IPCPUB_Lock", name + "_IPCPUB_ShareMem",
                                    name + "_IPCPUB_EvRoom"};
  for (int i = 0; i < 64; ++i) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "_IPCPUB_EvSub%02d", i);
    names.push_back(name + suffix);
  }
  std::string left;
  for (auto const& n : names) {
    if (ObjectExists(n)) left += " " + n;
  }
  if (left.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still there:" << left;
}

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_PUBSUB_PUBSUB_UTIL_H_
