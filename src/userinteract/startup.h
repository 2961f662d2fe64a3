// Start-up of the user-session program: its command line, where it finds the
// agent's UDP port and the enterprise console host, and the run itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "userinteract/agent_link.h"
#include "userinteract/useriohandler.h"

namespace zlv::userinteract {

// At most this many characters after "UDPPORT:" are the port text.
inline constexpr std::size_t kPortTextChars = 9;
// The pause between two attempts on the public host settings file.
inline constexpr std::chrono::seconds kHostSettingsRetry{30};

struct CommandLine {
  bool debug = false;       // "ZELVANEDEBUG": the console window stays visible
  bool portKeyword = false; // "UDPPORT" is on the line (with or without its colon)
  std::u16string portText;  // the text after "UDPPORT:", at most 9 characters
};

// Both keywords are found anywhere in the line, case-sensitive.
CommandLine ParseCommandLine(std::u16string_view line);
// The port of a command line's port text: the text up to its first blank
// (the nine characters may run into the next keyword), read as every
// program reads a host settings port (HostPortNumber: 1 to 65535). None for
// an empty text, and with its error line for any other that is no port.
std::optional<std::uint16_t> PortValue(std::u16string_view portText);

// One attempt on a host settings file: the first child of Hostsettings whose
// name contains "UDPPort" gives the port text (a text that is no port, 1 to
// 65535, is an error line and gives none), the one named "ConsoleHost"
// (any case) the console host. False when the file does not load.
bool ReadHostSettingsFile(const std::filesystem::path& file, std::u16string& portText, std::u16string& consoleHost);

// The program's surroundings; tests hand in their own.
struct ProgramContext {
  SessionPlatform platform;
  // The install path as found (logged at each attempt).
  std::string installPath;
  // The install folder's hconfig.xml (none when the install path is unknown)
  // and the public copy for this Windows version.
  std::optional<std::filesystem::path> installSettings;
  std::filesystem::path publicSettings;
  std::filesystem::path userLog;
  // Shows or hides the console window.
  std::function<void(bool show)> showConsole;
};

// Reads the settings files until one gives a port: the install folder's copy
// once, then the public copy every 30 seconds. Stops early (returning false)
// when `stop` is set.
bool ReadHostSettings(const ProgramContext& context, std::u16string& portText, AgentLink& link,
                      const std::atomic<bool>& stop);

// The whole run: 0 on the no-port path; otherwise it waits on the main event
// and returns 0 once a stop path set it.
int RunProgram(std::u16string_view commandLine, ProgramContext& context);

}  // namespace zlv::userinteract
