// The host settings: where the agent's partners are (its request port, the
// UDP port of the user-session link, the monitoring server, the enterprise
// console and two remote managers, each with an enable flag). File
// conf\hconfig.xml, read by position by every program of the suite but the
// device switch helper, so its element order is binding:
//
//   Localhost, TCPPort, UDPPort, MonitoringIP, MonitoringTCPPort,
//   RemoteManager1, RemoteManager1Enable, RemoteManager2, RemoteManager2Enable,
//   ConsoleHost, ConsoleHostEnable, MonitoringIPEnable
//
// The same twelve elements are the `details` of ApplyHostSettings and of the
// GetCurrenthostsettings reply. No field is converted or checked on reading;
// the two ports are read by their users with HostPortNumber.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/live_record.h"
#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

// Widths count UTF-16 units with the terminator. Localhost holds a dotted IPv4
// address ("127.0.0.1" is shipped), so it is 16 wide: at 5 every read of the
// shipped file would have cut it to "127.".
struct Hostsettings {
  platform::WideField<16> Localhost;
  platform::WideField<10> TCPPort;
  platform::WideField<10> UDPPort;
  platform::WideField<10> MonitoringTCPPort;
  platform::WideField<25> MonitoringIP;
  platform::WideField<256> ConsoleHost;
  platform::WideField<256> RemoteManager1;
  platform::WideField<256> RemoteManager2;
  platform::WideField<5> RemoteManager1Enable;
  platform::WideField<5> RemoteManager2Enable;
  platform::WideField<5> MonitoringIPEnable;
  platform::WideField<5> ConsoleHostEnable;
};

extern const SettingsFileLayout kHostSettingsFile;

// Mode 1 reads the `details` of `requestText`; any other mode reads
// conf\hconfig.xml. Fills `record` by position and leaves a status reply in
// `reply` (none after a failed DOM step or an exception).
ReadOutcome xmlhostparsesettings(std::u16string_view requestText, std::u16string& reply, Hostsettings& record,
                                 int mode, const ConsoleRequest& request);

// The save condition of the file: Localhost and TCPPort each hold at least 2
// characters.
bool HostSettingsComplete(const Hostsettings& record);

// Mode 0 saves conf\hconfig.xml when HostSettingsComplete holds (otherwise the
// file keeps its content); any other mode writes the data reply into
// `output`. True when a file was saved or a reply made.
bool CreateHostsettXml(const Hostsettings& record, int mode, std::u16string& output, const ConsoleRequest& request);

// The public copy that the user-session program reads:
// "C:\Documents and Settings\hconfig.xml" before Windows 6, else
// "C:\Users\Public\Documents\hconfig.xml".
std::string PublicHostSettingsPath(unsigned windowsMajor);
// Copies conf\hconfig.xml over the public copy, replacing it whole. False when
// it could not (no file, no folder); callers do not report it.
bool CopyHostSettingsToPublic(unsigned windowsMajor);

// The number of a port text of the host settings (TCPPort, UDPPort), read
// the one way every program of the suite reads it: decimal digits only
// (leading zeros allowed), 1 to 65535. None for anything else (empty, a sign,
// a blank, another character, 0, or a value past 65535): a port is never
// wrapped into another one.
std::optional<std::uint16_t> HostPortNumber(std::u16string_view text);
// HostPortNumber with an error line when the text is no port:
// "Hostsettings %s \"%s\" is not a port (1-65535)" with `name` and the text.
std::optional<std::uint16_t> ReadHostPort(std::string_view name, std::u16string_view text);

// The port text of the file holds at most this many characters (the
// record's field of 10 units, its terminator included).
inline constexpr std::size_t kPortTextMaxUnits = 9;

// Which child of "//Hostsettings" holds the agent's request port: each
// program that asks the agent finds it by its own rule.
enum class RequestPortElement {
  // The console: the children by position, the one at index 1 (TCPPort
  // stands second in the host settings record), whatever its name.
  kSecondChild,
  // The diagnostic program: the first child, in document order, whose name
  // contains "TCPPort".
  kFirstNameContainingTCPPort,
};

// The agent's request port: the text of the child that `element` names of
// "//Hostsettings" in "conf\hconfig.xml" under `installPath`, read as
// ReadHostPort reads it (with its line when the text is no port). A text
// longer than kPortTextMaxUnits is no port either (with the same line): it is
// refused, never cut into another port. None, without a line, when the file
// does not load or has no such child.
std::optional<std::uint16_t> ReadRequestPort(std::string_view installPath, RequestPortElement element);

// This process's host settings.
LiveRecord<Hostsettings>& LiveHostsettings();

}  // namespace zlv
