// Names and the last-error rules shared by every kind: one namespace, Create on an existing
// name, Open on a missing one, which names are the same object and which ones are errors.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>

#include "platform/conformance.h"

namespace ipcb {
namespace test {
namespace {

class PerKind : public ::testing::TestWithParam<Kind> {};

std::string KindLabel(::testing::TestParamInfo<Kind> const& p) { return KindName(p.param); }

// The last-error protocol every block reads after Create: 0 for a new object, 183 for an
// existing one, untouched by a successful Open.
TEST_P(PerKind, CreateWritesZeroOrAlreadyExistsAndOpenLeavesLastErrorAlone) {
  std::string const name = UniqueName("le");
  os::SetLastError(kSentinel);
  ScopedHandle a(CreateOf(GetParam(), name.c_str()));
  ASSERT_TRUE(a);
  EXPECT_EQ(0u, os::LastError());

  os::SetLastError(kSentinel);
  ScopedHandle b(CreateOf(GetParam(), name.c_str()));
  ASSERT_TRUE(b);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  EXPECT_NE(a.get(), b.get());

  os::SetLastError(kSentinel);
  ScopedHandle c(OpenOf(GetParam(), name.c_str()));
  ASSERT_TRUE(c);
  EXPECT_EQ(kSentinel, os::LastError());

  os::SetLastError(kSentinel);
  EXPECT_TRUE(os::CloseObject(c.release()));
  EXPECT_EQ(kSentinel, os::LastError());
}

TEST_P(PerKind, UnnamedCreateWritesZero) {
  for (char const* name : {static_cast<char const*>(nullptr), ""}) {
    os::SetLastError(kSentinel);
    ScopedHandle h(CreateOf(GetParam(), name));
    ASSERT_TRUE(h) << (name ? "\"\"" : "null");
    EXPECT_EQ(0u, os::LastError()) << (name ? "\"\"" : "null");
  }
}

TEST_P(PerKind, OpenMissingFailsWithFileNotFound) {
  std::string const name = UniqueName("missing");
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, OpenOf(GetParam(), name.c_str()));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
}

TEST_P(PerKind, NamesAreCaseSensitive) {
  std::string const name = UniqueName("CaseTest");
  ScopedHandle h(CreateOf(GetParam(), name.c_str()));
  ASSERT_TRUE(h);
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_NE(lower, name);
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, OpenOf(GetParam(), lower.c_str()));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
}

// "" is no name at all: two creates make two objects, and Open("") is an invalid handle error.
TEST_P(PerKind, EmptyNameIsUnnamedAndCannotBeOpened) {
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, OpenOf(GetParam(), ""));
  EXPECT_EQ(os::kErrorInvalidHandle, os::LastError());
}

TEST_P(PerKind, OpenWithoutANameFailsWithInvalidParameter) {
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, OpenOf(GetParam(), nullptr));
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PerKind, ::testing::ValuesIn(kAllKinds), KindLabel);

TEST(EmptyName, TwoCreatesMakeTwoDistinctMutexes) {
  ScopedHandle a(os::CreateMutexObject("", true));
  ASSERT_TRUE(a);
  os::SetLastError(kSentinel);
  ScopedHandle b(os::CreateMutexObject("", false));
  ASSERT_TRUE(b);
  EXPECT_EQ(0u, os::LastError());
  // a is owned by this thread; b is a separate, free mutex.
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(a.get()));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(b.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(a.get()));
}

// One namespace: a name held by one kind cannot be created or opened as another.
struct ClashCase {
  Kind holder;
  Kind other;
};

class KindClash : public ::testing::TestWithParam<ClashCase> {};

std::vector<ClashCase> AllClashes() {
  std::vector<ClashCase> v;
  for (Kind a : kAllKinds) {
    for (Kind b : kAllKinds) {
      if (a != b) v.push_back({a, b});
    }
  }
  return v;
}

TEST_P(KindClash, OtherKindGetsInvalidHandle) {
  std::string const name = UniqueName("clash");
  ScopedHandle holder(CreateOf(GetParam().holder, name.c_str()));
  ASSERT_TRUE(holder);

  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, CreateOf(GetParam().other, name.c_str()));
  EXPECT_EQ(os::kErrorInvalidHandle, os::LastError());
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, OpenOf(GetParam().other, name.c_str()));
  EXPECT_EQ(os::kErrorInvalidHandle, os::LastError());

  // The holder is untouched by the failed attempts.
  ScopedHandle again(OpenOf(GetParam().holder, name.c_str()));
  EXPECT_TRUE(again);
}

