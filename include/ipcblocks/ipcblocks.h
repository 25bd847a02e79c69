/* ipcblocks/ipcblocks.h: the C interface of the library.
 *
 * Plain C99, usable from C, C++ and any language with a C foreign-function interface (the
 * Python package `ipcblocks` is one, over ctypes). Every function uses the C calling convention
 * (IPCB_CALL: cdecl on 32-bit Windows) and is exported by the Linux library and the Windows DLL
 * under its unmangled name. No exception ever crosses this interface: everything is caught at
 * the boundary, an allocation failure becomes the block's memory code.
 *
 * Handles. ipcb_fifo, ipcb_local_fifo, ipcb_status and ipcb_table are opaque: made by their
 * open / create function, released by their close function, never freed otherwise. A close of
 * a null handle does nothing. Each handle carries a check word that its close overwrites: a call
 * on a handle that was closed, or a second close, is caught while its memory has not been
 * reused (IPCB_ERR_NOT_OPEN; a close does nothing) - a cheap net, not a guarantee: once the
 * memory is reused for something else the behaviour is undefined, as is a call that overlaps
 * the close. A handle is valid in the process that made it, on any thread; what
 * crosses processes is the named block behind it (the same kernel objects and shared layout as
 * the C++ classes, so C, C++ and Python processes share one FIFO, status block or table).
 *
 * Memory. Every buffer is the caller's: the library writes into buffers it is given and keeps
 * no pointer to them after the call. It never hands out memory for the caller to free; the only
 * strings it returns (version, error texts) are static.
 *
 * Results. A function that can fail returns a uint32_t: 0 (IPCB_OK) for success, otherwise the
 * block's own code (IPCB_FIFO_ERR_*, IPCB_STATUS_ERR_*, IPCB_SMO_ERR_*: the values of the C++
 * classes' FIFO_ERR_*, STATUS_ERR_*, SMO_ERR_* codes), a Win32 error number of the kernel-object
 * layer (ipcblocks/os.h; e.g. a failed lock wait), or one of this interface's own two codes
 * (IPCB_ERR_LOG_FAILED, IPCB_ERR_INTERNAL). ipcb_error_text() names every one of them. A null
 * handle, name or out-pointer gives IPCB_ERROR_INVALID_PARAMETER (87) and changes nothing. An
 * out-parameter is written only on success unless the function says otherwise.
 *
 * Thread-safety is stated per family and per function. In general: different handles are
 * independent; every function may be called from any thread on one handle, and the result code
 * (and a pop's loss count) each call returns is its own, whatever other threads do meanwhile.
 *
 * Waiting on several blocks at once: ipcb_fifo_data_event and ipcb_status_event hand out the
 * blocks' events, ipcb_wait_events waits on up to 64 of them, and on Linux
 * ipcb_event_descriptor gives a descriptor for poll, epoll and select. */
#ifndef IPCBLOCKS_IPCBLOCKS_H_
#define IPCBLOCKS_IPCBLOCKS_H_

#include <stdint.h>

#include "ipcblocks/export.h"

#if defined(_WIN32)
#define IPCB_CALL __cdecl
#else
#define IPCB_CALL
#endif

/* Waits: a time-out of IPCB_INFINITE waits without limit, 0 only looks. */
#define IPCB_INFINITE 0xFFFFFFFFu

/* Success, and the layer's numbers this interface reports itself. */
#define IPCB_OK 0u
#define IPCB_ERROR_NOT_ENOUGH_MEMORY 8u
#define IPCB_ERROR_INVALID_PARAMETER 87u
#define IPCB_ERROR_NOT_OWNER 288u

