// Attaches a CIPCCircularFifo to a FIFO whose kernel objects and region a peer made by hand,
// with header words and region size taken from the input, then runs the operations the input
// asks for while the peer rewrites the header and holds or frees the lock in between.
//
// Input: region size (2 bytes), time-out (1), the five header words (20), then operations, one
// byte each followed by their arguments (see the switch).
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ipcblocks/fifo.h"

namespace {

using ipcb::fuzz::Fail;
namespace os = ipcb::os;

char const kTarget[] = "fifo";
constexpr uint32_t kMaxRegion = 16 * 1024 + 20;
constexpr unsigned kMaxBatch = 40;
constexpr int kMaxOps = 64;

// The operations an attached object can run; every one must return without a fault, whatever
// the header says.
void RunOne(CIPCCircularFifo& fifo, unsigned char op, ipcb::fuzz::Input& in) {
  unsigned long const size = fifo.GetSizeOfElement();
  switch (op) {
    case 0: {
      unsigned long const n = in.Byte() % kMaxBatch;
      auto elements = ipcb::fuzz::Exact(n * size, &in);
      fifo.Push(elements.get(), n);
      break;
    }
    case 1: {
      unsigned long const max = in.Byte() % kMaxBatch;
      auto buffer = ipcb::fuzz::Exact(max * size);
      unsigned long got = 0xDEAD;
      fifo.Pop(buffer.get(), max, &got);
      if (got > max)
        Fail(kTarget,
             "Pop delivered " + std::to_string(got) + " of at most " + std::to_string(max));
      break;
    }
    case 2: {
      unsigned long n = 0;
      fifo.GetNbElements(&n);
      break;
    }
    case 3:
      fifo.Reset();
      break;
    case 4:
      fifo.WaitForData(0);
      break;
    case 5: {
      char text[64];
      unsigned long const len = in.Byte() % sizeof text;
      std::memset(text, 'x', sizeof text);
      unsigned long const code = fifo.GetLastError(text, len);
      if (len > 0 && CCircularFifo::GetErrorString(code) && text[len - 1] != 0) {
        Fail(kTarget, "GetLastError left its text unterminated");
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  ipcb::fuzz::SetUp();
  ipcb::fuzz::Input in(data, size);
  std::string const name = ipcb::fuzz::UniqueName();
  uint32_t const region = 1 + in.Half() % kMaxRegion;
  unsigned long const timeout = in.Byte() & 1;
  {
    ipcb::fuzz::PeerObjects peer;
    os::Handle const sem = peer.SemaphoreBlock(kTarget, name, "_IPCFIFO", false, region);
    unsigned char* const view = peer.view();
    for (size_t i = 0; i < 5; ++i) ipcb::fuzz::PutWord(view, i, in.Word());
    for (size_t i = 20; i < region; ++i) view[i] = static_cast<unsigned char>(i * 31 + 7);
    os::ReleaseSemaphoreObject(sem, 1, nullptr);
    std::vector<char> fifo_name(name.begin(), name.end());
    fifo_name.push_back('\0');

    try {
      CIPCCircularFifo fifo(fifo_name.data(), timeout);
      // After the FIFO, so it is given back before the FIFO's destructor, which waits for the
      // lock without limit, runs (also when an operation throws).
      ipcb::fuzz::PeerLock peer_lock(sem);
      for (int ops = 0; ops < kMaxOps && !in.Empty(); ++ops) {
        unsigned char const op = in.Byte() % 10;
        switch (op) {
          case 6: {  // a peer rewrites a header word while we are attached
            size_t const word = in.Byte() % 5;
            ipcb::fuzz::PutWord(view, word, in.Word());
            break;
          }
          case 7:  // a peer takes or gives back the lock
            peer_lock.Toggle();
            break;
          case 8: {  // a copy shares the object's state and goes away again
            CIPCCircularFifo copy(fifo);
            RunOne(copy, in.Byte() % 6, in);
            break;
          }
          case 9: {  // a second object attaches to the region as it is now
            try {
              CIPCCircularFifo other(fifo_name.data(), timeout);
              RunOne(other, in.Byte() % 6, in);
              peer_lock.Release();  // `other` is its own last holder
            } catch (unsigned long) {
            }
            break;
          }
          default:
            RunOne(fifo, op, in);
            break;
        }
      }
    } catch (unsigned long) {
      // Refusing a header is the opener's right; only faults are findings.
    }
  }
  ipcb::fuzz::ExpectNamespaceEmpty(kTarget);
  return 0;
}
