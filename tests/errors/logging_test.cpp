// CXLogObject and CXLoggingObject against a recording fake of the log service (every call, its
// arguments and their order), and once end to end against the real service.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "errors/log_service_calls.h"
#include "ipcblocks/errors.h"
#include "support/child.h"
#include "support/scratch_dir.h"

namespace {

// Writable arrays, because the class operations take char* and a string literal does not convert
// to that in C++. They are shared by the tests below.
char kPath[] = "some/log.txt";
char kApp[] = "tester";
char kFmt[] = "v=%d";

// Builds a real va_list for the va_list operations.
unsigned long DebugLogF(CXLogObject& log, int mask, int level, char const* format, ...) {
  va_list args;
  va_start(args, format);
  unsigned long const r = log.DebugLog(mask, level, const_cast<char*>(format), args);
  va_end(args);
  return r;
}

// A variadic function is the only place to start a va_list, so this wrapper reaches the formatting
// Log(type, format, va_list). The two-argument Log(type, text) is a separate path that passes its
// text on unformatted.
unsigned long LogF(CXLogObject& log, char const* type, char const* format, ...) {
  va_list args;
  va_start(args, format);
  unsigned long const r = log.Log(const_cast<char*>(type), const_cast<char*>(format), args);
  va_end(args);
  return r;
}

// Opens Log and the log object to the tests.
class Worker : public CXLoggingObject {
 public:
  using CXLoggingObject::GetLogObject;
  using CXLoggingObject::Log;
};

}  // namespace

#if defined(IPCBLOCKS_FAULT_INJECTION)

namespace {

// One record shape serves all three service calls, so a single vector keeps their relative order.
// Fields that a kind does not use hold an empty string or 0.
struct Call {
  enum Kind { kCreate, kLog, kDestroy } kind;
  uint32_t handle;  // returned by create; passed to log and destroy
  std::string a;    // create: path; log: type
  std::string b;    // create: app name; log: text
  unsigned long max_size;
  long keep;
  unsigned long flags;
};

// The fake hands out handles 0x100, 0x101, ... and answers every Log with `log_result`.
struct Fake {
  // The state is static because the service table holds plain function pointers, which carry no
  // object. It therefore outlives each test, and SetUp has to reset it.
  static std::vector<Call> calls;
  static uint32_t next_handle;
  static uint32_t log_result;

  static uint32_t Create(char* path, char* app, unsigned long max_size, long keep,
                         unsigned long flags) {
    uint32_t const h = next_handle++;
    // A null pointer is recorded as "(null)", since building a std::string from null is undefined
    // behaviour.
    calls.push_back(
        {Call::kCreate, h, path ? path : "(null)", app ? app : "(null)", max_size, keep, flags});
    return h;
  }
  static uint32_t Log(uint32_t h, char const* type, char const* text) {
    calls.push_back({Call::kLog, h, type ? type : "(null)", text ? text : "(null)", 0, 0, 0});
    return log_result;
  }
  static uint32_t Destroy(uint32_t h) {
    calls.push_back({Call::kDestroy, h, "", "", 0, 0, 0});
    return 1;
  }
};
std::vector<Call> Fake::calls;
uint32_t Fake::next_handle;
uint32_t Fake::log_result;

// The initializers are positional: create, log, destroy. The table has static storage, so the
// address given to ReplaceService stays valid through every test.
ipcb::logcalls::Service const kFake = {&Fake::Create, &Fake::Log, &Fake::Destroy};

class Logging : public ::testing::Test {
 protected:
  // Restarting the handles at 0x100 lets a test name them outright: its first log is 0x100, its
  // second 0x101. The fake must be in place before a test body builds a log object, or that
  // object's create would go unrecorded.
  void SetUp() override {
    Fake::calls.clear();
    Fake::next_handle = 0x100;
    Fake::log_result = 0x5A5A0001u;  // any value: it must come back unchanged
    ipcb::logcalls::ReplaceService(&kFake);
  }
  // Runs after the locals of the test body are destroyed, so their destroy calls still reach the
  // fake. The end-to-end test at the bottom has no fixture and depends on the replacement being
  // undone here.
  void TearDown() override { ipcb::logcalls::ReplaceService(nullptr); }

  std::vector<Call> const& calls() const { return Fake::calls; }

