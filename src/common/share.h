// The group of an object and its copies: they share one heap block (handles, a view, a backlog:
// the payload) and the last of them to leave releases what the payload holds, exactly once.
//
//   struct CThing::Share : ipcb::common::ShareGroup { ipcb::os::Handle event = nullptr; };
//   m_pShare = new (std::nothrow) Share;                  // a group of one: this object
//   m_pShare = ipcb::common::ShareGroup::Join(other.m_pShare);            // a copy joins
//   if (auto last = ipcb::common::ShareGroup::Leave(m_pShare)) Close(last->event);
//
// Thread-safety: members may join and leave on different threads at the same time; exactly
// one Leave of a group reports the last member. What a member wrote to the payload before it
// left is visible to the last one (every leave releases, the last one also acquires), so the last
// may release the payload without further synchronisation. A joiner must obtain the group from
// a member that stays in it during the Join (the count is then at least 1, so a relaxed
// increment suffices, as for std::shared_ptr copies). The payload itself is not synchronised:
// its users say who may change it and when.
#ifndef IPCBLOCKS_SRC_COMMON_SHARE_H_
#define IPCBLOCKS_SRC_COMMON_SHARE_H_

#include <atomic>
#include <memory>

namespace ipcb {
namespace common {

// Base of a payload struct; a new one (made with new) is a group of one member.
class ShareGroup {
 public:
  ShareGroup(ShareGroup const&) = delete;
  ShareGroup& operator=(ShareGroup const&) = delete;

  // Adds a member to `group` and returns it; null stays null (nothing shared).
  template <class Group>
  static Group* Join(Group* group) noexcept {
    if (group != nullptr) {
      static_cast<ShareGroup*>(group)->members_.fetch_add(1, std::memory_order_relaxed);
    }
    return group;
  }

  // Takes this member out of `member`'s group and sets `member` to null. Returns the group,
  // owned by the caller, when this was its last member; otherwise (also for a null `member`)
  // an empty pointer, and the group is no longer to be touched.
  template <class Group>
  static std::unique_ptr<Group> Leave(Group*& member) noexcept {
    Group* const group = member;
    member = nullptr;
    if (group == nullptr) return nullptr;
    // Release: this member's payload writes go before the group's end. Acquire, for the last:
    // it sees those of every member that left before. (On the decrement itself rather than a
    // fence, which ThreadSanitizer does not follow.)
    if (static_cast<ShareGroup*>(group)->members_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return nullptr;
    }
    return std::unique_ptr<Group>(group);
  }

 protected:
  ShareGroup() = default;
  ~ShareGroup() = default;

 private:
  std::atomic<unsigned> members_{1};
};

}  // namespace common
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_COMMON_SHARE_H_
