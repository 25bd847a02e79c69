// Chosen by tools/CMakeLists.txt for Windows builds.
#include <io.h>

#include "cli.h"

bool ipcb::tool::IsTerminal(std::FILE* file) { return ::_isatty(::_fileno(file)) != 0; }
