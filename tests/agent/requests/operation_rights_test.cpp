// Who may ask for what, over real loopback connections made by processes of
// other users: the server finds the user who owns the peer's socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "agent/requests/operation_table.h"
#include "agent/requests/request_env.h"
#include "agent/settings/settings_records.h"
#include "common/install_path.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "support/other_user.h"
#include "support/replies.h"

namespace {

using namespace zlv;
using testing_support::RequestXml;
using testing_support::ReadReply;

using OperationRights = testing_support::RequestServiceTest;
using testing_support::FrameText;

TEST_F(OperationRights, changes_and_power_actions_come_only_from_the_people_who_run_the_machine) {
  constexpr std::uint32_t kRoot = 0, kAdministrator = 1, kConsoleUser = 2, kOther = 65534;
  std::filesystem::create_directories(machine_.machine() / "session");
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "daemon\n");
  ASSERT_TRUE(platform::WriteActiveConsoleSession({.sessionId = 1, .userName = "bin", .uid = kConsoleUser}));
  StartServer();

  const std::u16string information = RequestXml("GetSystemstatus");
  // A change that reaches its handler answers the mismatch: no such scheme.
  const std::u16string change = RequestXml("DeleteScheme", "<scheme>NoSuchScheme</scheme>");
  // A power action not wired yet answers the mismatch once it is let through.
  const std::u16string power = RequestXml("Standby");
  // Host settings without their fields: "Not FullFilled" once let through.
  const std::u16string host = RequestXml("ApplyHostSettings", "<details><Localhost>x</Localhost></details>");
  const std::string refused = "Authentication Failed";
  struct Case {
    std::uint32_t uid;
    const std::u16string& request;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {kRoot, information, true},          {kRoot, change, true},          {kRoot, power, true},
      {kRoot, host, true},                 {kAdministrator, information, true}, {kAdministrator, change, true},
      {kAdministrator, power, true},       {kAdministrator, host, true},   {kConsoleUser, information, true},
      {kConsoleUser, change, true},        {kConsoleUser, power, true},    {kConsoleUser, host, false},
      {kOther, information, true},         {kOther, change, false},        {kOther, power, false},
      {kOther, host, false},
  };
  for (const Case& c : cases) {
    const std::string frame = ExchangeAs(c.uid, c.request);
    ASSERT_FALSE(frame.empty()) << c.uid << " " << platform::Utf16ToUtf8(c.request);
    const auto view = ReadReply(FrameText(frame));
    EXPECT_EQ(view.reason == refused, !c.allowed) << c.uid << " " << platform::Utf16ToUtf8(c.request) << " "
                                                  << view.reason;
    if (&c.request == &information) {
      EXPECT_EQ(view.status, "Success");
    }
  }
  // A refusal writes no audit line.
  EXPECT_EQ(Audit().find("DeleteScheme"), std::string::npos);
}

// Over real connections: an administrator's look, change and look again
// within a minute each have their audit line; another user's repeated look
// has one line, and its other operation a line of its own.
TEST_F(OperationRights, every_command_of_an_administrator_has_its_audit_line_and_another_users_each_operation_one) {
  constexpr std::uint32_t kAdministrator = 1, kOther = 65534;
  std::filesystem::create_directories(machine_.machine() / "session");
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "daemon\n");
  StartServer();
  const std::u16string look = RequestXml("GetSystemstatus");
  const std::u16string host = RequestXml("ApplyHostSettings", "<details><Localhost>x</Localhost></details>");
  const std::u16string policies = RequestXml("GetPolicies");
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const std::u16string* request : {&look, &host, &look})
    ASSERT_FALSE(ExchangeAs(kAdministrator, *request).empty());
  // Operations run one after another, each after the audit line of the one
  // before: once root's exchange is answered, every line before it stands.
  ASSERT_TRUE(Exchange(RequestXml("GetPowerSchemes")));
  std::string audit = Audit();
  EXPECT_EQ(count(audit, "Command:GetSystemstatus  Client:"), 2u) << audit;
  EXPECT_EQ(count(audit, "Command:ApplyHostSettings  Client:"), 1u) << audit;

  for (const std::u16string* request : {&look, &look, &policies, &look})
    ASSERT_FALSE(ExchangeAs(kOther, *request).empty());
  ASSERT_TRUE(Exchange(RequestXml("GetPowerSchemes")));
  audit = Audit();
  EXPECT_EQ(count(audit, "Command:GetSystemstatus  Client:"), 3u) << audit;
  EXPECT_EQ(count(audit, "Command:GetPolicies  Client:"), 1u) << audit;
}

