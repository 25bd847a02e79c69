// The MQTT bridge's message parser (tools/bridge/wire.h) over arbitrary bytes, as any publisher
// on the broker can send them: an accepted message must describe exactly the bytes it came in,
// encode back to them, and advance the receiver's ordering sanely; the address parser gets the
// same bytes as text.
#include <cstring>
#include <string>

#include "bridge/wire.h"
#include "fuzz_support.h"

namespace {

using ipcb::fuzz::Fail;
char const kTarget[] = "bridge";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  namespace bridge = ipcb::bridge;
  // The exact bytes on the heap, so a read past them is reported.
  auto bytes = ipcb::fuzz::Exact(size);
  if (size) std::memcpy(bytes.get(), data, size);
  bridge::Message m;
  std::string why;
  if (bridge::Parse(bytes.get(), size, &m, &why)) {
    if (m.payload != bytes.get() + bridge::kHeaderSize) Fail(kTarget, "payload not after header");
    size_t const payload = size - bridge::kHeaderSize;
    if (m.kind == bridge::Kind::kFifo) {
      if (m.size == 0 || m.count == 0 || uint64_t{m.size} * m.count != payload) {
        Fail(kTarget, "accepted a FIFO message whose elements do not fill its payload");
      }
      auto const again = bridge::EncodeFifo(m.size, m.count, m.stream, m.sequence, m.payload);
      if (again.size() != size || std::memcmp(again.data(), data, size) != 0) {
        Fail(kTarget, "a FIFO message does not encode back to its bytes");
      }
      // Ordering from a state taken from the message itself: never more skipped than it holds.
      bridge::Ordering o{m.stream, m.sequence + m.count / 2};
      bridge::Verdict const v = bridge::Order(&o, m.stream, m.sequence, m.count);
      if (v.what == bridge::Verdict::kDeliver &&
          (v.skip >= m.count || o.next != m.sequence + m.count)) {
        Fail(kTarget, "ordering skipped a whole message or did not advance to its end");
      }
    } else {
      if (m.size != payload) Fail(kTarget, "accepted a status whose record is not its payload");
      auto const again =
          bridge::EncodeStatus(m.struct_type, m.stream, m.sequence, m.payload, m.size);
      if (again.size() != size || std::memcmp(again.data(), data, size) != 0) {
        Fail(kTarget, "a status message does not encode back to its bytes");
      }
    }
  } else if (why.empty()) {
    Fail(kTarget, "refused without a reason");
  }
  bridge::Endpoint e;
  std::string const url(reinterpret_cast<char const*>(data), size);
  if (bridge::ParseUrl(url, &e, &why)) {
    if (e.host.empty() || e.topic.empty() || e.port == 0 ||
        e.topic.find_first_of("+#") != std::string::npos) {
      Fail(kTarget, "accepted an address without host, port or a plain topic");
    }
  }
  return 0;
}
