// The copy group of src/common/share.h under real threads: members join and leave at once, each
// writes its own part of the payload before it leaves, and the last one reads every part and
// frees the group. Exactly one Leave may report the last member, the group must be freed once,
// and the last must see every member's writes (ThreadSanitizer reports a leave that does not
// publish them; AddressSanitizer a second free).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/share.h"

namespace {

using ipcb::common::ShareGroup;

constexpr int kThreads = 8;
constexpr int kRounds = 200;

std::atomic<int> g_freed{0};

struct Payload : ShareGroup {
  ~Payload() { g_freed.fetch_add(1, std::memory_order_relaxed); }
  int written[kThreads + 1] = {};  // plain ints: only the group's ordering protects them
};

TEST(ShareGroup, ManyMembersLeavingAtOnceEndTheGroupExactlyOnce) {
  for (int round = 0; round < kRounds; ++round) {
    g_freed.store(0);
    Payload* anchor = new Payload;  // the first member, kept by this thread
    std::atomic<int> joined{0};
    std::atomic<bool> go{false};
    std::atomic<int> lasts{0};
    std::atomic<int> sum_seen_by_last{-1};
    auto leave = [&](Payload*& member, int slot) {
      member->written[slot] = slot + 1;
      if (std::unique_ptr<Payload> const last = ShareGroup::Leave(member)) {
        int sum = 0;
        for (int v : last->written) sum += v;
        sum_seen_by_last.store(sum);
        lasts.fetch_add(1);
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Payload* mine = ShareGroup::Join(anchor);  // joins race with each other
        joined.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        leave(mine, i);
        if (mine != nullptr) lasts.fetch_add(100);  // Leave must forget the group
      });
    }
    // The anchor may leave only once every thread has joined through it.
    while (joined.load() != kThreads) std::this_thread::yield();
    go.store(true);
    leave(anchor, kThreads);
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(1, lasts.load()) << "round " << round;
    ASSERT_EQ(1, g_freed.load()) << "round " << round;
    // 1 + 2 + ... + (kThreads + 1): every member's write reached the last.
    ASSERT_EQ((kThreads + 1) * (kThreads + 2) / 2, sum_seen_by_last.load()) << "round " << round;
  }
}

}  // namespace
