/*
 * Checks how an error manager keeps the last code and finds its text. A derived class hands over a
 * code together with its base number and its table of texts; the code minus the base selects the
 * text. Reading the code never depends on the text: it comes back unchanged even when no text fits
 * or no buffer is given. The remaining tests cover copies, debug hooks without effect, and
 * deletion through the root class.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ipcblocks/errors.h"

namespace {

// A client family with three texts, recorded the way derived classes record theirs.
class Derived : public CXErrorManager {
 public:
  // Code kBase + i belongs to kTexts[i], so the family covers kBase to kBase + 2.
  static constexpr unsigned long kBase = 0x70000000UL;
  static char const* const kTexts[3];

  // The count 3 gives the manager the table's bounds, so that a code outside them gets the unknown
  // text. It must match the length of kTexts.
  unsigned long Record(unsigned long code) { return SetLastError(code, kBase, kTexts, 3); }
  unsigned long RecordUnsized(unsigned long code) { return SetLastError(code, kBase, kTexts); }
  // The hooks are protected; calling them through a derived object proves they do nothing.
  void CallHooks() {
    char fmt[] = "%d %s";
    LogDebugTrace(1, 2, fmt, 3, "x");
    Q7DbgCritErrs(fmt, 1, "a");
    Q7DbgWarning(fmt, 1, "a");
    Q7DbgMajorActns(fmt, 1, "a");
    Q7DbgAllActns(fmt, 1, "a");
    Q7DbgFullDetails(fmt, 1, "a");
  }
};
char const* const Derived::kTexts[3] = {"Derived: no error", "Derived: first", "Derived: second"};

TEST(ErrorManager, NewObjectReportsTheBaseFamily) {
  Derived d;
  // The starting code belongs to the base class, not to the family of Derived, until the first
  // code is recorded.
  EXPECT_EQ(0x60002544UL, CXErrorManager::NO_ERROR_CODE);
  EXPECT_EQ(CXErrorManager::NO_ERROR_CODE, d.GetLastError(nullptr, 0));
  EXPECT_STREQ("CXErrorManager: no error", d.GetLastErrorString());
}

// The size counts the closing zero. The text has 24 characters, so size 25 is the first that holds
// it whole, size 24 loses the last letter, and size 10 leaves nine letters and the zero.
struct CopyCase {
  char const* label;
  unsigned int size;
  char const* expected;  // what the buffer holds as a string
};

class GetLastErrorCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(GetLastErrorCopy, CopiesABoundedTextAndZeroFills) {
  CopyCase const& c = GetParam();
  Derived d;
  char buf[80];
  // The filler is not zero, so written and untouched bytes can be told apart.
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(CXErrorManager::NO_ERROR_CODE, d.GetLastError(buf, c.size));
  EXPECT_STREQ(c.expected, buf);
  // Every byte from the end of the text up to and including buf[size - 1] is zero; nothing
  // past the given size is written.
  for (unsigned i = static_cast<unsigned>(std::strlen(c.expected)); i < c.size; ++i) {
    EXPECT_EQ('\0', buf[i]) << "byte " << i;
  }
  for (unsigned i = c.size; i < sizeof buf; ++i) ASSERT_EQ('Z', buf[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, GetLastErrorCopy,
                         ::testing::Values(CopyCase{"size1", 1, ""},
                                           CopyCase{"size10", 10, "CXErrorMa"},
                                           CopyCase{"size24", 24, "CXErrorManager: no erro"},
                                           CopyCase{"size25", 25, "CXErrorManager: no error"},
                                           CopyCase{"size64", 64, "CXErrorManager: no error"}),
                         [](::testing::TestParamInfo<CopyCase> const& p) {
                           return std::string(p.param.label);
                         });

// A caller may ask for the code alone. Neither a null buffer with a size nor a real buffer with
// size 0 may be written to.
TEST(ErrorManager, NullBufferOrSizeZeroWritesNothing) {
  Derived d;
  d.Record(Derived::kBase + 1);
  EXPECT_EQ(Derived::kBase + 1, d.GetLastError(nullptr, 64));
  EXPECT_EQ(Derived::kBase + 1, d.GetLastError(nullptr, 0));
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(Derived::kBase + 1, d.GetLastError(buf, 0));
  EXPECT_EQ(0, std::memcmp(buf, "abcd", 4));
}

TEST(ErrorManager, SetLastErrorSwitchesTheFamily) {
  Derived d;
  EXPECT_EQ(1UL, d.Record(Derived::kBase));
  EXPECT_EQ(Derived::kBase, d.GetLastError(nullptr, 0));
  EXPECT_STREQ("Derived: no error", d.GetLastErrorString());
  d.Record(Derived::kBase + 2);
  char buf[64];
  EXPECT_EQ(Derived::kBase + 2, d.GetLastError(buf, sizeof buf));
  EXPECT_STREQ("Derived: second", buf);
}

TEST(ErrorManager, CodesOutsideTheTableGetTheUnknownText) {
  Derived d;
  // One past the table, one below its base, and two values far from it. The code must still come
  // back as recorded.
  for (unsigned long code : {Derived::kBase + 3, Derived::kBase - 1, 0UL, 0xFFFFFFFFUL}) {
    d.Record(code);
    EXPECT_EQ(code, d.GetLastError(nullptr, 0));
    EXPECT_STREQ(CXErrorManager::UNKNOWN_ERROR_TEXT, d.GetLastErrorString()) << code;
    char buf[32];
    d.GetLastError(buf, sizeof buf);
    EXPECT_STREQ("Unknown error", buf);
  }
}

// Without a count there is no upper bound to check against, so the caller must pass only codes the
// table has. The test keeps to the last valid one, kBase + 2.
TEST(ErrorManager, UnsizedTableIsTakenOnTrust) {
  Derived d;
  EXPECT_EQ(1UL, d.RecordUnsized(Derived::kBase + 2));
  EXPECT_STREQ("Derived: second", d.GetLastErrorString());
}

TEST(ErrorManager, CopiesReportTheSameCodeAndText) {
  Derived d;
  d.Record(Derived::kBase + 1);
  Derived copy(d);
  EXPECT_EQ(Derived::kBase + 1, copy.GetLastError(nullptr, 0));
  EXPECT_STREQ("Derived: first", copy.GetLastErrorString());
  Derived assigned;
  assigned = d;
  EXPECT_EQ(Derived::kBase + 1, assigned.GetLastError(nullptr, 0));
  EXPECT_STREQ("Derived: first", assigned.GetLastErrorString());
  // The copy is independent afterwards.
  d.Record(Derived::kBase + 2);
  EXPECT_STREQ("Derived: first", copy.GetLastErrorString());
}

// A code is recorded first, so that a hook which reset or replaced it would be noticed.
TEST(ErrorManager, DebugHooksChangeNothing) {
  Derived d;
  d.Record(Derived::kBase + 1);
  EXPECT_EQ(1UL, d.SetDebugLevel(0, 0));
  EXPECT_EQ(1UL, d.SetDebugLevel(-1, 99));
  char a[] = "a";
  d.SetDebugLog(1, 2, a, a, 3, -4, 5);
  d.CallHooks();
  EXPECT_EQ(Derived::kBase + 1, d.GetLastError(nullptr, 0));
  EXPECT_STREQ("Derived: first", d.GetLastErrorString());
}

TEST(ErrorManager, DeletingThroughTheRootRunsTheDerivedDestructor) {
  // Static, because a local class may not use the automatic variables of its enclosing function.
  static int destroyed = 0;
  struct Counted : CXErrorManager {
    ~Counted() override { ++destroyed; }
  };
  CXGeneric* g = new Counted;
  // Works only because the root's destructor is virtual; without that, deleting through CXGeneric
  // would be undefined.
  delete g;
  EXPECT_EQ(1, destroyed);
}

}  // namespace
