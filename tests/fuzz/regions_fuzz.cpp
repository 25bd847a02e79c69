// The ipcblocks tool's region decoders (tools/regions.h) on arbitrary region bytes. The tool
// views a mapping whole, at least a page. A short input is the start of such a view (zero beyond
// it, as a fresh mapping reads); an input that holds every header is the view itself, so the
// checks meet sizes that are not whole pages and their exact edges. A header that a check
// accepts must describe only bytes of that view: every byte the layout gives its ring, table or
// status is read here, from a block of exactly the view's size, so the sanitizer reports the
// first byte a check let through. The input is also taken as a kernel-object name, for the name
// splitting that `ipcblocks ls` does.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "regions.h"

namespace {

using ipcb::fuzz::Fail;
namespace tool = ipcb::tool;

char const kTarget[] = "regions";
constexpr size_t kPage = 4096;

// Sums bytes so that the reads cannot be optimised away.
unsigned Touch(unsigned char const* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

unsigned Fifo(unsigned char const* view, size_t view_size) {
  tool::FifoWords const h = tool::ReadFifoWords(view);
  if (!tool::CheckFifo(h, view_size).empty()) return 0;
  unsigned char const* area = view + tool::kFifoHeaderSize;
  uint32_t const cap = h.max_elements;
  uint32_t const size = h.size_of_element;
  unsigned sum = Touch(area, size_t{cap} * size);
  // The live elements, oldest first, as `fifo pop` copies them.
  uint32_t const start =
      static_cast<uint32_t>((uint64_t{h.write_index} + cap - h.nb_elements) % cap);
  for (uint32_t i = 0; i < h.nb_elements; ++i) {
    sum += Touch(area + size_t{(start + i) % cap} * size, size);
  }
  sum += Touch(area + size_t{h.write_index} * size, size);  // the slot `fifo push` fills
  return sum;
}

unsigned Table(unsigned char const* view, size_t view_size) {
  tool::TableWords const h = tool::ReadTableWords(view);
  if (!tool::CheckTable(h, view_size).empty()) return 0;
  unsigned char const* slots = view + tool::kTableHeaderSize;
  return Touch(slots, h.max_items) + Touch(slots + h.max_items, size_t{h.max_items} * h.item_size);
}

unsigned Status(unsigned char const* view, size_t view_size) {
  tool::StatusWords const h = tool::ReadStatusWords(view);
  if (!tool::CheckStatus(h, view_size).empty()) return 0;
  if (std::memchr(h.sem_name, 0, sizeof h.sem_name) == nullptr) {
    Fail(kTarget, "an accepted status header has no terminated lock name");
  }
  return Touch(view + tool::kStatusHeaderSize, h.status_size);
}

void Names(std::string const& full) {
  std::string caller;
  tool::Block block;
  tool::Part part;
  tool::SplitName(full, &caller, &block, &part);
  if (block == tool::Block::kNone) {
    if (caller != full || part != tool::Part::kNone)
      Fail(kTarget, "a bare name changed when split");
    return;
  }
  // A name the layer could hold (at most 258 characters derived) is rebuilt from its parts.
  std::string const rebuilt = tool::BlockObjectName(caller, block, part);
  if (full.size() <= 258 && rebuilt != full) {
    Fail(kTarget, "\"" + full + "\" split and rebuilt as \"" + rebuilt + "\"");
  }
  if (rebuilt.size() > 258)
    Fail(kTarget, "a derived name of " + std::to_string(rebuilt.size()) + " characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  size_t const view_size = size >= tool::kStatusHeaderSize ? size : kPage;
  auto view = ipcb::fuzz::Exact(view_size);
  std::memset(view.get(), 0, view_size);
  if (size > 0) std::memcpy(view.get(), data, size);
  volatile unsigned sink =
      Fifo(view.get(), view_size) + Table(view.get(), view_size) + Status(view.get(), view_size);
  (void)sink;
  // Object names are C strings: the layer (and so the tool) never sees past a zero byte.
  char const* const text = reinterpret_cast<char const*>(data);
  Names(std::string(text, strnlen(text, std::min<size_t>(size, 300))));
  return 0;
}
