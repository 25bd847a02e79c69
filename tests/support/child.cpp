/*
 * Runs parts of a test in separate processes by starting the test program again with --child=ROLE.
 * Static registrars fill a name-to-function table before main(), where RunChildRoleFromArgs finds
 * the role in the child. The parent spawns and waits through proc::Child, and the role's return
 * value comes back as the exit code.
 */
#include "support/child.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

namespace ipcb {
namespace test {
namespace {

// A function-local static, so the table exists whichever source file's registrar runs first during
// static initialization.
std::map<std::string, RoleFn>& Roles() {
  static std::map<std::string, RoleFn> roles;
  return roles;
}

}  // namespace

RoleRegistrar::RoleRegistrar(char const* name, RoleFn fn) { Roles()[name] = fn; }

proc::Child SpawnRole(std::string const& role, std::vector<std::string> const& args) {
  std::vector<std::string> all;
  all.push_back("--child=" + role);
  all.insert(all.end(), args.begin(), args.end());
  // A process start can fail for a moment on a loaded machine (seen under 64-bit Wine): that is
  // the test machine's trouble, not the blocks', so it is tried again, and said.
  proc::Child child = proc::Spawn(proc::SelfPath(), all);
  for (int attempt = 1; attempt < 5 && !child.valid(); ++attempt) {
    std::fprintf(stderr, "child %s did not start; trying again\n", role.c_str());
    proc::SleepMs(200);
    child = proc::Spawn(proc::SelfPath(), all);
  }
  return child;
}

int WaitExit(proc::Child& child, uint32_t timeout_ms) {
  // A child that never started gives -2, distinct from the -1 of a timeout.
  if (!child.valid()) return -2;
  int code = 0;
  if (child.Wait(timeout_ms, &code)) return code;
  child.Kill();
  return -1;
}

int RunRole(std::string const& role, std::vector<std::string> const& args, uint32_t timeout_ms) {
  proc::Child child = SpawnRole(role, args);
  return WaitExit(child, timeout_ms);
}

std::string UniqueName(char const* tag) {
  static std::atomic<unsigned> counter{0};
  char buf[96];
  // The buffer holds 95 characters; a long tag loses its end, while the pid and counter before it
  // stay whole.
  std::snprintf(buf, sizeof buf, "ipcbt_%u_%u_%s", proc::CurrentProcessId(), counter.fetch_add(1),
                tag);
  return buf;
}

bool RunChildRoleFromArgs(int argc, char** argv, int* exit_code) {
  if (argc < 2 || std::strncmp(argv[1], "--child=", 8) != 0) return false;
  std::string const role = argv[1] + 8;
  auto it = Roles().find(role);
  if (it == Roles().end()) {
    std::fprintf(stderr, "unknown child role '%s'\n", role.c_str());
    *exit_code = 99;
    return true;
  }
  // "--child=" is argv[1], so the role's own arguments begin at argv[2].
  std::vector<std::string> args(argv + 2, argv + argc);
  *exit_code = it->second(args);
  return true;
}

}  // namespace test
}  // namespace ipcb
