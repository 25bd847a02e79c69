#include "platform/posix/object_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/namespace_report.h"
#include "platform/posix/entries.h"
#include "platform/posix/last_error.h"
#include "platform/posix/names.h"
#include "platform/posix/shared_layout.h"

namespace ipcb {
namespace os {
namespace posix {
namespace {

// A holder keeps LOCK_EX only for the instant of a last-holder test; a process stopped in that
// instant must not make every opener spin forever.
constexpr int kMaxLockAttempts = 20000;

std::mutex g_dir_mutex;
int g_dir_fd = -1;          // under g_dir_mutex
std::string g_dir_path;     // under g_dir_mutex
std::string g_dir_problem;  // under g_dir_mutex

bool Trusted(struct stat const& st, mode_t type) {
  return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The root of the namespace directory: the same for every process of one user, whatever its
// session (a login shell and a service without one must meet), unless IPCBLOCKS_SHM_ROOT says
// otherwise (see docs/platform.md).
std::string ChooseRoot() {
  char const* set = ::secure_getenv("IPCBLOCKS_SHM_ROOT");
  if (set != nullptr && *set != '\0') return set;
  return "/dev/shm";
}

enum class Entry { kMissing, kForeign, kOurs, kOursUnsafe, kError };

// What a candidate name of the root holds. An entry owned by another user is skipped: in the
// sticky root only its owner could have made it. One of ours that fails the checks stops the
// search: nobody else can have made it, and taking another name would split our processes.
Entry Classify(int root, std::string const& name, std::string* why) {
  struct stat st;
  if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry::kMissing;
    *why = std::string("cannot be examined: ") + std::strerror(errno);
    return Entry::kError;
  }
  if (st.st_uid != ::geteuid()) return Entry::kForeign;
  if (S_ISLNK(st.st_mode)) {
    *why = "a symlink, not a directory";
  } else if (!S_ISDIR(st.st_mode)) {
    *why = "not a directory";
  } else if ((st.st_mode & 077) != 0 || (st.st_mode & 0700) != 0700) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "mode %04o, not 0700",
                  static_cast<unsigned>(st.st_mode & 07777));
    *why = buf;
  } else {
    return Entry::kOurs;
  }
  return Entry::kOursUnsafe;
}

// The indices n >= 1 of the names "<base>.<n>" present in the root, ascending.
std::vector<unsigned long> FallbackIndices(int root, std::string const& base) {
  std::vector<unsigned long> found;
  int const dup = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return found;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return found;
  }
  while (struct dirent* ent = ::readdir(d)) {
    char const* s = ent->d_name;
    if (std::strncmp(s, base.c_str(), base.size()) != 0 || s[base.size()] != '.') continue;
    s += base.size() + 1;
    size_t const digits = std::strspn(s, "0123456789");
    if (digits == 0 || digits > 9 || s[digits] != '\0' || s[0] == '0') continue;
    found.push_back(std::strtoul(s, nullptr, 10));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

std::string CandidateName(std::string const& base, unsigned long index) {
  return index == 0 ? base : base + "." + std::to_string(index);
}

// Stores the reason for the failure and the error the call reports. Returns -1.
int DirFailed(std::string const& path, std::string const& why, uint32_t error) {
  g_dir_problem = "namespace directory " + path + ": " + why;
  SetError(error);
  return -1;
}

// Finds or makes the namespace directory. The candidates are "<base>" and then "<base>.<n>"
// (n = 1, 2, ...); the one in use is the lowest-numbered of ours, so every process of the user
// agrees on it, and a new one is made (at the lowest free number) only when none of ours exists.
// Another user can take free names ahead of us, but never one of ours (the root is sticky), so
// squatting only pushes the directory further up the list.
int OpenNamespace(std::string const& root_path, std::string const& base) {
  int root = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char const* set = ::secure_getenv("IPCBLOCKS_SHM_ROOT");
  if (root < 0 && errno == ENOENT && (set == nullptr || *set == '\0')) {
    // The default root is missing (a minimal container): make it as the system would, sticky
    // and open to every user. A root named by IPCBLOCKS_SHM_ROOT is never made: a typing error
    // there must be reported, not papered over.
    if (::mkdir(root_path.c_str(), 01777) == 0 || errno == EEXIST) {
      ::chmod(root_path.c_str(), 01777);
      root = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      errno = ENOENT;
    }
  }
  if (root < 0) {
    int const err = errno;
    // A missing root must not read as "no such object".
    return DirFailed(root_path + "/" + base,
                     "its root cannot be opened: " + std::string(std::strerror(err)),
                     Win32FromErrno(err, ErrnoSite::kNamespace));
  }
  // Each round either finds ours or loses a name to somebody else; a bounded number of rounds
  // keeps a user who races us name by name from holding a call forever.
  for (int round = 0; round < 100; ++round) {
    std::string why;
    std::string chosen;
    Entry const first = Classify(root, base, &why);
    if (first == Entry::kError) {
      ::close(root);
      return DirFailed(root_path + "/" + base, why, kErrorAccessDenied);
    }
    unsigned long make = 0;
    if (first == Entry::kOurs || first == Entry::kOursUnsafe) {
      chosen = base;
    } else {
      std::vector<unsigned long> const present = FallbackIndices(root, base);
      for (unsigned long index : present) {
        std::string const name = CandidateName(base, index);
        Entry const e = Classify(root, name, &why);
        if (e == Entry::kError) {
          ::close(root);
          return DirFailed(root_path + "/" + name, why, kErrorAccessDenied);
        }
        if (e == Entry::kOurs || e == Entry::kOursUnsafe) {
          chosen = name;
          break;
        }
      }
      if (chosen.empty()) {
        // Not a single one of ours: make the lowest free candidate, then look again.
        if (first == Entry::kForeign) {
          make = 1;
          for (unsigned long index : present) {
            if (index == make) ++make;
          }
        }
        std::string const name = CandidateName(base, make);
        if (::mkdirat(root, name.c_str(), 0700) != 0 && errno != EEXIST) {
          int const err = errno;
          ::close(root);
          return DirFailed(root_path + "/" + name,
                           std::string("cannot be made: ") + std::strerror(err),
                           Win32FromErrno(err, ErrnoSite::kNamespace));
        }
        continue;
      }
    }
    std::string const path = root_path + "/" + chosen;
    if (!why.empty()) {
      ::close(root);
      return DirFailed(path, why + " (only you can have made it: fix or remove it)",
                       kErrorAccessDenied);
    }
    int const fd = ::openat(root, chosen.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && Trusted(st, S_IFDIR) && (st.st_mode & 0700) == 0700) {
      ::close(root);
      g_dir_path = path;
      g_dir_problem.clear();
      return fd;
    }
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      int const err = errno;
      ::close(root);
      return DirFailed(path, std::string("cannot be opened: ") + std::strerror(err),
                       Win32FromErrno(err, ErrnoSite::kNamespace));
    }
    // Replaced between the look and the open (a root that is not sticky): look again.
  }
  ::close(root);
  return DirFailed(root_path + "/" + base, "every name tried was taken by another user meanwhile",
                   kErrorAccessDenied);
}

// The namespace directory, opened once per process. Returns -1 with the last error set.
int DirFdLocked() {
  if (g_dir_fd >= 0) return g_dir_fd;
  std::string const root = ChooseRoot();
  char base[64];
  std::snprintf(base, sizeof base, "ipcblocks-%u-%u", kLayoutVersion,
                static_cast<unsigned>(::geteuid()));
  if (root.size() + sizeof base + 16 >= PATH_MAX) {
    g_dir_problem = "namespace directory " + root + "/" + base + ": path too long";
    SetError(kErrorFilenameExcedRange);
    return -1;
  }
  int const fd = OpenNamespace(root, base);
  if (fd >= 0) g_dir_fd = fd;
  return fd;
}

int DirFd() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  return DirFdLocked();
}

// Whether the file system of the directory has room for `length` more bytes. A new file is
// sparse (its pages are taken on first touch, as Win32 fills committed pages), so this is what
// keeps "shared memory full" an error of Create rather than a SIGBUS in a later writer, for the
// common case of a mapping that does not fit at all. Mappings made meanwhile, by this or any
// other program, can still use up the room before their pages are touched: only committing
// every page up front (fallocate, whose time grows with the size) would close that, and a plain
// shm_open + ftruncate program has the same exposure. The room is looked up at most every 50 ms
// (what this process creates meanwhile is taken off what was seen), or sooner when what was seen
// would not hold the file. A file system that cannot tell counts as roomy.
uint64_t g_room = 0;     // bytes, as last seen less what was created since
uint64_t g_room_at = 0;  // when it was seen (CLOCK_MONOTONIC_COARSE ns), 0 = never

bool HasRoom(int dir, uint64_t length) {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // no system call
  uint64_t const now =
      static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  if (g_room_at == 0 || now - g_room_at >= 50000000u || g_room < length) {
    struct statfs fs;
    if (::fstatfs(dir, &fs) != 0 || fs.f_blocks == 0 || fs.f_bsize <= 0) return true;
    g_room = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    g_room_at = now == 0 ? 1 : now;
    if (g_room < length) return false;
  }
  g_room -= length;
  return true;
}

void BackOff(int attempt) {
  if (attempt < 50) {
    ::sched_yield();
    return;
  }
  struct timespec ts = {0, 100000};  // 0.1 ms
  ::nanosleep(&ts, nullptr);
}

bool SameFile(struct stat const& a, struct stat const& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// With LOCK_EX held on the file `mine` describes: removes `file` if it still names that file.
void UnlinkIfSame(int dir, struct stat const& mine, char const* file) {
  struct stat named;
  if (::fstatat(dir, file, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(mine, named)) return;
  ::unlinkat(dir, file, 0);
}

int OpenChecked(int dir, char const* file, int flags, uint32_t* error) {
  int const fd = ::openat(dir, file, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = Win32FromErrno(errno);  // ELOOP: a symlink planted under the name
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !Trusted(st, S_IFREG)) {
    ::close(fd);
    *error = kErrorAccessDenied;
    return -1;
  }
  *error = 0;
  return fd;
}

// The shared flock locks of every inode, from /proc/locks: (device, inode) -> pids. Exclusive
// locks are never a hold, only the instant of a last-holder test, an orphan probe or a sweep.
// Best effort: the kernel fills each read() of /proc/locks separately, so locks that come and go
// meanwhile can make the listing skip a line; a missing line therefore never means "no holder".
using LockTable = std::map<std::pair<dev_t, unsigned long long>, std::set<uint32_t>>;

LockTable ReadLockTable() {
  LockTable table;
  FILE* f = std::fopen("/proc/locks", "re");
  if (!f) return table;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strstr(line, "->")) continue;  // a blocked request, not a holder
    char kind[16];
    char mode[16];
    unsigned pid = 0;
    unsigned maj = 0;
    unsigned min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*d: %15s %*s %15s %u %x:%x:%llu", kind, mode, &pid, &maj, &min, &ino) !=
        6) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(mode, "READ") != 0) continue;
    table[{makedev(maj, min), ino}].insert(pid);
  }
  std::fclose(f);
  return table;
}

