# CPack runs this before it packs a build whose library has the test seams compiled in.
message(FATAL_ERROR "ipcblocks: this build has the test seams (IPCBLOCKS_FAULT_INJECTION); "
                    "package a build configured with -DIPCBLOCKS_BUILD_TESTS=OFF")
