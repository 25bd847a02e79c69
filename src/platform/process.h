// Process and thread helpers for the tests, the tools and the log service.
//
// Not part of the library's API: this is a small static library (ipcblocks_proc) that test
// programs and tools link. It exists so that no file outside src/platform/ needs an OS #ifdef.
// Child processes are started by running a program again with arguments (no fork), so the same
// test code runs on Linux and under Wine.
#ifndef IPCBLOCKS_SRC_PLATFORM_PROCESS_H_
#define IPCBLOCKS_SRC_PLATFORM_PROCESS_H_

#include <cstdint>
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

}  // namespace proc
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_PROCESS_H_