  // How often each handle was destroyed.
  std::map<uint32_t, int> Destroyed() const {
    // A handle that was never destroyed has no key at all. Comparing the whole map therefore
    // checks two things at once: the listed handles closed that many times, and no other handle
    // closed.
    std::map<uint32_t, int> n;
    for (Call const& c : Fake::calls) {
      if (c.kind == Call::kDestroy) ++n[c.handle];
    }
    return n;
  }
};

// The inner scope makes the destructor run before the last checks. The first two constructor
// arguments, mask 3 and level 4, belong to the filter and do not reach the service; only the other
// five do.
TEST_F(Logging, LogObjectOpensWithTheFiveArgumentsAndClosesTheSameHandle) {
  {
    CXLogObject log(3, 4, kPath, kApp, 4096, 7, 2);
    // ASSERT rather than EXPECT, here and before other indexing, because calls()[0] on an empty
    // vector would be undefined behaviour instead of a test failure.
    ASSERT_EQ(1u, calls().size());
    EXPECT_EQ(Call::kCreate, calls()[0].kind);
    EXPECT_EQ("some/log.txt", calls()[0].a);
    EXPECT_EQ("tester", calls()[0].b);
    EXPECT_EQ(4096ul, calls()[0].max_size);
    EXPECT_EQ(7l, calls()[0].keep);
    EXPECT_EQ(2ul, calls()[0].flags);
  }
  ASSERT_EQ(2u, calls().size());
  EXPECT_EQ(Call::kDestroy, calls()[1].kind);
  EXPECT_EQ(calls()[0].handle, calls()[1].handle);
}

TEST_F(Logging, TwoArgumentLogPassesHandleTypeAndTextAndReturnsTheResult) {
  CXLogObject log(0, 0, kPath, kApp, 0, 0, 0);  // the filter does not apply to Log
  char type[] = "T";
  char text[] = "plain %d text";
  EXPECT_EQ(0x5A5A0001ul, log.Log(type, text));
  ASSERT_EQ(2u, calls().size());
  EXPECT_EQ(Call::kLog, calls()[1].kind);
  EXPECT_EQ(calls()[0].handle, calls()[1].handle);
  EXPECT_EQ("T", calls()[1].a);
  EXPECT_EQ("plain %d text", calls()[1].b);  // not formatted
}

// The rows pin these rules: an entry is written when its level is not 0, its level is at most the
// maximum in a signed compare, and its mask shares a bit with the set mask. A maximum of 1 counts
// as 6. For example 0x0F & 0x18 = 0x08 passes, while 0x0F & 0xF0 = 0 does not.
struct FilterCase {
  char const* label;
  int set_mask, set_level;  // SetDebugLevel
  int mask, level;          // DebugLog
  bool written;
  char const* type;  // entry type when written
};

class DebugLogFilter : public Logging, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(DebugLogFilter, WritesOnlyWhatPassesInOrder) {
  FilterCase const& c = GetParam();
  CXLogObject log(0, 0, kPath, kApp, 0, 0, 0);
  // Replaces the 0, 0 filter of the constructor, which would let nothing at level 1 or above
  // through, so the outcome depends on the row alone.
  EXPECT_EQ(1ul, log.SetDebugLevel(c.set_mask, c.set_level));
  unsigned long const r = DebugLogF(log, c.mask, c.level, "v=%d %s", 42, "x");
  if (!c.written) {
    EXPECT_EQ(0ul, r);
    // The one call is the create from the constructor.
    EXPECT_EQ(1u, calls().size()) << "filtered entries make no service call";
    return;
  }
  EXPECT_EQ(0x5A5A0001ul, r);
  ASSERT_EQ(2u, calls().size());
  EXPECT_EQ(Call::kLog, calls()[1].kind);
  EXPECT_EQ(calls()[0].handle, calls()[1].handle);
  EXPECT_EQ(c.type, calls()[1].a);
  EXPECT_EQ("v=42 x", calls()[1].b);
}

// Levels 2 to 6 have type names; every other level that passes gets an empty type. With maximum 0
// a level of 0 would pass the compare, so that row shows level 0 is refused by a rule of its own.
// There is no lower bound: -5 and INT_MIN pass. The labels become test names, so each must be
// unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugLogFilter,
    ::testing::Values(FilterCase{"Level0NeverWritten", -1, 6, -1, 0, false, ""},
                      FilterCase{"Level0NeverWrittenEvenWithMax0", -1, 0, -1, 0, false, ""},
                      FilterCase{"MaskSharingNoBit", 0x0F, 6, 0xF0, 2, false, ""},
                      FilterCase{"MaskSharingOneBit", 0x0F, 6, 0x18, 2, true, "ERROR"},
                      FilterCase{"TopBitOfAllOnesMask", -1, 6, INT_MIN, 2, true, "ERROR"},
                      FilterCase{"LevelAboveMax", -1, 3, -1, 4, false, ""},
                      FilterCase{"LevelEqualToMax", -1, 3, -1, 3, true, "WARNING"},
                      FilterCase{"SetLevel1Means6Level6", -1, 1, -1, 6, true, "FULL"},
                      FilterCase{"SetLevel1Means6Level7", -1, 1, -1, 7, false, ""},
                      FilterCase{"Level1HasTheEmptyType", -1, 6, 1, 1, true, ""},
                      FilterCase{"Max0WritesNoLevel1", -1, 0, -1, 1, false, ""},
                      FilterCase{"NegativeMaxWritesNoLevel1", -1, -3, -1, 1, false, ""},
                      FilterCase{"NegativeLevelPassesSignedCompareWithEmptyType", -1, 6, -1, -5,
                                 true, ""},
                      FilterCase{"IntMinLevelGetsEmptyType", -1, 6, -1, INT_MIN, true, ""},
                      FilterCase{"Level9UnderMax10GetsEmptyType", -1, 10, -1, 9, true, ""},
                      FilterCase{"IntMaxLevelUnderIntMaxMax", -1, INT_MAX, -1, INT_MAX, true, ""}),
    [](::testing::TestParamInfo<FilterCase> const& row) { return std::string(row.param.label); });

