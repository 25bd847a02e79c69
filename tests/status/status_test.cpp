// The status block in one process: creation and opening, the shared header, reads and writes,
// error texts, copies, the error paths of the platform calls, and threads.
#include "ipcblocks/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/os.h"
#include "platform/fault.h"
#include "proc/process.h"
#include "status/status_test_util.h"

namespace {

using ipcb::test::Name;
using ipcb::test::RawLock;
namespace os = ipcb::os;
namespace fault = ipcb::os::fault;

// Success is the non-zero code 800, so the tests start rc at 0: a constructor that never wrote its
// result could not pass for a successful one.
constexpr unsigned long kOk = CStatus::STATUS_ERR_OK;
constexpr unsigned long kLong = 10000;  // time-out of objects that should never wait long

// Byte i is seed + 7 * i modulo 256, so Pattern(100, 3) starts 3, 10, 17. Since 7 is odd the
// sequence repeats only after 256 bytes, and two different seeds differ at every position, which
// makes a shifted, partial or foreign copy show up in a comparison.
std::vector<unsigned char> Pattern(size_t size, unsigned char seed) {
  std::vector<unsigned char> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
  return v;
}

// Reads through the object under test, so it has that read's side effects: the shared event is
// reset and the current status counts as read for s. Several tests call it only for this. A failed
// read is reported but does not stop the test; the 0xEE fill then makes the returned bytes differ
// from the expected ones.
std::vector<unsigned char> Read(CStatus& s, size_t size) {
  std::vector<unsigned char> v(size, 0xEE);
  EXPECT_EQ(1UL, s.GetStatus(v.data(), static_cast<unsigned long>(v.size())));
  return v;
}

// Success when none of the block's three kernel objects exists; else names those that do.
::testing::AssertionResult BlockGone(Name const& n) {
  return ipcb::test::BlockGone(ipcb::test::BlockKind::kStatus, n.str());
}

// A platform call made to fail, and the code the constructor must then report.
struct FaultRow {
  char const* label;
  fault::Call call;
  unsigned long expected;  // 0: the injected error number itself
};

// The tests share the process-wide fault switch, so no test may leave it armed for the next.
class Status : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test body early, so a fault that was armed but never hit
  // cannot fail a platform call in a later test.
  void TearDown() override { fault::Clear(); }
};

// ---- texts ------------------------------------------------------------------------------

TEST_F(Status, ErrorStringsCoverExactlyTheElevenCodes) {
  Name n = Name::Unique("texts");
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, nullptr, 0, &rc);
  ASSERT_EQ(kOk, rc);
  struct Row {
    unsigned long code;
    char const* text;
  };
  // The neighbours 799 and 811 pin both ends of the range 800 to 810. A null text means that the
  // lookup must return a null pointer, not an empty string.
  Row const rows[] = {
      {799, nullptr},
      {800, "No error registered."},
      {801, "Invalid parameter."},
      {802, "Unable to allocate memory."},
      {803, "Unable to create event."},
      {804, "Unable to open event."},
      {805, "Unable to open share memory."},
      {806, "Operation on fifo timed-out."},
      {807, "Data too big."},
      {808, "Insufficient buffer."},
      {809, "Unable to create, already exist."},
      {810, "Unable to open, doesn't exist."},
      {811, nullptr},
      {0, nullptr},
      {0xFFFFFFFFUL, nullptr},
  };
  for (Row const& r : rows) {
    char const* got = s.GetErrorString(r.code);
    // EXPECT_STREQ compares contents, so the null rows are checked as pointers instead.
    if (r.text == nullptr) {
      EXPECT_EQ(nullptr, got) << r.code;
    } else {
      EXPECT_STREQ(r.text, got) << r.code;
    }
  }
}

// One object serves all rows, and its error code sticks once set. The rows expecting 800 therefore
// have to come before those that provoke 807.
TEST_F(Status, GetLastErrorCopiesABoundedText) {
  Name n = Name::Unique("lasterr");
  unsigned long rc = 0;
  unsigned char init[8] = {};
  CStatus s(n.c(), 1, kLong, init, sizeof init, &rc);
  ASSERT_EQ(kOk, rc);
  struct Row {
    char const* label;
    bool after_807;
    bool null_buffer;
    unsigned long length;
    // A text that does not fit is cut to length - 1 characters plus the terminator: 5 bytes of
    // "Data too big." give "Data".
    char const* expected;  // null: the buffer is left untouched
  };
  // "Data too big." has 13 characters, so 14 bytes hold it with its terminator and 13 bytes lose
  // the final full stop.
  Row const rows[] = {
      {"64 bytes", false, false, 64, "No error registered."},
      {"1 byte", false, false, 1, ""},
      {"0 bytes", false, false, 0, nullptr},
      {"null buffer", false, true, 64, nullptr},
      {"5 bytes after 807", true, false, 5, "Data"},
      {"exact fit after 807", true, false, 14, "Data too big."},
      {"one short after 807", true, false, 13, "Data too big"},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.label);
    unsigned long const expected_code = r.after_807 ? 807UL : 800UL;
    if (r.after_807) {
      // Nine bytes are one more than the 8-byte status, so the write is refused and leaves 807
      // behind for GetLastError.
      unsigned char big[9] = {};
      ASSERT_EQ(0UL, s.SetStatus(big, sizeof big));
    }
    char buf[80];
    // The buffer is larger than the largest length passed, so the bytes behind the permitted part
    // can be checked as well.
    std::memset(buf, 'Z', sizeof buf);
    // The code is returned whether or not there is a buffer to take the text.
    EXPECT_EQ(expected_code, s.GetLastError(r.null_buffer ? nullptr : buf, r.length));
    if (r.expected == nullptr) {
      for (char c : buf) ASSERT_EQ('Z', c);
      continue;
    }
    EXPECT_STREQ(r.expected, buf);
    // The unused part of the permitted length is filled with zeros, not just terminated. With 64
    // bytes and the 20 characters of "No error registered.", bytes 20 to 63 must be zero.
    for (size_t i = std::strlen(r.expected); i < r.length; ++i) EXPECT_EQ('\0', buf[i]) << i;
    // Nothing may be written at or past the length the caller gave.
    for (size_t i = r.length; i < sizeof buf; ++i) ASSERT_EQ('Z', buf[i]) << i;
  }
}

TEST_F(Status, OperatingSystemNumbersHaveNoText) {
  Name n = Name::Unique("osnum");
  unsigned long rc = 0;
  unsigned char init[4] = {};
  CStatus s(n.c(), 1, kLong, init, sizeof init, &rc);
  ASSERT_EQ(kOk, rc);
  for (uint32_t err : {os::kErrorInvalidHandle, uint32_t{1132}}) {
    // The injected failure hits the wait for the lock inside SetStatus, which records the system's
    // number in place of one of the block's own codes.
    fault::Arm(fault::Call::kWait, err);
    EXPECT_EQ(0UL, s.SetStatus(init, sizeof init));
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(err, s.GetLastError(buf, sizeof buf));
    // With no text for the code, the buffer is not even terminated; a caller has to go by the
    // returned number.
    for (char c : buf) EXPECT_EQ('Z', c);
  }
}

// ---- create and open --------------------------------------------------------------------

