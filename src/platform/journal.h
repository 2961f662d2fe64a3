// The machine's journal: one line per action taken on the emulated machine
// (suspend, shutdown, monitor off, device switch, task created, ...), in
// <machine>/journal.log. Nothing the suite does ever acts on the real machine;
// tests read the journal to see what it did.
//
// The journal is bounded: once journal.log holds kJournalRotateBytes, it is
// moved to journal.log.1 (replacing the older one there) and a new
// journal.log begun, so the two together never hold much more than twice
// the bound, whatever floods of actions come.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Ordinary use journals some hundreds of lines a day (power actions, device
// switches, tasks, services), so one file holds weeks of them; a flood of
// journalled actions costs at most about twice this on disk.
inline constexpr std::uintmax_t kJournalRotateBytes = 1 << 20;

// Appends "<facility>: <action>\n" whole (one write on an O_APPEND file, so
// lines of several processes never interleave), first moving the journal
// aside when the line would take it past kJournalRotateBytes. Failures are
// ignored: the journal is a record, not a control path.
void Journal(std::string_view facility, std::string_view action);

// The journal's lines, oldest first: those of journal.log.1, then those of
// journal.log (tests).
std::vector<std::string> ReadJournal();

}  // namespace platform
