/*
 * Checks the operation table from two sides: as data, by its names and positions, and through the
 * service, by what a request for an operation does when it runs. A test writes the files and state
 * the service reads, sends a request with Run, then looks at the reply, the audit text, the day's
 * events file or the power state. The state is shared with the service and carries over from one
 * case of a table to the next, so the order of the cases can matter.
 */
#include "agent/requests/operation_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "agent/base/day_files.h"
#include "agent/base/logout_thread.h"
#include "agent/base/power_state.h"
#include "agent/requests/request_env.h"
#include "agent/settings/scheme_files.h"
#include "support/fake_loopback_peers.h"
#include "support/replies.h"
#include "platform/loopback_owners.h"

namespace {

using namespace zlv;
using testing_support::RequestXml;
using testing_support::ReadReply;

// The schemes are not part of the set-up: a test that needs them calls InstallSchemes before its
// first request that names one.
class Operations : public testing_support::RequestServiceTest {
 protected:
  // Schemes Balanced (active) and Night on disk and in the list.
  void InstallSchemes() {
    std::u16string unused;
    for (const char16_t* name : {u"Balanced", u"Night"}) {
      Powersettings scheme;
      scheme.PowerScheme = name;
      scheme.CPUSpeed = u"Adaptive";
      scheme.Appsensorname = u"none";
      // A failed ASSERT returns from this helper only; the calling test goes on with the schemes
      // half installed.
      ASSERT_TRUE(CreatePowerSchemeXml(scheme, kModeFile, unused, {}));
    }
    // The first name is appended to an empty list, the second to a copy of the list as loaded
    // again from disk. The load between them is what puts Balanced into the list that Night joins,
    // and the last load makes both names visible to the service.
    NameList list;
    ASSERT_TRUE(AppendNameToFile(list, kSchemeNames, u"Balanced"));
    LoadNameLists();
    ASSERT_TRUE(AppendNameToFile(*Settings().PowerSchemeNames.Copy(), kSchemeNames, u"Night"));
    LoadNameLists();
    // The active scheme is held twice, as a settings record and as a bare name. Both are set to
    // Balanced here so that they agree whichever one a handler reads.
    Powersettings active;
    active.PowerScheme = u"Balanced";
    active.CPUSpeed = u"Adaptive";
    Settings().ActiveScheme.Replace(active);
    Settings().ActiveSchemeName.Replace(platform::WideField<256>(u"Balanced"));
  }
};

TEST(OperationTable, holds_52_distinct_names_at_their_protocol_indexes) {
  const auto& table = OperationTable();
  std::set<std::string_view> names;
  // The set drops repeats, so in a table of 52 entries one name entered twice would leave 51 here.
  for (const OperationEntry& entry : table) names.insert(entry.name);
  EXPECT_EQ(names.size(), 52u);
  struct Case {
    std::size_t index;
    std::string_view name;
  };
  // The position in the table is the operation's index, so it must not shift: an entry inserted
  // before GetBatteryInfo would move that from 8 to 9, and all names after it by one as well.
  // Index 51 is the last of 52.
  for (const Case& c : std::vector<Case>{{0, "GetSystemDetails"},
                                         {3, "Standby"},
                                         {7, "Logoff"},
                                         {8, "GetBatteryInfo"},
                                         {11, "GetSystemstatus"},
                                         {13, "ReStart"},
                                         {14, "GetZLVEvents"},
                                         {15, "PauseStatus"},
                                         {25, "GetZelvaneSavingsTillDate"},
                                         {31, "GetNodeIDInfo"},
                                         {38, "ApplyHostSettings"},
                                         {45, "CheckForUpdates"},
                                         {51, "WakeUPNodes"}})
    EXPECT_EQ(table[c.index].name, c.name) << c.index;
}

TEST_F(Operations, names_are_found_without_regard_to_case_and_nothing_else_matches) {
  struct Case {
    std::u16string name;
    int index;
  };
  // Case is ignored but the whole name must match: "Restart" finds the entry spelled ReStart at
  // 13, while a trailing space or one letter more gives -1, as does the empty name.
  const std::vector<Case> cases = {
      {.name = u"Standby", .index = 3},         {.name = u"standby", .index = 3},
      {.name = u"STANDBY", .index = 3},         {.name = u"Restart", .index = 13},
      {.name = u"logoff", .index = 7},          {.name = u"getnodeidinfo", .index = 31},
      {.name = u"WAKEUPNODES", .index = 51},    {.name = u"", .index = -1},
      {.name = u"Standby ", .index = -1},       {.name = u"GetSystemstatusX", .index = -1},
      {.name = u"ServiceStop", .index = -1},    {.name = u"success", .index = -1},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupOperation(c.name), c.index) << platform::Utf16ToUtf8(c.name);
}

TEST_F(Operations, a_console_request_ends_the_idle_phase_except_battery_and_pause_status) {
  // Decides which user the service sees as owner of the peer's socket, so that cases can act as
  // other users without running processes of theirs.
  testing_support::FakeLoopbackPeers peers;
  constexpr std::uint32_t kConsoleUser = 4243;
  constexpr std::uint32_t kOtherUser = 4242;  // neither an administrator nor the console's user
  constexpr std::uint32_t kAdministrator = 1;  // "daemon" on every Debian host
  testing_support::WriteFileBytes(machine_.machine() / "session" / "administrators.txt", "daemon\n");
  testing_support::WriteFileBytes(
      machine_.machine() / "session" / "console.xml",
      "<console><sessionId>1</sessionId><user>erin</user><uid>" + std::to_string(kConsoleUser) + "</uid></console>");
  struct Case {
    std::u16string operation;
    std::string peer;
    std::optional<std::uint32_t> owner;  // none: the owner of the peer's socket is unknown
    bool activity;
  };
  // Activity needs all of it at once: a known operation other than the two exempt ones, a served
  // peer, the right to ask, and root or the console's user as owner. Each case without activity
  // lacks one or more of these.
  const std::vector<Case> cases = {
      {.operation = u"GetSystemstatus", .peer = "127.0.0.1", .owner = 0, .activity = true},
      {.operation = u"getpolicies", .peer = "127.0.0.1", .owner = kConsoleUser, .activity = true},
      // Another user may read as often as it likes: that is not the console
      // user at work, and it never keeps the session from its idle actions.
      {.operation = u"getpolicies", .peer = "127.0.0.1", .owner = kOtherUser, .activity = false},
      // An administrator's reading is not the person at the console either.
      {.operation = u"GetSystemstatus", .peer = "127.0.0.1", .owner = kAdministrator, .activity = false},
      {.operation = u"GetSystemstatus", .peer = "127.0.0.1", .owner = std::nullopt, .activity = false},
      {.operation = u"GetBatteryInfo", .peer = "127.0.0.1", .owner = 0, .activity = false},
      {.operation = u"PauseStatus", .peer = "127.0.0.1", .owner = 0, .activity = false},
      {.operation = u"NoSuchOperation", .peer = "127.0.0.1", .owner = 0, .activity = false},
      // Not a served peer: found, but no activity.
      {.operation = u"GetSystemstatus", .peer = "127.0.0.3", .owner = 0, .activity = false},
      // Refused for want of the right: no activity either.
      {.operation = u"Shutdown", .peer = "127.0.0.1", .owner = kOtherUser, .activity = false},
      {.operation = u"ApplySnoozeSettings", .peer = "127.0.0.1", .owner = std::nullopt, .activity = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.operation) + " " + c.peer);
    if (c.owner) peers.OwnedBy(*c.owner);
    else peers.Unknown();
    PowerControlState& power = ThePowerControlState();
    // Every case starts from values that activity has to change: the idle state from 2 to 1, the
    // two flags from 0 to 1. Without this reset, the marks of an earlier case would be taken for
    // this one's.
    power.IdleState = 2;
    power.IdleActionArmed[kIdleDim] = 0;
    Logout().UserActive = 0;
    // Notes before the request whether the file already holds an idle end. An old Ietime says
    // nothing about this case, so its absence is checked below only when there was none.
    const std::size_t idleEnds = EventsFile("03022026").find("Ietime") == std::string::npos ? 0 : 1;
    Run(RequestXml(platform::Utf16ToUtf8(c.operation)), c.peer);
    const std::string events = EventsFile("03022026");
    EXPECT_EQ(power.IdleState == 1, c.activity);
    EXPECT_EQ(power.IdleActionArmed[kIdleDim] == 1, c.activity);
    EXPECT_EQ(Logout().UserActive == 1, c.activity);
    if (c.activity) {
      EXPECT_NE(events.rfind("Ietime # 2026/03/02 08:00:00"), std::string::npos) << events;
    } else if (idleEnds == 0) {
      EXPECT_EQ(events.find("Ietime"), std::string::npos) << events;
    }
    // The next case starts with the phase ended in the file.
    power.IdleState = 1;
  }
}

