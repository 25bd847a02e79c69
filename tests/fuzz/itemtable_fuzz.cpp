// Attaches a CXSharedMemObject to an item table whose mutex and region a peer made by hand, with
// the header, the slot map and the region size taken from the input, then runs item operations
// while the peer rewrites header words and slot bytes, and while threads end owning the lock
// (the next Lock repairs the table from a slot map anybody could have written).
//
// Input: region size (2 bytes), time-out (1), the six header words (24), the length of the slot
// map prefix (1) and its bytes, then operations, one byte each followed by their arguments.
#include <cstring>
#include <thread>

#include "fuzz_support.h"
#include "ipcblocks/itemtable.h"

namespace {

using ipcb::fuzz::Fail;
namespace os = ipcb::os;

char const kTarget[] = "itemtable";
constexpr uint32_t kMaxRegion = 8192;
constexpr int kMaxOps = 64;

unsigned long Position(ipcb::fuzz::Input& in) {
  unsigned long const p = in.Byte();
  return p == 0xFF ? in.Word() : p;
}

// Item buffers hold the item size seen when the object attached: a later rewrite of dwItemSize
// by a peer must not make the object read or write more than that.
void RunOne(CXSharedMemObject& table, unsigned long item_size, unsigned char op,
            ipcb::fuzz::Input& in) {
  // A table of no slots fits any region whatever its item size says; its items cannot be handed
  // over, only the operations without one.
  if (item_size > kMaxRegion && op <= 5 && op != 1) op = 6;
  switch (op) {
    case 0: {
      auto item = ipcb::fuzz::Exact(item_size, &in);
      unsigned long pos = 0;
      table.AddItem(item.get(), in.Byte() & 1 ? &pos : nullptr);
      break;
    }
    case 1:
      table.RemoveItem(Position(in));
      break;
    case 2: {
      auto item = ipcb::fuzz::Exact(item_size, &in);
      table.RemoveItem(static_cast<void*>(item.get()));
      break;
    }
    case 3: {
      auto item = ipcb::fuzz::Exact(item_size, &in);
      table.SetItem(item.get(), Position(in));
      break;
    }
    case 4: {
      auto item = ipcb::fuzz::Exact(item_size, &in);
      auto old = ipcb::fuzz::Exact(item_size, &in);
      table.SetItem(item.get(), static_cast<void*>(old.get()));
      break;
    }
    case 5: {
      auto item = ipcb::fuzz::Exact(item_size);
      table.GetItem(Position(in), item.get());
      break;
    }
    case 6:
      table.ResetAll();
      break;
    case 7: {
      table.GetMaxItems();
      table.GetNumberOfItems();
      table.GetItemType();
      table.GetItemSize();
      char text[64];
      unsigned const len = in.Byte() % sizeof text;
      std::memset(text, 'x', sizeof text);
      table.GetErrorString(table.GetLastError(text, len));
      if (len > 0 && text[len - 1] != 0) Fail(kTarget, "GetLastError left its text unterminated");
      table.GetLastErrorString();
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
    os::Handle const mutex = os::CreateMutexObject((name + "_SMO_Lock").c_str(), false);
    bool ok = peer.Hold(mutex) && peer.Map(name + "_SMO_ShareMem", region);
    if (!ok)
      Fail(kTarget, "cannot make the peer's objects, error " + std::to_string(os::LastError()));
    unsigned char* const view = peer.view();
    size_t const view_size = peer.view_size();
    for (size_t i = 0; i < 6; ++i) ipcb::fuzz::PutWord(view, i, in.Word());
    size_t const slots = in.Byte();
    for (size_t i = 0; i < slots; ++i) view[24 + i] = in.Byte();
    std::vector<char> table_name(name.begin(), name.end());
    table_name.push_back('\0');

    unsigned long rc = 0;
    CXSharedMemObject table(table_name.data(), timeout, &rc);
    unsigned long const item_size = table.GetItemSize();
    int held = 0;  // levels of the lock this thread took through Lock
    for (int ops = 0; rc == CXSharedMemObject::SMO_ERR_OK && ops < kMaxOps && !in.Empty(); ++ops) {
      unsigned char const op = in.Byte() % 14;
      switch (op) {
        case 8: {  // a peer rewrites a header word while we are attached
          size_t const word = in.Byte() % 6;
          ipcb::fuzz::PutWord(view, word, in.Word());
          break;
        }
        case 9: {  // ... or a slot byte, or any byte of the region
          size_t const at = in.Half() % view_size;
          view[at] = in.Byte();
          break;
        }
        case 10:
          if (table.Lock()) ++held;
          break;
        case 11:
          if (held > 0 && table.Unlock()) --held;
          break;
        case 12: {  // a thread ends owning the lock: the next Lock gets it abandoned
          std::thread t([mutex] { os::WaitForObject(mutex, 0); });
          t.join();
          break;
        }
        case 13: {
          unsigned char const which = in.Byte();
          if (which & 1) {
            CXSharedMemObject copy(table);
            RunOne(copy, item_size, which / 2 % 8, in);
          } else {
            unsigned long rc2 = 0;
            CXSharedMemObject other(table_name.data(), timeout, &rc2);
            RunOne(other, other.GetItemSize(), which / 2 % 8, in);
          }
          break;
        }
        default:
          RunOne(table, item_size, op, in);
          break;
      }
    }
    while (held-- > 0) table.Unlock();
    if (rc != CXSharedMemObject::SMO_ERR_OK) RunOne(table, item_size, in.Byte() % 8, in);
  }
  ipcb::fuzz::ExpectNamespaceEmpty(kTarget);
  return 0;
}
