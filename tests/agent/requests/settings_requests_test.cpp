/*
 * Calls the agent's settings request handlers directly, with a ConsoleRequest and an XML text, and
 * checks three results of each change: the reply, the files under conf, and the settings held in
 * memory. The agent's settings, events and fault switches are process-wide, so the fixture resets
 * the agent state around each test and the tests clear the switches they set. Most tests begin
 * with InstallSchemes, which writes two schemes and two policies and loads them in the order the
 * agent state needs. The fake power layer records which schemes were applied, so a test can tell a
 * stored change from an applied one. A refused request is expected to leave files and memory
 * exactly as they were.
 */
#include "agent/requests/settings_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "agent/app/agent_reset.h"
#include "agent/base/agent_events.h"
#include "agent/schedule/scheduler_actions.h"
#include "agent/settings/settings_records.h"
#include "common/link_commands.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/fake_agent_seams.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;
namespace fs = std::filesystem;

using Handler = std::u16string (*)(const ConsoleRequest&, std::u16string_view);

// Handlers that act on one named scheme or policy take that name from Parameter. Those that store
// settings are tested through the XML text instead, so their tests leave Parameter empty.
ConsoleRequest Request(std::u16string_view parameter = u"", std::u16string_view agent = u"") {
  ConsoleRequest r;
  r.MessageId = u"m-1";
  r.Parameter = parameter;
  r.AgentID = agent;
  return r;
}

// Dimtime is 5 here but 3 in SchemeDetails. Tests rely on that difference to tell whether the
// active record is still the installed one or came from a request.
Powersettings Scheme(std::u16string_view name, std::u16string_view policy = u"(None)") {
  Powersettings s;
  s.PowerScheme = name;
  s.CPUSpeed = u"Adaptive";
  s.Screensaver = u"yes";
  s.Dimtime = 5;
  s.Monitortime = 10;
  s.Appsensorname = policy;
  return s;
}

// Builds the 17 values of a complete scheme. The policy name stands last, at index 16, the place
// where the query test also finds it in a reply. Passing an empty name or a one-letter CPU speed
// makes the scheme count as incomplete.
std::string SchemeDetails(std::string_view name, std::string_view cpu, std::string_view policy = "(None)") {
  return testing_support::Details({{"PowerScheme", std::string(name)}, {"CPUSpeed", std::string(cpu)},
                                   {"Screensaver", "no"}, {"LockScreentime", "0"}, {"Wbrightvalue", "90"},
                                   {"Ibrightvalue", "30"}, {"Dimtime", "3"}, {"Monitortime", "6"},
                                   {"StandBytime", "0"}, {"Hibernatetime", "0"}, {"HardDiskTimeOut", "0"},
                                   {"Logofftime", "0"}, {"Shutdowntime", "0"}, {"Shutdownflag", "no"},
                                   {"DownloadsFlag", "YES"}, {"PPasswordprotected", "NO"},
                                   {"Appsensorname", std::string(policy)}});
}

// With apps = 2 this gives PolicyName, AppNo_1 for app1.exe and AppNo_2 for app2.exe. With apps =
// 0 just the name is left, which the handlers treat as a policy with nothing to store. The name
// goes into the text unescaped, so it must not contain XML markup characters.
std::string PolicyDetails(std::string_view name, int apps) {
  std::string text = "<details><PolicyName>" + std::string(name) + "</PolicyName>";
  for (int n = 1; n <= apps; ++n)
    text += "<AppNo_" + std::to_string(n) + "><a>app" + std::to_string(n) + ".exe</a><b>Enabled</b><c>NO</c></AppNo_" +
            std::to_string(n) + ">";
  return text + "</details>";
}

// The install folder in machine_ belongs to the fixture object, while the agent state is global.
// Running TearDown and SetUp by hand inside a test therefore gives fresh agent state but keeps the
// files already written.
class SettingsRequests : public ::testing::Test {
 protected:
  // The reset comes first so that nothing from an earlier test is left when the events are
  // created. The hook keeps a pointer to this fixture and must not be called after the fixture is
  // gone. SetUp does not empty applied_, so a test that loops has to do that itself.
  void SetUp() override {
    ResetAgentState();
    CreateAgentEvents();
    testing_support::InstallFakeMachinePowerSettings().setActScheme =
        [this](const Powersettings& s, std::int32_t, int) { applied_.push_back(s.PowerScheme.str()); };
  }
  // Tests that loop over kinds call this by hand just before SetUp, so ResetAgentState runs twice
  // in a row and has to tolerate that.
  void TearDown() override { ResetAgentState(); }

  // Schemes Balanced and Night on disk and listed, Balanced active with the
  // policy "Office apps"; policies "Office apps" and "Games" listed; "(None)".
  void InstallSchemes() {
    // CreatePowerSchemeXml requires a string to write to, but with kModeFile these tests care
    // about the file alone.
    std::u16string unused;
    ASSERT_TRUE(CreatePowerSchemeXml(Scheme(u"Balanced", u"Office apps"), kModeFile, unused, {}));
    ASSERT_TRUE(CreatePowerSchemeXml(Scheme(u"Night", u"Games"), kModeFile, unused, {}));
    // AppendNameToFile is given the names that exist so far. The first call starts from an empty
    // list; before the second, the file is read back so that Night is added after Balanced.
    ASSERT_TRUE(AppendNameToFile(NameList{}, kSchemeNames, u"Balanced"));
    NameList one;
    xmlPowerschOrAppparse(kSchemeNames, one);
    ASSERT_TRUE(AppendNameToFile(one, kSchemeNames, u"Night"));
    // "(None)" has a file but is left out of ASPolicies.xml below. Tests use this to check that it
    // can be queried by name yet not created, changed or deleted.
    machine_.WriteInstallFile("conf/policies/(None).xml", "<Appctrlsettings><PolicyName>(None)</PolicyName></Appctrlsettings>");
    machine_.WriteInstallFile("conf/policies/Office apps.xml",
                              "<Appctrlsettings><PolicyName>Office apps</PolicyName><AppNo_1><a>winword.exe</a></AppNo_1></Appctrlsettings>");
    machine_.WriteInstallFile("conf/policies/Games.xml",
                              "<Appctrlsettings><PolicyName>Games</PolicyName><AppNo_1><a>game.exe</a></AppNo_1></Appctrlsettings>");
    // The list file lies in the same folder as the policies it names, so "ASPolicies" is itself a
    // name that would lead to an existing file. The handlers must refuse it as a policy name.
    machine_.WriteInstallFile("conf/policies/ASPolicies.xml",
                              "<ASPolicyNames><App_1>Office apps</App_1><App_2>Games</App_2></ASPolicyNames>");
    // This file shares the folder with the schemes, which makes "ActiveScheme" a name that must be
    // refused too. PowerCalcflag is 1 so that a later apply can be seen to keep it when it writes
    // the file again.
    machine_.WriteInstallFile("conf/schemes/ActiveScheme.xml",
                              "<Morva><Name>Balanced</Name><Shutdownevntflag>0</Shutdownevntflag>"
                              "<PowerCalcflag>1</PowerCalcflag><LocalIP/></Morva>");
    // The order matters. The state supplies the PowerCalcFlag that LoadActiveScheme takes, and
    // LoadActivePolicy has no argument: the policy wanted, "Office apps", is the one named by the
    // Balanced scheme, so that scheme has to be loaded first.
    const ActiveSchemeState state = LoadActiveSchemeState("10.0.0.5");
    LoadActiveScheme(u"10.0.0.5", state.PowerCalcFlag);
    LoadActivePolicy();
    LoadNameLists();
  }

