#include "platform/session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "platform/file_identity.h"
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

// The host's password database as a plain file: what a uid looked up by
// name depends on where accounts are kept in files.
constexpr const char* kPasswordFile = "/etc/passwd";

// The longest source of the console session that is read once and kept. The
// sources are a few kilobytes (utmp: 384 bytes a record); a larger one is
// read as before, each time.
constexpr std::size_t kLongestKeptSource = std::size_t{4} << 20;

// A user named by account name, with the uid its record gives, else the
// host's uid for the name (then `lookedUp` is set). A uid that is not a
// number is not taken (it would read as 0, root).
ConsoleUser HostUser(std::string name, std::string_view uidField, bool& lookedUp) {
  ConsoleUser user;
  if (name.empty()) return user;
  const std::string uidText = TrimAscii(uidField);
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
  if (!uidText.empty() && error == std::errc() && end == uidText.data() + uidText.size()) {
    user.uid = uid;
  } else {
    user.uid = UserIdOf(name);
    lookedUp = true;
  }
  user.name = std::move(name);
  return user;
}

// One file (or folder) a source's answer was read from, with its status as
// it was read.
struct SourceFile {
  std::string path;
  struct stat status;
};

// One reading of a source of the console session: its answer and the files
// it came from, the source itself first.
struct SourceReading {
  ConsoleSession session;
  std::vector<SourceFile> files;
  // False when the answer may change while every file in `files` stays as it
  // was: a link was met, a read failed, or the uid came from a password
  // database that is no plain file. Such a source is read again each time.
  bool keep = true;
  // The password database's status, taken before any lookup.
  std::optional<struct stat> passwd;
  bool lookedUp = false;
};

// The session with `user` at the console, or no session with nobody there.
void SeatUser(SourceReading& reading, ConsoleUser user) {
  if (reading.lookedUp) {
    if (reading.passwd)
      reading.files.push_back({kPasswordFile, *reading.passwd});
    else
      reading.keep = false;
  }
  if (user.name.empty()) {
    reading.session.sessionId = kNoConsoleSession;  // nobody at the console: no console session
    return;
  }
  reading.session.userName = std::move(user.name);
  reading.session.uid = user.uid;
}

// A reading that starts now: the password database's status is taken first,
// so that a change of it during the reading is seen at the next.
SourceReading StartReading() {
  SourceReading reading;
  struct stat passwd {};
  if (::lstat(kPasswordFile, &passwd) == 0 && S_ISREG(passwd.st_mode)) reading.passwd = passwd;
  return reading;
}

// The whole regular file at `file`, its status put in `reading`'s files; a
// link, another kind of file, or one that cannot be read that way is read
// with ReadHostFile, as the host's files always were, and not kept.
std::optional<std::string> ReadSourceFile(const std::filesystem::path& file, SourceReading& reading) {
  struct stat read {};
  if (auto bytes = ReadRegularFile(file, kLongestKeptSource, kNoOwner, &read)) {
    reading.files.push_back({file.string(), read});
    return bytes;
  }
  reading.keep = false;
  return ReadHostFile(file);
}

// The machine folder's console.xml: the user the session programs see there
// is the console user, whoever sits at the host. A file that cannot be read
// names nobody rather than somebody else.
SourceReading ReadConsoleFile(const std::filesystem::path& file) {
  SourceReading reading = StartReading();
  pugi::xml_document doc;
  bool loaded = false;
  struct stat read {};
  if (const auto bytes = ReadRegularFile(file, kLongestKeptSource, kNoOwner, &read)) {
    reading.files.push_back({file.string(), read});
    loaded = static_cast<bool>(doc.load_buffer(bytes->data(), bytes->size()));
  } else {
    reading.keep = false;  // a link, or no regular file: read through, as always
    loaded = static_cast<bool>(doc.load_file(file.c_str()));
  }
  ConsoleUser user;
  if (loaded) {
    const pugi::xml_node console = doc.child("console");
    reading.session.sessionId = console.child("sessionId").text().as_uint(kNoConsoleSession);
    if (const pugi::xml_node shell = console.child("shell"); shell && *shell.text().get() != '\0')
      reading.session.shell = shell.text().get();
    if (reading.session.sessionId != kNoConsoleSession)
      user = HostUser(console.child("user").text().get(), console.child("uid").text().get(), reading.lookedUp);
  }
  SeatUser(reading, std::move(user));
  return reading;
}