TEST_F(Logging, LevelNamesAfterSetDebugLevel1AndNothingAfterSetDebugLevel0) {
  // Indexed by level - 1: level 1 has the empty name and level 2 is "ERROR".
  char const* const names[] = {"", "ERROR", "WARNING", "MAJOR", "ALL", "FULL"};
  CXLogObject log(-1, 1, kPath, kApp, 0, 0, 0);  // the constructor stores level 1 as 6 too
  for (int level = 1; level <= 6; ++level) {
    // Drops the create record, or the previous entry, so that the new entry is always calls()[0].
    Fake::calls.clear();
    EXPECT_NE(0ul, DebugLogF(log, 1, level, kFmt, level));
    ASSERT_EQ(1u, calls().size()) << "level " << level;
    EXPECT_EQ(names[level - 1], calls()[0].a) << "level " << level;
    EXPECT_EQ("v=" + std::to_string(level), calls()[0].b);
  }
  EXPECT_EQ(1ul, log.SetDebugLevel(-1, 0));
  Fake::calls.clear();
  for (int level = 1; level <= 6; ++level) EXPECT_EQ(0ul, DebugLogF(log, -1, level, kFmt, 1));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Logging, FormattingTakesARealArgumentList) {
  CXLogObject log(-1, 1, kPath, kApp, 0, 0, 0);
  // Needs more than 32 bits, so an argument read at the wrong width would spoil this value and
  // could shift those after it.
  long long const big = 1234567890123LL;
  EXPECT_NE(0ul, LogF(log, "MIX", "%d|%s|%.2f|%lld|%c|%x|%5.1e", -7, "str", 2.5, big, 'q', 255u,
                      31415.0));
  ASSERT_EQ(2u, calls().size());
  EXPECT_EQ("MIX", calls()[1].a);
  // %5.1e rounds 31415 to 3.1e+04, which is already wider than 5, so no padding appears.
  EXPECT_EQ("-7|str|2.50|1234567890123|q|ff|3.1e+04", calls()[1].b);

  Worker w;
  char path[] = "p";
  w.SetLog(path, kApp, 0, 0, 0);
  char type[] = "W";
  char fmt[] = "%s=%d,%lld,%.3f";
  EXPECT_NE(0ul, w.Log(type, fmt, "k", 9, big, 0.125));
  EXPECT_EQ("k=9,1234567890123,0.125", calls().back().b);
}

struct LengthCase {
  char const* label;
  size_t length;  // of the formatted text
};

// The same bound is checked on three paths: Log with a va_list, DebugLog, and the variadic Log of
// the logging object.
class FormattingBound : public Logging, public ::testing::WithParamInterface<LengthCase> {};