/* FIFO codes (CCircularFifo::FIFO_ERR_*). */
#define IPCB_FIFO_ERR_INVALID_PARAM 0x600024EBu
#define IPCB_FIFO_ERR_MEMORY_ALLOC 0x600024ECu
#define IPCB_FIFO_ERR_OVERRUN 0x600024EFu
#define IPCB_FIFO_ERR_TIMEOUT 0x600024F0u
#define IPCB_FIFO_ERR_ILLEGAL_POINTER 0x600024F1u
#define IPCB_FIFO_ERR_CREATE_EVENT 0x600024F2u
#define IPCB_FIFO_ERR_OPEN_EVENT 0x600024F3u
#define IPCB_FIFO_ERR_INPUT_TOO_LARGE 0x600024F4u
#define IPCB_FIFO_ERR_CREATE_SEMAPHORE 0x600024F5u
#define IPCB_FIFO_ERR_INVALID_SIZE 0x600024F6u

/* Status block codes (CStatus::STATUS_ERR_*). */
#define IPCB_STATUS_ERR_INVALID_PARAM 801u
#define IPCB_STATUS_ERR_MEMORY_ALLOC 802u
#define IPCB_STATUS_ERR_CREATE_EVENT 803u
#define IPCB_STATUS_ERR_OPEN_EVENT 804u
#define IPCB_STATUS_ERR_OPEN_SHM 805u
#define IPCB_STATUS_ERR_TIMEOUT 806u
#define IPCB_STATUS_ERR_DATA_TOO_BIG 807u
#define IPCB_STATUS_ERR_BUFFER_TOO_SMALL 808u
#define IPCB_STATUS_ERR_ALREADY_EXISTS 809u
#define IPCB_STATUS_ERR_DONT_EXIST 810u

/* Item table codes (CXSharedMemObject::SMO_ERR_*). */
#define IPCB_SMO_ERR_INVALID_PARAM 0x60002581u
#define IPCB_SMO_ERR_MEMORY_ALLOC 0x60002582u
#define IPCB_SMO_ERR_OPEN_SHM 0x60002583u
#define IPCB_SMO_ERR_CREATE_SHM 0x60002584u
#define IPCB_SMO_ERR_TIMEOUT 0x60002585u
#define IPCB_SMO_ERR_OUT_OF_RANGE 0x60002586u
#define IPCB_SMO_ERR_NO_ITEM 0x60002587u
#define IPCB_SMO_ERR_ALREADY_EXISTS 0x60002588u
#define IPCB_SMO_ERR_DONT_EXIST 0x6000258Au
#define IPCB_SMO_ERR_FULL 0x6000258Bu

/* This interface's own codes. */
#define IPCB_ERR_LOG_FAILED 0x60002640u /* the log service refused: see ipcb_log_open */
#define IPCB_ERR_INTERNAL 0x60002641u   /* an unexpected failure inside the library */

/* Codes of the faces, the same numbers in C, C++ (ipcb::errc), Python and the tool:
 *   SIZE_MISMATCH  the block exists with elements or a status of another size
 *   NOT_OPEN       a closed handle (C), an empty owner (C++)
 *   NOT_FOUND      open: no FIFO of that name
 *   LOG_REFUSED    C++ face: the log service refused
 *   WRONG_KIND     open: another kind of block holds that name
 *   NAMESPACE      the object directory cannot be used (ipcb_namespace_problem says why) */
#define IPCB_ERR_SIZE_MISMATCH 0x69700001u
#define IPCB_ERR_NOT_OPEN 0x69700002u
#define IPCB_ERR_NOT_FOUND 0x69700003u
#define IPCB_ERR_LOG_REFUSED 0x69700004u
#define IPCB_ERR_WRONG_KIND 0x69700005u
#define IPCB_ERR_NAMESPACE 0x69700006u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipcb_fifo ipcb_fifo;
typedef struct ipcb_local_fifo ipcb_local_fifo;
typedef struct ipcb_status ipcb_status;
typedef struct ipcb_table ipcb_table;

/* ---- Library ---------------------------------------------------------------------------- */

/* The library's version, "MAJOR.MINOR.PATCH". A static string; any thread. */
IPCB_API char const* IPCB_CALL ipcb_version(void);

/* The text of a result code: the block's own text for a FIFO, item-table or status code, a short
 * description for a Win32 error number the layer reports and for this interface's own codes,
 * "Unknown error" otherwise. Never null and never empty (FIFO_ERR_INVALID_SIZE, whose classic
 * text is empty, reads "Invalid size"); the string is static and must not be freed or written.
 * Any thread. */
