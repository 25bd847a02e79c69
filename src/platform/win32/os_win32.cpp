// The kernel-object layer on Windows: each call forwards to the Win32 function it is named
// after. The only additions are the fault seam of test builds and the mapping of our handle
// type onto HANDLE.
#include "ipcblocks/os.h"

#include "platform/fault.h"
#include "platform/win32/windows_wrapper.h"

namespace ipcb {
namespace os {
namespace {

HANDLE ToWin(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromWin(HANDLE h) { return reinterpret_cast<Handle>(h); }

// True (with the last error set) when the test seam makes this call fail.
bool Injected(fault::Call call) {
  uint32_t error = 0;
  if (!fault::Hit(call, &error)) return false;
  ::SetLastError(error);
  return true;
}

char const* NameOrNull(char const* name) { return (name && *name) ? name : nullptr; }

}  // namespace

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

Handle CreateMutexObject(char const* name, bool initial_owner) {
  if (Injected(fault::Call::kCreateMutex)) return nullptr;
  return FromWin(::CreateMutexA(nullptr, initial_owner ? TRUE : FALSE, NameOrNull(name)));
}

Handle OpenMutexObject(char const* name) {
  if (Injected(fault::Call::kOpenMutex)) return nullptr;
  return FromWin(::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name));
}

bool ReleaseMutexObject(Handle mutex) {
  if (Injected(fault::Call::kReleaseMutex)) return false;
  return ::ReleaseMutex(ToWin(mutex)) != FALSE;
}

Handle CreateSemaphoreObject(char const* name, int32_t initial, int32_t maximum) {
  if (Injected(fault::Call::kCreateSemaphore)) return nullptr;
  return FromWin(::CreateSemaphoreA(nullptr, initial, maximum, NameOrNull(name)));
}

Handle OpenSemaphoreObject(char const* name) {
  if (Injected(fault::Call::kOpenSemaphore)) return nullptr;
  return FromWin(::OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name));
}

bool ReleaseSemaphoreObject(Handle semaphore, int32_t count, int32_t* previous) {
  if (Injected(fault::Call::kReleaseSemaphore)) return false;
  LONG prev = 0;
  if (!::ReleaseSemaphore(ToWin(semaphore), count, previous ? &prev : nullptr)) return false;
  if (previous) *previous = static_cast<int32_t>(prev);
  return true;
}

Handle CreateEventObject(char const* name, bool manual_reset, bool initial_state) {
  if (Injected(fault::Call::kCreateEvent)) return nullptr;
  return FromWin(::CreateEventA(nullptr, manual_reset ? TRUE : FALSE, initial_state ? TRUE : FALSE,
                                NameOrNull(name)));
}

Handle OpenEventObject(char const* name) {
  if (Injected(fault::Call::kOpenEvent)) return nullptr;
  return FromWin(::OpenEventA(EVENT_ALL_ACCESS, FALSE, name));
}

bool SetEventObject(Handle event) {
  if (Injected(fault::Call::kSetEvent)) return false;
  return ::SetEvent(ToWin(event)) != FALSE;
}

bool ResetEventObject(Handle event) {
  if (Injected(fault::Call::kResetEvent)) return false;
  return ::ResetEvent(ToWin(event)) != FALSE;
}

Handle CreateMappingObject(char const* name, uint32_t size) {
  if (Injected(fault::Call::kCreateMapping)) return nullptr;
  return FromWin(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                      NameOrNull(name)));
}

Handle OpenMappingObject(char const* name, uint32_t access) {
  if (Injected(fault::Call::kOpenMapping)) return nullptr;
  return FromWin(::OpenFileMappingA(access, FALSE, name));
}

void* MapView(Handle mapping, uint32_t access) {
  if (Injected(fault::Call::kMapView)) return nullptr;
  return ::MapViewOfFile(ToWin(mapping), access, 0, 0, 0);
}

bool UnmapView(void const* view) {
  if (Injected(fault::Call::kUnmapView)) return false;
  if (::UnmapViewOfFile(view)) return true;
  // Win32 says ERROR_INVALID_ADDRESS (487) for an address that is not a view; the layer has one
  // answer for that on both builds.
  if (::GetLastError() == ERROR_INVALID_ADDRESS) ::SetLastError(kErrorInvalidParameter);
  return false;
}

size_t ViewSize(void const* view) {
  if (!view) return 0;
  MEMORY_BASIC_INFORMATION info;
  if (::VirtualQuery(view, &info, sizeof info) != sizeof info) return 0;
  // An address inside a view is not a view: only its start counts.
  if (info.Type != MEM_MAPPED || info.AllocationBase != view || info.BaseAddress != view) return 0;
  return info.RegionSize;
}

uint32_t WaitForObject(Handle object, uint32_t timeout_ms) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  return ::WaitForSingleObject(ToWin(object), timeout_ms);
}

bool CloseObject(Handle object) {
  if (Injected(fault::Call::kClose)) return false;
  return ::CloseHandle(ToWin(object)) != FALSE;
}

bool ListObjects(void (*)(ObjectInfo const&, void*), void*) {
  ::SetLastError(kErrorInvalidParameter);
  return false;
}

bool SweepOrphans(uint32_t* removed) {
  if (removed) *removed = 0;
  ::SetLastError(kErrorInvalidParameter);
  return false;
}

}  // namespace os
}  // namespace ipcb
