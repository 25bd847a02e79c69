// Helpers for the item table tests: a raw view of a table's region, reached through the
// kernel-object layer by the derived names, so tests can check and damage the bytes that every
// party shares.
#ifndef IPCBLOCKS_TESTS_ITEMTABLE_TABLE_SUPPORT_H_
#define IPCBLOCKS_TESTS_ITEMTABLE_TABLE_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"

namespace ipcb {
namespace test {

inline std::string MutexName(std::string const& name) { return name + "_SMO_Lock"; }
inline std::string MappingName(std::string const& name) { return name + "_SMO_ShareMem"; }

inline bool MutexExists(std::string const& full_name) {
  os::Handle h = os::OpenMutexObject(full_name.c_str());
  if (h) os::CloseObject(h);
  return h != nullptr;
}

inline bool MappingExists(std::string const& full_name) {
  os::Handle h = os::OpenMappingObject(full_name.c_str(), os::kFileMapWrite);
  if (h) os::CloseObject(h);
  return h != nullptr;
}

// A view of the mapping "<name>_SMO_ShareMem" (or of a full mapping name), independent of any
// CXSharedMemObject. Words are read and written with memcpy.
class RawRegion {
 public:
  explicit RawRegion(std::string const& table_name, bool full_name = false) {
    std::string const n = full_name ? table_name : MappingName(table_name);
    mapping_ = os::OpenMappingObject(n.c_str(), os::kFileMapWrite);
    if (mapping_) view_ = static_cast<unsigned char*>(os::MapView(mapping_, os::kFileMapAllAccess));
  }
  ~RawRegion() {
    if (view_) os::UnmapView(view_);
    if (mapping_) os::CloseObject(mapping_);
  }
  RawRegion(RawRegion const&) = delete;
  RawRegion& operator=(RawRegion const&) = delete;

  bool ok() const { return view_ != nullptr; }
  unsigned char* bytes() const { return view_; }
  size_t size() const { return os::ViewSize(view_); }

  uint32_t Word(size_t offset) const {
    uint32_t v;
    std::memcpy(&v, view_ + offset, 4);
    return v;
  }
  void SetWord(size_t offset, uint32_t v) { std::memcpy(view_ + offset, &v, 4); }
  uint32_t Count() const { return Word(4); }
  uint32_t ItemSize() const { return Word(8); }
  uint32_t MaxItems() const { return Word(12); }
  uint32_t Instances() const { return Word(16); }
  unsigned char* Slots() const { return view_ + 24; }
  unsigned char* Item(uint32_t i) const { return view_ + 24 + MaxItems() + i * ItemSize(); }
  uint32_t UsedSlots() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < MaxItems(); ++i) n += Slots()[i] == 1;
    return n;
  }
  // The undo journal, as the header describes the table: its offset, a word at `field` (an
  // offsetof(SharedMemJournal, ...)) and the saved item that follows it.
  size_t JournalAt() const { return (24 + size_t{MaxItems()} * (ItemSize() + 1) + 7) & ~size_t{7}; }
  uint32_t JournalWord(size_t field) const { return Word(JournalAt() + field); }
  void SetJournalWord(size_t field, uint32_t v) { SetWord(JournalAt() + field, v); }
  unsigned char* SavedItem() const { return view_ + JournalAt() + sizeof(SharedMemJournal); }
  // Header, slot map and item area as the header describes them.
  std::vector<unsigned char> Snapshot() const {
    size_t const n = 24 + size_t{MaxItems()} * (ItemSize() + 1);
    return std::vector<unsigned char>(view_, view_ + n);
  }

 private:
  os::Handle mapping_ = nullptr;
  unsigned char* view_ = nullptr;
};

// The constructors take a mutable name.
struct NameBuf {
  explicit NameBuf(std::string const& s) : text(s.begin(), s.end()) { text.push_back('\0'); }
  char* get() { return text.data(); }
  std::vector<char> text;
};

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_ITEMTABLE_TABLE_SUPPORT_H_
