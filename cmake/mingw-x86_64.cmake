# Cross build of the 64-bit Windows DLL with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix), tests
# run under 64-bit Wine. Win64 is LLP64: long stays 32 bits while pointers and size_t are 64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(IPCB_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${IPCB_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${IPCB_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${IPCB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${IPCB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's `wine` starts the 32-bit loader, which hands a PE32+ executable on to wine64; the
# prefix must be a 64-bit one (the Makefile keeps it apart from the 32-bit build's).
find_program(IPCB_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${IPCB_WINE})

# As in the i686 file: the runtime DLLs go next to the executables so that exceptions thrown in
# ipcblocks.dll reach the caller (x86_64 unwinds with SEH: libgcc_s_seh-1.dll).
file(GLOB IPCB_MINGW_RUNTIME_DLLS
     /usr/lib/gcc/${IPCB_MINGW_PREFIX}/*-posix/libgcc_s_seh-1.dll
     /usr/lib/gcc/${IPCB_MINGW_PREFIX}/*-posix/libstdc++-6.dll
     /usr/${IPCB_MINGW_PREFIX}/lib/libwinpthread-1.dll)
