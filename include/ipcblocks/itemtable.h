// ipcblocks/itemtable.h: the shared item table.
//
// CXSharedMemObject keeps a table of fixed-size items in a named region of shared memory, so
// that the threads and processes of one machine share one set of records and change it under
// one lock. One party creates the table under a name and fixes, once and for all, an item type
// tag, the item size and the number of slots; any number of others attach to it by the same
// name. A new item takes the lowest free slot; an item keeps its position until it is removed.
//
//   unsigned long rc;
//   CXSharedMemObject table(name, 1000, kMyType, 64, sizeof(Rec), &rc);   // creates
//   if (rc != CXSharedMemObject::SMO_ERR_OK) return;                      // only destroy it
//   unsigned long pos;
//   table.AddItem(&rec, &pos);
//   CXSharedMemObject other(name, 1000, &rc);                             // opens (any process)
//   if (other.Lock()) { other.GetItem(pos, &rec); other.SetItem(&rec2, pos); other.Unlock(); }
//
// What crosses processes: the region below and two named kernel objects, the mutex
// "<name>_SMO_Lock" and the paging-file mapping "<name>_SMO_ShareMem". Each derived name is the
// caller's name cut to 258 - (length of the suffix) characters, followed by the suffix, so
// names that agree in their first 245 characters share a mapping name (see the constructors).
// The table exists while any object in any process holds a handle to either kernel object; the
// creator has no special role once constructed.
//
// Locking: one named mutex per table, owned by a thread and re-entrant. Every item operation
// takes and gives up the lock itself; a caller that holds it through Lock can group several
// operations into one step and then Unlock once per successful Lock. Two objects of one process
// attached to one table share the lock through its name.
//
// Thread-safety: the lock serialises every party's access to the region, but the object's own
// last error is a plain field (see ipcblocks/errors.h). Threads that share one object must not
// run operations that can record an error at the same time; the simple rule is one object per
// thread, which costs one view and two handles.
//
// Ownership: an attached object owns its view and its two handles. A copy (copy constructor or
// assignment) shares its source's view and handles instead of attaching anew; the last of the
// objects that share them gives them up, exactly once, and only that one lowers the attached
// count. Sharing is counted atomically, so copies may be destroyed on different threads.
// An object is either attached (its constructor reported SMO_ERR_OK) or holds nothing at all: a
// constructor that fails gives back, before it returns, every handle, view and lock it took.
//
// Errors: the constructors never throw and report through an optional out-parameter, which
// receives SMO_ERR_OK on entry and the final code on exit; an object whose constructor did not
// report SMO_ERR_OK is not attached and should only be destroyed. Operations return 1 on
// success and 0 on failure and record a code of this family in the last error (read with
// GetLastError); a successful operation records nothing, so the last error keeps the most
// recent failure.
//
// An object that is not attached: every locked item operation returns 0, records
// SMO_ERR_DONT_EXIST and touches nothing; the accessors return 0; Lock and Unlock return 0.
// Nothing is read or written through a missing view.
//
// Sizes: the item size and the number of slots are fixed when the object attaches (the
// creator's arguments, or the header as the opener found it under the lock and checked against
// the mapping). GetItemSize and GetMaxItems report these, and every copy and scan is bounded by
// them, so a peer that rewrites the header words later can neither change what a caller sizes
// its buffers by nor make an operation reach past them.
//
// Crash safety: a process or thread may end at any instruction while it holds the lock. The next
// party that takes the lock is told so by the mutex (abandoned) and repairs the table before
// anything else reads it: the change that was cut short is undone (SetItem, AddItem, RemoveItem)
// or finished (ResetAll) from the undo journal, so no party ever sees a half-written item or a
// count that disagrees with the slot map. The journal lives after the item area (see
// SharedMemJournal). A table created by a peer that does not write the journal still works with
// every party; it only gets the bookkeeping repair described at Lock. Operations grouped under
// one Lock are undone one operation at a time, not as a group.
#ifndef IPCBLOCKS_ITEMTABLE_H_
#define IPCBLOCKS_ITEMTABLE_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ipcblocks/errors.h"
#include "ipcblocks/export.h"
#include "ipcblocks/os.h"

