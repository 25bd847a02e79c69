/*
 * Moves known records between two processes of different pointer width and checks every byte on
 * the receiving side. The functions come mostly in creator and opener pairs that derive the same
 * object names from one `name` and so meet without another channel. Make* builds a record from a
 * small number, and Check* rebuilds the record the other side must have written and compares.
 * Steps are ordered through the blocks themselves: an object appearing, a count changing or a
 * record arriving tells the other side to go on. PollUntil bounds most of these waits, and the
 * first mismatch travels up as the returned text.
 */
#include "bitness/exchange.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "ipcblocks/fifo.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/logservice.h"
#include "ipcblocks/os.h"
#include "ipcblocks/pubsub.h"
#include "ipcblocks/status.h"
#include "itemtable/region.h"
#include "platform/namespace_report.h"

namespace bitness {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `condition` every millisecond until it holds or timeout_ms passed.
template <typename F>
bool PollUntil(F condition, uint32_t timeout_ms = kExchangeWaitMs) {
  auto const end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so it runs at least once even with a timeout of 0. A
  // condition that blocks by itself can carry the call past the deadline by the length of that
  // block.
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// `format` with each "%lu" replaced by the next value in decimal and each "%lx" in hex.
std::string Text(char const* format, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  // Arguments are widened to 64 bits, so "%lu" prints a full uint64_t even where unsigned long has
  // 32 bits. A fourth placeholder would be copied as plain text.
  uint64_t const values[3] = {a, b, c};
  std::string out;
  int next = 0;
  for (char const* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'l' && (p[2] == 'u' || p[2] == 'x') && next < 3) {
      // The longest result is a uint64_t in decimal, 20 digits plus the terminator.
      char buf[24];
      std::snprintf(buf, sizeof buf, p[2] == 'u' ? "%llu" : "%llx",
                    static_cast<unsigned long long>(values[next++]));
      out += buf;
      // Together with the loop's own ++p this steps over the three characters of the placeholder.
      p += 2;
    } else {
      out += *p;
    }
  }
  return out;
}

// The constructors take char*; the names are never written through it.
char* Mutable(std::string const& s) { return const_cast<char*>(s.c_str()); }

std::string FifoName(std::string const& name, char const* direction) { return name + direction; }

// ---- FIFO: two rings, "_down" (creator -> opener) and "_up" (opener -> creator) ----
// The creator writes kFifoCapacity + kFifoLost samples into "_down", so the opener must see
// the overrun, the shared lost count and the survivors in order (header, element area and
// trailer read by the other ABI); the opener answers with kFifoAnswer samples on "_up".
constexpr unsigned long kFifoCapacity = 16;
constexpr unsigned long kFifoLost = 3;
constexpr unsigned long kFifoAnswer = 5;

// Every field but `bits` follows from seq, so the reader can rebuild the sample from its number
// alone. For seq 100 the stamp is 100 << 40 with 0xA5A5 in the low bits and the value is 150.0;
// multiples of 1.5 this small are exact in a double.
Sample MakeSample(uint32_t seq) {
  return Sample{seq, kBits, (uint64_t{seq} << 40) | 0xA5A5u, seq * 1.5};
}

std::string CheckSample(Sample const& s, uint32_t seq, uint32_t other_bits) {
  Sample const want{seq, other_bits, (uint64_t{seq} << 40) | 0xA5A5u, seq * 1.5};
  // Comparing raw bytes works because the fields fill all 24 bytes (4 + 4 + 8 + 8) and leave no
  // padding. The message below undoes the encoding: a correct sample 5 would show stamp 5 and
  // value*2 15.
  if (std::memcmp(&s, &want, sizeof s) == 0) return "";
  return Text("sample %lu: got seq %lu bits %lu", seq, s.seq, s.bits) +
         Text(" stamp %lu value*2 %lu", static_cast<unsigned long>(s.stamp >> 40),
              static_cast<unsigned long>(s.value * 2));
}

// Opens the FIFO `name`, retrying while it does not exist yet.
bool OpenFifo(std::string const& name, std::optional<CIPCCircularFifo>* out) {
  // A constructor that throws leaves the optional empty, so each try starts afresh. Every
  // exception counts as "not there yet", and the reason for a lasting failure is not kept.
  return PollUntil([&] {
    try {
      out->emplace(Mutable(name), kExchangeWaitMs);
      return true;
    } catch (...) {
      return false;
    }
  });
}

// Pops exactly `n` samples (waiting for them) and checks they are first..first+n-1 from the
// other side. `overrun`: the first pop must report FIFO_ERR_OVERRUN.
std::string PopSamples(CIPCCircularFifo& fifo, uint32_t first, unsigned long n, bool overrun) {
  std::vector<Sample> got;
  bool reported = false;
  if (!PollUntil([&] {
        Sample batch[kFifoCapacity];
        unsigned long count = 0;
        // An empty ring makes the condition false after up to 100 ms, which lets PollUntil look at
        // its deadline between waits.
        if (!fifo.WaitForData(100)) return false;
        // A false Pop does not end the loop: the overrun is noted and whatever arrived with it is
        // still appended below. `count` starts at 0, so a pop that leaves it alone adds nothing.
        if (!fifo.Pop(batch, kFifoCapacity, &count)) {
          if (fifo.GetLastError(nullptr, 0) == CCircularFifo::FIFO_ERR_OVERRUN) reported = true;
        }
        got.insert(got.end(), batch, batch + count);
        // Testing for at least n, not exactly n, lets a batch that overshoots end the wait, so
        // that the surplus is reported right away and not as a timeout.
        return got.size() >= n;
      })) {
    return Text("got %lu of %lu samples", got.size(), n);
  }
  if (got.size() != n) return Text("got %lu samples, expected %lu", got.size(), n);
  if (overrun && !reported) return "the overrun was not reported";
  for (unsigned long i = 0; i < n; ++i) {
    // 64 + 32 - kBits gives the other side's width: 32 in a 64-bit process and 64 in a 32-bit one.
    // Two programs of the same width therefore fail here.
    std::string const bad = CheckSample(got[i], first + static_cast<uint32_t>(i), 64 + 32 - kBits);
    if (!bad.empty()) return bad;
  }
  return "";
}

// ---- Status ----

uint32_t Checksum(StatusRecord const& r) {
  // Both halves of the stamp are folded in, so a reader that loses the upper 32 bits gets another
  // sum. The text is not covered; CheckRecord compares it byte by byte.
  return r.generation * 2654435761u ^ r.bits ^ static_cast<uint32_t>(r.stamp >> 32) ^
         static_cast<uint32_t>(r.stamp);
}

StatusRecord MakeRecord(uint32_t generation) {
  // Zeroing the record first gives the bytes after the text's terminator a known value, which the
  // memcmp in CheckRecord relies on.
  StatusRecord r{};
  r.generation = generation;
  r.bits = kBits;
  // The generation lands in the upper half of the stamp: generation 2 gives 32 in the high word
  // and 7 in the low one.
  r.stamp = (uint64_t{generation} << 36) + 7;
  // "gen 1 from 64-bit" takes 17 characters plus the terminator. With 20 bytes of room, a
  // generation of more than three digits would be cut.
  std::snprintf(r.text, sizeof r.text, "gen %u from %u-bit", generation, kBits);
  r.checksum = Checksum(r);
  return r;
}

std::string CheckRecord(StatusRecord const& r, uint32_t generation) {
  StatusRecord want = MakeRecord(generation);
  // MakeRecord describes this process as the writer, so the width, the text that quotes it and the
  // checksum must all be redone for the other side. Both widths have two digits, so the new text
  // covers the old one exactly.
  want.bits = 64 + 32 - kBits;
  std::snprintf(want.text, sizeof want.text, "gen %u from %u-bit", generation, want.bits);
  want.checksum = Checksum(want);
  if (std::memcmp(&r, &want, sizeof r) == 0) return "";
  // "checksum ok 1" points to a consistent record that is not the expected one, such as another
  // generation; 0 means that its fields do not belong together.
  return Text("status: got generation %lu bits %lu checksum ok %lu", r.generation, r.bits,
              r.checksum == Checksum(r));
}

constexpr unsigned long kStatusType = 0x5A17u;

// ---- Table ----

TableItem MakeItem(uint32_t key) { return TableItem{key, kBits, key * 1000u + 7u}; }

// The value is recomputed from the key, so key 10 must carry 10007. A right key with a wrong value
// shows that the item's fields were read from the wrong place.
std::string CheckItem(TableItem const& item, uint32_t key, uint32_t bits) {
  if (item.key == key && item.bits == bits && item.value == key * 1000u + 7u) return "";
  return Text("table item: got key %lu bits %lu value %lu", item.key, item.bits, item.value) +
         Text(", expected key %lu bits %lu", key, bits);
}

// Explains a failed open of the table: the Linux layer refuses a mutex made by the other ABI.
std::string TableOpenFailure(std::string const& name, unsigned long result) {
  ipcb::os::Handle mutex = ipcb::os::OpenMutexObject((name + "_SMO_Lock").c_str());
  // The error is read before CloseObject, which could replace it. It has a meaning just when the
  // open failed, so the general message prints 0 if the mutex could be opened.
  uint32_t const error = ipcb::os::LastError();
  if (mutex != nullptr) ipcb::os::CloseObject(mutex);
  if (mutex == nullptr && error == ipcb::os::kErrorAccessDenied) {
    return std::string(kMutexRefused) +
           ": OpenMutexObject gave ERROR_ACCESS_DENIED (its creator's ABI differs)";
  }
  return Text("table open failed with 0x%lx (mutex open error %lu)", result,
              mutex == nullptr ? error : 0);
}

// Opens the table `name`, retrying while it does not exist yet.
std::string OpenTable(std::string const& name, CXSharedMemObject** out) {
  unsigned long result = 0;
  bool const opened = PollUntil([&] {
    *out = new CXSharedMemObject(Mutable(name), kExchangeWaitMs, &result);
    if (result == CXSharedMemObject::SMO_ERR_OK) return true;
    // The constructor reports failure through `result` and still leaves an object behind, which
    // has to go before the next try. On success the object stays in *out and the caller must
    // delete it.
    delete *out;
    *out = nullptr;
    // A creator makes the mutex before the mapping: an opener in between finds no mapping.
    if (result != CXSharedMemObject::SMO_ERR_DONT_EXIST &&
        result != CXSharedMemObject::SMO_ERR_OPEN_SHM) {
      // True means "stop polling" here, not success: *out is null, and that sends the code after
      // the loop to TableOpenFailure.
      return true;
    }
    // A mutex that is there but refused will not become usable by waiting.
    ipcb::os::Handle mutex = ipcb::os::OpenMutexObject((name + "_SMO_Lock").c_str());
    if (mutex != nullptr) ipcb::os::CloseObject(mutex);
    return mutex == nullptr && ipcb::os::LastError() == ipcb::os::kErrorAccessDenied;
  });
  if (opened && *out != nullptr) return "";
  return TableOpenFailure(name, result);
}

// Both sides walk this list by index, so its order is part of the exchange: even entries are
// created set, odd ones unset, and the last one appearing means that all exist. `name` may have at
// most 225 characters, since the padding length is an unsigned subtraction.
std::vector<std::string> NameCases(std::string const& name) {
  return {
      name + "_plain",                             // l.<name>
      name + " with spaces",                       // lh.<prefix>.<hash>
      name + "_\xC3\xA9t\xC3\xA9",                 // bytes above 0x7F
      name + std::string(225 - name.size(), 'x'),  // longer than 200: hashed
      "Local\\" + name + "_local",                 // the same object as without the prefix
      "Global\\" + name + "_global",               // g.<name>
  };
}

}  // namespace

