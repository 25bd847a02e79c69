// The ring rules, run over both FIFO classes: a table of scripted cases, a model-based random
// test against a reference ring, codes and texts, copies and WaitForData.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fifo/fifo_probe.h"
#include "support/child.h"

namespace {

using fifotest::IpcProbe;
using fifotest::LocalProbe;
namespace os = ipcb::os;
using F = CCircularFifo;

// Makes a probe of either class. The IPC probe waits 0 ms for its lock, so a lock the test
// thread holds makes its Push take the busy path at once, as the local FIFO's try-lock does.
template <typename P>
struct Maker;
template <>
struct Maker<LocalProbe> {
  static std::unique_ptr<LocalProbe> Make(unsigned long capacity, unsigned long size) {
    return std::make_unique<LocalProbe>(capacity, size);
  }
};
template <>
struct Maker<IpcProbe> {
  static std::unique_ptr<IpcProbe> Make(unsigned long capacity, unsigned long size) {
    std::string name = ipcb::test::UniqueName("ring");
    return std::make_unique<IpcProbe>(capacity, size, &name[0], 0);
  }
};

// ---- the table of ring rules -----------------------------------------------------------------

constexpr unsigned long kAny = 0xFFFFFFFFUL;        // code not checked
// Both markers lie outside the range of FIFO error codes, so neither can be mistaken for an
// expected one. kUnchanged is compared with the code read just before the step, which is how the
// cases show that a successful call leaves an older error standing.
constexpr unsigned long kUnchanged = 0xFFFFFFFEUL;  // code as before the step

// Result, code and delivered values are separate expectations, because a Pop that reports an
// overrun returns 0 and still hands over elements.
struct Step {
  enum Op { kPush, kPushBusy, kPop, kReset } op;
  unsigned long n;               // elements to push, or Pop's max
  unsigned long result;          // expected result
  unsigned long code;            // expected last error after the step (kAny, kUnchanged)
  std::vector<uint32_t> popped;  // Pop: the values delivered, in order
};

// Result and code are checked after each step, but the header fields and the event only once,
// after the last one. A state in between needs its own shorter case, as exact_fit and
// exact_fit_then_pop show.
struct RingCase {
  char const* label;
  unsigned long capacity;
  std::vector<Step> steps;
  uint32_t count, write_index, overrun;  // header afterwards
  bool event;                            // data event signalled afterwards
};

Step Push(unsigned long n, unsigned long r = 1, unsigned long code = kUnchanged) {
  return {Step::kPush, n, r, code, {}};
}
// The expected result is 1 even when the parked elements overflow the backlog and are dropped;
// such a loss shows only later, through the overrun flag.
Step Busy(unsigned long n) { return {Step::kPushBusy, n, 1, kAny, {}}; }
Step Pop(unsigned long max, unsigned long r, unsigned long code, std::vector<uint32_t> v) {
  return {Step::kPop, max, r, code, std::move(v)};
}
Step ResetStep() { return {Step::kReset, 0, 1, kUnchanged, {}}; }

// Values pushed are 1, 2, 3, ... in push order, busy pushes included.
std::vector<RingCase> const& RingCases() {
  // In overrun_keeps_newest, Push(3) fills slots 0 to 2, then Push(2) puts 4 in slot 3 and 5 over
  // the 1 in slot 0, so the write index is 5 mod 4 = 1 and Pop delivers 2 to 5. In wrap_around six
  // elements leave the index at 6 mod 4 = 2, and popping does not move it. In
  // backlog_overflow_busy_reported_by_pop, 3 to 5 are parked and 6 and 7 would make five, so all
  // five are lost and the next push carries 8.
  static std::vector<RingCase> const cases = {
      {"three_then_pop_ten", 4, {Push(3), Pop(10, 1, kUnchanged, {1, 2, 3})}, 0, 3, 0, false},
      {"wrap_around",
       4,
       {Push(3), Pop(2, 1, kUnchanged, {1, 2}), Push(3), Pop(10, 1, kUnchanged, {3, 4, 5, 6})},
       0,
       2,
       0,
       false},
      {"exact_fit", 4, {Push(4)}, 4, 0, 0, true},
      {"exact_fit_then_pop", 4, {Push(4), Pop(4, 1, kUnchanged, {1, 2, 3, 4})}, 0, 0, 0, false},
      {"batch_ending_at_area_end",
       4,
       {Push(1), Pop(1, 1, kUnchanged, {1}), Push(3)},
       3,
       0,
       0,
       true},
      {"overrun_keeps_newest",
       4,
       {Push(3), Push(2), Pop(4, 0, F::FIFO_ERR_OVERRUN, {2, 3, 4, 5}),
        Pop(4, 0, F::FIFO_ERR_EMPTY, {})},
       0,
       1,
       0,
       false},
      {"overrun_flag_raised", 4, {Push(3), Push(2)}, 4, 1, 1, true},
      {"push_zero_refused", 4, {Push(0, 0, F::FIFO_ERR_INVALID_PARAM)}, 0, 0, 0, false},
      {"push_above_capacity_refused", 4, {Push(5, 0, F::FIFO_ERR_INVALID_PARAM)}, 0, 0, 0, false},
      {"pop_max_zero", 4, {Push(2), Pop(0, 1, kUnchanged, {})}, 2, 2, 0, true},
      {"pop_max_zero_reports_overrun",
       4,
       {Push(3), Push(2), Pop(0, 0, F::FIFO_ERR_OVERRUN, {}), Pop(1, 1, kUnchanged, {2})},
       3,
       1,
       0,
       true},
      {"pop_empty", 4, {Pop(3, 0, F::FIFO_ERR_EMPTY, {})}, 0, 0, 0, false},
      {"backlog_parked_then_written",
       4,
       {Busy(2), Push(1), Pop(8, 1, kUnchanged, {1, 2, 3})},
       0,
       3,
       0,
       false},
      {"backlog_written_by_push_of_zero", 4, {Busy(2), Push(0)}, 2, 2, 0, true},
      {"backlog_reaching_capacity",
       4,
       {Busy(2), Push(2, 0, F::FIFO_ERR_INPUT_TOO_LARGE), Push(1), Pop(4, 1, kUnchanged, {5})},
       0,
       1,
       0,
       false},
      {"backlog_overflow_with_lock", 4, {Busy(3), Push(2, 0, kUnchanged)}, 0, 0, 1, false},
      {"backlog_overflow_busy_reported_by_pop",
       4,
       {Push(2), Busy(3), Busy(2), Pop(4, 0, F::FIFO_ERR_OVERRUN, {1, 2}), Push(1),
        Pop(4, 1, kUnchanged, {8})},
       0,
       3,
       0,
       false},
      {"reset_keeps_backlog",
       4,
       {Push(2), Busy(1), ResetStep(), Push(1), Pop(4, 1, kUnchanged, {3, 4})},
       0,
       2,
       0,
       false},
      {"reset_clears_overrun",
       4,
       {Push(4), Push(1), ResetStep(), Pop(4, 0, F::FIFO_ERR_EMPTY, {})},
       0,
       0,
       0,
       false},
      {"reset_leaves_event", 4, {Push(2), ResetStep()}, 0, 0, 0, true},
      {"capacity_one",
       1,
       {Push(1), Push(1), Pop(4, 0, F::FIFO_ERR_OVERRUN, {2}),
        Push(2, 0, F::FIFO_ERR_INVALID_PARAM)},
       0,
       0,
       0,
       false},
  };
  return cases;
}

template <typename P>
class RingRules : public ::testing::Test {};
using Kinds = ::testing::Types<LocalProbe, IpcProbe>;
// GoogleTest calls GetName for each type and appends the result to the suite name, so failures
// read Local or Ipc instead of a bare index.
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same<T, LocalProbe>::value ? "Local" : "Ipc";
  }
};
TYPED_TEST_SUITE(RingRules, Kinds, KindNames);

