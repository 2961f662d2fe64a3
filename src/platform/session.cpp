#include "platform/session.h"

#include <fstream>
#include <pugixml.hpp>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/text.h"

namespace platform {
namespace {

std::filesystem::path SessionFolder() { return MachineFolder() / "session"; }

}  // namespace

std::optional<std::string> UserNameOf(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::nullopt;
}

ConsoleSession ActiveConsoleSession() {
  ConsoleSession session;
  pugi::xml_document doc;
  if (!doc.load_file((SessionFolder() / "console.xml").c_str())) {
    session.sessionId = 1;
    session.userName = ProcessUserName();
    session.uid = static_cast<std::uint32_t>(::getuid());
    return session;
  }
  const pugi::xml_node console = doc.child("console");
  session.sessionId = console.child("sessionId").text().as_uint(kNoConsoleSession);
  session.userName = console.child("user").text().get();
  if (const pugi::xml_node shell = console.child("shell"); shell && *shell.text().get() != '\0')
    session.shell = shell.text().get();
  if (const pugi::xml_node uid = console.child("uid")) {
    session.uid = uid.text().as_uint();
  } else if (!session.userName.empty()) {
    session.uid = UserIdOf(session.userName);
  }
  return session;
}

bool WriteActiveConsoleSession(const ConsoleSession& session) {
  pugi::xml_document doc;
  pugi::xml_node console = doc.append_child("console");
  console.append_child("sessionId").text().set(session.sessionId);
  console.append_child("user").text().set(session.userName.c_str());
  if (session.uid) console.append_child("uid").text().set(*session.uid);
  if (session.shell != ConsoleSession{}.shell) console.append_child("shell").text().set(session.shell.c_str());
  if (!MakeOwnedFolder(SessionFolder())) return false;
  const std::filesystem::path target = SessionFolder() / "console.xml";
  std::ostringstream text;
  doc.save(text);
  return ReplaceFileWhole(target, text.str()).ok();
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
