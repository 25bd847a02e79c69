// The event-loop example (Linux) as a user runs it: started with its output on a pipe, fed a
// FIFO element and a status from this process, stopped with SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "ipcblocks/fifo.h"
#include "ipcblocks/status.h"
#include "support/child.h"

extern char** environ;

namespace ipcb {
namespace {

constexpr uint64_t kBoundMs = 20000;

std::string Example() {
  std::string self = proc::SelfPath();
  return self.substr(0, self.find_last_of('/') + 1) + "example_event_loop";
}

// The example's process with its standard output on a pipe.
class Loop {
 public:
  explicit Loop(std::string const& name) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string const path = Example();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(name.c_str()), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  Loop(Loop const&) = delete;
  Loop& operator=(Loop const&) = delete;
  ~Loop() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string const& output() const { return text_; }

  // Reads until the output holds `line` as a whole line, or until end of output or the bound.
  bool WaitForLine(std::string const& line) {
    uint64_t const end = proc::MonotonicMicros() + kBoundMs * 1000;
    for (;;) {
      if (("\n" + text_).find("\n" + line + "\n") != std::string::npos) return true;
      uint64_t const now = proc::MonotonicMicros();
      if (now >= end || !ReadSome(static_cast<int>((end - now) / 1000) + 1)) return false;
    }
  }

  // Reads to the end of the output and reaps the process; its exit code, -1 past the bound.
  int WaitExit() {
    uint64_t const end = proc::MonotonicMicros() + kBoundMs * 1000;
    while (proc::MonotonicMicros() < end &&
           ReadSome(static_cast<int>((end - proc::MonotonicMicros()) / 1000) + 1)) {
    }
    for (;;) {
      int status = 0;
      pid_t const r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (proc::MonotonicMicros() >= end) return -1;
      proc::SleepMs(5);
    }
  }

 private:
  // False at the end of the output or when nothing came within ms.
  bool ReadSome(int ms) {
    pollfd p{out_, POLLIN, 0};
    int const r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    char buf[512];
    ssize_t const n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string text_;
};

TEST(EventLoopExample, PrintsWhatArrivesAndStopsOnSigint) {
  std::string name = test::UniqueName("ex_loop");
  Loop loop(name);
  ASSERT_TRUE(loop.started()) << Example();
  ASSERT_TRUE(loop.WaitForLine("ready")) << loop.output();

  {
    CIPCCircularFifo fifo(&name[0], 5000);
    uint32_t values[2] = {41, 42};
    ASSERT_EQ(1UL, fifo.Push(values, 2));
  }
  EXPECT_TRUE(loop.WaitForLine("fifo: 42")) << loop.output();
  unsigned long rc = 0;
  {
    CStatus status(&name[0], 5000, &rc);
    ASSERT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_OK), rc);
    uint32_t value = 7;
    ASSERT_EQ(1UL, status.SetStatus(&value, sizeof value));
  }
  EXPECT_TRUE(loop.WaitForLine("status: 7")) << loop.output();

  loop.Signal(SIGINT);
  EXPECT_EQ(0, loop.WaitExit()) << loop.output();
  // Everything it printed, in order: the two elements, the status, then the stop. The
  // destruction of this process's status object may signal once more, so a second status
  // line is allowed before the stop.
  std::string const out = loop.output();
  EXPECT_EQ(0u, out.find("ready\nfifo: 41\nfifo: 42\nstatus: 7\n")) << out;
  EXPECT_EQ(out.size() - 8, out.rfind("stopped\n")) << out;
}

TEST(EventLoopExample, WrongUsageExitsWithTwo) {
  proc::Child c = proc::Spawn(Example(), {});
  EXPECT_EQ(2, test::WaitExit(c));
}

}  // namespace
}  // namespace ipcb