// logind's record of the sessions, one file per session: the active local
// user session of seat0 (not the greeter, not a remote login). Where logind
// keeps the sessions, it alone says who is active; utmp may still list a
// login on a terminal that is not in front.
//
// The answer is the first such file in name order, so it depends on the
// folder's list of names (a file added, removed or renamed changes the
// folder's times) and on the files up to that one.
SourceReading ReadLogindSessions(const std::filesystem::path& sessions) {
  SourceReading reading = StartReading();
  struct stat folder {};
  if (::lstat(sessions.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
    reading.files.push_back({sessions.string(), folder});
  else
    reading.keep = false;  // a link to a folder: its target may change unseen
  reading.session.sessionId = kHostConsoleSession;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sessions, ec)) {
    std::error_code entryError;
    // A link may come to name a file without the folder changing.
    if (entry.is_symlink(entryError)) reading.keep = false;
    if (entry.is_regular_file(entryError)) files.push_back(entry.path());
  }
  if (ec) reading.keep = false;  // the folder could not be listed
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const auto values = KeyValueLines(ReadSourceFile(file, reading).value_or(""));
    auto get = [&](const char* key) {
      const auto it = values.find(key);
      return it == values.end() ? std::string() : it->second;
    };
    const std::string sessionClass = get("CLASS");
    if (get("SEAT") == "seat0" && get("ACTIVE") == "1" && (sessionClass.empty() || sessionClass == "user") &&
        get("REMOTE") != "1") {
      SeatUser(reading, HostUser(get("USER"), get("UID"), reading.lookedUp));
      return reading;
    }
  }
  SeatUser(reading, {});
  return reading;
}

// utmp's records: the first user logged in on a console line, a virtual
// terminal (tty1) or a local display (:0); terminal windows and remote
// logins (pts/N) are not the console.
SourceReading ReadUtmp(const std::filesystem::path& file) {
  SourceReading reading = StartReading();
  reading.session.sessionId = kHostConsoleSession;
  const std::optional<std::string> bytes = ReadSourceFile(file, reading);
  const std::string_view records = bytes ? std::string_view(*bytes) : std::string_view();
  for (std::size_t at = 0; at + sizeof(utmp) <= records.size(); at += sizeof(utmp)) {
    utmp record;
    std::memcpy(&record, records.data() + at, sizeof record);
    if (record.ut_type != USER_PROCESS) continue;
    const std::string line(record.ut_line, strnlen(record.ut_line, sizeof record.ut_line));
    const bool console =
        (line.size() > 3 && line.rfind("tty", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[3]))) ||
        (!line.empty() && line[0] == ':');
    if (console) {
      SeatUser(reading,
               HostUser(std::string(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user)), {},
                        reading.lookedUp));
      return reading;
    }
  }
  SeatUser(reading, {});
  return reading;
}

