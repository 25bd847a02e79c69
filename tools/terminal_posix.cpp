// Chosen by tools/CMakeLists.txt for non-Windows builds.
#include <unistd.h>

#include "cli.h"

bool ipcb::tool::IsTerminal(std::FILE* file) { return ::isatty(::fileno(file)) == 1; }
