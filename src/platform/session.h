// Sessions of the emulated machine, as far as starting a program in the
// user's session needs them: the active console session and its user, the
// user running this process, and who administers the machine.
//
// The console session stands in <machine>/session/console.xml:
//   <console><sessionId>1</sessionId><user>alice</user><uid>1000</uid>
//            <shell>explorer.exe</shell></console>
// (uid optional: looked up from the user name; sessionId 4294967295 for no
// session; shell optional: the image name of the session's shell process,
// whose user a program started in the session runs as). Without the file the console is session 1 of the user running the
// process, as on a desktop where the person who started the suite is logged on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The platform's answer when no session is attached to the console.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

struct ConsoleSession {
  std::uint32_t sessionId = kNoConsoleSession;
  std::string userName;
  std::optional<std::uint32_t> uid;  // none when the user is unknown to the host
  std::string shell = "explorer.exe";  // the image name of the session's shell
};

// The active console session; sessionId kNoConsoleSession when none.
ConsoleSession ActiveConsoleSession();
// Writes <machine>/session/console.xml (tests and scripts/run).
bool WriteActiveConsoleSession(const ConsoleSession& session);

// The name of the user running this process ("uid<N>" when the host has none).
std::string ProcessUserName();
// The host user id of a user name; none when unknown.
std::optional<std::uint32_t> UserIdOf(const std::string& userName);
// The host user name of a user id; none when unknown.
std::optional<std::string> UserNameOf(std::uint32_t uid);

// Whether `uid` administers the emulated machine: root, a user named in
// <machine>/session/administrators.txt (one name a line), or, without that
// file, the owner of the machine folder (who set the machine up).
bool IsMachineAdministrator(std::uint32_t uid);

// Session actions of the user running this process. They act on the
// emulated machine only: each writes its line to the machine's journal
// ("session: lock workstation", "session: logoff <user> forced") and no real
// desktop is touched. False when the journal cannot be written.
bool LockWorkStation();
// Logs the user off; `force` closes the user's programs without asking.
bool LogOffUser(bool force);

}  // namespace platform