IPCB_API char const* IPCB_CALL ipcb_error_text(uint32_t code);

/* The message of a failed call on the block `name` of kind `kind` ("fifo", "status", "table";
 * either may be null), as every face and the tool print it: `fifo "readings": no such FIFO`.
 * The name is quoted and escaped as the tool's `ls` prints names: control characters and bytes
 * that are not UTF-8 as \n, \t, \r or \xNN, a backslash or a quote with a backslash before it.
 * IPCB_ERR_NAMESPACE adds the object directory's path and why it cannot be used. Copies at most
 * size - 1 bytes and a terminating zero into `buffer` (may be null when size is 0); returns the
 * full message's length. No state: any thread. */
IPCB_API uint32_t IPCB_CALL ipcb_error_message(uint32_t code, char const* kind, char const* name,
                                               char* buffer, uint32_t size);

/* Why the object directory cannot be used, with its path ("namespace directory
 * /nothere/ipcblocks-1-1000: its root cannot be opened: No such file or directory"), or "" when
 * it can (and always on Windows). Tries to set it up (the default root is made when missing).
 * Copies as ipcb_error_message; returns the full length. Any thread. */
IPCB_API uint32_t IPCB_CALL ipcb_namespace_problem(char* buffer, uint32_t size);

/* ---- IPC FIFO (CIPCCircularFifo): fixed-size elements in named shared memory ---------------
 * Writes never fail for want of room: the oldest unread elements are overwritten and the next
 * pop reports IPCB_FIFO_ERR_OVERRUN. Thread-safety: every function may be called from any thread
 * on one handle, each call with its own result; the pushes of one handle run one at a time (the
 * handle serialises them: its backlog of parked elements is one), so concurrent pushes on one
 * handle are safe; pops, counts, resets and waits run at once. */

/* Capacity and element size both 0: opens the existing FIFO `name` (sizes from its header;
 * IPCB_ERR_NOT_FOUND when no FIFO of that name exists, IPCB_ERR_WRONG_KIND when a status block or
 * item table holds the name). Both above 0: creates it, or opens it when it exists; an existing
 * FIFO whose element size differs gives IPCB_ERR_SIZE_MISMATCH (nothing is kept open; the
 * existing capacity is used whatever `capacity` says). Exactly one of them 0:
 * IPCB_ERROR_INVALID_PARAMETER. IPCB_FIFO_ERR_INVALID_SIZE: capacity * element_size does not fit
 * 32 bits, or the header of the existing FIFO cannot be trusted. IPCB_ERR_NAMESPACE: the object
 * directory cannot be used. `timeout_ms` bounds every later wait for the FIFO's lock (push and
 * pop included). Other results: the constructor's codes (IPCB_FIFO_ERR_CREATE_SEMAPHORE,
 * _CREATE_EVENT, _OPEN_EVENT, _MEMORY_ALLOC, _TIMEOUT). ipcb_error_message(code, "fifo", name)
 * words any of them. *out receives the handle on success, null otherwise. Blocks: up to
 * timeout_ms for the lock. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_open(char const* name, uint32_t capacity,
                                           uint32_t element_size, uint32_t timeout_ms,
                                           ipcb_fifo** out);

/* Writes `count` elements (count * element size bytes at `elements`). 0 when they were written,
 * or parked in the handle's backlog because the lock stayed busy for the time-out (they go in
 * first with the next push that gets the lock). IPCB_FIFO_ERR_INVALID_PARAM for a count of 0 or
 * above the capacity; IPCB_FIFO_ERR_INPUT_TOO_LARGE or IPCB_FIFO_ERR_OVERRUN when parked plus
 * new elements do not fit (they are discarded); IPCB_FIFO_ERR_ILLEGAL_POINTER for a damaged
 * header; IPCB_FIFO_ERR_MEMORY_ALLOC when the backlog cannot grow; a platform number when the
 * lock release failed (the batch was written). Blocks: up to the time-out for the lock. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_push(ipcb_fifo* f, void const* elements, uint32_t count);

/* The lossless write: waits up to timeout_ms (IPCB_INFINITE: no limit) until the
 * FIFO has room for the count elements (and any parked ones), then writes them as ipcb_fifo_push
 * does; nothing is overwritten. Woken by the Pops of any process, not by polling; the handle is
 * free for other calls (a Pop on another thread) while it waits. IPCB_FIFO_ERR_TIMEOUT when no
 * room came in time (nothing written; this also covers a lock busy until then);
 * IPCB_FIFO_ERR_INVALID_PARAM for a count of 0 or above the capacity; otherwise as
 * ipcb_fifo_push. REQUIRES: no other push on this handle at the same time. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_push_wait(ipcb_fifo* f, void const* elements, uint32_t count,
                                                uint32_t timeout_ms);

/* Moves up to `max` of the oldest elements into `buffer` (room for max elements) and stores how
 * many at *delivered (written on every result; 0 on failure). An empty FIFO is no failure: 0
 * with *delivered 0. IPCB_FIFO_ERR_OVERRUN: data was lost since the last report; the surviving
 * elements ARE delivered (*delivered of them) and the report is cleared. Other failures deliver
 * nothing: IPCB_FIFO_ERR_TIMEOUT (lock busy), IPCB_FIFO_ERR_ILLEGAL_POINTER, a platform number.
 * Blocks: up to the time-out for the lock. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_pop(ipcb_fifo* f, void* buffer, uint32_t max,
                                          uint32_t* delivered);

/* As ipcb_fifo_pop, and *lost (not null) receives the elements lost since this handle's previous
 * pop (or its open), over every process: overwritten, or cut by a writer that died. Counted under
 * the FIFO's lock, so the pops of several threads on one handle add up exactly to the growth of
 * ipcb_fifo_lost_count. Written on every result (0 on failure). */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_pop_lost(ipcb_fifo* f, void* buffer, uint32_t max,
                                               uint32_t* delivered, uint32_t* lost);