  // ActiveSchemeName is held apart from the ActiveScheme record, so an apply has to update both.
  // Tests check this name and the PowerScheme field of the record separately.
  std::u16string ActiveName() const { return Settings().ActiveSchemeName.Copy()->str(); }
  std::u16string ActivePolicyName() const { return Settings().ActivePolicy.Copy()->PolicyName.str(); }
  // Reads the lists in memory, not the list files, and keeps their order. NameCount ends the loop,
  // so entries of Names beyond it are ignored. A kind other than kSchemeNames yields the policy
  // names.
  std::vector<std::u16string> Listed(int kind) const {
    const auto list = (kind == kSchemeNames ? Settings().PowerSchemeNames : Settings().ASPolicyNames).Copy();
    std::vector<std::u16string> names;
    for (std::int32_t i = 0; i < list->NameCount; ++i) names.push_back(list->Names[static_cast<std::size_t>(i)].str());
    return names;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the install folder is
  // there for the whole test, including both resets.
  TestMachine machine_;
  // One entry for each call of the setActScheme hook, in order. An empty list proves that a
  // request did not reach the machine's power settings, and two equal entries would show a scheme
  // applied twice.
  std::vector<std::u16string> applied_;
};

// ---------------------------------------------------------------------------
// Host settings

TEST_F(SettingsRequests, apply_host_settings_stores_a_complete_record) {
  // The starting file has the tags a and b, the request L, T and U, and the stored file TCPPort.
  // In each the second value is the TCP port: 47801 at first, 50000 after the request.
  machine_.WriteInstallFile("conf/hconfig.xml", "<Hostsettings><a>127.0.0.1</a><b>47801</b></Hostsettings>");
  LoadHostSettings(10);
  // Taken before the request so that the comparison further down can show the request left this
  // copy alone. The number 10 must match the one given to LoadHostSettings, because it is also
  // part of choosing the path.
  const std::string publicCopy = testing_support::ReadFileBytes(platform::HostPath(PublicHostSettingsPath(10)));
  const auto reply = HandleApplyHostSettings(
      Request(), RequestXml("ApplyHostSettings", "<details><L>127.0.0.1</L><T>50000</T><U>50001</U></details>"));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(LiveHostsettings().Copy()->TCPPort.view(), u"50000");
  EXPECT_NE(machine_.ReadInstallFile("conf/hconfig.xml").find("<TCPPort>50000</TCPPort>"), std::string::npos);
  // The public copy follows at the next start only.
  EXPECT_EQ(testing_support::ReadFileBytes(platform::HostPath(PublicHostSettingsPath(10))), publicCopy);

  // The request carried three values, yet the reply holds the whole record of twelve. Index 2 is
  // the third value, the 50001 sent as U.
  const auto data = ReadReply(HandleGetCurrenthostsettings(Request(), u""));
  ASSERT_EQ(data.details.size(), 12u);
  EXPECT_EQ(data.details[2].second, "50001");
}

TEST_F(SettingsRequests, apply_host_settings_refuses_a_short_localhost_or_port) {
  machine_.WriteInstallFile("conf/hconfig.xml", "<Hostsettings><a>127.0.0.1</a><b>47801</b></Hostsettings>");
  LoadHostSettings(10);
  const std::string before = machine_.ReadInstallFile("conf/hconfig.xml");
  // Each request breaks one rule and keeps the other: the first has an empty host with a good
  // port, the second a good host with the one-digit port 5. A check that looked at just one of the
  // two fields would let one of them through.
  for (const char* details : {"<details><L/><T>50000</T></details>", "<details><L>127.0.0.1</L><T>5</T></details>"}) {
    const auto view = ReadReply(HandleApplyHostSettings(Request(), RequestXml("ApplyHostSettings", details)));
    EXPECT_EQ(view.status, "Failure");
    EXPECT_EQ(view.reason, "XML is not full filled");
    EXPECT_EQ(machine_.ReadInstallFile("conf/hconfig.xml"), before);
    EXPECT_EQ(LiveHostsettings().Copy()->TCPPort.view(), u"47801");
  }
  // Text that cannot be parsed gets a different reason from a parsed request with missing values,
  // so the console can tell the two apart.
  EXPECT_EQ(ReadReply(HandleApplyHostSettings(Request(), u"not xml")).reason, "Query Message Mismatch");
}

// ---------------------------------------------------------------------------
// Power schemes

TEST_F(SettingsRequests, apply_power_scheme_makes_another_scheme_active) {
  InstallSchemes();
  // Checked first, since the later change to "Games" proves nothing unless another policy was
  // active before.
  ASSERT_EQ(ActivePolicyName(), u"Office apps");
  // The name is sent in lower case, while the record, the active name and the file must all show
  // "Night" afterwards. The spelling of the stored scheme wins over that of the request.
  const auto reply = HandleApplyPowerScheme(Request(u"night"), u"");
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), u"Night");
  EXPECT_EQ(ActiveName(), u"Night");
  EXPECT_EQ(ActivePolicyName(), u"Games");
  // An apply leaves its code in the event slot and also sets the event. Whoever waits on the event
  // finds the reason in the slot, so both have to be done.
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kSchemeApplied);
  EXPECT_TRUE(Events().EventCodeEvent.IsSet());
  // Exactly one entry: the scheme reaches the power layer once, even though the record, the policy
  // and the active-scheme file all change with it.
  EXPECT_EQ(applied_, (std::vector<std::u16string>{u"Night"}));
  // The active-scheme file names it and keeps the manual power figures.
  const ActiveSchemeState state = ReadActiveSchemeState("10.0.0.5");
  EXPECT_EQ(state.ActiveSchemeName, u"Night");
  EXPECT_EQ(state.PowerCalcFlag, 1);
  EXPECT_EQ(state.LastLocalIP, "10.0.0.5");
}

