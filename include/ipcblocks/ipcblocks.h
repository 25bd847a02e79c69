/* ipcblocks/ipcblocks.h: the C interface of the library.
 *
 * Plain C99, usable from C, C++ and any language with a C foreign-function interface. Every
 * function uses the C calling convention (cdecl on 32-bit Windows) and is exported by the Linux
 * library and the Windows DLL under its unmangled name. No exception ever crosses this
 * interface.
 *
 * Results: functions that can fail return a uint32_t, 0 for success, otherwise the block's own
 * code (the FIFO_ERR_*, SMO_ERR_* or STATUS_ERR_* value of the C++ classes) or a Win32 error
 * number of the kernel-object layer (ipcblocks/os.h). ipcb_error_text() names any of them.
 */
#ifndef IPCBLOCKS_IPCBLOCKS_H_
#define IPCBLOCKS_IPCBLOCKS_H_

#include <stdint.h>

#include "ipcblocks/export.h"

#if defined(_WIN32)
#define IPCB_CALL __cdecl
#else
#define IPCB_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "MAJOR.MINOR.PATCH". A static string; any thread. */
IPCB_API char const* IPCB_CALL ipcb_version(void);

/* The text of a result code: the block's own text for a FIFO, item-table or status code, a short
 * description for a Win32 error number the layer reports, "Unknown error" otherwise. Never null;
 * the string is static and must not be freed or written. Any thread.
 * Note: the FIFO's FIFO_ERR_INVALID_SIZE has an empty text of its own. */
IPCB_API char const* IPCB_CALL ipcb_error_text(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* IPCBLOCKS_IPCBLOCKS_H_ */