// ---------------------------------------------------------------------------
// The answers of the console session's sources, kept while every file each
// was read from stays as it was read (file_identity.h), so that asking who is
// at the console costs a look at the sources' names (lstat), not a read and
// parse of each and a password-database lookup. The session link asks it for
// datagrams of other users' senders, however many they send.
//
// An answer is kept with its files: the source (console.xml, logind's folder
// and its session files up to the one that answered, utmp) and, when a uid
// was looked up by name, the password file. A reader looks at the source's
// name without following a link and at each other file, and takes the kept
// answer only when all are the same. Whatever cannot be checked that way (a
// link, a file that could not be read as a regular one) is read each time,
// as it always was. Any thread may ask.
class ConsoleSourceCache {
 public:
  // The answer kept for the source at `path`, whose status (lstat) is `now`,
  // when it and every other file it was read from are as they were read.
  std::optional<ConsoleSession> Find(const std::string& path, const struct stat& now) {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard lock(mutex_);
      for (Kept& kept : kept_) {
        if (kept.entry->files.front().path != path) continue;
        kept.lastUse = ++uses_;
        entry = kept.entry;
        break;
      }
    }
    if (entry == nullptr) return std::nullopt;
    bool same = SameFileState(entry->files.front().status, now);
    for (std::size_t i = 1; same && i < entry->files.size(); ++i) {
      struct stat status {};
      same = ::lstat(entry->files[i].path.c_str(), &status) == 0 && SameFileState(entry->files[i].status, status);
    }
    if (same) return entry->session;
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& k) { return k.entry == entry; });
    return std::nullopt;
  }

  // Keeps `reading`'s answer when every file it was read from was last
  // changed before `start`, the file clock before the reading began.
  void Keep(SourceReading&& reading, const timespec& start) {
    if (!reading.keep || reading.files.empty()) return;
    for (const SourceFile& file : reading.files)
      if (!ChangedBefore(file.status, start)) return;
    auto entry = std::make_shared<const Entry>(Entry{std::move(reading.files), std::move(reading.session)});
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& k) { return k.entry->files.front().path == entry->files.front().path; });
    if (kept_.size() >= kKeptSources) {
      kept_.erase(std::min_element(kept_.begin(), kept_.end(),
                                   [](const Kept& a, const Kept& b) { return a.lastUse < b.lastUse; }));
    }
    kept_.push_back({std::move(entry), ++uses_});
  }

 private:
  // A process asks about one machine folder and one host (three sources);
  // tests ask about more: the least used goes first.
  static constexpr std::size_t kKeptSources = 8;

  struct Entry {
    std::vector<SourceFile> files;
    ConsoleSession session;
  };
  struct Kept {
    std::shared_ptr<const Entry> entry;  // shared: a reader checks it outside the lock
    std::uint64_t lastUse;
  };

  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::uint64_t uses_ = 0;
};

// Never destroyed: a thread may still ask while the process ends.
ConsoleSourceCache& ConsoleSources() {
  static ConsoleSourceCache* const cache = new ConsoleSourceCache;
  return *cache;
}

std::atomic<std::uint64_t> consoleSourcesRead{0};

// The answer of the source at `path` (whose status is `now`): the kept one,
// else `read`'s, kept when it may be.
ConsoleSession FromSource(const std::filesystem::path& path, const struct stat& now,
                          SourceReading (*read)(const std::filesystem::path&)) {
  if (std::optional<ConsoleSession> kept = ConsoleSources().Find(path.string(), now)) return std::move(*kept);
  const timespec start = FileClockNow();
  SourceReading reading = read(path);
  ++consoleSourcesRead;
  ConsoleSession session = reading.session;
  ConsoleSources().Keep(std::move(reading), start);
  return session;
}

// The console session by the chain of ConsoleSessionUser; one reading of
// each source, so that the session and its user come from the same one. A
// source that is there (lstat) and of its kind answers; a link is followed,
// as the sources were always read.
ConsoleSession ReadConsoleSession(const std::filesystem::path& run) {
  std::error_code ec;
  struct stat status {};
  const std::filesystem::path console = ConsoleFile();
  if (::lstat(console.c_str(), &status) == 0 &&
      (S_ISREG(status.st_mode) || std::filesystem::exists(console, ec)))
    return FromSource(console, status, ReadConsoleFile);
  const std::filesystem::path sessions = run / "systemd" / "sessions";
  if (::lstat(sessions.c_str(), &status) == 0 &&
      (S_ISDIR(status.st_mode) || std::filesystem::is_directory(sessions, ec)))
    return FromSource(sessions, status, ReadLogindSessions);
  const std::filesystem::path utmp = run / "utmp";
  if (::lstat(utmp.c_str(), &status) == 0) return FromSource(utmp, status, ReadUtmp);
  return {};  // no record of sessions: nobody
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

std::uint64_t ConsoleSessionSourcesRead() { return consoleSourcesRead; }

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