// LookupOperation finds neither name, yet they end differently: an unknown operation is answered,
// while "success" is a confirmation and gets no reply when nothing waits for it.
TEST_F(Operations, an_unknown_operation_answers_mismatch_and_a_late_confirmation_gets_no_reply) {
  const auto unknown = Run(RequestXml("Hibernation"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(ReadReply(*unknown).reason, "Query Message Mismatch");
  EXPECT_EQ(Audit().find("Hibernation"), std::string::npos);
  // No power action waits for an answer: "success" is dropped, not taken as
  // an unknown operation, and nothing is done.
  EXPECT_FALSE(Run(RequestXml("success")));
}

TEST_F(Operations, a_reply_that_could_not_be_made_is_answered_as_a_failure_never_empty) {
  XmlFaultSwitches().createDom = 1;  // the status reply cannot be made
  const auto reply = Run(RequestXml("GetSystemstatus"));
  // Cleared before the first ASSERT, which could leave the test early with the fault still
  // switched on for the tests after it.
  XmlFaultSwitches().Clear();
  ASSERT_TRUE(reply);
  const auto view = ReadReply(*reply);
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Query Message Mismatch");
}

TEST_F(Operations, audit_lines_follow_each_operations_rule) {
  InstallSchemes();
  const std::string details = testing_support::Details(
      {{"PowerScheme", "Evening"}, {"CPUSpeed", "Adaptive"}, {"Screensaver", "no"}, {"LockScreentime", "0"}});
  struct Case {
    std::u16string request;
    std::string status;
    std::string audit;  // empty: no line
  };
  // The cases build on each other and must stay in this order: Evening is created before it is
  // deleted, and Night has become the active scheme by the time its deletion is expected to fail.
  const std::vector<Case> cases = {
      {.request = RequestXml("GetCurrentpowersettings"), .status = "Success",
       .audit = "Command:GetCurrentpowersettings:Balanced"},
      {.request = RequestXml("QueryPowerScheme", "<scheme>Night</scheme>"), .status = "Success",
       .audit = "Command:QueryPowerScheme:Night"},
      {.request = RequestXml("QueryPowerScheme", "<scheme>Nowhere</scheme>"), .status = "Failure",
       .audit = ""},
      // The active scheme again: success, nothing applied, no line.
      {.request = RequestXml("ApplyPowerScheme", "<scheme>BALANCED</scheme>"), .status = "Success",
       .audit = ""},
      {.request = RequestXml("ApplyPowerScheme", "<scheme>Night</scheme>"), .status = "Success",
       .audit = "Command:ApplyPowerScheme:Night"},
      {.request = RequestXml("CreateScheme", details), .status = "Success",
       .audit = "Command:CreateScheme:Evening"},
      {.request = RequestXml("GetPowerSchemes"), .status = "Success", .audit = "Command:GetPowerSchemes"},
      {.request = RequestXml("DeleteScheme", "<scheme>Evening</scheme>"), .status = "Success",
       .audit = "Command:DeleteScheme:Evening"},
      {.request = RequestXml("DeleteScheme", "<scheme>Night</scheme>"), .status = "Failure", .audit = ""},
      {.request = RequestXml("CreatePolicy",
                             "<details><PolicyName>Late</PolicyName><AppNo_1><a>app1.exe</a><b>Enabled</b><c>NO</c>"
                             "</AppNo_1></details>"),
       .status = "Success", .audit = "Command:CreatePolicy:Late"},
      // A policy without an application is answered as read but not stored: no line.
      {.request = RequestXml("CreatePolicy", "<details><PolicyName>Empty</PolicyName></details>"),
       .status = "Success", .audit = ""},
  };
  for (const Case& c : cases) {
    const std::string before = Audit();
    const auto reply = Run(c.request);
    ASSERT_TRUE(reply) << platform::Utf16ToUtf8(c.request);
    EXPECT_EQ(ReadReply(*reply).status, c.status) << platform::Utf16ToUtf8(c.request);
    // Takes only what this request added. It relies on the audit text growing at its end; were it
    // shorter than before, substr would throw.
    const std::string added = Audit().substr(before.size());
    if (c.audit.empty()) {
      EXPECT_EQ(added, "") << platform::Utf16ToUtf8(c.request);
    } else {
      // The two spaces right after the expected text make the match exact at its end:
      // "Command:GetPowerSchemes" passes only if no scheme name follows it.
      EXPECT_NE(added.find(c.audit + "  Client:127.0.0.1"), std::string::npos) << added;
    }
  }
}

}  // namespace
