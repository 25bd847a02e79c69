// The Linux namespace directory: what the conformance suite cannot see through os.h.
//
// The program and its children use the private root its main() made (support/private_root.h),
// so at the end the namespace directory must be empty: no test, killed child or forked child
// may leave a file. Cases that move the root elsewhere keep inside that root; the one that needs
// the default root looks at it from a child with a /dev/shm of its own.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/conformance.h"
#include "platform/namespace_report.h"
#include "support/private_root.h"

namespace ipcb {
namespace test {
namespace {

// The program's own root (in the program's process; children get theirs from the environment).
std::string const& Root() { return PrivateRoot(); }

// The namespace directory the layer chose in the private root.
std::string Dir() {
  static std::string const dir = [] {
    char path[4096];
    if (!os::NamespaceDirectory(path, sizeof path)) std::abort();
    return std::string(path);
  }();
  return dir;
}
// Its name in the root ("ipcblocks-<layout>-<euid>"): the first name tried in any root.
std::string Base() { return Dir().substr(Dir().find_last_of('/') + 1); }
std::string FileOf(std::string const& name) { return Dir() + "/l." + name; }

std::vector<std::string> DirEntries() {
  std::vector<std::string> names;
  proc::ListDirectory(Dir(), &names);
  return names;
}

bool Exists(std::string const& path) {
  proc::PathInfo info;
  return proc::GetPathInfo(path, &info);
}

std::string NameFor(std::string const& base, Kind kind) { return base + "_" + KindName(kind); }

// The whole run must leave the namespace directory empty (main's exit removes the root).
class EmptyAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    std::vector<std::string> left = DirEntries();
    EXPECT_TRUE(left.empty()) << left.size() << " file(s) left, first: " << left.front();
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new EmptyAtEnd);

TEST(Namespace, DirectoryIs0700AndFilesAre0600) {
  std::string const base = UniqueName("modes");
  std::vector<ScopedHandle> handles;
  for (Kind kind : kAllKinds) {
    handles.emplace_back(CreateOf(kind, NameFor(base, kind).c_str()));
    ASSERT_TRUE(handles.back()) << KindName(kind);
  }
  proc::PathInfo dir;
  ASSERT_TRUE(proc::GetPathInfo(Dir(), &dir));
  EXPECT_TRUE(dir.is_directory);
  EXPECT_EQ(0700u, dir.mode);
  EXPECT_EQ(proc::EffectiveUserId(), dir.uid);
  for (Kind kind : kAllKinds) {
    proc::PathInfo file;
    ASSERT_TRUE(proc::GetPathInfo(FileOf(NameFor(base, kind)), &file)) << KindName(kind);
    EXPECT_TRUE(file.is_regular) << KindName(kind);
    EXPECT_EQ(0600u, file.mode) << KindName(kind);
    EXPECT_EQ(proc::EffectiveUserId(), file.uid) << KindName(kind);
  }
  handles.clear();
  for (Kind kind : kAllKinds) EXPECT_FALSE(Exists(FileOf(NameFor(base, kind)))) << KindName(kind);
}

TEST(Namespace, UnnamedObjectsHaveNoFile) {
  size_t const before = DirEntries().size();
  std::vector<ScopedHandle> handles;
  for (Kind kind : kAllKinds) {
    handles.emplace_back(CreateOf(kind, nullptr));
    ASSERT_TRUE(handles.back()) << KindName(kind);
  }
  ScopedView view(os::MapView(handles.back().get(), os::kFileMapAllAccess));
  ASSERT_TRUE(view);
  EXPECT_EQ(before, DirEntries().size());
}

// Whatever bytes a name holds, its object is one regular file directly in the directory.
TEST(Namespace, EveryNameStaysInsideTheDirectory) {
  std::string const u = UniqueName("inside");
  struct Row {
    char const* label;
    std::string name;
  } const rows[] = {
      {"slashes", u + "/a/b"},
      {"dot dot", "../../" + u},
      {"only dots", ".."},
      {"percent and spaces", u + " %s %n"},
      {"high bytes", u + "\xff\xfe\x80"},
      {"Global", "Global\\" + u + "/x"},
      {"259 characters", u + std::string(259 - u.size(), 'z')},
  };
  std::vector<std::string> const entries = DirEntries();
  std::set<std::string> const before(entries.begin(), entries.end());
  std::vector<std::string> const root_before = [] {
    std::vector<std::string> v;
    proc::ListDirectory(Root(), &v);
    return v;
  }();
  for (Row const& row : rows) {
    SCOPED_TRACE(row.label);
    ScopedHandle created(os::CreateEventObject(row.name.c_str(), true, false));
    ASSERT_TRUE(created);
    EXPECT_EQ(0u, os::LastError());
    ScopedHandle opened(os::OpenEventObject(row.name.c_str()));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(os::SetEventObject(opened.get()));
    EXPECT_EQ(os::kWaitObject0, os::WaitForObject(created.get(), 0));
    std::vector<std::string> added;
    for (auto const& f : DirEntries()) {
      if (!before.count(f)) added.push_back(f);
    }
    ASSERT_EQ(1u, added.size());
    proc::PathInfo info;
    ASSERT_TRUE(proc::GetPathInfo(Dir() + "/" + added[0], &info));
    EXPECT_TRUE(info.is_regular);
    EXPECT_EQ(std::string::npos, added[0].find('/'));
    std::vector<std::string> root_now;
    proc::ListDirectory(Root(), &root_now);
    EXPECT_EQ(root_before, root_now);
    struct Find {
      std::string name;
      int seen;
    } find{row.name, 0};
    ASSERT_TRUE(os::ListObjects(
        [](os::ObjectInfo const& listed, void* c) {
          Find* f = static_cast<Find*>(c);
          if (f->name == listed.name && listed.kind == os::ObjectKind::kEvent) ++f->seen;
        },
        &find));
    EXPECT_EQ(1, find.seen) << "listed under its full name";
  }
}

// The listing always gives a zero-terminated name, even for the one name longer than 259
// characters that Win32 accepts (CreateMutexA with 260).
TEST(Namespace, ListingOf260CharacterMutexNameIsTerminated) {
  std::string const name = NameOfLength(260, 'm');
  ScopedHandle m(os::CreateMutexObject(name.c_str(), false));
  ASSERT_TRUE(m);
  struct Find {
    std::string prefix;
    std::string listed;
  } find{name.substr(0, 259), ""};
  ASSERT_TRUE(os::ListObjects(
      [](os::ObjectInfo const& info, void* c) {
        Find* f = static_cast<Find*>(c);
        if (strnlen(info.name, sizeof info.name) < sizeof info.name &&
            f->prefix.compare(0, 20, info.name, 0, 20) == 0) {
          f->listed = info.name;
        }
      },
      &find));
  EXPECT_EQ(find.prefix, find.listed);
}

// A symlink planted under an object's file name is neither followed nor replaced.
TEST(Namespace, PlantedSymlinkIsNotFollowed) {
  std::string const target = Root() + "/target";
  int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, ::write(fd, "keep", 4));
  ::close(fd);
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(KindName(kind));
    std::string const name = UniqueName("symlink");
    ASSERT_TRUE(proc::CreateSymlink(target, FileOf(name)));
    EXPECT_EQ(nullptr, CreateOf(kind, name.c_str()));
    EXPECT_EQ(os::kErrorAccessDenied, os::LastError());
    EXPECT_EQ(nullptr, OpenOf(kind, name.c_str()));
    EXPECT_EQ(os::kErrorAccessDenied, os::LastError());
    proc::PathInfo link;
    ASSERT_TRUE(proc::GetPathInfo(FileOf(name), &link));
    EXPECT_TRUE(link.is_symlink);
    EXPECT_TRUE(proc::RemoveFile(FileOf(name)));
  }
  proc::PathInfo info;
  ASSERT_TRUE(proc::GetPathInfo(target, &info));
  EXPECT_EQ(4u, info.size);
  EXPECT_EQ(0600u, info.mode);
  EXPECT_TRUE(proc::RemoveFile(target));
}

