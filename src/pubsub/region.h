// The publish/subscribe region: a header, a table of subscriber records, then the slots.
// Every word has a fixed width; 64-bit words are alignas(8), so 32-bit and 64-bit processes see
// the same offsets and make 8-byte atomic accesses to 8-aligned words.
//
// Ordering (the whole protocol; docs/pubsub.md tells it at length):
// - A slot's `seq` is 0 (never written), 2s + 1 (element s being written) or 2s + 2 (holds
//   element s). The publisher stores the odd value, writes the element with release stores, then
//   stores the even value (release). A subscriber loads `seq` (acquire), copies with acquire
//   loads and loads `seq` again: only an unchanged even value 2c + 2 delivers element c. In the
//   lossless mode nobody reads a slot while it is written, and plain copies are used.
// - `head` (the next sequence) is advanced after the slot's even store (lossless: per element;
//   default: per batch), so an element below `head` is complete or already overwritten by a
//   later lap. A publisher that takes the lock over first moves it past completed slots.
// - Wake-ups: a subscriber sets its bit in `armed` and then reads `head`; a publisher stores
//   `head` and then reads `armed`, all seq_cst. One of the two always sees the other, so a
//   wake-up is never lost.
// - Lossless room: a subscriber stores its cursor (seq_cst) and then looks at `want_room`; the
//   waiting publisher stores `want_room` and then looks at the cursors. Likewise.
// - Attach: a subscriber marks its record attaching (seq_cst), then reads `head` as its first
//   sequence. A lossless publisher that saw the record free had already decided the sequence it
//   writes, which then lies below that first sequence.
#ifndef IPCBLOCKS_SRC_PUBSUB_REGION_H_
#define IPCBLOCKS_SRC_PUBSUB_REGION_H_

#include <cstddef>
#include <cstdint>

#include "ipcblocks/os.h"
#include "ipcblocks/pubsub.h"

constexpr uint32_t kPubSubMagic = 0x50425049u;  // "IPBP"
constexpr uint32_t kPubSubVersion = 1;

struct PubSubHeader {
  uint32_t magic;             //  0: kPubSubMagic, stored last (release) by the creator
  uint32_t version;           //  4
  uint32_t capacity;          //  8: slots
  uint32_t element_size;      // 12: bytes per element
  uint32_t stride;            // 16: bytes per slot: 8 + element size rounded up to 8
  uint32_t flags;             // 20: bit 0 lossless
  uint32_t max_subscribers;   // 24: records in the table
  uint32_t takeovers;         // 28: publishers' lock taken over from a dead holder; wraps
  ipcb::os::LockRecord lock;  // 32: the publishers' lock holder (Windows)
  uint32_t want_room;         // 48: 1 while a lossless publisher sleeps on the room event
  uint32_t reserved0;         // 52
  uint32_t armed[2];          // 56: bit i of word i / 32: subscriber i asked to be woken
  alignas(8) uint64_t head;   // 64: the next sequence to publish; on a line of its own
  uint64_t reserved1[7];      // 72
};
static_assert(sizeof(PubSubHeader) == 128 && alignof(PubSubHeader) == 8, "PubSubHeader layout");
static_assert(offsetof(PubSubHeader, lock) == 32 && offsetof(PubSubHeader, want_room) == 48 &&
                  offsetof(PubSubHeader, armed) == 56 && offsetof(PubSubHeader, head) == 64,
              "PubSubHeader layout (the same in 32-bit and 64-bit processes)");

enum : uint32_t { kRecordFree = 0, kRecordAttaching = 1, kRecordActive = 2 };

// One subscriber, on a cache line of its own; written by its subscriber only, except that a new
// subscriber may claim the record of a dead one.
struct PubSubSubscriberRecord {
  alignas(8) uint64_t stamp;  //  0: ipcb::os::CurrentProcessStamp() of the holder; 0 = free
  uint64_t cursor;            //  8: the next sequence it takes
  uint64_t lost;              // 16: elements it lost since it attached
  uint32_t state;             // 24: kRecordFree / kRecordAttaching / kRecordActive
  uint32_t claims;            // 28: times the record was claimed; wraps
  uint64_t reserved[4];       // 32
};
static_assert(sizeof(PubSubSubscriberRecord) == 64 && alignof(PubSubSubscriberRecord) == 8,
              "PubSubSubscriberRecord layout");
static_assert(offsetof(PubSubSubscriberRecord, cursor) == 8 &&
                  offsetof(PubSubSubscriberRecord, lost) == 16 &&
                  offsetof(PubSubSubscriberRecord, state) == 24 &&
                  offsetof(PubSubSubscriberRecord, claims) == 28,
              "PubSubSubscriberRecord layout (the same in 32-bit and 64-bit processes)");

constexpr uint32_t kRecordsOffset = sizeof(PubSubHeader);
constexpr uint32_t kSlotsOffset =
    kRecordsOffset + CPubSubBase::kMaxSubscribers * sizeof(PubSubSubscriberRecord);
static_assert(kSlotsOffset == 4224 && kSlotsOffset % 64 == 0, "slots start on a cache line");

// A slot: its sequence word, then the element padded to 8 bytes.
constexpr uint64_t SlotStride(uint64_t element_size) { return 8 + ((element_size + 7) & ~7ull); }
constexpr uint64_t RegionBytes(uint64_t capacity, uint64_t element_size) {
  return kSlotsOffset + capacity * SlotStride(element_size);
}
// The largest block that still fits a 32-bit mapping size.
static_assert(RegionBytes(1, 0x7FFFFFF0u) <= 0xFFFFFFFFu, "largest element fits");

#endif  // IPCBLOCKS_SRC_PUBSUB_REGION_H_