// A text of up to 1023 characters goes whole; a longer one is cut at 1023 and still written.
// Under AddressSanitizer a write past the 1024-byte buffer would fail the test.
TEST_P(FormattingBound, CutsAt1023Characters) {
  size_t const n = GetParam().length;
  std::string text;
  // The repeating alphabet makes each character differ from its neighbour, so a text that is
  // shifted, and not just cut, also fails the comparison.
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  // One byte of the 1024 goes to the terminating zero. Length 1023 therefore fits whole, and 1024
  // is the first to lose a character.
  size_t const expected = n < 1023 ? n : 1023;
  CXLogObject log(-1, 1, kPath, kApp, 0, 0, 0);

  EXPECT_NE(0ul, LogF(log, "L", "%s", text.c_str()));
  EXPECT_EQ(text.substr(0, expected), calls().back().b);

  EXPECT_NE(0ul, DebugLogF(log, 1, 2, "%s", text.c_str()));
  EXPECT_EQ(text.substr(0, expected), calls().back().b);

  Worker w;
  w.SetLog(kPath, kApp, 0, 0, 0);
  char type[] = "W";
  char fmt[] = "%s";
  EXPECT_NE(0ul, w.Log(type, fmt, text.c_str()));
  EXPECT_EQ(text.substr(0, expected), calls().back().b);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FormattingBound,
                         ::testing::Values(LengthCase{"Empty", 0}, LengthCase{"Len1022", 1022},
                                           LengthCase{"Len1023", 1023}, LengthCase{"Len1024", 1024},
                                           LengthCase{"Len5000", 5000}),
                         [](::testing::TestParamInfo<LengthCase> const& row) {
                           return std::string(row.param.label);
                         });

// Copies share one handle; whichever goes last closes it, exactly once.
TEST_F(Logging, LogObjectCopiesCloseTheSharedHandleOnce) {
  // Runs both orders of deletion: first the original goes last, then the copy.
  for (int last_is_copy = 0; last_is_copy < 2; ++last_is_copy) {
    // Only the records are cleared, not next_handle, so the second round gets 0x101. That is why h
    // is read from the create record.
    Fake::calls.clear();
    {
      // Allocated with new so that the test can choose which of the two is destroyed first.
      auto* original = new CXLogObject(5, 3, kPath, kApp, 0, 0, 0);
      auto* copy = new CXLogObject(*original);
      uint32_t const h = calls()[0].handle;
      // The copy writes with the shared handle and the copied filter.
      EXPECT_EQ(0ul, DebugLogF(*copy, 2, 1, kFmt, 1));
      // The copied filter is mask 5, level 3. Mask 2 above shares no bit with 5 and is refused; 4
      // & 5 = 4 and level 3 equals the maximum, so this one is written.
      EXPECT_NE(0ul, DebugLogF(*copy, 4, 3, kFmt, 1));
      EXPECT_EQ(h, calls().back().handle);
      delete (last_is_copy ? original : copy);
      EXPECT_TRUE(Destroyed().empty());
      delete (last_is_copy ? copy : original);
      EXPECT_EQ((std::map<uint32_t, int>{{h, 1}}), Destroyed());
    }
    EXPECT_EQ(1u, Destroyed().size());
  }
}

TEST_F(Logging, LogObjectAssignmentClosesALeftHandleOnlyWhenNoOneElseHoldsIt) {
  {
    CXLogObject a(-1, 1, kPath, kApp, 0, 0, 0);  // handle 0x100
    CXLogObject b(-1, 2, kPath, kApp, 0, 0, 0);  // handle 0x101
    CXLogObject c(a);                            // shares 0x100
    a = b;                                       // c still holds 0x100
    EXPECT_TRUE(Destroyed().empty());
    EXPECT_NE(0ul, DebugLogF(a, 1, 2, kFmt, 1));
    EXPECT_EQ(0x101u, calls().back().handle);
    // Before the assignment a had maximum 1, which counts as 6, and would have written level 3. It
    // now has b's maximum of 2.
    EXPECT_EQ(0ul, DebugLogF(a, 1, 3, kFmt, 1)) << "the maximum level is copied too";
    c = b;  // c was the last holder of 0x100
    EXPECT_EQ((std::map<uint32_t, int>{{0x100, 1}}), Destroyed());
    // Assigning through a reference is still a self-assignment, without the compiler warning that
    // a plain a = a can draw.
    CXLogObject& same = a;
    a = same;  // self-assignment keeps everything
    a = c;     // already sharing: nothing closes
    EXPECT_EQ(1u, Destroyed().size());
  }
  // By the end a, b and c all hold 0x101, and their three destructors close it once.
  EXPECT_EQ((std::map<uint32_t, int>{{0x100, 1}, {0x101, 1}}), Destroyed());
}

