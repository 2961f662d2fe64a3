// Whether a file that was read is still the one read, for readers that keep
// what they parsed from it (the registry's hives, the console session).
//
// A file is the same while its device, inode, size, owner, mode and its
// modification and change times are. Writers that replace a file whole give
// it a new inode; a file changed in place has a new change time. Both times
// come from the kernel's coarse clock, though, so a change within the same
// tick as a read may leave them as they were, and an inode freed by a
// replace may be given to the next file. A reader therefore keeps what it
// read only when the file's change time is older than the coarse clock at
// the start of its read: every later change, and every file made later,
// then has a later change time.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace platform {

// The kernel's coarse wall clock, which stamps files' times: taken before a
// file is opened, to be given to ChangedBefore.
timespec FileClockNow();

// Whether `a` and `b` (from lstat or fstat) describe the same file, unchanged.
bool SameFileState(const struct stat& a, const struct stat& b);

// Whether every change after `start` (FileClockNow before the read) gives
// the file another change time than `read`'s. On a file system that keeps
// whole seconds (or two, as FAT) the change must be two seconds older.
bool ChangedBefore(const struct stat& read, const timespec& start);

}  // namespace platform