TEST_F(Status, CreateWritesTheWholeHeader) {
  Name n = Name::Unique("header");
  std::vector<unsigned char> init = Pattern(100, 3);
  unsigned long rc = 0;
  CStatus s(n.c(), 0xA5A5F00DUL, kLong, init.data(), 100, &rc);
  ASSERT_EQ(kOk, rc);
  EXPECT_EQ(kOk, s.GetLastError(nullptr, 0));
  EXPECT_EQ(0xA5A5F00DUL, s.GetStructType());
  EXPECT_EQ(1UL, s.GetInstanceCount());

  // 380 is the 280-byte header plus the 100 status bytes that follow it directly.
  std::vector<unsigned char> region = ipcb::test::RegionBytes(n.Shm(), 380);
  ASSERT_EQ(380u, region.size());
  EXPECT_EQ(0xA5A5F00Du, ipcb::test::Word(region, 0));
  EXPECT_EQ(1u, ipcb::test::Word(region, 4));
  // The word at offset 8 is the status size, and the one at offset 16 the instance count.
  EXPECT_EQ(100u, ipcb::test::Word(region, 8));
  EXPECT_EQ(1u, ipcb::test::Word(region, 12));
  EXPECT_EQ(1u, ipcb::test::Word(region, 16));
  std::string const sem = n.Sem();
  // The lock's name starts at offset 20; comparing size() + 1 bytes includes its terminator.
  EXPECT_EQ(0, std::memcmp(region.data() + 20, sem.c_str(), sem.size() + 1));
  // The name field runs from 20 up to 280, where the status begins. Its unused tail must be zero,
  // so that no stray memory of the creator ends up in the shared region.
  for (size_t i = 20 + sem.size(); i < 280; ++i) ASSERT_EQ(0, region[i]) << "byte " << i;
  EXPECT_EQ(0, std::memcmp(region.data() + 280, init.data(), 100));

  // The initial status counts as not yet read; a read returns it and resets the event.
  EXPECT_TRUE(ipcb::test::EventSignalled(n.Event()));
  EXPECT_EQ(init, Read(s, 100));
  EXPECT_FALSE(ipcb::test::EventSignalled(n.Event()));
}

// Without the out parameter, GetLastError is the only way to learn how a constructor ended, so it
// must give the same code for a create, an open and a failed open.
TEST_F(Status, OutParameterMayBeNull) {
  Name n = Name::Unique("nullrc");
  CStatus s(n.c(), 4, kLong, nullptr, 0, nullptr);
  EXPECT_EQ(kOk, s.GetLastError(nullptr, 0));
  CStatus o(n.c(), kLong, nullptr);
  EXPECT_EQ(kOk, o.GetLastError(nullptr, 0));
  EXPECT_EQ(2UL, s.GetInstanceCount());
  Name missing = Name::Unique("nullrc_missing");
  CStatus m(missing.c(), kLong, nullptr);
  EXPECT_EQ(CStatus::STATUS_ERR_DONT_EXIST, m.GetLastError(nullptr, 0));
}

TEST_F(Status, CreateRefusesInvalidParameters) {
  unsigned char init[4] = {1, 2, 3, 4};
  struct Row {
    char const* label;
    bool null_name;
    bool null_initial;
    unsigned long size;
  };
  // 0xFFFFFFFF - 279 is 4294967016; adding the 280 header bytes gives exactly 2^32, the smallest
  // size whose total no longer fits 32 bits. One byte less would still fit.
  Row const rows[] = {
      {"null name", true, false, 4},
      {"null initial status with a size", false, true, 4},
      {"mapping size past 32 bits", false, false, 0xFFFFFFFFUL - 279},
      {"largest size", false, false, 0xFFFFFFFFUL},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.label);
    Name n = Name::Unique("invalid");
    unsigned long rc = 0;
    // init holds only 4 bytes whatever size the row claims, so the refusal has to come before any
    // byte of the initial status is read.
    CStatus s(r.null_name ? nullptr : n.c(), 1, kLong, r.null_initial ? nullptr : init, r.size,
              &rc);
    EXPECT_EQ(CStatus::STATUS_ERR_INVALID_PARAM, rc);
    // Checked while s still exists: the constructor itself must leave nothing behind, without help
    // from the destructor.
    EXPECT_TRUE(BlockGone(n));
    // The failed object refuses work instead of touching memory it never mapped.
    EXPECT_EQ(0UL, s.SetStatus(init, 4));
    EXPECT_EQ(0UL, s.GetStatus(init, 4));
    EXPECT_EQ(0UL, s.GetInstanceCount());
    EXPECT_EQ(0UL, s.GetStructType());
    EXPECT_EQ(0UL, s.WaitForNewStatus(0));
    EXPECT_EQ(CStatus::STATUS_ERR_INVALID_PARAM, s.GetLastError(nullptr, 0));
  }
  unsigned long rc = 0;
  // The opening constructor has its own check of the name, so it is tried separately.
  CStatus o(nullptr, kLong, &rc);
  EXPECT_EQ(CStatus::STATUS_ERR_INVALID_PARAM, rc);
}

TEST_F(Status, CreateOnAnExistingNameChangesNothing) {
  Name n = Name::Unique("exists");
  std::vector<unsigned char> init = Pattern(32, 1);
  unsigned long rc = 0;
  CStatus first(n.c(), 5, kLong, init.data(), 32, &rc);
  ASSERT_EQ(kOk, rc);
  ASSERT_EQ(1UL, first.GetStatus(init.data(), 32));  // resets the event
  // The refused creates differ from the block in type, size and contents, so a change to any of
  // these would show in the checks below.
  std::vector<unsigned char> other = Pattern(64, 9);
  char text[64];
  {
    // The inner scope ends the refused object before the block is examined, so the checks cover
    // its destructor too: it must not lower a count it never raised.
    CStatus second(n.c(), 6, kLong, other.data(), 64, &rc);
    EXPECT_EQ(CStatus::STATUS_ERR_ALREADY_EXISTS, rc);
    EXPECT_EQ(CStatus::STATUS_ERR_ALREADY_EXISTS, second.GetLastError(text, sizeof text));
    EXPECT_STREQ("Unable to create, already exist.", text);
  }
  EXPECT_EQ(5UL, first.GetStructType());
  EXPECT_EQ(1UL, first.GetInstanceCount());
  EXPECT_EQ(init, Read(first, 32));
  // A successful write or the detach of an attached object would have set the event. That it is
  // still reset shows the refused object did neither.
  EXPECT_FALSE(ipcb::test::EventSignalled(n.Event()));

  // A create that loses the race between its open and its create of the lock gets the existing
  // semaphore back; it must still see the block as taken.
  fault::Arm(fault::Call::kOpenSemaphore, os::kErrorFileNotFound);
  {
    // The armed fault makes the lock look absent to the first open, so the constructor goes on to
    // create it although it exists.
    CStatus racer(n.c(), 6, kLong, other.data(), 64, &rc);
    // Cleared before racer's destructor and the checks below, which make platform calls of their
    // own.
    fault::Clear();
    EXPECT_EQ(CStatus::STATUS_ERR_ALREADY_EXISTS, rc);
  }
  EXPECT_EQ(5UL, first.GetStructType());
  EXPECT_EQ(1UL, first.GetInstanceCount());
  EXPECT_EQ(init, Read(first, 32));
  EXPECT_FALSE(ipcb::test::EventSignalled(n.Event()));
}

TEST_F(Status, OpenOfAMissingNameGives810) {
  Name n = Name::Unique("missing");
  unsigned long rc = 0;
  CStatus s(n.c(), kLong, &rc);
  EXPECT_EQ(CStatus::STATUS_ERR_DONT_EXIST, rc);
  char text[64];
  s.GetLastError(text, sizeof text);
  EXPECT_STREQ("Unable to open, doesn't exist.", text);
}

