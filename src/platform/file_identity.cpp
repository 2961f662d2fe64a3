/*
 * Compares file states and judges whether a change time is old enough for a read to be kept.
 */
#include "platform/file_identity.h"

namespace platform {
namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

timespec FileClockNow() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_uid == b.st_uid &&
         a.st_mode == b.st_mode && SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

bool ChangedBefore(const struct stat& read, const timespec& start) {
  const timespec& changed = read.st_ctim;
  // Zero nanoseconds are taken as a whole-second stamp: one of 100 s needs a start of at least 102
  // s.
  if (changed.tv_nsec == 0) return changed.tv_sec + 2 <= start.tv_sec;
  // Equal times fail, because a later change in that tick would carry the same stamp.
  return changed.tv_sec < start.tv_sec || (changed.tv_sec == start.tv_sec && changed.tv_nsec < start.tv_nsec);
}

}  // namespace platform
