#include "logservice/logfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ipcb {
namespace logfile {
namespace {

int Fd(intptr_t h) { return static_cast<int>(h); }

}  // namespace

void File::Close() {
  if (h_ != kNone) ::close(Fd(h_));
  h_ = kNone;
}

File File::OpenAppend(char const* path) {
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // A file the caller may write but not read is still appended to.
  if (fd < 0 && errno == EACCES) {
    do {
      fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  return fd < 0 ? File() : File(fd);
}

File File::OpenReadWrite(char const* path) {
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? File() : File(fd);
}

bool File::Append(void const* data, size_t size) {
  char const* p = static_cast<char const*>(data);
  while (size > 0) {
    ssize_t n = ::write(Fd(h_), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool File::ReadAt(uint64_t offset, void* data, size_t size, size_t* got) {
  ssize_t n;
  do {
    n = ::pread(Fd(h_), data, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *got = static_cast<size_t>(n);
  return true;
}

bool File::WriteAt(uint64_t offset, void const* data, size_t size) {
  char const* p = static_cast<char const*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(Fd(h_), p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool File::Size(uint64_t* size) const {
  struct stat st;
  if (::fstat(Fd(h_), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Sync() { return ::fdatasync(Fd(h_)) == 0; }

// flock locks belong to the open file description, so two Files of one path exclude each other
// even inside one process, and the kernel drops the lock when a holder dies.
bool File::Lock() {
  int r;
  do {
    r = ::flock(Fd(h_), LOCK_EX);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

void File::Unlock() { ::flock(Fd(h_), LOCK_UN); }

SharedBytes SharedBytes::Map(File& file, size_t size) {
  SharedBytes m;
  if (!file.valid() || size == 0) return m;
  int const fd = Fd(file.h_);
  struct stat st;
  if (::fstat(fd, &st) != 0) return m;
  if (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return m;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return m;
  m.p_ = p;
  m.size_ = size;
  return m;
}

void SharedBytes::Unmap() {
  if (p_ != nullptr) ::munmap(p_, size_);
  p_ = nullptr;
  size_ = 0;
}

bool Rename(char const* from, char const* to) { return ::rename(from, to) == 0; }

bool Remove(char const* path) { return ::unlink(path) == 0 || errno == ENOENT; }

bool Exists(char const* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

uint64_t UtcMicros() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void WriteStderr(void const* data, size_t size) {
  ssize_t r = ::write(STDERR_FILENO, data, size);
  (void)r;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

}  // namespace logfile
}  // namespace ipcb