// A block missing some of its kernel objects, made by hand; the open must tell which is missing
// and leave nothing of its own behind.
TEST_F(Status, OpenReportsTheMissingPart) {
  struct Row {
    char const* label;
    bool sem;
    bool event;
    bool mapping;
    // Only used when the row has a mapping. The mapping itself is 280 + 16 bytes, so 16 is the
    // largest size that fits.
    uint32_t header_size;  // dwStatusSize written into the hand-made header
    unsigned long expected;
  };
  // The lock is looked for first: without it there is no block, hence 810 even with event and
  // mapping present. The size 0xFFFFFFFF is there for the arithmetic: plus 280 it wraps to 279 in
  // 32 bits, which would seem to fit the 296-byte mapping unless the sum is made wider.
  Row const rows[] = {
      {"lock only", true, false, false, 0, CStatus::STATUS_ERR_OPEN_EVENT},
      {"lock and event", true, true, false, 0, CStatus::STATUS_ERR_OPEN_SHM},
      {"event and mapping", false, true, true, 16, CStatus::STATUS_ERR_DONT_EXIST},
      {"status size beyond the mapping", true, true, true, 100000, CStatus::STATUS_ERR_OPEN_SHM},
      {"status size past 32 bits with the header", true, true, true, 0xFFFFFFFFu,
       CStatus::STATUS_ERR_OPEN_SHM},
      {"complete", true, true, true, 16, kOk},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.label);
    Name n = Name::Unique("partial");
    // One free slot out of one, which is a lock nobody holds.
    os::Handle sem = r.sem ? os::CreateSemaphoreObject(n.Sem().c_str(), 1, 1) : nullptr;
    os::Handle ev = r.event ? os::CreateEventObject(n.Event().c_str(), true, false) : nullptr;
    os::Handle map = r.mapping ? os::CreateMappingObject(n.Shm().c_str(), 280 + 16) : nullptr;
    if (map != nullptr) {
      void* v = os::MapView(map, os::kFileMapAllAccess);
      ASSERT_NE(nullptr, v);
      // Size and instance count are the only fields given a value, and the "complete" row shows
      // that they are enough for an open to succeed.
      StatusHeader h{};
      h.dwStatusSize = r.header_size;
      h.dwInstanceCount = 1;
      std::memcpy(v, &h, sizeof h);
      // The contents outlive the view because the handle in map keeps the mapping in existence.
      os::UnmapView(v);
    }
    {
      unsigned long rc = 0;
      CStatus s(n.c(), 200, &rc);
      EXPECT_EQ(r.expected, rc);
      if (r.expected == kOk) {
        // The hand-written count of 1 plus this opener.
        EXPECT_EQ(2UL, s.GetInstanceCount());
      }
    }
    if (map != nullptr) {
      // A refused header is not counted; an accepted one is counted and uncounted again.
      EXPECT_EQ(1u, ipcb::test::Word(ipcb::test::RegionBytes(n.Shm(), 280), 16));
    }
    if (sem != nullptr) {
      // The lock is free again.
      EXPECT_EQ(os::kWaitObject0, os::WaitForObject(sem, 0));
      os::CloseObject(sem);
    }
    if (ev != nullptr) os::CloseObject(ev);
    if (map != nullptr) os::CloseObject(map);
    // The test's own handles are closed by now, so an object that still exists was left open by
    // the CStatus.
    EXPECT_TRUE(BlockGone(n));
  }
}

TEST_F(Status, InstanceCountFollowsOpensAndDestructions) {
  Name n = Name::Unique("count");
  unsigned long rc = 0;
  // Held by pointer so that the test chooses the order in which the objects end.
  auto creator = std::make_unique<CStatus>(n.c(), 1, kLong, nullptr, 0, &rc);
  ASSERT_EQ(kOk, rc);
  auto a = std::make_unique<CStatus>(n.c(), kLong, &rc);
  ASSERT_EQ(kOk, rc);
  auto b = std::make_unique<CStatus>(n.c(), kLong, &rc);
  ASSERT_EQ(kOk, rc);
  EXPECT_EQ(3UL, creator->GetInstanceCount());
  EXPECT_EQ(3UL, b->GetInstanceCount());
  a.reset();
  EXPECT_EQ(2UL, creator->GetInstanceCount());
  // The creator may go first; the block lives on with its opener.
  creator.reset();
  EXPECT_EQ(1UL, b->GetInstanceCount());
  b.reset();

  // The third detach ended the block, so the name must be unknown again.
  CStatus after(n.c(), kLong, &rc);
  EXPECT_EQ(CStatus::STATUS_ERR_DONT_EXIST, rc);
  unsigned char init[4] = {9, 9, 9, 9};
  // The name can be used anew although the failed object after is still alive. Count and type must
  // come from this create, not from the block that ended.
  CStatus again(n.c(), 2, kLong, init, 4, &rc);
  ASSERT_EQ(kOk, rc);
  EXPECT_EQ(1UL, again.GetInstanceCount());
  EXPECT_EQ(2UL, again.GetStructType());
}

TEST_F(Status, OpenerSeesTheCreatorsStatusAndType) {
  Name n = Name::Unique("opener");
  std::vector<unsigned char> init = Pattern(4096, 5);
  unsigned long rc = 0;
  CStatus creator(n.c(), 77, kLong, init.data(), 4096, &rc);
  ASSERT_EQ(kOk, rc);
  // An opener gives no size; it learns the 4096 bytes from the shared header.
  CStatus opener(n.c(), kLong, &rc);
  ASSERT_EQ(kOk, rc);
  EXPECT_EQ(77UL, opener.GetStructType());
  EXPECT_EQ(init, Read(opener, 4096));
  std::vector<unsigned char> next = Pattern(4096, 200);
  // Writing from the opener's side and reading from the creator's covers the opposite direction.
  ASSERT_EQ(1UL, opener.SetStatus(next.data(), 4096));
  EXPECT_EQ(next, Read(creator, 4096));
}

// Names longer than the derived names allow are cut, each kernel object keeping as much of the
// caller's name as its suffix leaves room for.
TEST_F(Status, LongNamesAreCutPerSuffix) {
  std::string base = ipcb::test::UniqueName("long");
  // Longer than any of the three cuts, so all of them apply to the same name.
  std::string name300 = base + std::string(300 - base.size(), 'x');
  // Varied letters make a cut at a wrong position give a different name; with one repeated letter
  // only the length could tell.
  for (size_t i = base.size(); i < 300; ++i) name300[i] = static_cast<char>('a' + i % 26);
  Name n(name300);
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, nullptr, 0, &rc);
  ASSERT_EQ(kOk, rc);
  // The suffixes are 14, 19 and 17 characters long, and each derived name comes to 258: 244 + 14,
  // 239 + 19 and 241 + 17.
  std::string const sem = name300.substr(0, 244) + "_IPCSTATUS_Sem";
  std::string const shm = name300.substr(0, 239) + "_IPCSTATUS_ShareMem";
  std::string const ev = name300.substr(0, 241) + "_IPCSTATUS_EvData";
  for (std::string const* d : {&sem, &shm, &ev}) {
    EXPECT_EQ(258u, d->size());
    EXPECT_TRUE(ipcb::test::ObjectExists(*d)) << *d;
  }
  std::vector<unsigned char> region = ipcb::test::RegionBytes(shm, 280);
  ASSERT_EQ(280u, region.size());
  // The header must hold the cut name. Read as a C string, it also shows that the 258 characters
  // are terminated inside the field.
  EXPECT_EQ(sem, std::string(reinterpret_cast<char const*>(region.data() + 20)));
  // Offset 279 is the last byte of the name field, one past the terminator at 278.
  EXPECT_EQ(0, region[279]);
  // An opener has to cut the name in the same way, or it would look for objects that do not exist.
  CStatus o(n.c(), kLong, &rc);
  EXPECT_EQ(kOk, rc);
}