std::string WaitForEventSet(std::string const& name, uint32_t timeout_ms) {
  ipcb::os::Handle event = nullptr;
  // Waiting for the event to exist and waiting for it to be set each get the full timeout_ms, so
  // the call can take up to twice that long.
  if (!PollUntil([&] { return (event = ipcb::os::OpenEventObject(name.c_str())) != nullptr; },
                 timeout_ms)) {
    return "no event " + name;
  }
  uint32_t const rc = ipcb::os::WaitForObject(event, timeout_ms);
  ipcb::os::CloseObject(event);
  return rc == ipcb::os::kWaitObject0 ? "" : Text("event wait gave 0x%lx", rc);
}

std::string NamespacePath() {
  char path[1024];
  return ipcb::os::NamespaceDirectory(path, sizeof path) ? path : "";
}

std::string FifoCreator(std::string const& name) {
  try {
    CIPCCircularFifo down(kFifoCapacity, sizeof(Sample), Mutable(FifoName(name, "_down")),
                          kExchangeWaitMs);
    // 19 pushes go into 16 places while nobody reads. The last three must succeed too, pushing out
    // samples 0 to 2 and leaving 3 to 18 for the opener.
    for (uint32_t seq = 0; seq < kFifoCapacity + kFifoLost; ++seq) {
      Sample s = MakeSample(seq);
      if (!down.Push(&s, 1)) return "push failed";
    }
    // "_up" appears once "_down" is full: the opener waits for it before it reads.
    CIPCCircularFifo up(kFifoCapacity, sizeof(Sample), Mutable(FifoName(name, "_up")),
                        kExchangeWaitMs);
    // Answers are numbered from 100, so they cannot be mistaken for the samples 0 to 18 sent the
    // other way.
    std::string const bad = PopSamples(up, 100, kFifoAnswer, false);
    if (!bad.empty()) return "answer: " + bad;
    // The opener detaches before it answers; the ring it read is empty for this side too.
    unsigned long left = 99;
    // `left` starts at 99 so that a call which succeeds without filling it in does not pass for an
    // empty ring.
    if (!down.GetNbElements(&left) || left != 0) return Text("%lu samples left in _down", left);
    return "";
  } catch (unsigned long code) {
    return Text("FIFO creation threw 0x%lx", code);
  }
}

