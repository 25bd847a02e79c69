// The bridge's message format and its parser: pure functions over bytes, no I/O, no MQTT.
//
// Every message starts with a 32-byte header, all fields little-endian (docs/bridge.md):
//
//   offset  size  field
//   0       4     magic "IPCB" (bytes 49 50 43 42)
//   4       2     version, 1
//   6       2     kind: 1 FIFO elements, 2 status record
//   8       4     FIFO: element size (> 0)        status: record size
//   12      4     FIFO: element count (> 0)       status: structure type
//   16      8     stream: the sending bridge's run, its start time in microseconds since the
//                 Unix epoch; a later run of the sender has a greater stream
//   24      8     FIFO: sequence number of the first element (the next message of the stream
//                 starts at first + count)        status: sequence number of the record
//   32            FIFO: count * element size bytes of elements, oldest first
//                 status: record size bytes
//
// The payload length must be exactly header + payload: a message that is shorter, longer, of
// another magic, version or kind, or whose count * size overflows, is refused.
#ifndef IPCBLOCKS_TOOLS_BRIDGE_WIRE_H_
#define IPCBLOCKS_TOOLS_BRIDGE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ipcb {
namespace bridge {

constexpr uint32_t kMagic = 0x42435049u;  // "IPCB" read as a little-endian word
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
enum class Kind : uint16_t { kFifo = 1, kStatus = 2 };
// The largest message this bridge sends or accepts: 1 MiB of payload after the header.
constexpr size_t kMaxPayload = size_t{1} << 20;

struct Message {
  Kind kind = Kind::kFifo;
  uint32_t size = 0;         // element size, or status record size
  uint32_t count = 0;        // FIFO: elements; status: 1
  uint32_t struct_type = 0;  // status only
  uint64_t stream = 0;
  uint64_t sequence = 0;                   // FIFO: of the first element
  unsigned char const* payload = nullptr;  // into the parsed bytes; count * size bytes
};

// Parses `n` bytes. True with *out filled (its payload points into `bytes`), or false with
// *why saying what does not fit. Never reads outside [bytes, bytes + n).
bool Parse(unsigned char const* bytes, size_t n, Message* out, std::string* why);

// The bytes of a FIFO message of `count` elements of `size` bytes each, at `elements`.
std::vector<unsigned char> EncodeFifo(uint32_t size, uint32_t count, uint64_t stream,
                                      uint64_t first, unsigned char const* elements);
// The bytes of a status message.
std::vector<unsigned char> EncodeStatus(uint32_t struct_type, uint64_t stream, uint64_t sequence,
                                        unsigned char const* record, uint32_t size);

// What a receiver makes of the next FIFO message of a stream, given what it delivered so far.
struct Ordering {
  uint64_t stream = 0;  // the stream followed; 0 before the first message
  uint64_t next = 0;    // the sequence number expected next
};
struct Verdict {
  enum What { kDeliver, kDuplicate, kStale } what = kDeliver;
  uint32_t skip = 0;     // leading elements already delivered (a partly repeated message)
  uint64_t gap = 0;      // elements missing before this message (lost on the way)
  bool restart = false;  // a new run of the sender: its first message
};
// Decides about a FIFO message of `count` elements starting at `first` in `stream`, and
// advances *o when it is delivered (in whole or in part). A stream older than the one followed
// is stale; within the stream, a message wholly before `next` is a duplicate.
Verdict Order(Ordering* o, uint64_t stream, uint64_t first, uint32_t count);

// An MQTT address: mqtt://HOST[:PORT]/TOPIC or mqtts://HOST[:PORT]/TOPIC (default ports 1883
// and 8883). The topic is everything after the first '/' following the host; it may hold '/'
// but no wildcard ('+', '#') and may not be empty. HOST may be a bracketed IPv6 address.
struct Endpoint {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string topic;
};
bool ParseUrl(std::string const& url, Endpoint* out, std::string* why);

}  // namespace bridge
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_BRIDGE_WIRE_H_
