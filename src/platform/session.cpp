#include "platform/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "platform/file_replace.h"
#include "platform/host_files.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/text.h"

namespace platform {
namespace {

std::filesystem::path SessionFolder() { return MachineFolder() / "session"; }
std::filesystem::path ConsoleFile() { return SessionFolder() / "console.xml"; }

// A user named by account name, with the uid its record gives, else the
// host's uid for the name. A uid that is not a number is not taken (it
// would read as 0, root).
ConsoleUser HostUser(std::string name, std::string_view uidField = {}) {
  ConsoleUser user;
  if (name.empty()) return user;
  const std::string uidText = TrimAscii(uidField);
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
  if (!uidText.empty() && error == std::errc() && end == uidText.data() + uidText.size())
    user.uid = uid;
  else
    user.uid = UserIdOf(name);
  user.name = std::move(name);
  return user;
}

// logind's record of the sessions, one file per session: the active local
// user session of seat0 (not the greeter, not a remote login).
ConsoleUser LogindConsoleUser(const std::filesystem::path& sessions) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sessions, ec))
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const auto values = KeyValueLines(ReadHostFile(file).value_or(""));
    auto get = [&](const char* key) {
      const auto it = values.find(key);
      return it == values.end() ? std::string() : it->second;
    };
    const std::string sessionClass = get("CLASS");
    if (get("SEAT") == "seat0" && get("ACTIVE") == "1" && (sessionClass.empty() || sessionClass == "user") &&
        get("REMOTE") != "1")
      return HostUser(get("USER"), get("UID"));
  }
  return {};
}

// utmp's records: the first user logged in on a console line, a virtual
// terminal (tty1) or a local display (:0); terminal windows and remote
// logins (pts/N) are not the console.
ConsoleUser UtmpConsoleUser(const std::string& bytes) {
  for (std::size_t at = 0; at + sizeof(utmp) <= bytes.size(); at += sizeof(utmp)) {
    utmp record;
    std::memcpy(&record, bytes.data() + at, sizeof record);
    if (record.ut_type != USER_PROCESS) continue;
    const std::string line(record.ut_line, strnlen(record.ut_line, sizeof record.ut_line));
    const bool console =
        (line.size() > 3 && line.rfind("tty", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[3]))) ||
        (!line.empty() && line[0] == ':');
    if (console) return HostUser(std::string(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user)));
  }
  return {};
}

// The console session by the chain of ConsoleSessionUser; one reading of
// each source, so that the session and its user come from the same one.
ConsoleSession ReadConsoleSession(const std::filesystem::path& run) {
  ConsoleSession session;
  ConsoleUser user;
  std::error_code ec;
  if (std::filesystem::exists(ConsoleFile(), ec)) {
    // The machine folder describes its console: the user the session
    // programs see there is the console user, whoever sits at the host. A
    // file that cannot be read names nobody rather than somebody else.
    pugi::xml_document doc;
    if (doc.load_file(ConsoleFile().c_str())) {
      const pugi::xml_node console = doc.child("console");
      session.sessionId = console.child("sessionId").text().as_uint(kNoConsoleSession);
      if (const pugi::xml_node shell = console.child("shell"); shell && *shell.text().get() != '\0')
        session.shell = shell.text().get();
      if (session.sessionId != kNoConsoleSession)
        user = HostUser(console.child("user").text().get(), console.child("uid").text().get());
    }
  } else if (const std::filesystem::path sessions = run / "systemd" / "sessions";
             std::filesystem::is_directory(sessions, ec)) {
    // Where logind keeps the sessions, it alone says who is active; utmp may
    // still list a login on a terminal that is not in front.
    user = LogindConsoleUser(sessions);
    session.sessionId = kHostConsoleSession;
  } else if (const auto utmp = ReadHostFile(run / "utmp")) {
    user = UtmpConsoleUser(*utmp);
    session.sessionId = kHostConsoleSession;
  }
  if (user.name.empty()) {
    session.sessionId = kNoConsoleSession;  // nobody at the console: no console session
    return session;
  }
  session.userName = std::move(user.name);
  session.uid = user.uid;
  return session;
}

}  // namespace

std::optional<std::string> UserNameOf(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::nullopt;
}

ConsoleUser ConsoleSessionUser(const std::filesystem::path& run) {
  ConsoleSession session = ReadConsoleSession(run);
  return {std::move(session.userName), session.uid};
}

ConsoleSession ActiveConsoleSession(const std::filesystem::path& run) { return ReadConsoleSession(run); }

bool WriteActiveConsoleSession(const ConsoleSession& session, const std::filesystem::path& machine) {
  pugi::xml_document doc;
  pugi::xml_node console = doc.append_child("console");
  console.append_child("sessionId").text().set(session.sessionId);
  console.append_child("user").text().set(session.userName.c_str());
  if (session.uid) console.append_child("uid").text().set(*session.uid);
  if (session.shell != ConsoleSession{}.shell) console.append_child("shell").text().set(session.shell.c_str());
  const std::filesystem::path folder = machine / "session";
  if (!MakeOwnedFolder(folder)) return false;
  std::ostringstream text;
  doc.save(text);
  return ReplaceFileWhole(folder / "console.xml", text.str()).ok();
}

bool WriteActiveConsoleSession(const ConsoleSession& session) {
  return WriteActiveConsoleSession(session, MachineFolder());
}

ConsoleSession ProcessUserConsoleSession() {
  return {.sessionId = kHostConsoleSession,
          .userName = ProcessUserName(),
          .uid = static_cast<std::uint32_t>(::geteuid())};
}

std::string ProcessUserName() {
  const uid_t uid = ::geteuid();
  if (auto name = UserNameOf(uid)) return *name;
  return "uid" + std::to_string(uid);
}

std::optional<std::uint32_t> UserIdOf(const std::string& userName) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(userName.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return static_cast<std::uint32_t>(found->pw_uid);
  return std::nullopt;
}

bool IsMachineAdministrator(std::uint32_t uid) {
  if (uid == 0) return true;
  std::ifstream list(SessionFolder() / "administrators.txt");
  if (!list) {
    struct stat info {};
    return ::stat(MachineFolder().c_str(), &info) == 0 && info.st_uid == uid;
  }
  const std::optional<std::string> name = UserNameOf(static_cast<uid_t>(uid));
  if (!name) return false;
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == *name) return true;
  }
  return false;
}

bool LockWorkStation() {
  Journal("session", "lock workstation");
  return true;
}

bool LogOffUser(bool force) {
  Journal("session", "logoff " + ProcessUserName() + (force ? " forced" : ""));
  return true;
}

}  // namespace platform