// The handler runs while another thread is stuck inside a scheme change. If that change still held
// a lock the handler needs while it was sending its commands, the request could not be answered
// until the program replied, and this test would fail.
TEST_F(SettingsRequests, apply_power_scheme_is_answered_while_the_schedulers_change_waits_on_a_silent_program) {
  // The scheduler's change sends the brightness command, then the screen
  // saver's (Night turns it off); each waits on a silent program in turn.
  struct Case {
    int held;     // the send that waits: 1st or 2nd
    int command;  // what it sends
  };
  // With held = 1 the brightness command blocks at once. With held = 2 the brightness command is
  // answered and the screen saver command blocks, which covers the second sending step as well.
  for (const Case c : {Case{1, BrightnessCommand}, Case{2, ScreenSaverOffCommand}}) {
    SCOPED_TRACE(c.command);
    InstallSchemes();
    // The second pass runs in the same fixture, and without this the names applied in the first
    // pass would still be in the list.
    applied_.clear();
    // The held exchange waits until the test lets it go (a real one waits
    // 10 s for a silent program).
    std::promise<void> sending;
    // Two promises are used, one for each direction: sending tells the test that the command has
    // begun, and release tells the sender that it may return.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> sends{0};
    std::atomic<int> heldCommand{0};
    testing_support::InstallFakeSessionSender().send = [&](int command, int, const SendExtras&) {
      // The count equals held for one send only, so set_value runs once, as a promise requires. A
      // send after that one is answered immediately and does not wait.
      if (++sends == c.held) {
        heldCommand = command;
        sending.set_value();
        released.wait();
      }
      return testing_support::Answered(0);
    };
    // Written by the scheduler thread and read after join, so it needs no atomic. The value -1
    // would show that the call never returned a result.
    int changed = -1;
    std::thread scheduler([&] { changed = ChangePowerSchemeByScheduler(u"Night"); });
    // Two minutes is an upper limit that turns a hang into a failed check. In a normal run the
    // wait ends as soon as the send begins.
    const bool exchangeStarted = sending.get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    // The console's request comes while the exchange still waits, and is
    // answered before it ends.
    auto reply = std::async(std::launch::async, [] { return HandleApplyPowerScheme(Request(u"Balanced"), u""); });
    const bool answeredFirst = exchangeStarted && reply.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    // Read before the release. For held = 1 the count must still be 1: had the scheduler gone on
    // to its next command, or had the request sent one of its own, it would be higher.
    const bool exchangeStillWaiting = sends == c.held;
    // Release and join come before the assertions. An ASSERT that returned earlier would destroy a
    // thread that is still joinable, which ends the whole process, and the sender would go on
    // waiting.
    release.set_value();
    scheduler.join();
    ASSERT_TRUE(exchangeStarted);
    EXPECT_EQ(heldCommand, c.command);
    EXPECT_TRUE(answeredFirst);
    EXPECT_TRUE(exchangeStillWaiting);
    EXPECT_EQ(ReadReply(reply.get()).status, "Success");
    // The scheduler's change was recorded and applied before its commands
    // went out; the request came after it and holds.
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ActiveName(), u"Balanced");
    // Night comes first because the scheduler had applied it before its send was held. Balanced
    // follows although the scheduler's call had not yet returned, and it must not be overwritten
    // when that call ends.
    EXPECT_EQ(applied_, (std::vector<std::u16string>{u"Night", u"Balanced"}));
    EXPECT_EQ(ReadActiveSchemeState("10.0.0.5").ActiveSchemeName, u"Balanced");
  }
}

TEST_F(SettingsRequests, apply_power_scheme_answers_without_change) {
  struct Case {
    std::u16string_view scheme;
    const char* status;
    const char* reason;
  };
  // "BALANCED" is the active scheme in other letters, so there is nothing to do and the answer is
  // Success. The other three are not in the list. "..\hconfig" would lead out of the schemes
  // folder to conf/hconfig.xml, and "ActiveScheme" names a file that does exist in the folder.
  const Case cases[] = {
      {.scheme = u"BALANCED", .status = "Success", .reason = ""},
      {.scheme = u"Missing", .status = "Failure", .reason = "Query Message Mismatch"},
      {.scheme = u"..\\hconfig", .status = "Failure", .reason = "Query Message Mismatch"},
      {.scheme = u"ActiveScheme", .status = "Failure", .reason = "Query Message Mismatch"},
  };
  InstallSchemes();
  // The file is written as a readable power scheme on purpose. If the handler followed the path,
  // it would load "Escaped" and the checks on the active record would show it; an unreadable file
  // might be refused for the wrong reason.
  machine_.WriteInstallFile("conf/hconfig.xml", "<Powersettings><a>Escaped</a><b>Maximum</b></Powersettings>");
  const std::string activeFile = machine_.ReadInstallFile("conf/schemes/ActiveScheme.xml");
  for (const auto& c : cases) {
    const auto view = ReadReply(HandleApplyPowerScheme(Request(c.scheme), u""));
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.reason, c.reason);
    EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), u"Balanced");
    EXPECT_EQ(Settings().ActiveScheme.Copy()->Dimtime, 5);
    EXPECT_EQ(machine_.ReadInstallFile("conf/schemes/ActiveScheme.xml"), activeFile);
  }
  // Checked after the loop, so it covers the successful case too: applying the scheme that is
  // already active raises no event and does not touch the power layer.
  EXPECT_FALSE(Events().EventCodeEvent.IsSet());
  EXPECT_TRUE(applied_.empty());
}

TEST_F(SettingsRequests, apply_power_settings_stores_and_activates_the_scheme) {
  InstallSchemes();
  const std::string before = machine_.ReadInstallFile("conf/schemes/Night.xml");
  // Night is listed but not active, and its stored CPU speed is "Adaptive". One request has to
  // rewrite the file with "Minimum" and also make the scheme active, together with its policy.
  const auto reply = HandleApplyPowerSettings(Request(), RequestXml("ApplyPowerSettings", SchemeDetails("Night", "Minimum", "Games")));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_NE(machine_.ReadInstallFile("conf/schemes/Night.xml"), before);
  EXPECT_NE(machine_.ReadInstallFile("conf/schemes/Night.xml").find("<CPUSpeed>Minimum</CPUSpeed>"), std::string::npos);
  const auto active = Settings().ActiveScheme.Copy();
  EXPECT_EQ(active->PowerScheme.view(), u"Night");
  // The value 3 comes from the request. A handler that activated the old file contents would leave
  // 5 here.
  EXPECT_EQ(active->Dimtime, 3);
  // The request carries no address, so this one has to come from the agent's own state and must
  // survive the change of scheme.
  EXPECT_EQ(active->LocalIP.view(), u"10.0.0.5");
  EXPECT_EQ(ActiveName(), u"Night");
  EXPECT_EQ(ActivePolicyName(), u"Games");
  EXPECT_EQ(ReadActiveSchemeState("").ActiveSchemeName, u"Night");
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kSchemeApplied);
  EXPECT_EQ(applied_, (std::vector<std::u16string>{u"Night"}));
}

