// File mappings: zero-filled memory, the size fixed by the first creator, access rules, view
// sizes, and views that outlive their handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/conformance.h"

namespace ipcb {
namespace test {
namespace {

constexpr size_t kPage = 4096;

size_t PageRounded(size_t n) { return (n + kPage - 1) / kPage * kPage; }

bool AllZero(unsigned char const* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

class MappingSize : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MappingSize, NewMappingIsZeroFilledAndViewIsPageRounded) {
  uint32_t const size = GetParam();
  os::SetLastError(kSentinel);
  ScopedHandle m(os::CreateMappingObject(UniqueName("zero").c_str(), size));
  ASSERT_TRUE(m);
  EXPECT_EQ(0u, os::LastError());
  os::SetLastError(kSentinel);
  ScopedView v(os::MapView(m.get(), os::kFileMapAllAccess));
  ASSERT_TRUE(v);
  EXPECT_EQ(kSentinel, os::LastError());
  // Shared layouts rely on the view starting on a page boundary (Win32 even gives 64 KiB).
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(v.get()) % kPage);
  size_t const view_size = os::ViewSize(v.get());
  EXPECT_EQ(PageRounded(size), view_size);
  EXPECT_TRUE(AllZero(v.get(), view_size));
  // The whole rounded range is writable.
  std::memset(v.get(), 0x5A, view_size);
  EXPECT_EQ(0x5A, v.get()[view_size - 1]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MappingSize,
                         ::testing::Values(1u, 4095u, 4096u, 4097u, 10000u, 1u << 20));

TEST(Mapping, SizeZeroFailsWithInvalidParameterEvenForAnExistingName) {
  std::string const name = UniqueName("size0");
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::CreateMappingObject(name.c_str(), 0));
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
  EXPECT_EQ(nullptr, os::OpenMappingObject(name.c_str(), os::kFileMapAllAccess));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());

  ScopedHandle m(os::CreateMappingObject(name.c_str(), 10000));
  ASSERT_TRUE(m);
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::CreateMappingObject(name.c_str(), 0));
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());

  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::CreateMappingObject(nullptr, 0));
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
}

// The first creator fixes the size: a later Create with another size gets the existing
// mapping, contents and all, in a separate view.
TEST(Mapping, CreateOnExistingNameKeepsSizeAndContents) {
  std::string const name = UniqueName("fixed");
  ScopedHandle a(os::CreateMappingObject(name.c_str(), 10000));
  ASSERT_TRUE(a);
  ScopedView va(os::MapView(a.get(), os::kFileMapAllAccess));
  ASSERT_TRUE(va);
  std::memcpy(va.get(), "first", 6);

  for (uint32_t size : {100000u, 4096u, 10000u}) {
    os::SetLastError(kSentinel);
    ScopedHandle b(os::CreateMappingObject(name.c_str(), size));
    ASSERT_TRUE(b) << size;
    EXPECT_EQ(os::kErrorAlreadyExists, os::LastError()) << size;
    ScopedView vb(os::MapView(b.get(), os::kFileMapAllAccess));
    ASSERT_TRUE(vb) << size;
    EXPECT_NE(va.get(), vb.get());
    EXPECT_EQ(12288u, os::ViewSize(vb.get())) << size;
    EXPECT_STREQ("first", reinterpret_cast<char const*>(vb.get()));
    vb.get()[12287] = static_cast<unsigned char>(size & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(size & 0xFF), va.get()[12287]);
  }
}

TEST(Mapping, ViewsOfOneMappingShareMemory) {
  std::string const name = UniqueName("share");
  ScopedHandle a(os::CreateMappingObject(name.c_str(), 8192));
  ScopedHandle b(os::OpenMappingObject(name.c_str(), os::kFileMapWrite));
  ASSERT_TRUE(a && b);
  ScopedView va(os::MapView(a.get(), os::kFileMapAllAccess));
  ScopedView vb(os::MapView(b.get(), os::kFileMapWrite));
  ScopedView va2(os::MapView(a.get(), os::kFileMapWrite));
  ASSERT_TRUE(va && vb && va2);
  va.get()[5000] = 17;
  EXPECT_EQ(17, vb.get()[5000]);
  vb.get()[8191] = 42;
  EXPECT_EQ(42, va.get()[8191]);
  EXPECT_EQ(42, va2.get()[8191]);
}

struct AccessCase {
  char const* label;
  uint32_t open_access;  // 0: the creating handle
  uint32_t view_access;
  bool works;
};

class MappingAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(MappingAccess, ViewAccessMustMatchHandleAccess) {
  AccessCase const& c = GetParam();
  std::string const name = UniqueName("acc");
  ScopedHandle created(os::CreateMappingObject(name.c_str(), 10000));
  ASSERT_TRUE(created);
  {
    ScopedView w(os::MapView(created.get(), os::kFileMapAllAccess));
    ASSERT_TRUE(w);
    w.get()[100] = 99;
  }
  ScopedHandle opened;
  if (c.open_access != 0) {
    os::SetLastError(kSentinel);
    opened.reset(os::OpenMappingObject(name.c_str(), c.open_access));
    ASSERT_TRUE(opened);
    EXPECT_EQ(kSentinel, os::LastError());
  }
  os::Handle const h = c.open_access != 0 ? opened.get() : created.get();
  os::SetLastError(kSentinel);
  ScopedView v(os::MapView(h, c.view_access));
  if (!c.works) {
    EXPECT_FALSE(v);
    EXPECT_EQ(os::kErrorAccessDenied, os::LastError());
    return;
  }
  ASSERT_TRUE(v);
  EXPECT_EQ(kSentinel, os::LastError());
  EXPECT_EQ(99, v.get()[100]);
  EXPECT_EQ(12288u, os::ViewSize(v.get()));
  if (c.view_access != os::kFileMapRead) {
    v.get()[200] = 7;
    ScopedView check(os::MapView(created.get(), os::kFileMapAllAccess));
    ASSERT_TRUE(check);
    EXPECT_EQ(7, check.get()[200]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappingAccess,
    ::testing::Values(AccessCase{"created_all", 0, os::kFileMapAllAccess, true},
                      AccessCase{"created_write", 0, os::kFileMapWrite, true},
                      AccessCase{"created_read", 0, os::kFileMapRead, true},
                      AccessCase{"all_all", os::kFileMapAllAccess, os::kFileMapAllAccess, true},
                      AccessCase{"all_read", os::kFileMapAllAccess, os::kFileMapRead, true},
                      AccessCase{"write_all", os::kFileMapWrite, os::kFileMapAllAccess, true},
                      AccessCase{"write_write", os::kFileMapWrite, os::kFileMapWrite, true},
                      AccessCase{"write_read", os::kFileMapWrite, os::kFileMapRead, false},
                      AccessCase{"read_all", os::kFileMapRead, os::kFileMapAllAccess, false},
                      AccessCase{"read_write", os::kFileMapRead, os::kFileMapWrite, false},
                      AccessCase{"read_read", os::kFileMapRead, os::kFileMapRead, true}),
    [](::testing::TestParamInfo<AccessCase> const& p) { return std::string(p.param.label); });

// A read-only view sees later writes made through a writable view.
TEST(Mapping, ReadOnlyViewSeesWrites) {
  std::string const name = UniqueName("ro");
  ScopedHandle m(os::CreateMappingObject(name.c_str(), 4096));
  ScopedHandle r(os::OpenMappingObject(name.c_str(), os::kFileMapRead));
  ASSERT_TRUE(m && r);
  ScopedView rv(os::MapView(r.get(), os::kFileMapRead));
  ScopedView wv(os::MapView(m.get(), os::kFileMapAllAccess));
  ASSERT_TRUE(rv && wv);
  EXPECT_EQ(0, rv.get()[4095]);
  wv.get()[4095] = 3;
  EXPECT_EQ(3, rv.get()[4095]);
}

TEST(Mapping, ViewStaysValidAfterTheHandleIsClosed) {
  ScopedHandle m(os::CreateMappingObject(UniqueName("keep").c_str(), 10000));
  ASSERT_TRUE(m);
  void* const raw = os::MapView(m.get(), os::kFileMapAllAccess);
  ASSERT_NE(nullptr, raw);
  auto* p = static_cast<unsigned char*>(raw);
  p[0] = 1;
  os::SetLastError(kSentinel);
  EXPECT_TRUE(os::CloseObject(m.release()));
  EXPECT_EQ(kSentinel, os::LastError());
  EXPECT_EQ(12288u, os::ViewSize(raw));
  EXPECT_EQ(1, p[0]);
  p[12287] = 2;
  EXPECT_EQ(2, p[12287]);
  os::SetLastError(kSentinel);
  EXPECT_TRUE(os::UnmapView(raw));
  EXPECT_EQ(kSentinel, os::LastError());
}

// A view does not hold the object's name: the name goes with the last handle, and a new
// Create makes a separate object that shares nothing with the old view.
TEST(Mapping, NameGoesWithTheLastHandleEvenWhileAViewRemains) {
  std::string const name = UniqueName("viewonly");
  ScopedHandle m(os::CreateMappingObject(name.c_str(), 10000));
  ASSERT_TRUE(m);
  ScopedView old_view(os::MapView(m.get(), os::kFileMapAllAccess));
  ASSERT_TRUE(old_view);
  old_view.get()[0] = 11;
  m.reset();
  EXPECT_EQ(nullptr, os::OpenMappingObject(name.c_str(), os::kFileMapAllAccess));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
  EXPECT_EQ(2, RunRole("probe", {"mapping", name}));
  os::SetLastError(kSentinel);
  ScopedHandle fresh(os::CreateMappingObject(name.c_str(), 10000));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(0u, os::LastError());
  ScopedView new_view(os::MapView(fresh.get(), os::kFileMapAllAccess));
  ASSERT_TRUE(new_view);
  EXPECT_EQ(0, new_view.get()[0]);
  new_view.get()[1] = 22;
  EXPECT_EQ(0, old_view.get()[1]);
}

TEST(Mapping, UnmapAndViewSizeOfANonViewAddress) {
  // Heap memory, not a static array: Win32 unmaps whatever view contains the address, and the
  // program image is one.
  std::vector<unsigned char> heap(8192);
  unsigned char* const not_a_view = heap.data();
  os::SetLastError(kSentinel);
  EXPECT_FALSE(os::UnmapView(not_a_view));
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
  EXPECT_EQ(0u, os::ViewSize(not_a_view));
  EXPECT_EQ(0u, os::ViewSize(nullptr));

  ScopedHandle m(os::CreateMappingObject(nullptr, 8192));
  ASSERT_TRUE(m);
  void* v = os::MapView(m.get(), os::kFileMapAllAccess);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(0u, os::ViewSize(static_cast<unsigned char*>(v) + 4096));  // not a view's start
  EXPECT_TRUE(os::UnmapView(v));
  os::SetLastError(kSentinel);
  EXPECT_FALSE(os::UnmapView(v));  // already unmapped
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
  EXPECT_EQ(0u, os::ViewSize(v));
}

// Sizes near 4 GiB: a 32-bit process cannot map them, a 64-bit one may. Either way the answer
// must be honest: a failure with an error, or a view that really covers the size (rounding the
// size up to pages must not wrap around to a tiny view). One size only: on Linux a mapping
// that works takes 4 GiB of memory while it exists.
TEST(Mapping, HugeSizesFailCleanlyOrAreFullyCovered) {
  for (uint32_t size : {0xFFFFF001u}) {
    os::SetLastError(kSentinel);
    ScopedHandle m(os::CreateMappingObject(UniqueName("huge").c_str(), size));
    if (!m) {
      EXPECT_NE(0u, os::LastError()) << size;
      EXPECT_NE(kSentinel, os::LastError()) << size;
      continue;
    }
    os::SetLastError(kSentinel);
    void* v = os::MapView(m.get(), os::kFileMapAllAccess);
    if (!v) {
      EXPECT_NE(kSentinel, os::LastError()) << size;
      continue;
    }
    EXPECT_GE(os::ViewSize(v), size_t{size}) << size;
    auto* p = static_cast<unsigned char*>(v);
    p[size - 1] = 1;  // the last byte of the requested size is there
    EXPECT_EQ(1, p[size - 1]);
    EXPECT_TRUE(os::UnmapView(v));
  }
}

// args: name, offset, byte. Opens the mapping, checks the parent's marker, writes its own.
IPCB_CHILD_ROLE(mapping_writer) {
  if (args.size() != 3) return 100;
  os::Handle m = os::OpenMappingObject(args[0].c_str(), os::kFileMapWrite);
  if (!m) return 101;
  auto* v = static_cast<unsigned char*>(os::MapView(m, os::kFileMapWrite));
  if (!v) return 102;
  if (v[0] != 0xA5) return 103;
  size_t const offset = static_cast<size_t>(std::atoi(args[1].c_str()));
  if (os::ViewSize(v) <= offset) return 104;
  v[offset] = static_cast<unsigned char>(std::atoi(args[2].c_str()));
  os::UnmapView(v);
  os::CloseObject(m);
  return 0;
}

TEST(Mapping, SharedWithAnotherProcess) {
  std::string const name = UniqueName("xmap");
  ScopedHandle m(os::CreateMappingObject(name.c_str(), 100000));
  ASSERT_TRUE(m);
  ScopedView v(os::MapView(m.get(), os::kFileMapAllAccess));
  ASSERT_TRUE(v);
  v.get()[0] = 0xA5;
  ASSERT_EQ(0, RunRole("mapping_writer", {name, "102399", "77"}));
  EXPECT_EQ(77, v.get()[102399]);
}

}  // namespace
}  // namespace test
}  // namespace ipcb