INSTANTIATE_TEST_SUITE_P(Pairs, KindClash, ::testing::ValuesIn(AllClashes()),
                         [](::testing::TestParamInfo<ClashCase> const& p) {
                           return std::string(KindName(p.param.holder)) + "_vs_" +
                                  KindName(p.param.other);
                         });

// Once a name is gone it belongs to nobody: any kind can take it next.
TEST(KindClash, NameFreedByOneKindCanBeTakenByAnother) {
  std::string const name = UniqueName("reuse");
  for (int round = 0; round < 2; ++round) {
    for (Kind kind : kAllKinds) {
      os::SetLastError(kSentinel);
      ScopedHandle h(CreateOf(kind, name.c_str()));
      ASSERT_TRUE(h) << KindName(kind) << " error " << os::LastError();
      EXPECT_EQ(0u, os::LastError()) << KindName(kind);
    }
  }
  // The same when the last holder was a process that ended without closing: the next kind
  // must not meet the dead one's object.
  for (size_t k = 0; k < 4; ++k) {
    Kind const dead = kAllKinds[k];
    Kind const next = kAllKinds[(k + 1) % 4];
    ASSERT_EQ(0, RunRole("create_and_exit", {KindName(dead), name})) << KindName(dead);
    os::SetLastError(kSentinel);
    EXPECT_EQ(nullptr, OpenOf(next, name.c_str()));
    EXPECT_EQ(os::kErrorFileNotFound, os::LastError())
        << KindName(next) << " after " << KindName(dead);
    os::SetLastError(kSentinel);
    ScopedHandle h(CreateOf(next, name.c_str()));
    ASSERT_TRUE(h) << KindName(next) << " after " << KindName(dead) << " error " << os::LastError();
    EXPECT_EQ(0u, os::LastError()) << KindName(next) << " after " << KindName(dead);
  }
}

// args: kind, name. Creates the object and ends without closing it.
IPCB_CHILD_ROLE(create_and_exit) {
  if (args.size() != 2) return 100;
  os::SetLastError(kSentinel);
  if (!CreateOf(KindFromName(args[0]), args[1].c_str())) return 101;
  return os::LastError() == 0 ? 0 : 102;
}

TEST(KindClash, SeenFromAnotherProcess) {
  std::string const name = UniqueName("clashx");
  ScopedHandle holder(os::CreateMutexObject(name.c_str(), false));
  ASSERT_TRUE(holder);
  EXPECT_EQ(6, RunRole("probe", {"event", name}));
  EXPECT_EQ(6, RunRole("probe", {"mapping", name}));
  EXPECT_EQ(0, RunRole("probe", {"mutex", name}));
}

// Name length: 259 characters is the longest name every call takes; there is no truncation.
struct LengthCase {
  size_t length;
  bool works;
};

class NameLength : public ::testing::TestWithParam<std::tuple<Kind, LengthCase>> {};