// The first 24 bytes of a table's region: six unsigned 32-bit little-endian words, each at a
// 4-byte aligned offset (the view is page-aligned). Every field is read and written only by a
// thread that holds the table's lock, except that the creator writes the header while it owns
// the new mutex, and the accessors read one word each without the lock.
//
// The whole region, with no gap and no alignment after the header:
//
//   offset                       size                     contents
//   0                            24                       SharedMemHeader
//   24                           dwMaxItems               slot map: one byte per slot,
//                                                         1 = used, 0 = free
//   24 + dwMaxItems              dwMaxItems * dwItemSize  item area; slot i begins at
//                                                         24 + dwMaxItems + i * dwItemSize
//   J = the above rounded up     32 + dwItemSize          SharedMemJournal and the saved item
//       to a multiple of 8                                (only in tables that have one)
//
// The table proper is (dwItemSize + 1) * dwMaxItems + 24 bytes; this version's creator makes
// the region J + 32 + dwItemSize bytes and writes the journal, unless that size does not fit in
// 32 bits (the table then has no journal). Items sit at arbitrary addresses and are only ever
// copied and compared byte for byte. Whenever the lock is free, dwNumberOfItems equals the
// number of slot-map bytes that are 1, and every slot-map byte is 0 or 1.
struct SharedMemHeader {
  uint32_t dwItemType;       // 0: the creator's item type tag; never interpreted, never changed
  uint32_t dwNumberOfItems;  // 4: number of used slots; changed by the item operations
  uint32_t dwItemSize;       // 8: bytes per item; fixed at creation
  uint32_t dwMaxItems;       // 12: number of slots; fixed at creation
  uint32_t dwInstanceCount;  // 16: attached objects: 1 at creation, +1 per open, -1 per detach
  uint32_t dwBackupFile;     // 20: always 0 (the region lives in the paging file)
};

static_assert(sizeof(SharedMemHeader) == 24, "SharedMemHeader is 24 bytes");
static_assert(offsetof(SharedMemHeader, dwItemType) == 0, "dwItemType at 0");
static_assert(offsetof(SharedMemHeader, dwNumberOfItems) == 4, "dwNumberOfItems at 4");
static_assert(offsetof(SharedMemHeader, dwItemSize) == 8, "dwItemSize at 8");
static_assert(offsetof(SharedMemHeader, dwMaxItems) == 12, "dwMaxItems at 12");
static_assert(offsetof(SharedMemHeader, dwInstanceCount) == 16, "dwInstanceCount at 16");
static_assert(offsetof(SharedMemHeader, dwBackupFile) == 20, "dwBackupFile at 20");

// The undo journal: eight unsigned 32-bit little-endian words at offset J (above, 8-byte
// aligned), followed by dwItemSize bytes that hold the old item of a SetItem. Every word is
// read and written only by a thread that holds the table's lock; the creator writes dwMagic and
// dwItemSize once, while it owns the new mutex.
//
// An operation that changes more than one byte first records what it is about to change, then
// sets dwState to its code, makes the change, and sets dwState back to kIdle. A party that gets
// the lock abandoned and finds dwState not kIdle undoes the change (SetItem: the saved item is
// copied back; AddItem, RemoveItem: the slot byte and the count are put back) or, for ResetAll,
// finishes it (every slot free, count 0); it then adds 1 to dwRepairs and sets dwState to kIdle.
// Undoing writes only recorded values, so a repairer killed half-way is repaired again by the
// next party. A party that takes the lock normally and finds dwState not kIdle settles the
// journal the same way: its writer died and the notice went to a party that does not know the
// journal (an older peer, or the ipcblocks tool, which repairs only the bookkeeping).
//
// An opener uses the journal only when its view covers J + 32 + dwItemSize bytes, dwMagic is
// kMagic and the journal's dwItemSize equals the header's; otherwise the table has none.
struct SharedMemJournal {
  static constexpr uint32_t kMagic = 0x4A4F4D53u;  // the bytes "SMOJ"
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kSetItem = 1;
  static constexpr uint32_t kAddItem = 2;
  static constexpr uint32_t kRemoveItem = 3;
  static constexpr uint32_t kResetAll = 4;

  uint32_t dwMagic;        // 0: kMagic; written once by the creator
  uint32_t dwItemSize;     // 4: bytes of the saved item that follows; equals the header's
  uint32_t dwState;        // 8: kIdle, or the code of the change in progress
  uint32_t dwSlot;         // 12: the slot the change writes (SetItem, AddItem, RemoveItem)
  uint32_t dwOldCount;     // 16: dwNumberOfItems before the change
  uint32_t dwOldSlotByte;  // 20: the slot-map byte of dwSlot before the change, 0 or 1
  uint32_t dwRepairs;      // 24: changes undone or finished since creation (wraps at 2^32)
  uint32_t dwReserved;     // 28: always 0
  // 32: dwItemSize bytes: the item at dwSlot before a SetItem
};