TEST_F(Logging, LoggingObjectStartsWithoutALogAndRecordsNoCode) {
  // This constant is not the value that GetLastError returns below for an object with no error, so
  // the two cannot be compared to test for success.
  EXPECT_EQ(0x60002562UL, CXLoggingObject::NO_ERROR_CODE);
  Worker w;
  EXPECT_EQ(0x60002544UL, w.GetLastError(nullptr, 0));
  EXPECT_STREQ("CXErrorManager: no error", w.GetLastErrorString());
  EXPECT_EQ(nullptr, w.GetLogObject());
  char type[] = "T";
  // Logging before SetLog is allowed: it returns 0 and makes no service call. The checks at the
  // end show that it leaves no error behind either.
  EXPECT_EQ(0ul, w.Log(type, kFmt, 1));
  EXPECT_TRUE(calls().empty());

  w.SetLog(kPath, kApp, 10, 2, 1);
  EXPECT_NE(0ul, w.Log(type, kFmt, 1));
  w.SetLog(kPath, kApp, 10, 2, 1);
  EXPECT_EQ(0x60002544UL, w.GetLastError(nullptr, 0));
  EXPECT_STREQ("CXErrorManager: no error", w.GetLastErrorString());
}

TEST_F(Logging, SetLogBuildsAnUnfilteredLogObject) {
  Worker w;
  char path[] = "dir/file.log";
  char app[] = "app";
  w.SetLog(path, app, 65536, 4, 3);
  ASSERT_EQ(1u, calls().size());
  EXPECT_EQ(Call::kCreate, calls()[0].kind);
  EXPECT_EQ("dir/file.log", calls()[0].a);
  EXPECT_EQ("app", calls()[0].b);
  EXPECT_EQ(65536ul, calls()[0].max_size);
  EXPECT_EQ(4l, calls()[0].keep);
  EXPECT_EQ(3ul, calls()[0].flags);

  // Mask -1 and maximum level 6, seen through DebugLog.
  CXLogObject* log = w.GetLogObject();
  ASSERT_NE(nullptr, log);
  // INT_MIN has only the top bit set, so passing it shows that the mask covers that bit. Level 6
  // passing and level 7 failing fix the maximum at exactly 6.
  EXPECT_NE(0ul, DebugLogF(*log, INT_MIN, 6, kFmt, 1));
  EXPECT_EQ("FULL", calls().back().a);
  EXPECT_EQ(0ul, DebugLogF(*log, -1, 7, kFmt, 1));
  size_t const before = calls().size();
  // Mask 0 and maximum 0 would now stop these DebugLog entries, so the write that follows can only
  // come from Log bypassing the filter.
  EXPECT_EQ(1ul, log->SetDebugLevel(0, 0));
  // Log ignores the filter altogether.
  char type[] = "ANY";
  char fmt[] = "n=%u";
  EXPECT_EQ(0x5A5A0001ul, w.Log(type, fmt, 17u));
  ASSERT_EQ(before + 1, calls().size());
  EXPECT_EQ(Call::kLog, calls().back().kind);
  EXPECT_EQ(calls()[0].handle, calls().back().handle);
  EXPECT_EQ("ANY", calls().back().a);
  EXPECT_EQ("n=17", calls().back().b);
}

// The order matters when both calls name the same file: closing first means the old and the new
// log are never open on it together.
TEST_F(Logging, SecondSetLogClosesTheFirstBeforeOpeningTheSecond) {
  {
    Worker w;
    w.SetLog(kPath, kApp, 0, 0, 0);
    char path2[] = "second.log";
    w.SetLog(path2, kApp, 0, 0, 0);
    ASSERT_EQ(3u, calls().size());
    EXPECT_EQ(Call::kCreate, calls()[0].kind);
    EXPECT_EQ(Call::kDestroy, calls()[1].kind);
    EXPECT_EQ(calls()[0].handle, calls()[1].handle);
    EXPECT_EQ(Call::kCreate, calls()[2].kind);
    EXPECT_EQ("second.log", calls()[2].a);
  }
  ASSERT_EQ(4u, calls().size());
  EXPECT_EQ(Call::kDestroy, calls()[3].kind);
  EXPECT_EQ(calls()[2].handle, calls()[3].handle);
}

