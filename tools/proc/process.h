// Process and thread helpers for the tests, the tool and the benchmarks.
//
// Not part of the library's API and never installed: this is a small static library
// (ipcblocks_proc) that test programs, benchmarks and the tool link. It exists so that none of
// them needs an OS #ifdef: the build picks process_posix.cpp or process_win32.cpp.
// Child processes are started by running a program again with arguments (no fork), so the same
// test code runs on Linux and under Wine.
#ifndef IPCBLOCKS_TOOLS_PROC_PROCESS_H_
#define IPCBLOCKS_TOOLS_PROC_PROCESS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ipcb {
namespace proc {

// A started child process. Move-only; the destructor does not wait for or kill the child.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;
  ~Child();

  bool valid() const { return handle_ != 0; }
  uint32_t pid() const { return pid_; }

  // Waits up to timeout_ms (0xFFFFFFFF: no limit) for the child to end. True once it ended;
  // *exit_code then holds its exit status (128 + signal number when killed by a signal).
  bool Wait(uint32_t timeout_ms, int* exit_code);
  // Kills the child at once (SIGKILL / TerminateProcess) and reaps it.
  bool Kill();

 private:
  friend Child Spawn(std::string const& program, std::vector<std::string> const& args);
  uintptr_t handle_ = 0;  // pid on Linux, process HANDLE on Windows
  uint32_t pid_ = 0;
  bool reaped_ = false;
  int exit_code_ = 0;
};

// Starts `program` with `args` (argv[1..]). Returns an invalid Child on failure.
Child Spawn(std::string const& program, std::vector<std::string> const& args);

// The path of the running executable.
std::string SelfPath();

uint32_t CurrentProcessId();
uint32_t CurrentThreadId();
// Exits the process at once, without running destructors or atexit handlers.
[[noreturn]] void ExitNow(int code);

void SleepMs(uint32_t ms);
// A monotonic clock in microseconds.
uint64_t MonotonicMicros();
// The number of CPUs the process may run on.
unsigned CpuCount();

// Environment lookup; empty when unset.
std::string GetEnv(char const* name);
// Sets a variable of this process's environment (children inherit it); null removes it.
bool SetEnv(char const* name, char const* value);

// True in the Windows build. Tests use it to skip the few rows where the Linux layer
// documents a difference from Win32, without an OS #ifdef of their own.
bool IsWindows();

// Interrupts one thread of this process with a no-op signal (installed without SA_RESTART)
// every period_us until Stop() or destruction, so that tests can check that blocking calls
// ride out EINTR. Only Linux has such signals: Start() returns false on Windows.
class SignalNoise {
 public:
  SignalNoise() = default;
  SignalNoise(SignalNoise const&) = delete;
  SignalNoise& operator=(SignalNoise const&) = delete;
  ~SignalNoise() { Stop(); }
  // thread_id as returned by CurrentThreadId() in the target thread.
  bool Start(uint32_t thread_id, uint32_t period_us);
  void Stop();
  // How many signals were delivered so far.
  uint64_t sent() const;

 private:
  struct State;
  State* state_ = nullptr;
};

// File-system inspection for the tests of the Linux namespace directory. Windows has no such
// directory: every function below fails there (false, or -2 for RunInForkedChild).
struct PathInfo {
  uint32_t mode = 0;  // permission bits (st_mode & 07777)
  uint32_t uid = 0;   // owner
  uint64_t inode = 0;
  uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
  bool is_symlink = false;
};
// lstat(): describes the path itself, never a symlink's target.
bool GetPathInfo(std::string const& path, PathInfo* info);
// The entry names of a directory, without "." and "..".
bool ListDirectory(std::string const& path, std::vector<std::string>* names);
bool CreateSymlink(std::string const& target, std::string const& link);
// Removes a file or symlink (not a directory).
bool RemoveFile(std::string const& path);
uint32_t EffectiveUserId();

// Forks the calling process; the child runs `body` and exits at once with its result (no
// destructors, no atexit handlers). Waits up to timeout_ms for the child (killing it when it
// overruns) and returns its exit code, -1 on a time-out, or -2 when fork is unavailable (always
// on Windows) or failed. The child inherits every descriptor and mapping of the parent, which is
// what tests of inherited kernel objects need; it must only use the layer and plain memory.
int RunInForkedChild(std::function<int()> const& body, uint32_t timeout_ms);

}  // namespace proc
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_PROC_PROCESS_H_