std::string FifoOpener(std::string const& name) {
  std::optional<CIPCCircularFifo> down;
  std::optional<CIPCCircularFifo> up;
  // "_up" comes first although it is written last: its existence proves that all pushes into
  // "_down" are done, so the overrun has already happened when reading starts.
  if (!OpenFifo(FifoName(name, "_up"), &up)) return "no FIFO " + name + "_up";
  if (!OpenFifo(FifoName(name, "_down"), &down)) return "no FIFO " + name + "_down";
  std::string bad;
  // The size is checked before any Pop, because PopSamples receives the elements in an array of
  // Sample.
  if (down->GetSizeOfElement() != sizeof(Sample)) {
    bad = Text("element size %lu", down->GetSizeOfElement());
  } else {
    // The oldest survivor has the number of samples lost, so the expected run is 3 to 18.
    bad = PopSamples(*down, kFifoLost, kFifoCapacity, true);
    if (bad.empty() && down->GetLostCount() != kFifoLost) {
      bad = Text("lost count %lu, expected %lu", down->GetLostCount(), kFifoLost);
    }
  }
  down.reset();  // detached before the answer: the creator then sees the ring alone
  // After a mismatch no answer is sent. The creator then runs into its own timeout, and both sides
  // report a failure.
  if (bad.empty()) {
    std::vector<Sample> answer;
    for (uint32_t i = 0; i < kFifoAnswer; ++i) answer.push_back(MakeSample(100 + i));
    if (!up->Push(answer.data(), kFifoAnswer)) bad = "answer push failed";
  }
  return bad;
}