TEST_F(SettingsRequests, incomplete_or_refused_schemes_are_not_stored) {
  // The file member is the path the request would write if its name were accepted, so each case
  // can check that exactly this file did not change.
  struct Case {
    Handler handler;
    const char* operation;
    const char* name;
    const char* cpu;
    const char* reason;
    const char* file;
  };
  // A missing name or a one-letter CPU speed is reported as incomplete; a complete scheme under a
  // name that may not be used is a mismatch. "PowerSchemes" is refused because its file would
  // replace the list itself.
  const Case cases[] = {
      {HandleApplyPowerSettings, "ApplyPowerSettings", "", "Adaptive", "XML is not full filled", "conf/schemes/.xml"},
      {HandleApplyPowerSettings, "ApplyPowerSettings", "Evening", "A", "XML is not full filled", "conf/schemes/Evening.xml"},
      {HandleApplyPowerSettings, "ApplyPowerSettings", "..\\hconfig", "Adaptive", "Query Message Mismatch", "conf/hconfig.xml"},
      // A name no list holds would leave a file the console can never list or delete.
      {HandleApplyPowerSettings, "ApplyPowerSettings", "Evening", "Adaptive", "Query Message Mismatch", "conf/schemes/Evening.xml"},
      {HandleCreateScheme, "CreateScheme", "", "Adaptive", "XML is not full filled", "conf/schemes/.xml"},
      {HandleCreateScheme, "CreateScheme", "Evening", "A", "XML is not full filled", "conf/schemes/Evening.xml"},
      {HandleCreateScheme, "CreateScheme", "..\\hconfig", "Adaptive", "Query Message Mismatch", "conf/hconfig.xml"},
      {HandleCreateScheme, "CreateScheme", "a:b", "Adaptive", "Query Message Mismatch", "conf/schemes/a:b.xml"},
      {HandleCreateScheme, "CreateScheme", "PowerSchemes", "Adaptive", "Query Message Mismatch", "conf/schemes/PowerSchemes.xml"},
  };
  InstallSchemes();
  const std::string list = machine_.ReadInstallFile("conf/schemes/PowerSchemes.xml");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.name + " " + c.cpu);
    // Both existence and contents are compared because the cases differ: PowerSchemes.xml is there
    // beforehand and must keep its bytes, while Evening.xml is not and must not appear.
    const bool existed = machine_.InstallFileExists(c.file);
    const std::string before = machine_.ReadInstallFile(c.file);
    const auto view = ReadReply(c.handler(Request(), RequestXml(c.operation, SchemeDetails(c.name, c.cpu))));
    EXPECT_EQ(view.status, "Failure");
    EXPECT_EQ(view.reason, c.reason);
    EXPECT_EQ(machine_.InstallFileExists(c.file), existed);
    EXPECT_EQ(machine_.ReadInstallFile(c.file), before);
    EXPECT_EQ(machine_.ReadInstallFile("conf/schemes/PowerSchemes.xml"), list);
    EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), u"Balanced");
  }
  EXPECT_TRUE(applied_.empty());
}

TEST_F(SettingsRequests, create_scheme_refuses_a_listed_name_in_any_case) {
  InstallSchemes();
  // Listed names are compared without regard to case. On a file system that ignores case,
  // NIGHT.xml and Night.xml are one file, so accepting the name would overwrite the existing
  // scheme.
  const auto view = ReadReply(HandleCreateScheme(Request(), RequestXml("CreateScheme", SchemeDetails("NIGHT", "Adaptive"))));
  EXPECT_EQ(view.reason, "PowerSchemeName Already Exist.");
  EXPECT_EQ(Listed(kSchemeNames), (std::vector<std::u16string>{u"Balanced", u"Night"}));
}

TEST_F(SettingsRequests, a_name_is_listed_only_when_its_file_was_saved) {
  InstallSchemes();
  // Makes the save of the new scheme's file fail. The switch is global, so it is cleared right
  // after the call, before anything else uses the XML code.
  XmlFaultSwitches().save = 1;
  HandleCreateScheme(Request(), RequestXml("CreateScheme", SchemeDetails("Evening", "Adaptive")));
  XmlFaultSwitches().Clear();
  EXPECT_FALSE(machine_.InstallFileExists("conf/schemes/Evening.xml"));
  EXPECT_EQ(Listed(kSchemeNames), (std::vector<std::u16string>{u"Balanced", u"Night"}));
}

TEST_F(SettingsRequests, query_and_list_schemes) {
  InstallSchemes();
  const auto night = ReadReply(HandleQueryPowerScheme(Request(u"NIGHT"), u""));
  // A reply carries 21 values, four more than SchemeDetails sends. Index 16 is still the policy
  // name.
  ASSERT_EQ(night.details.size(), 21u);
  EXPECT_EQ(night.details[16].second, "Games");

  // This file is readable and lies in the right folder, yet the query fails, because the list
  // decides which names exist and not the folder.
  machine_.WriteInstallFile("conf/schemes/Unlisted.xml", "<Powersettings><a>Unlisted</a></Powersettings>");
  for (std::u16string_view name : {u"Unlisted", u"ActiveScheme", u"..\\hconfig"})
    EXPECT_EQ(ReadReply(HandleQueryPowerScheme(Request(name), u"")).reason, "Query Message Mismatch");
  // The opposite case: the name is listed but its file is gone. A query needs both.
  std::filesystem::remove(machine_.install() / "conf/schemes/Night.xml");
  EXPECT_EQ(ReadReply(HandleQueryPowerScheme(Request(u"Night"), u"")).reason, "Query Message Mismatch");

  // Night is still returned although its file was removed above, so the listing comes from the
  // names without a look at the files. The numbering starts at 1 and follows the list order.
  const auto list = ReadReply(HandleGetPowerSchemes(Request(), u""));
  EXPECT_EQ(list.details, (std::vector<std::pair<std::string, std::string>>{{"Scheme_1", "Balanced"}, {"Scheme_2", "Night"}}));
  // This request carries an agent id, and the reply has AgentID between status and reserve1. The
  // exact order is checked, so adding or moving an element fails here.
  const auto current = ReadReply(HandleGetCurrentpowersettings(Request(u"", u"abc"), u""));
  EXPECT_EQ(current.response, (std::vector<std::string>{"MessageId", "status", "AgentID", "reserve1", "details"}));
  EXPECT_EQ(current.details[0].second, "Balanced");
}

// ---------------------------------------------------------------------------
// Application policies

TEST_F(SettingsRequests, set_policy_settings_stores_a_named_policy_with_applications) {
  InstallSchemes();
  // The policy being changed is the active one, which had one application. The file gets three,
  // while the copy in memory keeps one.
  const auto reply = HandleSetPolicySettings(Request(), RequestXml("SetPolicySettings", PolicyDetails("Office apps", 3)));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_NE(machine_.ReadInstallFile("conf/policies/Office apps.xml").find("<AppNo_3>"), std::string::npos);
  // The active policy changes only with the next apply.
  EXPECT_EQ(Settings().ActivePolicy.Copy()->AppCount, 1);
}

TEST_F(SettingsRequests, policies_without_name_or_applications_answer_success_and_store_nothing) {
  InstallSchemes();
  const std::string list = machine_.ReadInstallFile("conf/policies/ASPolicies.xml");
  const Handler handlers[] = {HandleSetPolicySettings, HandleCreatePolicy};
  // Both handlers get a text with the same operation name. They are called directly, so it is the
  // choice of function and not this name that decides what is done.
  for (Handler handler : handlers) {
    // These are no details, empty details, a name without applications, and applications without a
    // name. Unlike an incomplete scheme, which is a Failure, all four are answered with Success
    // although nothing is stored.
    for (const std::string& details : {std::string(), std::string("<details/>"), PolicyDetails("Empty", 0),
                                       PolicyDetails("", 2)}) {
      SCOPED_TRACE(details);
      const std::u16string reply = handler(Request(), RequestXml("SetPolicySettings", details));
      EXPECT_EQ(ReadReply(reply).status, "Success");
      EXPECT_FALSE(machine_.InstallFileExists("conf/policies/Empty.xml"));
      EXPECT_FALSE(machine_.InstallFileExists("conf/policies/.xml"));
      EXPECT_EQ(machine_.ReadInstallFile("conf/policies/ASPolicies.xml"), list);
    }
  }
}

