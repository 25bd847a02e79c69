// Object files in the per-user namespace directory and their lifetime.
//
// The directory lives in a root: IPCBLOCKS_SHM_ROOT when set (tests; honoured only without
// set-uid privileges), else /dev/shm (not $XDG_RUNTIME_DIR: processes of one user with and
// without a login session must meet). In the root the
// directory is the lowest-numbered of "ipcblocks-<layout>-<euid>", "ipcblocks-<layout>-<euid>.1",
// ... that is ours; when none is, the lowest free one is made. Entries of other users are
// skipped, so a name squatted in the sticky /dev/shm never blocks us; an entry of ours that is
// not a 0700 directory fails every call with access denied (only we can have made it). The
// directory is opened with O_DIRECTORY|O_NOFOLLOW and checked: owned by the effective user, no
// group or other bits. Why setting it up failed is kept for NamespaceProblem
// (platform/namespace_report.h). Object files are 0600 and opened with O_NOFOLLOW; a file that
// fails the same checks is refused with access denied.
//
// Lifetime: every process that holds an object keeps one open file with flock(LOCK_SH) on it.
// Whoever drops its hold tries LOCK_EX|LOCK_NB; only the last holder anywhere succeeds, and it
// removes the name if the name still refers to the same inode. A process that dies drops its
// lock without removing the name: the file is then an orphan (a published file nobody locks,
// which a live object never is, since creators lock before publishing), and the next open of
// that name, or a sweep, removes it. Files are built as O_TMPFILE and published with linkat, so
// nobody ever sees a half-built object and a creator killed midway leaves nothing behind.
//
// Every function here is called with the layer's table lock held or from a single thread.
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_OBJECT_FILES_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_OBJECT_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "ipcblocks/os.h"

namespace ipcb {
namespace os {
namespace posix {

struct ObjectFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t length = 0;  // the file's size when opened or made
};

// Opens the published file `file`, holding its shared lock; an orphan of that name is removed
// first. Returns 0, kErrorFileNotFound when no live object has that name, or another error.
uint32_t OpenObjectFile(std::string const& file, ObjectFile* out);

// Makes an unpublished, zero-filled object file of `length` bytes that holds its shared lock.
// The file is sparse: its pages are taken when first touched. A file longer than one page is
// refused with 8 (not enough memory) when its file system has less room than `length` at the
// time; room used up by others afterwards shows as SIGBUS at the first touch of a page.
uint32_t MakeObjectFile(uint64_t length, ObjectFile* out);

// Publishes a file from MakeObjectFile under `file`. Returns 0, kErrorAlreadyExists when the
// name was taken meanwhile, or another error.
uint32_t PublishObjectFile(ObjectFile const& f, std::string const& file);

// Drops this process's hold on a published file and closes it; the last holder removes the name.
void ReleaseObjectFile(ObjectFile const& f, std::string const& file);

// Calls `visit` for every object file of the directory (see os.h). `held_here` are the files
// this process holds (its own lock makes the orphan probe fail; it is listed as a holder).
bool ListObjectFiles(std::set<std::pair<dev_t, ino_t>> const& held_here, uint32_t self,
                     void (*visit)(ObjectInfo const& info, void* context), void* context);

// Removes every orphan; stores how many.
bool SweepObjectFiles(uint32_t* removed);

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_OBJECT_FILES_H_
