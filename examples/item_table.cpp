// An item table edited by several processes. Start the owner, then two editors, with the same
// name:
//
//   example_item_table owner counters 2 1000     # expects 2 editors of 1000 rounds each
//   example_item_table editor counters 1000
//   example_item_table editor counters 1000
//
// The owner creates a table of fixed-size records and adds one counter. Each editor opens the
// table and increments the counter: read, add one, write back. Each item operation locks the
// table by itself, but a read-modify-write is three steps, so the editor holds the table's
// lock around them with Lock/Unlock (the lock is re-entrant: the operations inside take it
// again). Without that, two editors would read the same value and one increment would be lost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "ipcblocks/itemtable.h"

namespace {

struct Counter {
  char name[12];
  unsigned int value;
};
unsigned long const kCounterType = 7;  // a tag of our choosing, stored in the table
unsigned long const kSlots = 8;
unsigned long const kTimeoutMs = 5000;

// The position of the counter called `name`, or kSlots when there is none.
unsigned long Find(CXSharedMemObject& table, char const* name, Counter* out) {
  for (unsigned long pos = 0; pos < table.GetMaxItems(); ++pos) {
    if (table.GetItem(pos, out) && std::strcmp(out->name, name) == 0) return pos;
  }
  return kSlots;
}

int Owner(char* name, unsigned int editors, unsigned int rounds) {
  unsigned long rc = 0;
  CXSharedMemObject table(name, kTimeoutMs, kCounterType, kSlots, sizeof(Counter), &rc);
  if (rc != CXSharedMemObject::SMO_ERR_OK) {
    std::fprintf(stderr, "owner: cannot create \"%s\": %s\n", name, table.GetErrorString(rc));
    return 1;
  }
  Counter hits = {"hits", 0};
  unsigned long pos = 0;
  table.AddItem(&hits, &pos);
  std::printf("owner: table \"%s\" with %lu slots, counter at position %lu\n", name,
              table.GetMaxItems(), pos);
  unsigned int const expected = editors * rounds;
  for (int i = 0; i < 3000 && hits.value < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    table.GetItem(pos, &hits);
  }
  std::printf("owner: counter is %u, expected %u\n", hits.value, expected);
  return hits.value == expected ? 0 : 1;
}

int Editor(char* name, unsigned int rounds) {
  // The owner may not have created the table yet: try again a while.
  unsigned long rc = CXSharedMemObject::SMO_ERR_DONT_EXIST;
  std::unique_ptr<CXSharedMemObject> table;
  for (int i = 0; i < 200 && rc != CXSharedMemObject::SMO_ERR_OK; ++i) {
    table.reset(new CXSharedMemObject(name, kTimeoutMs, &rc));
    if (rc != CXSharedMemObject::SMO_ERR_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Counter c = {"", 0};
  unsigned long pos = kSlots;
  for (int i = 0; rc == CXSharedMemObject::SMO_ERR_OK && i < 200 && pos == kSlots; ++i) {
    pos = Find(*table, "hits", &c);
    if (pos == kSlots) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != CXSharedMemObject::SMO_ERR_OK || pos == kSlots) {
    std::fprintf(stderr, "editor: no counter in \"%s\"\n", name);
    return 1;
  }
  for (unsigned int i = 0; i < rounds; ++i) {
    if (!table->Lock()) {
      char text[128];
      table->GetLastError(text, sizeof text);
      std::fprintf(stderr, "editor: Lock failed: %s\n", text);
      return 1;
    }
    table->GetItem(pos, &c);  // these three steps run as one: nobody else holds the lock
    ++c.value;
    table->SetItem(&c, pos);
    table->Unlock();
  }
  std::printf("editor: %u increments done\n", rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "owner") == 0) {
    return Owner(argv[2], static_cast<unsigned int>(std::atoi(argv[3])),
                 static_cast<unsigned int>(std::atoi(argv[4])));
  }
  if (argc == 4 && std::strcmp(argv[1], "editor") == 0) {
    return Editor(argv[2], static_cast<unsigned int>(std::atoi(argv[3])));
  }
  std::fprintf(stderr, "usage: %s owner NAME EDITORS ROUNDS | editor NAME ROUNDS\n", argv[0]);
  return 2;
}