TYPED_TEST(RingRules, TableOfCases) {
  for (RingCase const& c : RingCases()) {
    SCOPED_TRACE(c.label);
    auto fifo = Maker<TypeParam>::Make(c.capacity, sizeof(uint32_t));
    // Refused and dropped pushes use up their numbers too. That is why backlog_reaching_capacity
    // expects 5 after 1 to 4 were lost.
    uint32_t next = 1;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Step const& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      unsigned long const before = fifo->Code();
      // The extra element keeps data() a real pointer for Push(0), so that case tests the count
      // and not a null buffer.
      std::vector<uint32_t> in(s.n + 1);
      for (unsigned long k = 0; k < s.n; ++k) in[k] = next + static_cast<uint32_t>(k);
      unsigned long result = 0;
      // One slot more than Pop may fill, all set to a pattern no case pushes, so there is an
      // untouched slot to check even when Pop delivers its full maximum.
      std::vector<uint32_t> out(s.n + 1, 0xDEADBEEF);
      // No case delivers 99 elements, so a Pop that fails to store its count is noticed, also
      // where 0 is expected.
      unsigned long got = 99;
      switch (s.op) {
        case Step::kPush:
          result = fifo->Push(in.data(), s.n);
          next += static_cast<uint32_t>(s.n);
          break;
        case Step::kPushBusy:
          // The lock is held only around this one Push. Left held, it would send the next step's
          // Push down the busy path as well.
          ASSERT_EQ(1UL, fifo->Lock());
          result = fifo->Push(in.data(), s.n);
          next += static_cast<uint32_t>(s.n);
          ASSERT_EQ(1UL, fifo->Unlock());
          break;
        case Step::kPop:
          result = fifo->Pop(out.data(), s.n, &got);
          EXPECT_EQ(s.popped.size(), got);
          // The loop is bounded by both counts, so a Pop that delivers too few is reported by the
          // count check above without comparing slots it did not claim to fill.
          for (size_t k = 0; k < s.popped.size() && k < got; ++k) EXPECT_EQ(s.popped[k], out[k]);
          EXPECT_EQ(0xDEADBEEF, out[s.popped.size()]) << "wrote past what it delivered";
          break;
        case Step::kReset:
          result = fifo->Reset();
          break;
      }
      EXPECT_EQ(s.result, result);
      if (s.code == kUnchanged) {
        if (s.op != Step::kPushBusy) {
          EXPECT_EQ(before, fifo->Code());
        }
      } else if (s.code != kAny) {
        EXPECT_EQ(s.code, fifo->Code());
      }
    }
    // An empty ring does not imply a cleared event: reset_leaves_event ends with count 0 and the
    // event set, while a Pop that finds nothing clears it, as reset_clears_overrun shows.
    EXPECT_EQ(c.count, fifo->Header().dwNbElements);
    EXPECT_EQ(c.write_index, fifo->Header().dwWriteIndex);
    EXPECT_EQ(c.overrun, fifo->Header().dwOverrun);
    EXPECT_EQ(c.event, fifo->DataEventSet());
  }
}

