// The shared regions and kernel-object names of the three blocks, as the tool sees them.
//
// The tool never trusts a region: every header is copied out of the view (memcpy, so a peer
// writing at the same time can at worst give a stale or mixed snapshot, never a fault) and then
// checked against the number of bytes the view really has before any offset derived from it is
// used. A region that fails a check is reported as corrupt with the reason.
//
// The Read* functions copy a whole header: the view must have at least that many bytes, which a
// mapping's view always has (it is whole pages). The Check* functions take the view's real size
// and accept a header only when every byte it describes lies inside it.
#ifndef IPCBLOCKS_TOOLS_REGIONS_H_
#define IPCBLOCKS_TOOLS_REGIONS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ipcb {
namespace tool {

// memcpy for buffers that may be empty: an empty vector's data() may be null, and memcpy
// wants real pointers even for 0 bytes (a 0-slot table, a 0-byte status, --max 0).
inline void CopyBytes(void* to, void const* from, size_t n) {
  if (n != 0) std::memcpy(to, from, n);
}

// The kind of block a kernel-object name belongs to, from its suffix.
enum class Block { kNone, kFifo, kTable, kStatus };

// The part a derived name plays in its block.
// kReaderEvent: a status reader's own event, "<name>_IPCSTATUS_Rd" and 8 hex digits (one per
// waiting reader, so it is never a block's required part).
enum class Part { kNone, kLock, kMapping, kEvent, kRoomEvent, kReaderEvent };

struct Suffix {
  char const* text;
  Block block;
  Part part;
};

extern Suffix const kSuffixes[9];

char const* BlockName(Block block);  // "fifo", "table", "status", "object"

// The caller's name cut to 258 - strlen(suffix) characters, then the suffix: the rule every
// block uses, so that each derived name fits a 260-byte buffer.
std::string DerivedName(std::string const& name, char const* suffix);

// The name of `block`'s object `part` for the caller's name, e.g. Q -> "Q_IPCFIFO_ShareMem".
std::string BlockObjectName(std::string const& name, Block block, Part part);

// Splits a kernel-object name into the caller's name and the block part it plays. A name with
// no known suffix is a bare object: *block = kNone and *caller = the whole name.
void SplitName(std::string const& full, std::string* caller, Block* block, Part* part);
// Whether `full` is a status reader's own event, "<caller>_IPCSTATUS_Rd" and 8 hex digits (its
// serial, which the caller's name alone cannot give back, so SplitName leaves it alone).
bool SplitReaderEvent(std::string const& full, std::string* caller);

// FifoHeader: five little-endian 32-bit words, then the element area.
constexpr size_t kFifoHeaderSize = 20;
struct FifoWords {
  uint32_t write_index;
  uint32_t max_elements;
  uint32_t nb_elements;
  uint32_t size_of_element;
  uint32_t overrun;
};
FifoWords ReadFifoWords(void const* view);
void WriteFifoWords(void* view, FifoWords const& words);
// "" when the ring the header describes lies inside view_size bytes and its indices are in
// range; else the reason it cannot be used.
std::string CheckFifo(FifoWords const& h, uint64_t view_size);

// SharedMemHeader of an item table: six words, then the slot map and the item area.
constexpr size_t kTableHeaderSize = 24;
struct TableWords {
  uint32_t item_type;
  uint32_t number_of_items;
  uint32_t item_size;
  uint32_t max_items;
  uint32_t instance_count;
  uint32_t backup_file;
};
TableWords ReadTableWords(void const* view);
void WriteTableCount(void* view, uint32_t number_of_items);
std::string CheckTable(TableWords const& h, uint64_t view_size);

// StatusHeader: five words and the 260-byte lock name, then the status data.
constexpr size_t kStatusHeaderSize = 280;
constexpr size_t kStatusSemNameOffset = 20;
constexpr size_t kStatusSemNameSize = 260;
struct StatusWords {
  uint32_t struct_type;
  uint32_t number_of_items;
  uint32_t status_size;
  uint32_t max_items;
  uint32_t instance_count;
  char sem_name[kStatusSemNameSize];
};
StatusWords ReadStatusWords(void const* view);
std::string CheckStatus(StatusWords const& h, uint64_t view_size);

}  // namespace tool
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_REGIONS_H_
