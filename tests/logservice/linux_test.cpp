// The Linux entry path: ids kept per process and thread must be taken again after fork, an
// entry allocates nothing, and an entry lock left locked by an earlier boot of the machine does
// not block the log for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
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

// The lock file's entry lock: 64 bytes into the record, its mutex 64 bytes into the lock (see
// src/logservice). Maps the lock file of `path` and gives the mutex.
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
  pthread_mutex_t* mutex() const { return reinterpret_cast<pthread_mutex_t*>(bytes() + 128); }
  int fd = -1;
  void* p = MAP_FAILED;
};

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
// "held" with nobody left to release it (the kernel frees a robust mutex only when its holder
// exits). The lock records the boot it was set up in, so the first LogCreate after the reboot
// sets it up afresh; a writer must not block for ever. Made here by copying the bytes of a held
// lock back over the released one, and setting the recorded boot to one that is not this one.
TEST_F(LogLinux, LockHeldWhenTheMachineWentDownIsSetUpAgain) {
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, h);
  ASSERT_EQ(1u, Log(h, "T", "before"));
  ASSERT_EQ(1u, LogDestroy(h));
  {
    MappedLock lock(path_);
    ASSERT_NE(MAP_FAILED, lock.p);
    unsigned char held[64];
    std::thread([&] {
      ASSERT_EQ(0, ::pthread_mutex_lock(lock.mutex()));
      std::memcpy(held, lock.mutex(), sizeof held);
      ASSERT_EQ(0, ::pthread_mutex_unlock(lock.mutex()));
    }).join();
    std::memcpy(lock.mutex(), held, sizeof held);
    lock.bytes()[64] ^= 1;  // the first digit of the recorded boot id
  }
  EXPECT_EQ(0, ipcb::test::RunRole("log_one", {path_}, 20000));
  std::vector<Entry> const e = Entries();
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ("after the reboot", e[1].text);
}

}  // namespace
