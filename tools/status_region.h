// A status block's region read the tool's way: under the block's lock, from the tool's own
// view and handles, without the block's classes, so that a look resets no new-status event.
#ifndef IPCBLOCKS_TOOLS_STATUS_REGION_H_
#define IPCBLOCKS_TOOLS_STATUS_REGION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "locks.h"
#include "objects.h"
#include "regions.h"

namespace ipcb {
namespace tool {

struct Snapshot {
  StatusWords header;
  std::vector<unsigned char> data;
};

// Opens the block's lock and mapping; ToolError when either is missing. Not thread-safe.
class StatusRegion {
 public:
  StatusRegion(std::string const& name, bool writable);

  // The header and the status data, copied under the lock (waited for up to `timeout` ms;
  // ToolError when not had, or when the header is corrupt). The new-status event is left alone.
  Snapshot Read(uint32_t timeout);
  // The lock's state, looked at without waiting for it.
  LockLook Lock() const;
  // The header without the lock (its words do not change after creation but the count).
  StatusWords Header() const { return Checked(); }
  // Writes the whole status under the lock: `data`, then zero bytes up to the status size.
  void Write(std::vector<unsigned char> const& data, uint32_t timeout);

 private:
  StatusWords Checked() const;

  std::string name_;
  Owned sem_;
  View view_;
};

}  // namespace tool
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_STATUS_REGION_H_
