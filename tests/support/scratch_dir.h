// A directory of the test's own under the system's temporary directory, removed with everything
// in it when the object goes: a test writes its files there and nowhere else.
#ifndef IPCBLOCKS_TESTS_SUPPORT_SCRATCH_DIR_H_
#define IPCBLOCKS_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <filesystem>
#include <string>
#include <system_error>

#include "support/child.h"

namespace ipcb {
namespace test {

class ScratchDir {
 public:
  explicit ScratchDir(char const* tag)
      : path_(std::filesystem::temp_directory_path() / UniqueName(tag)) {
    std::filesystem::create_directory(path_);
  }
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path const& path() const { return path_; }
  // A file name in it, as a string.
  std::string File(std::string const& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_SUPPORT_SCRATCH_DIR_H_