// A file that another user could have written (group or other bits) is refused.
TEST(Namespace, FileWithLooseModeIsRefused) {
  std::string const name = UniqueName("loose");
  int fd = ::open(FileOf(name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::fchmod(fd, 0644));
  ::close(fd);
  EXPECT_EQ(nullptr, os::CreateEventObject(name.c_str(), false, false));
  EXPECT_EQ(os::kErrorAccessDenied, os::LastError());
  EXPECT_TRUE(proc::RemoveFile(FileOf(name)));
}

// args: expected error [, text the namespace problem must hold]. Creates an event in whatever
// root the environment names.
IPCB_CHILD_ROLE(create_in_root) {
  if (args.size() != 1 && args.size() != 2) return 100;
  uint32_t const expected = static_cast<uint32_t>(std::stoul(args[0]));
  os::Handle h = os::CreateEventObject("anything", false, false);
  if (h) {
    os::CloseObject(h);
    return expected == 0 ? 0 : 1;
  }
  if (os::LastError() != expected) return 2;
  char problem[1024];
  os::NamespaceProblem(problem, sizeof problem);
  if (args.size() == 2 && std::strstr(problem, args[1].c_str()) == nullptr) {
    std::fprintf(stderr, "namespace problem: \"%s\"\n", problem);
    return 3;
  }
  return 0;
}

// A namespace directory that is a symlink or open to others is refused.
TEST(Namespace, UnsafeDirectoryIsRefused) {
  std::string const other = Root() + "/other";
  std::string const real = other + "/real";
  std::string const ns = other + "/" + Base();
  ASSERT_EQ(0, ::mkdir(other.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
  ::setenv("IPCBLOCKS_SHM_ROOT", other.c_str(), 1);

  ASSERT_TRUE(proc::CreateSymlink(real, ns));
  EXPECT_EQ(0,
            RunRole("create_in_root", {std::to_string(os::kErrorAccessDenied), ns + ": a symlink"}))
      << "symlink";
  EXPECT_TRUE(proc::RemoveFile(ns));
  std::vector<std::string> in_real;
  proc::ListDirectory(real, &in_real);
  EXPECT_TRUE(in_real.empty());

  ASSERT_EQ(0, ::mkdir(ns.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(ns.c_str(), 0755));
  EXPECT_EQ(0,
            RunRole("create_in_root", {std::to_string(os::kErrorAccessDenied), ns + ": mode 0755"}))
      << "0755";
  ASSERT_EQ(0, ::chmod(ns.c_str(), 0700));
  EXPECT_EQ(0, RunRole("create_in_root", {"0"})) << "0700";  // and a proper one works

  ::setenv("IPCBLOCKS_SHM_ROOT", Root().c_str(), 1);
  ::rmdir(ns.c_str());
  ::rmdir(real.c_str());
  ::rmdir(other.c_str());
}

// args: a file to make once ready. Creates a signalled manual-reset event "meet" in whatever
// root the environment names and holds it until killed. (A Flag is an object of the layer, so it
// would live in that root too.)
IPCB_CHILD_ROLE(ns_hold) {
  if (args.size() != 1) return 100;
  if (!os::CreateEventObject("meet", true, true)) return 101;
  int const fd = ::open(args[0].c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return 102;
  ::close(fd);
  proc::SleepMs(120000);
  return 103;
}

// Waits up to 30 s for `path` to appear.
bool AwaitFile(std::string const& path) {
  for (int i = 0; i < 3000; ++i) {
    if (Exists(path)) return true;
    proc::SleepMs(10);
  }
  return false;
}

// args: the namespace directory expected. Opens "meet" there: the holder's event, signalled.
IPCB_CHILD_ROLE(ns_open) {
  if (args.size() != 1) return 100;
  char path[4096];
  if (!os::NamespaceDirectory(path, sizeof path)) return 101;
  if (args[0] != path) {
    std::fprintf(stderr, "namespace directory %s, expected %s\n", path, args[0].c_str());
    return 102;
  }
  os::Handle h = os::OpenEventObject("meet");
  if (!h) return 103;
  bool const same = os::WaitForObject(h, 0) == os::kWaitObject0;
  os::CloseObject(h);
  return same ? 0 : 104;
}

// Gives this process a /dev/shm of its own: an empty tmpfs in a mount namespace of its own
// (a user namespace too when not privileged), so that a look at the default root neither finds
// nor makes anybody's directory. False where the system allows neither.
bool OwnDevShm() {
  if (::unshare(CLONE_NEWNS) != 0) {
    uid_t const uid = ::geteuid();
    gid_t const gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](char const* file, std::string const& text) {
      int const fd = ::open(file, O_WRONLY | O_CLOEXEC);
      bool const ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    // The same ids inside, so that the directory's name (it holds the euid) stays the same.
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  // Private first, so that the mount below never reaches the system's /dev/shm.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}
constexpr int kNoOwnDevShm = 50;

// args: the namespace directory expected, or "prefix" and its start. Looks from a /dev/shm of
// its own (exit kNoOwnDevShm when it cannot have one).
IPCB_CHILD_ROLE(ns_where) {
  if (args.empty()) return 100;
  if (!OwnDevShm()) return kNoOwnDevShm;
  char path[4096];
  if (!os::NamespaceDirectory(path, sizeof path)) return 101;
  bool const ok = args[0] == "prefix" ? std::strncmp(path, args[1].c_str(), args[1].size()) == 0
                                      : args[0] == path;
  if (!ok) std::fprintf(stderr, "namespace directory %s\n", path);
  return ok ? 0 : 102;
}

// Another user (root can hand entries to any uid) squats names in a sticky root like /dev/shm.
constexpr uid_t kOtherUser = 54321;

bool GiveAway(std::string const& path) {
  return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
}

bool ForeignDir(std::string const& path, mode_t mode) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 && GiveAway(path);
}

bool ForeignFile(std::string const& path) {
  int const fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (fd < 0) return false;
  bool const ok = ::write(fd, "mine", 4) == 4;
  ::close(fd);
  return ok && GiveAway(path);
}

bool ForeignSymlink(std::string const& target, std::string const& path) {
  return proc::CreateSymlink(target, path) && GiveAway(path);
}

bool CanGiveAway() {
  std::string const probe = Root() + "/chown-probe";
  bool const ok = ForeignFile(probe);
  std::remove(probe.c_str());
  return ok;
}

// A sticky, world-writable root of its own per case, removed at the end.
struct SquatRoot {
  explicit SquatRoot(std::string const& tag) : path(Root() + "/" + tag) {
    if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 01777) != 0) std::abort();
    ::setenv("IPCBLOCKS_SHM_ROOT", path.c_str(), 1);
  }
  ~SquatRoot() {
    ::setenv("IPCBLOCKS_SHM_ROOT", Root().c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Whatever another user leaves under our names, our processes make the directory elsewhere in
// the root, all of them the same one, and never touch the squatted entries.
TEST(Namespace, SquattedNamesDoNotBlockTheUser) {
  if (!CanGiveAway()) GTEST_SKIP() << "needs root to make entries of another user";
  std::string const base = Base();
  struct Row {
    char const* label;
    std::function<bool(std::string const& root)> squat;
    char const* used;                                    // suffix of the directory taken
    std::function<bool(std::string const& root)> after;  // once the first holder is in
  } const rows[] = {
      {"file", [&](std::string const& r) { return ForeignFile(r + "/" + base); }, ".1", nullptr},
      {"directory", [&](std::string const& r) { return ForeignDir(r + "/" + base, 0700); }, ".1",
       nullptr},
      {"directory open to everyone",
       [&](std::string const& r) { return ForeignDir(r + "/" + base, 0777); }, ".1", nullptr},
      {"symlink to a directory of ours",
       [&](std::string const& r) {
         return ::mkdir((r + "/decoy").c_str(), 0700) == 0 &&
                ForeignSymlink(r + "/decoy", r + "/" + base);
       },
       ".1", nullptr},
      {"the next names too",
       [&](std::string const& r) {
         return ForeignDir(r + "/" + base, 0700) && ForeignFile(r + "/" + base + ".1") &&
                ForeignSymlink("/", r + "/" + base + ".2") &&
                ForeignDir(r + "/" + base + ".4", 0777);
       },
       ".3", nullptr},
      // Squat, let us move on, then free the name: a newcomer must still join the others.
      {"name freed after we moved on",
       [&](std::string const& r) { return ForeignDir(r + "/" + base, 0700); }, ".1",
       [&](std::string const& r) { return ::rmdir((r + "/" + base).c_str()) == 0; }},
      {"only later names", [&](std::string const& r) { return ForeignFile(r + "/" + base + ".1"); },
       "", nullptr},
  };
  int n = 0;
  for (Row const& row : rows) {
    SCOPED_TRACE(row.label);
    SquatRoot root("squat" + std::to_string(n++));
    ASSERT_TRUE(row.squat(root.path));
    std::vector<std::string> squatted;
    proc::ListDirectory(root.path, &squatted);
    std::string const used = root.path + "/" + base + row.used;

    std::string const ready = Root() + "/" + UniqueName("holding");
    proc::Child holder = SpawnRole("ns_hold", {ready});
    ASSERT_TRUE(AwaitFile(ready));
    std::remove(ready.c_str());
    if (row.after) {
      ASSERT_TRUE(row.after(root.path));
    }
    EXPECT_EQ(0, RunRole("ns_open", {used}));
    EXPECT_TRUE(holder.Kill());

    proc::PathInfo dir;
    ASSERT_TRUE(proc::GetPathInfo(used, &dir));
    EXPECT_TRUE(dir.is_directory);
    EXPECT_EQ(0700u, dir.mode);
    EXPECT_EQ(proc::EffectiveUserId(), dir.uid);
    for (std::string const& entry : squatted) {
      proc::PathInfo info;
      if (entry == "decoy") {
        std::vector<std::string> inside;
        proc::ListDirectory(root.path + "/decoy", &inside);
        EXPECT_TRUE(inside.empty()) << "followed the symlink";
        continue;
      }
      if (row.after && entry == base) continue;  // freed on purpose
      ASSERT_TRUE(proc::GetPathInfo(root.path + "/" + entry, &info)) << entry;
      EXPECT_EQ(kOtherUser, info.uid) << entry;
      if (info.is_regular) {
        EXPECT_EQ(4u, info.size) << entry;
      }
    }
  }
}

// An entry of our own under the name cannot be another user's doing: it is reported, with its
// path and what is wrong, instead of being stepped over.
TEST(Namespace, OwnBrokenEntryFailsWithItsPathAndReason) {
  std::string const base = Base();
  struct Row {
    char const* label;
    std::function<bool(std::string const& path)> make;
    char const* reason;
  } const rows[] = {
      {"file",
       [](std::string const& p) {
         return ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)) == 0;
       },
       "not a directory"},
      {"0770 directory",
       [](std::string const& p) {
         return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0770) == 0;
       },
       "mode 0770"},
      {"dangling symlink",
       [](std::string const& p) { return proc::CreateSymlink("/nonexistent", p); }, "a symlink"},
  };
  int n = 0;
  for (Row const& row : rows) {
    SCOPED_TRACE(row.label);
    SquatRoot root("own" + std::to_string(n++));
    std::string const path = root.path + "/" + base;
    ASSERT_TRUE(row.make(path));
    EXPECT_EQ(0, RunRole("create_in_root",
                         {std::to_string(os::kErrorAccessDenied), path + ": " + row.reason}));
  }
  // A root that does not exist reads as a missing path, not as a missing object.
  ::setenv("IPCBLOCKS_SHM_ROOT", (Root() + "/no/such/root").c_str(), 1);
  EXPECT_EQ(0, RunRole("create_in_root", {std::to_string(os::kErrorPathNotFound),
                                          Root() + "/no/such/root/" + base + ": its root"}));
  ::setenv("IPCBLOCKS_SHM_ROOT", Root().c_str(), 1);
}

// Without IPCBLOCKS_SHM_ROOT the root is /dev/shm whatever the environment says otherwise, so
// a service started without a login session meets the user's shell programs. The child looks
// at a /dev/shm of its own: the user's is never touched.
TEST(Namespace, RootDoesNotDependOnTheSessionEnvironment) {
  std::string const runtime = Root() + "/runtime";
  ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
  std::string const saved_runtime = proc::GetEnv("XDG_RUNTIME_DIR");
  ::unsetenv("IPCBLOCKS_SHM_ROOT");
  bool skipped = false;
  for (bool with_runtime : {false, true}) {
    SCOPED_TRACE(with_runtime ? "XDG_RUNTIME_DIR set" : "XDG_RUNTIME_DIR unset");
    if (with_runtime) {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    int const code = RunRole("ns_where", {"prefix", "/dev/shm/"});
    skipped |= code == kNoOwnDevShm;
    if (code != kNoOwnDevShm) {
      EXPECT_EQ(0, code);
    }
  }
  if (saved_runtime.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  }
  ::setenv("IPCBLOCKS_SHM_ROOT", Root().c_str(), 1);
  ::rmdir(runtime.c_str());
  if (skipped) GTEST_SKIP() << "no mount namespace for a /dev/shm of the child's own";
}

// args: base, flag, how. Creates one object of each kind; "exit" returns without closing,
// "hang" raises the flag and waits to be killed.
IPCB_CHILD_ROLE(linux_holder) {
  if (args.size() != 3) return 100;
  for (Kind kind : kAllKinds) {
    if (!CreateOf(kind, NameFor(args[0], kind).c_str())) return 101;
  }
  if (args[2] == "exit") return 0;
  if (!RaiseFlag(args[1])) return 102;
  proc::SleepMs(120000);
  return 103;
}

struct Seen {
  std::string base;
  std::vector<os::ObjectInfo> infos;
};

std::vector<os::ObjectInfo> ListedWithBase(std::string const& base) {
  Seen seen{base, {}};
  EXPECT_TRUE(os::ListObjects(
      [](os::ObjectInfo const& info, void* c) {
        Seen* s = static_cast<Seen*>(c);
        if (std::strncmp(info.name, s->base.c_str(), s->base.size()) == 0) s->infos.push_back(info);
      },
      &seen));
  return seen.infos;
}

// Kills a holder of one object of each kind; returns its pid (0 on failure).
uint32_t KillHolder(std::string const& base) {
  std::string const flag = UniqueName("ready");
  Flag ready(flag);
  proc::Child child = SpawnRole("linux_holder", {base, flag, "hang"});
  if (!ready.Wait()) return 0;
  std::vector<os::ObjectInfo> const live = ListedWithBase(base);
  EXPECT_EQ(4u, live.size());
  for (auto const& info : live) {
    EXPECT_FALSE(info.orphan) << info.name;
    EXPECT_EQ(1u, info.holder_count) << info.name;
    // Holder ids come from /proc/locks, which can skip a line while other programs lock files
    // (0 then stands for "a holder not seen"); an id that is listed must be the child's.
    if (info.holders[0] != 0) {
      EXPECT_EQ(child.pid(), info.holders[0]) << info.name;
    }
  }
  uint32_t const pid = child.pid();
  child.Kill();
  return pid;
}

TEST(Namespace, ExitingHolderLeavesNoFile) {
  std::string const base = UniqueName("exited");
  ASSERT_EQ(0, RunRole("linux_holder", {base, "-", "exit"}));
  for (Kind kind : kAllKinds) EXPECT_FALSE(Exists(FileOf(NameFor(base, kind)))) << KindName(kind);
}

TEST(Namespace, KilledHoldersFilesGoOnTheNextOpen) {
  std::string const base = UniqueName("killed");
  ASSERT_NE(0u, KillHolder(base));
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(KindName(kind));
    EXPECT_TRUE(Exists(FileOf(NameFor(base, kind))));  // an orphan until somebody looks
    EXPECT_EQ(nullptr, OpenOf(kind, NameFor(base, kind).c_str()));
    EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
    EXPECT_FALSE(Exists(FileOf(NameFor(base, kind))));
  }
}

TEST(Namespace, OrphanOfAnotherKindDoesNotBlockItsName) {
  std::string const base = UniqueName("otherkind");
  ASSERT_NE(0u, KillHolder(base));
  // The dead holder's event name is free for a mutex now.
  ScopedHandle m(os::CreateMutexObject(NameFor(base, Kind::kEvent).c_str(), false));
  ASSERT_TRUE(m);
  EXPECT_EQ(0u, os::LastError());
  uint32_t removed = 0;
  ASSERT_TRUE(os::SweepOrphans(&removed));
  EXPECT_GE(removed, 3u);
}

TEST(Namespace, SweepRemovesEveryOrphanAndNothingElse) {
  std::string const base = UniqueName("sweep");
  std::string const live_name = UniqueName("live");
  ScopedHandle live(os::CreateSemaphoreObject(live_name.c_str(), 0, 1));
  ASSERT_TRUE(live);
  ASSERT_NE(0u, KillHolder(base));
  std::vector<os::ObjectInfo> const dead = ListedWithBase(base);
  ASSERT_EQ(4u, dead.size());
  for (auto const& info : dead) {
    EXPECT_TRUE(info.orphan) << info.name;
    EXPECT_EQ(0u, info.holder_count) << info.name;
  }
  uint32_t removed = 0;
  ASSERT_TRUE(os::SweepOrphans(&removed));
  EXPECT_GE(removed, 4u);
  EXPECT_TRUE(ListedWithBase(base).empty());
  for (Kind kind : kAllKinds) EXPECT_FALSE(Exists(FileOf(NameFor(base, kind)))) << KindName(kind);
  EXPECT_TRUE(Exists(FileOf(live_name)));
  ScopedHandle again(os::OpenSemaphoreObject(live_name.c_str()));
  EXPECT_TRUE(again);
}

// A forked child inherits the parent's locked files; it must not be able to use them to remove
// the parent's objects, nor take the parent's mutex.
TEST(Namespace, ForkedChildCannotRemoveItsParentsObjects) {
  std::string const base = UniqueName("fork");
  std::vector<ScopedHandle> handles;
  for (Kind kind : kAllKinds) {
    handles.emplace_back(kind == Kind::kMutex
                             ? os::CreateMutexObject(NameFor(base, kind).c_str(), true)
                             : CreateOf(kind, NameFor(base, kind).c_str()));
    ASSERT_TRUE(handles.back()) << KindName(kind);
  }
  int const code = proc::RunInForkedChild(
      [&]() -> int {
        int step = 10;
        for (auto const& h : handles) {
          // Handles do not cross fork, as they do not cross CreateProcess.
          if (os::CloseObject(h.get()) || os::LastError() != os::kErrorInvalidHandle) return step;
          ++step;
        }
        for (Kind kind : kAllKinds) {
          os::Handle h = CreateOf(kind, NameFor(base, kind).c_str());
          if (!h || os::LastError() != os::kErrorAlreadyExists) return step;
          if (kind == Kind::kMutex && os::WaitForObject(h, 0) != os::kWaitTimeout) return 20;
          if (!os::CloseObject(h)) return 21;
          ++step;
        }
        uint32_t removed = 0;
        if (!os::SweepOrphans(&removed)) return 22;
        return 0;
      },
      30000);
  ASSERT_NE(-2, code) << "fork unavailable";
  EXPECT_EQ(0, code);
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(KindName(kind));
    EXPECT_TRUE(Exists(FileOf(NameFor(base, kind))));
    ScopedHandle h(OpenOf(kind, NameFor(base, kind).c_str()));
    EXPECT_TRUE(h);
  }
  EXPECT_TRUE(os::ReleaseMutexObject(handles[0].get()));  // the parent still owns it
  handles.clear();
  for (Kind kind : kAllKinds) EXPECT_FALSE(Exists(FileOf(NameFor(base, kind)))) << KindName(kind);
}

// args: name, flag. Holds a handle to the mutex until killed.
IPCB_CHILD_ROLE(hold_mutex) {
  if (args.size() != 2) return 100;
  if (!os::OpenMutexObject(args[0].c_str())) return 101;
  if (!RaiseFlag(args[1])) return 102;
  proc::SleepMs(120000);
  return 103;
}

// The owner's page must stay mapped after its last handle is closed: the kernel marks the mutex
// abandoned through it when the thread ends, and a later open must find it at the same address.
TEST(Namespace, OwnerThatClosedItsLastHandleStillAbandonsTheMutex) {
  std::string const name = UniqueName("keptmutex");
  std::string const flag = UniqueName("held");
  Flag held(flag);
  proc::Child child;
  std::thread owner([&] {
    os::Handle h = os::CreateMutexObject(name.c_str(), true);
    ASSERT_NE(nullptr, h);
    child = SpawnRole("hold_mutex", {name, flag});
    ASSERT_TRUE(held.Wait());
    EXPECT_TRUE(os::CloseObject(h));  // still the owner
  });
  owner.join();
  ScopedHandle again(os::OpenMutexObject(name.c_str()));
  ASSERT_TRUE(again);
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObject(again.get(), 10000));
  EXPECT_TRUE(os::ReleaseMutexObject(again.get()));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(again.get()));
  EXPECT_TRUE(child.Kill());
}

// args: token name, counter mapping name, rounds, go flag. Each round creates the token semaphore
// (one unit), takes it, checks that nobody else is inside, gives it back and closes it: the object
// vanishes and is made afresh all the time, so any gap in the lock protocol (a name removed
// while held, two objects under one name) lets two processes in at once.
IPCB_CHILD_ROLE(token_rounds) {
  if (args.size() != 4) return 100;
  os::Handle counter = os::OpenMappingObject(args[1].c_str(), os::kFileMapWrite);
  if (!counter) return 101;
  auto* inside = static_cast<uint32_t*>(os::MapView(counter, os::kFileMapWrite));
  if (!inside) return 102;
  int const rounds = std::stoi(args[2]);
  if (!AwaitFlag(args[3])) return 108;  // start together
  for (int i = 0; i < rounds; ++i) {
    os::Handle token = os::CreateSemaphoreObject(args[0].c_str(), 1, 1);
    if (!token) return 103;
    if (os::WaitForObject(token, 30000) != os::kWaitObject0) return 104;
    if (__atomic_add_fetch(inside, 1, __ATOMIC_SEQ_CST) != 1) return 105;
    for (int spin = 0; spin < 200; ++spin) {
      if (__atomic_load_n(inside, __ATOMIC_SEQ_CST) != 1) return 105;  // stay inside a while
    }
    __atomic_sub_fetch(inside, 1, __ATOMIC_SEQ_CST);
    if (!os::ReleaseSemaphoreObject(token, 1, nullptr)) return 106;
    if (!os::CloseObject(token)) return 107;
  }
  os::UnmapView(inside);
  os::CloseObject(counter);
  return 0;
}

TEST(Namespace, ObjectsMadeAndDroppedConcurrentlyNeverSplit) {
  std::string const token = UniqueName("token");
  std::string const counter_name = UniqueName("inside");
  ScopedHandle counter(os::CreateMappingObject(counter_name.c_str(), 4096));
  ASSERT_TRUE(counter);
  Flag go(UniqueName("go"));
  std::vector<proc::Child> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(SpawnRole("token_rounds", {token, counter_name, "2000", go.name()}));
  }
  proc::SleepMs(300);  // only for overlap: every child waits for the flag however long it takes
  go.Raise();
  for (auto& c : children) EXPECT_EQ(0, WaitExit(c, 120000));
  EXPECT_FALSE(Exists(FileOf(token)));
}

}  // namespace
}  // namespace test
}  // namespace ipcb
