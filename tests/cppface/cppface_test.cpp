// The C++ face (ipcblocks/ipcblocks.hpp) and the read-only overloads of the classic classes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/ipcblocks.hpp"
#include "proc/process.h"
#include "support/child.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using ipcb::test::UniqueName;

// The element type used by most tests here. Its size lies between the types that provoke a
// mismatch: char, std::uint16_t and std::uint32_t are smaller, Big is larger.
struct Reading {
  std::uint32_t seq;
  float celsius;
};

// Five words of four bytes, 20 bytes in all: more than a block made for Reading has per element.
struct Big {
  std::uint32_t words[5];
};

// The face_writer role pushes this many elements, and the parent uses the same number as ring
// capacity and as the end of its reading loop. Both sides must agree, or the parent waits for
// elements that never come.
constexpr int kChildCount = 200;

// ---- Error category ----

TEST(CppFaceErrors, MessagesAreTheLibraryTexts) {
  std::uint32_t const codes[] = {
      CCircularFifo::FIFO_ERR_TIMEOUT, CCircularFifo::FIFO_ERR_OVERRUN,
      CStatus::STATUS_ERR_DONT_EXIST,  CStatus::STATUS_ERR_DATA_TOO_BIG,
      CXSharedMemObject::SMO_ERR_FULL, CXSharedMemObject::SMO_ERR_NO_ITEM,
      ipcb::os::kErrorAccessDenied,    0x12345678u,
  };
  for (std::uint32_t code : codes) {
    std::error_code const ec = ipcb::make_error_code(static_cast<unsigned long>(code));
    EXPECT_EQ(&ipcb::error_category(), &ec.category());
    EXPECT_EQ(std::string(ipcb_error_text(code)), ec.message()) << std::hex << code;
  }
  // The one code whose own text is empty still says something.
  EXPECT_FALSE(ipcb::make_error_code(CCircularFifo::FIFO_ERR_INVALID_SIZE).message().empty());
  // The face's own codes have texts of their own.
  // The face's own codes are the C interface's too, with the same texts.
  EXPECT_EQ(std::string(ipcb_error_text(static_cast<std::uint32_t>(ipcb::errc::size_mismatch))),
            std::error_code(ipcb::errc::size_mismatch).message());
  EXPECT_EQ(IPCB_ERR_NOT_FOUND, static_cast<std::uint32_t>(ipcb::errc::not_found));
  EXPECT_STREQ("ipcblocks", ipcb::error_category().name());
}

// Comparing an error_code with a std::errc asks the code's category which portable condition it
// stands for. Callers can then test for a time-out without knowing which class reported it.
TEST(CppFaceErrors, CodesCompareToPortableConditions) {
  struct Case {
    unsigned long code;
    std::errc condition;
  };
  // Several rows lead to one condition on purpose: the FIFO, the status and the shared memory
  // object each have a time-out code of their own, and all three must equal std::errc::timed_out.
  Case const cases[] = {
      {CCircularFifo::FIFO_ERR_TIMEOUT, std::errc::timed_out},
      {CStatus::STATUS_ERR_TIMEOUT, std::errc::timed_out},
      {CXSharedMemObject::SMO_ERR_TIMEOUT, std::errc::timed_out},
      {CCircularFifo::FIFO_ERR_INVALID_PARAM, std::errc::invalid_argument},
      {CStatus::STATUS_ERR_INVALID_PARAM, std::errc::invalid_argument},
      {CXSharedMemObject::SMO_ERR_INVALID_PARAM, std::errc::invalid_argument},
      {static_cast<unsigned long>(ipcb::errc::size_mismatch), std::errc::invalid_argument},
      {CStatus::STATUS_ERR_DONT_EXIST, std::errc::no_such_file_or_directory},
      {CXSharedMemObject::SMO_ERR_DONT_EXIST, std::errc::no_such_file_or_directory},
      {static_cast<unsigned long>(ipcb::errc::not_found), std::errc::no_such_file_or_directory},
      {CStatus::STATUS_ERR_ALREADY_EXISTS, std::errc::file_exists},
      {CXSharedMemObject::SMO_ERR_ALREADY_EXISTS, std::errc::file_exists},
      {CCircularFifo::FIFO_ERR_MEMORY_ALLOC, std::errc::not_enough_memory},
      {ipcb::os::kErrorAccessDenied, std::errc::permission_denied},
      {CXSharedMemObject::SMO_ERR_OUT_OF_RANGE, std::errc::result_out_of_range},
  };
  for (Case const& c : cases) {
    std::error_code const ec = ipcb::make_error_code(c.code);
    EXPECT_TRUE(ec == c.condition) << std::hex << c.code << " " << ec.message();
    // The counter-check: no row maps to io_error, so a category that called everything equal would
    // fail here.
    EXPECT_FALSE(ec == std::errc::io_error) << std::hex << c.code;
  }
  // A code without a portable meaning keeps its own condition.
  std::error_code const own = ipcb::make_error_code(CXSharedMemObject::SMO_ERR_NO_ITEM);
  // With no portable meaning, the condition stays in the library's category and so equals no
  // std::errc value.
  EXPECT_EQ(&ipcb::error_category(), &own.default_error_condition().category());
}

// ---- Typed blocks refuse a block of another size ----

