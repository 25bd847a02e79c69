# Cross build of the 32-bit Windows DLL with mingw-w64 (Debian: g++-mingw-w64-i686), tests run
# under Wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(IPCB_MINGW_PREFIX i686-w64-mingw32)
set(IPCB_MINGW_UNWIND_DLL libgcc_s_dw2-1.dll)  # DWARF unwinding
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
