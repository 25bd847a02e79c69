// The C interface of the item table.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capi/boundary.h"
#include "door/door.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"

using ipcb::capi::Guard;

// Exposes the item table as flat functions on an ipcb_table handle, which is itself the class's
// object with a check word added. Item calls pass CheckItem, then run the class's operation
// through Run, where TableDoor turns its 1 or 0 into a result code belonging to this call. Create
// and open build the object and hand it out only if its constructor reported success. Find holds
// the table's lock over a whole scan, and the lock and unlock functions give callers that same
// lock.
#define IPCB_SAME_CODE(c) \
  static_assert(IPCB_##c == CXSharedMemObject::c, "the C code " #c " differs from the class's")
// Codes from the class are returned as they are, so the two sets of constants must stay equal.
IPCB_SAME_CODE(SMO_ERR_INVALID_PARAM);
IPCB_SAME_CODE(SMO_ERR_MEMORY_ALLOC);
IPCB_SAME_CODE(SMO_ERR_OPEN_SHM);
IPCB_SAME_CODE(SMO_ERR_CREATE_SHM);
IPCB_SAME_CODE(SMO_ERR_TIMEOUT);
IPCB_SAME_CODE(SMO_ERR_OUT_OF_RANGE);
IPCB_SAME_CODE(SMO_ERR_NO_ITEM);
IPCB_SAME_CODE(SMO_ERR_ALREADY_EXISTS);
IPCB_SAME_CODE(SMO_ERR_DONT_EXIST);
IPCB_SAME_CODE(SMO_ERR_FULL);
#undef IPCB_SAME_CODE

// A C handle: the classic table, whose operations run as door calls (src/door/door.h), so the
// code a call returns is its own whatever other threads do with the handle.
struct ipcb_table : CXSharedMemObject {
  using CXSharedMemObject::CXSharedMemObject;
  // This body runs before the base class's destructor, so the check word is already dead while the
  // base part is torn down.
  ~ipcb_table() { check = kDeadTable; }
  static constexpr uint32_t kLiveTable = 0x54424C45u;  // "TBLE": the check word of an open handle
  static constexpr uint32_t kDeadTable = 0xDEADC105u;
  bool Live() const { return check == kLiveTable; }
  template <typename F>
  uint32_t Run(F&& op) {
    // op must return nonzero for success. On zero the result is the code noted during op, or the
    // layer's last error if none was noted.
    return ipcb::internal::TableDoor::Run(*this, op);
  }
  // Set once the base constructor has returned, whether or not that one attached; create and open
  // look at result to learn that.
  uint32_t check = kLiveTable;
};

extern "C" uint32_t IPCB_CALL ipcb_table_create(char const* name, uint32_t item_type,
                                                uint32_t max_items, uint32_t item_size,
                                                uint32_t timeout_ms, ipcb_table** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    // The constructor reports its outcome through this variable, and success is the starting
    // value.
    unsigned long result = CXSharedMemObject::SMO_ERR_OK;
    // The class only reads the name; its parameter predates const.
    std::unique_ptr<ipcb_table> t(new ipcb_table(const_cast<char*>(name), timeout_ms, item_type,
                                                 max_items, item_size, &result));
    // A table that failed to attach is still a constructed object here; t deletes it on return and
    // *out stays null.
    if (result != CXSharedMemObject::SMO_ERR_OK) return static_cast<uint32_t>(result);
    *out = t.release();
    return IPCB_OK;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_table_open(char const* name, uint32_t timeout_ms,
                                              ipcb_table** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    unsigned long result = CXSharedMemObject::SMO_ERR_OK;
    std::unique_ptr<ipcb_table> t(new ipcb_table(const_cast<char*>(name), timeout_ms, &result));
    // Not found is looked into further: WhyMissing returns a more exact code if another kind of
    // block holds the name or the object directory cannot be used, else this same code.
    if (result == CXSharedMemObject::SMO_ERR_DONT_EXIST) {
      return ipcb::internal::WhyMissing(name, "table", static_cast<uint32_t>(result));
    }
    if (result != CXSharedMemObject::SMO_ERR_OK) return static_cast<uint32_t>(result);
    *out = t.release();
    return IPCB_OK;
  });
}

namespace {

// The checks every item call shares: a handle, an item buffer, and room for one item.
uint32_t CheckItem(ipcb_table* t, void const* item, uint32_t size) {
  // Null must be ruled out first, since Live and GetItemSize read the object.
  if (t == nullptr || item == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!t->Live()) return IPCB_ERR_NOT_OPEN;
  // A larger buffer passes, a smaller one does not: with 64-byte items, 60 is refused while 64 and
  // 100 are accepted.
  if (size < t->GetItemSize()) return IPCB_SMO_ERR_INVALID_PARAM;
  return IPCB_OK;
}

}  // namespace

extern "C" uint32_t IPCB_CALL ipcb_table_add(ipcb_table* t, void const* item, uint32_t size,
                                             uint32_t* position) {
  // Success is 0, so the body runs only for a failed check and returns that check's code.
  if (uint32_t const bad = CheckItem(t, item, size)) return bad;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    unsigned long pos = 0;
    uint32_t const rc = t->Run([&] { return t->AddItem(const_cast<void*>(item), &pos); });
    // position is optional and is written only after a successful add, so a failed one leaves the
    // caller's variable alone.
    if (rc == IPCB_OK && position != nullptr) *position = static_cast<uint32_t>(pos);
    return rc;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_table_get(ipcb_table* t, uint32_t position, void* buffer,
                                             uint32_t size) {
  if (uint32_t const bad = CheckItem(t, buffer, size)) return bad;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC,
               [&]() -> uint32_t { return t->Run([&] { return t->GetItem(position, buffer); }); });
}