// Two long names that differ only past the part kept for the mapping (and perhaps the event)
// name different locks but the same mapping: the second create must not take the first's region.
TEST_F(Status, LongNamesSharingAMappingNameDoNotCollide) {
  struct Row {
    char const* label;
    // Has to lie below 244, the part kept for the lock, so that the two names still give different
    // locks.
    size_t differ_at;  // first index at which the second name differs
  };
  // The mapping keeps characters 0 to 238 and the event 0 to 240. A difference at 239 therefore
  // still separates the events, while one at 241 is lost to both and shows in the lock's name
  // alone.
  Row const rows[] = {{"mapping shared", 239}, {"mapping and event shared", 241}};
  for (Row const& r : rows) {
    SCOPED_TRACE(r.label);
    std::string base = ipcb::test::UniqueName("collide");
    std::string first = base + std::string(260 - base.size(), 'q');
    std::string second = first;
    second[r.differ_at] = 'Z';
    Name a(first);
    Name b(second);
    std::vector<unsigned char> init = Pattern(64, 11);
    unsigned long rc = 0;
    CStatus one(a.c(), 1, kLong, init.data(), 64, &rc);
    ASSERT_EQ(kOk, rc);
    ASSERT_EQ(1UL, one.GetStatus(init.data(), 64));  // resets the event
    {
      std::vector<unsigned char> other = Pattern(16, 99);
      // The second name's lock is free, so only the shared mapping or event can tell this create
      // that the region is taken.
      CStatus two(b.c(), 2, kLong, other.data(), 16, &rc);
      EXPECT_EQ(CStatus::STATUS_ERR_ALREADY_EXISTS, rc);
      // Checked while two is alive: the lock that belongs to the second name alone must already be
      // gone, or a later open by that name would find a lock without a block.
      EXPECT_FALSE(ipcb::test::ObjectExists(b.Sem().substr(0, 244) + "_IPCSTATUS_Sem"));
    }
    EXPECT_EQ(1UL, one.GetStructType());
    EXPECT_EQ(1UL, one.GetInstanceCount());
    EXPECT_EQ(init, Read(one, 64));
    std::vector<unsigned char> region =
        ipcb::test::RegionBytes(first.substr(0, 239) + "_IPCSTATUS_ShareMem", 280);
    ASSERT_EQ(280u, region.size());
    // Still the first block's 64 bytes, not the 16 of the refused create.
    EXPECT_EQ(64u, ipcb::test::Word(region, 8));
  }
}

// ---- reads and writes -------------------------------------------------------------------

TEST_F(Status, LengthChecksComeAfterTheNullCheckAndChangeNothing) {
  Name n = Name::Unique("lengths");
  std::vector<unsigned char> init = Pattern(16, 1);
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, init.data(), 16, &rc);
  ASSERT_EQ(kOk, rc);
  ASSERT_EQ(init, Read(s, 16));  // the event is reset from here
  unsigned char buf[32] = {};
  struct Row {
    char const* label;
    bool write;
    bool null;
    unsigned long length;
    unsigned long code;
  };
  // A null pointer outranks a wrong length: null with 17 bytes gives the parameter error, not "too
  // big". The 0xFFFFFFFF row passes a 32-byte buffer, so the length must be refused before the
  // data is read.
  Row const rows[] = {
      {"write one too long", true, false, 17, CStatus::STATUS_ERR_DATA_TOO_BIG},
      {"write far too long", true, false, 0xFFFFFFFFUL, CStatus::STATUS_ERR_DATA_TOO_BIG},
      {"write null, too long", true, true, 17, CStatus::STATUS_ERR_INVALID_PARAM},
      {"write null, fitting", true, true, 16, CStatus::STATUS_ERR_INVALID_PARAM},
      {"read one too short", false, false, 15, CStatus::STATUS_ERR_BUFFER_TOO_SMALL},
      {"read empty", false, false, 0, CStatus::STATUS_ERR_BUFFER_TOO_SMALL},
      {"read null, too short", false, true, 0, CStatus::STATUS_ERR_INVALID_PARAM},
      {"read null, fitting", false, true, 16, CStatus::STATUS_ERR_INVALID_PARAM},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.label);
    std::memset(buf, 0xAB, sizeof buf);
    void* p = r.null ? nullptr : buf;
    EXPECT_EQ(0UL, r.write ? s.SetStatus(p, r.length) : s.GetStatus(p, r.length));
    EXPECT_EQ(r.code, s.GetLastError(nullptr, 0));
    // A refused read leaves the caller's buffer alone; it does not hand out the part that would
    // have fitted.
    for (unsigned char c : buf) ASSERT_EQ(0xAB, c);
    // The event was reset before the loop and the reads below keep it so; a refused write must not
    // announce a new status.
    EXPECT_FALSE(ipcb::test::EventSignalled(n.Event()));
    // A later success keeps the failure's code.
    EXPECT_EQ(init, Read(s, 16));
    // The error code is sticky, so a caller should go by the return value of an operation and ask
    // for the code only after a failure.
    EXPECT_EQ(r.code, s.GetLastError(nullptr, 0));
  }
}

TEST_F(Status, ReadIntoALongerBufferCopiesExactlyTheStatus) {
  Name n = Name::Unique("longbuf");
  std::vector<unsigned char> init = Pattern(16, 40);
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, init.data(), 16, &rc);
  ASSERT_EQ(kOk, rc);
  std::vector<unsigned char> buf(64, 0xCD);
  ASSERT_EQ(1UL, s.GetStatus(buf.data(), 64));
  EXPECT_EQ(0, std::memcmp(buf.data(), init.data(), 16));
  // The part behind the 16 status bytes is neither cleared nor written.
  for (size_t i = 16; i < 64; ++i) ASSERT_EQ(0xCD, buf[i]) << i;
}

// A peer may rewrite the header's size after this object attached: every copy stays within the
// size fixed when it attached (a larger word would run far past the region).
TEST_F(Status, CopiesAreBoundByTheSizeFixedAtAttach) {
  Name n = Name::Unique("resize");
  std::vector<unsigned char> init = Pattern(16, 7);
  unsigned long rc = 0;
  CStatus creator(n.c(), 1, kLong, init.data(), 16, &rc);
  ASSERT_EQ(kOk, rc);
  CStatus opener(n.c(), kLong, &rc);
  ASSERT_EQ(kOk, rc);
  os::Handle map = os::OpenMappingObject(n.Shm().c_str(), os::kFileMapWrite);
  auto* header = static_cast<StatusHeader*>(os::MapView(map, os::kFileMapAllAccess));
  ASSERT_NE(nullptr, header);
  // Plays the part of the peer: the shared word now claims 64 MiB while the region still holds a
  // 16-byte status.
  header->dwStatusSize = 64 * 1024 * 1024;
  // The two objects attached by different constructors, and both must have kept the size of that
  // moment.
  for (CStatus* s : {&creator, &opener}) {
    std::vector<unsigned char> data = Pattern(16, 9);
    EXPECT_EQ(1UL, s->SetStatus(data.data(), 16));
    // 17 bytes would fit by the rewritten header, but are one more than the size fixed at attach.
    std::vector<unsigned char> more(17, 1);
    EXPECT_EQ(0UL, s->SetStatus(more.data(), 17));
    EXPECT_EQ(CStatus::STATUS_ERR_DATA_TOO_BIG, s->GetLastError(nullptr, 0));
    std::vector<unsigned char> got(16, 0);
    // By the rewritten header this buffer would be far too small; the read succeeds because the
    // fixed size decides.
    EXPECT_EQ(1UL, s->GetStatus(got.data(), 16));
    EXPECT_EQ(data, got);
  }
  os::UnmapView(header);
  os::CloseObject(map);
}

// A short write reads only the caller's bytes (the buffer is exactly that long, so a sanitizer
// sees any over-read) and zero-fills the rest of the status.
TEST_F(Status, ShortWriteFillsTheTailWithZeros) {
  Name n = Name::Unique("short");
  std::vector<unsigned char> init(64, 0xFF);
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, init.data(), 64, &rc);
  ASSERT_EQ(kOk, rc);
  for (unsigned long length : {0UL, 1UL, 3UL, 63UL, 64UL}) {
    SCOPED_TRACE(length);
    // Fills the status with 0xFF before each length, so a tail byte that the short write forgot to
    // clear reads back as 0xFF.
    ASSERT_EQ(1UL, s.SetStatus(init.data(), 64));
    // Resets the event, so that finding it set below proves that the short write signals too, even
    // one of length 0.
    Read(s, 64);
    std::unique_ptr<unsigned char[]> data(new unsigned char[length == 0 ? 1 : length]);
    // The values 1 to 64 are never zero, which keeps a copied byte distinguishable from a cleared
    // one.
    for (unsigned long i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i + 1);
    ASSERT_EQ(1UL, s.SetStatus(data.get(), length));
    EXPECT_TRUE(ipcb::test::EventSignalled(n.Event()));
    std::vector<unsigned char> got = Read(s, 64);
    for (unsigned long i = 0; i < 64; ++i) {
      ASSERT_EQ(i < length ? static_cast<unsigned char>(i + 1) : 0, got[i]) << i;
    }
  }
}