TEST_F(SettingsRequests, create_policy_lists_the_new_name_and_refuses_duplicates_and_bad_names) {
  InstallSchemes();
  EXPECT_EQ(ReadReply(HandleCreatePolicy(Request(), RequestXml("CreatePolicy", PolicyDetails("Night work", 1)))).status,
            "Success");
  EXPECT_TRUE(machine_.InstallFileExists("conf/policies/Night work.xml"));
  // The new name goes to the end, so the numbers of the existing entries do not move. Further down
  // the file shows it as App_3.
  EXPECT_EQ(Listed(kPolicyNames), (std::vector<std::u16string>{u"Office apps", u"Games", u"Night work"}));

  struct Case {
    const char* name;
    const char* reason;
  };
  // "GAMES" is the listed Games in other letters. "ASPolicies" is the list file's own name,
  // "..\hconfig" leaves the folder, and "a|b" contains a character Windows does not allow in file
  // names.
  const Case cases[] = {
      {.name = "GAMES", .reason = "PolicyName Already Exist."},
      {.name = "ASPolicies", .reason = "Query Message Mismatch"},
      {.name = "..\\hconfig", .reason = "Query Message Mismatch"},
      {.name = "a|b", .reason = "Query Message Mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadReply(HandleCreatePolicy(Request(), RequestXml("CreatePolicy", PolicyDetails(c.name, 1)))).reason, c.reason);
    // The same four names are sent to the handler that changes existing policies. There "GAMES" is
    // a valid target and succeeds, while the three names that Create refused as a mismatch are
    // refused here as well.
    EXPECT_EQ(ReadReply(HandleSetPolicySettings(Request(), RequestXml("SetPolicySettings", PolicyDetails(c.name, 1)))).status,
              std::string(c.reason) == "Query Message Mismatch" ? "Failure" : "Success");
  }
  EXPECT_NE(machine_.ReadInstallFile("conf/policies/ASPolicies.xml").find("<App_3>Night work</App_3>"), std::string::npos);
  // Still three: the refused creates added nothing, and changing Games under the spelling "GAMES"
  // did not make a second entry.
  EXPECT_EQ(Listed(kPolicyNames).size(), 3u);
}

TEST_F(SettingsRequests, query_and_list_policies) {
  InstallSchemes();
  // Both spellings lead to the empty policy, which is not in the list. Its reply has a single
  // value, the name, because it has no applications.
  for (std::u16string_view name : {u"none", u"(None)"}) {
    const auto view = ReadReply(HandleQueryPolicy(Request(name), u""));
    ASSERT_EQ(view.details.size(), 1u);
    EXPECT_EQ(view.details[0].second, "(None)");
  }
  const auto games = ReadReply(HandleQueryPolicy(Request(u"games"), u""));
  // Two values: the policy name and one AppNo element for the one application that InstallSchemes
  // wrote.
  ASSERT_EQ(games.details.size(), 2u);
  EXPECT_EQ(games.details[1].first, "AppNo_1");
  for (std::u16string_view name : {u"Unlisted", u"ASPolicies", u"..\\hconfig"})
    EXPECT_EQ(ReadReply(HandleQueryPolicy(Request(name), u"")).reason, "Query Message Mismatch");

  // GetPolicies reads the list file again.
  machine_.WriteInstallFile("conf/policies/ASPolicies.xml", "<ASPolicyNames><App_1>Other</App_1></ASPolicyNames>");
  EXPECT_EQ(ReadReply(HandleGetPolicies(Request(), u"")).details,
            (std::vector<std::pair<std::string, std::string>>{{"App_1", "Other"}}));
  // The active policy is answered from memory, so it is still "Office apps" although the list file
  // written above no longer names it.
  EXPECT_EQ(ReadReply(HandleGetCurrentApplicationControl(Request(), u"")).details[0].second, "Office apps");
}

// ---------------------------------------------------------------------------
// What schemes and policies share: the count limit and the delete rules

// One kind of named settings file, as the console creates and deletes it.
struct NamedKind {
  // Used for the trace message alone, so that a failure inside the loop shows whether it concerns
  // schemes or policies.
  const char* what;
  Handler create;
  Handler remove;
  // kSchemeNames or kPolicyNames, passed to Listed to pick the matching list.
  int list;
  std::string folder;       // under conf/
  // A plain function pointer, so the lambdas that fill it must not capture anything.
  std::string (*details)(const std::string& name);
  const char* countReason;  // the refusal of the 27th name
  std::vector<std::u16string> afterDelete;  // the list once the second name is deleted
  std::u16string_view second;               // listed, not in use: deleted at last
  std::string secondFile;
  // Names refused by a delete, with the reason, and files a delete must leave.
  std::vector<std::pair<std::u16string, std::string>> refusals;
  std::vector<std::string> kept;
};

// The names to delete are spelled "NIGHT" and "games" while the files are Night.xml and Games.xml,
// so a delete has to match without regard to case and still remove the right file. The active
// names among the refusals are spelled differently for the same reason: changing the letters must
// not get round the rule.
std::vector<NamedKind> NamedKinds() {
  return {
      {.what = "scheme",
       .create = HandleCreateScheme,
       .remove = HandleDeleteScheme,
       .list = kSchemeNames,
       .folder = "schemes",
       .details = [](const std::string& name) { return SchemeDetails(name, "Adaptive"); },
       .countReason = "PowerScheme Count Exceeded.",
       .afterDelete = {u"Balanced"},
       .second = u"NIGHT",
       .secondFile = "conf/schemes/Night.xml",
       .refusals = {{u"balanced", "Active Scheme Cannot be Deleted."},
                    {u"Unlisted", "Query Message Mismatch"},
                    {u"ActiveScheme", "Query Message Mismatch"},
                    {u"..\\hconfig", "Query Message Mismatch"}},
       .kept = {"conf/schemes/Unlisted.xml", "conf/schemes/ActiveScheme.xml"}},
      {.what = "policy",
       .create = HandleCreatePolicy,
       .remove = HandleDeletePolicy,
       .list = kPolicyNames,
       .folder = "policies",
       .details = [](const std::string& name) { return PolicyDetails(name, 1); },
       .countReason = "Policy Count Exceeded.",
       .afterDelete = {u"Office apps"},
       .second = u"games",
       .secondFile = "conf/policies/Games.xml",
       .refusals = {{u"OFFICE APPS", "Active Policy Cannot be Deleted."},
                    {u"(None)", "Query Message Mismatch"},
                    {u"ASPolicies", "Query Message Mismatch"},
                    {u"Unlisted", "Query Message Mismatch"}},
       .kept = {"conf/policies/(None).xml", "conf/policies/ASPolicies.xml"}},
  };
}

TEST_F(SettingsRequests, create_accepts_up_to_twenty_six_names_and_refuses_the_twenty_seventh) {
  for (const NamedKind& k : NamedKinds()) {
    SCOPED_TRACE(k.what);
    // The agent state starts afresh for each kind, but the install folder is kept. InstallSchemes
    // then writes the lists again, so names added for the first kind are not counted for the
    // second.
    TearDown();
    SetUp();
    InstallSchemes();
    // InstallSchemes leaves two names in each list, so S3 to S25 add 23 and bring it to 25. The
    // two requests after the loop then test the limit from both sides: 26 fits and 27 does not.
    for (int n = 3; n <= 25; ++n) {
      const std::string name = "S" + std::to_string(n);
      ASSERT_EQ(ReadReply(k.create(Request(), RequestXml("Create", k.details(name)))).status, "Success") << name;
    }
    ASSERT_EQ(Listed(k.list).size(), 25u);
    // The 26th is still accepted; the 27th is refused.
    EXPECT_EQ(ReadReply(k.create(Request(), RequestXml("Create", k.details("S26")))).status, "Success");
    EXPECT_EQ(Listed(k.list).size(), 26u);
    EXPECT_TRUE(machine_.InstallFileExists("conf/" + k.folder + "/S26.xml"));
    EXPECT_EQ(ReadReply(k.create(Request(), RequestXml("Create", k.details("S27")))).reason, k.countReason);
    // The count has to be checked before the file is written; otherwise S27.xml would remain
    // without a list entry.
    EXPECT_FALSE(machine_.InstallFileExists("conf/" + k.folder + "/S27.xml"));
    // The active scheme is not touched by a create.
    EXPECT_EQ(ActiveName(), u"Balanced");
  }
}

TEST_F(SettingsRequests, delete_refuses_what_is_in_use_or_unlisted_and_removes_a_listed_name) {
  for (const NamedKind& k : NamedKinds()) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    InstallSchemes();
    machine_.WriteInstallFile("conf/schemes/Unlisted.xml", "<Powersettings/>");
    // This is the file that "..\hconfig" would reach from the schemes folder. Its contents only
    // need to be recognisable afterwards, so they are not XML.
    machine_.WriteInstallFile("conf/hconfig.xml", "keep");
    // Refusals are tested before the one delete that succeeds, so the kept files and the list
    // still have their starting contents when they are checked.
    for (const auto& [name, reason] : k.refusals) EXPECT_EQ(ReadReply(k.remove(Request(name), u"")).reason, reason);
    for (const std::string& file : k.kept) EXPECT_TRUE(machine_.InstallFileExists(file)) << file;
    EXPECT_EQ(machine_.ReadInstallFile("conf/hconfig.xml"), "keep");

    EXPECT_EQ(ReadReply(k.remove(Request(k.second), u"")).status, "Success");
    EXPECT_FALSE(machine_.InstallFileExists(k.secondFile));
    EXPECT_EQ(Listed(k.list), k.afterDelete);
  }
}

