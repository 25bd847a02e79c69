// The Linux entry path: ids kept per process and thread must be taken again after fork, an
// entry allocates nothing, and the entry lock: one left locked by an earlier boot of the machine
// does not block the log for ever, one whose holder's process ended is taken over; a holder that
// never lets go (stopped, or a lock that names a live process) costs the others only their wait;
// files at the log's names that are not ours are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
// otherwise seem to hold it) takes the lock over. The child is held inside its entry by the test
// seam that keeps the lock after an entry (read when its handle is made).
TEST_F(LogLinux, ForkedChildKilledHoldingTheLockLeavesItsOwnPid) {
#if !defined(IPCBLOCKS_FAULT_INJECTION)
  GTEST_SKIP() << "needs the test seams (IPCBLOCKS_FAULT_INJECTION)";
#else
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, h);
  ASSERT_EQ(0, ::setenv("IPCB_LOG_FAULT_HOLD_MS", "60000", 1));
  uint32_t const to_keep = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ::unsetenv("IPCB_LOG_FAULT_HOLD_MS");
  ASSERT_NE(0u, to_keep);
  ASSERT_EQ(1u, Log(h, "T", "parent"));
  MappedLock lock(path_);
  ASSERT_NE(MAP_FAILED, lock.p);
  pid_t const child = ::fork();
  if (child == 0) ::_exit(Log(to_keep, "T", "child keeps the lock") == 1 ? 0 : 1);
  ASSERT_GT(child, 0);
  bool const inside = ipcb::test::WaitUntil(  // its entry is written: it keeps the lock
      [&] { return ReadAll(path_).find("child keeps the lock") != std::string::npos; });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(inside);
  uint32_t const w = lock.word().load();
  EXPECT_EQ(kHeld, w & kHeld);
  EXPECT_EQ(static_cast<uint32_t>(child), w & 0x3FFFFFFFu);
  EXPECT_EQ(1, LogWithin(h, lock, 10000, "parent again")) << "not taken over within 10 s";
  EXPECT_EQ(1u, LogDestroy(to_keep));
  EXPECT_EQ(1u, LogDestroy(h));
  std::vector<Entry> const e = Entries();
  ASSERT_EQ(3u, e.size());
  EXPECT_EQ("parent again", e[2].text);
#endif
}

}  // namespace

// ---- writers that never let go, and files that are not ours ----

namespace {

constexpr uint32_t kWaitMs = 300;
// A bound on a call that must not hang, generous for a loaded machine: the wait, and a second.
constexpr uint64_t kCallBoundUs = (kWaitMs + 1000) * 1000u;

uint64_t NowUs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// What a writer saw while the lock was held by a stopped writer.
struct Stalled {
  int busy = 0;          // calls that returned 0 with LOG_ERR_BUSY
  int other = 0;         // calls that returned anything else
  uint64_t slowest = 0;  // the longest call, in microseconds
};

// Calls Log on `h` until `until_us`, timing each call.
Stalled LogWhileStalled(uint32_t h, uint64_t until_us) {
  Stalled s;
  while (NowUs() < until_us) {
    uint64_t const t0 = NowUs();
    uint32_t const r = Log(h, "T", "while stalled");
    uint64_t const took = NowUs() - t0;
    if (took > s.slowest) s.slowest = took;
    if (r == 0 && LogLastError() == LOG_ERR_BUSY) {
      ++s.busy;
    } else {
      ++s.other;
    }
  }
  return s;
}

// The count in the notice "<n> entr... not written" of the entry line `e`, or -1.
int NoticeCount(Entry const& e) {
  if (e.type != "LOG") return -1;
  return std::atoi(e.text.c_str());
}

}  // namespace

