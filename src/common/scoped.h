// Move-only owners of a handle and of a view, for constructors that acquire into locals and
// commit to members only when every step succeeded.
#ifndef IPCBLOCKS_SRC_COMMON_SCOPED_H_
#define IPCBLOCKS_SRC_COMMON_SCOPED_H_

#include "ipcblocks/os.h"

namespace ipcb {
namespace common {

// A null handle means empty, so null is the one value that is never closed. Copying is deleted
// because two owners would close the same handle twice.
class ScopedHandle {
 public:
  explicit ScopedHandle(ipcb::os::Handle h = nullptr) : h_(h) {}
  ScopedHandle(ScopedHandle&& other) noexcept : h_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    // The source is emptied before the handle held here is closed and replaced, so a handle has
    // one owner throughout.
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(ScopedHandle const&) = delete;
  ScopedHandle& operator=(ScopedHandle const&) = delete;
  ~ScopedHandle() { reset(); }

  ipcb::os::Handle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Gives the handle up without closing it: the destructor then finds null and leaves it open for
  // its new owner.
  ipcb::os::Handle release() {
    ipcb::os::Handle h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes what is held before storing `h`, so `h` must not be the handle already held.
  void reset(ipcb::os::Handle h = nullptr) {
    if (h_ != nullptr) ipcb::os::CloseObject(h_);
    h_ = h;
  }

 private:
  ipcb::os::Handle h_;
};

// Holds the address only; the mapping handle behind a view needs its own ScopedHandle.
class ScopedView {
 public:
  explicit ScopedView(void* v = nullptr) : v_(v) {}
  ScopedView(ScopedView&& other) noexcept : v_(other.release()) {}
  ScopedView& operator=(ScopedView&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedView(ScopedView const&) = delete;
  ScopedView& operator=(ScopedView const&) = delete;
  ~ScopedView() { reset(); }

  void* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  void* release() {
    void* v = v_;
    v_ = nullptr;
    return v;
  }
  void reset(void* v = nullptr) {
    if (v_ != nullptr) ipcb::os::UnmapView(v_);
    v_ = v;
  }

 private:
  void* v_;
};

}  // namespace common
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_COMMON_SCOPED_H_