// Whether nobody holds the file: a live object's holders make LOCK_EX fail for good, while a
// probe or sweep of another process makes it fail only for an instant, so a few tries tell.
bool ProbeOrphan(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    BackOff(attempt + 40);
  }
  return false;
}

template <typename F>
bool ForEachObjectFile(F&& fn) {
  int const dir = DirFd();
  if (dir < 0) return false;
  int const dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) {
    SetErrorFromErrno();
    return false;
  }
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    SetErrorFromErrno();
    return false;
  }
  std::vector<std::string> files;
  while (struct dirent* ent = ::readdir(d)) {
    if (IsObjectFileName(ent->d_name)) files.push_back(ent->d_name);
  }
  ::closedir(d);
  for (auto const& file : files) fn(dir, file.c_str());
  return true;
}

}  // namespace

uint32_t OpenObjectFile(std::string const& file, ObjectFile* out) {
  int const dir = DirFd();
  if (dir < 0) return GetError();
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    int const fd = ::openat(dir, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Win32FromErrno(errno);  // ELOOP: a symlink planted under the name
    // The checks come after the lock, so that one fstat also tells whether the file is still
    // published; a file that fails them is never locked for long nor removed.
    bool const orphan = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!orphan && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      // A holder is testing whether it is the last one, or a sweep is looking at it.
      ::close(fd);
      BackOff(attempt);
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !Trusted(st, S_IFREG)) {
      ::close(fd);
      return kErrorAccessDenied;
    }
    if (orphan) {
      // Nobody holds it: every holder died. Remove the orphan; a creator then starts afresh.
      if (st.st_nlink > 0) UnlinkIfSame(dir, st, file.c_str());
      ::close(fd);
      continue;
    }
    if (st.st_nlink == 0) {
      ::close(fd);  // its last holder removed it meanwhile
      continue;
    }
    out->fd = fd;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->length = static_cast<uint64_t>(st.st_size);
    return 0;
  }
  return kErrorAccessDenied;
}

