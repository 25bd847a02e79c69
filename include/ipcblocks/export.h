// ipcblocks/export.h: the one export macro of the library.
//
// IPCB_API marks what the library exports: whole classes (constructors, destructors, members,
// static constants, static message tables and virtual tables) and the free functions of
// ipcblocks/os.h. On Windows it is __declspec(dllexport) while the DLL is built and
// __declspec(dllimport) for its clients; on Linux the library is built with hidden visibility and
// IPCB_API makes exactly these symbols visible, so both builds export the same set.
//
// IPCBLOCKS_BUILDING is defined only while the library itself is compiled.
// IPCBLOCKS_STATIC may be defined by a client that links the objects directly (no DLL).
#ifndef IPCBLOCKS_EXPORT_H_
#define IPCBLOCKS_EXPORT_H_

#if defined(IPCBLOCKS_STATIC)
#define IPCB_API
#elif defined(_WIN32)
#if defined(IPCBLOCKS_BUILDING)
#define IPCB_API __declspec(dllexport)
#else
#define IPCB_API __declspec(dllimport)
#endif
#else
#define IPCB_API __attribute__((visibility("default")))
#endif

// IPCB_INTERNAL keeps a member of an exported class out of the Linux export list: the library's
// own helpers that no client can use (a nested type defined in the sources, a table of the
// ring's own event operations). A Windows DLL exports a class whole, so there it is empty.
#if defined(__GNUC__) && !defined(_WIN32) && !defined(IPCBLOCKS_STATIC)
#define IPCB_INTERNAL __attribute__((visibility("hidden")))
#else
#define IPCB_INTERNAL
#endif

#endif  // IPCBLOCKS_EXPORT_H_
