// Included first by the files that delete the classic classes: those have virtual lock
// operations and a non-virtual destructor by design (their headers say why), and are only ever
// deleted as the final class they are. Before any other include, so that the standard library's
// deleters instantiated later are covered too (clang judges them where they are written).
#ifndef IPCBLOCKS_SRC_COMMON_FINAL_DELETE_H_
#define IPCBLOCKS_SRC_COMMON_FINAL_DELETE_H_

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
#endif
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wdelete-non-abstract-non-virtual-dtor"
#endif

#endif  // IPCBLOCKS_SRC_COMMON_FINAL_DELETE_H_
