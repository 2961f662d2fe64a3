// What an installer leaves in the registry of the machine it installs on: the
// product key's values that the programs read (install folder, install date,
// product name, version and edition). A staged machine folder then starts
// like an installed one, with the person who staged it at its console.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Records

struct InstallStaging {
  std::string installPath;  // the install folder, ending with its separator
  std::string productVersion;
  std::string productName = "Zelvane";
  std::string productEdition = "Standard Edition";
};

// ---------------------------------------------------------------------------
// Functions

// The install date as the product key holds it: "2026/03/01".
std::string InstallDateText(const platform::LocalTime& date);

// The version text of the suite's own numbering, "1.06.006.000" for 1.6.6.0.
std::string ProductVersionText(int major, int minor, int patch, int build);

// Writes into HKEY_LOCAL_MACHINE\SOFTWARE\Morvath\ZELVANE the values
// "InstallPath", "InstallDate" (`today`), "ProductName", "ProductVersion" and
// "ProductEdition", each only when the key does not hold it yet: a later
// staging keeps the first install's date, a user's values and the agent's own
// ("ZelvaneAgentID"). 0, or the registry's error of the first step that failed.
long StageProductKey(const InstallStaging& staging, const platform::LocalTime& today);

// When the machine folder names no console session yet
// (<machine>/session/console.xml), names the user running this process as
// its console user (platform::ProcessUserConsoleSession), as on a desktop
// where the person who starts the suite is logged on: the agent addresses
// that user's session program and takes its reports. A file already there
// (another console user, or nobody logged on) is kept. False when the file
// cannot be written.
bool StageConsoleSession();

}  // namespace zlv