TEST_F(OperationRights, a_job_that_names_programs_comes_only_from_root_or_an_administrator) {
  constexpr std::uint32_t kAdministrator = 1, kConsoleUser = 2;
  std::filesystem::create_directories(machine_.machine() / "session");
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "daemon\n");
  ASSERT_TRUE(platform::WriteActiveConsoleSession({.sessionId = 1, .userName = "bin", .uid = kConsoleUser}));
  StartServer();
  const auto job = [](std::string_view action) {
    return RequestXml("ApplySchedulerSettings",
                             "<details><Job_1><Name>Report</Name><Description/><EnabledFlag>Yes</EnabledFlag>"
                             "<Schedule_1><StartTime>07:00:00</StartTime><StartDate>NULL</StartDate><EndDate>NULL</EndDate>"
                             "<Frequency_1><JobStart>Weekly</JobStart></Frequency_1></Schedule_1><Action_1>" +
                                 std::string(action) + "</Action_1></Job_1></details>");
  };
  const std::u16string programs =
      job("<RunTask_1><APP_11><Path>C:\\tools\\report.exe</Path><Parameters/><RDelay/><REndTime/></APP_11></RunTask_1>");
  const std::u16string wakeOnly = job("<PowerOn>Yes</PowerOn>");
  EXPECT_EQ(ReadReply(FrameText(ExchangeAs(kConsoleUser, programs))).reason, "Authentication Failed");
  EXPECT_EQ(ReadReply(FrameText(ExchangeAs(kConsoleUser, wakeOnly))).status, "Success");
  EXPECT_EQ(ReadReply(FrameText(ExchangeAs(kAdministrator, programs))).status, "Success");
  EXPECT_EQ(Settings().Jobs.Copy()->Path[0][0].view(), u"C:\\tools\\report.exe");
}

// An older machine folder left the registry's lock open to every user. While
// another user holds it, the console's requests that read and change the
// registry are answered as always.
TEST_F(OperationRights, another_user_holding_the_registrys_lock_holds_up_no_request) {
  std::filesystem::permissions(machine_.root(), std::filesystem::perms(0755));
  platform::RegKey product;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, product),
            platform::kErrorSuccess);
  const std::filesystem::path lock = machine_.machine() / "registry" / "HKLM.lock";
  ::chmod(lock.c_str(), 0666);
  StartServer();
  testing_support::OtherUserHolds holder(lock);
  ASSERT_TRUE(holder.held());
  // A thread of its own for the exchanges, so that a request that waited on
  // the lock would be seen as a miss rather than as a test that never ends.
  std::future<std::pair<std::string, std::string>> answers = std::async(std::launch::async, [&] {
    const auto paused = Exchange(RequestXml("Pause", "<duration>2</duration>"));
    const auto status = Exchange(RequestXml("PauseStatus"));
    return std::pair{paused ? ReadReply(*paused).status : std::string("(none)"),
                     status ? ReadReply(*status).status : std::string("(none)")};
  });
  const bool answered = answers.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  holder.Release();
  EXPECT_TRUE(answered);
  const auto [paused, status] = answers.get();
  EXPECT_EQ(paused, "Success");
  EXPECT_EQ(status, "Success");
  std::string var15;
  EXPECT_EQ(platform::RegQueryStringA(product, "var15", var15, 256), platform::kErrorSuccess);
  EXPECT_FALSE(var15.empty());
}

TEST(OperationRightsTable, every_operation_that_changes_or_acts_needs_a_right) {
  for (const OperationEntry& entry : OperationTable()) {
    // The inventory and the log upload send the machine's data out: not information.
    const bool asks = (entry.name.starts_with("Get") && entry.name != "GetInstalledApplications") ||
                      entry.name.starts_with("Query") || entry.name == "ConnectedPrinters" ||
                      entry.name == "PauseStatus";
    EXPECT_EQ(entry.right == Right::kAnyLocal, asks) << entry.name;
    // A setup run with the agent's rights, and the ports the agent listens on.
    const bool administrators = entry.name == "CheckForUpdates" || entry.name == "ApplyHostSettings";
    EXPECT_EQ(entry.right == Right::kAdministrator, administrators) << entry.name;
  }
}

}  // namespace
