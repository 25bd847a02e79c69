// The bridge's pure parts: the receiver's ordering decisions and the address parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/wire.h"

namespace ipcb {
namespace bridge {
namespace {

// A receiver that has delivered up to sequence 100 of stream 50, and the next message.
TEST(BridgeOrder, DecidesEachMessageByStreamAndSequence) {
  struct Row {
    char const* what;
    uint64_t stream, first;
    uint32_t count;
    Verdict::What verdict;
    // Leading elements of the message that were already delivered. With 100 next, a message
    // covering 95 to 104 skips 5 and leaves 105 next.
    uint32_t skip;
    // Elements missed before this message: one starting at 130 when 100 is next gives 30. A later
    // run of the sender counts no gap.
    uint64_t gap;
    bool restart;
    // The sequence expected next once the message is handled. Duplicate and stale messages leave
    // it at 100.
    uint64_t next_after;
  } const rows[] = {
      {"the next one", 50, 100, 10, Verdict::kDeliver, 0, 0, false, 110},
      {"a repeat of the last", 50, 90, 10, Verdict::kDuplicate, 0, 0, false, 100},
      {"a repeat of an older one", 50, 0, 10, Verdict::kDuplicate, 0, 0, false, 100},
      {"overlapping what was delivered", 50, 95, 10, Verdict::kDeliver, 5, 0, false, 105},
      {"after a gap", 50, 130, 10, Verdict::kDeliver, 0, 30, false, 140},
      {"a later run of the sender", 60, 0, 4, Verdict::kDeliver, 0, 0, true, 4},
      {"an earlier run of the sender", 40, 500, 4, Verdict::kStale, 0, 0, false, 100},
  };
  for (Row const& r : rows) {
    // Order updates the state through its pointer, so each row needs its own copy to start from
    // the same point.
    Ordering o{50, 100};
    Verdict const v = Order(&o, r.stream, r.first, r.count);
    EXPECT_EQ(r.verdict, v.what) << r.what;
    EXPECT_EQ(r.skip, v.skip) << r.what;
    EXPECT_EQ(r.gap, v.gap) << r.what;
    EXPECT_EQ(r.restart, v.restart) << r.what;
    EXPECT_EQ(r.next_after, o.next) << r.what;
    // A stale message must not pull the receiver back to stream 40, while the later run moves it
    // on to 60.
    EXPECT_EQ(r.verdict == Verdict::kStale ? 50u : std::max<uint64_t>(r.stream, 50), o.stream)
        << r.what;
  }
  // A fresh receiver takes the first message as it comes: no gap, no restart.
  Ordering fresh;
  // Starting at 1000 is not a gap of 1000, since nothing came before it; the next sequence is 1000
  // + 3.
  Verdict const v = Order(&fresh, 7, 1000, 3);
  EXPECT_EQ(Verdict::kDeliver, v.what);
  EXPECT_EQ(0u, v.gap);
  EXPECT_FALSE(v.restart);
  EXPECT_EQ(1003u, fresh.next);
}

TEST(BridgeUrl, ParsesHostPortAndTopic) {
  struct Row {
    char const* url;
    // When false, the fields below are placeholders that the loop never compares.
    bool ok;
    bool tls;
    // Expected without the brackets that an IPv6 address has in the URL.
    char const* host;
    // A URL without a port expects 1883 for mqtt and 8883 for mqtts.
    uint16_t port;
    char const* topic;
  } const rows[] = {
      {"mqtt://127.0.0.1:1884/a/b", true, false, "127.0.0.1", 1884, "a/b"},
      {"mqtt://broker/t", true, false, "broker", 1883, "t"},
      {"mqtts://broker/t", true, true, "broker", 8883, "t"},
      {"mqtts://[::1]:9000/x", true, true, "::1", 9000, "x"},
      {"mqtt://broker", false, false, "", 0, ""},
      {"mqtt://broker/", false, false, "", 0, ""},
      {"mqtt://:1883/t", false, false, "", 0, ""},
      {"mqtt://broker:0/t", false, false, "", 0, ""},
      {"mqtt://broker:65536/t", false, false, "", 0, ""},
      {"mqtt://broker:99999999999999999999/t", false, false, "", 0, ""},
      {"mqtt://broker:/t", false, false, "", 0, ""},
      {"mqtt://broker:12a/t", false, false, "", 0, ""},
      {"mqtt://user@broker/t", false, false, "", 0, ""},
      {"mqtt://broker/a/+", false, false, "", 0, ""},
      {"mqtt://broker/#", false, false, "", 0, ""},
      {"mqtt://[::1/t", false, false, "", 0, ""},
      {"http://broker/t", false, false, "", 0, ""},
  };
  for (Row const& r : rows) {
    Endpoint e;
    std::string why;
    // Stops the test at the first wrong result, because the endpoint's fields mean nothing unless
    // parsing went as expected.
    ASSERT_EQ(r.ok, ParseUrl(r.url, &e, &why)) << r.url << ": " << why;
    if (!r.ok) {
      EXPECT_FALSE(why.empty()) << r.url;
      continue;
    }
    EXPECT_EQ(r.tls, e.tls) << r.url;
    EXPECT_EQ(r.host, e.host) << r.url;
    EXPECT_EQ(r.port, e.port) << r.url;
    EXPECT_EQ(r.topic, e.topic) << r.url;
  }
}

}  // namespace
}  // namespace bridge
}  // namespace ipcb
