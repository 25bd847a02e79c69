/*
 * Converts FIFO elements and status records to framed messages and back, decides what a receiver
 * does with the next FIFO message, and splits an MQTT address into its parts. Both encoders build
 * on Header and append the payload; Parse checks the same layout and yields a view into the
 * caller's bytes. Order then takes the stream, sequence and count of a parsed FIFO message and
 * relies on Parse having refused a sequence overflow. Progress lives in the caller's Ordering, so
 * nothing is remembered here between calls.
 */
#include "bridge/wire.h"

#include <cstring>
#include <limits>

namespace ipcb {
namespace bridge {
namespace {

uint16_t Get16(unsigned char const* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Get32(unsigned char const* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Get64(unsigned char const* p) { return Get32(p) | uint64_t{Get32(p + 4)} << 32; }

void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Leaves the payload bytes zeroed for the caller to fill. The meaning of `a` and `b` depends on
// the kind: size and count for a FIFO, size and structure type for a status record.
std::vector<unsigned char> Header(Kind kind, uint32_t a, uint32_t b, uint64_t stream,
                                  uint64_t sequence, size_t payload) {
  std::vector<unsigned char> m(kHeaderSize + payload);
  Put32(&m[0], kMagic);
  Put16(&m[4], kVersion);
  Put16(&m[6], static_cast<uint16_t>(kind));
  Put32(&m[8], a);
  Put32(&m[12], b);
  Put64(&m[16], stream);
  Put64(&m[24], sequence);
  return m;
}

}  // namespace

bool Parse(unsigned char const* bytes, size_t n, Message* out, std::string* why) {
  // Must come first: the reads below use fixed offsets up to byte 31 without further checks.
  if (bytes == nullptr || n < kHeaderSize) {
    *why = "truncated: " + std::to_string(n) + " bytes, a header is " + std::to_string(kHeaderSize);
    return false;
  }
  if (Get32(bytes) != kMagic) {
    *why = "not a bridge message (wrong magic)";
    return false;
  }
  uint16_t const version = Get16(bytes + 4);
  if (version != kVersion) {
    *why = "version " + std::to_string(version) + ", this bridge reads " + std::to_string(kVersion);
    return false;
  }
  uint16_t const kind = Get16(bytes + 6);
  // Filled locally and copied to *out at the end, so a refused message leaves *out untouched.
  Message m;
  uint32_t const a = Get32(bytes + 8);
  uint32_t const b = Get32(bytes + 12);
  m.stream = Get64(bytes + 16);
  m.sequence = Get64(bytes + 24);
  m.payload = bytes + kHeaderSize;
  size_t const payload = n - kHeaderSize;
  if (payload > kMaxPayload) {
    *why = "too long: " + std::to_string(payload) + " bytes of payload";
    return false;
  }
  // The raw number is compared, not cast to Kind first, so an unknown value reaches the final
  // else.
  if (kind == static_cast<uint16_t>(Kind::kFifo)) {
    m.kind = Kind::kFifo;
    m.size = a;
    m.count = b;
    if (a == 0 || b == 0) {
      *why = "element size and count must be above 0";
      return false;
    }
    // Both are below 2^32, so the product fits 64 bits.
    if (uint64_t{a} * b != payload) {
      *why = std::to_string(b) + " elements of " + std::to_string(a) + " bytes in " +
             std::to_string(payload) + " bytes of payload";
      return false;
    }
    // Keeps sequence + count within 64 bits, which Order needs for its end position.
    if (m.sequence > std::numeric_limits<uint64_t>::max() - b) {
      *why = "sequence number overflows";
      return false;
    }
  } else if (kind == static_cast<uint16_t>(Kind::kStatus)) {
    m.kind = Kind::kStatus;
    m.size = a;
    m.count = 1;
    m.struct_type = b;
    // A status record may be empty: size 0 with no payload passes, unlike a FIFO message.
    if (a != payload) {
      *why = "a record of " + std::to_string(a) + " bytes in " + std::to_string(payload) +
             " bytes of payload";
      return false;
    }
  } else {
    *why = "unknown kind " + std::to_string(kind);
    return false;
  }
  *out = m;
  return true;
}

std::vector<unsigned char> EncodeFifo(uint32_t size, uint32_t count, uint64_t stream,
                                      uint64_t first, unsigned char const* elements) {
  size_t const bytes = size_t{size} * count;
  std::vector<unsigned char> m = Header(Kind::kFifo, size, count, stream, first, bytes);
  // With no payload the buffer ends at the header, so &m[kHeaderSize] would index past its last
  // element.
  if (bytes) std::memcpy(&m[kHeaderSize], elements, bytes);
  return m;
}

std::vector<unsigned char> EncodeStatus(uint32_t struct_type, uint64_t stream, uint64_t sequence,
                                        unsigned char const* record, uint32_t size) {
  std::vector<unsigned char> m = Header(Kind::kStatus, size, struct_type, stream, sequence, size);
  if (size) std::memcpy(&m[kHeaderSize], record, size);
  return m;
}

Verdict Order(Ordering* o, uint64_t stream, uint64_t first, uint32_t count) {
  Verdict v;
  uint64_t const end = first + count;  // Parse refused an overflow
  // A stale message returns before *o is touched, so a late one from an earlier run cannot move
  // the position.
  if (o->stream != 0 && stream < o->stream) {
    v.what = Verdict::kStale;
    return v;
  }
  // A new stream has no earlier position to compare with, so its first message is delivered whole
  // and reports no gap, whatever its sequence. `restart` stays false for the very first stream.
  if (o->stream == 0 || stream > o->stream) {
    v.restart = o->stream != 0;
    o->stream = stream;
    o->next = end;
    return v;
  }
  // With next = 10, elements 6 to 9 (first 6, count 4) end at 10 and are a duplicate.
  if (end <= o->next) {
    v.what = Verdict::kDuplicate;
    return v;
  }
  // With next = 10, first = 8 and count = 5, skip is 2 and next becomes 13; first = 12 would give
  // a gap of 2 instead. The cast is lossless because end > next makes the skip smaller than count.
  if (first < o->next) {
    v.skip = static_cast<uint32_t>(o->next - first);
  } else {
    v.gap = first - o->next;
  }
  o->next = end;
  return v;
}

bool ParseUrl(std::string const& url, Endpoint* out, std::string* why) {
  Endpoint e;
  std::string rest;
  if (url.compare(0, 7, "mqtt://") == 0) {
    rest = url.substr(7);
    e.port = 1883;
  } else if (url.compare(0, 8, "mqtts://") == 0) {
    rest = url.substr(8);
    e.tls = true;
    e.port = 8883;
  } else {
    *why = "\"" + url + "\": not mqtt://HOST[:PORT]/TOPIC or mqtts://...";
    return false;
  }
  size_t const slash = rest.find('/');
  // Refuses "host/" as well as "host", since both leave the topic empty.
  if (slash == std::string::npos || slash + 1 >= rest.size()) {
    *why = "\"" + url + "\": no topic after the host";
    return false;
  }
  std::string authority = rest.substr(0, slash);
  e.topic = rest.substr(slash + 1);
  if (e.topic.find_first_of("+#") != std::string::npos) {
    *why = "\"" + url + "\": the topic may not hold a wildcard (+ or #)";
    return false;
  }
  std::string port;
  // Brackets keep the colons of an IPv6 address apart from the port's colon; without them the host
  // ends at the first colon.
  if (!authority.empty() && authority[0] == '[') {
    size_t const close = authority.find(']');
    if (close == std::string::npos) {
      *why = "\"" + url + "\": unclosed [ in the host";
      return false;
    }
    e.host = authority.substr(1, close - 1);
    std::string const after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *why = "\"" + url + "\": unexpected text after the host";
        return false;
      }
      port = after.substr(1);
      if (port.empty()) {
        *why = "\"" + url + "\": empty port";
        return false;
      }
    }
  } else {
    size_t const colon = authority.find(':');
    e.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) {
        *why = "\"" + url + "\": empty port";
        return false;
      }
    }
  }
  if (e.host.empty() || e.host.find('@') != std::string::npos) {
    *why = "\"" + url + "\": no host (a user name goes in --user, never in the address)";
    return false;
  }
  if (!port.empty()) {
    uint32_t p = 0;
    for (char c : port) {
      // Testing p before the multiplication bounds it at 65535 * 10 + 9, so a long digit string
      // cannot wrap. "65536" gets through the loop and is caught by the check after it.
      if (c < '0' || c > '9' || p > 65535) {
        *why = "\"" + url + "\": bad port \"" + port + "\"";
        return false;
      }
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p == 0 || p > 65535) {
      *why = "\"" + url + "\": bad port \"" + port + "\"";
      return false;
    }
    e.port = static_cast<uint16_t>(p);
  }
  *out = e;
  return true;
}

}  // namespace bridge
}  // namespace ipcb
