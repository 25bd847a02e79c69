// The object entries of the Linux layer: this process's hold on one object.
//
// Map of this file:
// - Entry: the locked object file, the mapped state page, the count of this process's handles.
//   One entry per object per process, so a mutex has one address in the process (the kernel's
//   robust list must see the address the owner locked).
// - Request: what a Create or Open call asks for.
// - Acquire: a handle to a named or unnamed object, made or opened (entries.cpp builds, attaches
//   and detaches entries and handles fork and exit).
// - Closing a handle, and what ListObjects needs to know about this process's holds.
//
// Every function here takes or needs the table lock (handle_table.h), as marked.
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_ENTRIES_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_ENTRIES_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "ipcblocks/os.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/object_files.h"
#include "platform/posix/shared_layout.h"

namespace ipcb {
namespace os {
namespace posix {

size_t PageSize();
uint64_t RoundToPages(uint64_t size);

// --- entries ------------------------------------------------------------------------------------

struct Entry {
  ObjectKind kind = ObjectKind::kEvent;
  bool named = false;
  ObjectFile file;           // fd is -1 once no handle of this process is left (named objects)
  std::string file_name;     // in the namespace directory
  std::string name;          // the full name
  uint64_t size = 0;         // mapping: its size
  uint64_t data_offset = 0;  // mapping: where its bytes start in the file
  void* page = nullptr;      // sync kinds: the object's page
  uint32_t handles = 0;      // open handles of this process (table lock)

  void* state() const { return page ? static_cast<char*>(page) + kStateOffset : nullptr; }
};

// --- creating and opening -----------------------------------------------------------------------

struct Request {
  ObjectKind kind;
  bool create;
  size_t max_name;
  uint32_t access = kFileMapAllAccess;
  uint64_t size = 0;  // mapping
  bool manual = false;
  bool initial = false;
  int32_t count = 0;
  int32_t maximum = 0;
};

// A handle to the object `raw_name` names, made when `request.create` allows and it is missing,
// with the last error set as the Create and Open calls of os.h set it; null with the last error
// on failure. Takes the table lock.
Handle Acquire(char const* raw_name, Request const& request);

// --- closing and listing ------------------------------------------------------------------------

// Closes the live handle of `s`; the entry's last handle detaches it. REQUIRES: table lock.
void CloseHandleLocked(Slot* s);

// The files of the named objects this process holds handles to. REQUIRES: table lock.
std::set<std::pair<dev_t, ino_t>> HeldFilesLocked();

// This process's id, cached (getpid() is a system call) and renewed in the child of a fork.
uint32_t CachedPid();

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_ENTRIES_H_
