# The part the two mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR,
# IPCB_MINGW_PREFIX (the compiler triplet) and IPCB_MINGW_UNWIND_DLL first. The -posix compiler
# variant is used because the -win32 one has no std::thread.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${IPCB_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${IPCB_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${IPCB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${IPCB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the .exe files through Wine unchanged. WINEPREFIX and WINEDEBUG come from the
# environment (the Makefile and CI set a prefix of their own per bitness).
find_program(IPCB_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${IPCB_WINE})

# The runtime DLLs are copied next to the executables (see the top CMakeLists.txt): the unwinder
# of a statically linked libgcc cannot carry an exception thrown in ipcblocks.dll into the calling
# executable, and the FIFO constructors report failures by throwing.
file(GLOB IPCB_MINGW_RUNTIME_DLLS
     /usr/lib/gcc/${IPCB_MINGW_PREFIX}/*-posix/${IPCB_MINGW_UNWIND_DLL}
     /usr/lib/gcc/${IPCB_MINGW_PREFIX}/*-posix/libstdc++-6.dll
     /usr/${IPCB_MINGW_PREFIX}/lib/libwinpthread-1.dll)
