// The thread's last error and the one place where errno values become Win32 error numbers.
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_LAST_ERROR_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_LAST_ERROR_H_

#include <cstdint>

namespace ipcb {
namespace os {
namespace posix {

// Where a call failed, for the few errno values whose Win32 number depends on it.
enum class ErrnoSite {
  kObject,     // an object's file or memory: the plain mapping
  kNamespace,  // the namespace directory or its root: ENOENT is a missing path (3), so that a
               // missing root never reads as "no such object" (2)
  kCommit,     // committing an object's pages (fallocate): a full file system or a size past
               // its limit (ENOSPC, EFBIG) is out of memory (8), as a commit Win32 cannot make
  kSetUp,      // sizing a new unnamed object or setting up a new object's state, which Win32
               // can only fail for want of resources: every error is out of memory (8)
  kMutexLock,  // locking a mutex: EAGAIN is its recursion count exhausted, reported as too
               // many posts (298); any other error means a broken object (6)
};

// The Win32 number for an errno value (ENOENT -> 2, EACCES -> 5, ENOMEM -> 8, ...), as `site`
// reports it. 0 stays 0.
uint32_t Win32FromErrno(int err, ErrnoSite site = ErrnoSite::kObject);

// Stores `code` as the calling thread's last error.
void SetError(uint32_t code);
uint32_t GetError();

// Stores Win32FromErrno(errno).
void SetErrorFromErrno();

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_LAST_ERROR_H_