/* Elements stored now, under the lock. Blocks: up to the time-out. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_count(ipcb_fifo* f, uint32_t* count);

/* The capacity in elements, fixed when the FIFO was made; 0 for a null handle. No lock. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_capacity(ipcb_fifo const* f);

/* Empties the FIFO and drops an unreported overrun. Blocks: up to the time-out. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_reset(ipcb_fifo* f);

/* Waits up to timeout_ms (IPCB_INFINITE: no limit) for data: 0 when there is some (a pop must
 * still follow, and another reader may take it first), IPCB_FIFO_ERR_TIMEOUT when the time ran
 * out, a platform number when the wait failed. Takes no lock; any thread, also while other
 * threads use the handle. Must not outlast the handle's ipcb_fifo_close. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_wait(ipcb_fifo* f, uint32_t timeout_ms);

/* Bytes per element; 0 for a null handle. No lock. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_element_size(ipcb_fifo const* f);

/* Elements parked in this handle's backlog (a push that found the lock busy), written first by
 * its next push that gets the lock and lost when the handle is closed before; 0 for a null
 * handle. Not concurrently with a push on the handle. No lock. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_pending(ipcb_fifo* f);

/* Elements lost so far by every process (overwritten, or cut by a writer that died); wraps at
 * 2^32; 0 for a null handle. No lock. */
IPCB_API uint32_t IPCB_CALL ipcb_fifo_lost_count(ipcb_fifo const* f);

/* Releases the handle (parked elements not yet written are lost). Waits for the FIFO's lock
 * first, without limit (a holder that died is taken over). The FIFO lives on while any process
 * holds it. No other call on the handle may run or start. */
IPCB_API void IPCB_CALL ipcb_fifo_close(ipcb_fifo* f);

/* ---- Local FIFO (CLocalCircularFifo): the same ring for the threads of one process ---------
 * Push never waits: when another thread holds the lock its elements are parked in the handle's
 * backlog. Pop, count and reset wait for the lock without limit (it is held for one copy).
 * Thread-safety: as the IPC FIFO. */

