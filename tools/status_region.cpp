/*
 * Reads and writes a status block's data through handles opened by the constructor. Read and Write
 * hold the block's semaphore for the whole operation and use the header only after Checked has
 * accepted it, while Lock looks at the semaphore without waiting.
 */
#include "status_region.h"

#include "cli.h"

namespace ipcb {
namespace tool {

StatusRegion::StatusRegion(std::string const& name, bool writable)
    : name_(name),
      sem_(OpenSemaphore("status", name, BlockObjectName(name, Block::kStatus, Part::kLock))),
      view_("status", name, BlockObjectName(name, Block::kStatus, Part::kMapping), writable) {}

Snapshot StatusRegion::Read(uint32_t timeout) {
  SemaphoreHold hold("status", name_, sem_.get(), timeout);
  Snapshot s{Checked(), {}};
  // Checked has already bounded status_size by the view, so neither the allocation nor the copy
  // can exceed it.
  s.data.resize(s.header.status_size);
  CopyBytes(s.data.data(), view_.data() + kStatusHeaderSize, s.data.size());
  return s;
}

LockLook StatusRegion::Lock() const {
  StatusWords const h = ReadStatusWords(view_.data());
  // A corrupt header gives a null record instead of an exception, so the semaphore can still be
  // looked at.
  os::LockRecord const* record = CheckStatus(h, view_.size()).empty()
                                     ? StatusLockRecord(view_.data(), view_.size(), h)
                                     : nullptr;
  return LookAtLock(sem_.get(), record);
}

void StatusRegion::Write(std::vector<unsigned char> const& data, uint32_t timeout) {
  SemaphoreHold hold("status", name_, sem_.get(), timeout);
  StatusWords const h = Checked();
  // Tested before the region is touched, so oversized data changes nothing.
  if (data.size() > h.status_size) {
    throw ToolError(Subject("status", name_) + ": the status is " + std::to_string(h.status_size) +
                    " bytes, " + std::to_string(data.size()) + " given");
  }
  // As the block's own SetStatus: a shorter record is followed by zero bytes.
  std::vector<unsigned char> whole(data);
  // Ten bytes given for a 16-byte status are followed by 6 zeros.
  whole.resize(h.status_size, 0);
  CopyBytes(view_.data() + kStatusHeaderSize, whole.data(), whole.size());
}

// Checks and returns the same copy, so a peer's later write cannot alter the sizes already
// checked.
StatusWords StatusRegion::Checked() const {
  StatusWords const h = ReadStatusWords(view_.data());
  std::string const why = CheckStatus(h, view_.size());
  if (!why.empty()) throw ToolError(Subject("status", name_) + ": corrupt header: " + why);
  return h;
}

}  // namespace tool
}  // namespace ipcb