TEST_F(Status, StatusOfSizeZero) {
  Name n = Name::Unique("zero");
  unsigned long rc = 0;
  CStatus s(n.c(), 3, kLong, nullptr, 0, &rc);
  ASSERT_EQ(kOk, rc);
  // With no status bytes the 280-byte header is what remains to be checked.
  std::vector<unsigned char> region = ipcb::test::RegionBytes(n.Shm(), 280);
  ASSERT_EQ(280u, region.size());
  EXPECT_EQ(0u, ipcb::test::Word(region, 8));
  unsigned char byte = 0x5A;
  // Length 0 is not below the size 0, so this is a valid read: it copies nothing, yet it counts as
  // a read and resets the event.
  ASSERT_EQ(1UL, s.GetStatus(&byte, 0));
  EXPECT_EQ(0x5A, byte);
  EXPECT_FALSE(ipcb::test::EventSignalled(n.Event()));
  // An empty write still signals, so such a block can serve as a bare notification.
  ASSERT_EQ(1UL, s.SetStatus(&byte, 0));
  EXPECT_TRUE(ipcb::test::EventSignalled(n.Event()));
  // A longer buffer is accepted as for other sizes and stays untouched.
  EXPECT_EQ(1UL, s.GetStatus(&byte, 1));
  EXPECT_EQ(0x5A, byte);
  // For a status of size 0 a single byte is already too much.
  EXPECT_EQ(0UL, s.SetStatus(&byte, 1));
  EXPECT_EQ(CStatus::STATUS_ERR_DATA_TOO_BIG, s.GetLastError(nullptr, 0));
}

// The shared new-status event: set by creation, writes and detaches, reset by a read of anybody.
TEST_F(Status, EventTracksWritesReadsAndDetaches) {
  Name n = Name::Unique("event");
  unsigned char v[8] = {};
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, v, 8, &rc);
  ASSERT_EQ(kOk, rc);
  // Polls with a time-out of 0, so it tells the event's state without ever blocking.
  auto signalled = [&] { return os::WaitForObject(s.NewStatusEvent(), 0) == os::kWaitObject0; };
  EXPECT_TRUE(signalled());
  EXPECT_TRUE(signalled());  // waiting does not reset it
  {
    // The scope is there for its end: the reader's destructor has to set the event that the last
    // read in the block reset.
    CStatus reader(n.c(), kLong, &rc);
    ASSERT_EQ(kOk, rc);
    ASSERT_EQ(1UL, reader.GetStatus(v, 8));  // a read by any object resets it for all
    EXPECT_FALSE(signalled());
    ASSERT_EQ(1UL, s.SetStatus(v, 8));
    EXPECT_TRUE(signalled());
    ASSERT_EQ(1UL, s.GetStatus(v, 8));
    EXPECT_FALSE(signalled());
  }
  // The reader's detach signals.
  EXPECT_TRUE(signalled());
}

// Each reader (an object and its copies) is told of every write made after its own last read,
// whatever the others read: by WaitForNewStatus and by its own event.
// A block of a 32-bit status with its writer and two readers, opened by name.
struct WriterAndReaders {
  // The constructor cannot use ASSERT to stop a test, so it keeps one result per object and the
  // test checks ok() before it uses them.
  explicit WriterAndReaders(char const* tag)
      : n(Name::Unique(tag)),
        w(n.c(), 1, kLong, &v, 4, &rc[0]),
        a(n.c(), kLong, &rc[1]),
        b(n.c(), kLong, &rc[2]) {}
  bool ok() const { return rc[0] == kOk && rc[1] == kOk && rc[2] == kOk; }
  // n, v and rc have to stay declared ahead of the CStatus members. Members are initialised in
  // declaration order, and the constructors of w, a and b take the name, the initial value and the
  // result slots.
  Name n;
  uint32_t v = 0;
  unsigned long rc[3] = {};
  // w must come first: it creates the block that a and b open by name.
  CStatus w, a, b;
};

TEST_F(Status, EveryReaderIsToldOfEveryWriteAfterItsOwnRead) {
  WriterAndReaders block("readers");
  ASSERT_TRUE(block.ok());
  CStatus& w = block.w;
  CStatus& a = block.a;
  CStatus& b = block.b;
  uint32_t& v = block.v;
  Name& n = block.n;
  unsigned long rc = 0;
  // Taken before b has read anything, and kept through the whole test: the same event must follow
  // b's state without being fetched again.
  os::Handle const b_event = b.ReaderEvent();
  ASSERT_NE(nullptr, b_event);
  EXPECT_EQ(b_event, b.ReaderEvent()) << "one event per reader";
  // A time-out of 0 asks whether something is unread without blocking; it does not count as a
  // read, so asking again gives the same answer.
  auto told = [](CStatus& r) { return r.WaitForNewStatus(0) == 1; };
  auto event_set = [&] { return os::WaitForObject(b_event, 0) == os::kWaitObject0; };

  // Nothing read yet: the creation's status is unread for everybody.
  EXPECT_TRUE(told(a));
  EXPECT_TRUE(told(b));
  EXPECT_TRUE(event_set());
  uint32_t got = 0, generation = 0;
  // Keeps the generation of the initial status, the base for counting the writes that follow.
  ASSERT_EQ(1UL, a.GetStatus(&got, 4, &generation));
  EXPECT_FALSE(told(a));
  EXPECT_EQ(CStatus::STATUS_ERR_TIMEOUT, a.GetLastError(nullptr, 0));
  EXPECT_TRUE(told(b)) << "a's read hid the status from b";
  EXPECT_TRUE(event_set());
  ASSERT_EQ(1UL, b.GetStatus(&got, 4));
  EXPECT_FALSE(told(b));
  EXPECT_FALSE(event_set());

  v = 7;
  // The only write between the two generations compared below.
  ASSERT_EQ(1UL, w.SetStatus(&v, 4));
  EXPECT_TRUE(event_set());
  ASSERT_EQ(1UL, a.GetStatus(&got, 4));  // a reads first, and resets the shared event
  EXPECT_TRUE(told(b)) << "a's read hid the write from b";
  EXPECT_TRUE(event_set());
  uint32_t b_generation = 0;
  ASSERT_EQ(1UL, b.GetStatus(&got, 4, &b_generation));
  EXPECT_EQ(7u, got);
  // a's read in between must not advance the generation, or b would be told of a write that never
  // happened.
  EXPECT_EQ(generation + 1, b_generation) << "one write, one generation";
  EXPECT_FALSE(event_set());

  // A copy is the same reader; a new object is a new one, which has read nothing.
  CStatus copy(b);
  EXPECT_FALSE(told(copy));
  CStatus late(n.c(), kLong, &rc);
  ASSERT_EQ(kOk, rc);
  EXPECT_TRUE(told(late));
}

// A reader blocked in WaitForNewStatus is woken by a write even when another reader reads it at
// once (each reader's event is its own).
TEST_F(Status, ABlockedReaderIsWokenThoughAnotherReadsAtOnce) {
  WriterAndReaders block("blocked");
  ASSERT_TRUE(block.ok());
  CStatus& w = block.w;
  CStatus& fast = block.a;
  CStatus& slow = block.b;
  uint32_t& v = block.v;
  uint32_t got = 0;
  // Both readers first catch up with the initial status; otherwise the first wait would return at
  // once.
  ASSERT_EQ(1UL, slow.GetStatus(&got, 4));
  ASSERT_EQ(1UL, fast.GetStatus(&got, 4));
  for (int round = 0; round < 20; ++round) {
    // Starts at 2, which is neither of the wait's results, so a thread that never stored its
    // result cannot look like one that did.
    std::atomic<unsigned long> woken{2};
    std::thread waiter([&] { woken = slow.WaitForNewStatus(5000); });
    // Makes it likely that the waiter is already blocked, but the result does not hang on it: a
    // write that comes first is still unread for slow, and the wait then returns 1 immediately.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    v = static_cast<uint32_t>(round + 1);
    ASSERT_EQ(1UL, w.SetStatus(&v, 4));
    // This read resets the shared event right after the write. A waiter relying on that event
    // could miss the signal and sleep until its time-out.
    ASSERT_EQ(1UL, fast.GetStatus(&got, 4));
    // Joined before slow is used again here, so the object is never used by two threads at once.
    waiter.join();
    EXPECT_EQ(1UL, woken.load()) << "round " << round;
    // Marks this round's write as read, so that the next round's wait has to wait again.
    ASSERT_EQ(1UL, slow.GetStatus(&got, 4));
    EXPECT_EQ(v, got);
  }
}