namespace {

// Three times the four slots of "_down", so the publisher cannot finish until the opener has made
// room.
constexpr uint32_t kPubSubElements = 12;
constexpr uint32_t kPubSubAnswer = 3;
constexpr unsigned long kPubSubOk = CPubSubBase::PUBSUB_ERR_OK;

// Takes `n` samples numbered from `first` from `sub`, the first `in_place` of them in place.
std::string TakeSamples(CSubscriber& sub, uint32_t first, uint32_t n, uint32_t in_place) {
  // `seq` moves on inside the body, by one for an in-place read and by up to four for a Take.
  for (uint32_t seq = first; seq < first + n;) {
    if (!sub.WaitForData(kExchangeWaitMs)) return Text("no sample %lu", seq);
    if (seq - first < in_place) {
      void const* at = nullptr;
      if (!sub.ReadInPlace(&at)) return Text("in-place read failed: 0x%lx", sub.LastErrorCode());
      Sample s;
      // The sample is copied out while it is still held, because the pointer must not be used
      // after Release.
      std::memcpy(&s, at, sizeof s);
      sub.Release();
      std::string const bad = CheckSample(s, seq++, 64 + 32 - kBits);
      if (!bad.empty()) return bad;
      continue;
    }
    Sample got[4];
    unsigned long n_got = 0;
    uint64_t lost = 0;
    if (!sub.Take(got, 4, &n_got, &lost)) return "take failed";
    // Neither direction may lose anything: "_down" is lossless, and the three answers fit into the
    // eight slots of "_up".
    if (lost != 0) return Text("%lu lost before sample %lu", lost, seq);
    for (unsigned long i = 0; i < n_got; ++i) {
      std::string const bad = CheckSample(got[i], seq++, 64 + 32 - kBits);
      if (!bad.empty()) return bad;
    }
  }
  return "";
}

}  // namespace

