// main() of every test program: child roles first, then GoogleTest in a namespace root of its
// own (support/private_root.h) under a watchdog that turns a hang into a failure
// (IPCB_TEST_WATCHDOG_S seconds, default 600).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "proc/process.h"
#include "support/child.h"
#include "support/private_root.h"

int main(int argc, char** argv) {
  int code = 0;
  if (ipcb::test::RunChildRoleFromArgs(argc, argv, &code)) {
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
  }
  // Before anything touches the layer; the children started from here inherit it.
  ipcb::test::UsePrivateRoot();
  std::string const limit = ipcb::proc::GetEnv("IPCB_TEST_WATCHDOG_S");
  unsigned const seconds = limit.empty() ? 600u : static_cast<unsigned>(std::atoi(limit.c_str()));
  std::thread([seconds] {
    ipcb::proc::SleepMs(seconds * 1000u);
    std::fprintf(stderr, "watchdog: test program still running after %u s, aborting\n", seconds);
    std::fflush(stderr);
    ipcb::proc::ExitNow(3);
  }).detach();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
