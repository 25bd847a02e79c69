// --layout: the fields of a FIFO element, a status record or a table item, for display.
//
// A layout is a comma-separated list of fields, each "[NAME:]TYPE[COUNT]":
//   u8 u16 u32 u64 i8 i16 i32 i64   little-endian integers (as every block stores its words)
//   f32 f64                         IEEE floats, little-endian
//   char[N]                         N bytes of text, shown up to the first zero byte
//   pad[N]                          N bytes skipped (the padding a compiler put between fields)
//   TYPE[N] of a number type        N numbers in a row
// Fields are packed: a C struct's padding must be written as pad[N]. The layout's size must be
// the block's element, record or item size, else the command refuses it.
//   --layout seq:u32,celsius:f32,label:char[16]
#ifndef IPCBLOCKS_TOOLS_LAYOUT_H_
#define IPCBLOCKS_TOOLS_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ipcb {
namespace tool {

struct Field {
  enum Kind { kUnsigned, kSigned, kFloat, kChar, kPad };
  std::string name;  // given, or "f<index>"
  Kind kind;
  size_t width;  // bytes of one value (1 for char and pad)
  size_t count;  // values in a row; 0 when the field is not an array
  size_t size() const { return width * (count ? count : 1); }
};

struct Layout {
  std::string text;  // as given
  std::vector<Field> fields;
  size_t size = 0;
};

// Throws UsageError naming the bad field.
Layout ParseLayout(std::string const& text);

// Throws ToolError when the layout's size is not `size`: "<subject>: --layout u32 is 4 bytes, its
// elements are 8 bytes".
void CheckLayoutSize(Layout const& layout, size_t size, std::string const& subject,
                     char const* unit);

// "seq=1 celsius=21.5 label="abc"" and {"seq": 1, "celsius": 21.5, "label": "abc"}.
// REQUIRES: bytes holds layout.size bytes.
std::string LayoutText(Layout const& layout, unsigned char const* bytes);
nlohmann::json LayoutJson(Layout const& layout, unsigned char const* bytes);

}  // namespace tool
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_LAYOUT_H_
