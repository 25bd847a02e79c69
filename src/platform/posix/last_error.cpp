/*
 * Turns errno values into Win32 error numbers and keeps the last one per thread. Win32FromErrno
 * first settles what depends on the call site, then falls through to a common table. Converting
 * stores nothing; SetError and SetErrorFromErrno do that, and a later success does not reset it by
 * itself.
 */
#include "platform/posix/last_error.h"

#include <cerrno>

#include "ipcblocks/os.h"

namespace ipcb {
namespace os {
namespace posix {
namespace {

// The initial-exec model reaches the variable at a fixed offset from the thread pointer, without a
// call to look it up.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_last_error = 0;

constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorDiskFull = 112;

}  // namespace

uint32_t Win32FromErrno(int err, ErrnoSite site) {
  if (err == 0) return kErrorSuccess;
  switch (site) {
    case ErrnoSite::kObject:
      break;
    case ErrnoSite::kNamespace:
      if (err == ENOENT) return kErrorPathNotFound;
      break;
    case ErrnoSite::kCommit:
      if (err == ENOSPC || err == EFBIG) return kErrorNotEnoughMemory;
      break;
    case ErrnoSite::kSetUp:
      return kErrorNotEnoughMemory;
    case ErrnoSite::kMutexLock:
      return err == EAGAIN ? kErrorTooManyPosts : kErrorInvalidHandle;
  }
  // Whatever the site left open lands here: ENOSPC gives 112 for kObject, though kCommit has
  // already returned 8.
  switch (err) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:  // a symlink planted in the namespace
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EINVAL:
      return kErrorInvalidParameter;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return kErrorDiskFull;
    default:
      return kErrorGenFailure;
  }
}

void SetError(uint32_t code) { t_last_error = code; }
uint32_t GetError() { return t_last_error; }
// errno must still be the failed call's; a 0 would store success.
void SetErrorFromErrno() { t_last_error = Win32FromErrno(errno); }

}  // namespace posix
}  // namespace os
}  // namespace ipcb
