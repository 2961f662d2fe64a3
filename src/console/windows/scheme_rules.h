// The rules of the power scheme and policy windows that need no widget: the
// time lists and their minutes, the brightness steps, the built-in schemes,
// and the checks of a new scheme or policy name and of a rule's program name
// with their messages.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::console {

// ---------------------------------------------------------------------------
// Time lists

inline constexpr std::u16string_view kNever = u"Never";
inline constexpr std::u16string_view kDisabled = u"Disabled";
inline constexpr std::u16string_view kNoPolicy = u"(None)";

enum class TimeList { kDim, kMonitorOff, kLock, kHardDisk, kLogOff, kStandby, kHibernate };

// The entries of a list in their order, "Never" last.
const std::vector<std::u16string>& TimeEntries(TimeList list);
// The index of the entry whose minutes equal `minutes` (decimal text); the
// index of "Never" when none does.
int IndexOfMinutes(TimeList list, std::u16string_view minutes);

// The brightness track bar: position 0 to 8 for the value text; 0 for any
// other text.
int BrightnessPosition(std::u16string_view value);
// True when `value` is one of the track bar's nine levels.
bool IsBrightnessOnScale(std::u16string_view value);

// ---------------------------------------------------------------------------
// Built-in schemes

// "Balanced", "MaxPowerSaver", "Minimum" and "Baseline" cannot be deleted.
bool IsSchemeDeletable(std::u16string_view name);
// "Baseline" cannot be edited.
bool IsSchemeEditable(std::u16string_view name);

// ---------------------------------------------------------------------------
// Messages

struct Warning {
  std::u16string text;
  std::u16string caption;
};

// ---------------------------------------------------------------------------
// New scheme and policy names

enum class NameKind { kScheme, kPolicy };

// Typed into the name field: a blank, a quote mark, a backquote or one of
// ~!@#$%^&*()-+=[]{};:'|\<>/?., (or a control character).
bool HasForbiddenNameCharacter(std::u16string_view name);
// The message shown (and the field emptied) when a forbidden character is typed.
Warning ForbiddenCharacterWarning(NameKind kind);

// The checks of a new name on "Save", in order: blank, only "_", leading
// "_", trailing "_", already in `existing` (any case); then what the agent
// would refuse as a file name: a device name (CON, COM1, ...) and the names
// of the settings folders' own files. None when the name passes.
std::optional<Warning> CheckNewName(NameKind kind, std::u16string_view name,
                                    const std::vector<std::u16string>& existing);

// ---------------------------------------------------------------------------
// The program of a policy rule

struct ExeNameVerdict {
  Warning warning;
  // The editor returns to add mode and is emptied (all but the blank tests).
  bool resetEditor = true;
};

// The checks of "Save" in add mode, in order (any case): empty; one of the
// suite's programs; "Zelvane"; four characters or fewer; a leading or
// trailing blank; not ending in ".exe"; already in `listed`. None when the
// name passes.
std::optional<ExeNameVerdict> CheckExeName(std::u16string_view name, const std::vector<std::u16string>& listed);

}  // namespace zlv::console