TEST_F(Status, WaitForNewStatusDoesNotReturnEarly) {
  Name n = Name::Unique("waitearly");
  unsigned char v[4] = {};
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, v, 4, &rc);
  ASSERT_EQ(kOk, rc);
  // Without this read the initial status would be unread and the wait would succeed at once.
  ASSERT_EQ(1UL, s.GetStatus(v, 4));
  uint64_t const start = ipcb::proc::MonotonicMicros();
  EXPECT_EQ(0UL, s.WaitForNewStatus(60));
  // 60 milliseconds are 60000 microseconds. There is no upper bound, since a busy machine may wake
  // the thread late.
  EXPECT_GE(ipcb::proc::MonotonicMicros() - start, 60000u);
  EXPECT_EQ(CStatus::STATUS_ERR_TIMEOUT, s.GetLastError(nullptr, 0));
}

// Every SetStatus advances the trailer word that is the block's generation (offset 28 of the
// trailer, at 288 for a 4-byte status), a failed one does not; and the generation, not the
// event, decides a wait: a word that moves is a write this reader has not read.
TEST_F(Status, GenerationFollowsWritesAndDecidesTheWait) {
  Name n = Name::Unique("spinword");
  uint32_t v = 0;
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, &v, 4, &rc);
  ASSERT_EQ(kOk, rc);
  // The header and the 4 status bytes end at 284, the trailer starts at 288, and the word is at
  // 288 + 28 = 316.
  constexpr size_t kWord = 288 + 28;
  auto word = [&] { return ipcb::test::Word(ipcb::test::RegionBytes(n.Shm(), kWord + 4), kWord); };
  // The test compares with this value rather than a fixed one, so it does not depend on what
  // creation leaves in the word.
  uint32_t const before = word();
  ASSERT_EQ(1UL, s.SetStatus(&v, 4));
  ASSERT_EQ(1UL, s.SetStatus(&v, 4));
  EXPECT_EQ(before + 2, word());
  unsigned char big[8] = {};
  EXPECT_EQ(0UL, s.SetStatus(big, 8));
  EXPECT_EQ(before + 2, word());

  uint32_t generation = 0;
  ASSERT_EQ(1UL, s.GetStatus(&v, 4, &generation));
  // The generation handed out with a read is the shared word itself, so values from different
  // objects on one block can be compared.
  EXPECT_EQ(before + 2, generation);
  EXPECT_EQ(0UL, s.WaitForNewStatus(0));
  os::Handle m = os::OpenMappingObject(n.Shm().c_str(), os::kFileMapWrite);
  ASSERT_NE(nullptr, m);
  auto* region = static_cast<unsigned char*>(os::MapView(m, os::kFileMapAllAccess));
  ASSERT_NE(nullptr, region);
  // Moves the word by hand without touching an event. A wait that trusted the events alone would
  // run into its 100 ms time-out here.
  __atomic_fetch_add(reinterpret_cast<uint32_t*>(region + kWord), 1u, __ATOMIC_RELEASE);
  EXPECT_EQ(1UL, s.WaitForNewStatus(100));
  os::UnmapView(region);
  os::CloseObject(m);
}

// ---- copies -------------------------------------------------------------------------------

TEST_F(Status, CopiesShareTheObjectsAndTheLastOneReleasesThem) {
  Name n = Name::Unique("copies");
  unsigned char v[4] = {1, 2, 3, 4};
  unsigned long rc = 0;
  auto original = std::make_unique<CStatus>(n.c(), 1, kLong, v, 4, &rc);
  ASSERT_EQ(kOk, rc);
  // A copy joins the source's group and does not attach anew, so the instance count stays 1.
  auto copy = std::make_unique<CStatus>(*original);
  EXPECT_EQ(1UL, copy->GetInstanceCount());
  original.reset();  // the source goes first; the copy keeps the block
  EXPECT_TRUE(ipcb::test::ObjectExists(n.Shm()));
  EXPECT_EQ(1UL, copy->GetInstanceCount());
  unsigned char w[4] = {5, 6, 7, 8};
  EXPECT_EQ(1UL, copy->SetStatus(w, 4));
  {
    CStatus assigned(*copy);
    assigned = *copy;     // same group
    // Self-assignment must not give up the group before taking it again; with a last member that
    // would end the block under the object's feet.
    assigned = assigned;  // self
    // The group counts as one instance however many copies it has; the end of assigned, below,
    // must not lower the count either.
    EXPECT_EQ(1UL, assigned.GetInstanceCount());
  }
  EXPECT_EQ(1UL, copy->GetInstanceCount());
  copy.reset();
  EXPECT_TRUE(BlockGone(n));
}

TEST_F(Status, AssignmentLeavesTheOldBlock) {
  Name na = Name::Unique("assign_a");
  Name nb = Name::Unique("assign_b");
  unsigned long rc = 0;
  CStatus a(na.c(), 1, kLong, nullptr, 0, &rc);
  ASSERT_EQ(kOk, rc);
  CStatus b(nb.c(), 2, kLong, nullptr, 0, &rc);
  ASSERT_EQ(kOk, rc);
  CStatus b_opener(nb.c(), kLong, &rc);
  ASSERT_EQ(kOk, rc);
  // a leaves its group before it joins the other. Being the last of it, it ends block A at this
  // point and not in its destructor.
  a = b_opener;  // a was the last of block A
  EXPECT_FALSE(ipcb::test::ObjectExists(na.Sem()));
  EXPECT_EQ(2UL, a.GetStructType());
  // The creator b and the group of b_opener, which a has joined without being counted.
  EXPECT_EQ(2UL, a.GetInstanceCount());
  CStatus failed(na.c(), kLong, &rc);
  EXPECT_EQ(CStatus::STATUS_ERR_DONT_EXIST, rc);
  // The failed object holds no block to give up, and the assignment turns it into a working member
  // of a's group.
  failed = a;  // a failed object may be assigned over
  EXPECT_EQ(2UL, failed.GetInstanceCount());
}

// ---- the lock -----------------------------------------------------------------------------