TYPED_TEST(RingRules, RefusedPushLeavesRingAndEventAlone) {
  auto fifo = Maker<TypeParam>::Make(4, 8);
  // Five elements of 8 bytes need 40 bytes and the buffer has 64, so the refusal below can only
  // come from 5 being above the capacity of 4.
  char data[64] = {0};
  EXPECT_EQ(0UL, fifo->Push(data, 5));
  EXPECT_EQ(F::FIFO_ERR_INVALID_PARAM, fifo->Code());
  EXPECT_FALSE(fifo->DataEventSet());
  // Starts at a wrong value so that the 0 expected below must have been written by the call.
  unsigned long n = 7;
  EXPECT_EQ(1UL, fifo->GetNbElements(&n));
  EXPECT_EQ(0UL, n);
  EXPECT_EQ(0UL, fifo->GetNbElements(nullptr));
  EXPECT_EQ(F::FIFO_ERR_INVALID_PARAM, fifo->Code());
}

TYPED_TEST(RingRules, GetNbElementsWithNullDoesNotTouchTheLock) {
  auto fifo = Maker<TypeParam>::Make(4, 8);
  ASSERT_EQ(1UL, fifo->Lock());  // a waiting lock attempt would hang the local FIFO here
  EXPECT_EQ(0UL, fifo->GetNbElements(nullptr));
  EXPECT_EQ(1UL, fifo->Unlock());
}

// ---- model-based: random Push / busy Push / Pop / Reset against a reference ring ----------

struct Model {
  unsigned long cap;
  // Oldest element at the front; never longer than cap once a call returns.
  std::deque<uint32_t> ring;
  // Elements from busy pushes, waiting for the next push that gets the lock. It may hold exactly
  // cap elements, although such a backlog is then refused when that push tries to write it.
  std::vector<uint32_t> backlog;
  // Stays raised until a Pop that finds data reports it, or a reset clears it.
  bool overrun = false;

