// Test support: every test program runs in a namespace root of its own (Linux).
//
// The layer keeps its named objects under IPCBLOCKS_SHM_ROOT (else /dev/shm), where the user's
// own programs keep theirs. A test that used that root could open, fill, sweep or remove the
// user's objects, and tests running in parallel would see each other's; so a test program makes
// a fresh directory first thing, points IPCBLOCKS_SHM_ROOT at it whatever the variable said,
// and removes it with everything in it at exit. The children it starts inherit the variable,
// and so share its root.
#ifndef IPCBLOCKS_TESTS_SUPPORT_PRIVATE_ROOT_H_
#define IPCBLOCKS_TESTS_SUPPORT_PRIVATE_ROOT_H_

#include <string>

namespace ipcb {
namespace test {

// Makes the root (a mkdtemp directory under /dev/shm, else under $TMPDIR or /tmp), sets
// IPCBLOCKS_SHM_ROOT to it and registers its removal at exit. Call it in main() before the
// first call into the layer, in the test program's own process only: never in a child role,
// which must keep the root it inherited. Aborts when no directory can be made: running in the
// user's root instead is what this exists to prevent. Windows keeps no root: does nothing.
void UsePrivateRoot();

// The directory UsePrivateRoot made; empty before, in a child role and on Windows.
std::string const& PrivateRoot();

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_SUPPORT_PRIVATE_ROOT_H_