static_assert(sizeof(SharedMemJournal) == 32, "SharedMemJournal is 32 bytes");
static_assert(offsetof(SharedMemJournal, dwMagic) == 0, "dwMagic at 0");
static_assert(offsetof(SharedMemJournal, dwItemSize) == 4, "dwItemSize at 4");
static_assert(offsetof(SharedMemJournal, dwState) == 8, "dwState at 8");
static_assert(offsetof(SharedMemJournal, dwSlot) == 12, "dwSlot at 12");
static_assert(offsetof(SharedMemJournal, dwOldCount) == 16, "dwOldCount at 16");
static_assert(offsetof(SharedMemJournal, dwOldSlotByte) == 20, "dwOldSlotByte at 20");
static_assert(offsetof(SharedMemJournal, dwRepairs) == 24, "dwRepairs at 24");
static_assert(offsetof(SharedMemJournal, dwReserved) == 28, "dwReserved at 28");

class IPCB_API CXSharedMemObject : public CXErrorManager {
 public:
  // The family: SMO_ERR_OK is the base code, entry i of the message table the text of
  // SMO_ERR_OK + i.
  static unsigned long const SMO_ERR_OK = 0x60002580UL;              // a constructor succeeded
  static unsigned long const SMO_ERR_INVALID_PARAM = 0x60002581UL;   // creating: size too large
  static unsigned long const SMO_ERR_MEMORY_ALLOC = 0x60002582UL;    // creating: mapping or view
  static unsigned long const SMO_ERR_OPEN_SHM = 0x60002583UL;        // opening: mapping or view
  static unsigned long const SMO_ERR_CREATE_SHM = 0x60002584UL;      // creating: the mutex
  static unsigned long const SMO_ERR_TIMEOUT = 0x60002585UL;         // Lock timed out
  static unsigned long const SMO_ERR_OUT_OF_RANGE = 0x60002586UL;    // position >= dwMaxItems
  static unsigned long const SMO_ERR_NO_ITEM = 0x60002587UL;         // free slot / no match
  static unsigned long const SMO_ERR_ALREADY_EXISTS = 0x60002588UL;  // creating: name in use
  static unsigned long const SMO_ERR_CREATE_FILE = 0x60002589UL;     // never reported
  static unsigned long const SMO_ERR_DONT_EXIST = 0x6000258AUL;      // opening: no such table;
                                                                     // operations: not attached
  static unsigned long const SMO_ERR_FULL = 0x6000258BUL;            // AddItem: no free slot

  // Creates a table: `max_items` slots of `item_size` bytes, tagged `item_type`. Every later
  // Lock waits at most `timeout_ms` milliseconds (0xFFFFFFFF: no limit). `name` must not be
  // null. `result`, when given, receives SMO_ERR_OK on entry and on exit one of:
  //   SMO_ERR_OK              attached; the table is new, empty, and this object counted in
  //                           dwInstanceCount; the last error is SMO_ERR_OK. The table has a
  //                           journal unless the region with it would not fit in 32 bits.
  //   SMO_ERR_INVALID_PARAM   (item_size + 1) * max_items + 24 does not fit in 32 bits; nothing
  //                           was created or opened.
  //   SMO_ERR_ALREADY_EXISTS  a table of that name exists (its mutex was found); the existing
  //                           table is untouched. Also when the mapping name turned out to be
  //                           in use (a longer name that shares the first 245 characters of
  //                           another table's name): the mutex just created is given up and
  //                           its name is free again; the other table's region is neither
  //                           rewritten nor viewed.
  //   SMO_ERR_CREATE_SHM      the mutex could not be created.
  //   SMO_ERR_MEMORY_ALLOC    the mapping or its view could not be made, or the few bytes that
  //                           copies share could not be allocated; the mutex and mapping made
  //                           on the way are given up, so the name is free again.
  // On every failure the object holds nothing and the last error stays
  // CXErrorManager::NO_ERROR_CODE. The creator holds the new mutex until the header, slot map
  // and journal are written, so no other party sees a half-built region.
  // Blocks: never waits for the lock.
  CXSharedMemObject(char* name, unsigned long timeout_ms, unsigned long item_type,
                    unsigned long max_items, unsigned long item_size, unsigned long* result);

