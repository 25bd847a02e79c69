// The file calls of the log service (ipcblocks_logservice), one implementation per platform.
//
// Not part of any public API. Paths are narrow-character strings passed to the platform as
// they are. Every function may be called from any thread; one File must not be used by two
// threads at once (the log service serialises its use).
#ifndef IPCBLOCKS_SRC_PLATFORM_LOGFILE_H_
#define IPCBLOCKS_SRC_PLATFORM_LOGFILE_H_

#include <cstddef>
#include <cstdint>

namespace ipcb {
namespace logfile {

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

  // Opens `path` for appending only, creating it when missing: O_APPEND on Linux,
  // FILE_APPEND_DATA without FILE_WRITE_DATA on Windows, so the system itself puts every write
  // at the current end of the file, whoever else appends. Other processes may read, write,
  // rename and delete the file while it is open.
  static File OpenAppend(char const* path);
  // Opens `path` for reading and writing, creating it when missing (same sharing).
  static File OpenReadWrite(char const* path);

  // One write of all `size` bytes at the end of the file (a file from OpenAppend). A short
  // write is continued with the rest. True when every byte was written.
  bool Append(void const* data, size_t size);
  // Positioned read and write (a file from OpenReadWrite). ReadAt stores the bytes read.
  bool ReadAt(uint64_t offset, void* data, size_t size, size_t* got);
  bool WriteAt(uint64_t offset, void const* data, size_t size);
  // The current size of the file.
  bool Size(uint64_t* size) const;
  // Pushes written data to the disk.
  bool Sync();

  // An exclusive lock that excludes every other File of the same file, in this or any other
  // process (not other users of the same File). Blocks until held. Released by Unlock, by
  // Close, or when the process ends.
  bool Lock();
  void Unlock();

 private:
  static constexpr intptr_t kNone = -1;
  explicit File(intptr_t h) : h_(h) {}
  intptr_t h_ = kNone;
};

// Renames `from` to `to`, replacing `to` when it exists. True on success.
bool Rename(char const* from, char const* to);
// Deletes a file. True when it is gone (also when it did not exist).
bool Remove(char const* path);
// True when `path` names an existing file.
bool Exists(char const* path);

// Microseconds since 1970-01-01 00:00:00 UTC.
uint64_t UtcMicros();

// Writes the bytes to the process's standard error (one write, best effort).
void WriteStderr(void const* data, size_t size);

}  // namespace logfile
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_LOGFILE_H_
