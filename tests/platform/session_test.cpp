#include "platform/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/journal.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

TEST(ConsoleSession, defaults_to_session_1_of_the_running_user) {
  TestMachine machine;
  const ConsoleSession session = ActiveConsoleSession();
  EXPECT_EQ(session.sessionId, 1u);
  EXPECT_EQ(session.userName, ProcessUserName());
  EXPECT_EQ(session.uid, static_cast<std::uint32_t>(::getuid()));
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

  WriteFileBytes(machine.machine() / "session/console.xml", "<console><user>root</user></console>");
  session = ActiveConsoleSession();
  EXPECT_EQ(session.sessionId, kNoConsoleSession);
  EXPECT_EQ(session.uid, 0u);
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