// ---------------------------------------------------------------------------
// Scheduled jobs

std::string OneJob(std::string_view name) {
  // A complete weekly job at 07:00 whose action names no program. It therefore needs no
  // administrator right and passes through the two-argument handler.
  return "<details><Job_1><Name>" + std::string(name) +
         "</Name><Description/><EnabledFlag>Yes</EnabledFlag><Schedule_1><StartTime>07:00:00</StartTime>"
         "<StartDate>NULL</StartDate><EndDate>NULL</EndDate><Frequency_1><JobStart>Weekly</JobStart></Frequency_1>"
         "</Schedule_1><Action_1><PowerOn>Yes</PowerOn></Action_1></Job_1></details>";
}

TEST_F(SettingsRequests, apply_scheduler_settings_replaces_the_jobs_and_wakes_the_scheduler) {
  bool running = false;
  int starts = 0;
  std::vector<std::u16string> deleted;
  auto& hooks = TheSettingsHooks();
  // Behaves like a scheduler that starts once. The first request finds it stopped, so starts
  // becomes 1 and the event is set. The second finds it running, so starts stays 1 and the event
  // is set again.
  hooks.StartOrWakeScheduler = [&](bool start) {
    if (start && !running) {
      ++starts;
      running = true;
    }
    if (running) Events().SchedulerChangedEvent.Set();
  };
  // Records the first job name of the set it is given. The test uses it to show that the old jobs
  // are passed here, not the new ones, since tasks made for the old jobs are what has to go.
  hooks.DeleteJobTasks = [&](const SchedulerSettings& jobs) { deleted.push_back(jobs.Name[0].str()); };

  EXPECT_EQ(ReadReply(HandleApplySchedulerSettings(Request(), RequestXml("ApplySchedulerSettings", OneJob("Morning")))).status,
            "Success");
  EXPECT_NE(machine_.ReadInstallFile("conf/Scheduler.xml").find("<Name>Morning</Name>"), std::string::npos);
  EXPECT_EQ(Settings().Jobs.Copy()->JobCount, 1);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(Events().SchedulerChangedEvent.IsSet());
  EXPECT_TRUE(deleted.empty());  // there were no jobs before

  // The first request left the event set. Without this reset, the check after the second request
  // would pass even if nobody had been woken.
  Events().SchedulerChangedEvent.Reset();
  HandleApplySchedulerSettings(Request(), RequestXml("ApplySchedulerSettings", OneJob("Evening")));
  EXPECT_EQ(starts, 1);  // already running: only told to re-read
  EXPECT_TRUE(Events().SchedulerChangedEvent.IsSet());
  EXPECT_EQ(deleted, (std::vector<std::u16string>{u"Morning"}));
  EXPECT_EQ(Settings().Jobs.Copy()->Name[0].view(), u"Evening");

  const auto current = ReadReply(HandleGetCurrentSchedulerSettings(Request(), u""));
  ASSERT_EQ(current.details.size(), 1u);
  EXPECT_EQ(current.details[0].first, "Job_1");
}

TEST_F(SettingsRequests, apply_scheduler_settings_refuses_what_it_cannot_read_whole) {
  // One valid job is stored first, so that the refusals below have something to lose: Morning must
  // still be there after each of them.
  HandleApplySchedulerSettings(Request(), RequestXml("ApplySchedulerSettings", OneJob("Morning")));
  const std::string before = machine_.ReadInstallFile("conf/Scheduler.xml");
  std::string eleven = "<details>";
  for (int n = 1; n <= 11; ++n) eleven += "<Job_" + std::to_string(n) + "><a/><b/><c/></Job_" + std::to_string(n) + ">";
  eleven += "</details>";
  // The three texts are XML that breaks off, eleven jobs with empty values, and a single job with
  // an empty name and no schedule. Each is refused as a whole, and no part of it replaces the
  // stored jobs.
  for (const std::u16string& text : {std::u16string(u"<zlvp"), RequestXml("ApplySchedulerSettings", eleven),
                                     RequestXml("ApplySchedulerSettings", "<details><Job_1><Name/></Job_1></details>")}) {
    const auto view = ReadReply(HandleApplySchedulerSettings(Request(), text));
    EXPECT_EQ(view.status, "Failure");
    EXPECT_EQ(view.reason, "XML is not full filled");
    EXPECT_EQ(machine_.ReadInstallFile("conf/Scheduler.xml"), before);
    EXPECT_EQ(Settings().Jobs.Copy()->Name[0].view(), u"Morning");
  }
}

// ---------------------------------------------------------------------------
// Names that become files and list entries