// Copies share one log object; it is deleted (and its log closed) once, by the last holder,
// whether that holder goes by destruction, assignment or a new SetLog.
TEST_F(Logging, LoggingObjectCopiesDeleteTheSharedLogObjectOnce) {
  {
    Worker a;
    a.SetLog(kPath, kApp, 0, 0, 0);  // 0x100
    Worker b(a);
    // The pointers are equal, so copies share the whole log object, filter included. Copies of
    // CXLogObject differ: they share the handle but each has its own filter.
    EXPECT_EQ(a.GetLogObject(), b.GetLogObject());
    {
      Worker c(b);
      c.SetLog(kPath, kApp, 0, 0, 0);  // c leaves 0x100 to a and b, opens 0x101
      EXPECT_TRUE(Destroyed().empty());
      EXPECT_NE(a.GetLogObject(), c.GetLogObject());
      Worker d;
      d = c;  // shares 0x101
      EXPECT_EQ(c.GetLogObject(), d.GetLogObject());
    }
    // d and then c are destroyed at the brace above, and only the second of them closes 0x101.
    EXPECT_EQ((std::map<uint32_t, int>{{0x101, 1}}), Destroyed());
    char type[] = "T";
    EXPECT_NE(0ul, b.Log(type, kFmt, 1));
    EXPECT_EQ(0x100u, calls().back().handle);
    // Unlike a repeated SetLog on a sole holder, this closes nothing, because b still needs 0x100.
    a.SetLog(kPath, kApp, 0, 0, 0);  // 0x102; b still holds 0x100
    EXPECT_EQ(1u, Destroyed().size());
    b = a;  // b was the last holder of 0x100
    EXPECT_EQ((std::map<uint32_t, int>{{0x100, 1}, {0x101, 1}}), Destroyed());
    Worker& same = b;
    b = same;
    EXPECT_EQ(a.GetLogObject(), b.GetLogObject());
  }
  EXPECT_EQ((std::map<uint32_t, int>{{0x100, 1}, {0x101, 1}, {0x102, 1}}), Destroyed());
}

TEST_F(Logging, CopyOfALoggingObjectWithoutLogSharesNothingToDelete) {
  {
    Worker a;
    Worker b(a);
    // The copy was made while there was no log, so nothing links the two objects: the log b opens
    // here stays invisible to a.
    b.SetLog(kPath, kApp, 0, 0, 0);
    EXPECT_EQ(nullptr, a.GetLogObject());
    char type[] = "T";
    EXPECT_EQ(0ul, a.Log(type, kFmt, 1));
  }
  EXPECT_EQ((std::map<uint32_t, int>{{0x100, 1}}), Destroyed());
}

}  // namespace

#endif  // IPCBLOCKS_FAULT_INJECTION

namespace {

// Binary mode keeps line ends as they were written. A file that cannot be opened gives an empty
// string, so the searches in the caller fail instead of crashing.
std::string ReadAll(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// End to end: the classes against the real log service.
TEST(LoggingService, LoggingObjectWritesEntriesToTheRealLog) {
  ipcb::test::ScratchDir const dir("logging");
  std::filesystem::path const file = dir.path() / "worker.log";
  // A std::string of its own, since SetLog wants a writable char*; &path[0] points at
  // zero-terminated text.
  std::string path = file.string();
  {
    Worker w;
    char app[] = "worker";
    w.SetLog(&path[0], app, 0, 0, 0);
    char type[] = "STEP";
    char fmt[] = "step %d of %s";
    EXPECT_EQ(1ul, w.Log(type, fmt, 3, "ten"));
    // The newline inside the text reaches the file as a backslash and an n, as the search below
    // expects, so one entry stays on one line.
    EXPECT_EQ(1ul, DebugLogF(*w.GetLogObject(), 1, 3, "warn %s", "line\nbreak"));
  }
  // Read only after the inner scope has destroyed w and so closed the log.
  std::string const text = ReadAll(path);
  // Whatever comes before the application name on the line is not checked; the log's contents are
  // printed if the search fails.
  EXPECT_NE(std::string::npos, text.find(" worker [STEP] step 3 of ten\n")) << text;
  EXPECT_NE(std::string::npos, text.find(" worker [WARNING] warn line\\nbreak\n")) << text;

  // A log that could not be opened (handle 0) writes nothing and closes harmlessly.
  std::string missing = (file.parent_path() / "no_such_dir_ipcbt" / "x.log").string();
  CXLogObject none(-1, 1, &missing[0], nullptr, 0, 0, 0);
  char type[] = "T";
  char text2[] = "t";
  EXPECT_EQ(0ul, none.Log(type, text2));
}

}  // namespace