// A writer stopped with SIGSTOP while it holds the log's lock (inside its entry: held there by
// the test seam that keeps the lock after an entry, then stopped) must cost the other
// writers, threads here and other processes, no more than their wait per call; each call then
// reports LOG_ERR_BUSY and writes nothing, and once the writer goes on, every handle's next
// entry is preceded by the notice of how many it could not write. Nothing is written without the
// lock: the stopped writer's own entry stays whole.
TEST_F(LogLinux, StoppedWriterCostsOtherWritersOnlyTheirWait) {
#if !defined(IPCBLOCKS_FAULT_INJECTION)
  GTEST_SKIP() << "needs the test seams (IPCBLOCKS_FAULT_INJECTION)";
#else
  std::string const big(1 << 20, 'x');
  pid_t const stuck = ::fork();
  if (stuck == 0) {
    // Keeps the lock 3 s after its entry, most of it stopped; long past the stop on a loaded
    // machine, and it stays stopped until the others are done.
    ::setenv("IPCB_LOG_FAULT_HOLD_MS", "3000", 1);
    uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
    ::_exit(h != 0 && Log(h, "BIG", big.c_str()) == 1 ? 0 : 1);
  }
  ASSERT_GT(stuck, 0);
  bool const inside = ipcb::test::WaitUntil([&] {  // its entry is written: it keeps the lock
    std::error_code ec;
    return fs::file_size(path_, ec) > big.size() && !ec;
  });
  ::kill(stuck, SIGSTOP);
  struct Resume {
    pid_t pid;
    int code = -1;
    void Go() {
      if (pid <= 0) return;
      ::kill(pid, SIGCONT);
      code = WaitChild(pid);
      pid = -1;
    }
    ~Resume() { Go(); }
  } resume{stuck};
  ASSERT_TRUE(inside);

  uint64_t const until = NowUs() + 2000 * 1000u;  // the writer stays stopped for 2 s
  int go[2], done[2];
  ASSERT_EQ(0, ::pipe(go));
  ASSERT_EQ(0, ::pipe(done));
  std::vector<pid_t> others;
  for (int p = 0; p < 2; ++p) {
    pid_t const c = ::fork();
    if (c == 0) {
      ::close(go[1]);
      uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
      if (h == 0) ::_exit(10);
      Stalled const s = LogWhileStalled(h, until);
      if (::write(done[1], "d", 1) != 1) ::_exit(14);
      char c1;
      if (::read(go[0], &c1, 1) != 1) ::_exit(11);  // the stopped writer has finished
      if (Log(h, "T", "after") != 1) ::_exit(12);
      ::_exit(s.busy > 0 && s.other == 0 && s.slowest < kCallBoundUs ? 0 : 13);
    }
    ASSERT_GT(c, 0);
    others.push_back(c);
  }
  ::close(go[0]);
  ::close(done[1]);

  // Here: two threads on one handle (the handle's own turn counts into the wait) and one with a
  // handle of its own.
  uint32_t const shared = LogCreate(&path_[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
  uint32_t const own = LogCreate(&path_[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
  ASSERT_NE(0u, shared);
  ASSERT_NE(0u, own);
  Stalled seen[3];
  {
    std::vector<std::thread> pool;
    uint32_t const handles[3] = {shared, shared, own};
    for (int t = 0; t < 3; ++t) {
      pool.emplace_back([&, t] { seen[t] = LogWhileStalled(handles[t], until); });
    }
    for (auto& th : pool) th.join();
  }
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GT(seen[t].busy, 0);
    EXPECT_EQ(0, seen[t].other) << "a call succeeded or failed otherwise while the lock was held";
    EXPECT_LT(seen[t].slowest, kCallBoundUs) << "a Log call overran its wait";
  }

  // Only once no call of the others is under way may the stopped writer go on.
  char d[2];
  for (size_t got = 0; got < 2;) {
    ssize_t const n = ::read(done[0], d, 2 - got);
    ASSERT_GT(n, 0) << "a writer process ended early";
    got += static_cast<size_t>(n);
  }
  ::close(done[0]);
  resume.Go();
  EXPECT_EQ(0, resume.code) << "the stopped writer's own entry";
  ASSERT_EQ(2, ::write(go[1], "gg", 2));
  ::close(go[1]);
  for (pid_t c : others) EXPECT_EQ(0, WaitChild(c));
  EXPECT_EQ(1u, Log(shared, "T", "after"));
  EXPECT_EQ(1u, Log(own, "T", "after"));
  EXPECT_EQ(1u, LogDestroy(shared));
  EXPECT_EQ(1u, LogDestroy(own));

  // Every line a whole entry; the big one first and whole; per writer, one notice right before
  // its "after", with its count of refused calls.
  std::vector<Entry> const e = Entries();
  ASSERT_EQ(1u + 2 * 4, e.size());
  EXPECT_EQ("BIG", e[0].type);
  EXPECT_TRUE(e[0].text == big);
  std::map<uint32_t, int> notices;  // pid -> notice count seen before its "after"
  int const here = seen[0].busy + seen[1].busy;
  for (size_t i = 1; i + 1 < e.size(); ++i) {
    if (e[i].type != "LOG") continue;
    EXPECT_EQ("after", e[i + 1].text);
    EXPECT_EQ(e[i].pid, e[i + 1].pid);
    int const n = NoticeCount(e[i]);
    EXPECT_GT(n, 0) << e[i].text;
    if (e[i].pid == static_cast<uint32_t>(::getpid())) {
      EXPECT_TRUE(n == here || n == seen[2].busy) << n << ": " << e[i].text;
    }
    ++notices[e[i].pid];
  }
  EXPECT_EQ(3u, notices.size()) << "a notice per writer process";
  EXPECT_EQ(2, notices[static_cast<uint32_t>(::getpid())]) << "one per handle";
#endif
}

// A writer whose standard error is a pipe that nobody empties (LOG_FLAG_STDERR) blocks in its own
// copy of the entry, which it makes after the lock: the other writers go on meanwhile.
TEST_F(LogLinux, WriterBlockedInItsStderrCopyHoldsNoOne) {
  int err[2];
  ASSERT_EQ(0, ::pipe(err));
  std::string const big(1 << 20, 'x');
  pid_t const child = ::fork();
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, LOG_FLAG_STDERR);
    ::_exit(h != 0 && Log(h, "BIG", big.c_str()) == 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(err[1]);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  bool const inside = Readable(err[0]);  // its copy has begun, and the pipe is full
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
  EXPECT_NE(0u, h);
  EXPECT_EQ(1u, Log(h, "T", "while it copies")) << LogErrorText(LogLastError());
  ::fcntl(err[0], F_SETFL, 0);
  char buf[65536];
  while (::read(err[0], buf, sizeof buf) > 0) {
  }
  ::close(err[0]);
  EXPECT_EQ(0, WaitChild(child));
  ASSERT_TRUE(inside);
  EXPECT_EQ(1u, LogDestroy(h));
  std::vector<Entry> const e = Entries();
  ASSERT_EQ(2u, e.size());
  EXPECT_TRUE(e[0].text == big);
  EXPECT_EQ("while it copies", e[1].text);
}

namespace {

constexpr uid_t kOtherUid = 54321;  // no user of this machine

// What a squatter leaves at one of the log's names, made by the test in its own directory.
enum class Squat {
  kLogSymlink,          // <path> a symbolic link to the bait
  kLogDanglingSymlink,  // <path> a symbolic link to a file that does not exist yet
  kLockSymlink,         // <path>.lock a symbolic link to the bait
  kLogHardLink,         // <path> another name of the bait
  kLogFifo,             // <path> a FIFO (an open must not block on it)
  kLockWorldWritable,   // <path>.lock ours, but every user may write it
  kLockOtherUser,       // <path>.lock another user's, saying "held by pid 1"
  kLogOtherUser,        // <path> another user's
  kOtherUsersDir,       // <path> and its directory another user's: that user shares the log
};

struct SquatCase {
  char const* label;
  Squat squat;
  bool needs_root;  // chown to another user
  uint32_t code;    // LogLastError of LogCreate, LOG_OK when it is accepted
};
void PrintTo(SquatCase const& c, std::ostream* os) { *os << c.label; }

class LogRefuses : public LogLinux, public ::testing::WithParamInterface<SquatCase> {};

// Whatever is not ours at the log's names is refused with its own code, at once (no wait for a
// lock it claims is held), and the file the squatter chose is left exactly as it was.
TEST_P(LogRefuses, WhatIsNotOurs) {
  SquatCase const& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user (chown)";
  }
  std::string const bait = (dir_ / "bait").string();
  std::string const bait_text = "the squatter's own file\n";
  { std::ofstream(bait, std::ios::binary) << bait_text; }
  std::string const lock = path_ + ".lock";
  std::string const nowhere = (dir_ / "made-by-the-victim").string();
  std::string path = path_;
  switch (c.squat) {
    case Squat::kLogSymlink:
      ASSERT_EQ(0, ::symlink(bait.c_str(), path_.c_str()));
      break;
    case Squat::kLogDanglingSymlink:
      ASSERT_EQ(0, ::symlink(nowhere.c_str(), path_.c_str()));
      break;
    case Squat::kLockSymlink:
      ASSERT_EQ(0, ::symlink(bait.c_str(), lock.c_str()));
      break;
    case Squat::kLogHardLink:
      ASSERT_EQ(0, ::link(bait.c_str(), path_.c_str()));
      break;
    case Squat::kLogFifo:
      ASSERT_EQ(0, ::mkfifo(path_.c_str(), 0644));
      break;
    case Squat::kLockWorldWritable:
    case Squat::kLockOtherUser: {
      // A record that says "held by pid 1" (a live process that will never let go), set up in
      // this boot, as a squatter would leave it.
      uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
      ASSERT_NE(0u, h);
      ASSERT_EQ(1u, LogDestroy(h));
      {
        MappedLock held(path_);
        ASSERT_NE(MAP_FAILED, held.p);
        held.SetHolder(1, 0);
      }
      ASSERT_EQ(0, ::chmod(lock.c_str(), c.squat == Squat::kLockOtherUser ? 0644 : 0666));
      if (c.squat == Squat::kLockOtherUser) {
        ASSERT_EQ(0, ::chown(lock.c_str(), kOtherUid, kOtherUid));
      }
      break;
    }
    case Squat::kLogOtherUser:
      ASSERT_EQ(0, ::rename(bait.c_str(), path_.c_str()));
      ASSERT_EQ(0, ::chown(path_.c_str(), kOtherUid, kOtherUid));
      break;
    case Squat::kOtherUsersDir: {
      fs::path const shared = dir_ / "shared";
      fs::create_directory(shared);
      path = (shared / "app.log").string();
      ASSERT_EQ(0, ::rename(bait.c_str(), path.c_str()));
      ASSERT_EQ(0, ::chown(path.c_str(), kOtherUid, kOtherUid));
      ASSERT_EQ(0, ::chown(shared.c_str(), kOtherUid, kOtherUid));
      break;
    }
  }
  // The file the squatter chose, which must stay as it is.
  std::string watched = bait;
  if (c.squat == Squat::kLockWorldWritable || c.squat == Squat::kLockOtherUser) watched = lock;
  if (c.squat == Squat::kLogOtherUser) watched = path_;
  std::string const before = c.squat == Squat::kLogFifo ? "" : ReadAll(watched);

  uint64_t const t0 = NowUs();
  uint32_t const h = LogCreate(&path[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
  uint64_t const took = NowUs() - t0;
  EXPECT_EQ(c.code, LogLastError()) << LogErrorText(LogLastError());
  if (c.code == LOG_OK) {
    ASSERT_NE(0u, h);
    EXPECT_EQ(1u, Log(h, "T", "shared"));
    EXPECT_EQ(1u, LogDestroy(h));
    bool newline = false;
    std::vector<std::string> const lines = SplitLines(ReadAll(path), &newline);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(bait_text, lines[0] + "\n");
    return;
  }
  EXPECT_EQ(0u, h);
  if (h != 0) {  // what a service that let it through would write
    Log(h, "T", "to the squatter");
    LogDestroy(h);
  }
  EXPECT_LT(took, kWaitMs * 1000u) << "refused only after waiting for the lock";
  if (c.squat != Squat::kLogFifo) {
    EXPECT_TRUE(before == ReadAll(watched)) << "written where the squatter chose: " << watched;
  }
  EXPECT_FALSE(fs::exists(nowhere)) << "created where the squatter chose";
}

INSTANTIATE_TEST_SUITE_P(
    Squats, LogRefuses,
    ::testing::Values(
        SquatCase{"LogSymlink", Squat::kLogSymlink, false, LOG_ERR_SYMLINK},
        SquatCase{"LogDanglingSymlink", Squat::kLogDanglingSymlink, false, LOG_ERR_SYMLINK},
        SquatCase{"LockSymlink", Squat::kLockSymlink, false, LOG_ERR_SYMLINK},
        SquatCase{"LogHardLink", Squat::kLogHardLink, false, LOG_ERR_NOT_FILE},
        SquatCase{"LogFifo", Squat::kLogFifo, false, LOG_ERR_NOT_FILE},
        SquatCase{"LockWorldWritable", Squat::kLockWorldWritable, false, LOG_ERR_MODE},
        SquatCase{"LockOtherUser", Squat::kLockOtherUser, true, LOG_ERR_OWNER},
        SquatCase{"LogOtherUser", Squat::kLogOtherUser, true, LOG_ERR_OWNER},
        SquatCase{"OtherUsersDirectory", Squat::kOtherUsersDir, true, LOG_OK}),
    [](::testing::TestParamInfo<SquatCase> const& p) { return p.param.label; });

// A symbolic link put at <path> after another writer's rotation (between its rename and this
// writer's reopen) is refused by the reopen too, and written through once it is gone.
TEST_F(LogLinux, LinkPutAtThePathAfterARotationIsRefused) {
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, h);
  ASSERT_EQ(1u, Log(h, "T", "before"));
  std::string const bait = (dir_ / "bait").string();
  { std::ofstream(bait, std::ios::binary) << "bait\n"; }
  ASSERT_EQ(0, ::rename(path_.c_str(), (path_ + ".1").c_str()));
  ASSERT_EQ(0, ::symlink(bait.c_str(), path_.c_str()));
  {
    MappedLock lock(path_);
    ASSERT_NE(MAP_FAILED, lock.p);
    lock.bytes()[0] += 1;  // the rotation count, as the rotating writer bumps it
  }
  EXPECT_EQ(0u, Log(h, "T", "refused"));
  EXPECT_EQ(LOG_ERR_SYMLINK, LogLastError());
  EXPECT_EQ("bait\n", ReadAll(bait));
  ASSERT_EQ(0, ::unlink(path_.c_str()));
  EXPECT_EQ(1u, Log(h, "T", "after"));
  EXPECT_EQ(LOG_OK, LogLastError());
  EXPECT_EQ(1u, LogDestroy(h));
  std::vector<Entry> const e = Entries();
  ASSERT_EQ(1u, e.size());
  EXPECT_EQ("after", e[0].text);
}

// The log's lock held by someone who does not let go: flock held on the lock file (LogCreate
// takes it), or the entry lock's word saying "held" by a live process that never took it
// (pid 1). Each costs the call its wait and is reported as LOG_ERR_BUSY; a hold that ends within
// the wait is waited for.
struct BusyCase {
  char const* label;
  bool flock_held;      // else the entry lock's word
  uint32_t release_ms;  // the holder lets go after this; 0: never
};
void PrintTo(BusyCase const& c, std::ostream* os) { *os << c.label; }

class LogBusy : public LogLinux, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(LogBusy, CostsOnlyTheWait) {
  BusyCase const& c = GetParam();
  uint32_t const first = LogCreate(&path_[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
  ASSERT_NE(0u, first);
  ASSERT_EQ(1u, Log(first, "T", "before"));
  MappedLock lock(path_);
  ASSERT_NE(MAP_FAILED, lock.p);
  int const other = ::open((path_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_LE(0, other);
  if (c.flock_held) {
    ASSERT_EQ(0, ::flock(other, LOCK_EX));
  } else {
    lock.SetHolder(1, 0);
  }
  std::thread release;
  if (c.release_ms != 0) {
    release = std::thread([&] {
      ::usleep(c.release_ms * 1000);
      if (c.flock_held) {
        ::flock(other, LOCK_UN);
      } else {
        lock.word().store(0);
      }
    });
  }
  uint64_t const t0 = NowUs();
  uint32_t const r = c.flock_held ? LogCreate(&path_[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs))
                                  : Log(first, "T", "busy");
  uint32_t const code = LogLastError();
  uint64_t const took = NowUs() - t0;
  if (release.joinable()) release.join();
  EXPECT_LT(took, kCallBoundUs);
  if (c.release_ms == 0) {
    EXPECT_EQ(0u, r);
    EXPECT_EQ(LOG_ERR_BUSY, code) << LogErrorText(code);
    lock.word().store(0);
    ::flock(other, LOCK_UN);
  } else {
    EXPECT_NE(0u, r);
    EXPECT_EQ(LOG_OK, code) << LogErrorText(code);
    if (c.flock_held) {
      EXPECT_EQ(1u, LogDestroy(r));
    }
  }
  ::close(other);
  EXPECT_EQ(1u, LogDestroy(first));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LogBusy,
    ::testing::Values(BusyCase{"FlockNeverReleased", true, 0},
                      BusyCase{"FlockReleasedWithinTheWait", true, kWaitMs / 3},
                      BusyCase{"HeldByPid1", false, 0},
                      BusyCase{"HeldByPid1ReleasedWithinTheWait", false, kWaitMs / 3}),
    [](::testing::TestParamInfo<BusyCase> const& p) { return p.param.label; });

}  // namespace
