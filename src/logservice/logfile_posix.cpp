#include "logservice/logfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// The entry lock's bytes: [0, 32) the boot id it was set up in (hex digits), [32] the word size
// of the process that set it up, [64, 64 + sizeof(pthread_mutex_t)) the mutex.
namespace {

constexpr size_t kBootOffset = 0;
constexpr size_t kBootSize = 32;
constexpr size_t kAbiOffset = 32;
constexpr size_t kMutexOffset = 64;
static_assert(kMutexOffset + sizeof(pthread_mutex_t) <= kEntryLockSize, "the mutex must fit");

// This boot's id, its 32 hex digits without the dashes; all '0' when it cannot be read (then a
// lock held when the machine went down is not recognised: remove the lock file after a crash).
void BootId(char out[kBootSize]) {
  std::memset(out, '0', kBootSize);
  int const fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[64];
  ssize_t const n = ::read(fd, text, sizeof text);
  ::close(fd);
  size_t used = 0;
  for (ssize_t i = 0; i < n && used < kBootSize; ++i) {
    if (text[i] != '-' && text[i] != '\n') out[used++] = text[i];
  }
}

// A slice on the monotonic clock, so that a change of the wall clock cannot stretch it.
// ThreadSanitizer (as shipped with GCC 12) does not know pthread_mutex_clocklock and would take
// the lock for never taken; its builds wait on the wall clock.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kSliceClock = CLOCK_REALTIME;
int TimedLock(pthread_mutex_t* m, struct timespec const* deadline) {
  return ::pthread_mutex_timedlock(m, deadline);
}
#else
constexpr clockid_t kSliceClock = CLOCK_MONOTONIC;
int TimedLock(pthread_mutex_t* m, struct timespec const* deadline) {
  return ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline);
}
#endif

pthread_mutex_t* MutexAt(unsigned char volatile* at) {
  // The record is shared memory that only the pthread functions touch at this place.
  return reinterpret_cast<pthread_mutex_t*>(const_cast<unsigned char*>(at) + kMutexOffset);
}

}  // namespace

bool PrepareEntryLock(File& file, unsigned char volatile* at) {
  (void)file;
  char boot[kBootSize];
  BootId(boot);
  bool same_boot = true;
  for (size_t i = 0; i < kBootSize; ++i) same_boot = same_boot && at[kBootOffset + i] == boot[i];
  if (same_boot) return at[kAbiOffset] == sizeof(void*);
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            ::pthread_mutex_init(MutexAt(at), &attr) == 0;
  ::pthread_mutexattr_destroy(&attr);
  if (!ok) return false;
  at[kAbiOffset] = sizeof(void*);
  // Last: a set-up cut short by a crash is done again by the next LogCreate.
  for (size_t i = 0; i < kBootSize; ++i) at[kBootOffset + i] = static_cast<unsigned char>(boot[i]);
  return true;
}

// Waits in slices of 10 ms: the kernel frees a robust mutex whose holder dies, and wakes a
// waiter for it, but a waiter that is woken and killed before it takes the lock takes that
// wake-up with it, and the others would sleep on a free (or freed) lock for ever. Each slice
// looks at the lock again.
Locked LockEntry(File& file, unsigned char volatile* at) {
  (void)file;
  pthread_mutex_t* const m = MutexAt(at);
  int r = ::pthread_mutex_trylock(m);
  while (r == EBUSY || r == ETIMEDOUT) {
    struct timespec deadline;
    ::clock_gettime(kSliceClock, &deadline);
    deadline.tv_nsec += 10 * 1000 * 1000;
    if (deadline.tv_nsec >= 1000 * 1000 * 1000) {
      deadline.tv_nsec -= 1000 * 1000 * 1000;
      ++deadline.tv_sec;
    }
    r = TimedLock(m, &deadline);
  }
  if (r == 0) return Locked::kHeld;
  if (r != EOWNERDEAD) return Locked::kFailed;
  // The caller repairs what the dead holder left before it lets go.
  ::pthread_mutex_consistent(m);
  return Locked::kHeldHolderDied;
}

void UnlockEntry(File& file, unsigned char volatile* at) {
  (void)file;
  ::pthread_mutex_unlock(MutexAt(at));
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

// glibc asks the kernel for both ids on every call; an entry needs them on every call. Kept
// here, and taken again in a forked child (the only thread there is the one that forked).
namespace {

std::atomic<uint32_t> g_pid{0};
thread_local uint32_t t_tid = 0;

uint32_t AskTid() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void AfterForkInChild() {
  g_pid.store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed);
  t_tid = AskTid();
}

}  // namespace

uint32_t CurrentProcessId() {
  static bool const watching = ::pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0 || !watching) {
    pid = static_cast<uint32_t>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint32_t CurrentThreadId() {
  // Registers the fork handler before the first id is kept.
  CurrentProcessId();
  if (t_tid == 0) t_tid = AskTid();
  return t_tid;
}

}  // namespace logfile
}  // namespace ipcb
