// Chosen by tools/CMakeLists.txt for Windows builds.
#include <io.h>
#include <windows.h>

#include <atomic>

#include "cli.h"

bool ipcb::tool::IsTerminal(std::FILE* file) { return ::_isatty(::_fileno(file)) != 0; }

namespace {
std::atomic<bool> g_stop{false};
// Runs on a thread of its own. Returning TRUE keeps the process alive, so the command's loop
// sees the flag and closes what it holds; a console close still ends the process some seconds on.
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_stop.store(true);
  return TRUE;
}
}  // namespace

void ipcb::tool::CatchStopSignals() {
  g_stop.store(false);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool ipcb::tool::StopRequested() { return g_stop.load(); }

void ipcb::tool::RequestStop() { g_stop.store(true); }
