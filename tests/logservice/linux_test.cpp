// The Linux entry path: ids kept per process and thread must be taken again after fork, an
// entry allocates nothing, and the entry lock: one left locked by an earlier boot of the machine
// does not block the log for ever, one whose holder's process ended is taken over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/logservice.h"
#include "log_lines.h"
#include "support/child.h"

// Counts this thread's allocations through operator new (the log service is C++; its C library
// calls on the entry path do not allocate).
namespace {
thread_local long t_news = 0;
}

// GCC pairs the inlined replacement new with the free below and warns of a mismatch that is not
// one: both replacements go to malloc and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  ++t_news;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using ipcb::test::Entry;
using ipcb::test::Parse;
using ipcb::test::ReadAll;
using ipcb::test::SplitLines;

class LogLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ipcb::test::UniqueName("loglinux");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    path_ = (dir_ / "app.log").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<Entry> Entries() const {
    bool newline = false;
    std::vector<Entry> out;
    for (std::string const& line : SplitLines(ReadAll(path_), &newline)) {
      Entry e;
      EXPECT_TRUE(Parse(line, &e)) << line;
      out.push_back(e);
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
};

uint32_t Tid() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Waits at most 10 s for a forked child; kills it when it is still there. Its exit code, or -1.
int WaitChild(pid_t pid) {
  for (int i = 0; i < 10000; ++i) {
    int status = 0;
    pid_t const r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A thread that has logged (so its ids are known) forks; the child's entry carries the child's
// process id, and its thread id is that of the child's only thread (equal to its process id).
// Forking from a second thread matters: there the parent's thread id differs from every id the
// child may write.
TEST_F(LogLinux, ForkedChildWritesItsOwnIds) {
  for (bool from_second_thread : {false, true}) {
    SCOPED_TRACE(from_second_thread ? "from a second thread" : "from the main thread");
    std::error_code ec;
    fs::remove(path_, ec);
    uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
    ASSERT_NE(0u, h);
    pid_t child = -1;
    uint32_t parent_tid = 0;
    auto fork_after_logging = [&] {
      parent_tid = Tid();
      if (Log(h, "T", "parent") != 1) return;
      child = ::fork();
      if (child == 0) ::_exit(Log(h, "T", "child") == 1 ? 0 : 1);
    };
    if (from_second_thread) {
      std::thread(fork_after_logging).join();
    } else {
      fork_after_logging();
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(0, WaitChild(child));
    EXPECT_EQ(1u, Log(h, "T", "parent again"));
    EXPECT_EQ(1u, LogDestroy(h));

    std::vector<Entry> const e = Entries();
    ASSERT_EQ(3u, e.size());
    EXPECT_EQ("parent", e[0].text);
    EXPECT_EQ(static_cast<uint32_t>(::getpid()), e[0].pid);
    EXPECT_EQ(parent_tid, e[0].tid);
    EXPECT_EQ("child", e[1].text);
    EXPECT_EQ(static_cast<uint32_t>(child), e[1].pid);
    EXPECT_EQ(static_cast<uint32_t>(child), e[1].tid);
    EXPECT_EQ(static_cast<uint32_t>(::getpid()), e[2].pid);
    EXPECT_EQ(Tid(), e[2].tid);
  }
}

// Once a thread has written its first entry, later entries of ordinary size allocate nothing,
// with and without a size limit (as long as no rotation falls due).
TEST_F(LogLinux, EntriesAllocateNothing) {
  for (unsigned long max_size : {0ul, 1ul << 30}) {
    SCOPED_TRACE(max_size);
    uint32_t const h = LogCreate(&path_[0], nullptr, max_size, 2, 0);
    ASSERT_NE(0u, h);
    ASSERT_EQ(1u, Log(h, "INFO", "first"));
    long const before = t_news;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(1u, Log(h, "INFO", "request served in 678 us"));
    EXPECT_EQ(before, t_news) << "allocations in 100 entries";
    EXPECT_EQ(1u, LogDestroy(h));
  }
}

// The lock file's entry lock, 64 bytes into the record (see src/logservice): its futex word
// (0 free, kHeld | pid held) at 128, the holder's pid and start token at 132 and 136, the boot
// it was set up in at 64. Maps the lock file of `path`.
constexpr uint32_t kHeld = 0x80000000u;
struct MappedLock {
  explicit MappedLock(std::string const& path) {
    fd = ::open((path + ".lock").c_str(), O_RDWR);
    if (fd >= 0) p = ::mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ~MappedLock() {
    if (p != MAP_FAILED) ::munmap(p, 256);
    if (fd >= 0) ::close(fd);
  }
  unsigned char* bytes() const { return static_cast<unsigned char*>(p); }
  std::atomic<uint32_t>& at(size_t offset) const {
    return *reinterpret_cast<std::atomic<uint32_t>*>(bytes() + offset);
  }
  std::atomic<uint32_t>& word() const { return at(128); }
  std::atomic<uint32_t>& note_pid() const { return at(132); }
  std::atomic<uint32_t>& note_start() const { return at(136); }
  // Records `pid` (with start token `start`) as the holder, as its own LockEntry would.
  void SetHolder(uint32_t pid, uint32_t start) const {
    note_start().store(start);
    note_pid().store(pid);
    word().store(kHeld | pid);
  }
  int fd = -1;
  void* p = MAP_FAILED;
};

// Log(h) on a thread of this process, waited for at most `ms`. When it has not returned by then
// the lock is freed so that the thread can finish (a waiter looks again every 10 ms), and the
// result is -1.
int LogWithin(uint32_t h, MappedLock const& lock, int ms, char const* text = "after") {
  std::atomic<int> result{-1};
  std::thread t([&] { result = static_cast<int>(Log(h, "T", text)); });
  for (int i = 0; i < ms && result == -1; ++i) ::usleep(1000);
  int const got = result;
  if (got == -1) lock.word().store(0);
  t.join();
  return got;
}

// args: path. Opens the log and writes one entry.
IPCB_CHILD_ROLE(log_one) {
  if (args.size() != 1) return 100;
  std::string path = args[0];
  uint32_t const h = LogCreate(&path[0], nullptr, 0, 0, 0);
  if (h == 0) return 101;
  if (Log(h, "T", "after the reboot") != 1) return 102;
  return LogDestroy(h) == 1 ? 0 : 103;
}

// A machine that went down while a writer held the entry lock leaves the lock file saying
// "held" with nobody left to release it. The lock records the boot it was set up in, so the
// first LogCreate after the reboot sets it up afresh; a writer must not block for ever. Made
// here by recording this (live) process as the holder, and setting the recorded boot to one
// that is not this one.
TEST_F(LogLinux, LockHeldWhenTheMachineWentDownIsSetUpAgain) {
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, h);
  ASSERT_EQ(1u, Log(h, "T", "before"));
  ASSERT_EQ(1u, LogDestroy(h));
  {
    MappedLock lock(path_);
    ASSERT_NE(MAP_FAILED, lock.p);
    // The release left this process's start token behind.
    lock.SetHolder(static_cast<uint32_t>(::getpid()), lock.note_start().load());
    lock.bytes()[64] ^= 1;  // the first digit of the recorded boot id
  }
  EXPECT_EQ(0, ipcb::test::RunRole("log_one", {path_}, 20000));
  std::vector<Entry> const e = Entries();
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ("after the reboot", e[1].text);
}

// Waits at most 10 s for `fd` to become readable.
bool Readable(int fd) {
  for (int i = 0; i < 10000; ++i) {
    char c;
    if (::read(fd, &c, 1) == 1) return true;
    ::usleep(1000);
  }
  return false;
}

enum class Holder {
  kReaped,         // its process ended and is gone
  kZombie,         // ended, not reaped
  kPidReused,      // the pid names a live process started at another time
  kThisPidBefore,  // this process's pid, of an earlier process
  kKilledLater,    // alive (must be waited for), then killed
};

struct DeadHolderCase {
  char const* label;
  Holder holder;
};
void PrintTo(DeadHolderCase const& c, std::ostream* os) { *os << c.label; }

class LogDeadHolder : public LogLinux, public ::testing::WithParamInterface<DeadHolderCase> {};

// A writer finds the entry lock held by a process that has ended: it takes the lock over,
// within a bounded wait, and is told the holder died, so it ends the dead writer's cut line
// (this handle has already looked at the file's end, and the record's writing flag is clear:
// only the take-over makes it look again). A live holder, of this process's start time, is
// waited for. The holder is a child forked after the parent logged, whose own entry leaves its
// start token in the lock.
TEST_P(LogDeadHolder, IsTakenOverAndReported) {
  Holder const kind = GetParam().holder;
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, h);
  ASSERT_EQ(1u, Log(h, "T", "parent"));
  MappedLock lock(path_);
  ASSERT_NE(MAP_FAILED, lock.p);
  uint32_t const my_start = lock.note_start().load();

  int ready[2];
  ASSERT_EQ(0, ::pipe2(ready, O_NONBLOCK));
  bool const child_stays = kind == Holder::kPidReused || kind == Holder::kKilledLater;
  pid_t const child = ::fork();
  if (child == 0) {
    bool const ok = Log(h, "T", "child") == 1;
    (void)!::write(ready[1], "r", 1);
    if (child_stays) ::pause();
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  bool const started = Readable(ready[0]);
  ::close(ready[0]);
  uint32_t const child_start = lock.note_start().load();
  // Reaped by the end of the test, however it ends; one that stays is killed first.
  struct Reaper {
    pid_t pid;
    bool kill_first;
    int code = -1;
    void Reap() {
      if (pid <= 0) return;
      if (kill_first) ::kill(pid, SIGKILL);
      code = WaitChild(pid);
      pid = -1;
    }
    ~Reaper() { Reap(); }
  } reaper{child, child_stays};
  ASSERT_TRUE(started);
  EXPECT_NE(my_start, child_start) << "the child must note its own start token";
  if (!child_stays) {
    siginfo_t info;
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    if (kind == Holder::kReaped) {
      reaper.Reap();
      EXPECT_EQ(0, reaper.code) << "the child's entry";
    }
  }

  uint32_t const cpid = static_cast<uint32_t>(child);
  uint32_t const self = static_cast<uint32_t>(::getpid());
  switch (kind) {
    case Holder::kReaped:
    case Holder::kZombie:
    case Holder::kKilledLater:
      lock.SetHolder(cpid, child_start);
      break;
    case Holder::kPidReused:
      lock.SetHolder(cpid, child_start ^ 0x5A5Au);
      break;
    case Holder::kThisPidBefore:
      lock.SetHolder(self, my_start ^ 0x5A5Au);
      break;
  }
  {
    std::ofstream cut(path_, std::ios::binary | std::ios::app);
    cut << "2026-01-01T00:00:00.000000Z 1 1 - [T] cut sho";
  }

  if (kind == Holder::kKilledLater) {
    std::atomic<int> result{-1};
    std::thread t([&] { result = static_cast<int>(Log(h, "T", "after")); });
    ::usleep(300 * 1000);
    EXPECT_EQ(-1, result.load()) << "a live holder's lock was taken";
    ::kill(child, SIGKILL);
    for (int i = 0; i < 10000 && result == -1; ++i) ::usleep(1000);
    int const got = result;
    if (got == -1) lock.word().store(0);
    t.join();
    EXPECT_EQ(1, got) << "the lock of a killed holder was not taken over within 10 s";
  } else {
    EXPECT_EQ(1, LogWithin(h, lock, 10000)) << "not taken over within 10 s";
  }
  reaper.Reap();
  EXPECT_EQ(0u, lock.word().load()) << "released after the entry";
  EXPECT_EQ(1u, LogDestroy(h));

  bool newline = false;
  std::vector<std::string> const lines = SplitLines(ReadAll(path_), &newline);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("2026-01-01T00:00:00.000000Z 1 1 - [T] cut sho\t[truncated]", lines[2]);
  Entry e;
  ASSERT_TRUE(Parse(lines[3], &e));
  EXPECT_EQ("after", e.text);
}

INSTANTIATE_TEST_SUITE_P(Holders, LogDeadHolder,
                         ::testing::Values(DeadHolderCase{"Reaped", Holder::kReaped},
                                           DeadHolderCase{"Zombie", Holder::kZombie},
                                           DeadHolderCase{"PidReused", Holder::kPidReused},
                                           DeadHolderCase{"ThisPidBefore", Holder::kThisPidBefore},
                                           DeadHolderCase{"KilledLater", Holder::kKilledLater}),
                         [](::testing::TestParamInfo<DeadHolderCase> const& p) {
                           return p.param.label;
                         });

// A child forked after its parent logged records itself, not its parent, as the holder: killed
// while it holds the lock, it leaves its own pid in the word, and the parent (whose threads would
// otherwise seem to hold it) takes the lock over. The child is held inside its entry by a copy to
// standard error (LOG_FLAG_STDERR, made under the lock) into a pipe that nobody empties.
TEST_F(LogLinux, ForkedChildKilledHoldingTheLockLeavesItsOwnPid) {
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, h);
  uint32_t const to_stderr = LogCreate(&path_[0], nullptr, 0, 0, LOG_FLAG_STDERR);
  ASSERT_NE(0u, to_stderr);
  ASSERT_EQ(1u, Log(h, "T", "parent"));
  MappedLock lock(path_);
  ASSERT_NE(MAP_FAILED, lock.p);
  std::string const big(1 << 20, 'x');
  int err[2];
  ASSERT_EQ(0, ::pipe(err));
  pid_t const child = ::fork();
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::_exit(Log(to_stderr, "BIG", big.c_str()) == 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(err[1]);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  bool const inside = Readable(err[0]);  // its copy has begun: it holds the lock
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(err[0]);
  ASSERT_TRUE(inside);
  uint32_t const w = lock.word().load();
  EXPECT_EQ(kHeld, w & kHeld);
  EXPECT_EQ(static_cast<uint32_t>(child), w & 0x3FFFFFFFu);
  EXPECT_EQ(1, LogWithin(h, lock, 10000, "parent again")) << "not taken over within 10 s";
  EXPECT_EQ(1u, LogDestroy(to_stderr));
  EXPECT_EQ(1u, LogDestroy(h));
  std::vector<Entry> const e = Entries();
  ASSERT_EQ(3u, e.size());
  EXPECT_EQ("parent again", e[2].text);
}

}  // namespace
