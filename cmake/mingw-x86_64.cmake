# Cross build of the 64-bit Windows DLL with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix), tests
# run under 64-bit Wine. Win64 is LLP64: long stays 32 bits while pointers and size_t are 64.
# Debian's `wine` starts the 32-bit loader, which hands a PE32+ executable on to wine64; the
# prefix must be a 64-bit one (the Makefile keeps it apart from the 32-bit build's).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IPCB_MINGW_PREFIX x86_64-w64-mingw32)
set(IPCB_MINGW_UNWIND_DLL libgcc_s_seh-1.dll)  # SEH unwinding
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
