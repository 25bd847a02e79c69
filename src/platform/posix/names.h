// Win32 object names and how they map onto files of the namespace directory.
//
// The Win32 rules (observed under Wine): a leading "Local\" is the same name, "Global\" is a
// separate namespace, any other backslash fails with 3 (161 when it is the first character),
// names of up to 259 characters work (CreateMutexA also takes 260), longer ones fail with 206.
// Names are case-sensitive and may hold any byte but NUL.
//
// Names made only of [A-Za-z0-9._-] map to a readable file name; any other name maps to a
// readable prefix plus a 128-bit hash of the full name. The full name is stored in the object's
// header and compared on open, so a hash collision can never hand out a foreign object.
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_NAMES_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ipcb {
namespace os {
namespace posix {

struct ObjectName {
  bool unnamed = false;
  std::string full;  // the name without a leading "Local\" ("Global\X" stays as it is)
  std::string file;  // the file name inside the namespace directory
};

// The longest accepted name; CreateMutexA accepts one character more.
constexpr size_t kMaxNameLength = 259;

// Parses a caller's name. `create` allows null/"" (an unnamed object). Returns 0 or the Win32
// error to report.
uint32_t ParseName(char const* name, bool create, size_t max_length, ObjectName* out);

// True when `file` looks like an object file of the namespace directory (for listing).
bool IsObjectFileName(char const* file);

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_NAMES_H_
