// The door into an item table (door.h): the table records every code through
// CXSharedMemObject::SetLastError, which tells the thread's current door call here.
#include "door/door.h"

namespace ipcb {
namespace internal {

namespace {
thread_local TableDoor::Call* t_table_call = nullptr;
}  // namespace

TableDoor::Call* TableDoor::Swap(Call* call) {
  Call* const before = t_table_call;
  t_table_call = call;
  return before;
}

void TableDoor::Note(CXSharedMemObject const& table, unsigned long code) {
  Call* const call = t_table_call;
  if (call != nullptr && call->table == &table) call->code = code;
}

}  // namespace internal
}  // namespace ipcb
