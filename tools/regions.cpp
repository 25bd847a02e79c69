/*
 * Translates between callers' names and the names of the blocks' kernel objects, and copies,
 * checks and patches the headers at the start of the blocks' regions. One suffix table drives the
 * name functions in both directions, except for reader events, which are parsed separately. For a
 * region, a Read function turns the view into a plain struct, and the matching Check function then
 * judges that struct against the view size, returning an empty string or the first reason for
 * rejection. Nothing here takes a lock or keeps state between calls.
 */
#include "regions.h"

#include <cstddef>
#include <cstring>

#include "common/names.h"
#include "ipcblocks/fifo.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/status.h"

namespace ipcb {
namespace tool {

// The tool reads the regions word by word; these tie its offsets to the blocks' own structs.
static_assert(kFifoHeaderSize == sizeof(FifoHeader), "FifoHeader");
static_assert(offsetof(FifoHeader, dwWriteIndex) == 0 && offsetof(FifoHeader, dwMaxElements) == 4 &&
                  offsetof(FifoHeader, dwNbElements) == 8 &&
                  offsetof(FifoHeader, dwSizeOfElement) == 12 &&
                  offsetof(FifoHeader, dwOverrun) == 16,
              "FifoWords order");
static_assert(kTableHeaderSize == sizeof(SharedMemHeader), "SharedMemHeader");
static_assert(offsetof(SharedMemHeader, dwItemType) == 0 &&
                  offsetof(SharedMemHeader, dwNumberOfItems) == 4 &&
                  offsetof(SharedMemHeader, dwItemSize) == 8 &&
                  offsetof(SharedMemHeader, dwMaxItems) == 12 &&
                  offsetof(SharedMemHeader, dwInstanceCount) == 16 &&
                  offsetof(SharedMemHeader, dwBackupFile) == 20,
              "TableWords order");
static_assert(kStatusHeaderSize == sizeof(StatusHeader), "StatusHeader");
static_assert(kStatusSemNameOffset == offsetof(StatusHeader, szSemName) &&
                  kStatusSemNameSize == sizeof(StatusHeader::szSemName),
              "StatusHeader name");
static_assert(offsetof(StatusHeader, dwStructType) == 0 &&
                  offsetof(StatusHeader, dwNumberOfItems) == 4 &&
                  offsetof(StatusHeader, dwStatusSize) == 8 &&
                  offsetof(StatusHeader, dwMaxItems) == 12 &&
                  offsetof(StatusHeader, dwInstanceCount) == 16,
              "StatusWords order");

// The tool may be of the other bitness than the blocks' writers: its words are fixed-width and
// unpadded, so a 32-bit and a 64-bit tool read the same header bytes.
static_assert(sizeof(FifoWords) == kFifoHeaderSize && sizeof(TableWords) == kTableHeaderSize &&
                  sizeof(StatusWords) == kStatusHeaderSize,
              "the tool's copies of the headers have no padding");
static_assert(offsetof(StatusWords, sem_name) == kStatusSemNameOffset, "StatusWords name");
static_assert(kStatusHeaderSize % 8 == 0, "the status data starts 8-aligned");

// No suffix is the tail of another, so at most one row can match a name and the row order does not
// matter. A new row needs the array size changed here and in the header.
Suffix const kSuffixes[9] = {
    {"_IPCFIFO_Sem", Block::kFifo, Part::kLock},
    {"_IPCFIFO_ShareMem", Block::kFifo, Part::kMapping},
    {"_IPCFIFO_EvData", Block::kFifo, Part::kEvent},
    {"_IPCFIFO_EvRoom", Block::kFifo, Part::kRoomEvent},
    {"_SMO_Lock", Block::kTable, Part::kLock},
    {"_SMO_ShareMem", Block::kTable, Part::kMapping},
    {"_IPCSTATUS_Sem", Block::kStatus, Part::kLock},
    {"_IPCSTATUS_ShareMem", Block::kStatus, Part::kMapping},
    {"_IPCSTATUS_EvData", Block::kStatus, Part::kEvent},
};

char const* BlockName(Block block) {
  switch (block) {
    case Block::kFifo:
      return "fifo";
    case Block::kTable:
      return "table";
    case Block::kStatus:
      return "status";
    case Block::kNone:
      break;
  }
  return "object";
}

std::string DerivedName(std::string const& name, char const* suffix) {
  // The blocks' own rule; like them, the tool sees a name only up to its first zero byte.
  char out[common::kNameBuffer];
  common::DeriveName(out, name.c_str(), suffix);
  return out;
}

// A pair without a row gives the name back unchanged: a table has no event, so kTable with kEvent
// yields the bare name.
std::string BlockObjectName(std::string const& name, Block block, Part part) {
  for (Suffix const& s : kSuffixes) {
    if (s.block == block && s.part == part) return DerivedName(name, s.text);
  }
  return name;
}

// The tail is 13 characters of marker plus 8 digits, 21 in all. The length test comes first
// because the later subtractions would wrap on a shorter name; it also refuses an empty caller
// part. Only upper-case hex digits match, and *caller is left untouched on false.
bool SplitReaderEvent(std::string const& full, std::string* caller) {
  static char const kReader[] = "_IPCSTATUS_Rd";
  size_t const reader = sizeof kReader - 1 + 8;
  if (full.size() <= reader ||
      full.compare(full.size() - reader, sizeof kReader - 1, kReader) != 0 ||
      full.find_first_not_of("0123456789ABCDEF", full.size() - 8) != std::string::npos) {
    return false;
  }
  *caller = full.substr(0, full.size() - reader);
  return true;
}

// Undoes BlockObjectName only as far as the name was kept: a caller's name that was cut to fit
// comes back cut. A reader event such as Q_IPCSTATUS_Rd0000001A ends in no table suffix and so
// comes out as kNone with its whole name.
void SplitName(std::string const& full, std::string* caller, Block* block, Part* part) {
  for (Suffix const& s : kSuffixes) {
    size_t const n = std::strlen(s.text);
    // The strict comparison keeps the caller part non-empty: an object named just _SMO_Lock counts
    // as a bare object.
    if (full.size() > n && full.compare(full.size() - n, n, s.text) == 0) {
      *caller = full.substr(0, full.size() - n);
      *block = s.block;
      *part = s.part;
      return;
    }
  }
  *caller = full;
  *block = Block::kNone;
  *part = Part::kNone;
}

namespace {

// The regions are little-endian by definition; decode byte by byte so the reading does not
// depend on the host or on the alignment of the view.
uint32_t Word(unsigned char const* p) {
  // Each byte is widened to uint32_t before its shift, since a byte promoted to int could overflow
  // when shifted by 24. Bytes 14 00 00 00 (hex) give 20.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutWord(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// N is deduced from the destination array, so the copy length cannot differ from the buffer's
// size.
template <size_t N>
void Snapshot(void const* view, unsigned char (&bytes)[N]) {
  std::memcpy(bytes, view, N);
}

std::string Num(uint64_t v) { return std::to_string(v); }

}  // namespace

FifoWords ReadFifoWords(void const* view) {
  unsigned char b[kFifoHeaderSize];
  Snapshot(view, b);
  return FifoWords{Word(b), Word(b + 4), Word(b + 8), Word(b + 12), Word(b + 16)};
}

// Replaces all five words at once, so a caller changing one field also writes back the other four
// as it last read them; a change made by a peer in between would be lost.
void WriteFifoWords(void* view, FifoWords const& w) {
  unsigned char b[kFifoHeaderSize];
  PutWord(b, w.write_index);
  PutWord(b + 4, w.max_elements);
  PutWord(b + 8, w.nb_elements);
  PutWord(b + 12, w.size_of_element);
  PutWord(b + 16, w.overrun);
  std::memcpy(view, b, sizeof b);
}

std::string CheckFifo(FifoWords const& h, uint64_t view_size) {
  if (view_size < kFifoHeaderSize) {
    return "region of " + Num(view_size) + " bytes is smaller than the 20-byte header";
  }
  if (h.max_elements == 0 || h.size_of_element == 0) {
    return "capacity " + Num(h.max_elements) + " x element size " + Num(h.size_of_element) +
           " is an empty ring";
  }
  // Widening first keeps the product exact: two 32-bit factors plus the header still fit in 64
  // bits. Ten elements of 16 bytes give 160, so the view needs at least 180 bytes.
  uint64_t const area = uint64_t{h.max_elements} * h.size_of_element;
  if (area > 0xFFFFFFFFull - kFifoHeaderSize || kFifoHeaderSize + area > view_size) {
    return "capacity " + Num(h.max_elements) + " x element size " + Num(h.size_of_element) +
           " needs " + Num(kFifoHeaderSize + area) + " bytes, the region has " + Num(view_size);
  }
  // The index names a slot, so it must stay below the capacity, while the element count below may
  // equal it when the ring is full.
  if (h.write_index >= h.max_elements) {
    return "write index " + Num(h.write_index) + " is not below the capacity " +
           Num(h.max_elements);
  }
  if (h.nb_elements > h.max_elements) {
    return "element count " + Num(h.nb_elements) + " exceeds the capacity " + Num(h.max_elements);
  }
  if (h.overrun > 1) return "overrun flag " + Num(h.overrun) + " is neither 0 nor 1";
  return "";
}

TableWords ReadTableWords(void const* view) {
  unsigned char b[kTableHeaderSize];
  Snapshot(view, b);
  return TableWords{Word(b), Word(b + 4), Word(b + 8), Word(b + 12), Word(b + 16), Word(b + 20)};
}

// Touches only the four bytes at offset 4, so the other header words keep whatever peers have
// stored there.
void WriteTableCount(void* view, uint32_t number_of_items) {
  unsigned char b[4];
  PutWord(b, number_of_items);
  std::memcpy(static_cast<unsigned char*>(view) + 4, b, sizeof b);
}

std::string CheckTable(TableWords const& h, uint64_t view_size) {
  if (view_size < kTableHeaderSize) {
    return "region of " + Num(view_size) + " bytes is smaller than the 24-byte header";
  }
  // Each slot costs its item bytes plus one byte in the slot map: 10 items of 15 bytes need 24 +
  // 10 x 16 = 184. The item size is widened before the addition, or 0xFFFFFFFF + 1 would wrap to 0
  // and let a huge item pass. A table of 0 slots needs just the header and is accepted.
  uint64_t const need = kTableHeaderSize + uint64_t{h.max_items} * (uint64_t{h.item_size} + 1);
  if (need > 0xFFFFFFFFull || need > view_size) {
    return Num(h.max_items) + " items of " + Num(h.item_size) + " bytes need " + Num(need) +
           " bytes, the region has " + Num(view_size);
  }
  if (h.number_of_items > h.max_items) {
    return "item count " + Num(h.number_of_items) + " exceeds the " + Num(h.max_items) + " slots";
  }
  if (h.backup_file != 0) return "backup-file word " + Num(h.backup_file) + " is not 0";
  return "";
}

StatusWords ReadStatusWords(void const* view) {
  unsigned char b[kStatusHeaderSize];
  Snapshot(view, b);
  StatusWords w{Word(b), Word(b + 4), Word(b + 8), Word(b + 12), Word(b + 16), {}};
  std::memcpy(w.sem_name, b + kStatusSemNameOffset, kStatusSemNameSize);
  return w;
}

std::string CheckStatus(StatusWords const& h, uint64_t view_size) {
  if (view_size < kStatusHeaderSize) {
    return "region of " + Num(view_size) + " bytes is smaller than the 280-byte header";
  }
  // The sum is 64-bit, so a size near 0xFFFFFFFF exceeds the limit below instead of wrapping to a
  // small number. A status of 0 bytes passes.
  uint64_t const need = kStatusHeaderSize + uint64_t{h.status_size};
  if (need > 0xFFFFFFFFull || need > view_size) {
    return "status of " + Num(h.status_size) + " bytes needs " + Num(need) +
           " bytes, the region has " + Num(view_size);
  }
  if (h.number_of_items != 1 || h.max_items != 1) {
    return "item words " + Num(h.number_of_items) + " and " + Num(h.max_items) + " are not 1";
  }
  // A zero in the last byte guarantees that reading the name as a C string ends inside the array,
  // wherever its first zero lies.
  if (h.sem_name[kStatusSemNameSize - 1] != 0) return "lock name is not zero-terminated";
  return "";
}

}  // namespace tool
}  // namespace ipcb