TEST_P(NameLength, UpTo259WorksLongerFailsWithRange) {
  Kind const kind = std::get<0>(GetParam());
  LengthCase const c = std::get<1>(GetParam());
  std::string const name = NameOfLength(c.length, 'a');
  ASSERT_EQ(c.length, name.size());
  std::string sibling = name;
  sibling.back() = 'b';

  if (c.works) {
    os::SetLastError(kSentinel);
    ScopedHandle a(CreateOf(kind, name.c_str()));
    ASSERT_TRUE(a);
    EXPECT_EQ(0u, os::LastError());
    os::SetLastError(kSentinel);
    ScopedHandle b(CreateOf(kind, name.c_str()));
    ASSERT_TRUE(b);
    EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
    ScopedHandle c2(OpenOf(kind, name.c_str()));
    EXPECT_TRUE(c2);
    os::SetLastError(kSentinel);
    EXPECT_EQ(nullptr, OpenOf(kind, sibling.c_str()));
    EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
    return;
  }

  os::SetLastError(kSentinel);
  ScopedHandle created(CreateOf(kind, name.c_str()));
  uint32_t const create_error = os::LastError();
  if (kind == Kind::kMutex && c.length == 260 && created) {
    // Win32 (Wine) lets CreateMutexA through with 260 characters although nothing can open
    // that name afterwards; no block relies on it, and either answer is accepted here.
    EXPECT_EQ(0u, create_error);
  } else {
    EXPECT_FALSE(created);
    EXPECT_EQ(os::kErrorFilenameExcedRange, create_error);
  }
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, OpenOf(kind, name.c_str()));
  EXPECT_EQ(os::kErrorFilenameExcedRange, os::LastError());
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, NameLength,
    ::testing::Combine(::testing::ValuesIn(kAllKinds),
                       ::testing::Values(LengthCase{258, true}, LengthCase{259, true},
                                         LengthCase{260, false}, LengthCase{261, false},
                                         LengthCase{300, false})),
    [](::testing::TestParamInfo<std::tuple<Kind, LengthCase>> const& p) {
      return std::string(KindName(std::get<0>(p.param))) + "_" +
             std::to_string(std::get<1>(p.param).length);
    });

// Characters that a file-system mapping of names could get wrong: each name is an ordinary,
// distinct name, never a path.
struct CharCase {
  char const* label;
  std::string (*make)(std::string const& base);
};

CharCase const kCharCases[] = {
    {"slash_inside", [](std::string const& b) { return b + "/x"; }},
    {"slash_at_end", [](std::string const& b) { return b + "/"; }},
    {"leading_slash", [](std::string const& b) { return "/" + b; }},
    {"dotdot_path", [](std::string const& b) { return "../../" + b; }},
    {"dotdot_inside", [](std::string const& b) { return b + "/../x"; }},
    {"dots_only_suffix", [](std::string const& b) { return b + ".."; }},
    {"percent", [](std::string const& b) { return b + "%2F%s%n%%"; }},
    {"spaces", [](std::string const& b) { return b + " with  spaces "; }},
    {"high_bytes", [](std::string const& b) { return b + "\xE9\xFF\xC3\xA9"; }},
    {"shell_chars", [](std::string const& b) { return b + "*?[]|<>:\"'$"; }},
};

class NameChars : public ::testing::TestWithParam<std::tuple<Kind, CharCase>> {};

