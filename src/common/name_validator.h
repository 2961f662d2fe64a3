// The one check for a name that becomes a file name under the install folder
// (a power scheme "conf\schemes\<name>.xml", an application policy
// "conf\policies\<name>.xml"). A name that passes stands for exactly one file
// in its folder: it cannot climb out of the folder, name a device, or name one
// of the folder's own list and state files.
#pragma once

#include <cstddef>
#include <string_view>

namespace zlv {

// The longest scheme or policy name, in UTF-16 units: the smallest field that
// holds such a name (a scheme's own name and its policy name, 50 units with
// the terminator).
inline constexpr std::size_t kMaxSettingsNameUnits = 49;

// The longest scheduled job's name, in UTF-16 units, the one limit of the
// console's job editor and the agent's job record (whose name field holds it
// and its terminator). The name also names the job's wake-up tasks: two names
// within the limit never share a task.
inline constexpr std::size_t kMaxJobNameUnits = 34;

// What the caller is about to do with the file the name stands for.
enum class NameUse {
  kRead,    // query, apply, or read a scheme's policy
  kWrite,   // create or store
  kDelete,  // remove the file and the list entry
};

// True when `name` is one plain Windows file name: not empty; no "\" or "/",
// no "..", ":", "*", "?", '"', "<", ">", "|", no control character; no
// trailing dot or blank; not a device name (CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9, also with an extension).
bool IsPlainFileName(std::u16string_view name);

// IsPlainFileName, and not one of the folders' own files ("ActiveScheme",
// "PowerSchemes", "ASPolicies", in any case); at most kMaxSettingsNameUnits
// units to read or write (any length to delete); the empty policy "(None)" may
// be read and written but never deleted (requests never create it: see
// settings_requests).
bool IsAcceptedSettingsName(std::u16string_view name, NameUse use);

}  // namespace zlv
