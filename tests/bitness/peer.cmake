# The exchanges and the peer program, shared by the test trees and the peer-only -m32 Linux tree
# (tests/bitness/peer/), which builds no GoogleTest.
add_library(ipcb_bitness_exchange STATIC ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp)
target_include_directories(ipcb_bitness_exchange PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..
                           ${CMAKE_CURRENT_LIST_DIR}/../../src)
target_link_libraries(ipcb_bitness_exchange PUBLIC ipcblocks ipcblocks_logservice
                      PRIVATE ipcb_warnings)
add_executable(bitness_peer ${CMAKE_CURRENT_LIST_DIR}/peer.cpp)
target_link_libraries(bitness_peer PRIVATE ipcb_bitness_exchange ipcb_warnings)