TEST_P(NameChars, WorkAsOrdinaryDistinctNames) {
  Kind const kind = std::get<0>(GetParam());
  std::string const base = UniqueName("ch");
  std::string const name = std::get<1>(GetParam()).make(base);
  os::SetLastError(kSentinel);
  ScopedHandle a(CreateOf(kind, name.c_str()));
  ASSERT_TRUE(a) << "error " << os::LastError();
  EXPECT_EQ(0u, os::LastError());
  os::SetLastError(kSentinel);
  ScopedHandle b(CreateOf(kind, name.c_str()));
  ASSERT_TRUE(b);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  ScopedHandle c(OpenOf(kind, name.c_str()));
  EXPECT_TRUE(c);
  EXPECT_EQ(0, RunRole("probe", {KindName(kind), name}));

  // Neither the base name nor "x" nor a name differing in the last byte is the same object.
  std::string sibling = name;
  sibling.back() = static_cast<char>(sibling.back() == 'q' ? 'r' : 'q');
  for (std::string const& other : {base, std::string("x"), sibling}) {
    os::SetLastError(kSentinel);
    ScopedHandle h(OpenOf(kind, other.c_str()));
    EXPECT_FALSE(h) << other;
    EXPECT_EQ(os::kErrorFileNotFound, os::LastError()) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(Chars, NameChars,
                         ::testing::Combine(::testing::ValuesIn(kAllKinds),
                                            ::testing::ValuesIn(kCharCases)),
                         [](::testing::TestParamInfo<std::tuple<Kind, CharCase>> const& p) {
                           return std::string(KindName(std::get<0>(p.param))) + "_" +
                                  std::get<1>(p.param).label;
                         });

TEST(Names, HighBytesDifferingInOneByteAreDifferentObjects) {
  std::string const base = UniqueName("hb");
  ScopedHandle a(os::CreateEventObject((base + "\xE9").c_str(), true, false));
  ASSERT_TRUE(a);
  os::SetLastError(kSentinel);
  ScopedHandle b(os::CreateEventObject((base + "\xE8").c_str(), true, false));
  ASSERT_TRUE(b);
  EXPECT_EQ(0u, os::LastError());
}

// Names that an escaping or a readable file name could merge are all distinct objects.
TEST(Names, NoTwoNamesMerge) {
  std::string const b = UniqueName("merge");
  std::vector<std::string> const names = {
      b + "/x",   b + "%2Fx", b + "%2fx",  b + "_x",        b + " x",    b + "\xFFx", b + ".x",
      b + "..x",  b + "-x",   b + "x",     b + "X",         b + "%x",    b + "%25x",  b + "//x",
      b + "/./x", b + "_2Fx", b + "\xE9x", b + "\xC3\xA9x", b + "\x7Fx", b + "\x01x"};
  std::vector<ScopedHandle> handles;
  for (std::string const& n : names) {
    os::SetLastError(kSentinel);
    handles.emplace_back(os::CreateSemaphoreObject(n.c_str(), 0, 100));
    ASSERT_TRUE(handles.back()) << n;
    EXPECT_EQ(0u, os::LastError()) << "merged: " << n;
  }
  // Each name reaches its own object: release i+1 units on the i-th, read them back by name.
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(os::ReleaseSemaphoreObject(handles[i].get(), static_cast<int32_t>(i + 1), nullptr));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    ScopedHandle h(os::OpenSemaphoreObject(names[i].c_str()));
    ASSERT_TRUE(h) << names[i];
    EXPECT_EQ(static_cast<int32_t>(i + 1), SemaphoreCount(h.get())) << names[i];
  }
}

// Long names that differ only early or in the middle, where a name shortened to fit a file
// name would lose the difference.
TEST(Names, LongNamesDifferingAnywhereAreDistinct) {
  std::string const base = NameOfLength(259, 'm');
  std::vector<std::string> names = {base};
  for (size_t pos : {size_t{30}, size_t{100}, size_t{200}, size_t{258}}) {
    std::string n = base;
    n[pos] = 'Q';
    names.push_back(n);
  }
  std::vector<ScopedHandle> handles;
  for (std::string const& n : names) {
    os::SetLastError(kSentinel);
    handles.emplace_back(os::CreateEventObject(n.c_str(), true, false));
    ASSERT_TRUE(handles.back());
    EXPECT_EQ(0u, os::LastError());
  }
  ASSERT_TRUE(os::SetEventObject(handles[2].get()));
  for (size_t i = 0; i < names.size(); ++i) {
    ScopedHandle h(os::OpenEventObject(names[i].c_str()));
    ASSERT_TRUE(h);
    EXPECT_EQ(i == 2 ? os::kWaitObject0 : os::kWaitTimeout, os::WaitForObject(h.get(), 0)) << i;
  }
}

TEST(Names, LengthCountsCharactersAboveAscii) {
  std::string const base = UniqueName("hl");
  std::string name = base;
  while (name.size() < 259) name += '\xE9';
  ScopedHandle h(os::CreateEventObject(name.c_str(), true, false));
  EXPECT_TRUE(h) << os::LastError();
  name += '\xE9';
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::CreateEventObject(name.c_str(), true, false));
  EXPECT_EQ(os::kErrorFilenameExcedRange, os::LastError());
}

// Prefixes: "Local\" is the default namespace, "Global\" a different one.
TEST_P(PerKind, LocalPrefixIsTheSameName) {
  std::string const name = UniqueName("local");
  {
    ScopedHandle a(CreateOf(GetParam(), ("Local\\" + name).c_str()));
    ASSERT_TRUE(a);
    ScopedHandle b(OpenOf(GetParam(), name.c_str()));
    EXPECT_TRUE(b);
    os::SetLastError(kSentinel);
    ScopedHandle c(CreateOf(GetParam(), name.c_str()));
    EXPECT_TRUE(c);
    EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  }
  std::string const name2 = UniqueName("local2");
  ScopedHandle a(CreateOf(GetParam(), name2.c_str()));
  ASSERT_TRUE(a);
  ScopedHandle b(OpenOf(GetParam(), ("Local\\" + name2).c_str()));
  EXPECT_TRUE(b);
}

