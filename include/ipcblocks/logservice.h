// ipcblocks/logservice.h: the log service, a small shared library of its own
// (ipcblocks_logservice.dll / libipcblocks_logservice.so) with three plain C functions, and two
// that tell why one of them failed.
//
// A log is one text file that any number of threads and processes append to. Each entry is one
// line:
//
//   2026-12-22T17:25:10.123456Z 4242 4243 myapp [ERROR] disk full on /dev/sda1
//   ^ UTC time, microseconds     ^pid ^tid ^app  ^type  ^text
//
// The application name is "-" when none was given; the type may be empty ("[]"). Backslashes
// and control characters in the application name, type and text are escaped (\\ \n \r \t and
// \xHH), so an entry is always exactly one line and the file can be split on '\n'.
//
//   uint32_t log = LogCreate(path, app, 1 << 20, 5, 0);   // 1 MiB per file, 5 old files
//   if (log != 0) { Log(log, type, text); LogDestroy(log); }
//
// Guarantees:
// - One entry is one append write (a single write call) at the end of the file, made while the
//   log's cross-process lock is held: entries from any number of threads and processes never
//   interleave. The time stamp is taken under that lock too, so the files read oldest first are
//   in time order. The entry has reached the system (not the disk: LOG_FLAG_FLUSH) when Log
//   returns. Linux writes at most 0x7FFFF000 bytes in one call; a longer entry is written in
//   several calls, all under the lock, so other writers of the log still cannot come between
//   them (other programs appending to the file can).
// - Every whole entry starts a line of its own, also after a writer died inside its entry. A
//   process killed during its append leaves only the first part of its line; the next writer
//   ends that line with a TAB and "[truncated]" before it writes its own entry:
//
//     2026-12-22T17:25:10.123456Z 4242 4243 myapp [INFO] the first part of a\t[truncated]
//
//   Entries escape every TAB, so a line that holds a raw TAB is a cut entry and every other
//   line is one whole entry. (While no later entry has been written, the file's last line may
//   still lack its '\n'.) A writer looks at the file's end when it opens the file, after each
//   rotation it did not make itself, and whenever the lock file says that the last writer did
//   not finish; a file the process may write but not read is not looked at.
// - Rotation: before an entry would take the file past the maximum size, the file is renamed
//   <path>.1 (<path>.1 becomes <path>.2 and so on; the oldest beyond the kept number goes) and a
//   new <path> is started. Rotation happens under the same lock, and every writer checks under
//   that lock that it still appends to the current file, so no entry lands in a file that is
//   being renamed away or dropped. A single entry larger than the maximum size still goes whole
//   into a file of its own.
// - The lock lives in a small companion file <path>.lock, created next to the log and left in
//   place; it must be readable and writable by every writer, and must not be truncated while
//   writers have it open (each maps its first 256 bytes). Bytes 0-7 hold the number of
//   rotations so far (unsigned, little-endian), byte 8 is 1 while a writer appends an entry and
//   0 otherwise, bytes 16-23 the size of the current file as the writers count it (set from the
//   file itself whenever a writer opens it or finds the last entry unfinished; the rotation goes
//   by it, so bytes that other programs append count only from then on), bytes 64-255 the lock
//   itself; the rest is 0. All are changed only under the lock, and LogCreate grows a shorter
//   file to 256 bytes with zeros. On Linux the lock is made of 32-bit words in those bytes, the
//   same for 32-bit and 64-bit processes, so writers of both word sizes share one log: the
//   holder's process id and start time (no system call per entry without contention). A writer
//   that finds the holder's process ended takes the lock over within about 10 ms and treats the
//   last entry as unfinished. The lock is stamped with the boot it was set up in, so that a lock
//   held when the machine went down is set up afresh. On Windows it is LockFileEx on the lock
//   file. Every writer of one file must use the same path, maximum size and kept number, and
//   this version of the service: earlier versions locked with flock only, or (Linux) with a
//   pthread mutex in the same bytes, which a LogCreate of this version sets up afresh.
// - On Windows a rotation renames files that other writers may still hold open (each reopens
//   <path> at its next entry). Should the system refuse a rename, the file is not rotated and
//   keeps growing until a later entry's rotation succeeds; no entry is lost either way.
// - No call waits without bound. LogCreate and Log wait for the log's lock at most the wait
//   given in the flags (LOG_WAIT_MS, default LOG_WAIT_DEFAULT_MS) in all, the turn among the
//   threads that share a handle included: a writer stopped inside its entry (SIGSTOP, a
//   debugger), or a lock file that says "held" by a live process that never lets go, costs
//   every other writer that wait and no more (on Windows LogCreate takes the entry's lock, so
//   such a writer makes LogCreate wait too). A Log that
//   runs out of it writes nothing and returns 0 (LOG_ERR_BUSY); it does not write without the
//   lock, since the holder may be between the parts of a long entry or inside a rotation, and an
//   entry written then could land inside another's line or in a file that is being dropped.
//   The next entry of that handle that gets the lock first writes one entry of type "LOG"
//   saying how many were not written.
// - Shared directories: a file of the log (<path>, <path>.lock, and <path> again after each
//   rotation) is used only when it is ours: a regular file with no other name, not a symbolic
//   link (the last component of the path is never followed; link the directory instead), owned
//   by the process's effective user or by the owner of the directory that holds it, and, for
//   the lock file, not writable by every user. Anything else is refused (LogCreate or Log
//   returns 0, LogLastError says why) and nothing is written to it. The service creates files
//   0664 less the umask. Windows refuses reparse points, other names and anything but a disk
//   file; it does not check the owner. A rotation renames and removes names only (a link in the
//   chain of old files is moved or dropped itself); it opens none of the old files.
//
// Handles: a handle is a 32-bit number, never 0 for an open log, valid in the process that made
// it and on any of its threads. A handle that was destroyed or never issued is refused (Log and
// LogDestroy return 0); it is looked up, never dereferenced.
//
// Thread-safety: every function may be called from any thread at any time, also on one handle
// at once. A process may fork: the child's entries carry its own process and thread ids, and
// it holds the Linux lock under its own id (Linux keeps both ids per process and thread, and
// takes them again in a child made by fork). LogDestroy
// while other threads log on the same handle is safe: a Log already under way finishes its entry,
// every later one is refused.
//
// Errors: results (0 = failure), and the calling thread's LogLastError; nothing throws,
// nothing is printed.
#ifndef IPCBLOCKS_LOGSERVICE_H_
#define IPCBLOCKS_LOGSERVICE_H_

