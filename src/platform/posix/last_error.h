// The thread's last error and the one place where errno values become Win32 error numbers.
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_LAST_ERROR_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_LAST_ERROR_H_

#include <cstdint>

namespace ipcb {
namespace os {
namespace posix {

// The Win32 number for an errno value (ENOENT -> 2, EACCES -> 5, ENOMEM -> 8, ...).
uint32_t Win32FromErrno(int err);

// Stores `code` as the calling thread's last error.
void SetError(uint32_t code);
uint32_t GetError();

// Stores Win32FromErrno(errno).
void SetErrorFromErrno();

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_LAST_ERROR_H_
