// Attaches a CStatus to a status block whose kernel objects and region a peer made by hand, with
// the header and the region size taken from the input, then reads and writes the status while
// the peer rewrites header words (dwStatusSize included) and holds or frees the lock.
//
// Input: region size (2 bytes), time-out (1), the five header words (20), the length of the
// lock name (1) and its bytes, then operations, one byte each followed by their arguments.
#include <cstring>

#include "fuzz_support.h"
#include "ipcblocks/status.h"

namespace {

using ipcb::fuzz::Fail;
namespace os = ipcb::os;

char const kTarget[] = "status";
constexpr uint32_t kMaxRegion = 8192;
constexpr unsigned kMaxLength = 9000;  // past the largest status, to reach the size checks
constexpr int kMaxOps = 64;

void RunOne(CStatus& status, unsigned char op, ipcb::fuzz::Input& in) {
  switch (op) {
    case 0: {
      unsigned long const len = in.Half() % kMaxLength;
      auto data = ipcb::fuzz::Exact(len, &in);
      status.SetStatus(data.get(), len);
      break;
    }
    case 1: {
      unsigned long const len = in.Half() % kMaxLength;
      auto buffer = ipcb::fuzz::Exact(len);
      status.GetStatus(buffer.get(), len);
      break;
    }
    case 2:
      status.GetInstanceCount();
      break;
    case 3:
      status.WaitForNewStatus(0);
      break;
    case 4:
      status.GetStructType();
      break;
    case 5: {
      char text[64];
      unsigned long const len = in.Byte() % sizeof text;
      std::memset(text, 'x', sizeof text);
      unsigned long const code = status.GetLastError(text, len);
      if (len > 0 && status.GetErrorString(code) && text[len - 1] != 0) {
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
    os::Handle const sem = peer.SemaphoreBlock(kTarget, name, "_IPCSTATUS", true, region);
    unsigned char* const view = peer.view();
    size_t const view_size = peer.view_size();
    for (size_t i = 0; i < 5; ++i) ipcb::fuzz::PutWord(view, i, in.Word());
    size_t const name_len = in.Byte();  // below 260: byte 279 stays 0 unless an operation writes it
    for (size_t i = 0; i < name_len; ++i) view[20 + i] = in.Byte();
    for (size_t i = 280; i < region; ++i) view[i] = static_cast<unsigned char>(i * 29 + 3);
    os::ReleaseSemaphoreObject(sem, 1, nullptr);
    std::vector<char> status_name(name.begin(), name.end());
    status_name.push_back('\0');

    unsigned long rc = 0;
    CStatus status(status_name.data(), timeout, &rc);
    ipcb::fuzz::PeerLock peer_lock(sem);
    for (int ops = 0; rc == CStatus::STATUS_ERR_OK && ops < kMaxOps && !in.Empty(); ++ops) {
      unsigned char const op = in.Byte() % 11;
      switch (op) {
        case 6: {  // a peer rewrites a header word while we are attached
          size_t const word = in.Byte() % 5;
          ipcb::fuzz::PutWord(view, word, in.Word());
          break;
        }
        case 7: {  // ... or any byte of the region, the lock name's terminator included
          size_t const at = in.Half() % view_size;
          view[at] = in.Byte();
          break;
        }
        case 8:
          peer_lock.Toggle();
          break;
        case 9: {
          CStatus copy(status);
          RunOne(copy, in.Byte() % 6, in);
          break;
        }
        case 10: {
          unsigned long rc2 = 0;
          CStatus other(status_name.data(), timeout, &rc2);
          RunOne(other, in.Byte() % 6, in);
          break;
        }
        default:
          RunOne(status, op, in);
          break;
      }
    }
    if (rc != CStatus::STATUS_ERR_OK) RunOne(status, in.Byte() % 6, in);  // unattached: must refuse
  }
  ipcb::fuzz::ExpectNamespaceEmpty(kTarget);
  return 0;
}
