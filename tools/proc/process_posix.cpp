/*
 * Implements the process helpers with POSIX and Linux calls: starting and reaping children,
 * clocks, environment access, signal noise and file inspection. Child::Wait and RunInForkedChild
 * both poll waitpid without blocking, sleep a millisecond between tries and measure their limit on
 * the monotonic clock. SignalNoise runs a thread that shares a heap-allocated State with its
 * owner, so the thread must be joined before that state is freed.
 */
#include "proc/process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace ipcb {
namespace proc {

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  handle_ = other.handle_;
  pid_ = other.pid_;
  reaped_ = other.reaped_;
  exit_code_ = other.exit_code_;
  other.handle_ = 0;
  other.pid_ = 0;
  return *this;
}

Child::~Child() = default;

// The loop is skipped once the child has been reaped, and later calls answer from the stored exit
// code, because a pid can be waited for only once. A timeout of 0 polls once and returns false if
// the child still runs.
bool Child::Wait(uint32_t timeout_ms, int* exit_code) {
  if (!handle_) return false;
  uint64_t const start = MonotonicMicros();
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    if (r == static_cast<pid_t>(handle_)) {
      reaped_ = true;
      // A child killed by SIGKILL, signal 9, reports 128 + 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status)
                                     : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
      break;
    }
    // An interrupted call is no failure: it goes on to the time check and polls again.
    if (r < 0 && errno != EINTR) return false;
    if (timeout_ms != 0xFFFFFFFFu && MonotonicMicros() - start >= uint64_t{timeout_ms} * 1000) {
      return false;
    }
    SleepMs(1);
  }
  if (exit_code) *exit_code = exit_code_;
  return true;
}

bool Child::Kill() {
  // After reaping, the kernel may give the pid to another process, so no signal may be sent to it.
  if (!handle_ || reaped_) return false;
  ::kill(static_cast<pid_t>(handle_), SIGKILL);
  return Wait(0xFFFFFFFFu, nullptr);
}

Child Spawn(std::string const& program, std::vector<std::string> const& args) {
  // The pointers borrow from program and args, which live through the call; the closing null ends
  // the list as posix_spawn requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  Child c;
  // posix_spawn returns an error number, 0 for success. On failure c still has handle 0 and is
  // therefore invalid.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return c;
  c.handle_ = static_cast<uintptr_t>(pid);
  c.pid_ = static_cast<uint32_t>(pid);
  return c;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }
// This is the kernel's thread id, the number that tgkill in SignalNoise::Start expects.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }
void ExitNow(int code) { ::_exit(code); }

void SleepMs(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep stores the remaining time back into ts, so a sleep cut short by a signal resumes
  // instead of starting over.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint64_t MonotonicMicros() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 3 s and 2500 ns give 3000002; the rest below a microsecond is cut off.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

unsigned CpuCount() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown; callers get at least 1.
  return n ? n : 1;
}

std::string GetEnv(char const* name) {
  char const* v = std::getenv(name);
  // A variable set to an empty value looks the same as an unset one.
  return v ? std::string(v) : std::string();
}

bool SetEnv(char const* name, char const* value) {
  return (value ? ::setenv(name, value, 1) : ::unsetenv(name)) == 0;
}

bool IsWindows() { return false; }

namespace {
// An empty handler is needed: ignoring the signal would interrupt nothing, and its default action
// would end the process.
void IgnoreSignal(int) {}
}  // namespace

struct SignalNoise::State {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread thread;
};

bool SignalNoise::Start(uint32_t thread_id, uint32_t period_us) {
  // Ends an earlier run first, so that one object never has two threads.
  Stop();
  struct sigaction sa;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted calls see EINTR
  sa.sa_handler = IgnoreSignal;
  if (::sigaction(SIGUSR2, &sa, nullptr) != 0) return false;
  state_ = new State;
  State* st = state_;
  pid_t const pid = ::getpid();
  st->thread = std::thread([st, pid, thread_id, period_us] {
    while (!st->stop.load()) {
      // tgkill reaches exactly this thread, whereas a signal to the process could land on any.
      // Only successful sends are counted.
      if (::syscall(SYS_tgkill, pid, static_cast<pid_t>(thread_id), SIGUSR2) == 0) {
        st->sent.fetch_add(1);
      }
      struct timespec ts;
      ts.tv_sec = static_cast<time_t>(period_us / 1000000u);
      // A period of 1500000 us becomes 1 s and 500000000 ns, which keeps tv_nsec below one second
      // as nanosleep demands.
      ts.tv_nsec = static_cast<long>(period_us % 1000000u) * 1000L;
      ::nanosleep(&ts, nullptr);
    }
  });
  return true;
}

void SignalNoise::Stop() {
  if (!state_) return;
  state_->stop = true;
  // The thread looks at stop only between sleeps, so the join can take about one period. The
  // handler stays installed, so a signal still pending does no harm.
  state_->thread.join();
  delete state_;
  state_ = nullptr;
}

uint64_t SignalNoise::sent() const { return state_ ? state_->sent.load() : 0; }

bool GetPathInfo(std::string const& path, PathInfo* info) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  info->mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->uid = static_cast<uint32_t>(st.st_uid);
  info->inode = static_cast<uint64_t>(st.st_ino);
  info->size = static_cast<uint64_t>(st.st_size);
  info->is_directory = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->is_symlink = S_ISLNK(st.st_mode);
  return true;
}

bool ListDirectory(std::string const& path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  // The caller's list is cleared only once the directory is open; a failed open leaves it as it
  // was.
  names->clear();
  while (struct dirent* e = ::readdir(dir)) {
    std::string const n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(dir);
  return true;
}

bool CreateSymlink(std::string const& target, std::string const& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool RemoveFile(std::string const& path) { return ::unlink(path.c_str()) == 0; }

uint32_t EffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }

int RunInForkedChild(std::function<int()> const& body, uint32_t timeout_ms) {
  pid_t const pid = ::fork();
  if (pid < 0) return -2;
  // The child must not return into the caller's code. Only the low 8 bits of the result survive,
  // so 256 arrives as 0.
  if (pid == 0) ::_exit(body());
  uint64_t const start = MonotonicMicros();
  for (;;) {
    int status = 0;
    pid_t const r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status)
                               : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
    }
    if (r < 0 && errno != EINTR) return -2;
    // Unlike in Child::Wait, 0xFFFFFFFF is an ordinary limit here, about 49.7 days.
    if (MonotonicMicros() - start >= uint64_t{timeout_ms} * 1000) {
      ::kill(pid, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught; it reaps the child so that no zombie
      // remains.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    SleepMs(1);
  }
}

}  // namespace proc
}  // namespace ipcb
