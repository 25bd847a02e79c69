#include "support/private_root.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ipcb {
namespace test {
namespace {

std::string& Root() {
  static std::string root;
  return root;
}

#if !defined(_WIN32)
// Everything in it is ours: the layer's directory and whatever the tests made there. Symlinks
// planted by tests are removed, never followed.
void RemoveRoot() {
  if (Root().empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(Root(), ignored);
}

std::string Base() {
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";  // a tmpfs, as the default root is
  }
  char const* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}
#endif

}  // namespace

void UsePrivateRoot() {
#if !defined(_WIN32)
  if (!Root().empty()) return;
  std::string const pattern = Base() + "/ipcbt-root-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (::mkdtemp(path.data()) == nullptr) {
    std::perror(("cannot make a private namespace root " + pattern).c_str());
    std::abort();
  }
  Root() = path.data();
  if (::setenv("IPCBLOCKS_SHM_ROOT", Root().c_str(), 1) != 0) std::abort();
  std::atexit(RemoveRoot);
#endif
}

std::string const& PrivateRoot() { return Root(); }

}  // namespace test
}  // namespace ipcb