TEST_F(SettingsRequests, a_name_longer_than_49_units_is_refused_never_stored_cut) {
  InstallSchemes();
  struct Case {
    std::size_t length;
    const char* status;
  };
  // 49 is the longest name accepted and 50 the first one refused. 150 is well beyond it, so that
  // cuts at larger sizes can be looked for as well.
  const Case cases[] = {{49, "Success"}, {50, "Failure"}, {150, "Failure"}};
  for (const Case& c : cases) {
    // The letter selects the handler, s for a scheme and p for a policy, and also fills up the
    // name.
    for (const char letter : {'s', 'p'}) {
      SCOPED_TRACE(std::to_string(c.length) + letter);
      // Each case its own name, so a cut of one cannot be the name of another.
      std::string name = std::to_string(c.length);
      // For length 50 the name is "50" followed by 48 letters. Cut to 49 units it still begins
      // with "50", so it cannot be mistaken for the accepted name, which begins with "49".
      name.resize(c.length, letter);
      // Read again for each case, because the accepted names of 49 units are added to these lists
      // on the way.
      const std::string schemes = machine_.ReadInstallFile("conf/schemes/PowerSchemes.xml");
      const std::string policies = machine_.ReadInstallFile("conf/policies/ASPolicies.xml");
      const std::u16string reply =
          letter == 's' ? HandleCreateScheme(Request(), RequestXml("CreateScheme", SchemeDetails(name, "Adaptive")))
                        : HandleCreatePolicy(Request(), RequestXml("CreatePolicy", PolicyDetails(name, 1)));
      const auto view = ReadReply(reply);
      EXPECT_EQ(view.status, c.status);
      const std::string folder = letter == 's' ? "conf/schemes/" : "conf/policies/";
      if (std::string(c.status) == "Success") {
        EXPECT_TRUE(machine_.InstallFileExists(folder + name + ".xml"));
      } else {
        EXPECT_EQ(view.reason, "Query Message Mismatch");
        // Nothing under the whole name, nor under any cut of it.
        EXPECT_EQ(machine_.ReadInstallFile("conf/schemes/PowerSchemes.xml"), schemes);
        EXPECT_EQ(machine_.ReadInstallFile("conf/policies/ASPolicies.xml"), policies);
        // substr stops at the end of the name, so for length 50 the cuts at 99 and 255 simply test
        // the whole name again. For length 150 the cut at 99 is a real one.
        for (std::size_t cut : {std::size_t{49}, std::size_t{99}, std::size_t{255}, c.length})
          EXPECT_FALSE(machine_.InstallFileExists(folder + name.substr(0, cut) + ".xml")) << cut;
      }
    }
  }
}

TEST_F(SettingsRequests, the_empty_policy_and_unlisted_names_cannot_be_written_by_a_request) {
  InstallSchemes();
  const std::string none = machine_.ReadInstallFile("conf/policies/(None).xml");
  const std::string policies = machine_.ReadInstallFile("conf/policies/ASPolicies.xml");
  // The empty policy is refused in both spellings and by both handlers. The reason is a mismatch
  // and not "Already Exist", since it is not a listed name.
  for (const char* name : {"(None)", "(none)"}) {
    EXPECT_EQ(ReadReply(HandleCreatePolicy(Request(), RequestXml("CreatePolicy", PolicyDetails(name, 2)))).reason,
              "Query Message Mismatch");
    EXPECT_EQ(ReadReply(HandleSetPolicySettings(Request(), RequestXml("SetPolicySettings", PolicyDetails(name, 2)))).reason,
              "Query Message Mismatch");
  }
  EXPECT_EQ(machine_.ReadInstallFile("conf/policies/(None).xml"), none);
  // SetPolicySettings changes listed policies only.
  EXPECT_EQ(ReadReply(HandleSetPolicySettings(Request(), RequestXml("SetPolicySettings", PolicyDetails("Stray", 1)))).reason,
            "Query Message Mismatch");
  EXPECT_FALSE(machine_.InstallFileExists("conf/policies/Stray.xml"));
  EXPECT_EQ(machine_.ReadInstallFile("conf/policies/ASPolicies.xml"), policies);
}

// ---------------------------------------------------------------------------
// Success only after the save

TEST_F(SettingsRequests, a_change_that_cannot_be_saved_answers_unable_to_save_and_changes_nothing) {
  InstallSchemes();
  const fs::path install = machine_.install();
  // A folder where a list file should be: the list cannot be replaced.
  const auto blockList = [&](const char* list) {
    // The bytes are read before the file is removed, because they are needed to put it back. The
    // returned function holds path and bytes by value, as both locals are gone by the time it is
    // called.
    const fs::path path = install / list;
    const std::string bytes = machine_.ReadInstallFile(list);
    fs::remove(path);
    // A file cannot be put in place of a folder with the same name, so this makes just the list
    // fail while other files can still be saved. That reaches the point where one of two steps has
    // succeeded.
    fs::create_directories(path);
    return [path, bytes] {
      fs::remove_all(path);
      testing_support::WriteFileBytes(path, bytes);
    };
  };
  struct Case {
    const char* name;
    std::function<std::u16string()> run;
    const char* blockedList;  // nullptr: every replace fails instead
    std::vector<std::pair<const char*, bool>> files;  // file, whether it must exist afterwards
  };
  // Where the list cannot be written, a create must leave no new file behind and a delete must
  // leave the old file in place. In both directions the list and the folder go on agreeing.
  const std::vector<Case> cases = {
      {"CreateScheme, file", [] { return HandleCreateScheme(Request(), RequestXml("CreateScheme", SchemeDetails("Evening", "Adaptive"))); },
       nullptr, {{"conf/schemes/Evening.xml", false}}},
      {"CreateScheme, list", [] { return HandleCreateScheme(Request(), RequestXml("CreateScheme", SchemeDetails("Evening", "Adaptive"))); },
       "conf/schemes/PowerSchemes.xml", {{"conf/schemes/Evening.xml", false}}},
      {"DeleteScheme, list", [] { return HandleDeleteScheme(Request(u"Night"), u""); },
       "conf/schemes/PowerSchemes.xml", {{"conf/schemes/Night.xml", true}}},
      {"CreatePolicy, list", [] { return HandleCreatePolicy(Request(), RequestXml("CreatePolicy", PolicyDetails("Late", 1))); },
       "conf/policies/ASPolicies.xml", {{"conf/policies/Late.xml", false}}},
      {"DeletePolicy, list", [] { return HandleDeletePolicy(Request(u"Games"), u""); },
       "conf/policies/ASPolicies.xml", {{"conf/policies/Games.xml", true}}},
      {"SetPolicySettings, file", [] { return HandleSetPolicySettings(Request(), RequestXml("SetPolicySettings", PolicyDetails("Games", 4))); },
       nullptr, {{"conf/policies/Games.xml", true}}},
      {"ApplyPowerSettings, file", [] { return HandleApplyPowerSettings(Request(), RequestXml("ApplyPowerSettings", SchemeDetails("Night", "Minimum"))); },
       nullptr, {{"conf/schemes/Night.xml", true}}},
      {"ApplyPowerScheme, active-scheme file", [] { return HandleApplyPowerScheme(Request(u"Night"), u""); },
       nullptr, {{"conf/schemes/Night.xml", true}}},
  };
  // InstallSchemes is not repeated between the cases. Each one depends on the case before it
  // having changed nothing, as the checks at the end of the loop confirm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before;
    for (const char* f : {"conf/schemes/PowerSchemes.xml", "conf/policies/ASPolicies.xml", "conf/schemes/Night.xml",
                          "conf/policies/Games.xml", "conf/schemes/ActiveScheme.xml"})
      before[f] = machine_.ReadInstallFile(f);
    const auto schemes = Listed(kSchemeNames);
    const auto policies = Listed(kPolicyNames);
    // Does nothing by default, so that it can be called below whichever way the save was blocked.
    std::function<void()> unblock = [] {};
    if (c.blockedList != nullptr) {
      unblock = blockList(c.blockedList);
    } else {
      platform::FileReplaceFaults().rename = 1'000;
    }
    const auto view = ReadReply(c.run());
    // Both obstacles are removed before the checks, because these read the list files, one of
    // which may be a folder at this moment. A fault left on would also make the next case fail for
    // the wrong reason.
    platform::FileReplaceFaults().rename = 0;
    unblock();
    EXPECT_EQ(view.status, "Failure");
    EXPECT_EQ(view.reason, "Unable to save");
    for (const auto& [file, exists] : c.files) EXPECT_EQ(machine_.InstallFileExists(file), exists) << file;
    // Compares the bytes of all five files whichever request ran, so a change to a file the case
    // does not name is found too.
    for (const auto& [file, bytes] : before) EXPECT_EQ(machine_.ReadInstallFile(file), bytes) << file;
    EXPECT_EQ(Listed(kSchemeNames), schemes);
    EXPECT_EQ(Listed(kPolicyNames), policies);
    EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), u"Balanced");
  }
}

