#include "platform/session.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "platform/journal.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/user_session.h"
#include "platform/wmi.h"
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

// A host's run folder: logind's session records when `logind` is set (an
// empty list: logind runs and no session is open), utmp's records when
// `utmp` is set.
void WriteRunFolder(const std::filesystem::path& run, const std::optional<std::vector<LogindSession>>& logind,
                    const std::optional<std::vector<UtmpLine>>& utmpLines) {
  if (logind) {
    std::filesystem::create_directories(run / "systemd" / "sessions");
    for (const LogindSession& s : *logind) WriteFileBytes(run / "systemd" / "sessions" / s.id, s.text);
  }
  if (utmpLines) {
    std::string bytes;
    for (const UtmpLine& u : *utmpLines) {
      utmp record{};
      record.ut_type = u.type;
      std::strncpy(record.ut_line, u.line.c_str(), sizeof record.ut_line - 1);
      std::strncpy(record.ut_user, u.user.c_str(), sizeof record.ut_user - 1);
      bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
    }
    WriteFileBytes(run / "utmp", bytes);
  }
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