// While someone else holds the lock, every operation fails after its time-out and changes
// nothing; so does an open, which is then not counted.
TEST_F(Status, HeldLockTimesOutAndChangesNothing) {
  for (unsigned long timeout : {0UL, 50UL}) {
    SCOPED_TRACE(timeout);
    Name n = Name::Unique("held");
    std::vector<unsigned char> init = Pattern(32, 1);
    unsigned long rc = 0;
    // The time-out given here is the one that the operations below wait for.
    CStatus s(n.c(), 1, timeout, init.data(), 32, &rc);
    ASSERT_EQ(kOk, rc);
    ASSERT_EQ(1UL, s.GetStatus(init.data(), 32));
    // Takes the semaphore directly, as a foreign holder would, without a CStatus being involved.
    RawLock lock(n.Sem());
    ASSERT_TRUE(lock.Take());
    std::vector<unsigned char> other = Pattern(32, 2);
    std::vector<unsigned char> buf(32, 0x11);
    uint64_t const start = ipcb::proc::MonotonicMicros();
    EXPECT_EQ(0UL, s.GetInstanceCount());
    EXPECT_EQ(0UL, s.SetStatus(other.data(), 32));
    EXPECT_EQ(0UL, s.GetStatus(buf.data(), 32));
    // Three operations wait one time-out each: with 50 ms at least 150000 microseconds must pass.
    // With 0 the bound is trivial, and the row checks the immediate failure.
    EXPECT_GE(ipcb::proc::MonotonicMicros() - start, 3 * timeout * 1000);
    char text[64];
    EXPECT_EQ(CStatus::STATUS_ERR_TIMEOUT, s.GetLastError(text, sizeof text));
    EXPECT_STREQ("Operation on fifo timed-out.", text);
    EXPECT_EQ(std::vector<unsigned char>(32, 0x11), buf);
    EXPECT_FALSE(ipcb::test::EventSignalled(n.Event()));
    {
      CStatus late(n.c(), timeout, &rc);
      EXPECT_EQ(CStatus::STATUS_ERR_TIMEOUT, rc);
      EXPECT_EQ(0UL, late.GetInstanceCount());
      // The call to GetInstanceCount on the unattached object has replaced the time-out code,
      // which is why rc was checked first.
      EXPECT_EQ(CStatus::STATUS_ERR_INVALID_PARAM, late.GetLastError(nullptr, 0));
      // Released before late goes out of scope, so its destructor could take the lock. Only then
      // does the count below prove that it does not try to detach.
      ASSERT_TRUE(lock.Give());
    }
    // The late opener was never counted, and its end did not lower the count.
    EXPECT_EQ(1UL, s.GetInstanceCount());
    EXPECT_EQ(init, Read(s, 32));
  }
}

// A destructor that cannot take the lock changes neither count nor lock, but still gives back
// its handles and view (the block vanishes with the last of them).
TEST_F(Status, DestructorWithoutTheLockLeavesCountAndLock) {
  Name n = Name::Unique("dtorlock");
  unsigned long rc = 0;
  CStatus creator(n.c(), 1, kLong, nullptr, 0, &rc);
  ASSERT_EQ(kOk, rc);
  // The 30 ms also bound how long the destructor waits for the held lock below.
  auto opener = std::make_unique<CStatus>(n.c(), 30, &rc);
  ASSERT_EQ(kOk, rc);
  // The status has size 0, so nothing is copied; rc merely supplies a pointer that is not null.
  ASSERT_EQ(1UL, creator.GetStatus(&rc, 0));  // resets the event
  RawLock lock(n.Sem());
  ASSERT_TRUE(lock.Take());
  opener.reset();
  RawLock probe(n.Sem());
  EXPECT_FALSE(probe.Take(0));  // still held: the destructor did not release it
  // The detach signals even though it could not take the lock.
  EXPECT_TRUE(ipcb::test::EventSignalled(n.Event()));
  ASSERT_TRUE(lock.Give());
  // The count stays at 2 for good with one object left: an end without the lock is not subtracted,
  // so the count can be too high after such an end.
  EXPECT_EQ(2UL, creator.GetInstanceCount());
}

TEST_F(Status, LastDestructorWithoutTheLockStillReleasesEverything) {
  Name n = Name::Unique("dtorlast");
  unsigned long rc = 0;
  auto creator = std::make_unique<CStatus>(n.c(), 1, 20, nullptr, 0, &rc);
  ASSERT_EQ(kOk, rc);
  {
    RawLock lock(n.Sem());
    ASSERT_TRUE(lock.Take());
    creator.reset();
    // The lock is still held here by the test, so event and mapping must have gone without it.
    EXPECT_FALSE(ipcb::test::ObjectExists(n.Shm()));
    EXPECT_FALSE(ipcb::test::ObjectExists(n.Event()));
  }
  // The semaphore outlived the creator only through the test's own handle, which went with the
  // scope above.
  EXPECT_FALSE(ipcb::test::ObjectExists(n.Sem()));
}

// A derived class substitutes its own locking for the operations.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class CountingStatus : public CStatus {
 public:
  using CStatus::CStatus;
  int locks = 0;
  int unlocks = 0;
  // Makes Lock() fail without touching the semaphore or recording an error.
  bool refuse = false;

 protected:
  // Counts the attempt before deciding, so refused locks are counted too.
  unsigned long Lock() override {
    ++locks;
    return refuse ? 0 : CStatus::Lock();
  }
  unsigned long Unlock() override {
    ++unlocks;
    return CStatus::Unlock();
  }
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

TEST_F(Status, OperationsLockThroughTheVirtualTable) {
  Name n = Name::Unique("virtual");
  unsigned char v[4] = {1, 2, 3, 4};
  unsigned long rc = 0;
  CountingStatus s(n.c(), 1, kLong, v, 4, &rc);
  ASSERT_EQ(kOk, rc);
  EXPECT_EQ(0, s.locks);  // the constructor used the lock directly
  ASSERT_EQ(1UL, s.GetStatus(v, 4));
  ASSERT_EQ(1UL, s.SetStatus(v, 4));
  ASSERT_EQ(1UL, s.GetInstanceCount());
  // Each of the three operations took the lock once and gave it back once.
  EXPECT_EQ(3, s.locks);
  EXPECT_EQ(3, s.unlocks);
  s.refuse = true;
  unsigned char w[4] = {9, 9, 9, 9};
  EXPECT_EQ(0UL, s.SetStatus(w, 4));
  EXPECT_EQ(0UL, s.GetInstanceCount());
  // An operation that did not get the lock must not release it, as that would free a lock somebody
  // else holds.
  EXPECT_EQ(3, s.unlocks);
  s.refuse = false;
  unsigned char got[4] = {};
  ASSERT_EQ(1UL, s.GetStatus(got, 4));
  // The refused write of nines has left the status as it was.
  EXPECT_EQ(0, std::memcmp(v, got, 4));
}

// ---- platform failures --------------------------------------------------------------------

TEST_F(Status, CreateFailuresCloseEverything) {
  // Rows with 0 expect the injected system number.
  FaultRow const rows[] = {
      // Not "already exists": the system's own reason.
      {"semaphore", fault::Call::kCreateSemaphore, 0},
      {"event", fault::Call::kCreateEvent, CStatus::STATUS_ERR_CREATE_EVENT},
      {"mapping", fault::Call::kCreateMapping, CStatus::STATUS_ERR_MEMORY_ALLOC},
      {"view", fault::Call::kMapView, CStatus::STATUS_ERR_MEMORY_ALLOC},
      {"first release", fault::Call::kReleaseSemaphore, 0},
  };
  for (FaultRow const& r : rows) {
    SCOPED_TRACE(r.label);
    Name n = Name::Unique("cfail");
    unsigned char v[8] = {};
    fault::Arm(r.call, os::kErrorNotEnoughMemory);
    unsigned long rc = 0;
    {
      CStatus s(n.c(), 1, kLong, v, 8, &rc);
      // Cleared while s is alive, so neither the checks nor the destructor can run into a fault
      // that the constructor did not reach.
      fault::Clear();
      EXPECT_EQ(r.expected == 0 ? os::kErrorNotEnoughMemory : r.expected, rc);
      // The scope is still open: the failing constructor has to close its objects itself.
      EXPECT_TRUE(BlockGone(n));
    }
    // Uses the same name again, which works only if the failed create left none of the three
    // objects behind.
    CStatus retry(n.c(), 1, kLong, v, 8, &rc);
    EXPECT_EQ(kOk, rc);
    EXPECT_EQ(1UL, retry.GetInstanceCount());
  }
}