  // Returns the expected result; *code receives the code stored, or kUnchanged.
  unsigned long Push(std::vector<uint32_t> const& v, bool busy, unsigned long* code) {
    *code = kUnchanged;
    if (busy) {
      // An overflow discards the parked elements together with the new ones. With cap 4 and 3
      // parked, 2 more make 5 and all 5 are gone; with 2 parked, 2 more make 4 and are kept.
      if (backlog.size() + v.size() > cap) {
        overrun = true;
        backlog.clear();
      } else {
        backlog.insert(backlog.end(), v.begin(), v.end());
      }
      *code = kAny;
      return 1;
    }
    std::vector<uint32_t> batch = v;
    if (!backlog.empty()) {
      // The same overflow rule with the lock free, but here the caller gets 0 at once. The error
      // code stays as it was, so only the result and the overrun flag tell of the loss.
      if (backlog.size() + v.size() > cap) {
        overrun = true;
        backlog.clear();
        return 0;
      }
      // Parked elements go first to keep push order. The backlog is emptied before the size check,
      // so a refused batch loses them too.
      batch = backlog;
      batch.insert(batch.end(), v.begin(), v.end());
      backlog.clear();
      // A joined batch must stay below cap, while a push without backlog may equal it. With cap 4,
      // 2 parked plus 1 new are written, but 2 plus 2 are refused.
      if (batch.size() >= cap) {
        *code = F::FIFO_ERR_INPUT_TOO_LARGE;
        return 0;
      }
    }
    // Tested after joining, so a push of 0 elements succeeds when it has a backlog to write. The
    // upper bound matters only without a backlog, since a joined batch is already below cap here.
    if (batch.empty() || batch.size() > cap) {
      *code = F::FIFO_ERR_INVALID_PARAM;
      return 0;
    }
    // One element at a time, so each element above cap pushes out exactly the oldest. Holding 1,
    // 2, 3 with cap 4, a push of 4 and 5 drops 1 and raises the flag.
    for (uint32_t x : batch) {
      ring.push_back(x);
      if (ring.size() > cap) {
        ring.pop_front();
        overrun = true;
      }
    }
    return 1;
  }

  unsigned long Pop(unsigned long max, std::vector<uint32_t>* out, unsigned long* code) {
    *code = kUnchanged;
    out->clear();
    // Emptiness is reported before an overrun and leaves the flag raised. After a backlog overflow
    // on an empty ring, Pop says empty, and the first Pop that finds data reports the loss.
    if (ring.empty()) {
      *code = F::FIFO_ERR_EMPTY;
      return 0;
    }
    while (out->size() < max && !ring.empty()) {
      out->push_back(ring.front());
      ring.pop_front();
    }
    // Comes after the delivery, so the elements in out are valid despite the 0. A Pop with max 0
    // also reports and clears the flag.
    if (overrun) {
      overrun = false;
      *code = F::FIFO_ERR_OVERRUN;
      return 0;
    }
    return 1;
  }
};

TYPED_TEST(RingRules, MatchesAReferenceModel) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing operation
  // number can be reproduced by running the test again.
  std::mt19937 rng(12345);
  // With capacity 1 a non-empty backlog can never be written: a push of 0 finds it equal to cap,
  // and a larger one overflows it.
  for (unsigned long cap : {1UL, 3UL, 8UL, 13UL}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    auto fifo = Maker<TypeParam>::Make(cap, sizeof(uint32_t));
    Model model{cap, {}, {}, false};
    uint32_t next = 1;
    for (int i = 0; i < 3000; ++i) {
      SCOPED_TRACE("op " + std::to_string(i));
      // Out of 100: 0 to 11 is a busy push, 12 to 44 a plain push, 45 to 94 a Pop and 95 to 99 a
      // Reset.
      int const what = static_cast<int>(rng() % 100);
      if (what < 45) {
        bool const busy = what < 12;
        // Ranges from 0 to cap + 1, so empty and oversized pushes both occur; for cap 8 that is 0
        // to 9.
        unsigned long const n = rng() % (cap + 2);
        std::vector<uint32_t> v(n);
        for (auto& x : v) x = next++;
        unsigned long code = 0;
        unsigned long const expect = model.Push(v, busy, &code);
        unsigned long const before = fifo->Code();
        if (busy) {
          ASSERT_EQ(1UL, fifo->Lock());
        }
        unsigned long const got = fifo->Push(v.data(), n);
        if (busy) {
          ASSERT_EQ(1UL, fifo->Unlock());
        }
        // Assertions stop at the first difference, because once ring and model disagree the later
        // operations would only report the same fault again.
        ASSERT_EQ(expect, got);
        if (code == kUnchanged) {
          ASSERT_EQ(before, fifo->Code());
        } else if (code != kAny) {
          ASSERT_EQ(code, fifo->Code());
        }
      } else if (what < 95) {
        unsigned long const max = rng() % (cap + 2);
        std::vector<uint32_t> want;
        unsigned long code = 0;
        unsigned long const expect = model.Pop(max, &want, &code);
        std::vector<uint32_t> out(max + 1, 0);
        unsigned long n = 99;
        unsigned long const before = fifo->Code();
        ASSERT_EQ(expect, fifo->Pop(out.data(), max, &n));
        ASSERT_EQ(want.size(), n);
        // The count was just found equal to the model's, so this only cuts off the unused tail and
        // lets the vectors be compared whole.
        out.resize(n);
        ASSERT_EQ(want, out);
        if (code == kUnchanged) {
          ASSERT_EQ(before, fifo->Code());
        } else {
          ASSERT_EQ(code, fifo->Code());
        }
      } else {
        // The backlog is left alone on purpose: parked elements survive a Reset and are written by
        // the next push.
        model.ring.clear();
        model.overrun = false;
        ASSERT_EQ(1UL, fifo->Reset());
      }
      // Compares the fill level after every operation. A difference in backlog or overrun flag has
      // no check here and surfaces through the results of later pushes and pops.
      unsigned long count = 0;
      ASSERT_EQ(1UL, fifo->GetNbElements(&count));
      ASSERT_EQ(model.ring.size(), count);
    }
  }
}

