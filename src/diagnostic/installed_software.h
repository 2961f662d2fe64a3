// Sections VI and VII of the report: the installed updates (or, on systems
// before Windows Vista, the hotfixes) and the installed applications, all
// from the registry of the emulated machine.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "diagnostic/report_file.h"

namespace zlv::diagnostic {

// ---------------------------------------------------------------------------
// Constants

// Under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kHotfixKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix";
inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The installed updates of the emulated machine, as its update service
// would list them: one subkey per update, in enumeration order, each with a
// text value "KBArticleIDs" of comma-separated article numbers.
inline constexpr std::string_view kInstalledUpdatesKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\InstalledUpdates";

// Registry texts are read into buffers of this many bytes.
inline constexpr std::size_t kRegistryTextBytes = 255;

// ---------------------------------------------------------------------------
// Functions

// "\t%d.KB%s\n" for each article of each update, the updates numbered from
// 0; "Installed updates count = %ld" on `out`.
void WriteUpdateList(ReportFile& file, std::ostream& out);

// "\t%d.%s\n\t\t%s\n" for each subkey of the hotfix key (numbered from 1):
// its name and its "Comments".
void WriteHotfixList(ReportFile& file);

// One entry per subkey of the Uninstall key whose name has no "KB", numbered
// from 1: publisher, name, version and the subkey's last write (UTC). The
// name falls back to "ProductName", then the subkey name, the version to
// "ProductVersion" (a text under 2 characters counts as missing). Entries
// with nothing to show, with "{" in the name, or repeating both name and
// version of the entry printed before (any case) are left out.
void WriteInstalledApplications(ReportFile& file);

}  // namespace zlv::diagnostic