TEST_P(PerKind, GlobalPrefixIsADifferentNamespace) {
  std::string const name = UniqueName("global");
  ScopedHandle g(CreateOf(GetParam(), ("Global\\" + name).c_str()));
  ASSERT_TRUE(g) << "error " << os::LastError();
  for (std::string const& other : {name, "Local\\" + name}) {
    os::SetLastError(kSentinel);
    EXPECT_EQ(nullptr, OpenOf(GetParam(), other.c_str())) << other;
    EXPECT_EQ(os::kErrorFileNotFound, os::LastError()) << other;
  }
  ScopedHandle same(OpenOf(GetParam(), ("Global\\" + name).c_str()));
  EXPECT_TRUE(same);

  std::string const plain = UniqueName("global2");
  ScopedHandle p(CreateOf(GetParam(), plain.c_str()));
  ASSERT_TRUE(p);
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, OpenOf(GetParam(), ("Global\\" + plain).c_str()));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
}

// Backslashes other than after a known prefix are path errors, for Create and for Open.
struct BackslashCase {
  char const* label;
  std::string (*make)(std::string const& base);
  uint32_t error;
};

BackslashCase const kBackslashCases[] = {
    {"inside", [](std::string const& b) { return b + "\\y"; }, os::kErrorPathNotFound},
    {"at_end", [](std::string const& b) { return b + "\\"; }, os::kErrorPathNotFound},
    {"leading", [](std::string const& b) { return "\\" + b; }, os::kErrorBadPathname},
    {"unknown_prefix", [](std::string const& b) { return "Other\\" + b; }, os::kErrorPathNotFound},
    {"after_local", [](std::string const& b) { return "Local\\" + b + "\\y"; },
     os::kErrorPathNotFound},
    {"lowercase_local", [](std::string const& b) { return "local\\" + b; }, os::kErrorPathNotFound},
};

class Backslash : public ::testing::TestWithParam<std::tuple<Kind, BackslashCase>> {};

TEST_P(Backslash, IsAPathError) {
  Kind const kind = std::get<0>(GetParam());
  BackslashCase const& c = std::get<1>(GetParam());
  std::string const name = c.make(UniqueName("bs"));
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, CreateOf(kind, name.c_str()));
  EXPECT_EQ(c.error, os::LastError());
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, OpenOf(kind, name.c_str()));
  EXPECT_EQ(c.error, os::LastError());
}

INSTANTIATE_TEST_SUITE_P(Cases, Backslash,
                         ::testing::Combine(::testing::ValuesIn(kAllKinds),
                                            ::testing::ValuesIn(kBackslashCases)),
                         [](::testing::TestParamInfo<std::tuple<Kind, BackslashCase>> const& p) {
                           return std::string(KindName(std::get<0>(p.param))) + "_" +
                                  std::get<1>(p.param).label;
                         });

// The 259-character limit counts the whole name, prefix included.
TEST_P(PerKind, LengthLimitIncludesThePrefix) {
  for (char const* prefix : {"Local\\", "Global\\"}) {
    std::string const fits = prefix + NameOfLength(259 - std::strlen(prefix), 'p');
    ASSERT_EQ(259u, fits.size());
    ScopedHandle h(CreateOf(GetParam(), fits.c_str()));
    EXPECT_TRUE(h) << prefix << " error " << os::LastError();
    ScopedHandle o(OpenOf(GetParam(), fits.c_str()));
    EXPECT_TRUE(o) << prefix;
    std::string const too_long = fits + "p";
    os::SetLastError(kSentinel);
    ScopedHandle created(CreateOf(GetParam(), too_long.c_str()));
    // CreateMutexA takes 260 characters under Wine (see NameLength); nothing relies on it.
    if (!(GetParam() == Kind::kMutex && created)) {
      EXPECT_FALSE(created) << prefix;
      EXPECT_EQ(os::kErrorFilenameExcedRange, os::LastError()) << prefix;
    }
    os::SetLastError(kSentinel);
    EXPECT_EQ(nullptr, OpenOf(GetParam(), too_long.c_str())) << prefix;
    EXPECT_EQ(os::kErrorFilenameExcedRange, os::LastError()) << prefix;
  }
}