extern "C" uint32_t IPCB_CALL ipcb_table_set(ipcb_table* t, uint32_t position, void const* item,
                                             uint32_t size) {
  if (uint32_t const bad = CheckItem(t, item, size)) return bad;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    // Item first, then a number: this picks the overload that writes by position.
    return t->Run([&] { return t->SetItem(const_cast<void*>(item), position); });
  });
}

extern "C" uint32_t IPCB_CALL ipcb_table_set_value(ipcb_table* t, void const* old_item,
                                                   void const* new_item, uint32_t size) {
  // CheckItem sees only old_item, so the new one is tested here. The single size speaks for both
  // buffers.
  if (new_item == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (uint32_t const bad = CheckItem(t, old_item, size)) return bad;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    // Two pointers pick the overload that replaces by value, with the new item first and the old
    // one second.
    return t->Run(
        [&] { return t->SetItem(const_cast<void*>(new_item), const_cast<void*>(old_item)); });
  });
}

// The class finds by value only to replace or remove; this scans with GetItem under one lock.
extern "C" uint32_t IPCB_CALL ipcb_table_find(ipcb_table* t, void const* item, uint32_t size,
                                              uint32_t* position) {
  // Unlike in add, position is required, as it is the only thing a search delivers.
  if (position == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (uint32_t const bad = CheckItem(t, item, size)) return bad;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    // A failed lock returns its own code before any slot is read.
    if (uint32_t const rc = t->Run([&] { return t->Lock(); })) return rc;
    unsigned long const n = t->GetMaxItems();
    // The extra byte keeps the buffer non-empty even for an item size of 0. It is left out of the
    // comparison: 64-byte items give 65 bytes here, of which 64 are compared.
    std::vector<unsigned char> slot(t->GetItemSize() + 1);
    uint32_t rc = IPCB_SMO_ERR_NO_ITEM;
    // The lowest matching position wins: with A, B, B in slots 0 to 2, a search for B gives 1.
    // Without a match, *position is not written.
    for (unsigned long pos = 0; pos < n; ++pos) {
      // GetItem is called directly, not through Run, because a slot it cannot deliver is merely
      // skipped. The comparison is bytewise, so padding inside a struct counts too.
      if (t->GetItem(pos, slot.data()) && std::memcmp(slot.data(), item, slot.size() - 1) == 0) {
        *position = static_cast<uint32_t>(pos);
        rc = IPCB_OK;
        // Leaves the loop rather than the function, so that a hit also reaches the Unlock below.
        break;
      }
    }
    t->Unlock();
    return rc;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_table_remove(ipcb_table* t, uint32_t position) {
  if (t == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!t->Live()) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    // An unsigned long picks removal by position; ipcb_table_remove_value passes a pointer and so
    // removes by value.
    return t->Run([&] { return t->RemoveItem(static_cast<unsigned long>(position)); });
  });
}

extern "C" uint32_t IPCB_CALL ipcb_table_remove_value(ipcb_table* t, void const* item,
                                                      uint32_t size) {
  if (uint32_t const bad = CheckItem(t, item, size)) return bad;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    return t->Run([&] { return t->RemoveItem(const_cast<void*>(item)); });
  });
}

extern "C" uint32_t IPCB_CALL ipcb_table_reset(ipcb_table* t) {
  if (t == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!t->Live()) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC,
               [&]() -> uint32_t { return t->Run([&] { return t->ResetAll(); }); });
}

// Goes through Run so that a failed wait returns its own code, whether a time-out or the layer's
// number. After success the caller must call ipcb_table_unlock.
extern "C" uint32_t IPCB_CALL ipcb_table_lock(ipcb_table* t) {
  if (t == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!t->Live()) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC,
               [&]() -> uint32_t { return t->Run([&] { return t->Lock(); }); });
}

extern "C" uint32_t IPCB_CALL ipcb_table_unlock(ipcb_table* t) {
  if (t == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!t->Live()) return IPCB_ERR_NOT_OPEN;
  // Does not use Run: whatever made Unlock fail, the caller gets the one not-owner code.
  return Guard(IPCB_SMO_ERR_MEMORY_ALLOC,
               [&]() -> uint32_t { return t->Unlock() ? IPCB_OK : IPCB_ERROR_NOT_OWNER; });
}

// The accessors are not const in the class; they only read.
extern "C" uint32_t IPCB_CALL ipcb_table_max_items(ipcb_table const* t) {
  return t == nullptr || !t->Live()
             ? 0
             : static_cast<uint32_t>(const_cast<ipcb_table*>(t)->GetMaxItems());
}
extern "C" uint32_t IPCB_CALL ipcb_table_item_size(ipcb_table const* t) {
  return t == nullptr || !t->Live()
             ? 0
             : static_cast<uint32_t>(const_cast<ipcb_table*>(t)->GetItemSize());
}
extern "C" uint32_t IPCB_CALL ipcb_table_item_count(ipcb_table const* t) {
  // 0 can mean an empty table as well as a null handle or one that is not live.
  return t == nullptr || !t->Live()
             ? 0
             : static_cast<uint32_t>(const_cast<ipcb_table*>(t)->GetNumberOfItems());
}
extern "C" uint32_t IPCB_CALL ipcb_table_item_type(ipcb_table const* t) {
  return t == nullptr || !t->Live()
             ? 0
             : static_cast<uint32_t>(const_cast<ipcb_table*>(t)->GetItemType());
}

extern "C" void IPCB_CALL ipcb_table_close(ipcb_table* t) {
  if (t == nullptr || !t->Live()) return;
  Guard(0, [&]() -> uint32_t {
    // Deleting as ipcb_table runs its own destructor first and the base class's after it.
    delete t;
    return 0;
  });
}
