// The three helper files start-up writes under the install folder when they
// are missing: logs\DebugInfo.txt (the product and the OS at the first
// start), bin\Schedule.bat (the action of the wake-up tasks) and
// bin\Zelvane.vbs (packs a folder into a ZIP archive for the log upload).
// A file that exists is left as it is, whatever it holds. Text files as on
// Windows: every line end is stored as CR LF.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zlv {

inline constexpr std::string_view kDebugInfoFile = "logs\\DebugInfo.txt";
inline constexpr std::string_view kScheduleBatchFile = "bin\\Schedule.bat";
inline constexpr std::string_view kZipScriptFile = "bin\\Zelvane.vbs";

// What DebugInfo.txt shows.
struct DebugInfoValues {
  platform::LocalTime now;
  std::string ProductName;
  std::string ProductVersion;
  std::string ProductEdition;
  std::string InstallDate;
  std::u16string OsName;
};

// The texts as written, with "\n" line ends (stored as CR LF).
std::string DebugInfoText(const DebugInfoValues& values);
std::string ScheduleBatchText();
std::string ZipScriptText();

// True when `path` can be opened for reading: the test by which a helper file
// (and the saved machine settings) counts as present.
bool CanOpenForReading(const std::filesystem::path& path);

// Writes `text` to the install folder's `windowsRelative` file when it cannot
// be opened for reading, converting each "\n" to CR LF. A file that exists
// (or appears meanwhile) is never overwritten; one that cannot be created is
// skipped. True when the file was written.
bool WriteHelperFileIfMissing(std::string_view windowsRelative, std::string_view text);

// At start-up, after the machine's power settings are saved: DebugInfo.txt,
// Schedule.bat and Zelvane.vbs, in this order, each written only when missing. DebugInfo.txt takes the local time, the
// product key values and the OS name of the machine details.
void WriteHelperFiles();

}  // namespace zlv