/* A FIFO of `capacity` elements of `element_size` bytes (both above 0; otherwise
 * IPCB_FIFO_ERR_INVALID_SIZE, also when capacity * element_size passes 32 bits).
 * IPCB_FIFO_ERR_MEMORY_ALLOC, IPCB_FIFO_ERR_CREATE_EVENT. */
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_create(uint32_t capacity, uint32_t element_size,
                                                   ipcb_local_fifo** out);
/* As ipcb_fifo_push / _push_wait / _pop / _count / _reset / _wait / _element_size / _lost_count /
 * _close. */
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_push(ipcb_local_fifo* f, void const* elements,
                                                 uint32_t count);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_push_wait(ipcb_local_fifo* f, void const* elements,
                                                      uint32_t count, uint32_t timeout_ms);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_pop(ipcb_local_fifo* f, void* buffer, uint32_t max,
                                                uint32_t* delivered);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_pop_lost(ipcb_local_fifo* f, void* buffer, uint32_t max,
                                                     uint32_t* delivered, uint32_t* lost);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_count(ipcb_local_fifo* f, uint32_t* count);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_capacity(ipcb_local_fifo const* f);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_reset(ipcb_local_fifo* f);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_wait(ipcb_local_fifo* f, uint32_t timeout_ms);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_element_size(ipcb_local_fifo const* f);
IPCB_API uint32_t IPCB_CALL ipcb_local_fifo_lost_count(ipcb_local_fifo const* f);
IPCB_API void IPCB_CALL ipcb_local_fifo_close(ipcb_local_fifo* f);

/* ---- Status block (CStatus): one named record, written and read whole ---------------------
 * Thread-safety: every function may be called from any thread on one handle, each call with its
 * own result. */

/* Creates the block `name` of `size` bytes with `struct_type` and the first status `initial`
 * (size bytes; may be null only when size is 0). IPCB_STATUS_ERR_ALREADY_EXISTS when it exists,
 * IPCB_STATUS_ERR_INVALID_PARAM, _CREATE_EVENT, _MEMORY_ALLOC, or a platform number.
 * `timeout_ms` bounds every later wait for the block's lock. Blocks: never. */
IPCB_API uint32_t IPCB_CALL ipcb_status_create(char const* name, uint32_t struct_type,
                                               void const* initial, uint32_t size,
                                               uint32_t timeout_ms, ipcb_status** out);

/* Opens the existing block `name` (size and type from its header).
 * IPCB_STATUS_ERR_DONT_EXIST (no block of that name), IPCB_ERR_WRONG_KIND (a FIFO or item table
 * holds the name), IPCB_ERR_NAMESPACE, _OPEN_EVENT, _OPEN_SHM, _MEMORY_ALLOC, _TIMEOUT, a
 * platform number. Blocks: up to timeout_ms for the lock. */
IPCB_API uint32_t IPCB_CALL ipcb_status_open(char const* name, uint32_t timeout_ms,
                                             ipcb_status** out);

/* Opens the block `name`, waiting up to wait_ms (IPCB_INFINITE: no limit) for it to appear (it
 * looks again every few milliseconds); then as ipcb_status_open. IPCB_STATUS_ERR_DONT_EXIST
 * when it did not appear in time. */
IPCB_API uint32_t IPCB_CALL ipcb_status_open_wait(char const* name, uint32_t wait_ms,
                                                  uint32_t timeout_ms, ipcb_status** out);

/* Opens the block `name` when it exists, else creates it as ipcb_status_create does; a creation
 * that loses the race to another process opens that one's block. *created (may be null)
 * receives 1 when this call made it, else 0. An existing block of another size:
 * IPCB_ERR_SIZE_MISMATCH (nothing kept open). */
IPCB_API uint32_t IPCB_CALL ipcb_status_open_or_create(char const* name, uint32_t struct_type,
                                                       void const* initial, uint32_t size,
                                                       uint32_t timeout_ms, int* created,
                                                       ipcb_status** out);

