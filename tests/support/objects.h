// Test support: whether kernel objects exist, and the "nothing left behind" check of a block.
#ifndef IPCBLOCKS_TESTS_SUPPORT_OBJECTS_H_
#define IPCBLOCKS_TESTS_SUPPORT_OBJECTS_H_

#include <gtest/gtest.h>

#include <string>

#include "ipcblocks/os.h"

namespace ipcb {
namespace test {

// Whether an object of any kind holds `name` (the open of another kind's name fails with
// kErrorInvalidHandle, so each kind is tried).
inline bool ObjectExists(std::string const& name) {
  os::Handle h = os::OpenSemaphoreObject(name.c_str());
  if (h == nullptr) h = os::OpenEventObject(name.c_str());
  if (h == nullptr) h = os::OpenMappingObject(name.c_str(), os::kFileMapWrite);
  if (h == nullptr) h = os::OpenMutexObject(name.c_str());
  if (h == nullptr) return false;
  os::CloseObject(h);
  return true;
}

enum class BlockKind { kFifo, kStatus, kTable };

// Success when none of the kernel objects of the block `name` exists; else names those left.
inline ::testing::AssertionResult BlockGone(BlockKind kind, std::string const& name) {
  char const* const fifo[] = {"_IPCFIFO_Sem", "_IPCFIFO_ShareMem", "_IPCFIFO_EvData",
                              "_IPCFIFO_EvRoom"};
  char const* const status[] = {"_IPCSTATUS_Sem", "_IPCSTATUS_ShareMem", "_IPCSTATUS_EvData",
                                nullptr};
  char const* const table[] = {"_SMO_Lock", "_SMO_ShareMem", nullptr, nullptr};
  char const* const* suffixes = kind == BlockKind::kFifo     ? fifo
                                : kind == BlockKind::kStatus ? status
                                                             : table;
  std::string left;
  for (int i = 0; i < 4 && suffixes[i] != nullptr; ++i) {
    if (ObjectExists(name + suffixes[i])) left += " " + name + suffixes[i];
  }
  if (left.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still there:" << left;
}

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_SUPPORT_OBJECTS_H_
