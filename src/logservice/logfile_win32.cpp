#include "logservice/logfile.h"

#include "platform/win32/windows_wrapper.h"

namespace ipcb {
namespace logfile {
namespace {

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Every writer shares the file fully, so that a rotation can rename it while others hold it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The locked byte lies far beyond any data: Windows locks are mandatory, and a lock on the
// bytes that are read and written would block the other handles' reads and writes.
constexpr DWORD kLockOffsetHigh = 0x40000000u;

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED ov;
  ZeroMemory(&ov, sizeof ov);
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

}  // namespace

void File::Close() {
  if (h_ != kNone) ::CloseHandle(H(h_));
  h_ = kNone;
}

namespace {

// A reparse point (a symbolic link, a junction) is opened itself, not followed, and refused
// with anything that is not a plain disk file of one name; the owner is not checked.
HANDLE Checked(HANDLE h, Refusal* why) {
  if (h == INVALID_HANDLE_VALUE) {
    *why = Refusal::kSystem;
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info;
  Refusal r = Refusal::kNone;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    r = Refusal::kNotRegular;
  } else if (!::GetFileInformationByHandle(h, &info)) {
    r = Refusal::kSystem;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    r = Refusal::kSymlink;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks > 1) {
    r = Refusal::kNotRegular;
  }
  *why = r;
  if (r == Refusal::kNone) return h;
  ::CloseHandle(h);
  return INVALID_HANDLE_VALUE;
}

constexpr DWORD kOpenFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

}  // namespace

// FILE_APPEND_DATA without FILE_WRITE_DATA: the system places every write at the end of the
// file atomically, which is what keeps entries of several processes apart.
// FILE_READ_DATA lets ReadAt look at the last byte; a file that may not be read is still opened
// for appending.
File File::OpenAppend(char const* path, Refusal* why) {
  DWORD const append = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  HANDLE h = ::CreateFileA(path, append | FILE_READ_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                           kOpenFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = ::CreateFileA(path, append, kShareAll, nullptr, OPEN_ALWAYS, kOpenFlags, nullptr);
  }
  h = Checked(h, why);
  return h == INVALID_HANDLE_VALUE ? File() : File(reinterpret_cast<intptr_t>(h));
}

File File::OpenLock(char const* path, Refusal* why) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           kOpenFlags, nullptr);
  h = Checked(h, why);
  return h == INVALID_HANDLE_VALUE ? File() : File(reinterpret_cast<intptr_t>(h));
}

bool File::Append(void const* data, size_t size) {
  char const* p = static_cast<char const*>(data);
  while (size > 0) {
    DWORD const chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(H(h_), p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

bool File::ReadAt(uint64_t offset, void* data, size_t size, size_t* got) {
  OVERLAPPED ov = At(offset);
  DWORD n = 0;
  DWORD const want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!::ReadFile(H(h_), data, want, &n, &ov)) {
    if (::GetLastError() != ERROR_HANDLE_EOF) return false;
    n = 0;
  }
  *got = n;
  return true;
}

bool File::WriteAt(uint64_t offset, void const* data, size_t size) {
  char const* p = static_cast<char const*>(data);
  while (size > 0) {
    OVERLAPPED ov = At(offset);
    DWORD const chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(H(h_), p, chunk, &written, &ov) || written == 0) return false;
    p += written;
    offset += written;
    size -= written;
  }
  return true;
}

bool File::Size(uint64_t* size) const {
  LARGE_INTEGER s;
  if (!::GetFileSizeEx(H(h_), &s)) return false;
  *size = static_cast<uint64_t>(s.QuadPart);
  return true;
}

bool File::Sync() { return ::FlushFileBuffers(H(h_)) != 0; }

// Polled with LOCKFILE_FAIL_IMMEDIATELY up to the deadline: a blocking LockFileEx cannot be
// given a time-out on a synchronous handle. The system drops the lock when the handle is closed,
// also when the process ends.
Locked File::Lock(Deadline& deadline) {
  OVERLAPPED ov = At(uint64_t{kLockOffsetHigh} << 32);
  for (int round = 0;; ++round) {
    if (::LockFileEx(H(h_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      return Locked::kHeld;
    }
    DWORD const e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) return Locked::kFailed;
    if (deadline.Left() == 0) return Locked::kTimedOut;
    // An entry holds it for microseconds: yield first, then sleep.
    ::Sleep(round < 16 ? 0 : 1);
  }
}

void File::Unlock() {
  OVERLAPPED ov = At(uint64_t{kLockOffsetHigh} << 32);
  ::UnlockFileEx(H(h_), 0, 1, 0, &ov);
}

// A mapping of a larger size than the file grows the file to it. The mapping handle can go at
// once: the view keeps the section alive.
SharedBytes SharedBytes::Map(File& file, size_t size) {
  SharedBytes m;
  if (!file.valid() || size == 0) return m;
  HANDLE section = ::CreateFileMappingA(H(file.h_), nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(size), nullptr);
  if (section == nullptr) return m;
  void* p = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size);
  ::CloseHandle(section);
  if (p == nullptr) return m;
  m.p_ = p;
  m.size_ = size;
  return m;
}

void SharedBytes::Unmap() {
  if (p_ != nullptr) ::UnmapViewOfFile(p_);
  p_ = nullptr;
  size_ = 0;
}

// LockFileEx is the entry lock on Windows; the system releases it when its holder dies, and a
// writer that died inside its entry is found through the record's flag.
bool PrepareEntryLock(File& file, unsigned char volatile* at) {
  (void)file;
  (void)at;
  return true;
}

Locked LockEntry(File& file, unsigned char volatile* at, Deadline& deadline) {
  (void)at;
  return file.Lock(deadline);
}

void UnlockEntry(File& file, unsigned char volatile* at) {
  (void)at;
  file.Unlock();
}

bool Rename(char const* from, char const* to) {
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool Remove(char const* path) {
  if (::DeleteFileA(path)) return true;
  DWORD const e = ::GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

bool Exists(char const* path) { return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

uint64_t UtcMicros() {
  // GetSystemTimePreciseAsFileTime exists from Windows 8 on; older systems get the coarse clock.
  using PreciseFn = VOID(WINAPI*)(LPFILETIME);
  static PreciseFn const precise = []() -> PreciseFn {
    HMODULE k32 = ::GetModuleHandleA("kernel32.dll");
    FARPROC p = k32 ? ::GetProcAddress(k32, "GetSystemTimePreciseAsFileTime") : nullptr;
    return reinterpret_cast<PreciseFn>(reinterpret_cast<void (*)()>(p));
  }();
  FILETIME ft;
  if (precise)
    precise(&ft);
  else
    ::GetSystemTimeAsFileTime(&ft);
  uint64_t const ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  uint64_t const kUnixEpochTicks = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  return ticks < kUnixEpochTicks ? 0 : (ticks - kUnixEpochTicks) / 10u;
}

void WriteStderr(void const* data, size_t size) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr);
}

uint64_t MonotonicMicros() {
  static LARGE_INTEGER const frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  uint64_t const ticks = static_cast<uint64_t>(now.QuadPart);
  uint64_t const hz = static_cast<uint64_t>(frequency.QuadPart);
  return ticks / hz * 1000000u + ticks % hz * 1000000u / hz;
}

uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }
uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace logfile
}  // namespace ipcb
