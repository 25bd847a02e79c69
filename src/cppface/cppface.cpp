// The compiled part of ipcblocks/ipcblocks.hpp: the error category, one object for every module.
#include <cstring>
#include <string>

#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/ipcblocks.hpp"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"

namespace {

using FifoErr = CCircularFifo;
using Smo = CXSharedMemObject;

// Lets the library's numeric codes travel in a std::error_code. The text comes from the C
// interface, and comparison with std::errc goes through default_error_condition, which asks Maps
// for a generic equivalent. Maps brings the FIFO, status, table and layer codes together, so a
// caller can test for timed_out without knowing which kind of block was involved. Standard
// categories compare by address, which is why error_category hands out one shared object.
class Category final : public std::error_category {
 public:
  char const* name() const noexcept override { return "ipcblocks"; }

  std::string message(int value) const override {
    // One text for every face: the C interface's, never empty.
    return ipcb_error_text(static_cast<std::uint32_t>(value));
  }

  std::error_condition default_error_condition(int value) const noexcept override {
    std::uint32_t const code = static_cast<std::uint32_t>(value);
    // Left unset on purpose: Maps writes it whenever it returns true, and it is read only then.
    std::errc e;
    if (Maps(code, e)) return std::make_error_condition(e);
    // A code without a generic equivalent, such as STATUS_ERR_OPEN_SHM, keeps its value in this
    // category and so equals no std::errc.
    return std::error_condition(value, *this);
  }

 private:
  static bool Maps(std::uint32_t code, std::errc& e) noexcept {
    // Case labels must differ, so two listed codes with the same number would not compile.
    switch (code) {
      case FifoErr::FIFO_ERR_TIMEOUT:
      case CStatus::STATUS_ERR_TIMEOUT:
      case Smo::SMO_ERR_TIMEOUT:
      case ipcb::os::kWaitTimeout:
        e = std::errc::timed_out;
        return true;
      case FifoErr::FIFO_ERR_INVALID_PARAM:
      case FifoErr::FIFO_ERR_INVALID_SIZE:
      case FifoErr::FIFO_ERR_INPUT_TOO_LARGE:
      case CStatus::STATUS_ERR_INVALID_PARAM:
      case Smo::SMO_ERR_INVALID_PARAM:
      case ipcb::os::kErrorInvalidParameter:
      case ipcb::os::kErrorBadPathname:
      case static_cast<std::uint32_t>(ipcb::errc::size_mismatch):
      case static_cast<std::uint32_t>(ipcb::errc::wrong_kind):
        e = std::errc::invalid_argument;
        return true;
      case FifoErr::FIFO_ERR_MEMORY_ALLOC:
      case CStatus::STATUS_ERR_MEMORY_ALLOC:
      case Smo::SMO_ERR_MEMORY_ALLOC:
      case ipcb::os::kErrorNotEnoughMemory:
        e = std::errc::not_enough_memory;
        return true;
      case CStatus::STATUS_ERR_ALREADY_EXISTS:
      case Smo::SMO_ERR_ALREADY_EXISTS:
      case ipcb::os::kErrorAlreadyExists:
        e = std::errc::file_exists;
        return true;
      case CStatus::STATUS_ERR_DONT_EXIST:
      case Smo::SMO_ERR_DONT_EXIST:
      case ipcb::os::kErrorFileNotFound:
      case ipcb::os::kErrorPathNotFound:
      case static_cast<std::uint32_t>(ipcb::errc::not_found):
        e = std::errc::no_such_file_or_directory;
        return true;
      case ipcb::os::kErrorAccessDenied:
      case static_cast<std::uint32_t>(ipcb::errc::namespace_unusable):
        e = std::errc::permission_denied;
        return true;
      case ipcb::os::kErrorFilenameExcedRange:
        e = std::errc::filename_too_long;
        return true;
      case CStatus::STATUS_ERR_DATA_TOO_BIG:
        e = std::errc::value_too_large;
        return true;
      case CStatus::STATUS_ERR_BUFFER_TOO_SMALL:
      case Smo::SMO_ERR_FULL:
        e = std::errc::no_buffer_space;
        return true;
      case Smo::SMO_ERR_OUT_OF_RANGE:
        e = std::errc::result_out_of_range;
        return true;
      // An empty FIFO may have data later, so it maps to the condition for trying again.
      case FifoErr::FIFO_ERR_EMPTY:
        e = std::errc::resource_unavailable_try_again;
        return true;
      case static_cast<std::uint32_t>(ipcb::errc::not_open):
        e = std::errc::bad_file_descriptor;
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

namespace ipcb {

std::error_category const& error_category() noexcept {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static Category const category;
  return category;
}

}  // namespace ipcb
