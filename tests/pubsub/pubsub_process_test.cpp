// The publish/subscribe block across processes: one publisher and eight subscriber processes,
// a subscriber killed in the middle, publishers killed at random points, and nothing left over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ipcblocks/os.h"
#include "ipcblocks/pubsub.h"
#include "proc/process.h"
#include "pubsub/pubsub_util.h"
#include "support/child.h"
#include "support/kill.h"

namespace os = ipcb::os;
namespace proc = ipcb::proc;
using ipcb::test::NothingLeft;
using ipcb::test::SeqOf;
using ipcb::test::Stamp;
using ipcb::test::UniqueName;
using ipcb::test::Whole;

namespace {

constexpr unsigned long kOk = CPubSubBase::PUBSUB_ERR_OK;
constexpr unsigned long kLossless = CPubSubBase::PUBSUB_LOSSLESS;
constexpr uint32_t kSize = 16;
constexpr uint32_t kCapacity = 4096;

// Under Wine every wake-up is a server round trip: fewer elements, same checks.
uint64_t Total() { return proc::IsWindows() ? 5000 : 1000000; }

}  // namespace

// args: name, total, "slow" or "fast". Takes until it has accounted for `total` elements; exits
// 0 when every element came whole and in order and got + lost == total, else says why.
IPCB_CHILD_ROLE(pubsub_reader) {
  unsigned long rc = 0;
  CSubscriber sub(args.at(0).c_str(), kSize, 5000, &rc);
  if (rc != kOk) return 2;
  uint64_t const total = std::strtoull(args.at(1).c_str(), nullptr, 10);
  bool const slow = args.at(2) == "slow";
  uint64_t next = sub.GetPosition(), got = 0, lost_sum = 0;
  if (next != 0) return 6;  // the parent publishes only once every reader is attached
  std::vector<unsigned char> buf(kSize * 256);
  uint64_t since_pause = 0;
  while (got + lost_sum < total) {
    if (sub.WaitForData(20000) == 0) {
      std::printf("reader: no data at %llu\n", static_cast<unsigned long long>(next));
      return 5;
    }
    unsigned long n = 0;
    uint64_t lost = 0;
    sub.Take(buf.data(), slow ? 16 : 256, &n, &lost);
    next += lost;
    lost_sum += lost;
    for (unsigned long i = 0; i < n; ++i, ++next) {
      unsigned char const* e = &buf[i * kSize];
      if (!Whole(e, kSize) || SeqOf(e) != next) {
        std::printf("reader: element %llu is %llu\n", static_cast<unsigned long long>(next),
                    static_cast<unsigned long long>(SeqOf(e)));
        return 3;
      }
    }
    got += n;
    since_pause += n;
    if (slow && since_pause >= kCapacity / 2) {
      since_pause = 0;
      proc::SleepMs(1);
    }
  }
  std::printf("reader: got %llu lost %llu\n", static_cast<unsigned long long>(got),
              static_cast<unsigned long long>(lost_sum));
  if (got + lost_sum != total || lost_sum != sub.GetLostTotal()) return 4;
  return 0;
}

// args: name, busy event. Publishes 16 KiB elements numbered by the block's sequence, with
// Publish and with Loan/Commit in turn, until it is killed.
IPCB_CHILD_ROLE(pubsub_writer) {
  unsigned long rc = 0;
  CPublisher pub(args.at(0).c_str(), 0, 5000, &rc);
  if (rc != kOk) return 2;
  uint32_t const size = static_cast<uint32_t>(pub.GetElementSize());
  std::vector<unsigned char> e(size);
  for (uint64_t i = 0;; ++i) {
    if ((i & 1) == 0) {
      Stamp(e.data(), size, pub.GetPublished());
      if (pub.Publish(e.data(), 1, nullptr) == 0) return 3;
    } else {
      void* slot = nullptr;
      if (pub.Loan(&slot) == 0) return 4;
      Stamp(static_cast<unsigned char*>(slot), size, pub.GetPublished());
      pub.Commit();
    }
    if (i == 2) ipcb::test::SignalBusy(args);
  }
}

