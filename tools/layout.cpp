/*
 * Parses a comma-separated list of typed fields and uses it to decode raw bytes into one line of
 * text or a JSON object. Fields are packed: no offsets are stored and no alignment is added, so
 * both decoders walk the fields in order and add up their sizes, and gaps must be spelled out as
 * pad. Neither decoder knows how many bytes it was given, so a caller runs ParseLayout, then
 * CheckLayoutSize against the real size, and only then decodes. Both read numbers through the same
 * helper and differ only in how they write them.
 */
#include "layout.h"

#include <cstdio>
#include <cstring>

#include "cli.h"

namespace ipcb {
namespace tool {
namespace {

// width is the size of one element in bytes. For char and pad it is 1, so their count is also
// their length in bytes.
struct TypeName {
  char const* text;
  Field::Kind kind;
  size_t width;
};
constexpr TypeName kTypes[] = {
    {"u8", Field::kUnsigned, 1},  {"u16", Field::kUnsigned, 2}, {"u32", Field::kUnsigned, 4},
    {"u64", Field::kUnsigned, 8}, {"i8", Field::kSigned, 1},    {"i16", Field::kSigned, 2},
    {"i32", Field::kSigned, 4},   {"i64", Field::kSigned, 8},   {"f32", Field::kFloat, 4},
    {"f64", Field::kFloat, 8},    {"char", Field::kChar, 1},    {"pad", Field::kPad, 1},
};

// Fields are limited so that a layout's size cannot overflow.
constexpr size_t kMaxCount = 1u << 24;

// Builds the value from the last byte down, so the result depends neither on the host's byte order
// nor on p being aligned: bytes 34 12 (hex) with width 2 give 0x1234.
uint64_t LittleEndian(unsigned char const* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i > 0; --i) v = v << 8 | p[i - 1];
  return v;
}

// Decodes one element of f.width bytes at p. Char and pad fields end in the null default, so the
// callers deal with those kinds before they get here.
nlohmann::json Value(Field const& f, unsigned char const* p) {
  uint64_t const raw = LittleEndian(p, f.width);
  switch (f.kind) {
    case Field::kUnsigned:
      return raw;
    case Field::kSigned: {
      unsigned const bits = static_cast<unsigned>(f.width * 8);
      uint64_t u = raw;
      // Copies the sign bit into the upper bits: for an i8 of 0xFE, raw >> 7 is 1, u becomes
      // 0xFFFFFFFFFFFFFFFE and the result is -2. A 64-bit value needs no extension, and shifting
      // by 64 would be undefined.
      if (bits < 64 && (raw >> (bits - 1)) != 0) u |= ~((uint64_t{1} << bits) - 1);  // extend
      int64_t v;
      std::memcpy(&v, &u, sizeof v);
      return v;
    }
    case Field::kFloat:
      if (f.width == 4) {
        uint32_t const w = static_cast<uint32_t>(raw);
        float x;
        std::memcpy(&x, &w, sizeof x);
        return static_cast<double>(x);
      } else {
        double x;
        std::memcpy(&x, &raw, sizeof x);
        return x;
      }
    default:
      return nullptr;
  }
}

// Floats are not left to dump(), which writes infinities and NaN as null. 9 and 17 significant
// digits are enough to read back the same float or double.
std::string Number(Field const& f, nlohmann::json const& v) {
  if (v.is_null()) return "nan";
  if (f.kind == Field::kFloat) {
    char text[40];
    std::snprintf(text, sizeof text, f.width == 4 ? "%.9g" : "%.17g", v.get<double>());
    return text;
  }
  return v.dump();
}

// A field that is filled to its end needs no terminating zero; otherwise the text stops at the
// first zero and whatever follows it is ignored.
std::string CharText(unsigned char const* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return Text(p, len);
}

}  // namespace

// Example: "id:u8,pad[3],f32" gives id, f1 and f2 with a size of 1 + 3 + 4 = 8. An empty item, as
// after a trailing comma, fails as an unknown type.
Layout ParseLayout(std::string const& text) {
  Layout layout;
  layout.text = text;
  size_t start = 0;
  if (text.empty()) throw UsageError("--layout is empty");
  for (;;) {
    size_t const comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string const given = item;
    Field f{};
    size_t const colon = item.find(':');
    if (colon != std::string::npos) {
      f.name = item.substr(0, colon);
      item = item.substr(colon + 1);
      if (f.name.empty()) throw UsageError("--layout: empty field name in \"" + given + "\"");
    } else {
      // The number is the field's position in the whole list, with named and pad fields counted.
      f.name = "f" + std::to_string(layout.fields.size());
    }
    size_t const bracket = item.find('[');
    std::string const type = item.substr(0, bracket);
    if (bracket != std::string::npos) {
      // At least one character must stand between the brackets: "u8[]" has size 4 and bracket 2,
      // and 4 < 5 refuses it.
      if (item.back() != ']' || item.size() < bracket + 3) {
        throw UsageError("--layout: bad count in \"" + given + "\" (TYPE[N])");
      }
      std::string const digits = item.substr(bracket + 1, item.size() - bracket - 2);
      size_t n = 0;
      for (char c : digits) {
        // Testing n before it grows keeps the product small however many digits follow; the test
        // after the loop catches a last digit that passes the limit.
        if (c < '0' || c > '9' || n > kMaxCount) {
          throw UsageError("--layout: bad count in \"" + given + "\"");
        }
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      if (n == 0 || n > kMaxCount) throw UsageError("--layout: bad count in \"" + given + "\"");
      f.count = n;
    }
    bool known = false;
    for (TypeName const& t : kTypes) {
      if (type == t.text) {
        f.kind = t.kind;
        f.width = t.width;
        known = true;
      }
    }
    if (!known) {
      throw UsageError("--layout: unknown type \"" + type +
                       "\" (u8..u64, i8..i64, f32, f64, char[N], pad[N])");
    }
    // A count of 0 means that no brackets were given, since an explicit [0] was refused above.
    // Numbers may stand alone like that, char and pad may not.
    if ((f.kind == Field::kChar || f.kind == Field::kPad) && f.count == 0) {
      throw UsageError("--layout: " + type + " needs a size: " + type + "[N]");
    }
    layout.size += f.size();
    layout.fields.push_back(f);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return layout;
}

void CheckLayoutSize(Layout const& layout, size_t size, std::string const& subject,
                     char const* unit) {
  // The sizes must be equal; a layout that describes only the first fields has to cover the rest
  // with pad[N].
  if (layout.size == size) return;
  throw ToolError(subject + ": --layout " + layout.text + " is " + std::to_string(layout.size) +
                  " bytes, " + unit + " " + std::to_string(size) + " bytes");
}

std::string LayoutText(Layout const& layout, unsigned char const* bytes) {
  std::string out;
  size_t at = 0;
  for (Field const& f : layout.fields) {
    unsigned char const* p = bytes + at;
    // Advanced before the pad test, because skipped bytes still move the fields behind them.
    at += f.size();
    if (f.kind == Field::kPad) continue;
    // Tests the output and not the index, so a leading pad leaves no stray space.
    if (!out.empty()) out += ' ';
    out += f.name + "=";
    if (f.kind == Field::kChar) {
      out += "\"" + CharText(p, f.count) + "\"";
    } else if (f.count == 0) {
      out += Number(f, Value(f, p));
    } else {
      // Brackets follow the declaration, not the number of values: u8[1] prints as [5], a plain u8
      // as 5.
      out += '[';
      for (size_t i = 0; i < f.count; ++i) {
        if (i) out += ',';
        out += Number(f, Value(f, p + i * f.width));
      }
      out += ']';
    }
  }
  return out;
}

nlohmann::json LayoutJson(Layout const& layout, unsigned char const* bytes) {
  nlohmann::json j = nlohmann::json::object();
  size_t at = 0;
  for (Field const& f : layout.fields) {
    unsigned char const* p = bytes + at;
    at += f.size();
    if (f.kind == Field::kPad) continue;
    if (f.kind == Field::kChar) {
      size_t len = 0;
      while (len < f.count && p[len] != 0) ++len;
      j[f.name] = CharText(p, len);
    } else if (f.count == 0) {
      j[f.name] = Value(f, p);
    } else {
      nlohmann::json a = nlohmann::json::array();
      for (size_t i = 0; i < f.count; ++i) a.push_back(Value(f, p + i * f.width));
      // Fields are keyed by name, so of two fields with the same name the later one remains, while
      // LayoutText shows both.
      j[f.name] = a;
    }
  }
  return j;
}

}  // namespace tool
}  // namespace ipcb
