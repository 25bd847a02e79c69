// What the Linux layer can tell about this user's namespace directory, for the ipcblocks tool and
// the tests. Not part of the library's API: the header is not installed; the functions are
// exported only because the tool links the shared library.
//
// Thread-safety: any thread. Windows has no namespace directory: both report nothing there.
#ifndef IPCBLOCKS_SRC_PLATFORM_NAMESPACE_REPORT_H_
#define IPCBLOCKS_SRC_PLATFORM_NAMESPACE_REPORT_H_

#include <cstddef>

#include "ipcblocks/export.h"

namespace ipcb {
namespace os {

#if defined(_WIN32)
inline size_t NamespaceProblem(char* text, size_t size) {
  if (text && size) *text = '\0';
  return 0;
}
inline bool NamespaceDirectory(char* path, size_t size) {
  if (path && size) *path = '\0';
  return false;
}
#else
// Why the namespace directory could last not be set up, with its path ("namespace directory
// /dev/shm/ipcblocks-1-1000: owned by user 1001, not by you"), or "" when the last attempt of
// this process succeeded or none was made. A call that failed with 3 or 5 for that reason left
// it here. Copies at most size - 1 bytes and a terminator; returns the text's full length.
IPCB_API size_t NamespaceProblem(char* text, size_t size);
// The path of the namespace directory this process uses, setting it up if needed. False (with
// the last error and NamespaceProblem set) when it cannot be set up or the path does not fit.
IPCB_API bool NamespaceDirectory(char* path, size_t size);
#endif

}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_NAMESPACE_REPORT_H_