std::string PubSubCreator(std::string const& name) {
  unsigned long rc = 0;
  CPublisher down(FifoName(name, "_down").c_str(), 4, sizeof(Sample), CPubSubBase::PUBSUB_LOSSLESS,
                  kExchangeWaitMs, &rc);
  if (rc != kPubSubOk) return Text("creating _down gave 0x%lx", rc);
  CPublisher up_creator(FifoName(name, "_up").c_str(), 8, sizeof(Sample), 0, kExchangeWaitMs, &rc);
  if (rc != kPubSubOk) return Text("creating _up gave 0x%lx", rc);
  // The subscription to "_up" is in place before the first sample goes out. The opener answers
  // after taking all twelve, so its answer cannot come too early to be seen.
  CSubscriber up(FifoName(name, "_up").c_str(), sizeof(Sample), kExchangeWaitMs, &rc);
  if (rc != kPubSubOk) return Text("subscribing to _up gave 0x%lx", rc);
  // The opener expects to start at sample 0, so nothing is published until it is attached.
  if (!PollUntil([&] { return down.GetSubscriberCount() == 1; })) return "nobody subscribed";
  for (uint32_t seq = 0; seq < kPubSubElements; ++seq) {
    Sample const s = MakeSample(seq);
    if (!down.Publish(&s, 1, nullptr)) return Text("publish %lu failed", seq);
  }
  return TakeSamples(up, 100, kPubSubAnswer, 0);
}

std::string PubSubOpener(std::string const& name) {
  unsigned long rc = 0;
  std::optional<CPublisher> up;
  // The creator makes "_up" after "_down", so once this loop succeeds the second one has little
  // left to wait for. Each emplace destroys the failed object of the try before.
  if (!PollUntil([&] {
        up.emplace(FifoName(name, "_up").c_str(), sizeof(Sample), kExchangeWaitMs, &rc);
        return rc == kPubSubOk;
      })) {
    return Text("opening _up gave 0x%lx", rc);
  }
  std::optional<CSubscriber> down;
  if (!PollUntil([&] {
        down.emplace(FifoName(name, "_down").c_str(), sizeof(Sample), kExchangeWaitMs, &rc);
        return rc == kPubSubOk;
      })) {
    return Text("subscribing to _down gave 0x%lx", rc);
  }
  if (!down->IsLossless() || down->GetCapacity() != 4) return "_down's header misread";
  // Samples 0 to 5 are read in place and 6 to 11 through Take, so both ways of reading meet
  // records of the other width.
  std::string const bad = TakeSamples(*down, 0, kPubSubElements, kPubSubElements / 2);
  if (!bad.empty()) return bad;
  std::vector<Sample> answer;
  for (uint32_t i = 0; i < kPubSubAnswer; ++i) answer.push_back(MakeSample(100 + i));
  if (!up->Publish(answer.data(), kPubSubAnswer, nullptr)) return "answer publish failed";
  return "";
}

std::string StatusCreator(std::string const& name) {
  StatusRecord first = MakeRecord(1);
  unsigned long result = 0;
  CStatus status(Mutable(name), kStatusType, kExchangeWaitMs, &first, sizeof first, &result);
  if (result != CStatus::STATUS_ERR_OK) return Text("status creation gave 0x%lx", result);
  // Wait for the opener's generation 2, then for its detach (the count back to 1 through the
  // attach records, whose stamps are 64-bit words in the trailer).
  StatusRecord got{};
  if (!PollUntil([&] {
        // The result is ignored on purpose: this call just paces the loop, and the record read
        // next decides. That may still be the creator's own generation 1.
        status.WaitForNewStatus(100);
        return status.GetStatus(&got, sizeof got) && got.generation == 2;
      })) {
    return Text("no generation 2 from the opener (last generation %lu)", got.generation);
  }
  std::string const bad = CheckRecord(got, 2);
  if (!bad.empty()) return bad;
  unsigned long count = 0;
  if (!PollUntil([&] { return (count = status.GetInstanceCount()) == 1; })) {
    return Text("instance count %lu after the opener left", count);
  }
  return "";
}

