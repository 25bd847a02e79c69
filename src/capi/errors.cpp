// Version and error texts of the C interface; the C++ face names its codes through these too.
#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"

#ifndef IPCBLOCKS_VERSION_STRING
#error "IPCBLOCKS_VERSION_STRING must come from the build"
#endif

namespace {

// Maps a result code to a text by asking one source after another: the FIFO class, the table
// class, the status class, then the local table of Win32 numbers and the interface's own codes.
// The first source that knows the code answers, so a row below is reached only when all three
// classes return null for it. Nothing here is written after start-up.
struct PlatformText {
  uint32_t code;
  char const* text;
};

// The Win32 numbers the kernel-object layer reports (os.h), in our own words.
constexpr PlatformText kPlatformTexts[] = {
    {ipcb::os::kErrorSuccess, "No error"},
    {ipcb::os::kErrorFileNotFound, "No object of that name"},
    {ipcb::os::kErrorPathNotFound, "Object directory not found"},
    {ipcb::os::kErrorAccessDenied, "Access denied"},
    {ipcb::os::kErrorInvalidHandle, "Invalid handle, or a name held by another kind of object"},
    {ipcb::os::kErrorNotEnoughMemory, "Not enough memory"},
    {ipcb::os::kErrorInvalidParameter, "Invalid parameter"},
    {ipcb::os::kErrorBadPathname, "Invalid object name"},
    {ipcb::os::kErrorAlreadyExists, "Object already exists"},
    {ipcb::os::kErrorFilenameExcedRange, "Object name too long"},
    {ipcb::os::kErrorNotOwner, "Mutex not owned by the caller"},
    {ipcb::os::kErrorTooManyPosts, "Semaphore count would pass its maximum"},
    {ipcb::os::kErrorNotSupported, "Not supported on this platform"},
    {IPCB_ERROR_TIMEOUT, "The wait timed out"},
    // The C interface's own.
    {IPCB_ERR_LOG_FAILED, "The log service refused: the log cannot be opened or written"},
    {IPCB_ERR_INTERNAL, "Unexpected failure inside the library"},
};

}  // namespace

extern "C" char const* IPCB_CALL ipcb_version(void) { return IPCBLOCKS_VERSION_STRING; }

// The result is never null, so a caller can print it without a check. For IPCB_ERR_INTERNAL, for
// instance, once the classes decline, the scan runs to the last row.
extern "C" char const* IPCB_CALL ipcb_error_text(uint32_t code) {
  if (char const* t = CCircularFifo::GetErrorString(code)) return t;
  if (char const* t = CXSharedMemObject::CodeText(code)) return t;
  if (char const* t = CStatus::CodeText(code)) return t;
  // On a duplicate code the earlier row would win.
  for (PlatformText const& p : kPlatformTexts) {
    if (p.code == code) return p.text;
  }
  return "Unknown error";
}