#include <stdint.h>

// IPCB_LOG_API marks the three functions: exported from the DLL (imported by its clients) on
// Windows, default visibility on Linux where the library is built with hidden visibility.
#if defined(IPCBLOCKS_LOGSERVICE_STATIC)
#define IPCB_LOG_API
#elif defined(_WIN32)
#if defined(IPCBLOCKS_LOGSERVICE_BUILDING)
#define IPCB_LOG_API __declspec(dllexport)
#else
#define IPCB_LOG_API __declspec(dllimport)
#endif
#else
#define IPCB_LOG_API __attribute__((visibility("default")))
#endif

// LogCreate flags.
#define LOG_FLAG_STDERR 0x1UL  // also write every entry to standard error (after the lock)
#define LOG_FLAG_FLUSH 0x2UL   // push every entry to the disk before Log returns
// Bits 16-31: how long LogCreate and Log wait for the log's lock, 1 to 65535 ms; 0 (no
// LOG_WAIT_MS given) waits LOG_WAIT_DEFAULT_MS. Well above what a busy log's writers hold the
// lock for (microseconds per entry, milliseconds for a rotation or LOG_FLAG_FLUSH's disk write).
#define LOG_WAIT_MS(ms) ((((unsigned long)(ms)) & 0xFFFFUL) << 16)
#define LOG_WAIT_MASK (0xFFFFUL << 16)
#define LOG_WAIT_DEFAULT_MS 2000
#define LOG_FLAGS_ALL (LOG_FLAG_STDERR | LOG_FLAG_FLUSH | LOG_WAIT_MASK)

// LogLastError codes.
#define LOG_OK 0u
#define LOG_ERR_ARGUMENT 1u  // a null or empty path, a negative keep, an unknown flag
#define LOG_ERR_HANDLE 2u    // not an open log
#define LOG_ERR_OPEN 3u      // the system refused to open, create or map a file of the log
#define LOG_ERR_SYMLINK 4u   // refused: the path of a file of the log is a symbolic link
#define LOG_ERR_NOT_FILE 5u  // refused: not a regular file, or a file with other names
#define LOG_ERR_OWNER 6u     // refused: a file of the log belongs to another user
#define LOG_ERR_MODE 7u      // refused: every user may write the lock file
#define LOG_ERR_BUSY 8u      // the log's lock stayed held by another writer for the whole wait
#define LOG_ERR_WRITE 9u     // the system refused the entry's write

#ifdef __cplusplus
extern "C" {
#endif

// Opens (creating when missing) the log file `path` for appending.
//   path      the log file; read only, not kept.
//   app_name  written in every entry; null or empty writes "-". Read only; copied.
//   max_size  the largest size in bytes a file may reach before it is rotated; 0: no limit.
//   keep      how many rotated files (<path>.1 .. <path>.keep) are kept; 0 keeps none (the
//             file starts over empty). Ignored when max_size is 0.
//   flags     LOG_FLAG_* bits.
// Returns the log's handle, or 0 when path is null or empty, the file or its lock file cannot
// be opened for writing (the lock file also for reading and mapping) or is not ours (see
// Shared directories), the lock file stayed locked for the whole wait, keep is negative, or
// flags holds an unknown bit. Waits at most the flags' wait.
IPCB_LOG_API uint32_t LogCreate(char* path, char* app_name, unsigned long max_size, long keep,
                                unsigned long flags);

// Appends one entry of type `type` (null: empty) with the text `text` (null: empty), both
// zero-terminated. Waits while another writer of the same file holds its lock (one entry's
// write, or a rotation), at most the wait given to LogCreate in all (the turn among threads
// that share the handle included). Returns 1 when the whole entry was written, 0 when the
// handle is not an open log, the wait ran out, the file reopened after a rotation is not ours,
// or the write failed (the entry is then missing, never partly written unless the disk filled
// up in the middle of it; a part is ended like a killed writer's, see above).
IPCB_LOG_API uint32_t Log(uint32_t handle, char const* type, char const* text);

// Closes the log. Returns 1, or 0 when the handle is not an open log. The files stay.
IPCB_LOG_API uint32_t LogDestroy(uint32_t handle);

// The LOG_* code of the calling thread's last LogCreate, Log or LogDestroy: LOG_OK after one
// that succeeded, else why it failed. Per thread; never fails.
IPCB_LOG_API uint32_t LogLastError(void);

// A constant English text for a LOG_* code (also for an unknown one); never freed.
IPCB_LOG_API char const* LogErrorText(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif  // IPCBLOCKS_LOGSERVICE_H_