std::string StatusOpener(std::string const& name) {
  unsigned long result = 0;
  std::optional<CStatus> status;
  // The result of the poll is not needed, since a failed try resets `status` and an empty optional
  // after the loop means that no open worked.
  PollUntil([&] {
    status.emplace(Mutable(name), kExchangeWaitMs, &result);
    if (result == CStatus::STATUS_ERR_OK) return true;
    status.reset();
    return false;
  });
  if (!status) return Text("status open gave 0x%lx", result);
  StatusRecord got{};
  std::string bad;
  unsigned long count = 0;
  if (status->GetStructType() != kStatusType) {
    bad = Text("struct type 0x%lx", status->GetStructType());
  } else if ((count = status->GetInstanceCount()) != 2) {
    bad = Text("instance count %lu with two attached", count);
  } else if (!status->GetStatus(&got, sizeof got)) {
    bad = "GetStatus failed";
  } else {
    bad = CheckRecord(got, 1);
  }
  if (bad.empty()) {
    StatusRecord second = MakeRecord(2);
    // Writing generation 2 releases the creator from its first wait. Returning then destroys
    // `status`, and that detach brings the count back to 1 for its second.
    if (!status->SetStatus(&second, sizeof second)) bad = "SetStatus failed";
  }
  return bad;
}

std::string TableCreator(std::string const& name) {
  unsigned long result = 0;
  CXSharedMemObject table(Mutable(name), kExchangeWaitMs, 0x7AB1u, kTableSlots, sizeof(TableItem),
                          &result);
  if (result != CXSharedMemObject::SMO_ERR_OK) return Text("table creation gave 0x%lx", result);
  for (uint32_t key = 1; key <= 3; ++key) {
    TableItem item = MakeItem(key);
    unsigned long position = 99;
    // Slots must be filled from the lowest free one, so keys 1, 2 and 3 land in 0, 1 and 2. The
    // starting value 99 exposes a position that was not filled in.
    if (!table.AddItem(&item, &position) || position != key - 1) {
      return Text("AddItem %lu gave position %lu", key, position);
    }
  }
  // The opener, under its own Lock, removes slot 1 and adds key 10 from its side, which takes
  // slot 1 again: wait for that item (mutex hand-over and slot map read by the other ABI).
  TableItem got{};
  // Until the opener acts, slot 1 holds key 2, and it may be empty for a moment in between; both
  // just keep the poll going.
  if (!PollUntil([&] { return table.GetItem(1, &got) && got.key == 10; })) {
    return Text("slot 1 never held the opener's item (key %lu)", got.key);
  }
  std::string bad = CheckItem(got, 10, 64 + 32 - kBits);
  // Three items, one removed and one added, leaves three again.
  if (bad.empty() && table.GetNumberOfItems() != 3) {
    bad = Text("%lu items, expected 3", table.GetNumberOfItems());
  }
  return bad;
}

std::string TableOpener(std::string const& name) {
  CXSharedMemObject* table = nullptr;
  std::string bad = OpenTable(name, &table);
  if (!bad.empty()) return bad;
  TableItem got{};
  if (table->GetMaxItems() != kTableSlots || table->GetItemSize() != sizeof(TableItem)) {
    bad = Text("geometry %lu x %lu", table->GetMaxItems(), table->GetItemSize());
  } else if (table->GetItemType() != 0x7AB1u) {
    bad = Text("item type 0x%lx", table->GetItemType());
  } else if (!PollUntil([&] { return table->GetNumberOfItems() >= 3; })) {
    bad = Text("the creator's items never came (%lu items)", table->GetNumberOfItems());
  } else if (!table->Lock()) {
    bad = "Lock failed";
  } else {
    if (table->GetNumberOfItems() != 3) bad = Text("%lu items", table->GetNumberOfItems());
    for (uint32_t key = 1; bad.empty() && key <= 3; ++key) {
      bad = table->GetItem(key - 1, &got) ? CheckItem(got, key, 64 + 32 - kBits)
                                          : Text("GetItem %lu failed", key - 1);
    }
    TableItem mine = MakeItem(10);
    unsigned long position = 99;
    // The removal and the add share one Lock, so no other holder of the lock can take slot 1 in
    // between. From here to Unlock, errors are collected and not returned, so that the lock is
    // released on each path.
    if (bad.empty() && !table->RemoveItem(1)) bad = "RemoveItem 1 failed";
    if (bad.empty() && (!table->AddItem(&mine, &position) || position != 1)) {
      bad = Text("AddItem went to slot %lu, expected the freed slot 1", position);
    }
    table->Unlock();
  }
  delete table;
  return bad;
}

