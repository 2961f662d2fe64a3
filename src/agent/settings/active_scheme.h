// The active-scheme file conf\schemes\ActiveScheme.xml: the active scheme's
// name and three values of the previous run, kept across restarts.
//
//   <?xml version='1.0'?>
//   <Morva>
//   	<Name>Balanced</Name>
//   	<Shutdownevntflag>0</Shutdownevntflag>
//   	<PowerCalcflag>0</PowerCalcflag>
//   	<LocalIP>192.168.1.20</LocalIP>
//   	</Morva>
//
// It is read with xmlparse in file mode (request_parse.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/settings/scheme_files.h"

namespace zlv {

// The file under the install folder.
inline constexpr std::string_view kActiveSchemeFilePath = "conf\\schemes\\ActiveScheme.xml";


// Writes the file from the active scheme's record (PowerScheme,
// Shutdownevntflag, PowerCalcflag, LocalIP), replacing it whole. False when it
// could not be written; the previous file then stays.
bool StoreActscheme(const Powersettings& record);

// What start-up takes from the file.
struct ActiveSchemeState {
  std::u16string ActiveSchemeName;
  std::int32_t ShutdownEventFlag = 0;  // how the previous run ended: 0, 1 or 2
  std::int32_t PowerCalcFlag = 0;      // 0 automatic power figures, other manual
  std::string LastLocalIP;             // 8-bit
};

// Reads the file (xmlparse, file mode). A missing file gives an empty name and
// both flags 0. A LocalIP that is empty, "127.0.0.1" or "0.0.0.0" is replaced
// by `machineIp`, the machine's own address.
ActiveSchemeState ReadActiveSchemeState(std::string_view machineIp);

}  // namespace zlv