namespace {

struct FanOutRow {
  char const* label;
  unsigned long flags;
  bool kill_one;  // SIGKILL one reader half-way through
};

class PubSubFanOut : public ::testing::TestWithParam<FanOutRow> {};

TEST_P(PubSubFanOut, EightReaderProcessesAccountForEveryElement) {
  FanOutRow const row = GetParam();
  std::string const name = UniqueName("fan");
  uint64_t const total = Total();
  {
    unsigned long rc = 0;
    CPublisher pub(name.c_str(), kCapacity, kSize, row.flags, 20000, &rc);
    ASSERT_EQ(kOk, rc);
    std::vector<proc::Child> readers;
    for (int i = 0; i < 8; ++i) {
      // Reader 0 pauses often: in the default mode it loses, in the lossless mode it holds the
      // publisher back. Reader 7 is the one killed.
      readers.push_back(ipcb::test::SpawnRole(
          "pubsub_reader", {name, std::to_string(total), i == 0 ? "slow" : "fast"}));
      ASSERT_TRUE(readers.back().valid());
    }
    ASSERT_TRUE(ipcb::test::WaitUntil([&] { return pub.GetSubscriberCount() == 8; }, 30000));

    std::vector<unsigned char> batch(kSize * 64);
    for (uint64_t seq = 0; seq < total;) {
      uint32_t const n = (seq / 64) % 2 == 0 ? 1 : 64;  // batches of 1 and of 64 in turn
      for (uint32_t k = 0; k < n; ++k) Stamp(&batch[k * kSize], kSize, seq + k);
      unsigned long done = 0;
      ASSERT_EQ(1u, pub.Publish(batch.data(), n, &done)) << "at " << seq;
      seq += n;
      if (row.kill_one && seq >= total / 2 && seq < total / 2 + n) {
        readers[7].Kill();
        EXPECT_EQ(7u, pub.GetSubscriberCount());  // the dead one's record no longer counts
      }
    }
    for (int i = 0; i < 8; ++i) {
      int code = 0;
      ASSERT_TRUE(readers[i].Wait(60000, &code)) << "reader " << i;
      if (row.kill_one && i == 7) continue;
      EXPECT_EQ(0, code) << "reader " << i;
    }
  }
  EXPECT_TRUE(NothingLeft(name));
}

INSTANTIATE_TEST_SUITE_P(Rows, PubSubFanOut,
                         ::testing::Values(FanOutRow{"Default", 0, false},
                                           FanOutRow{"Lossless", kLossless, false},
                                           FanOutRow{"LosslessReaderKilled", kLossless, true},
                                           FanOutRow{"DefaultReaderKilled", 0, true}),
                         [](auto const& row) { return std::string(row.param.label); });

// A publisher killed at any point: what the survivors take is whole and in order, the next
// publisher takes the lock over and is delivered, and the losses add up.
class PubSubWriterKilled : public ::testing::TestWithParam<unsigned long> {};

TEST_P(PubSubWriterKilled, NoTornElementAndNoStall) {
  unsigned long const flags = GetParam();
  uint32_t const size = 16 * 1024;
  ipcb::test::KillCampaign c;
  c.label = flags ? "pubsub writer (lossless)" : "pubsub writer";
  c.trials = 40;
  c.max_pause_us = 3000;
  std::unique_ptr<CPublisher> creator;
  std::unique_ptr<CSubscriber> sub;
  int window_hits = 0;
  std::vector<std::string> trials;
  c.start = [&](ipcb::test::KillTrial const& t) {
    unsigned long rc = 0;
    creator.reset(new CPublisher(t.name.c_str(), 16, size, flags, 5000, &rc));
    EXPECT_EQ(kOk, rc);
    sub.reset(new CSubscriber(t.name.c_str(), size, 5000, &rc));
    EXPECT_EQ(kOk, rc);
    return ipcb::test::SpawnBusy("pubsub_writer", {t.name});
  };
  c.check = [&](ipcb::test::KillTrial const& t) {
    std::vector<unsigned char> buf(size * 4);
    uint64_t next = 0, got = 0, lost_sum = 0;
    auto drain = [&] {
      for (;;) {
        unsigned long n = 0;
        uint64_t lost = 0;
        ASSERT_EQ(1u, sub->Take(buf.data(), 4, &n, &lost));
        next += lost;
        lost_sum += lost;
        for (unsigned long i = 0; i < n; ++i, ++next) {
          unsigned char const* e = &buf[uint64_t{i} * size];
          ASSERT_TRUE(Whole(e, size)) << "torn element " << next;
          ASSERT_EQ(next, SeqOf(e));
        }
        got += n;
        if (n == 0) return;
      }
    };
    drain();
    if (ipcb::test::LockLeftUnrecorded(t.name + "_IPCPUB_Lock", t.name + "_IPCPUB_ShareMem", 32)) {
      ++window_hits;  // Windows: killed inside its wait or release (docs/recovery.md)
      sub.reset();
      creator.reset();
      return;
    }
    // The next publisher is served within its time-out, and its element is delivered.
    unsigned long rc = 0;
    CPublisher after(t.name.c_str(), size, 5000, &rc);
    ASSERT_EQ(kOk, rc);
    // Loaned, so the number is read under the lock: the takeover may first move the head past
    // an element the dead writer completed without counting it.
    void* slot = nullptr;
    ASSERT_EQ(1u, after.Loan(&slot));
    uint64_t const seq = after.GetPublished();
    Stamp(static_cast<unsigned char*>(slot), size, seq);
    ASSERT_EQ(1u, after.Commit());
    ASSERT_EQ(1u, sub->WaitForData(5000));
    drain();
    EXPECT_EQ(seq + 1, next);
    EXPECT_EQ(seq + 1, got + lost_sum);
    if (flags) {
      EXPECT_EQ(0u, lost_sum);
    }
    sub.reset();
    creator.reset();
    trials.push_back(t.name);
  };
  ipcb::test::RunKillCampaign(c);
  ipcb::test::ReportWindowHits(c.label, window_hits);
  for (auto const& n : trials) EXPECT_TRUE(NothingLeft(n));
}

INSTANTIATE_TEST_SUITE_P(Modes, PubSubWriterKilled, ::testing::Values(0ul, kLossless),
                         [](auto const& row) {
                           return std::string(row.param ? "Lossless" : "Default");
                         });

// A reader process killed while a lossless publisher waits for it: the publisher goes on.
IPCB_CHILD_ROLE(pubsub_idle_reader) {
  unsigned long rc = 0;
  CSubscriber sub(args.at(0).c_str(), kSize, 5000, &rc);
  if (rc != kOk) return 2;
  ipcb::test::SignalBusy(args);
  for (;;) proc::SleepMs(1000);
}

TEST(PubSubLossless, DeadReaderProcessStopsCounting) {
  std::string const name = UniqueName("dead");
  unsigned long rc = 0;
  {
    CPublisher pub(name.c_str(), 4, kSize, kLossless, 20000, &rc);
    ASSERT_EQ(kOk, rc);
    proc::Child idle = ipcb::test::SpawnBusy("pubsub_idle_reader", {name});
    std::vector<unsigned char> e(kSize * 5);
    unsigned long done = 0;
    ASSERT_EQ(1u, pub.Publish(e.data(), 4, &done));
    CPublisher short_wait(name.c_str(), kSize, 30, &rc);
    ASSERT_EQ(kOk, rc);
    EXPECT_EQ(0u, short_wait.Publish(e.data(), 1, &done));  // the idle reader holds it back
    EXPECT_EQ(CPubSubBase::PUBSUB_ERR_TIMEOUT, short_wait.LastErrorCode());
    idle.Kill();
    ASSERT_EQ(1u, pub.Publish(e.data(), 5, &done));
    EXPECT_EQ(5u, done);
    // Its record is taken by the next subscriber.
    CSubscriber next(name.c_str(), kSize, 1000, &rc);
    EXPECT_EQ(kOk, rc);
    EXPECT_EQ(1u, pub.GetSubscriberCount());
  }
  EXPECT_TRUE(NothingLeft(name));
}

}  // namespace