TEST_F(Status, OpenFailuresCloseWhatTheyOpened) {
  FaultRow const rows[] = {
      {"semaphore", fault::Call::kOpenSemaphore, CStatus::STATUS_ERR_DONT_EXIST},
      {"event", fault::Call::kOpenEvent, CStatus::STATUS_ERR_OPEN_EVENT},
      {"mapping", fault::Call::kOpenMapping, CStatus::STATUS_ERR_OPEN_SHM},
      {"view", fault::Call::kMapView, CStatus::STATUS_ERR_OPEN_SHM},
      {"lock wait", fault::Call::kWait, 0},
  };
  for (FaultRow const& r : rows) {
    SCOPED_TRACE(r.label);
    Name n = Name::Unique("ofail");
    unsigned long rc = 0;
    auto creator = std::make_unique<CStatus>(n.c(), 1, kLong, nullptr, 0, &rc);
    ASSERT_EQ(kOk, rc);
    // Armed only once the creator exists, since creating maps a view as well and would take the
    // fault meant for the opener.
    fault::Arm(r.call, os::kErrorAccessDenied);
    {
      CStatus s(n.c(), kLong, &rc);
      fault::Clear();
      EXPECT_EQ(r.expected == 0 ? os::kErrorAccessDenied : r.expected, rc);
      // The out parameter and the object's own record must agree, and cleaning up must not replace
      // the first failure's code.
      EXPECT_EQ(rc, s.GetLastError(nullptr, 0));
      // Checked once while the failed opener lives and again after its end, because a wrong count
      // could come from its constructor or from its destructor.
      EXPECT_EQ(1UL, creator->GetInstanceCount());
    }
    EXPECT_EQ(1UL, creator->GetInstanceCount());
    // Nothing of the failed open keeps the block alive.
    creator.reset();
    EXPECT_TRUE(BlockGone(n));
  }
}

TEST_F(Status, LockAndUnlockFailuresRecordTheSystemNumber) {
  Name n = Name::Unique("lockfail");
  unsigned char v[4] = {1, 2, 3, 4};
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, v, 4, &rc);
  ASSERT_EQ(kOk, rc);
  ASSERT_EQ(1UL, s.GetStatus(v, 4));
  unsigned char w[4] = {5, 6, 7, 8};
  // A fault is spent on the call it fails, so it is armed again before each operation that is to
  // fail.
  fault::Arm(fault::Call::kWait, os::kErrorInvalidHandle);
  EXPECT_EQ(0UL, s.SetStatus(w, 4));
  EXPECT_EQ(os::kErrorInvalidHandle, s.GetLastError(nullptr, 0));
  // The write stopped at the lock, so no new status is announced.
  EXPECT_FALSE(ipcb::test::EventSignalled(n.Event()));
  fault::Arm(fault::Call::kWait, os::kErrorInvalidHandle);
  EXPECT_EQ(0UL, s.WaitForNewStatus(0));
  fault::Arm(fault::Call::kWait, os::kErrorAccessDenied);
  EXPECT_EQ(0UL, s.GetInstanceCount());
  EXPECT_EQ(os::kErrorAccessDenied, s.GetLastError(nullptr, 0));
  unsigned char got[4] = {};
  // Works without clearing anything: the failures above neither kept the lock nor changed the
  // status.
  ASSERT_EQ(1UL, s.GetStatus(got, 4));
  EXPECT_EQ(0, std::memcmp(v, got, 4));
}

// ---- threads ------------------------------------------------------------------------------

TEST_F(Status, ThreadsNeverSeeATornStatus) {
  Name n = Name::Unique("threads");
  // 4096 words make a 16384-byte record, long enough for an unguarded copy to be overtaken by
  // another thread.
  constexpr size_t kWords = 4096;
  std::vector<uint32_t> rec(kWords, 0);
  unsigned long rc = 0;
  CStatus creator(n.c(), 1, kLong, rec.data(), kWords * 4, &rc);
  ASSERT_EQ(kOk, rc);
  constexpr uint32_t kWrites = 400;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop variable changes while the thread runs.
    threads.emplace_back([&, w] {
      unsigned long code = 0;
      CStatus writer(n.c(), kLong, &code);
      if (code != kOk) {
        // Failures in the threads are counted and checked at the end, as a fatal assertion would
        // only leave the lambda.
        bad.fetch_add(1);
        return;
      }
      std::vector<uint32_t> r(kWords);
      for (uint32_t i = 1; i <= kWrites; ++i) {
        // A record holds one value throughout, and the writers never share one: the first writes
        // the even numbers 2 to 800, the second the odd numbers 3 to 801. A record mixed from two
        // writes thus has a word unlike its first.
        std::fill(r.begin(), r.end(), i * 2 + static_cast<uint32_t>(w));
        if (writer.SetStatus(r.data(), kWords * 4) != 1) bad.fetch_add(1);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      unsigned long code = 0;
      CStatus reader(n.c(), kLong, &code);
      if (code != kOk) {
        bad.fetch_add(1);
        return;
      }
      std::vector<uint32_t> r(kWords);
      while (!done.load()) {
        if (reader.GetStatus(r.data(), kWords * 4) != 1) bad.fetch_add(1);
        for (uint32_t x : r) {
          if (x != r[0]) {
            bad.fetch_add(1);
            // One torn record counts once, not once per wrong word.
            break;
          }
        }
      }
    });
  }
  // Threads 0 and 1 are the writers. They are joined before done is set, so the readers keep
  // checking for as long as anything is written.
  threads[0].join();
  threads[1].join();
  done.store(true);
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(0, bad.load());
  // The four other objects ended with their threads, and each must have lowered the count exactly
  // once.
  EXPECT_EQ(1UL, creator.GetInstanceCount());
}

// Copies made and dropped on many threads at once: the group ends exactly once, with the last.
TEST_F(Status, CopiesMayEndOnDifferentThreads) {
  Name n = Name::Unique("copythreads");
  uint32_t v = 7;
  unsigned long rc = 0;
  auto original = std::make_unique<CStatus>(n.c(), 1, kLong, &v, 4, &rc);
  ASSERT_EQ(kOk, rc);
  std::vector<std::unique_ptr<CStatus>> copies;
  // The vector is complete before the first thread starts. Growing it later would move the
  // elements that the threads refer to.
  for (int i = 0; i < 8; ++i) copies.push_back(std::make_unique<CStatus>(*original));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (auto& c : copies) {
    threads.emplace_back([&bad, &c] {
      for (int i = 0; i < 200; ++i) {
        // Two more members of the group appear and vanish in every round, and the assignment drops
        // and takes membership within that group. With 8 threads this strains the group's own
        // counting.
        CStatus local(*c);
        CStatus assigned(*c);
        assigned = local;
        uint32_t got = 0;
        if (local.GetStatus(&got, 4) != 1 || got != 7) bad.fetch_add(1);
      }
      // Each thread drops its own copy, so the group shrinks from several threads at once.
      c.reset();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, bad.load());
  // The copies were never counted as instances, and original has kept the group alive all along.
  EXPECT_EQ(1UL, original->GetInstanceCount());
  original.reset();
  EXPECT_FALSE(ipcb::test::ObjectExists(n.Shm()));
}

TEST_F(Status, WaitingThreadWakesOnAWrite) {
  Name n = Name::Unique("wake");
  uint32_t v = 0;
  unsigned long rc = 0;
  CStatus writer(n.c(), 1, kLong, &v, 4, &rc);
  ASSERT_EQ(kOk, rc);
  CStatus reader(n.c(), kLong, &rc);
  ASSERT_EQ(kOk, rc);
  // Catches up with the initial status, so that the wait below can only be satisfied by the write
  // of 42.
  ASSERT_EQ(1UL, reader.GetStatus(&v, 4));
  std::atomic<uint32_t> seen{0};
  std::thread t([&] {
    uint32_t got = 0;
    // seen stays 0 when either the wait or the read fails, so one comparison at the end covers
    // both.
    if (reader.WaitForNewStatus(20000) == 1 && reader.GetStatus(&got, 4) == 1) seen.store(got);
  });
  // Gives the thread time to block. If the write comes first nevertheless, it is still unread for
  // reader and the wait returns at once.
  ipcb::proc::SleepMs(20);
  uint32_t value = 42;
  ASSERT_EQ(1UL, writer.SetStatus(&value, 4));
  t.join();
  EXPECT_EQ(42u, seen.load());
}

}  // namespace
