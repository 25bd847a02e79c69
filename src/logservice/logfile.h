// The system calls of the log service (ipcblocks_logservice): files, the clock, process and
// thread ids. One implementation per platform (logfile_posix.cpp, logfile_win32.cpp), picked by
// the build. The service is installed on its own, so it keeps these to itself rather than
// linking the helpers of the tests and tools.
//
// Not part of any public API. Paths are narrow-character strings passed to the platform as
// they are. Every function may be called from any thread; one File must not be used by two
// threads at once (the log service serialises its use).
#ifndef IPCBLOCKS_SRC_LOGSERVICE_LOGFILE_H_
#define IPCBLOCKS_SRC_LOGSERVICE_LOGFILE_H_

#include <cstddef>
#include <cstdint>

namespace ipcb {
namespace logfile {

// Why a file of the log was not opened. A file is ours when it is a regular file (not a
// symbolic link, a directory, a FIFO or a device) with no other name (a hard link would let
// whoever made it point the log at a file of theirs), owned by this process's effective user or
// by the owner of the directory that holds it (who may replace any file there anyway). Linux
// checks all of it on the open descriptor; Windows refuses reparse points, other names and
// anything but a disk file, not the owner.
enum class Refusal {
  kNone,
  kSystem,      // the system refused the open (missing directory, no permission, ...)
  kSymlink,     // the last component of the path is a symbolic link
  kNotRegular,  // not a regular file, or a file with other names
  kOwner,       // owned by another user
  kMode,        // a lock file that every user may write
};

enum class Locked { kFailed, kHeld, kHeldHolderDied, kTimedOut };

// Microseconds on a clock that never goes back.
uint64_t MonotonicMicros();

// A point on the monotonic clock, `wait_ms` after the first time it is asked for: the clock is
// read only by a wait that does not get its lock at once, never on an entry's fast path.
class Deadline {
 public:
  explicit Deadline(uint32_t wait_ms) : wait_ms_(wait_ms) {}
  uint64_t At() {
    if (at_ == 0) at_ = MonotonicMicros() + uint64_t{wait_ms_} * 1000u;
    return at_;
  }
  // Microseconds left, 0 once passed.
  uint64_t Left() {
    uint64_t const end = At();
    uint64_t const now = MonotonicMicros();
    return now >= end ? 0 : end - now;
  }

 private:
  uint32_t wait_ms_;
  uint64_t at_ = 0;
};

// An open file: a descriptor on Linux, a HANDLE on Windows. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  File(File&& other) noexcept : h_(other.h_) { other.h_ = kNone; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = other.h_;
      other.h_ = kNone;
    }
    return *this;
  }
  File(File const&) = delete;
  File& operator=(File const&) = delete;
  ~File() { Close(); }

  bool valid() const { return h_ != kNone; }
  void Close();

  // Opens `path` for appending, creating it when missing: O_APPEND on Linux, FILE_APPEND_DATA
  // without FILE_WRITE_DATA on Windows, so the system itself puts every write at the current
  // end of the file, whoever else appends. Reading is asked for too (ReadAt, to look at the
  // last byte); when the file may only be written it is opened for appending alone and ReadAt
  // fails. Other processes may read, write, rename and delete the file while it is open.
  // Only a file that is ours (Refusal) is kept; otherwise the result is invalid and `*why` says
  // what was refused.
  static File OpenAppend(char const* path, Refusal* why);
  // Opens the lock file `path` for reading and writing, creating it when missing (same sharing
  // and checks; on Linux also refused when every user may write it).
  static File OpenLock(char const* path, Refusal* why);

  // One write call with all `size` bytes at the end of the file (a file from OpenAppend), so
  // that no other appender's bytes can land inside them. Only a short write (the disk filled,
  // or a signal) is continued with the rest. True when every byte was written.
  bool Append(void const* data, size_t size);
  // Positioned read and write (ReadAt also works on a file from OpenAppend when it could be
  // opened for reading). ReadAt stores the number of bytes read (0 at the end of the file).
  bool ReadAt(uint64_t offset, void* data, size_t size, size_t* got);
  bool WriteAt(uint64_t offset, void const* data, size_t size);
  // The current size of the file.
  bool Size(uint64_t* size) const;
  // Pushes written data to the disk.
  bool Sync();

  // An exclusive lock that excludes every other File of the same file, in this or any other
  // process (not other users of the same File). Waits at most until `deadline`: kTimedOut when
  // it is still held by another then. Released by Unlock, by Close, or when the process ends.
  Locked Lock(Deadline& deadline);
  void Unlock();

 private:
  friend class SharedBytes;
  static constexpr intptr_t kNone = -1;
  explicit File(intptr_t h) : h_(h) {}
  intptr_t h_ = kNone;
};