/* Writes the whole status: `length` bytes of `data`, the rest of the status zero-filled; wakes
 * the waiters. IPCB_STATUS_ERR_DATA_TOO_BIG when length passes the size, IPCB_STATUS_ERR_TIMEOUT
 * (lock busy), a platform number. `data` may be null only when length is 0. */
IPCB_API uint32_t IPCB_CALL ipcb_status_set(ipcb_status* s, void const* data, uint32_t length);

/* Reads the whole status (ipcb_status_size bytes) into `buffer` of `buffer_size` bytes and marks
 * it read. IPCB_STATUS_ERR_BUFFER_TOO_SMALL, IPCB_STATUS_ERR_TIMEOUT, a platform number. */
IPCB_API uint32_t IPCB_CALL ipcb_status_get(ipcb_status* s, void* buffer, uint32_t buffer_size);

/* As ipcb_status_get, but the status is not marked read: the new-status event stays as it is,
 * so the block's other readers still see a new status as new. */
IPCB_API uint32_t IPCB_CALL ipcb_status_peek(ipcb_status* s, void* buffer, uint32_t buffer_size);

/* Waits up to timeout_ms for a status this handle has not read: 0 at once when the block holds a
 * write made after this handle's last get (or the handle has read nothing yet), else when one
 * comes; it stays so until this handle's next get. Another handle's get, in this process or
 * another, changes nothing here: every handle is told of every write. IPCB_STATUS_ERR_TIMEOUT,
 * or a platform number. Takes no lock; any thread, also while other threads use the handle. */
IPCB_API uint32_t IPCB_CALL ipcb_status_wait(ipcb_status* s, uint32_t timeout_ms);

/* The status size in bytes and the structure type, fixed at creation; 0 for a null handle. */
IPCB_API uint32_t IPCB_CALL ipcb_status_size(ipcb_status const* s);
IPCB_API uint32_t IPCB_CALL ipcb_status_struct_type(ipcb_status const* s);

/* Handles attached to the block in every process, under the lock. IPCB_STATUS_ERR_TIMEOUT. */
IPCB_API uint32_t IPCB_CALL ipcb_status_instance_count(ipcb_status* s, uint32_t* count);

/* Detaches (waits up to the time-out, at most 10 s, for the lock) and releases the handle; the
 * block goes once its last handle in any process is closed. The close sets the new-status
 * event, so the block's waiters wake to see an attached party go (the status is unchanged). */
IPCB_API void IPCB_CALL ipcb_status_close(ipcb_status* s);

/* ---- Item table (CXSharedMemObject): fixed-size records in named shared memory -------------
 * Items keep their position until removed; a new item takes the lowest free slot. Every item
 * buffer holds ipcb_table_item_size bytes: `size` arguments below that give
 * IPCB_SMO_ERR_INVALID_PARAM. Each operation takes the table's lock itself; ipcb_table_lock /
 * _unlock group several into one step (the lock is a re-entrant mutex owned by the thread).
 * Any operation may give IPCB_SMO_ERR_TIMEOUT (lock busy for the time-out) or a platform number.
 * Thread-safety: every function may be called from any thread on one handle, each call with its
 * own result code; the lock taken by ipcb_table_lock belongs to the calling thread, which must
 * also unlock it. */

/* Creates the table `name`: `max_items` slots of `item_size` bytes, tagged `item_type`.
 * IPCB_SMO_ERR_ALREADY_EXISTS, _INVALID_PARAM (too large), _CREATE_SHM, _MEMORY_ALLOC. Blocks:
 * never. */
IPCB_API uint32_t IPCB_CALL ipcb_table_create(char const* name, uint32_t item_type,
                                              uint32_t max_items, uint32_t item_size,
                                              uint32_t timeout_ms, ipcb_table** out);
/* Opens the existing table `name`. IPCB_SMO_ERR_DONT_EXIST, _OPEN_SHM, _TIMEOUT. */
IPCB_API uint32_t IPCB_CALL ipcb_table_open(char const* name, uint32_t timeout_ms,
                                            ipcb_table** out);