// "." and ".." are ordinary names. They cannot be made unique per test run, so another run
// may hold them at the same time: 183 is as good as 0 here.
TEST(Names, DotAndDotDotAreOrdinaryNames) {
  for (char const* name : {".", "..", "Local\\.."}) {
    os::SetLastError(kSentinel);
    ScopedHandle h(os::CreateEventObject(name, true, false));
    ASSERT_TRUE(h) << name << " error " << os::LastError();
    EXPECT_TRUE(os::LastError() == 0 || os::LastError() == os::kErrorAlreadyExists) << name;
    ScopedHandle o(os::OpenEventObject(name));
    EXPECT_TRUE(o) << name;
  }
  // The namespace still works around them.
  std::string const after = UniqueName("afterdots");
  os::SetLastError(kSentinel);
  ScopedHandle a(os::CreateMappingObject(after.c_str(), 4096));
  ASSERT_TRUE(a);
  EXPECT_EQ(0u, os::LastError());
  ScopedHandle b(os::OpenMappingObject(after.c_str(), os::kFileMapAllAccess));
  EXPECT_TRUE(b);
}

TEST(Names, SlashAndBackslashAreDifferent) {
  std::string const base = UniqueName("sl");
  ScopedHandle a(os::CreateMutexObject((base + "/y").c_str(), false));
  ASSERT_TRUE(a);
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::OpenMutexObject((base + "\\y").c_str()));
  EXPECT_EQ(os::kErrorPathNotFound, os::LastError());
}

// Successful calls other than Create leave the last error as it was.
TEST(LastError, SuccessfulCallsLeaveItUntouched) {
  ScopedHandle m(os::CreateMutexObject(nullptr, false));
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, 1, 5));
  ScopedHandle e(os::CreateEventObject(nullptr, true, false));
  ScopedHandle f(os::CreateMappingObject(nullptr, 4096));
  ASSERT_TRUE(m && s && e && f);

  auto untouched = [](char const* what, bool ok) {
    EXPECT_TRUE(ok) << what;
    EXPECT_EQ(kSentinel, os::LastError()) << what;
    os::SetLastError(kSentinel);
  };
  os::SetLastError(kSentinel);
  untouched("wait mutex", os::WaitForObject(m.get(), 0) == os::kWaitObject0);
  untouched("release mutex", os::ReleaseMutexObject(m.get()));
  untouched("wait semaphore", os::WaitForObject(s.get(), 0) == os::kWaitObject0);
  untouched("wait semaphore timeout", os::WaitForObject(s.get(), 0) == os::kWaitTimeout);
  int32_t prev = -1;
  untouched("release semaphore", os::ReleaseSemaphoreObject(s.get(), 1, &prev));
  untouched("set event", os::SetEventObject(e.get()));
  untouched("wait event", os::WaitForObject(e.get(), 10) == os::kWaitObject0);
  untouched("reset event", os::ResetEventObject(e.get()));
  untouched("wait event timeout", os::WaitForObject(e.get(), 1) == os::kWaitTimeout);
  void* view = os::MapView(f.get(), os::kFileMapAllAccess);
  untouched("map view", view != nullptr);
  untouched("view size", os::ViewSize(view) == 4096);
  untouched("unmap view", os::UnmapView(view));
  untouched("close", os::CloseObject(f.release()));
}

TEST(LastError, IsPerThread) {
  // Thread creation and join may themselves write this thread's last error, so the check runs
  // while the other thread is alive and both hand over through atomics only.
  std::atomic<int> step{0};
  uint32_t other_error = 0;
  std::thread t([&] {
    while (step.load() != 1) std::this_thread::yield();
    os::SetLastError(7);
    EXPECT_EQ(nullptr, os::OpenEventObject(UniqueName("nothere").c_str()));
    other_error = os::LastError();
    step = 2;
    while (step.load() != 3) std::this_thread::yield();
    EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
  });
  os::SetLastError(kSentinel);
  step = 1;
  while (step.load() != 2) std::this_thread::yield();
  EXPECT_EQ(kSentinel, os::LastError());
  os::SetLastError(5);
  step = 3;
  t.join();
  EXPECT_EQ(os::kErrorFileNotFound, other_error);
}

}  // namespace
}  // namespace test
}  // namespace ipcb
