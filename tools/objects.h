// Opening the kernel objects of a block by name, for the tool: owners that close what they
// opened, views that know their size, and lock holds that give the lock back on every path.
//
// The tool only opens; it never creates an object, so looking at a name that nobody uses leaves
// nothing behind. Failures are thrown as ToolError with a one-line text naming the object and
// the platform's code, which main() prints.
#ifndef IPCBLOCKS_TOOLS_OBJECTS_H_
#define IPCBLOCKS_TOOLS_OBJECTS_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ipcblocks/os.h"

namespace ipcb {
namespace tool {

class ToolError : public std::runtime_error {
 public:
  explicit ToolError(std::string const& what) : std::runtime_error(what) {}
};

// "the object does not exist (error 2)" for a kError* number.
std::string OsErrorText(uint32_t code);

// A handle closed on destruction. Move-only.
class Owned {
 public:
  Owned() = default;
  explicit Owned(os::Handle h) : h_(h) {}
  Owned(Owned&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Owned& operator=(Owned&& o) noexcept;
  Owned(Owned const&) = delete;
  Owned& operator=(Owned const&) = delete;
  ~Owned();
  os::Handle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  os::Handle h_ = nullptr;
};

// A view of a whole named mapping, read-only or writable, unmapped on destruction.
class View {
 public:
  // Throws ToolError("<what> "<caller>": cannot open mapping "...": <error>") on failure.
  View(std::string const& what, std::string const& caller, std::string const& mapping_name,
       bool writable);
  View(View const&) = delete;
  View& operator=(View const&) = delete;
  ~View();

  unsigned char* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
};

// Opens a named event, semaphore or mutex; throws ToolError naming it when that fails.
Owned OpenEvent(std::string const& what, std::string const& caller, std::string const& name);
Owned OpenSemaphore(std::string const& what, std::string const& caller, std::string const& name);
Owned OpenMutex(std::string const& what, std::string const& caller, std::string const& name);

// Holds a block's semaphore lock (count 1 = free) for its lifetime. Throws ToolError on a
// time-out or a failed wait.
class SemaphoreHold {
 public:
  SemaphoreHold(std::string const& what, std::string const& caller, os::Handle sem,
                uint32_t timeout_ms);
  SemaphoreHold(SemaphoreHold const&) = delete;
  SemaphoreHold& operator=(SemaphoreHold const&) = delete;
  ~SemaphoreHold();

 private:
  os::Handle sem_;
};

// Holds a table's mutex. `abandoned()` tells that its previous owner died holding it.
class MutexHold {
 public:
  MutexHold(std::string const& what, std::string const& caller, os::Handle mutex,
            uint32_t timeout_ms);
  MutexHold(MutexHold const&) = delete;
  MutexHold& operator=(MutexHold const&) = delete;
  ~MutexHold();
  bool abandoned() const { return abandoned_; }

 private:
  os::Handle mutex_;
  bool abandoned_ = false;
};

// Whether a process other than this one holds the object `name`: 1 yes, 0 no, -1 unknown (no
// listing on this platform, or the listing failed).
int HeldByOthers(std::string const& name);

// What does exist when the block `caller` of kind `what` ("fifo", "status", "table"; "" for
// any) was not found: "; a status block "X" exists" for a block of another kind under the name,
// "; did you mean "x" (a FIFO)?" for names that differ only in case (where the namespace can
// be listed). Empty when there is nothing to say.
std::string ExistsHint(std::string const& what, std::string const& caller);

// The prefix of every message about a block: fifo "Q".
std::string Subject(std::string const& what, std::string const& caller);
// A name as `ipcblocks ls` prints it: control characters (C0, DEL and C1) and bytes that are not
// UTF-8 escaped (\n, \t, \r, \xNN; a backslash as \\), so that it can neither break a line
// nor drive the terminal.
std::string NameText(std::string const& name);
// The message of a failed C-interface call on the block `caller` of kind `what`, as every face
// words it (ipcb_error_message: `fifo "readings": no such FIFO`), with ExistsHint's hint for a
// block that is not there.
std::string FaceError(uint32_t code, std::string const& what, std::string const& caller);

}  // namespace tool
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_OBJECTS_H_