  // Opens an existing table by name. `result`, when given, receives SMO_ERR_OK on entry and on
  // exit one of:
  //   SMO_ERR_OK          attached; dwInstanceCount raised under the lock. The item size and
  //                       slot count are the header's as read under the lock; the journal is
  //                       used when the region has one (see SharedMemJournal).
  //   SMO_ERR_DONT_EXIST  no table of that name (no mutex).
  //   SMO_ERR_OPEN_SHM    the mapping could not be opened or viewed; or the lock wait failed
  //                       for a reason other than a time-out; or the header describes a table
  //                       that does not fit in the mapping (any process can write the header,
  //                       and operations must never reach outside the mapping); or the few
  //                       bytes that copies share could not be allocated.
  //   SMO_ERR_TIMEOUT     the lock was not free within the time-out.
  // On every failure the object holds nothing and dwInstanceCount is unchanged. The last error
  // stays CXErrorManager::NO_ERROR_CODE when opening fails before the view is mapped;
  // afterwards it is SMO_ERR_OK or the code reported.
  // Blocks: at most the time-out, for the lock.
  CXSharedMemObject(char* name, unsigned long timeout_ms, unsigned long* result);

  // The create and the open for a read-only name (a string literal): the constructors above,
  // which only read it. Templates, so that a null or a char* name still picks those directly.
  template <class C, typename std::enable_if<std::is_same<C, char const>::value, int>::type = 0>
  CXSharedMemObject(C* name, unsigned long timeout_ms, unsigned long item_type,
                    unsigned long max_items, unsigned long item_size, unsigned long* result)
      : CXSharedMemObject(const_cast<char*>(name), timeout_ms, item_type, max_items, item_size,
                          result) {}
  template <class C, typename std::enable_if<std::is_same<C, char const>::value, int>::type = 0>
  CXSharedMemObject(C* name, unsigned long timeout_ms, unsigned long* result)
      : CXSharedMemObject(const_cast<char*>(name), timeout_ms, result) {}

  // Shares `other`'s view and handles (and copies its last error); no new attachment.
  CXSharedMemObject(CXSharedMemObject const& other);
  // Gives up what this object holds (as the destructor does, when it is the last holder), then
  // shares `other`'s view and handles.
  CXSharedMemObject& operator=(CXSharedMemObject const& other);

  // Detaches: when this is the last object sharing its view and handles, it takes the lock
  // (waiting at most the time-out), lowers dwInstanceCount if it is attached and got the lock,
  // unmaps the view, closes the mapping, gives the lock up and closes the mutex. Without the
  // lock it still unmaps and closes everything but leaves dwInstanceCount as it is (the count
  // changes only under the lock). Never fails.
  ~CXSharedMemObject() override;

  // Waits at most the time-out for the table's lock. Returns 1 once the calling thread holds it
  // (one level deeper if it held it already), else 0. A time-out records SMO_ERR_TIMEOUT; any
  // other failure records nothing and leaves the lock not held.
  // Abandoned lock: when the previous owner ended while holding the lock (a killed process, an
  // exited thread), this call receives the ownership, repairs the table and returns 1. The
  // repair first settles the journal, if the table has one and a change was in progress: that
  // change is undone, or for ResetAll finished (see SharedMemJournal); then every slot-map byte
  // other than 1 becomes 0 and dwNumberOfItems is recounted from the slot map. A Lock that finds
  // the journal armed although the lock was not abandoned does the same repair. In a table
  // without a journal an item that was half copied stays as it was.
  // REQUIRES: attached (otherwise returns 0 and waits for nothing).
  unsigned long Lock();

  // Gives up one level of the lock. Returns nonzero if the calling thread held it, else 0 with
  // no effect. Records nothing.
  unsigned long Unlock();

  // The text of a code of this family, or "Unknown error" for any other code. Reads nothing of
  // the object; the text is static.
  char const* GetErrorString(unsigned long code);
  // The same text without an object: null for a code outside this family. Any thread.
  static char const* CodeText(unsigned long code);