// The first bytes of a file (one from OpenReadWrite) mapped shared and writable: a store is
// seen at once by every process that maps the same file, and it stays in the file when the
// process that made it dies, without a system call. Move-only; unmaps on destruction (the
// File may be closed first). The file must not be truncated below the mapped size while
// mapped (Linux would raise SIGBUS on the next access; Windows refuses the truncation).
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(SharedBytes&& other) noexcept : p_(other.p_), size_(other.size_) {
    other.p_ = nullptr;
    other.size_ = 0;
  }
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
      Unmap();
      p_ = other.p_;
      size_ = other.size_;
      other.p_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  SharedBytes(SharedBytes const&) = delete;
  SharedBytes& operator=(SharedBytes const&) = delete;
  ~SharedBytes() { Unmap(); }

  // Maps bytes [0, size) of `file`, first growing the file with zero bytes to `size` when it is
  // shorter (call it where no other process can grow or shrink the file at the same time).
  // Invalid on failure.
  static SharedBytes Map(File& file, size_t size);

  bool valid() const { return p_ != nullptr; }
  // Volatile: other processes read and write these bytes behind the compiler's back.
  unsigned char volatile* data() const { return static_cast<unsigned char volatile*>(p_); }

 private:
  void Unmap();
  void* p_ = nullptr;
  size_t size_ = 0;
};

// The lock that every writer of one log holds around its entry, kept in kEntryLockSize bytes of
// the lock file's mapped record (`at`, 64-byte aligned). Linux: 32-bit words, laid out alike for
// 32-bit and 64-bit processes (logfile_posix.cpp): a futex word that holds the holder's pid, and
// its process start token beside it, so that taking and dropping it without contention makes no
// system call and a waiter that finds the holder's process ended takes the lock over; before them
// the boot it was set up in. Windows: LockFileEx on the lock file (File::Lock); the bytes are not
// used.
constexpr size_t kEntryLockSize = 192;

// REQUIRES: `file` is held with File::Lock, so that no other process sets the lock up at once.
// Makes the lock at `at` usable: sets it up when it was never set up, was set up in an earlier
// boot of the machine (a lock held when the machine went down would otherwise stay held), or
// (Linux) by an earlier version of the service. True when the lock is usable.
bool PrepareEntryLock(File& file, unsigned char volatile* at);

// Waits at most until `deadline` (kTimedOut: held by another all along, alive or stopped);
// other threads of the process contend like other processes. kHeldHolderDied: the previous
// holder's process died holding it (Linux only; on Windows a dead holder's lock is just
// released), so whatever it guarded may be half done. Linux: a dead holder is found within about
// 10 ms of a waiter's sleep; the holder is recorded by the pid of the calling process as it is
// after a fork.
Locked LockEntry(File& file, unsigned char volatile* at, Deadline& deadline);
void UnlockEntry(File& file, unsigned char volatile* at);

// Renames `from` to `to`, replacing `to` when it exists. True on success.
bool Rename(char const* from, char const* to);
// Deletes a file. True when it is gone (also when it did not exist).
bool Remove(char const* path);
// True when `path` names an existing file (also a symbolic link, dangling or not: a rotation
// moves or drops the link itself, never what it points to).
bool Exists(char const* path);

// Microseconds since 1970-01-01 00:00:00 UTC.
uint64_t UtcMicros();

// Writes the bytes to the process's standard error (one write, best effort).
void WriteStderr(void const* data, size_t size);

// The ids written into every entry: the system's process id and thread id (gettid on Linux).
// Linux: asked once per process and thread, and asked again in the child after a fork.
uint32_t CurrentProcessId();
uint32_t CurrentThreadId();

}  // namespace logfile
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_LOGSERVICE_LOGFILE_H_