std::string TableHolder(std::string const& name, uint32_t slot) {
  CXSharedMemObject* table = nullptr;
  std::string bad = OpenTable(name, &table);
  if (!bad.empty()) return bad;
  // A second view of the same memory gives access to the raw bytes, which the table's methods
  // would keep consistent.
  ipcb::os::Handle mapping =
      ipcb::os::OpenMappingObject((name + "_SMO_ShareMem").c_str(), ipcb::os::kFileMapAllAccess);
  auto* base =
      mapping ? static_cast<unsigned char*>(ipcb::os::MapView(mapping, ipcb::os::kFileMapAllAccess))
              : nullptr;
  if (base == nullptr) return "cannot map the table";
  if (!table->Lock()) return "Lock failed";
  // An AddItem of slot `slot` cut short after its slot byte and count, recorded as the table
  // does it: the journal sits at the table's end rounded up to 8 bytes.
  auto* header = reinterpret_cast<SharedMemHeader*>(base);
  // With seven slots of 12 bytes the items run from byte 31 to 115, and rounding up puts the
  // journal at 120. The magic number read there confirms the offset before anything is written.
  uint64_t const at = itemtable::JournalOffset(sizeof(TableItem), kTableSlots);
  SharedMemJournal journal;
  std::memcpy(&journal, base + at, sizeof journal);
  if (journal.dwMagic != SharedMemJournal::kMagic) return "no journal where it should be";
  journal.dwSlot = slot;
  // The old count and slot byte must be saved, and the journal written back, before either is
  // changed below: they are what the repair restores.
  journal.dwOldCount = header->dwNumberOfItems;
  journal.dwOldSlotByte = base[sizeof(SharedMemHeader) + slot];
  journal.dwState = SharedMemJournal::kAddItem;
  std::memcpy(base + at, &journal, sizeof journal);
  base[sizeof(SharedMemHeader) + slot] = 1;
  header->dwNumberOfItems += 1;
  // The event is created already set, and after the damage is complete, so whoever sees it may
  // kill this process at once.
  ipcb::os::Handle held = ipcb::os::CreateEventObject((name + "_held").c_str(), true, true);
  if (held == nullptr) return "cannot make the held event";
  // A minute, three times as long as the waiter waits for the mutex. The lock is deliberately
  // still held, since dying with it is what makes the mutex abandoned.
  std::this_thread::sleep_for(std::chrono::milliseconds(kExchangeWaitMs * 3));
  return "the holder was not killed";
}

std::string TableWaiter(std::string const& name, uint32_t slot, uint32_t count) {
  ipcb::os::Handle mutex = ipcb::os::OpenMutexObject((name + "_SMO_Lock").c_str());
  if (mutex == nullptr) return TableOpenFailure(name, 0);
  // The event is set just before the wait begins, so it says that the mutex is open here and the
  // holder may now be killed.
  ipcb::os::Handle waiting = ipcb::os::CreateEventObject((name + "_waiting").c_str(), true, true);
  uint32_t const rc = ipcb::os::WaitForObject(mutex, kExchangeWaitMs);
  if (waiting != nullptr) ipcb::os::CloseObject(waiting);
  if (rc != ipcb::os::kWaitAbandoned) {
    // An ordinary acquisition also makes this thread the owner, so the mutex has to be given back
    // before the failure is reported.
    if (rc == ipcb::os::kWaitObject0) ipcb::os::ReleaseMutexObject(mutex);
    ipcb::os::CloseObject(mutex);
    return Text("the wait for the dead holder's mutex gave 0x%lx, not WAIT_ABANDONED", rc);
  }
  // We own the mutex: the table's own Lock is a second level of it and finds the journal armed.
  CXSharedMemObject* table = nullptr;
  std::string bad = OpenTable(name, &table);
  if (bad.empty()) {
    TableItem got{};
    if (!table->Lock()) {
      bad = "Lock failed";
    } else {
      // `count` is the number of items before the interrupted add. The repair must have taken back
      // both the raised count and the slot byte by the time Lock returns.
      if (table->GetNumberOfItems() != count) {
        bad = Text("%lu items after the repair, expected %lu", table->GetNumberOfItems(), count);
      } else if (table->GetItem(slot, &got)) {
        bad = Text("slot %lu still used after the repair", slot);
      }
      table->Unlock();
    }
  }
  // `table` is null if the open failed, which delete accepts. The outer level of the mutex is
  // released after the table is gone.
  delete table;
  ipcb::os::ReleaseMutexObject(mutex);
  ipcb::os::CloseObject(mutex);
  return bad;
}