// ---------------------------------------------------------------------------
// Every flow

TEST_F(SettingsRequests, every_flow_answers_even_when_no_document_can_be_made) {
  InstallSchemes();
  const Handler handlers[] = {
      HandleGetCurrenthostsettings, HandleApplyHostSettings,     HandleGetCurrentpowersettings,
      HandleQueryPowerScheme,       HandleGetPowerSchemes,       HandleApplyPowerScheme,
      HandleApplyPowerSettings,     HandleCreateScheme,          HandleDeleteScheme,
      HandleGetCurrentApplicationControl, HandleQueryPolicy,     HandleGetPolicies,
      HandleSetPolicySettings,      HandleCreatePolicy,          HandleDeletePolicy,
      HandleGetCurrentSchedulerSettings, HandleApplySchedulerSettings,
  };
  // Built before the fault is switched on. The same text serves every handler and suits few of
  // them, which does not matter here: what counts is that each returns a reply that is not empty,
  // even if it is a refusal.
  const std::u16string request = RequestXml("Any", SchemeDetails("Evening", "Adaptive"));
  // Set far higher than these calls could use up, so the failure holds through the whole loop and
  // also affects the making of an error reply.
  XmlFaultSwitches().createDom = 1'000'000;
  for (Handler handler : handlers) EXPECT_FALSE(handler(Request(u"Night"), request).empty());
  XmlFaultSwitches().Clear();
}


namespace zlv_scheduler_rights {

// Unlike OneJob, this lets a test choose the kind, the dates and the action. For a Monthly job the
// start and end dates are days of the month, such as "01" and "31"; the Weekly jobs pass "NULL".
std::string Job(std::string_view name, std::string_view kind, std::string_view startDate, std::string_view endDate,
                std::string_view action) {
  return "<details><Job_1><Name>" + std::string(name) +
         "</Name><Description/><EnabledFlag>Yes</EnabledFlag><Schedule_1><StartTime>07:00:00</StartTime><StartDate>" +
         std::string(startDate) + "</StartDate><EndDate>" + std::string(endDate) + "</EndDate><Frequency_1><JobStart>" +
         std::string(kind) + "</JobStart><Jan>YES</Jan></Frequency_1></Schedule_1><Action_1>" + std::string(action) +
         "</Action_1></Job_1></details>";
}

// An action with one program. Once the request is accepted, its path is found at Path[0][0] of the
// stored jobs.
const std::string kProgram =
    "<RunTask_1><APP_11><Path>C:\\tools\\report.exe</Path><Parameters/><RDelay>0</RDelay><REndTime/></APP_11></RunTask_1>";

}  // namespace zlv_scheduler_rights

TEST_F(SettingsRequests, a_job_that_names_programs_needs_an_administrator) {
  using namespace zlv_scheduler_rights;
  HandleApplySchedulerSettings(Request(), RequestXml("ApplySchedulerSettings", OneJob("Morning")));
  const std::string before = machine_.ReadInstallFile("conf/Scheduler.xml");
  const std::u16string request = RequestXml("ApplySchedulerSettings", Job("Report", "Weekly", "NULL", "NULL", kProgram));

  bool refused = false;
  // The longer form takes a function that says whether the caller is an administrator, and a flag
  // that is set when the request was refused for that reason. With false the stored jobs must not
  // change.
  auto view = ReadReply(HandleApplySchedulerSettings(Request(), request, [] { return false; }, refused));
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Authentication Failed");
  EXPECT_TRUE(refused);
  EXPECT_EQ(machine_.ReadInstallFile("conf/Scheduler.xml"), before);
  // The two-argument form grants no right either.
  EXPECT_EQ(ReadReply(HandleApplySchedulerSettings(Request(), request)).reason, "Authentication Failed");

  // Set back by hand, so that the check after the call shows this request did not raise the flag,
  // whether or not the handler clears it.
  refused = false;
  view = ReadReply(HandleApplySchedulerSettings(Request(), request, [] { return true; }, refused));
  EXPECT_EQ(view.status, "Success");
  EXPECT_FALSE(refused);
  EXPECT_EQ(Settings().Jobs.Copy()->Path[0][0].view(), u"C:\\tools\\report.exe");

  // Jobs without programs need no such right.
  int asked = 0;
  // The comma expression counts the question and then answers no. Success with asked still at 0
  // shows that the right is not even looked up for a job without programs.
  view = ReadReply(HandleApplySchedulerSettings(Request(), RequestXml("ApplySchedulerSettings", OneJob("Evening")),
                                                [&] { return ++asked, false; }, refused));
  EXPECT_EQ(view.status, "Success");
  EXPECT_EQ(asked, 0);
}

TEST_F(SettingsRequests, apply_scheduler_settings_refuses_task_names_and_month_days_it_cannot_use) {
  using namespace zlv_scheduler_rights;
  HandleApplySchedulerSettings(Request(), RequestXml("ApplySchedulerSettings", OneJob("Morning")));
  const std::string before = machine_.ReadInstallFile("conf/Scheduler.xml");
  // This action names no program, so a refusal below must come from the job name or the days and
  // not from the missing administrator right.
  const std::string scheme = "<ApplyScheme>Night</ApplyScheme>";
  // Three names are unusable: one leaves the folder, one contains a colon, and CON is a device
  // name reserved by Windows. The three day ranges start at 0, end at 32, or are not a number.
  // "monthly" in lower case shows that the range is checked whatever the case of the kind.
  for (const std::string& details :
       {Job("..\\..\\evil", "Weekly", "NULL", "NULL", scheme), Job("a:b", "Weekly", "NULL", "NULL", scheme),
        Job("CON", "Weekly", "NULL", "NULL", scheme), Job("Month", "Monthly", "00", "10", scheme),
        Job("Month", "monthly", "05", "32", scheme), Job("Month", "Monthly", "x", "10", scheme)}) {
    const auto view = ReadReply(HandleApplySchedulerSettings(Request(), RequestXml("ApplySchedulerSettings", details)));
    EXPECT_EQ(view.status, "Failure") << details;
    EXPECT_EQ(view.reason, "XML is not full filled") << details;
    EXPECT_EQ(machine_.ReadInstallFile("conf/Scheduler.xml"), before) << details;
  }
  // A month range within 1..31 is accepted.
  EXPECT_EQ(ReadReply(HandleApplySchedulerSettings(Request(), RequestXml("ApplySchedulerSettings",
                                                                         Job("Month end", "Monthly", "01", "31", scheme))))
                .status,
            "Success");
}

}  // namespace
