// A mapping that does not fit into what is left of its file system. Object files are sparse
// (pages are taken on first touch), so the room is looked at on Create: a mapping larger than
// the room must fail there with 8 (not enough memory), not kill a later writer with SIGBUS, and
// one that fits must be there whole. Run in a child of its own with a 1 MiB tmpfs as the root,
// in a private mount namespace (skipped where the system allows none).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipcblocks/os.h"
#include "support/child.h"

namespace {

namespace os = ipcb::os;

constexpr int kNoNamespace = 90;

bool WriteFile(char const* path, std::string const& text) {
  int const fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool const ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of this process alone: as root directly, else inside a user namespace in
// which this user is root.
bool PrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    uid_t const uid = ::geteuid();
    gid_t const gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  // Nothing mounted here may show outside.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// args: an empty directory. Mounts a 1 MiB tmpfs on it and makes mappings there.
IPCB_CHILD_ROLE(small_root) {
  if (args.size() != 1) return 100;
  if (!PrivateMounts()) return kNoNamespace;
  if (::mount("ipcbt", args[0].c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) return kNoNamespace;
  ::setenv("IPCBLOCKS_SHM_ROOT", args[0].c_str(), 1);

  os::SetLastError(0);
  if (os::CreateMappingObject("too_big", 4u << 20) != nullptr) return 1;
  if (os::LastError() != os::kErrorNotEnoughMemory) return 2;

  uint32_t const fits = 256u << 10;
  os::Handle m = os::CreateMappingObject("fits", fits);
  if (m == nullptr) return 3;
  auto* v = static_cast<unsigned char*>(os::MapView(m, os::kFileMapAllAccess));
  if (v == nullptr) return 4;
  for (uint32_t i = 0; i < fits; ++i) {
    if (v[i] != 0) return 5;
  }
  std::memset(v, 0x5A, fits);  // every page taken: a SIGBUS here fails the role
  os::UnmapView(v);
  os::CloseObject(m);
  return 0;
}

TEST(MappingRoom, TooLargeForTheFileSystemFailsOnCreate) {
  char dir[] = "/tmp/ipcbt_room_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  int const code = ipcb::test::RunRole("small_root", {dir}, 30000);
  ::rmdir(dir);
  if (code == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be made here";
  EXPECT_EQ(0, code);
}

}  // namespace
