// Test support: child processes, unique kernel-object names, bounded waits.
//
// A multi-process test runs its own test program again with --child=ROLE; the role is a
// function registered with IPCB_CHILD_ROLE in the same program. No fork, so it works under Wine.
//
//   IPCB_CHILD_ROLE(writer) {           // args: what the parent passed after the role
//     ...; return 0;                    // the child's exit code
//   }
//   auto child = ipcb::test::SpawnRole("writer", {name});
//   EXPECT_EQ(0, ipcb::test::WaitExit(child));
#ifndef IPCBLOCKS_TESTS_SUPPORT_CHILD_H_
#define IPCBLOCKS_TESTS_SUPPORT_CHILD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "proc/process.h"

namespace ipcb {
namespace test {

using RoleFn = int (*)(std::vector<std::string> const& args);

struct RoleRegistrar {
  RoleRegistrar(char const* name, RoleFn fn);
};

#define IPCB_CHILD_ROLE(role)                                                              \
  static int ipcb_child_role_##role(std::vector<std::string> const& args);                 \
  static ::ipcb::test::RoleRegistrar ipcb_child_reg_##role(#role, ipcb_child_role_##role); \
  static int ipcb_child_role_##role(std::vector<std::string> const& args)

// Starts this test program as a child running `role` with `args`.
proc::Child SpawnRole(std::string const& role, std::vector<std::string> const& args = {});

// Waits up to timeout_ms for the child and returns its exit code; kills it and returns -1 when
// it did not end in time.
int WaitExit(proc::Child& child, uint32_t timeout_ms = 60000);

// Spawns a role and waits for it.
int RunRole(std::string const& role, std::vector<std::string> const& args = {},
            uint32_t timeout_ms = 60000);

// A kernel-object name no other test, run or process uses: "ipcbt_<pid>_<n>_<tag>".
std::string UniqueName(char const* tag);

// Polls `condition` until it holds or timeout_ms passed. Returns whether it held.
template <typename F>
bool WaitUntil(F condition, uint32_t timeout_ms = 10000) {
  uint64_t const end = proc::MonotonicMicros() + uint64_t{timeout_ms} * 1000;
  while (!condition()) {
    if (proc::MonotonicMicros() >= end) return false;
    proc::SleepMs(1);
  }
  return true;
}

// Used by main(): runs the role named by --child=ROLE, if any. Returns true and stores the exit
// code when argv asked for a role.
bool RunChildRoleFromArgs(int argc, char** argv, int* exit_code);

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_SUPPORT_CHILD_H_
