// The one place that includes <windows.h>. Its macros (CreateMutex, CreateEvent, min, max...)
// must not reach any other file of the library.
#ifndef IPCBLOCKS_SRC_PLATFORM_WIN32_WINDOWS_WRAPPER_H_
#define IPCBLOCKS_SRC_PLATFORM_WIN32_WINDOWS_WRAPPER_H_

// Windows 7 is the floor (process queries with PROCESS_QUERY_LIMITED_INFORMATION); pinned here
// and nowhere else.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // IPCBLOCKS_SRC_PLATFORM_WIN32_WINDOWS_WRAPPER_H_
