/*
 * Gives the fuzz targets a private object namespace, kernel objects made by hand in the role of a
 * peer, and a leak check. SetUp creates a temporary directory and keeps its path in g_root, which
 * both marks the work as done and tells the exit handler what to remove. The leak check must run
 * after an iteration's objects are closed, since any object still listed is fatal. Failures end in
 * abort, which skips exit handlers, so the directory then stays behind.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ipcb {
namespace fuzz {
namespace {

std::string g_root;

// The layer makes one directory under the root; nothing else should be there at exit.
void RemoveRoot() {
  if (g_root.empty()) return;
  if (DIR* d = ::opendir(g_root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string const sub = g_root + "/" + e->d_name;
      // rmdir removes only empty directories, so leftover files are kept and reported instead of
      // deleted.
      if (::rmdir(sub.c_str()) != 0) std::fprintf(stderr, "fuzz: left %s behind\n", sub.c_str());
    }
    ::closedir(d);
  }
  ::rmdir(g_root.c_str());
}

void CollectName(os::ObjectInfo const& info, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(info.name);
}

}  // namespace

void SetUp() {
  if (!g_root.empty()) return;
  char const* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ipcb-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place and needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  g_root = buf.data();
  ::setenv("IPCBLOCKS_SHM_ROOT", g_root.c_str(), 1);
  std::atexit(RemoveRoot);
}

std::string UniqueName() {
  static unsigned long long n = 0;
  return "fz" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

void Fail(char const* target, std::string const& what) {
  std::fprintf(stderr, "fuzz %s: %s\n", target, what.c_str());
  std::abort();
}

void ExpectNamespaceEmpty(char const* target) {
  std::vector<std::string> left;
  if (!os::ListObjects(CollectName, &left)) {
    Fail(target, "cannot list the namespace, error " + std::to_string(os::LastError()));
  }
  if (left.empty()) return;
  std::string what = "objects left open after the iteration:";
  for (auto const& n : left) what += " " + n;
  Fail(target, what);
}

PeerObjects::~PeerObjects() {
  // The view goes before the handles, which include its mapping.
  if (view_) os::UnmapView(view_);
  for (os::Handle h : handles_) os::CloseObject(h);
}

bool PeerObjects::Map(std::string const& name, uint32_t size) {
  os::Handle const m = os::CreateMappingObject(name.c_str(), size);
  if (!m) return false;
  handles_.push_back(m);
  view_ = static_cast<unsigned char*>(os::MapView(m, os::kFileMapAllAccess));
  if (!view_) return false;
  view_size_ = os::ViewSize(view_);
  // The view is measured in whole pages, so it may exceed the request.
  return view_size_ >= size;
}

bool PeerObjects::Hold(os::Handle h) {
  if (!h) return false;
  handles_.push_back(h);
  return true;
}

os::Handle PeerObjects::SemaphoreBlock(char const* target, std::string const& name,
                                       char const* family, bool event_set, uint32_t size) {
  std::string const base = name + family;
  os::Handle const sem = os::CreateSemaphoreObject((base + "_Sem").c_str(), 0, 1);
  // Stops at the first failure, so no later create call runs before the error is read.
  bool const ok = Hold(sem) &&
                  Hold(os::CreateEventObject((base + "_EvData").c_str(), true, event_set)) &&
                  Map(base + "_ShareMem", size);
  if (!ok) Fail(target, "cannot make the peer's objects, error " + std::to_string(os::LastError()));
  return sem;
}

void PeerLock::Toggle() {
  if (held_) {
    Release();
  } else {
    // A wait of 0 never blocks; if the lock is taken, held_ stays false and the next toggle tries
    // again.
    held_ = os::WaitForObject(sem_, 0) == os::kWaitObject0;
  }
}

void PeerLock::Release() {
  // Releasing only what is held makes repeated calls harmless and keeps this from freeing another
  // holder's lock.
  if (held_) os::ReleaseSemaphoreObject(sem_, 1, nullptr);
  held_ = false;
}

void PutWord(unsigned char* view, size_t index, uint32_t value) {
  // Index 2 covers bytes 8 to 11; the caller must keep it inside the view.
  unsigned char* p = view + index * 4;
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace fuzz
}  // namespace ipcb