// ---- codes and texts -------------------------------------------------------------------------

struct TextCase {
  unsigned long code;
  char const* text;  // null: no text
};

TEST(FifoTexts, EveryCodeHasItsText) {
  // The codes run without a gap, and the rows just below the first and just above the last check
  // both ends of the lookup.
  TextCase const cases[] = {
      {0x600024EA, "No error registered."},
      {0x600024EB, "Invalid parameter."},
      {0x600024EC, "Unable to allocate memory."},
      {0x600024ED, "Fifo is empty. Cannot get new item."},
      {0x600024EE, "Fifo is full. Cannot add new item."},
      {0x600024EF, "Fifo OVERRUN. Data has been lost."},
      {0x600024F0, "Operation on fifo timed-out."},
      {0x600024F1, "Internal error! Illegal pointer value."},
      {0x600024F2, "Unable to create event."},
      {0x600024F3, "Unable to open event."},
      {0x600024F4, "Input buffer too large."},
      {0x600024F5, "Unable to create semaphore."},
      {0x600024F6, ""},
      {0x600024E9, nullptr},
      {0x600024F7, nullptr},
      {6, nullptr},
      {0, nullptr},
  };
  for (TextCase const& c : cases) {
    SCOPED_TRACE(c.code);
    char const* t = CCircularFifo::GetErrorString(c.code);
    if (c.text == nullptr) {
      EXPECT_EQ(nullptr, t);
    } else {
      ASSERT_NE(nullptr, t);
      EXPECT_STREQ(c.text, t);
    }
  }
  // Ties the first and last named constants to the numbers used in the table.
  EXPECT_EQ(0x600024EAUL, F::FIFO_ERR_OK);
  EXPECT_EQ(0x600024F6UL, F::FIFO_ERR_INVALID_SIZE);
}

struct CopyCase {
  char const* label;
  bool null_buffer;
  unsigned long size;
  unsigned long code;  // recorded before the call
  char const* expect;  // the text in the buffer afterwards; null: buffer untouched
};

TEST(FifoTexts, GetLastErrorCopiesBoundedText) {
  CopyCase const cases[] = {
      {"fits", false, 64, F::FIFO_ERR_EMPTY, "Fifo is empty. Cannot get new item."},
      {"cut", false, 10, F::FIFO_ERR_EMPTY, "Fifo is e"},
      {"size_one", false, 1, F::FIFO_ERR_EMPTY, ""},
      {"size_zero", false, 0, F::FIFO_ERR_EMPTY, nullptr},
      {"null_buffer", true, 10, F::FIFO_ERR_EMPTY, nullptr},
      {"os_error_has_no_text", false, 64, 6, nullptr},
      {"beyond_table", false, 64, 0x600024F7, nullptr},
      {"empty_text", false, 64, F::FIFO_ERR_INVALID_SIZE, ""},
  };
  for (CopyCase const& c : cases) {
    SCOPED_TRACE(c.label);
    LocalProbe fifo(2, 4);
    EXPECT_EQ(F::FIFO_ERR_OK, fifo.Code());
    fifo.SetCode(c.code);
    // Larger than the largest size in the table, so buf[c.size] is a valid guard byte in every
    // row.
    char buf[80];
    std::memset(buf, 'Z', sizeof buf);
    // The recorded code is returned even when no text can be copied.
    EXPECT_EQ(c.code, fifo.GetLastError(c.null_buffer ? nullptr : buf, c.size));
    if (c.expect == nullptr) {
      for (char ch : buf) EXPECT_EQ('Z', ch);
      continue;
    }
    // For size 10 the text is cut to 9 characters, byte 9 is the terminator and byte 10 must still
    // be Z.
    size_t const len = std::strlen(c.expect);
    EXPECT_EQ(0, std::memcmp(buf, c.expect, len));
    // strncpy semantics: zero-filled up to size, the last byte 0, nothing beyond.
    for (size_t k = len; k < c.size; ++k) EXPECT_EQ('\0', buf[k]) << k;
    EXPECT_EQ('Z', buf[c.size]);
  }
}

