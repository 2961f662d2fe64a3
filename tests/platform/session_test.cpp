#include "platform/session.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "platform/file_identity.h"
#include "platform/journal.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/user_session.h"
#include "platform/wmi.h"
#include "support/test_child.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::TempDir;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

// One logind session record (<run>/systemd/sessions/<id>).
struct LogindSession {
  std::string id;
  std::string text;
};
// One utmp record.
struct UtmpLine {
  short type;
  std::string line;
  std::string user;
};

// utmp's records, as the host keeps them.
std::string UtmpBytes(const std::vector<UtmpLine>& lines) {
  std::string bytes;
  for (const UtmpLine& u : lines) {
    utmp record{};
    record.ut_type = u.type;
    std::strncpy(record.ut_line, u.line.c_str(), sizeof record.ut_line - 1);
    std::strncpy(record.ut_user, u.user.c_str(), sizeof record.ut_user - 1);
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  return bytes;
}

// A host's run folder: logind's session records when `logind` is set (an
// empty list: logind runs and no session is open), utmp's records when
// `utmp` is set.
void WriteRunFolder(const std::filesystem::path& run, const std::optional<std::vector<LogindSession>>& logind,
                    const std::optional<std::vector<UtmpLine>>& utmpLines) {
  if (logind) {
    std::filesystem::create_directories(run / "systemd" / "sessions");
    for (const LogindSession& s : *logind) WriteFileBytes(run / "systemd" / "sessions" / s.id, s.text);
  }
  if (utmpLines) WriteFileBytes(run / "utmp", UtmpBytes(*utmpLines));
}

const LogindSession kGreeter{"3", "UID=112\nUSER=lightdm\nACTIVE=0\nSEAT=seat0\nCLASS=greeter\nREMOTE=0\n"};
const LogindSession kRemoteRoot{"7", "UID=0\nUSER=root\nREMOTE=1\nCLASS=user\nTYPE=tty\n"};

// Who is at the console, by the one chain every reader takes: the machine
// folder's console.xml, else logind's active seat0 session, else utmp's
// console line, else nobody. The session, the system readers and the query
// service all name the same user.
TEST(ConsoleSession, one_chain_gives_the_console_user_to_every_reader) {
  const std::optional<std::uint32_t> nobodyUid = UserIdOf("nobody");
  ASSERT_TRUE(nobodyUid.has_value());
  const std::vector<UtmpLine> utmpAtTty1 = {{LOGIN_PROCESS, "tty1", "LOGIN"}, {USER_PROCESS, "tty2", "nobody"}};
  struct Case {
    const char* what;
    std::optional<std::string> consoleXml;  // none: the machine folder has none
    std::optional<std::vector<LogindSession>> logind;
    std::optional<std::vector<UtmpLine>> utmp;
    std::string name;
    std::optional<std::uint32_t> uid;
    std::uint32_t sessionId;
  };
  const LogindSession nobodyActive{"5", "UID=4242\nUSER=nobody\nACTIVE=1\nSEAT=seat0\nCLASS=user\nREMOTE=0\n"};
  const std::vector<Case> cases = {
      {.what = "console.xml names the user and uid, whoever sits at the host",
       .consoleXml = "<console><sessionId>2</sessionId><user>erin</user><uid>1234</uid></console>",
       .logind = std::vector{kGreeter, nobodyActive}, .utmp = utmpAtTty1,
       .name = "erin", .uid = 1234, .sessionId = 2},
      {.what = "console.xml without a uid: the host's uid of the name",
       .consoleXml = "<console><sessionId>1</sessionId><user>root</user></console>",
       .name = "root", .uid = 0, .sessionId = 1},
      {.what = "console.xml of no session: nobody, whoever it names",
       .consoleXml = "<console><sessionId>4294967295</sessionId><user>root</user><uid>0</uid></console>",
       .logind = std::vector{nobodyActive},
       .name = "", .uid = std::nullopt, .sessionId = kNoConsoleSession},
      {.what = "console.xml without a session id: no session",
       .consoleXml = "<console><user>root</user></console>",
       .name = "", .uid = std::nullopt, .sessionId = kNoConsoleSession},
      {.what = "console.xml of a session without a user",
       .consoleXml = "<console><sessionId>1</sessionId><user></user></console>",
       .logind = std::vector{nobodyActive},
       .name = "", .uid = std::nullopt, .sessionId = kNoConsoleSession},
      {.what = "console.xml that cannot be read: nobody, not the host's user",
       .consoleXml = "<console><sessionId>1</sessionId><user>erin",
       .logind = std::vector{nobodyActive},
       .name = "", .uid = std::nullopt, .sessionId = kNoConsoleSession},
      {.what = "console.xml with a uid that is not a number: not root",
       .consoleXml = "<console><sessionId>1</sessionId><user>no-such-user-zlv</user><uid>x</uid></console>",
       .name = "no-such-user-zlv", .uid = std::nullopt, .sessionId = 1},
      {.what = "logind: the active local user session of seat0, with its UID",
       .logind = std::vector{kGreeter, nobodyActive, kRemoteRoot}, .utmp = utmpAtTty1,
       .name = "nobody", .uid = 4242, .sessionId = kHostConsoleSession},
      {.what = "logind without a UID: the host's uid of the name",
       .logind = std::vector{LogindSession{"c2", "USER=root\nACTIVE=1\nSEAT=seat0\n"}},
       .name = "root", .uid = 0, .sessionId = kHostConsoleSession},
      {.what = "logind with only the greeter in front: nobody, whatever utmp lists",
       .logind = std::vector{LogindSession{"3", "USER=lightdm\nACTIVE=1\nSEAT=seat0\nCLASS=greeter\n"},
                             LogindSession{"5", "USER=nobody\nACTIVE=0\nSEAT=seat0\nCLASS=user\n"}},
       .utmp = utmpAtTty1,
       .name = "", .uid = std::nullopt, .sessionId = kNoConsoleSession},
      {.what = "logind with no session and a remote one",
       .logind = std::vector{kRemoteRoot},
       .name = "", .uid = std::nullopt, .sessionId = kNoConsoleSession},
      {.what = "utmp without logind: the console line, not a terminal window",
       .utmp = std::vector<UtmpLine>{{LOGIN_PROCESS, "tty1", "LOGIN"}, {USER_PROCESS, "pts/0", "root"},
                                     {USER_PROCESS, "tty2", "nobody"}},
       .name = "nobody", .uid = nobodyUid, .sessionId = kHostConsoleSession},
      {.what = "utmp: a local display",
       .utmp = std::vector<UtmpLine>{{USER_PROCESS, ":0", "root"}},
       .name = "root", .uid = 0, .sessionId = kHostConsoleSession},
      {.what = "utmp with only remote logins",
       .utmp = std::vector<UtmpLine>{{USER_PROCESS, "pts/3", "root"}},
       .name = "", .uid = std::nullopt, .sessionId = kNoConsoleSession},
      {.what = "no record of sessions at all",
       .name = "", .uid = std::nullopt, .sessionId = kNoConsoleSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine machine;  // it names the test's own user: this table says who
    std::filesystem::remove(machine.machine() / "session" / "console.xml");
    if (c.consoleXml) WriteFileBytes(machine.machine() / "session" / "console.xml", *c.consoleXml);
    TempDir run;
    WriteRunFolder(run.path(), c.logind, c.utmp);

    const ConsoleUser user = ConsoleSessionUser(run.path());
    EXPECT_EQ(user.name, c.name);
    EXPECT_EQ(user.uid, c.uid);
    const ConsoleSession session = ActiveConsoleSession(run.path());
    EXPECT_EQ(session.sessionId, c.sessionId);
    EXPECT_EQ(session.userName, c.name);
    EXPECT_EQ(session.uid, c.uid);

    // The system readers and the query service over the same host.
    HostRoots roots;
    roots.run = run.path();
    const auto system = CreateLinuxSystemInfo(roots);
    std::string name = "x";
    EXPECT_EQ(system->ConsoleUserName(name), 0);
    EXPECT_EQ(name, c.name);
    std::vector<WmiRecord> objects;
    ASSERT_EQ(CreateLinuxWmiProvider(*system, roots)->Answer(u"Select * from Win32_ComputerSystem", objects), 0);
    ASSERT_EQ(objects.size(), 1u);
    std::optional<std::u16string> wmiUser;
    for (const WmiProperty& p : objects[0])
      if (p.name == u"UserName") wmiUser = WmiValueText(p.value);
    if (c.name.empty()) {
      EXPECT_FALSE(wmiUser.has_value());
    } else {
      EXPECT_TRUE(wmiUser && wmiUser->ends_with(u"\\" + Utf8ToUtf16(c.name)));
    }
    // The session program's own view, where the machine folder decides.
    if (c.consoleXml) {
      std::u16string companion;
      EXPECT_EQ(CreateSessionInfo()->ConsoleUserName(companion), !c.name.empty());
      if (!c.name.empty()) {
        EXPECT_EQ(companion, Utf8ToUtf16(c.name));
      }
    }
  }
}

TEST(ConsoleSession, reads_the_machine_file) {
  TestMachine machine;
  ASSERT_TRUE(WriteActiveConsoleSession({.sessionId = 2, .userName = "alice", .uid = 1234}));
  ConsoleSession session = ActiveConsoleSession();
  EXPECT_EQ(session.sessionId, 2u);
  EXPECT_EQ(session.userName, "alice");
  EXPECT_EQ(session.uid, 1234u);
  EXPECT_EQ(session.shell, "explorer.exe");

  // A desktop whose shell is another program names it.
  ASSERT_TRUE(WriteActiveConsoleSession({.sessionId = 2, .userName = "alice", .uid = 1234, .shell = "xfce4-session.exe"}));
  EXPECT_EQ(ActiveConsoleSession().shell, "xfce4-session.exe");

  // Without a uid the user name is looked up on the host; an unknown one has none.
  WriteFileBytes(machine.machine() / "session/console.xml",
                 "<console><sessionId>3</sessionId><user>no-such-user-zlv</user></console>");
  session = ActiveConsoleSession();
  EXPECT_EQ(session.sessionId, 3u);
  EXPECT_FALSE(session.uid.has_value());

}

// ---------------------------------------------------------------------------
// The console session's sources are read once for each change of their files.

// Asks who is at the console until an answer comes without a read of a
// source: one changed within the current tick of the kernel's file clock is
// read again until that tick is over. False when that did not come within
// the deadline.
bool UntilKept(const std::function<void()>& ask) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t before = ConsoleSessionSourcesRead();
    ask();
    if (ConsoleSessionSourcesRead() == before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Makes the file `marker` and waits until the kernel's file clock has passed
// its change time, and so every change made before it: an answer read from
// those files from now on may be kept. False when that did not come within
// the deadline.
bool UntilFileClockPasses(const std::filesystem::path& marker) {
  WriteFileBytes(marker, "");
  struct stat made {};
  if (::stat(marker.c_str(), &made) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ChangedBefore(made, FileClockNow())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// `bytes` written over the file at `path`, in place (no new inode); only
// calls a forked child may make.
bool RewriteInPlace(const char* path, const std::string& bytes) {
  const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

std::string ConsoleXml(const char* user, std::uint32_t uid) {
  return "<console><sessionId>1</sessionId><user>" + std::string(user) + "</user><uid>" + std::to_string(uid) +
         "</uid></console>";
}

std::string LogindRecord(const char* user, std::uint32_t uid, bool active) {
  return "UID=" + std::to_string(uid) + "\nUSER=" + user + "\nACTIVE=" + (active ? "1" : "0") +
         "\nSEAT=seat0\nCLASS=user\nREMOTE=0\n";
}

// Where each source of a case lies: the machine folder's console.xml and the
// host's run folder.
struct Sources {
  std::filesystem::path root;  // beside them: files a link may name
  std::filesystem::path console;
  std::filesystem::path sessions;
  std::filesystem::path utmp;
};

TEST(ConsoleSession, each_source_is_read_once_for_every_reader_while_its_files_stay_as_they_were) {
  const std::optional<std::uint32_t> nobodyUid = UserIdOf("nobody");
  ASSERT_TRUE(nobodyUid.has_value());
  struct Case {
    const char* what;
    std::function<void(const Sources&)> lay;
    std::string name;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"console.xml with the uid",
       [](const Sources& s) { WriteFileBytes(s.console, ConsoleXml("erin", 1234)); }, "erin", 1234},
      {"console.xml without the uid: the password database's, looked up once",
       [](const Sources& s) {
         WriteFileBytes(s.console, "<console><sessionId>1</sessionId><user>nobody</user></console>");
       },
       "nobody", nobodyUid},
      {"logind's sessions: the folder and the files up to the active one",
       [](const Sources& s) {
         WriteFileBytes(s.sessions / "3", kGreeter.text);
         WriteFileBytes(s.sessions / "5", LogindRecord("erin", 1234, true));
         WriteFileBytes(s.sessions / "7", kRemoteRoot.text);
       },
       "erin", 1234},
      {"logind with no session: nobody, kept too",
       [](const Sources& s) { std::filesystem::create_directories(s.sessions); }, "", std::nullopt},
      {"utmp's console line, the uid looked up once",
       [](const Sources& s) {
         WriteFileBytes(s.utmp, UtmpBytes({{LOGIN_PROCESS, "tty1", "LOGIN"}, {USER_PROCESS, "tty2", "nobody"}}));
       },
       "nobody", nobodyUid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine machine;
    TempDir run;
    const Sources sources{machine.root(), machine.machine() / "session/console.xml",
                          run.path() / "systemd/sessions", run.path() / "utmp"};
    std::filesystem::remove(sources.console);
    c.lay(sources);
    const auto ask = [&] {
      const ConsoleUser user = ConsoleSessionUser(run.path());
      EXPECT_EQ(user.name, c.name);
      EXPECT_EQ(user.uid, c.uid);
    };
    ASSERT_TRUE(UntilKept(ask));
    const std::uint64_t read = ConsoleSessionSourcesRead();
    // Many readers at once, as the link's endpoint, its actors and the
    // request threads ask.
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&] {
        for (int i = 0; i < 250; ++i) {
          ask();
          const ConsoleSession session = ActiveConsoleSession(run.path());
          EXPECT_EQ(session.userName, c.name);
          EXPECT_EQ(session.uid, c.uid);
        }
      });
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(ConsoleSessionSourcesRead(), read);
  }
}

// Each change another process makes to a source, once its answer is kept,
// is seen at the next question; a source reached through a link is read at
// every question, since its target may change while the link stays.
TEST(ConsoleSession, a_change_by_another_process_is_seen_at_the_next_question) {
  const std::optional<std::uint32_t> nobodyUid = UserIdOf("nobody");
  ASSERT_TRUE(nobodyUid.has_value());
  struct Case {
    const char* what;
    std::function<void(const Sources&)> lay;  // the test's own, before
    std::function<bool(const Sources&)> change;  // in another process: only calls a forked child may make
    std::string nameBefore, nameAfter;
    std::optional<std::uint32_t> uidBefore, uidAfter;
    bool kept = true;  // the answer before is kept (no link on the way)
    bool otherUser = false;  // the change is made by "nobody" (run as root only)
  };
  // Prepared before the child is made: it only copies them.
  const std::string erin1234 = ConsoleXml("erin", 1234), erin1235 = ConsoleXml("erin", 1235);
  const std::string active = LogindRecord("erin", 1234, true), inactive = LogindRecord("erin", 1234, false);
  const std::string other = LogindRecord("fred", 1300, true);
  const std::string loginAtTty1 = UtmpBytes({{LOGIN_PROCESS, "tty1", "LOGIN"}, {USER_PROCESS, "tty2", "nobody"}});
  const std::string rootAtTty1 = UtmpBytes({{USER_PROCESS, "tty1", "root"}, {USER_PROCESS, "tty2", "nobody"}});
  ASSERT_EQ(loginAtTty1.size(), rootAtTty1.size());
  const auto logindOfErin = [&](const Sources& s) {
    WriteFileBytes(s.sessions / "3", kGreeter.text);
    WriteFileBytes(s.sessions / "5", active);
  };
  const std::vector<Case> cases = {
      {"console.xml rewritten in place at the same size",
       [&](const Sources& s) { WriteFileBytes(s.console, erin1234); },
       [&](const Sources& s) { return RewriteInPlace(s.console.c_str(), erin1235); },
       "erin", "erin", 1234, 1235},
      {"console.xml replaced whole with one of the same size",
       [&](const Sources& s) { WriteFileBytes(s.console, erin1234); },
       [&](const Sources& s) {
         const std::string next = s.console.string() + ".next";
         const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         const bool written = fd >= 0 && ::write(fd, erin1235.data(), erin1235.size()) ==
                                             static_cast<ssize_t>(erin1235.size());
         return fd >= 0 && ::close(fd) == 0 && written && ::rename(next.c_str(), s.console.c_str()) == 0;
       },
       "erin", "erin", 1234, 1235},
      {"console.xml removed: logind's user",
       [&](const Sources& s) {
         WriteFileBytes(s.console, erin1234);
         WriteFileBytes(s.sessions / "5", other);
       },
       [&](const Sources& s) { return ::unlink(s.console.c_str()) == 0; },
       "erin", "fred", 1234, 1300},
      {"console.xml of another user, rewritten by them at the same size",
       [&](const Sources& s) {
         WriteFileBytes(s.console, erin1234);
         // The other user may reach the file and write it.
         for (const std::filesystem::path& folder : {s.root, s.console.parent_path().parent_path()})
           std::filesystem::permissions(folder, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
         ASSERT_EQ(::chown(s.console.c_str(), *nobodyUid, *nobodyUid), 0);
       },
       [&](const Sources& s) {
         testing_support::BecomeUser(*nobodyUid);
         return RewriteInPlace(s.console.c_str(), erin1235);
       },
       "erin", "erin", 1234, 1235, true, true},
      {"console.xml a link to a file that is then rewritten in place",
       [&](const Sources& s) {
         WriteFileBytes(s.root / "elsewhere.xml", erin1234);
         std::filesystem::create_symlink(s.root / "elsewhere.xml", s.console);
       },
       [&](const Sources& s) { return RewriteInPlace((s.root / "elsewhere.xml").c_str(), erin1235); },
       "erin", "erin", 1234, 1235, false},
      {"logind: the active session rewritten in place at the same size",
       logindOfErin,
       [&](const Sources& s) { return RewriteInPlace((s.sessions / "5").c_str(), inactive); },
       "erin", "", 1234, std::nullopt},
      {"logind: an active session added before the one that answered",
       logindOfErin,
       [&](const Sources& s) {
         const int fd = ::open((s.sessions / "4").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         const bool written = fd >= 0 && ::write(fd, other.data(), other.size()) ==
                                             static_cast<ssize_t>(other.size());
         return fd >= 0 && ::close(fd) == 0 && written;
       },
       "erin", "fred", 1234, 1300},
      {"logind: the active session removed",
       logindOfErin,
       [&](const Sources& s) { return ::unlink((s.sessions / "5").c_str()) == 0; },
       "erin", "", 1234, std::nullopt},
      {"logind: a session that is a link to a file then rewritten in place",
       [&](const Sources& s) {
         WriteFileBytes(s.sessions / "3", kGreeter.text);
         WriteFileBytes(s.root / "session-5", active);
         std::filesystem::create_symlink(s.root / "session-5", s.sessions / "5");
       },
       [&](const Sources& s) { return RewriteInPlace((s.root / "session-5").c_str(), inactive); },
       "erin", "", 1234, std::nullopt, false},
      {"logind: a link that names no file, until its file is made",
       [&](const Sources& s) {
         WriteFileBytes(s.sessions / "3", kGreeter.text);
         std::filesystem::create_symlink(s.root / "session-5", s.sessions / "5");
       },
       [&](const Sources& s) {
         const int fd = ::open((s.root / "session-5").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         const bool written = fd >= 0 && ::write(fd, active.data(), active.size()) ==
                                             static_cast<ssize_t>(active.size());
         return fd >= 0 && ::close(fd) == 0 && written;
       },
       "", "erin", std::nullopt, 1234, false},
      {"utmp: a record changed in place (the file keeps its size)",
       [&](const Sources& s) { WriteFileBytes(s.utmp, loginAtTty1); },
       [&](const Sources& s) { return RewriteInPlace(s.utmp.c_str(), rootAtTty1); },
       "nobody", "root", nobodyUid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherUser && ::geteuid() != 0) continue;  // only root can play another user
    TestMachine machine;
    TempDir run;
    const Sources sources{machine.root(), machine.machine() / "session/console.xml",
                          run.path() / "systemd/sessions", run.path() / "utmp"};
    std::filesystem::remove(sources.console);
    c.lay(sources);
    const auto asked = [&] { return ConsoleSessionUser(run.path()); };
    if (c.kept) {
      ASSERT_TRUE(UntilKept([&] { EXPECT_EQ(asked().uid, c.uidBefore); }));
    } else {
      // Never kept, even once the files are older than the file clock's
      // tick: each question reads the source again.
      ASSERT_TRUE(UntilFileClockPasses(sources.root / "laid"));
      for (int i = 0; i < 3; ++i) {
        const std::uint64_t before = ConsoleSessionSourcesRead();
        EXPECT_EQ(asked().uid, c.uidBefore);
        EXPECT_EQ(ConsoleSessionSourcesRead(), before + 1);
      }
    }
    EXPECT_EQ(asked().name, c.nameBefore);
    testing_support::HeldChild<bool> changer([&] { return c.change(sources); });
    ASSERT_EQ(changer.report(), std::optional<bool>(true));
    const ConsoleUser after = asked();
    EXPECT_EQ(after.name, c.nameAfter);
    EXPECT_EQ(after.uid, c.uidAfter);
    const ConsoleSession session = ActiveConsoleSession(run.path());
    EXPECT_EQ(session.userName, c.nameAfter);
    EXPECT_EQ(session.uid, c.uidAfter);
  }
}

// A source written in place at the same size within the same tick of the
// kernel's file clock as a question keeps its times: the answer of a file
// changed in the tick its question began is therefore never kept, and the
// next question after such a write reads it again.
TEST(ConsoleSession, a_write_in_the_same_tick_as_a_question_is_seen_at_the_next) {
  constexpr int kRounds = 40;
  const std::optional<std::uint32_t> nobodyUid = UserIdOf("nobody");
  ASSERT_TRUE(nobodyUid.has_value());
  struct Source {
    const char* what;
    // Writes round `round`'s file in place (every round's has the same size)
    // and gives the uid it names.
    std::function<std::optional<std::uint32_t>(const Sources&, int round)> write;
  };
  const std::vector<Source> writers = {
      {"console.xml, in place",
       [](const Sources& s, int round) -> std::optional<std::uint32_t> {
         WriteFileBytes(s.console, ConsoleXml("erin", 1000000 + round));
         return 1000000 + round;
       }},
      {"console.xml, replaced whole twice: the second file may take the inode of the one read",
       [](const Sources&, int round) -> std::optional<std::uint32_t> {
         const auto write = [](std::uint32_t uid) {
           EXPECT_TRUE(WriteActiveConsoleSession({.sessionId = 1, .userName = "erin", .uid = uid}));
         };
         write(1000500 + round);
         write(1000000 + round);
         return 1000000 + round;
       }},
      {"a logind session",
       [](const Sources& s, int round) -> std::optional<std::uint32_t> {
         WriteFileBytes(s.sessions / "5", LogindRecord("erin", 1000000 + round, true));
         return 1000000 + round;
       }},
      {"utmp (its records have a fixed size)",
       [&](const Sources& s, int round) {
         WriteFileBytes(s.utmp, UtmpBytes({{USER_PROCESS, "tty1", round % 2 == 0 ? "root" : "nobody"}}));
         return round % 2 == 0 ? std::optional<std::uint32_t>(0) : nobodyUid;
       }},
  };
  for (const Source& writer : writers) {
    SCOPED_TRACE(writer.what);
    TestMachine machine;
    TempDir run;
    const Sources sources{machine.root(), machine.machine() / "session/console.xml",
                          run.path() / "systemd/sessions", run.path() / "utmp"};
    std::filesystem::remove(sources.console);
    std::optional<std::uint32_t> uid = writer.write(sources, 0);
    for (int round = 1; round <= kRounds; ++round) {
      // Every other round the file stood long enough for its answer to be
      // kept; in the others the question follows the last write at once.
      if (round % 2 == 0) {
        ASSERT_TRUE(UntilKept([&] { EXPECT_EQ(ConsoleSessionUser(run.path()).uid, uid); }));
      } else {
        ASSERT_EQ(ConsoleSessionUser(run.path()).uid, uid) << "round " << round;
      }
      uid = writer.write(sources, round);
      ASSERT_EQ(ConsoleSessionUser(run.path()).uid, uid) << "round " << round;
    }
  }
}

// Readers on other threads while console.xml is replaced again and again:
// none sees an older console user than one it saw, and each sees the last.
TEST(ConsoleSession, readers_on_other_threads_never_see_a_user_older_than_one_they_saw) {
  constexpr std::uint32_t kWrites = 150;
  constexpr int kReaders = 4;
  TestMachine machine;
  ASSERT_TRUE(WriteActiveConsoleSession({.sessionId = 1, .userName = "erin", .uid = 0}));
  std::atomic<bool> written{false};
  struct Seen {
    bool older = false;
    bool none = false;
    std::uint32_t last = 0;
  };
  std::vector<Seen> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Seen& mine = seen[r];
      for (;;) {
        const bool done = written;
        const std::optional<std::uint32_t> uid = ConsoleSessionUser().uid;
        if (!uid) {
          mine.none = true;
        } else {
          mine.older = mine.older || *uid < mine.last;
          mine.last = *uid;
        }
        if (done) return;
      }
    });
  }
  std::uint32_t last = 0;
  while (last < kWrites && WriteActiveConsoleSession({.sessionId = 1, .userName = "erin", .uid = last + 1})) ++last;
  written = true;
  for (std::thread& reader : readers) reader.join();
  ASSERT_EQ(last, kWrites);
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.none);
    EXPECT_FALSE(s.older);
    EXPECT_EQ(s.last, kWrites);  // the question after the last write
  }
}

TEST(MachineAdministrator, is_root_the_listed_users_or_the_machine_owner) {
  TestMachine machine;
  const std::uint32_t nobody = UserIdOf("nobody").value_or(65534);
  EXPECT_TRUE(IsMachineAdministrator(0));
  EXPECT_EQ(IsMachineAdministrator(::geteuid()), true);  // owns the machine folder it created
  EXPECT_FALSE(IsMachineAdministrator(nobody));
  WriteFileBytes(machine.machine() / "session/administrators.txt", "alice\r\nnobody\n");
  EXPECT_TRUE(IsMachineAdministrator(nobody));
}

TEST(SessionActions, lock_and_log_off_are_journal_lines_of_the_machine) {
  testing_support::TestMachine machine;
  EXPECT_TRUE(platform::LockWorkStation());
  EXPECT_TRUE(platform::LogOffUser(true));
  EXPECT_TRUE(platform::LogOffUser(false));
  const std::string user = platform::ProcessUserName();
  EXPECT_EQ(platform::ReadJournal(), (std::vector<std::string>{"session: lock workstation",
                                                               "session: logoff " + user + " forced",
                                                               "session: logoff " + user}));
}

}  // namespace
