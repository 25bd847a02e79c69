#include "logservice/logfile.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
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
#include <string>

#include "platform/posix/start_token.h"

namespace ipcb {
namespace logfile {
namespace {

int Fd(intptr_t h) { return static_cast<int>(h); }

// The owner of the directory that holds `path` (-1 as uid_t when it cannot be seen).
uid_t DirectoryOwner(char const* path) {
  char const* const slash = std::strrchr(path, '/');
  std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

void File::Close() {
  if (h_ != kNone) ::close(Fd(h_));
  h_ = kNone;
}

namespace {

// Why every open is checked on the descriptor: in a directory that other users may write, a
// name can be made to point elsewhere at any moment (a symbolic link to a file of their choice,
// a hard link to one of ours, a file of their own that we would then append to or lock). The
// last component is never followed (O_NOFOLLOW), and what was opened is then looked at with
// fstat, so that no swap between a look and the open can slip through. O_NONBLOCK: a FIFO put
// at the path must not block the open; it is cleared once the file is known to be regular.
// Created 0664 less the umask, never writable by every user whatever the umask.
int OpenChecked(char const* path, int access, bool lock_file, Refusal* why) {
  int const flags = access | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path, flags, 0664);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *why = errno == ELOOP ? Refusal::kSymlink : Refusal::kSystem;
    return -1;
  }
  struct stat st;
  Refusal r = Refusal::kNone;
  if (::fstat(fd, &st) != 0) {
    r = Refusal::kSystem;
  } else if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    r = Refusal::kNotRegular;
  } else if (st.st_uid != ::geteuid() && st.st_uid != DirectoryOwner(path)) {
    r = Refusal::kOwner;
  } else if (lock_file && (st.st_mode & S_IWOTH) != 0) {
    r = Refusal::kMode;
  } else if (::fcntl(fd, F_SETFL, access & O_APPEND) != 0) {
    r = Refusal::kSystem;
  }
  if (r != Refusal::kNone) {
    ::close(fd);
    *why = r;
    return -1;
  }
  *why = Refusal::kNone;
  return fd;
}

}  // namespace

File File::OpenAppend(char const* path, Refusal* why) {
  int fd = OpenChecked(path, O_RDWR | O_APPEND, false, why);
  // A file the caller may write but not read is still appended to.
  if (fd < 0 && *why == Refusal::kSystem && errno == EACCES) {
    fd = OpenChecked(path, O_WRONLY | O_APPEND, false, why);
  }
  return fd < 0 ? File() : File(fd);
}

File File::OpenLock(char const* path, Refusal* why) {
  int const fd = OpenChecked(path, O_RDWR, true, why);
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
// even inside one process, and the kernel drops the lock when a holder dies. Only LogCreate
// takes it, for a moment: polled, so that a holder that never lets go (stopped, or another
// user's process on a lock file we share) costs a bounded wait.
Locked File::Lock(Deadline& deadline) {
  for (long sleep_us = 100;; sleep_us = sleep_us < 10000 ? sleep_us * 2 : sleep_us) {
    if (::flock(Fd(h_), LOCK_EX | LOCK_NB) == 0) return Locked::kHeld;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Locked::kFailed;
    uint64_t const left = deadline.Left();
    if (left == 0) return Locked::kTimedOut;
    ::usleep(static_cast<useconds_t>(left < static_cast<uint64_t>(sleep_us) ? left : sleep_us));
  }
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

// ---- the entry lock ----
//
// Its bytes: [0, 32) the boot id it was set up in (hex digits), [32] kLayout, [64, 76) three
// 32-bit words, so that 32-bit and 64-bit processes share it (a pthread_mutex_t differs in size
// and layout between the two, and an earlier version kept one at 64 and its word size at 32):
//   word        0 = free; kHeld | pid = held by process pid, kContended set when a taker may be
//               asleep on it. Taken by one compare-and-swap, so a holder killed at any
//               instruction is on record.
//   note_pid    the holder's pid, and
//   note_start  its process start token: written right after the swap, note_pid cleared before
//               the release. They tell a holder whose pid went to another process from a live
//               one.
// Uncontended, taking and dropping it are a compare-and-swap, two stores, a store and an exchange:
// no system call. A taker that finds it held sleeps on the word in slices of kSliceMs; when a
// slice ends and the holder's process has ended, one compare-and-swap hands the lock over.
namespace {

constexpr size_t kBootOffset = 0;
constexpr size_t kBootSize = 32;
constexpr size_t kLayoutOffset = 32;
constexpr unsigned char kLayout = 'w';  // not 4 or 8, the word sizes an earlier version wrote
constexpr size_t kWordOffset = 64;
constexpr size_t kNotePidOffset = 68;
constexpr size_t kNoteStartOffset = 72;
constexpr size_t kWordsEnd = 76;
static_assert(kBootOffset + kBootSize <= kLayoutOffset, "lock layout");
static_assert(kLayoutOffset < kWordOffset, "lock layout");
static_assert(kWordOffset % 4 == 0 && kNotePidOffset == kWordOffset + 4 &&
                  kNoteStartOffset == kNotePidOffset + 4 && kWordsEnd == kNoteStartOffset + 4,
              "lock layout: three adjacent 32-bit words");
static_assert(kWordsEnd <= kEntryLockSize, "the lock must fit");

using Word = std::atomic<uint32_t>;
static_assert(sizeof(Word) == 4 && alignof(Word) == 4 && Word::is_always_lock_free,
              "futex words must be plain 32-bit words");

constexpr uint32_t kHeld = 0x80000000u;
constexpr uint32_t kContended = 0x40000000u;
constexpr uint32_t kPidMask = 0x3FFFFFFFu;  // Linux pids stay below 2^22
constexpr long kSliceMs = 10;
constexpr uint64_t kSliceUs = kSliceMs * 1000;

Word* WordAt(unsigned char volatile* at, size_t offset) {
  // The record is page-aligned shared memory, `at` 64 bytes into it; only atomics touch the words.
  return reinterpret_cast<Word*>(const_cast<unsigned char*>(at) + offset);
}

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

using ipcb::os::posix::StartTokenOf;

// This process's start token, kept with the pid it belongs to, so that a forked child takes
// its own. 1 when /proc cannot be read (liveness then rests on the pid alone).
std::atomic<uint32_t> g_start_pid{0};
std::atomic<uint32_t> g_start{0};

uint32_t SelfStart(uint32_t pid) {
  if (g_start_pid.load(std::memory_order_acquire) == pid) {
    return g_start.load(std::memory_order_relaxed);
  }
  bool zombie = false;
  uint32_t start = StartTokenOf(pid, &zombie);
  if (start == 0) start = 1;
  g_start.store(start, std::memory_order_relaxed);
  g_start_pid.store(pid, std::memory_order_release);
  return start;
}

// Whether the process that took word `w` has provably ended: gone, a zombie, or its pid now
// names a process started at another time than the one on record (also when that is this one).
bool HolderDead(unsigned char volatile* at, uint32_t w, uint32_t self) {
  uint32_t const pid = w & kPidMask;
  Word* const note_pid = WordAt(at, kNotePidOffset);
  // The note may change while it is read: it counts only when its pid is the word's throughout.
  uint32_t const first = note_pid->load(std::memory_order_acquire);
  uint32_t start = WordAt(at, kNoteStartOffset)->load(std::memory_order_acquire);
  if (first != pid || note_pid->load(std::memory_order_acquire) != pid) start = 0;
  bool const known = start != 0 && start != 1;
  // Another thread of this process: only a note of another start time proves it is not.
  if (pid == self) return known && start != SelfStart(self);
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  bool zombie = false;
  uint32_t const now = StartTokenOf(pid, &zombie);
  if (now == 0) {
    // Gone between the two looks, or /proc is not readable: only the former is proof.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  return zombie || (known && now != start);
}

void Note(unsigned char volatile* at, uint32_t pid) {
  WordAt(at, kNoteStartOffset)->store(SelfStart(pid), std::memory_order_release);
  WordAt(at, kNotePidOffset)->store(pid, std::memory_order_release);
}

// Sleeps while *w == expected, at most `us` microseconds (below a second). True when that ran
// out.
bool FutexWaitSlice(Word* w, uint32_t expected, uint64_t us) {
  struct timespec slice = {0, static_cast<long>(us) * 1000};
  // Not FUTEX_PRIVATE_FLAG: the word is shared with other processes. The relative time-out is
  // measured on the monotonic clock.
  long const r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAIT, expected, &slice,
                           nullptr, 0);
  return r != 0 && errno == ETIMEDOUT;
}

void FutexWakeOne(Word* w) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// The contended path of LockEntry. Why slices: a taker that is woken for the release and killed
// before it takes the lock takes the wake-up with it, and a holder that dies wakes nobody; each
// slice looks at the lock again. Why the kContended bit rather than a count of sleepers: a
// sleeper killed while counted would leave every later release making a system call; the bit
// is cleared by the release it asks for, and a taker that has slept takes the lock with the bit
// set, since it cannot know whether others still sleep. Why a deadline: a holder that is alive
// but never lets go (stopped by SIGSTOP or a debugger, or a lock file that says "held" by a live
// process that never took it) would hold every other writer for ever. A taker that gives up
// may leave the kContended bit set: that costs the holder's release one needless wake-up.
Locked LockContended(unsigned char volatile* at, uint32_t self, Deadline& deadline) {
  Word* const word = WordAt(at, kWordOffset);
  uint32_t const me = kHeld | (self & kPidMask);
  uint32_t take = me;
  for (;;) {
    uint32_t w = word->load(std::memory_order_relaxed);
    if (w == 0) {
      if (word->compare_exchange_weak(w, take, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        Note(at, self);
        return Locked::kHeld;
      }
      continue;
    }
    if ((w & kContended) == 0) {
      if (!word->compare_exchange_weak(w, w | kContended, std::memory_order_relaxed)) continue;
      w |= kContended;
    }
    take = me | kContended;
    uint64_t const left = deadline.Left();
    if (left == 0) return Locked::kTimedOut;
    uint64_t const slice = left < kSliceUs ? left : kSliceUs;
    if (FutexWaitSlice(word, w, slice) && word->load(std::memory_order_relaxed) == w &&
        HolderDead(at, w, self)) {
      // Of several takers that found the holder dead exactly one wins; the others wait on.
      if (word->compare_exchange_strong(w, take, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        Note(at, self);
        return Locked::kHeldHolderDied;
      }
    }
  }
}

}  // namespace

bool PrepareEntryLock(File& file, unsigned char volatile* at) {
  (void)file;
  SelfStart(CurrentProcessId());  // read now, not on the first entry
  char boot[kBootSize];
  BootId(boot);
  bool same_boot = true;
  for (size_t i = 0; i < kBootSize; ++i) same_boot = same_boot && at[kBootOffset + i] == boot[i];
  if (same_boot && at[kLayoutOffset] == kLayout) return true;
  // A lock of an earlier boot (or of the earlier layout): nobody can be holding it.
  for (size_t i = kLayoutOffset; i < kEntryLockSize; ++i) at[i] = 0;
  at[kLayoutOffset] = kLayout;
  // Last: a set-up cut short by a crash is done again by the next LogCreate.
  for (size_t i = 0; i < kBootSize; ++i) at[kBootOffset + i] = static_cast<unsigned char>(boot[i]);
  return true;
}

Locked LockEntry(File& file, unsigned char volatile* at, Deadline& deadline) {
  (void)file;
  uint32_t const self = CurrentProcessId();
  uint32_t w = 0;
  if (WordAt(at, kWordOffset)
          ->compare_exchange_strong(w, kHeld | (self & kPidMask), std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    Note(at, self);
    return Locked::kHeld;
  }
  return LockContended(at, self, deadline);
}

void UnlockEntry(File& file, unsigned char volatile* at) {
  (void)file;
  WordAt(at, kNotePidOffset)->store(0, std::memory_order_release);
  if (WordAt(at, kWordOffset)->exchange(0, std::memory_order_release) & kContended) {
    FutexWakeOne(WordAt(at, kWordOffset));
  }
}

bool Rename(char const* from, char const* to) { return ::rename(from, to) == 0; }

bool Remove(char const* path) { return ::unlink(path) == 0 || errno == ENOENT; }

bool Exists(char const* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

uint64_t MonotonicMicros() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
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