// ---- copies ----------------------------------------------------------------------------------

TYPED_TEST(RingRules, CopiesShareOneRingAndBacklog) {
  auto fifo = Maker<TypeParam>::Make(4, sizeof(uint32_t));
  uint32_t v[3] = {1, 2, 3};
  {
    // Destroyed before the Pop below, so the data must outlive one of its two holders. With
    // separate backlogs, 1 and 2 would be missing from that Pop.
    TypeParam copy(*fifo);
    ASSERT_EQ(1UL, copy.Lock());
    EXPECT_EQ(1UL, copy.Push(v, 2));  // parked in the shared backlog
    ASSERT_EQ(1UL, copy.Unlock());
    EXPECT_EQ(1UL, fifo->Push(v + 2, 1));  // writes the parked two, then its own
  }                                        // the copy goes; the original keeps everything
  uint32_t out[4] = {0};
  unsigned long n = 0;
  EXPECT_EQ(1UL, fifo->Pop(out, 4, &n));
  ASSERT_EQ(3UL, n);
  EXPECT_EQ(1u, out[0]);
  EXPECT_EQ(2u, out[1]);
  EXPECT_EQ(3u, out[2]);
}

TYPED_TEST(RingRules, AssignmentReleasesTheOldRingAndSharesTheNew) {
  auto a = Maker<TypeParam>::Make(4, sizeof(uint32_t));
  auto b = Maker<TypeParam>::Make(2, sizeof(uint32_t));
  uint32_t v = 7;
  ASSERT_EQ(1UL, b->Push(&v, 1));
  *a = *b;
  *a = *a;  // self-assignment changes nothing
  EXPECT_EQ(sizeof(uint32_t), a->GetSizeOfElement());
  // Leaves a as the only holder of the ring that b created, so the 7 popped next shows that the
  // assignment shared it and that dropping b did not free it.
  b.reset();
  uint32_t out = 0;
  unsigned long n = 0;
  EXPECT_EQ(1UL, a->Pop(&out, 1, &n));
  EXPECT_EQ(7u, out);
  // Two elements exactly fill the ring taken over from b, whose capacity is 2.
  uint32_t w[2] = {1, 2};
  EXPECT_EQ(1UL, a->Push(w, 2));
  EXPECT_EQ(1UL, a->GetNbElements(&n));
  EXPECT_EQ(2UL, n);
}

// ---- WaitForData -----------------------------------------------------------------------------

TYPED_TEST(RingRules, WaitForDataTimesOutNotEarlyAndWakesOnPush) {
  auto fifo = Maker<TypeParam>::Make(4, sizeof(uint32_t));
  // Taken before the call on a clock that cannot be set back, so the measured time covers the
  // whole wait.
  auto const t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0UL, fifo->WaitForData(30));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  EXPECT_EQ(F::FIFO_ERR_TIMEOUT, fifo->Code());
  EXPECT_EQ(0UL, fifo->WaitForData(0));

  uint32_t v = 5;
  // The thread uses v and fifo by reference, so it must be joined before they go. The check on the
  // wait is an EXPECT for that reason: an ASSERT could leave the test with the thread still
  // joinable, which ends the process.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TypeParam w(*fifo);
    w.Push(&v, 1);
  });
  EXPECT_EQ(1UL, fifo->WaitForData(20000));
  writer.join();
  // A wait does not consume the signal. The event stays set until the Pop below empties the ring,
  // after which polling returns 0 again.
  EXPECT_EQ(1UL, fifo->WaitForData(0));
  uint32_t out = 0;
  EXPECT_EQ(1UL, fifo->Pop(&out, 1));
  EXPECT_EQ(5u, out);
  EXPECT_EQ(0UL, fifo->WaitForData(0));
}

}  // namespace