/* Adds a copy of `item` in the lowest free slot; *position (may be null) receives it.
 * IPCB_SMO_ERR_FULL. */
IPCB_API uint32_t IPCB_CALL ipcb_table_add(ipcb_table* t, void const* item, uint32_t size,
                                           uint32_t* position);
/* Copies the item at `position` into `buffer`. IPCB_SMO_ERR_OUT_OF_RANGE, _NO_ITEM (free). */
IPCB_API uint32_t IPCB_CALL ipcb_table_get(ipcb_table* t, uint32_t position, void* buffer,
                                           uint32_t size);
/* Replaces the item at `position` (never fills a free slot). _OUT_OF_RANGE, _NO_ITEM. */
IPCB_API uint32_t IPCB_CALL ipcb_table_set(ipcb_table* t, uint32_t position, void const* item,
                                           uint32_t size);
/* Replaces the lowest item equal to `old_item` byte for byte. _NO_ITEM when none. */
IPCB_API uint32_t IPCB_CALL ipcb_table_set_value(ipcb_table* t, void const* old_item,
                                                 void const* new_item, uint32_t size);
/* The lowest position whose item equals `item` byte for byte, found under the lock (one step:
 * the item is there when the lock is given back, unless another party changes it after).
 * _NO_ITEM when none. */
IPCB_API uint32_t IPCB_CALL ipcb_table_find(ipcb_table* t, void const* item, uint32_t size,
                                            uint32_t* position);
/* Frees the slot at `position`. _OUT_OF_RANGE, _NO_ITEM. */
IPCB_API uint32_t IPCB_CALL ipcb_table_remove(ipcb_table* t, uint32_t position);
/* Frees the lowest slot whose item equals `item`. _NO_ITEM when none. */
IPCB_API uint32_t IPCB_CALL ipcb_table_remove_value(ipcb_table* t, void const* item, uint32_t size);
/* Frees every slot. */
IPCB_API uint32_t IPCB_CALL ipcb_table_reset(ipcb_table* t);

/* Takes the table's lock for the calling thread (one level deeper when it holds it already);
 * each successful lock needs one ipcb_table_unlock from the same thread.
 * IPCB_SMO_ERR_TIMEOUT, a platform number. */
IPCB_API uint32_t IPCB_CALL ipcb_table_lock(ipcb_table* t);
/* Gives up one level. IPCB_ERROR_NOT_OWNER when the calling thread does not hold it. */
IPCB_API uint32_t IPCB_CALL ipcb_table_unlock(ipcb_table* t);

/* Geometry fixed when the handle attached, and the item count and type of the header now; no
 * lock; 0 for a null handle. */
IPCB_API uint32_t IPCB_CALL ipcb_table_max_items(ipcb_table const* t);
IPCB_API uint32_t IPCB_CALL ipcb_table_item_size(ipcb_table const* t);
IPCB_API uint32_t IPCB_CALL ipcb_table_item_count(ipcb_table const* t);
IPCB_API uint32_t IPCB_CALL ipcb_table_item_type(ipcb_table const* t);

/* Detaches and releases the handle. REQUIRES: the calling thread does not hold the lock through
 * this handle beyond what it unlocks first. */
IPCB_API void IPCB_CALL ipcb_table_close(ipcb_table* t);

/* ---- Waiting on several blocks ------------------------------------------------------------
 * A block's event is a kernel object: the IPC FIFO's data event (signalled while the ring holds
 * data) and the status block's new-status event (signalled from a write until the status is
 * read). Both are manual-reset: waiting on them takes nothing, so after a wait the caller pops
 * or reads as usual, and a wait returns again at once until it has. An ipcb_event is borrowed
 * from its block's handle: valid while that handle is open, never closed by the caller. */
typedef struct ipcb_event ipcb_event;

#define IPCB_MAXIMUM_WAIT_EVENTS 64u
#define IPCB_ERROR_INVALID_HANDLE 6u
#define IPCB_ERROR_NOT_SUPPORTED 50u
#define IPCB_ERROR_TIMEOUT 1460u

