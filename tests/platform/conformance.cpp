#include "platform/conformance.h"

#include <cstdlib>
#include <thread>

namespace ipcb {
namespace test {

char const* KindName(Kind kind) {
  switch (kind) {
    case Kind::kMutex: return "mutex";
    case Kind::kSemaphore: return "semaphore";
    case Kind::kEvent: return "event";
    case Kind::kMapping: return "mapping";
  }
  return "?";
}

Kind KindFromName(std::string const& name) {
  for (Kind k : kAllKinds) {
    if (name == KindName(k)) return k;
  }
  std::abort();
}

os::Handle CreateOf(Kind kind, char const* name) {
  switch (kind) {
    case Kind::kMutex: return os::CreateMutexObject(name, false);
    case Kind::kSemaphore: return os::CreateSemaphoreObject(name, 0, 10);
    case Kind::kEvent: return os::CreateEventObject(name, true, false);
    case Kind::kMapping: return os::CreateMappingObject(name, 4096);
  }
  return nullptr;
}

os::Handle OpenOf(Kind kind, char const* name) {
  switch (kind) {
    case Kind::kMutex: return os::OpenMutexObject(name);
    case Kind::kSemaphore: return os::OpenSemaphoreObject(name);
    case Kind::kEvent: return os::OpenEventObject(name);
    case Kind::kMapping: return os::OpenMappingObject(name, os::kFileMapAllAccess);
  }
  return nullptr;
}

ScopedHandle& ScopedHandle::operator=(ScopedHandle&& o) noexcept {
  if (this != &o) {
    reset(o.h_);
    o.h_ = nullptr;
  }
  return *this;
}

void ScopedHandle::reset(os::Handle h) {
  if (h_) os::CloseObject(h_);
  h_ = h;
}

int32_t SemaphoreCount(os::Handle semaphore) {
  int32_t prev = -1;
  if (!os::ReleaseSemaphoreObject(semaphore, 0, &prev)) return -1;
  return prev;
}

uint32_t TryFromOtherThread(os::Handle mutex) {
  uint32_t result = 0;
  std::thread([&] {
    result = os::WaitForObject(mutex, 0);
    if (result == os::kWaitObject0 || result == os::kWaitAbandoned) os::ReleaseMutexObject(mutex);
  }).join();
  return result;
}

std::string NameOfLength(size_t length, char tag) {
  std::string name = UniqueName("len");
  name += '_';
  while (name.size() < length) name += tag;
  name.resize(length);
  return name;
}

Flag::Flag(std::string name)
    : name_(std::move(name)), h_(os::CreateEventObject(name_.c_str(), true, false)) {}

bool Flag::Wait(uint32_t timeout_ms) {
  return h_ && os::WaitForObject(h_.get(), timeout_ms) == os::kWaitObject0;
}

void Flag::Raise() { os::SetEventObject(h_.get()); }

bool RaiseFlag(std::string const& name) {
  os::Handle h = os::OpenEventObject(name.c_str());
  if (!h) return false;
  bool const ok = os::SetEventObject(h);
  os::CloseObject(h);
  return ok;
}

bool AwaitFlag(std::string const& name, uint32_t timeout_ms) {
  os::Handle h = os::OpenEventObject(name.c_str());
  if (!h) return false;
  bool const ok = os::WaitForObject(h, timeout_ms) == os::kWaitObject0;
  os::CloseObject(h);
  return ok;
}

// Opens <kind> <name> in a child process: exit code 0 when found, else the last error (the
// codes of interest all fit in an exit status).
IPCB_CHILD_ROLE(probe) {
  if (args.size() != 2) return 100;
  os::Handle h = OpenOf(KindFromName(args[0]), args[1].c_str());
  if (!h) {
    uint32_t const e = os::LastError();
    return e > 0 && e < 100 ? static_cast<int>(e) : (e == 206 ? 106 : 101);
  }
  os::CloseObject(h);
  return 0;
}

}  // namespace test
}  // namespace ipcb
