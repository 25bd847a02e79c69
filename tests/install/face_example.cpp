// The first example of the README, built against the installed package and by the tests. Kept
// exactly as the README shows it.
// clang-format off
#include <ipcblocks/ipcblocks.hpp>
#include <chrono>
#include <cstdint>
struct Reading { std::uint32_t seq; float celsius; };
int main() {
  using namespace std::chrono_literals;
  std::error_code ec;
  auto out = ipcb::Fifo<Reading>::create("readings", 64, 1s, ec);  // create or open
  if (ec) return 1;
  out.push(Reading{1, 21.5f}, ec);
  auto in = ipcb::Fifo<Reading>::open("readings", 1s, ec);
  Reading batch[16];
  auto r = in.pop(batch, ec);             // r.count == 1, r.lost == 0
  auto wrong = ipcb::Fifo<std::uint16_t>::open("readings", 1s, ec);  // ec set: element size differs
  return (r.count == 1 && ec) ? 0 : 2;
}