/* The block's event, or null for a null handle. Any thread. The local FIFO's is unnamed: it
 * serves ipcb_wait_events in this process only. A status handle's is its own: signalled while the
 * block holds a write this handle has not read, reset only by this handle's get (another
 * reader's get hides nothing from it); the block's shared new-status event only when all 64
 * reader slots of the block hold live readers. */
IPCB_API ipcb_event* IPCB_CALL ipcb_fifo_data_event(ipcb_fifo const* f);
IPCB_API ipcb_event* IPCB_CALL ipcb_local_fifo_data_event(ipcb_local_fifo const* f);
IPCB_API ipcb_event* IPCB_CALL ipcb_status_event(ipcb_status const* s);

/* Waits up to timeout_ms until one of the `count` events (wait_all 0) or all of them at once
 * (wait_all nonzero) are signalled. 0 with *index = the lowest index that is signalled (wait-any;
 * 0 for wait-all); IPCB_ERROR_TIMEOUT when the time ran out; IPCB_ERROR_INVALID_PARAMETER for a
 * count of 0 or above IPCB_MAXIMUM_WAIT_EVENTS, a null array or index, or (wait-all) one event
 * twice; IPCB_ERROR_INVALID_HANDLE for a null event. Any thread; blocks only the caller. */
IPCB_API uint32_t IPCB_CALL ipcb_wait_events(ipcb_event* const* events, uint32_t count,
                                             int wait_all, uint32_t timeout_ms, uint32_t* index);

/* A null event or fd: IPCB_ERROR_INVALID_PARAMETER.
 * Linux: *fd receives a descriptor that poll, epoll and select report readable while the event is
 * signalled (reading it takes nothing; see OpenEventDescriptor in ipcblocks/os.h for its cost).
 * The descriptor keeps the event alive; close it with ipcb_event_descriptor_close, not close().
 * Windows: IPCB_ERROR_NOT_SUPPORTED (wait on the events instead). Any thread. */
IPCB_API uint32_t IPCB_CALL ipcb_event_descriptor(ipcb_event* e, int* fd);
IPCB_API uint32_t IPCB_CALL ipcb_event_descriptor_close(int fd);

/* Windows: *handle receives the event's waitable HANDLE (for WaitForMultipleObjects, Qt's
 * QWinEventNotifier, asio's object_handle after DuplicateHandle); it is borrowed as the event
 * is: do not close it. Linux: IPCB_ERROR_NOT_SUPPORTED (use ipcb_event_descriptor). A null
 * event or handle: IPCB_ERROR_INVALID_PARAMETER. Any thread. */
IPCB_API uint32_t IPCB_CALL ipcb_event_native_handle(ipcb_event* e, void** handle);

/* ---- Log service ------------------------------------------------------------------------
 * Thin wrappers of ipcblocks/logservice.h (LogCreate, Log, LogDestroy), so that a C or Python
 * client loads one library and gets the same result convention. Entries, rotation and the
 * cross-process guarantees are the log service's (docs/logservice.md). Any thread, also on one
 * handle at once. */

/* Opens (creating when missing) the log file `path`; `app_name` may be null. max_size 0: no
 * rotation; otherwise `keep` rotated files are kept. `flags`: the LOG_FLAG_* bits.
 * *handle receives a nonzero handle. IPCB_ERR_LOG_FAILED when the service refused (the file or
 * its lock file cannot be opened, or an unknown flag). */
IPCB_API uint32_t IPCB_CALL ipcb_log_open(char const* path, char const* app_name, uint32_t max_size,
                                          uint32_t keep, uint32_t flags, uint32_t* handle);
/* Appends one entry (type and text may be null: empty). IPCB_ERR_LOG_FAILED when the handle is
 * not open or the write failed. */
IPCB_API uint32_t IPCB_CALL ipcb_log_write(uint32_t handle, char const* type, char const* text);
/* Closes the log. IPCB_ERR_LOG_FAILED when the handle is not open. */
IPCB_API uint32_t IPCB_CALL ipcb_log_close(uint32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* IPCBLOCKS_IPCBLOCKS_H_ */
