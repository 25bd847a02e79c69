/*
 * Wraps Win32 calls for processes, time, paths and the environment. Spawn builds a quoted command
 * line, starts the program and hands the process handle to a Child, which owns it until it is
 * moved from or destroyed. Wait records the exit code once, and Kill terminates the process and
 * then goes through Wait. The last group of functions does no work on this platform and returns
 * fixed values.
 */
#include "proc/process.h"

#include <cstdlib>
#include <thread>

#include "platform/win32/windows_wrapper.h"

namespace ipcb {
namespace proc {
namespace {

// Quotes one argument by the rules CommandLineToArgvW and the C runtime use.
void AppendQuoted(std::string& cmd, std::string const& arg) {
  // Backslashes alone need no quoting, as they are literal unless a quote follows. An empty
  // argument must be quoted or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    cmd += arg;
    return;
  }
  cmd += '"';
  size_t backslashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // A run of backslashes before a quote is doubled, and one more escapes the quote itself: one
    // backslash becomes three.
    if (ch == '"')
      cmd.append(backslashes * 2 + 1, '\\');
    else
      cmd.append(backslashes, '\\');
    backslashes = 0;
    cmd += ch;
  }
  // The closing quote follows, so a trailing run is doubled to keep it from being escaped.
  cmd.append(backslashes * 2, '\\');
  cmd += '"';
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (handle_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    // Emptying the source leaves a single owner, so the handle is closed once.
    other.handle_ = 0;
    other.pid_ = 0;
  }
  return *this;
}

Child::~Child() {
  if (handle_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool Child::Wait(uint32_t timeout_ms, int* exit_code) {
  if (!handle_) return false;
  if (!reaped_) {
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), timeout_ms) != WAIT_OBJECT_0) {
      return false;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
    // Later calls answer from exit_code_ without waiting again.
    reaped_ = true;
    exit_code_ = static_cast<int>(code);
  }
  if (exit_code) *exit_code = exit_code_;
  return true;
}

bool Child::Kill() {
  if (!handle_ || reaped_) return false;
  ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
  // TerminateProcess only starts the termination; this unlimited wait returns once the process has
  // ended and its code is stored.
  return Wait(0xFFFFFFFFu, nullptr);
}

Child Spawn(std::string const& program, std::vector<std::string> const& args) {
  std::string cmd;
  AppendQuoted(cmd, program);
  for (auto const& a : args) {
    cmd += ' ';
    AppendQuoted(cmd, a);
  }
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  Child c;
  // The command line is passed as a writable buffer because CreateProcess may modify it.
  if (!::CreateProcessA(program.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return c;
  }
  ::CloseHandle(pi.hThread);
  c.handle_ = reinterpret_cast<uintptr_t>(pi.hProcess);
  c.pid_ = pi.dwProcessId;
  return c;
}

std::string SelfPath() {
  char buf[MAX_PATH * 4];
  // On failure n is 0 and the result is an empty string.
  DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  return std::string(buf, n);
}

uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }
uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }
// Ends the process at once, without running destructors or atexit handlers.
void ExitNow(int code) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

void SleepMs(uint32_t ms) { ::Sleep(ms); }

uint64_t MonotonicMicros() {
  LARGE_INTEGER f, c;
  ::QueryPerformanceFrequency(&f);
  ::QueryPerformanceCounter(&c);
  // Whole seconds and the remainder are scaled separately, since ticks * 1000000 would overflow 64
  // bits after about 21 days at 10 MHz. With f = 10000000 and c = 25000003 this gives 2000000 +
  // 500000.
  return static_cast<uint64_t>(c.QuadPart / f.QuadPart) * 1000000u +
         static_cast<uint64_t>(c.QuadPart % f.QuadPart) * 1000000u /
             static_cast<uint64_t>(f.QuadPart);
}

unsigned CpuCount() {
  // The library returns 0 when the count is unknown.
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

std::string GetEnv(char const* name) {
  char const* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool SetEnv(char const* name, char const* value) {
  return _putenv_s(name, value ? value : "") == 0;  // an empty value removes it
}

}  // namespace proc
}  // namespace ipcb

namespace ipcb {
namespace proc {

bool IsWindows() { return true; }

struct SignalNoise::State {};
bool SignalNoise::Start(uint32_t, uint32_t) { return false; }
void SignalNoise::Stop() {}
uint64_t SignalNoise::sent() const { return 0; }

bool GetPathInfo(std::string const&, PathInfo*) { return false; }
bool ListDirectory(std::string const&, std::vector<std::string>*) { return false; }
bool CreateSymlink(std::string const&, std::string const&) { return false; }
bool RemoveFile(std::string const&) { return false; }
uint32_t EffectiveUserId() { return 0; }
// Returns -2 without calling the function.
int RunInForkedChild(std::function<int()> const&, uint32_t) { return -2; }

}  // namespace proc
}  // namespace ipcb