std::string LogWriter(std::string const& path, std::string const& app, bool creator) {
  // The opener starts once the creator's first entry is in the file.
  if (!creator && !PollUntil([&] {
        // Opening at the end makes tellg the file size, so an existing but empty file still counts
        // as not started.
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        return in && in.tellg() > 0;
      })) {
    return "the creator never wrote " + path;
  }
  uint32_t const log = LogCreate(Mutable(path), Mutable(app), kLogMaxSize, kLogKeep, 0);
  if (log == 0) return "LogCreate failed for " + path;
  std::string bad;
  for (int i = 0; i < kLogEntries && bad.empty(); ++i) {
    std::string const text = "entry " + std::to_string(i) + " of " + app;
    if (!Log(log, "INFO", text.c_str())) bad = "Log failed at entry " + std::to_string(i);
  }
  LogDestroy(log);
  return bad;
}

std::string NamesCreator(std::string const& name) {
  std::vector<ipcb::os::Handle> events;
  std::string bad;
  std::vector<std::string> const names = NameCases(name);
  for (size_t i = 0; i < names.size() && bad.empty(); ++i) {
    // Mixed states let the opener tell that it reached the right object: entries 0, 2 and 4 are
    // set, 1, 3 and 5 are not.
    ipcb::os::Handle h = ipcb::os::CreateEventObject(names[i].c_str(), true, i % 2 == 0);
    if (h == nullptr) bad = "cannot create event " + names[i];
    events.push_back(h);
  }
  // The handles stay open during this wait because a named event lasts as long as someone holds
  // it.
  if (bad.empty()) bad = WaitForEventSet(name + "_opened", kExchangeWaitMs);
  for (ipcb::os::Handle h : events) {
    if (h != nullptr) ipcb::os::CloseObject(h);
  }
  return bad;
}

std::string NamesOpener(std::string const& name) {
  std::vector<std::string> const names = NameCases(name);
  std::string bad;
  // Wait for the last one: the creator makes them in order.
  if (!PollUntil([&] {
        ipcb::os::Handle h = ipcb::os::OpenEventObject(names.back().c_str());
        if (h != nullptr) ipcb::os::CloseObject(h);
        return h != nullptr;
      })) {
    return "the creator's events never appeared";
  }
  for (size_t i = 0; i < names.size() && bad.empty(); ++i) {
    ipcb::os::Handle h = ipcb::os::OpenEventObject(names[i].c_str());
    if (h == nullptr) {
      bad = "cannot open '" + names[i] + "': " + Text("error %lu", ipcb::os::LastError());
      break;
    }
    uint32_t const want = i % 2 == 0 ? ipcb::os::kWaitObject0 : ipcb::os::kWaitTimeout;
    // A timeout of 0 reads the state without blocking: an unset event gives kWaitTimeout at once.
    if (ipcb::os::WaitForObject(h, 0) != want) bad = "'" + names[i] + "' is in the wrong state";
    ipcb::os::CloseObject(h);
  }
  // "Local\X" and "X" are one object on both sides.
  ipcb::os::Handle local = ipcb::os::OpenEventObject((name + "_local").c_str());
  if (bad.empty() && local == nullptr) bad = "'Local\\' name not shared with the plain one";
  if (local != nullptr) ipcb::os::CloseObject(local);
  // The event is created even after a failure but then left unset, so the creator's wait on it
  // ends in a timeout.
  ipcb::os::Handle opened = ipcb::os::CreateEventObject((name + "_opened").c_str(), true, false);
  if (opened == nullptr) return "cannot make the opened event";
  if (bad.empty()) ipcb::os::SetEventObject(opened);
  // Keep it until the creator saw it (its wait is bounded; it closes its events afterwards).
  PollUntil([&] {
    ipcb::os::Handle h = ipcb::os::OpenEventObject(names.front().c_str());
    if (h != nullptr) ipcb::os::CloseObject(h);
    return h == nullptr;
  });
  ipcb::os::CloseObject(opened);
  return bad;
}

}  // namespace bitness
