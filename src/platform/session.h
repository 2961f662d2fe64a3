// Sessions of the emulated machine, as far as starting a program in the
// user's session needs them: the active console session and its user, the
// user running this process, and who administers the machine.
//
// The console session stands in <machine>/session/console.xml:
//   <console><sessionId>1</sessionId><user>alice</user><uid>1000</uid>
//            <shell>explorer.exe</shell></console>
// (uid optional: looked up from the user name; sessionId 4294967295 for no
// session; shell optional: the image name of the session's shell process,
// whose user a program started in the session runs as). Without the file the
// host says who sits at its console (ConsoleSessionUser), in session 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The platform's answer when no session is attached to the console.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;
// The session id of a console session that the host names (no console.xml).
inline constexpr std::uint32_t kHostConsoleSession = 1;
// Where the host keeps its session records (logind's, utmp); tests hand in a
// folder of their own.
inline const std::filesystem::path kHostRunFolder = "/run";

// The user of the console session: one person, by name and host uid.
struct ConsoleUser {
  std::string name;                  // empty: nobody is at the console
  std::optional<std::uint32_t> uid;  // none for nobody, or a name the host does not know
};

struct ConsoleSession {
  std::uint32_t sessionId = kNoConsoleSession;
  std::string userName;
  std::optional<std::uint32_t> uid;  // none when the user is unknown to the host
  std::string shell = "explorer.exe";  // the image name of the session's shell
};

// The console session's user, from the first source that exists:
//   1. <machine>/session/console.xml: its user; nobody when its sessionId is
//      kNoConsoleSession, its user is empty or the file cannot be read;
//   2. <run>/systemd/sessions (logind): the user of the active local user
//      session of seat0; nobody when no such session is active;
//   3. <run>/utmp: the user logged in on a console line (ttyN, or :N);
//   4. nobody.
// The uid is the file's (console.xml <uid>, logind UID=), else the host's for
// the name. Every reader of "who is at the console" asks this, so the link's
// rights, its addressing, the request rights and the session replies agree.
// A source is read and parsed once for each change of its files (the uid
// looked up by name: also of the host's password file) and its answer kept
// meanwhile; a source reached through a link is read each time. Any thread
// may ask.
ConsoleUser ConsoleSessionUser(const std::filesystem::path& run = kHostRunFolder);

// The active console session: console.xml's session, else session
// kHostConsoleSession of the host's console user; its user is always
// ConsoleSessionUser's. With nobody at the console there is no session
// (sessionId kNoConsoleSession, no user, no uid).
ConsoleSession ActiveConsoleSession(const std::filesystem::path& run = kHostRunFolder);
// How many times this process has read a source of the console session
// rather than taking its kept answer (tests, benchmarks).
std::uint64_t ConsoleSessionSourcesRead();
// Writes `machine`/session/console.xml (tests and scripts/run); false when
// it cannot be written.
bool WriteActiveConsoleSession(const ConsoleSession& session, const std::filesystem::path& machine);
bool WriteActiveConsoleSession(const ConsoleSession& session);  // the machine folder's
// Session kHostConsoleSession of the user running this process, as a
// desktop where the person who started the suite is logged on.
ConsoleSession ProcessUserConsoleSession();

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