TEST(CppFaceTyped, EveryBlockRefusesAnotherElementSize) {
  // One name serves a FIFO, a status and a table at once, so the three kinds of block do not
  // collide. The three owners below must stay alive through the test, since the opens need
  // existing blocks.
  std::string const name = UniqueName("typed");
  std::error_code ec;
  auto fifo = ipcb::Fifo<Reading>::create(name, 8, 1s, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto status = ipcb::Status<Reading>::create(name, Reading{7, 1.5f}, 1s, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto table = ipcb::ItemTable<Reading>::create(name, 4, 1s, ec);
  ASSERT_FALSE(ec) << ec.message();

  // Smaller and larger types, and create-or-open of the FIFO with another type.
  std::error_code e0, e1, e2, e3, e4, e5;
  // Each attempt has an error code of its own, so that a later call cannot hide an earlier result
  // and the loop below can check all six.
  EXPECT_FALSE(ipcb::Fifo<std::uint16_t>::open(name, 1s, e0));
  EXPECT_FALSE(ipcb::Fifo<Big>::create(name, 8, 1s, e1));  // larger: the region is too small
  EXPECT_FALSE(ipcb::Status<std::uint32_t>::open(name, 1s, e2));
  EXPECT_FALSE(ipcb::Status<Big>::open(name, 1s, e3));
  EXPECT_FALSE(ipcb::ItemTable<char>::open(name, 1s, e4));
  EXPECT_FALSE(ipcb::ItemTable<Big>::open(name, 1s, e5));
  for (std::error_code const* e : {&e0, &e1, &e2, &e3, &e4, &e5}) {
    EXPECT_EQ(std::error_code(ipcb::errc::size_mismatch), *e) << e->message();
    EXPECT_TRUE(*e == std::errc::invalid_argument);
  }
  // The right type opens; the throwing overload throws the same code for the wrong one.
  EXPECT_TRUE(ipcb::Status<Reading>::open(name, 1s, ec)) << ec.message();
  EXPECT_TRUE(ipcb::ItemTable<Reading>::open(name, 1s, ec)) << ec.message();
  // A try block instead of EXPECT_THROW, because the code carried by the exception has to be
  // compared as well.
  try {
    ipcb::Fifo<char>::open(name, 1s);
    ADD_FAILURE() << "no exception";
  } catch (std::system_error const& x) {
    EXPECT_EQ(std::error_code(ipcb::errc::size_mismatch), x.code());
  }
}

TEST(CppFaceTyped, OpeningWhatIsNotThereSaysSo) {
  std::string const name = UniqueName("absent");
  std::error_code ec;
  EXPECT_FALSE(ipcb::Fifo<Reading>::open(name, 100ms, ec));
  EXPECT_TRUE(ec == std::errc::no_such_file_or_directory) << ec.message();
  EXPECT_FALSE(ipcb::Status<Reading>::open(name, 100ms, ec));
  EXPECT_EQ(ipcb::make_error_code(static_cast<unsigned long>(CStatus::STATUS_ERR_DONT_EXIST)), ec);
  EXPECT_FALSE(ipcb::ItemTable<Reading>::open(name, 100ms, ec));
  EXPECT_EQ(ipcb::make_error_code(CXSharedMemObject::SMO_ERR_DONT_EXIST), ec);
  // A name with a zero byte would name another block: refused.
  EXPECT_FALSE(ipcb::Fifo<Reading>::create(std::string("a\0b", 3), 4, 100ms, ec));
  EXPECT_TRUE(ec == std::errc::invalid_argument);
  EXPECT_THROW(ipcb::Status<Reading>::open(name, 100ms), std::system_error);
  // The code is the not-found one, and the thrown error names the block.
  EXPECT_FALSE(ipcb::Fifo<Reading>::open(name, 100ms, ec));
  EXPECT_EQ(std::error_code(ipcb::errc::not_found), ec);
  try {
    ipcb::Fifo<Reading>::open(name, 100ms);
    ADD_FAILURE() << "no throw";
  } catch (std::system_error const& e) {
    // system_error adds the code's text after the message.
    EXPECT_EQ(0u, std::string(e.what()).find(std::string("fifo \"") + name + "\": no such FIFO"));
  }
  try {
    ipcb::Status<Reading>::open(name, 100ms);
    ADD_FAILURE() << "no throw";
  } catch (std::system_error const& e) {
    EXPECT_EQ(0u, std::string(e.what()).find(std::string("status \"") + name +
                                             "\": no such status block"));
  }
}

TEST(CppFaceErrors, MessagesNameTheBlockOrItsKind) {
  std::error_code const gone = ipcb::errc::not_found;
  EXPECT_EQ("fifo \"readings\": no such FIFO", ipcb::error_message(gone, "fifo", "readings"));
  std::error_code const busy = ipcb::make_error_code(CCircularFifo::FIFO_ERR_TIMEOUT);
  EXPECT_EQ("local fifo: Operation on fifo timed-out.",
            ipcb::error_message(busy, "local fifo", ""));
  EXPECT_EQ("fifo \"x\": " + std::make_error_code(std::errc::io_error).message(),
            ipcb::error_message(std::make_error_code(std::errc::io_error), "fifo", "x"));
}

TEST(CppFaceTyped, AnotherKindOfBlockUnderTheNameSaysSo) {
  std::string const name = UniqueName("kind");
  std::error_code ec;
  auto s = ipcb::Status<Reading>::create(name, Reading{1, 2}, 1s, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(ipcb::Fifo<Reading>::open(name, 100ms, ec));
  EXPECT_EQ(std::error_code(ipcb::errc::wrong_kind), ec) << ec.message();
  auto f = ipcb::Fifo<Reading>::create(UniqueName("kind_f"), 4, 1s, ec);
  ASSERT_FALSE(ec);
  EXPECT_FALSE(ipcb::Status<Reading>::open(f.name(), 100ms, ec));
  EXPECT_EQ(std::error_code(ipcb::errc::wrong_kind), ec) << ec.message();
}

// ---- an object directory that cannot be used ----

// Runs in a fresh process: the object directory is set up once per process.
IPCB_CHILD_ROLE(face_missing_root) {
  std::string const root = args.at(0);
  if (!ipcb::proc::SetEnv("IPCBLOCKS_SHM_ROOT", root.c_str())) return 10;
  std::error_code ec;
  if (ipcb::Fifo<Reading>::open("x", 100ms, ec) || ec != ipcb::errc::namespace_unusable) return 11;
  std::string const said = ipcb::error_message(ec, "fifo", "x");
  if (said.find("namespace directory " + root + "/") == std::string::npos) return 12;
  if (said.find("No such file or directory") == std::string::npos) return 13;
  ipcb_status* s = nullptr;
  unsigned char byte = 0;
  if (ipcb_status_create("x", 0, &byte, 1, 100, &s) != IPCB_ERR_NAMESPACE) return 14;
  char why[512];
  if (ipcb_namespace_problem(why, sizeof why) == 0) return 15;
  if (std::string(why).find(root) == std::string::npos) return 16;
  return 0;
}

TEST(CppFaceErrors, AMissingRootIsReportedWithItsPathAndNeverMade) {
  if (ipcb::proc::IsWindows()) GTEST_SKIP() << "Windows has no object directory";
  // Inside a directory of the test's own, removed at the end.
  std::filesystem::path const mine = std::filesystem::temp_directory_path() / UniqueName("root");
  ASSERT_TRUE(std::filesystem::create_directory(mine));
  std::string const root = (mine / "nothere").string();
  EXPECT_EQ(0, ipcb::test::RunRole("face_missing_root", {root}));
  EXPECT_FALSE(std::filesystem::exists(root));
  std::filesystem::remove_all(mine);
}

// ---- one door: every call its own result ----

// A thread that waits and another that pops on one object never see each other's code: the
// waiter's time-outs stay time-outs (no error), the popper's empty ring stays "count 0".
template <class F>
void WaitAndPopNeverCross(F& fifo) {
  std::atomic<bool> stop{false};
  std::atomic<int> wait_errors{0}, pop_errors{0}, waits{0};
  std::thread waiter([&] {
    std::error_code ec;
    while (!stop.load()) {
      fifo.wait_for_data(0ms, ec);
      if (ec) ++wait_errors;
      ++waits;
    }
  });
  std::thread popper([&] {
    std::error_code ec;
    Reading out[4];
    while (!stop.load()) {
      fifo.pop(out, ec);
      if (ec) ++pop_errors;
    }
  });
  std::error_code ec;
  for (int i = 0; i < 20000; ++i) {
    // The local FIFO's push parks while the popper holds the lock, and may drop what no longer
    // fits: the push's own business, not the waiter's or the popper's.
    fifo.push(Reading{static_cast<std::uint32_t>(i), 0}, ec);
    if (i % 64 == 0) std::this_thread::yield();
  }
  while (waits.load() < 1000) std::this_thread::yield();
  stop = true;
  waiter.join();
  popper.join();
  EXPECT_EQ(0, wait_errors.load());
  EXPECT_EQ(0, pop_errors.load());
}

TEST(CppFaceDoor, AWaiterAndAPopperNeverReportEachOthersErrors) {
  std::error_code ec;
  auto f = ipcb::Fifo<Reading>::create(UniqueName("cross"), 8, 1s, ec);
  ASSERT_FALSE(ec);
  WaitAndPopNeverCross(f);
  auto l = ipcb::LocalFifo<Reading>::create(8, ec);
  ASSERT_FALSE(ec);
  WaitAndPopNeverCross(l);
}

// Two threads failing differently on one table object each get their own code.
TEST(CppFaceDoor, TwoThreadsOnOneTableGetTheirOwnCodes) {
  std::error_code ec;
  auto t = ipcb::ItemTable<Reading>::create(UniqueName("tcross"), 4, 1s, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::atomic<int> wrong{0};
  auto const expect = [&](std::size_t position, unsigned long code) {
    std::error_code e;
    for (int i = 0; i < 200000; ++i) {
      t.get(position, e);
      if (e != ipcb::make_error_code(code)) ++wrong;
    }
  };
  std::thread a(expect, 99, CXSharedMemObject::SMO_ERR_OUT_OF_RANGE);
  std::thread b(expect, 1, CXSharedMemObject::SMO_ERR_NO_ITEM);
  a.join();
  b.join();
  EXPECT_EQ(0, wrong.load());
}

// Two threads popping one object while a writer overruns it: the pops' losses add up exactly to
// the ring's lost count, and every element is either delivered or counted lost.
TEST(CppFaceDoor, ConcurrentPopsLossesAddUpToTheRingsLostCount) {
  std::error_code ec;
  auto w = ipcb::Fifo<Reading>::create(UniqueName("losses"), 4, 5s, ec);
  ASSERT_FALSE(ec);
  auto r = ipcb::Fifo<Reading>::open(w.name(), 5s, ec);
  ASSERT_FALSE(ec);
  std::uint32_t const start = r.lost_total();
  constexpr std::uint32_t kPushes = 100000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> lost{0}, delivered{0};
  auto reader = [&] {
    std::error_code e;
    Reading out[3];
    for (;;) {
      bool const last = done.load();
      ipcb::PopResult const p = r.pop(out, e);
      EXPECT_FALSE(e) << e.message();
      lost += p.lost;
      delivered += p.count;
      if (last && p.count == 0) break;
    }
  };
  std::thread a(reader), b(reader);
  // Whole-capacity batches: whatever the readers have not taken by the next batch is lost.
  for (std::uint32_t i = 0; i < kPushes; i += 4) {
    Reading const batch[4] = {{i, 0}, {i + 1, 0}, {i + 2, 0}, {i + 3, 0}};
    ASSERT_TRUE(w.push(batch, ec)) << ec.message();
  }
  done = true;
  a.join();
  b.join();
  std::uint32_t const total = r.lost_total() - start;
  EXPECT_GT(total, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(total), lost.load());
  EXPECT_EQ(std::uint64_t{kPushes}, lost.load() + delivered.load());
}

// ---- waits on several blocks, native handles, status create-or-open and open-with-wait ----

TEST(CppFaceWait, WaitAnyAndAllOverFifosAndStatusBlocks) {
  std::error_code ec;
  auto f = ipcb::Fifo<Reading>::create(UniqueName("wany_f"), 4, 1s, ec);
  ASSERT_FALSE(ec);
  auto l = ipcb::LocalFifo<Reading>::create(4, ec);
  ASSERT_FALSE(ec);
  auto s = ipcb::Status<Reading>::create(UniqueName("wany_s"), Reading{}, 1s, ec);
  ASSERT_FALSE(ec);
  s.get(ec);  // the creation's status is read: no new status now
  EXPECT_EQ(ipcb::wait_timeout, ipcb::wait_any({f, l, s}, 10ms, ec));
  EXPECT_FALSE(ec);
  s.set(Reading{7, 0});
  EXPECT_EQ(2u, ipcb::wait_any({f, l, s}, 1s, ec));
  EXPECT_FALSE(ec);
  l.push(Reading{1, 0});
  EXPECT_EQ(1u, ipcb::wait_any({f, l, s}, 1s, ec));
  EXPECT_FALSE(ipcb::wait_all({f, l, s}, 10ms, ec));
  EXPECT_FALSE(ec);
  f.push(Reading{2, 0});
  EXPECT_TRUE(ipcb::wait_all({f, l, s}, 1s, ec));
  ipcb::Fifo<Reading> empty;
  EXPECT_EQ(ipcb::wait_timeout, ipcb::wait_any({f, empty}, 1s, ec));
  EXPECT_EQ(std::error_code(ipcb::errc::not_open), ec);
  // Linux: a descriptor, the same one while the owner lives; Windows: the event's HANDLE.
  auto const native = f.native_handle();
  EXPECT_TRUE(native == f.native_handle());
  EXPECT_TRUE(native != decltype(native){});  // a failure would have thrown
}

TEST(CppFaceStatus, OpenOrCreateAndOpenWaitNeedNoRetryLoop) {
  std::string const name = UniqueName("ooc");
  std::error_code ec;
  bool created = false;
  auto a = ipcb::Status<Reading>::open_or_create(name, Reading{1, 0}, 1s, ec, 0, &created);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(created);
  auto b = ipcb::Status<Reading>::open_or_create(name, Reading{2, 0}, 1s, ec, 0, &created);
  ASSERT_FALSE(ec);
  EXPECT_FALSE(created);
  EXPECT_EQ(1u, b.get().seq);
  EXPECT_FALSE(ipcb::Status<Big>::open_or_create(name, Big{}, 1s, ec));
  EXPECT_EQ(std::error_code(ipcb::errc::size_mismatch), ec);

  std::string const later = UniqueName("later");
  auto const t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ipcb::Status<Reading>::open_wait(later, 50ms, 1s, ec));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(ipcb::make_error_code(static_cast<unsigned long>(CStatus::STATUS_ERR_DONT_EXIST)), ec);
  std::thread maker([&] {
    std::this_thread::sleep_for(50ms);
    std::error_code e;
    auto c = ipcb::Status<Reading>::create(later, Reading{9, 0}, 1s, e);
    std::this_thread::sleep_for(500ms);
  });
  auto d = ipcb::Status<Reading>::open_wait(later, 5s, 1s, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(9u, d.get().seq);
  maker.join();
}

// ---- FIFO ----

TEST(CppFaceFifo, PopReportsDeliveredAndLostElements) {
  std::string const name = UniqueName("lost");
  std::error_code ec;
  auto out = ipcb::Fifo<Reading>::create(name, 4, 1s, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(4u, out.capacity());
  auto in = ipcb::Fifo<Reading>::open(name, 1s, ec);
  ASSERT_FALSE(ec);
  // The opener was given no capacity; it learns the 4 from the block itself.
  EXPECT_EQ(4u, in.capacity());

  // Six pushes into a ring of four: 5 and 6 take the places of 1 and 2. Each push still succeeds,
  // as push overwrites instead of refusing. The reader then gets 3, 4, 5, 6 with count 4 and lost
  // 2.
  Reading const six[6] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
  for (Reading const& r : six) ASSERT_TRUE(out.push(r, ec)) << ec.message();
  // Twice the ring's capacity, so the count is limited by what the ring holds and not by the
  // buffer.
  Reading got[8] = {};
  ipcb::PopResult r = in.pop(got, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(4u, r.count);
  EXPECT_EQ(2u, r.lost);
  EXPECT_TRUE(r.overrun);
  EXPECT_EQ(3u, got[0].seq);  // the two oldest were overwritten
  EXPECT_EQ(6u, got[3].seq);

  // The next pop: an empty ring is no error, and the loss is not counted twice.
  r = in.pop(got, ec);
  EXPECT_FALSE(ec);
  // The buffer still holds the readings of the first pop, so a caller must go by count and not by
  // the contents.
  EXPECT_EQ(0u, r.count);
  EXPECT_EQ(0u, r.lost);
  EXPECT_FALSE(r.overrun);

  // A batch push; more than the capacity at once is refused.
  ASSERT_TRUE(out.push(six, 3, ec));
  EXPECT_EQ(3u, in.size());
  // This overload takes the whole array, six elements against a capacity of four. The refusal
  // writes nothing: the three elements from the batch above are what the next pop reads.
  EXPECT_FALSE(out.push(six, ec));
  EXPECT_TRUE(ec == std::errc::invalid_argument) << ec.message();
  EXPECT_THROW(out.push(six), std::system_error);
  r = in.pop(got, 2);
  EXPECT_EQ(2u, r.count);
  EXPECT_EQ(1u, got[0].seq);
  // Of the three elements pushed, the pop took 1 and 2. Element 3 is still unread, and reset drops
  // it, so the size goes from 1 to 0.
  in.reset();
  EXPECT_EQ(0u, in.size());
}

TEST(CppFaceFifo, APushThatDropsParkedElementsSaysSo) {
  // Time-out 0: a push that finds the lock taken parks its elements at once.
  std::string const name = UniqueName("parked");
  std::error_code ec;
  auto f = ipcb::Fifo<std::uint32_t>::create(name, 4, 0ms, ec);
  ASSERT_FALSE(ec);
  // The test takes the FIFO's own lock through its semaphore, so it depends on the suffix that the
  // FIFO adds to the name. If that suffix changes, the open fails and the test stops at the
  // assertion.
  ipcb::os::Handle const sem = ipcb::os::OpenSemaphoreObject((name + "_IPCFIFO_Sem").c_str());
  ASSERT_NE(nullptr, sem);
  // Parked counts the elements pushed while the lock is taken, pushed those handed over after its
  // release. With capacity 4 the first row gives 3 + 1 = 4 and the second 3 + 2 = 5, and the two
  // sums are reported with different codes.
  struct Case {
    char const* label;
    std::size_t parked, pushed;
    unsigned long code;
  } const cases[] = {
      {"parked and new reach the capacity", 3, 1, CCircularFifo::FIFO_ERR_INPUT_TOO_LARGE},
      {"parked and new pass it", 3, 2, CCircularFifo::FIFO_ERR_OVERRUN},
  };
  std::uint32_t const values[4] = {1, 2, 3, 4};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    // From here until the release the test holds the lock, so a push through f cannot get it.
    ASSERT_EQ(ipcb::os::kWaitObject0, ipcb::os::WaitForObject(sem, 5000));
    // Parking counts as success: the caller gets true although nothing is in the ring yet.
    for (std::size_t i = 0; i < c.parked; ++i) EXPECT_TRUE(f.push(values[i], ec)) << ec.message();
    // The lock must be free again before the next push, which then tries to write the parked and
    // the new elements together.
    ipcb::os::ReleaseSemaphoreObject(sem, 1, nullptr);
    EXPECT_FALSE(f.push(values, c.pushed, ec));
    EXPECT_EQ(ipcb::make_error_code(c.code), ec) << ec.message();
    std::uint32_t out[4];
    ipcb::PopResult const r = f.pop(out, ec);
    EXPECT_FALSE(ec);
    // Nothing arrived, neither parked nor new elements. The failed push also leaves nothing
    // parked, or the next row would start with a wrong sum.
    EXPECT_EQ(0u, r.count);
  }
  // The ring takes elements again, and 0 or more than the capacity are refused up front.
  EXPECT_TRUE(f.push(values, 2, ec));
  EXPECT_FALSE(f.push(values, 0, ec));
  EXPECT_EQ(ipcb::make_error_code(CCircularFifo::FIFO_ERR_INVALID_PARAM), ec);
  ipcb::os::CloseObject(sem);
}

TEST(CppFaceFifo, WaitForDataTimesOutWithoutError) {
  std::error_code ec;
  auto f = ipcb::Fifo<Reading>::create(UniqueName("wait"), 4, 1s, ec);
  ASSERT_FALSE(ec);
  // A time-out is an ordinary answer here: false with a clear error code. A caller tells it from a
  // failure by looking at ec, whereas push_wait reports its time-out as an error.
  EXPECT_FALSE(f.wait_for_data(10ms, ec));
  EXPECT_FALSE(ec) << ec.message();
  f.push(Reading{1, 0});
  EXPECT_TRUE(f.wait_for_data(10ms, ec));
}

TEST(CppFaceFifo, PushWaitTimesOutOnAFullRingAndIsWokenByAPop) {
  std::string const name = UniqueName("pushwait");
  std::error_code ec;
  auto out = ipcb::Fifo<std::uint32_t>::create(name, 2, 1s, ec);
  ASSERT_FALSE(ec);
  auto in = ipcb::Fifo<std::uint32_t>::open(name, 1s, ec);
  ASSERT_FALSE(ec);
  std::uint32_t const two[2] = {1, 2};
  // Two elements fill the ring of two exactly, so even a wait of 0 ms succeeds.
  ASSERT_TRUE(out.push_wait(two, 2, 0ms, ec)) << ec.message();
  EXPECT_FALSE(out.push_wait(3u, 20ms, ec));
  EXPECT_EQ(ipcb::make_error_code(CCircularFifo::FIFO_ERR_TIMEOUT), ec) << ec.message();
  // Three elements can never fit in a ring of two, so this is refused as a bad argument and not as
  // a time-out: waiting longer would not help.
  EXPECT_FALSE(out.push_wait(two, 3, 0ms, ec));
  EXPECT_EQ(ipcb::make_error_code(CCircularFifo::FIFO_ERR_INVALID_PARAM), ec);
  EXPECT_THROW(out.push_wait(3u, 0ms), std::system_error);

  // A reader's pop makes room: the waiting writer writes without overwriting anything.
  std::thread reader([&in] {
    // The pause lets the writer start waiting on the full ring first. If the pop came earlier, the
    // push would simply find room and the checks below would still hold.
    std::this_thread::sleep_for(50ms);
    std::uint32_t got = 0;
    in.pop(&got, 1);
  });
  // Ten seconds is the upper limit, not the expected wait: the reader's pop after about 50 ms
  // should end it.
  EXPECT_TRUE(out.push_wait(3u, 10s, ec)) << ec.message();
  reader.join();
  // The reader took element 1, so 2 and 3 remain, in that order. A lost count of 0 shows that the
  // waiting push overwrote nothing.
  std::uint32_t rest[2] = {};
  ipcb::PopResult const r = in.pop(rest);
  EXPECT_EQ(2u, r.count);
  EXPECT_EQ(0u, r.lost);
  EXPECT_EQ(2u, rest[0]);
  EXPECT_EQ(3u, rest[1]);
}

TEST(CppFaceFifo, MovedFromOwnersHoldNothingAndTheLastOwnerEndsTheBlock) {
  std::string const name = UniqueName("move");
  std::error_code ec;
  auto a = ipcb::Fifo<Reading>::create(name, 4, 1s, ec);
  ASSERT_FALSE(ec);
  ipcb::Fifo<Reading> b = std::move(a);
  EXPECT_FALSE(a);              // NOLINT: a moved-from owner is documented as empty
  EXPECT_EQ(0u, a.capacity());  // NOLINT
  EXPECT_EQ(4u, b.capacity());
  EXPECT_TRUE(b);
  auto la = ipcb::LocalFifo<Reading>::create(4, ec);
  auto lb = std::move(la);
  EXPECT_EQ(0u, la.capacity());  // NOLINT
  EXPECT_EQ(4u, lb.capacity());
  EXPECT_FALSE(a.push(Reading{1, 0}, ec));
  EXPECT_EQ(std::error_code(ipcb::errc::not_open), ec);
  EXPECT_EQ(0u, a.pop(nullptr, 0, ec).count);
  EXPECT_EQ(std::error_code(ipcb::errc::not_open), ec);
  EXPECT_TRUE(b.push(Reading{1, 0}, ec));

  ipcb::Fifo<Reading> c;
  c = std::move(b);
  EXPECT_EQ(1u, c.size());
  c = ipcb::Fifo<Reading>();  // the last owner lets go
  EXPECT_FALSE(ipcb::Fifo<Reading>::open(name, 100ms, ec));
  EXPECT_TRUE(ec == std::errc::no_such_file_or_directory) << ec.message();
}

// Runs in the child process with the FIFO's name as its first argument. The exit code tells the
// parent which step failed: 10 for the open, 11 for a push, 0 when all elements were pushed.
IPCB_CHILD_ROLE(face_writer) {
  std::error_code ec;
  auto f = ipcb::Fifo<Reading>::open(args.at(0), 5s, ec);
  if (ec) return 10;
  for (int i = 0; i < kChildCount; ++i) {
    // The second member is half the index. Such halves are exact in a float, so the parent may
    // compare them with ==.
    if (!f.push(Reading{static_cast<std::uint32_t>(i), 0.5f * static_cast<float>(i)}, ec)) {
      return 11;
    }
  }
  return 0;
}

TEST(CppFaceFifo, ElementsCrossProcesses) {
  std::string const name = UniqueName("xproc");
  std::error_code ec;
  // Room for everything the child writes, so nothing may be lost.
  auto in = ipcb::Fifo<Reading>::create(name, kChildCount, 5s, ec);
  ASSERT_FALSE(ec);
  // Spawned only after the ring exists, so the child's open has something to find.
  auto child = ipcb::test::SpawnRole("face_writer", {name});
  std::vector<Reading> seen;
  std::size_t lost = 0;
  ASSERT_TRUE(ipcb::test::WaitUntil(
      [&] {
        Reading batch[32];
        ipcb::PopResult const r = in.pop(batch, ec);
        lost += r.lost;
        seen.insert(seen.end(), batch, batch + r.count);
        // An error ends the polling too; otherwise a failing pop would be repeated until the time
        // limit and its code would be hidden.
        return ec || seen.size() >= static_cast<std::size_t>(kChildCount);
      },
      30000));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(0, ipcb::test::WaitExit(child));
  // An assertion and not an expectation, because the loop below indexes seen up to kChildCount.
  ASSERT_EQ(static_cast<std::size_t>(kChildCount), seen.size());
  EXPECT_EQ(0u, lost);
  for (int i = 0; i < kChildCount; ++i) {
    EXPECT_EQ(static_cast<std::uint32_t>(i), seen[static_cast<std::size_t>(i)].seq);
    EXPECT_EQ(0.5f * static_cast<float>(i), seen[static_cast<std::size_t>(i)].celsius);
  }
}

TEST(CppFaceFifo, LocalFifoBetweenThreads) {
  std::error_code ec;
  EXPECT_FALSE(ipcb::LocalFifo<std::uint64_t>::create(0, ec));
  EXPECT_TRUE(ec == std::errc::invalid_argument);

  // Room for everything, so nothing is overwritten: every element must arrive once, in order.
  // A push that finds the lock taken parks its elements until the next push of the writer, so
  // after its last element the writer keeps pushing markers until the reader has it all.
  constexpr std::uint64_t kTotal = 20000;
  // The capacity of 32768 exceeds the 20000 elements that are checked.
  auto f = ipcb::LocalFifo<std::uint64_t>::create(32768, ec);
  ASSERT_FALSE(ec);
  std::atomic<bool> writer_failed{false}, all_seen{false};
  std::thread writer([&] {
    std::error_code wec;
    // Counting starts at 1, so that the reader's last = 0 can mean that nothing has arrived yet.
    for (std::uint64_t i = 1; i <= kTotal; ++i) {
      if (!f.push(i, wec)) writer_failed = true;
      if ((i & 31) == 0) std::this_thread::yield();
    }
    // The markers continue the numbering after kTotal. The upper bound ends the loop after 29999
    // of them, so the writer finishes even if the reader never sees the last element.
    for (std::uint64_t marker = kTotal + 1; !all_seen && marker < kTotal + 30000; ++marker) {
      if (!f.push(marker, wec)) writer_failed = true;
      ipcb::proc::SleepMs(1);
    }
  });
  std::uint64_t last = 0, received = 0, lost = 0;
  bool ordered = true;
  bool const done = ipcb::test::WaitUntil(
      [&] {
        std::uint64_t batch[64];
        std::error_code rec;
        ipcb::PopResult const r = f.pop(batch, rec);
        lost += r.lost;
        for (std::size_t i = 0; i < r.count; ++i) {
          // Each value must be one more than the value before it, across batches too. This catches
          // a gap, a repeat and a swap, and it holds for markers as well.
          if (batch[i] != last + 1) ordered = false;
          last = batch[i];
          if (batch[i] <= kTotal) ++received;
        }
        // Greater or equal, because a batch may already end with markers: last can then be past
        // kTotal without ever being seen equal to it.
        return last >= kTotal;
      },
      30000);
  // Must come before the join and also after a time-out, since the writer keeps sending markers
  // until it sees this flag.
  all_seen = true;
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(writer_failed);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(kTotal, received);
  EXPECT_EQ(0u, lost);
}

// ---- Status ----

IPCB_CHILD_ROLE(face_status_setter) {
  // Exit code 10 means that the open failed, 11 that the write failed, 0 that the parent can
  // expect the new value.
  std::error_code ec;
  auto s = ipcb::Status<Reading>::open(args.at(0), 5s, ec);
  if (ec) return 10;
  return s.set(Reading{42, -3.25f}, ec) ? 0 : 11;
}

TEST(CppFaceStatus, ValueCrossesProcessesAndOpeningKeepsTheNewStatusSignal) {
  std::string const name = UniqueName("status");
  std::error_code ec;
  auto s = ipcb::Status<Reading>::create(name, Reading{1, 2.0f}, 1s, ec, 0xBEEFu);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(0xBEEFu, s.type());
  EXPECT_EQ(1u, s.get().seq);  // the read takes the creation's signal
  // The signal was used up by the read above, so a wait of 0 ms finds nothing new, and that is no
  // error.
  EXPECT_FALSE(s.wait_for_new(0ms, ec));
  EXPECT_FALSE(ec);

  EXPECT_EQ(0, ipcb::test::RunRole("face_status_setter", {name}));
  // The child's open checked the stored size without reading the status: the write's signal
  // (and the child's detach) is still there for this reader.
  EXPECT_TRUE(s.wait_for_new(5s, ec));
  Reading const r = s.get(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(42u, r.seq);
  EXPECT_EQ(-3.25f, r.celsius);

  auto other = ipcb::Status<Reading>::open(name, 1s, ec);
  ASSERT_FALSE(ec);
  EXPECT_FALSE(s.wait_for_new(0ms, ec)) << "an open must not signal or consume";
  // The child has ended by now, so the two are s and other.
  EXPECT_EQ(2u, s.instances(ec));
  // Creating a status under a name in use is refused and does not replace the value.
  EXPECT_FALSE(ipcb::Status<Reading>::create(name, Reading{}, 1s, ec));
  EXPECT_TRUE(ec == std::errc::file_exists) << ec.message();
}

// ---- Item table ----

TEST(CppFaceItemTable, SlotsFillAndFreeAndReportTheirErrors) {
  std::string const name = UniqueName("table");
  std::error_code ec;
  auto t = ipcb::ItemTable<Reading>::create(name, 2, 1s, ec, 0x1234u);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(2u, t.max_items());
  EXPECT_EQ(0x1234u, t.type());
  // The table chooses the position; callers must keep it, as set, get and remove work by it.
  std::size_t const p0 = t.add(Reading{10, 1.0f});
  std::size_t const p1 = t.add(Reading{11, 1.0f});
  EXPECT_NE(p0, p1);
  t.add(Reading{12, 1.0f}, ec);
  EXPECT_EQ(ipcb::make_error_code(CXSharedMemObject::SMO_ERR_FULL), ec);

  auto peer = ipcb::ItemTable<Reading>::open(name, 1s);
  peer.set(p1, Reading{21, 2.0f});
  EXPECT_EQ(21u, t.get(p1).seq);
  // Still two: set replaced the item at p1 and took no further slot.
  EXPECT_EQ(2u, t.size());
  peer.remove(p0);
  // Both bad reads fail, but differently: p0 is a valid position that is now free, while 7 lies
  // outside the table's two slots.
  t.get(p0, ec);
  EXPECT_EQ(ipcb::make_error_code(CXSharedMemObject::SMO_ERR_NO_ITEM), ec);
  t.get(7, ec);
  EXPECT_TRUE(ec == std::errc::result_out_of_range);
  {
    // The braces end the guard's life, and with it the lock, before peer works on the table again.
    auto guard = t.lock(ec);
    ASSERT_TRUE(guard);
    // The slot at p1 is still in use, so p0 is the one free place and add must return it.
    EXPECT_EQ(p0, t.add(Reading{30, 0}));  // recursive: the holder may still operate
  }
  EXPECT_TRUE(peer.clear(ec));
  EXPECT_EQ(0u, t.size());
}

// ---- Log ----

TEST(CppFaceLog, EntriesReachTheFile) {
  ipcb::test::ScratchDir const dir("facelog");
  std::filesystem::path const path = dir.path() / "face.log";
  std::error_code ec;
  {
    auto log = ipcb::Log::open(path.string(), "cppface", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(log.write("INFO", "plain entry", ec));
    EXPECT_TRUE(log.printf("WARNING", "value %d of %s", 17, "seventeen"));
    std::string const long_text(1500, 'x');
    EXPECT_TRUE(log.printf("INFO", "%s!", long_text.c_str()));
    ipcb::Log moved = std::move(log);
    EXPECT_FALSE(log.write("INFO", "after move", ec));
    EXPECT_EQ(std::error_code(ipcb::errc::not_open), ec);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(std::string::npos, text.str().find("plain entry"));
  EXPECT_NE(std::string::npos, text.str().find("value 17 of seventeen"));
  EXPECT_NE(std::string::npos, text.str().find(std::string(1500, 'x') + "!"));
  std::error_code rm;
  std::filesystem::remove(path, rm);

  EXPECT_FALSE(ipcb::Log::open("", "cppface", ec));
  EXPECT_EQ(std::error_code(ipcb::errc::log_refused), ec);
}

// ---- The classic classes take read-only data ----

TEST(ClassicReadOnlyOverloads, LiteralsAndConstDataWork) {
  std::string const base = UniqueName("const");
  std::string const fifo_name = base + "f";
  // A string literal names a block without a cast; the test needs unique names, so the literal
  // form is shown once with a name no other run uses at the same time.
  CIPCCircularFifo literal(64, 8, "ipcbt_literal_name_cppface", 1000);
  // The constructor takes the number of elements first and the element size second: 64 elements of
  // 8 bytes.
  EXPECT_EQ(8u, literal.GetSizeOfElement());

  char const* const fname = fifo_name.c_str();
  CIPCCircularFifo writer(4, sizeof(Reading), fname, 1000);
  CIPCCircularFifo reader(fname, 1000);
  Reading const r{5, 1.0f};
  // The const r is what this test is about: it reaches Push without a cast.
  EXPECT_EQ(1u, writer.Push(&r, 1));
  Reading got{};
  unsigned long n = 0;
  reader.Pop(&got, 1, &n);
  EXPECT_EQ(1u, n);
  EXPECT_EQ(5u, got.seq);

  std::string const sname = base + "s";
  unsigned long result = 0;
  // A constructor cannot return a code, so it writes one to result, which has to be checked before
  // the object is used.
  CStatus status(sname.c_str(), 3, 1000, &r, sizeof r, &result);
  ASSERT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_OK), result);
  CStatus status_peer(sname.c_str(), 1000, &result);
  ASSERT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_OK), result);
  Reading const r2{6, 2.0f};
  EXPECT_EQ(1u, status_peer.SetStatus(&r2, sizeof r2));
  EXPECT_EQ(1u, status.GetStatus(&got, sizeof got));
  EXPECT_EQ(6u, got.seq);
  // A null name still reaches the char* constructor and its check.
  CStatus null_name(nullptr, 1000, &result);
  // A bad name does not throw; the caller learns of it through result alone.
  EXPECT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_INVALID_PARAM), result);

  std::string const tname = base + "t";
  CXSharedMemObject table(tname.c_str(), 1000, 0, 4, sizeof(Reading), &result);
  ASSERT_EQ(CXSharedMemObject::SMO_ERR_OK, result);
  // Starts at 99, outside the table's four slots, so an AddItem that left pos alone would make the
  // GetItem below fail.
  unsigned long pos = 99;
  EXPECT_EQ(1u, table.AddItem(&r, &pos));
  EXPECT_EQ(1u, table.SetItem(&r2, &r));  // by value: the old item found and replaced
  EXPECT_EQ(1u, table.GetItem(pos, &got));
  EXPECT_EQ(6u, got.seq);
  // Puts the first value back, now by position. RemoveItem below searches by value, so without
  // this step it would look for r in a table that holds r2.
  EXPECT_EQ(1u, table.SetItem(&r, pos));
  EXPECT_EQ(1u, table.RemoveItem(&r));
  EXPECT_EQ(0u, table.GetNumberOfItems());
}

}  // namespace
