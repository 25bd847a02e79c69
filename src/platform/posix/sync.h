// The synchronisation state of mutexes, semaphores and events, shared between processes.
//
// Semaphores and events are 32-bit words changed by CAS loops and slept on with shared (not
// private) futexes; waits use absolute CLOCK_MONOTONIC deadlines and restart after EINTR, so a
// signal or a clock change never shortens them. Mutexes are robust pthread mutexes: when the
// owner dies the kernel hands the mutex to one waiter, which sees EOWNERDEAD.
//
// The functions here know nothing about handles or files: they work on the state in a mapped
// object page (or, for unnamed objects, in a memfd page of this process).
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_

#include <cstdint>

#include "platform/posix/shared_layout.h"

namespace ipcb {
namespace os {
namespace posix {

// This process's identity in mutex owner fields: random, renewed in a forked child.
uint64_t ProcessToken();
void RenewProcessToken();
// A number no other thread of this process has had (thread ids are reused, these are not).
uint64_t ThreadSerial();

void InitSemaphore(SemaphoreState* s, int32_t initial, int32_t maximum);
uint32_t WaitSemaphore(SemaphoreState* s, uint32_t timeout_ms);  // kWaitObject0 / kWaitTimeout
// False (nothing added) when count < 0 or the count would pass the maximum.
bool ReleaseSemaphore(SemaphoreState* s, int32_t count, int32_t* previous);

void InitEvent(EventState* e, bool manual, bool initial);
uint32_t WaitEvent(EventState* e, uint32_t timeout_ms);  // kWaitObject0 / kWaitTimeout / kWaitFailed
void SetEvent(EventState* e);
void ResetEvent(EventState* e);

// Returns 0 or an errno value.
int InitMutex(MutexState* m);

struct MutexWaitResult {
  uint32_t code;        // kWaitObject0, kWaitAbandoned, kWaitTimeout or kWaitFailed
  bool first_level;     // the thread became the owner (not a recursive wait)
  bool inherited;       // ... from a dead thread of this process, whose pin it takes over
};
MutexWaitResult WaitMutex(MutexState* m, uint32_t timeout_ms);

enum class MutexRelease { kNotOwner, kStillOwned, kReleased };
MutexRelease ReleaseMutex(MutexState* m);

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_