  // Item operations. Each takes the lock for its whole duration (re-entrant: it may run inside
  // the caller's own Lock/Unlock), returns 1 on success and 0 on failure, and on failure records
  // exactly one code and changes nothing: no slot byte, count or item byte, nor the position
  // out-parameter or the caller's buffer. All return 0 when the lock cannot be taken
  // (SMO_ERR_TIMEOUT after a time-out), and 0 with SMO_ERR_DONT_EXIST on an object that is not
  // attached. Every item buffer must hold GetItemSize() bytes and must not be null (only
  // `position` of AddItem may be null). The by-value operations and AddItem scan from slot 0,
  // holding the lock for the whole scan; the others take constant time.

  // Copies the item into the lowest free slot and stores its position in `position` if given.
  // Fails with SMO_ERR_FULL when no slot is free.
  unsigned long AddItem(void* item, unsigned long* position);
  // Frees the slot at `position`. SMO_ERR_OUT_OF_RANGE when position >= GetMaxItems() (checked
  // first), SMO_ERR_NO_ITEM when the slot is free. The item bytes stay until overwritten.
  unsigned long RemoveItem(unsigned long position);
  // Frees the lowest used slot whose item equals `item` byte for byte; later equal items stay.
  // SMO_ERR_NO_ITEM when none matches. With an item size of 0 every used slot matches.
  unsigned long RemoveItem(void* item);
  // Replaces the item at `position` (a free slot is never filled). SMO_ERR_OUT_OF_RANGE,
  // SMO_ERR_NO_ITEM as RemoveItem by position.
  unsigned long SetItem(void* new_item, unsigned long position);
  // Replaces the lowest used item equal to `old_item` with `new_item`. SMO_ERR_NO_ITEM when
  // none matches.
  unsigned long SetItem(void* new_item, void* old_item);
  // Copies the item at `position` into `item`. SMO_ERR_OUT_OF_RANGE, SMO_ERR_NO_ITEM as
  // RemoveItem by position.
  unsigned long GetItem(unsigned long position, void* item);
  // AddItem, RemoveItem and SetItem for read-only items: the operations above, which only read
  // the items they are given. Templates, so that null and non-const pointers still pick those.
  template <class V, typename std::enable_if<std::is_const<V>::value, int>::type = 0>
  unsigned long AddItem(V* item, unsigned long* position) {
    return AddItem(Mutable(item), position);
  }
  template <class V, typename std::enable_if<std::is_const<V>::value, int>::type = 0>
  unsigned long RemoveItem(V* item) {
    return RemoveItem(Mutable(item));
  }
  template <class V, typename std::enable_if<std::is_const<V>::value, int>::type = 0>
  unsigned long SetItem(V* new_item, unsigned long position) {
    return SetItem(Mutable(new_item), position);
  }
  template <
      class V, class W,
      typename std::enable_if<std::is_const<V>::value || std::is_const<W>::value, int>::type = 0>
  unsigned long SetItem(V* new_item, W* old_item) {
    return SetItem(Mutable(new_item), Mutable(old_item));
  }
  // Frees every slot and sets dwNumberOfItems to 0; item bytes are not touched.
  unsigned long ResetAll();

  // Accessors, without the lock and without recording anything; 0 on an object that is not
  // attached. GetMaxItems and GetItemSize report the geometry fixed when this object attached
  // (never the header words, which a peer may rewrite): the size of every item buffer and the
  // bound of every position. GetNumberOfItems and GetItemType are one aligned 32-bit read of
  // the header each; dwNumberOfItems may change right after it was read.
  unsigned long GetMaxItems();
  unsigned long GetNumberOfItems();
  unsigned long GetItemType();
  unsigned long GetItemSize();

 private:
  template <class V>
  static void* Mutable(V* p) {
    return const_cast<void*>(static_cast<void const*>(p));
  }
  // What an attached object holds, shared by its copies: the view, the two handles, the
  // geometry fixed at attach time, the journal and the count of copies. Defined in
  // src/itemtable/region.h.
  struct Attachment;

  // Records a code of this family. Returns 1.
  unsigned long SetLastError(unsigned long code);
  // Gives up the attachment; the last object sharing it detaches from the table.
  void Release();

  static char const* const M_LPCSZ_ERROR_MESSAGES[12];

  Attachment* m_pAttachment;  // null exactly when this object is not attached
  unsigned long m_dwTimeout;  // passed to every wait for the lock; never changed
};

#endif  // IPCBLOCKS_ITEMTABLE_H_