uint32_t MakeObjectFile(uint64_t length, ObjectFile* out) {
  int const dir = DirFd();
  if (dir < 0) return GetError();
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return kErrorNotEnoughMemory;
  }
  // A one-page file (a sync object) needs no look: its header write takes the page, and fails
  // when there is no room.
  if (length > PageSize() && !HasRoom(dir, length)) {
    return Win32FromErrno(ENOSPC, ErrnoSite::kCommit);
  }
  int const fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return Win32FromErrno(errno);
  uint32_t error = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    error = Win32FromErrno(errno);  // (the umask may have taken bits away)
  } else if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    // Sparse: zero-filled, and the time does not grow with the size (see HasRoom).
    error = Win32FromErrno(errno, ErrnoSite::kCommit);
  }
  if (error == 0 && ::flock(fd, LOCK_SH) != 0) error = Win32FromErrno(errno);
  out->length = length;
  if (error != 0) {
    ::close(fd);
    return error;
  }
  out->fd = fd;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  return 0;
}

uint32_t PublishObjectFile(ObjectFile const& f, std::string const& file) {
  int const dir = DirFd();
  if (dir < 0) return GetError();
  // AT_EMPTY_PATH links the descriptor itself, without the walk through /proc (a good part of
  // a create's time). Linux allows it for a file the caller opened itself from 6.10 on, and
  // always with CAP_DAC_READ_SEARCH; elsewhere it fails at once (ENOENT), and this process uses
  // /proc from then on.
  static bool empty_path = true;
  if (empty_path) {
    if (::linkat(f.fd, "", dir, file.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return Win32FromErrno(errno);  // EEXIST: taken meanwhile
    empty_path = false;
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.fd);
  if (::linkat(AT_FDCWD, proc, dir, file.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return Win32FromErrno(errno);  // EEXIST: the name was taken meanwhile
}

void ReleaseObjectFile(ObjectFile const& f, std::string const& file) {
  if (f.fd < 0) return;
  if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
    int const dir = DirFd();
    struct stat mine;
    mine.st_dev = f.dev;
    mine.st_ino = f.ino;
    if (dir >= 0) UnlinkIfSame(dir, mine, file.c_str());
  }
  ::close(f.fd);
}

bool ListObjectFiles(std::set<std::pair<dev_t, ino_t>> const& held_here, uint32_t self,
                     void (*visit)(ObjectInfo const& info, void* context), void* context) {
  if (!visit) {
    SetError(kErrorInvalidParameter);
    return false;
  }
  LockTable locks = ReadLockTable();
  return ForEachObjectFile([&](int dir, char const* file) {
    uint32_t error = 0;
    int const fd = OpenChecked(dir, file, O_RDONLY, &error);
    if (fd < 0) return;
    ObjectHeader h;
    struct stat st;
    if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || h.magic != kObjectMagic ||
        h.version != kLayoutVersion || h.name_length >= sizeof h.name || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    ObjectInfo info;
    std::memset(&info, 0, sizeof info);
    info.kind = static_cast<ObjectKind>(h.kind);
    // A 260-character mutex name (CreateMutexA takes one) loses its last character here: the
    // listed name is always zero-terminated.
    std::memcpy(info.name, h.name, std::min<size_t>(h.name_length, sizeof info.name - 1));
    info.size = h.size;
    std::set<uint32_t> pids;
    bool const mine = held_here.count({st.st_dev, st.st_ino}) != 0;
    info.orphan = !mine && ProbeOrphan(fd);
    ::close(fd);
    if (!info.orphan) {
      std::pair<dev_t, unsigned long long> const key{st.st_dev, st.st_ino};
      // A live object has a shared lock; when the table shows none, its line was skipped while
      // the table changed: read it again.
      for (int again = 0; again < 5 && locks.find(key) == locks.end(); ++again) {
        locks = ReadLockTable();
      }
      auto it = locks.find(key);
      if (it != locks.end()) pids = it->second;
      if (mine) pids.insert(self);
    }
    info.holder_count = static_cast<uint32_t>(pids.size());
    if (!info.orphan && info.holder_count == 0) info.holder_count = 1;  // its lines were missed
    uint32_t i = 0;
    for (uint32_t pid : pids) {
      if (i == sizeof info.holders / sizeof info.holders[0]) break;
      info.holders[i++] = pid;
    }
    visit(info, context);
  });
}

bool SweepObjectFiles(uint32_t* removed) {
  uint32_t count = 0;
  bool const ok = ForEachObjectFile([&](int dir, char const* file) {
    uint32_t error = 0;
    int const fd = OpenChecked(dir, file, O_RDONLY, &error);
    if (fd < 0) return;
    struct stat mine;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 && mine.st_nlink > 0) {
      UnlinkIfSame(dir, mine, file);
      struct stat after;
      if (::fstatat(dir, file, &after, AT_SYMLINK_NOFOLLOW) != 0) ++count;
    }
    ::close(fd);
  });
  if (removed) *removed = count;
  return ok;
}

}  // namespace posix

size_t NamespaceProblem(char* text, size_t size) {
  std::lock_guard<std::mutex> lock(posix::g_dir_mutex);
  std::string const& problem = posix::g_dir_problem;
  if (text != nullptr && size > 0) {
    size_t const n = std::min(problem.size(), size - 1);
    std::memcpy(text, problem.data(), n);
    text[n] = '\0';
  }
  return problem.size();
}

bool NamespaceDirectory(char* path, size_t size) {
  std::lock_guard<std::mutex> lock(posix::g_dir_mutex);
  if (posix::DirFdLocked() < 0) return false;
  if (path == nullptr || size <= posix::g_dir_path.size()) {
    posix::SetError(kErrorInvalidParameter);
    return false;
  }
  std::memcpy(path, posix::g_dir_path.c_str(), posix::g_dir_path.size() + 1);
  return true;
}

}  // namespace os
}  // namespace ipcb
