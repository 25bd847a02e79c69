// The process and reporting side of the C tests' runner (c_harness.h).
#include "capi/c_harness.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/ipcblocks.h"
#include "proc/process.h"
#include "support/private_root.h"

// Runs a table of C test cases in one process and lets a case start the same executable again in a
// named role. Checks add to one failure counter, and the runner compares it before and after a
// case to decide whether that case passed. A child is a heap object made by the spawn call and
// freed by the wait call, so every started child needs exactly one wait.
struct ipcbt_child {
  ipcb::proc::Child child;
};

namespace {
// A plain int without a lock, so checks belong on the thread that runs the cases. A child process
// counts in its own copy; the parent learns of trouble there from the exit code.
int g_failures = 0;
}

extern "C" void ipcbt_fail(char const* file, int line, char const* what) {
  ++g_failures;
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
}

extern "C" int ipcbt_failures(void) { return g_failures; }

extern "C" void ipcbt_check_code(char const* file, int line, char const* expr, uint32_t got,
                                 uint32_t want) {
  if (got == want) return;
  ++g_failures;
  std::fprintf(stderr, "%s:%d: %s gave 0x%X (%s), expected 0x%X (%s)\n", file, line, expr,
               static_cast<unsigned>(got), ipcb_error_text(got), static_cast<unsigned>(want),
               ipcb_error_text(want));
}

extern "C" int ipcbt_main(int argc, char** argv, ipcbt_case const* cases, size_t ncases,
                          ipcbt_role const* roles, size_t nroles) {
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    char const* const role = argv[1] + 8;
    for (size_t i = 0; i < nroles; ++i) {
      if (std::strcmp(roles[i].role, role) == 0) {
        // A role's argv[0] is its own first argument, not the program name: "prog --child=r a b"
        // gives argc 2 and argv {a, b}.
        int const code = roles[i].run(argc - 2, argv + 2);
        std::fflush(stdout);
        std::fflush(stderr);
        return code;
      }
    }
    std::fprintf(stderr, "no child role %s\n", role);
    return 100;
  }
  // Before the first call into the layer; the roles started from here inherit it.
  ipcb::test::UsePrivateRoot();
  // A hang is a failure, not a stuck CI run.
  std::thread([] {
    // The limit covers all cases together. The thread is detached, so a normal return from main
    // does not wait for it.
    ipcb::proc::SleepMs(300 * 1000);
    std::fprintf(stderr, "watchdog: still running after 300 s, aborting\n");
    std::fflush(stderr);
    ipcb::proc::ExitNow(3);
  }).detach();
  int passed = 0;
  int failed = 0;
  for (size_t i = 0; i < ncases; ++i) {
    int const before = g_failures;
    std::printf("[ RUN      ] %s\n", cases[i].name);
    std::fflush(stdout);
    cases[i].run();
    bool const ok = g_failures == before;
    std::printf("[ %s ] %s\n", ok ? "      OK" : " FAILED ", cases[i].name);
    std::fflush(stdout);
    (ok ? passed : failed)++;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

extern "C" void ipcbt_unique_name(char* out, size_t size, char const* tag) {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls: process 4321 gets
  // "ipcbc_4321_0_rt" first, then "ipcbc_4321_1_ovr".
  std::snprintf(out, size, "ipcbc_%u_%u_%s", ipcb::proc::CurrentProcessId(), counter.fetch_add(1),
                tag);
}

extern "C" ipcbt_child* ipcbt_spawn(char const* role, char const* arg1, char const* arg2) {
  std::vector<std::string> args{std::string("--child=") + role};
  if (arg1 != nullptr) args.emplace_back(arg1);
  if (arg2 != nullptr) args.emplace_back(arg2);
  ipcb::proc::Child c = ipcb::proc::Spawn(ipcb::proc::SelfPath(), args);
  if (!c.valid()) return nullptr;
  return new ipcbt_child{std::move(c)};
}

extern "C" int ipcbt_wait(ipcbt_child* child, uint32_t timeout_ms) {
  if (child == nullptr) return -2;
  int code = 0;
  if (!child->child.Wait(timeout_ms, &code)) {
    child->child.Kill();
    code = -1;
  }
  delete child;
  return code;
}

extern "C" uint64_t ipcbt_now_ms(void) { return ipcb::proc::MonotonicMicros() / 1000; }
extern "C" int ipcbt_is_windows(void) { return ipcb::proc::IsWindows() ? 1 : 0; }
extern "C" void ipcbt_sleep_ms(uint32_t ms) { ipcb::proc::SleepMs(ms); }
