/*
 * Checks how the agent turns event codes into work, and how it pulls schemes and job lists from
 * its console. A producer stores a code and its text in a slot that holds a single entry and then
 * sets an event; a dispatch takes the code and sends a report, starts a pull or upload, or hands a
 * command to the session program. The first fixture records posts and local calls and merges them
 * into one ordered list, which the tests compare. The second scripts the console's answer and then
 * looks at the files, the live settings and the slot. Settings, slot, events and hooks are shared
 * by the whole process, so loops over cases reset what they check.
 */
#include "agent/requests/event_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/app/agent_seams.h"
#include "agent/base/agent_events.h"
#include "agent/machine/machine_identity.h"
#include "agent/power/link_wire.h"
#include "agent/reports/console_pulls.h"
#include "agent/reports/event_reports.h"
#include "agent/reports/report_post.h"
#include "agent/reports/reports_env.h"
#include "agent/settings/active_scheme.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/name_lists.h"
#include "agent/settings/settings_records.h"
#include "platform/registry.h"
#include "support/fake_agent_seams.h"
#include "support/loopback.h"
#include "support/replies.h"

namespace {

using namespace zlv;
using reports_test::Receiver;

// The dispatch runs its real work: reports, pulls and the log upload reach a
// console that records them; the commands to the session program and the
// device control are recorded where the agent hands them on. What happened
// reads as one list in order: "report <event>[ <info>]", "scheme pull",
// "scheduler pull", "logs", "user <command> <mode>", "devices".
class EventDispatch : public reports_test::ReportsTest {
 protected:
  // Puts the console, the host and the fakes in place before a test body runs. Both fakes capture
  // this fixture, so they are usable only while it lives.
  EventDispatch() {
    UseConsole(console.Host16());
    // The host as start-up finds it (the log upload names its archive after it).
    HostIdentity host;
    host.HostName = std::string_view("WorkPC-07");
    host.HostIP = std::string_view("192.168.1.20");
    SetCurrentHost(host);
    // Records the command and its mode, then reports it as answered, so the dispatch carries on as
    // if a session program were there.
    testing_support::InstallFakeSessionSender().send = [this](int command, int mode, const SendExtras&) {
      Record("user " + std::to_string(command) + " " + std::to_string(mode));
      return testing_support::Answered(1);
    };
    // Takes the pending change as well as recording the call; a later test relies on no change
    // being pending after the dispatch.
    TheDeviceSettingsHooks().RunDeviceControl = [this] {
      Record("devices");
      TheDeviceSettings().TakeChange();
    };
    // A scheme that leaves the screen saver as it is.
    Settings().ActiveScheme.Update([](Powersettings& scheme) { scheme.Screensaver = u"NA"; });
  }

  // The console's posts and the recorded calls, merged in the order they came.
  std::vector<std::string> Calls() {
    // Posts and recorded calls live in two lists, and each recorded call carries the number of
    // posts that came before it. With nothing cleared, posts A and B and a call recorded at count
    // 1, the result is A, the call, B.
    const std::vector<reports_test::Received> posts = console.Posts();
    std::vector<std::string> calls;
    std::lock_guard lock(mutex_);
    std::size_t next = postsSeen_;
    // The second bound matters when a call was recorded after the copy of the posts was taken: its
    // count can then be larger than the copy.
    auto takePostsUpTo = [&](std::size_t count) {
      for (; next < count && next < posts.size(); ++next) calls.push_back(Describe(posts[next]));
    };
    for (const Recorded& r : recorded_) {
      takePostsUpTo(r.postsBefore);
      calls.push_back(r.what);
    }
    takePostsUpTo(posts.size());
    return calls;
  }
  // Forgets what happened so far.
  void ClearCalls() {
    // Recorded calls are dropped, but the posts stay with the console and are only skipped from
    // here on. Tests that read console.Posts() directly therefore still see the whole history.
    std::lock_guard lock(mutex_);
    recorded_.clear();
    postsSeen_ = console.Posts().size();
  }
  // The error lines written so far.
  std::vector<std::string> Errors() const {
    // Keeps only the error lines, so information lines written by successful work do not disturb a
    // comparison.
    std::vector<std::string> errors;
    for (const auto& [kind, text] : log.Lines())
      if (kind == kLogError) errors.push_back(text);
    return errors;
  }
  // Posts as every producer does: text, code, then the event.
  static void Post(AgentEventCode code, std::string_view text = "") { PostEventCode(code, text); }
  static DeviceControlSettings Devices(std::u16string_view registryEdit) {
    DeviceControlSettings s;
    s.RegistryEdit = registryEdit;
    return s;
  }
  // Waits until the console has `count` posts since the last ClearCalls.
  bool WaitForPosts(std::size_t count) {
    // Counts from postsSeen_, so posts made before the last ClearCalls do not satisfy the wait.
    // The long limit only matters on failure; a normal run returns within about 5 milliseconds of
    // the post arriving. Call it from the thread that calls ClearCalls, since postsSeen_ is read
    // here without the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (console.Posts().size() < postsSeen_ + count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Receiver console;

 private:
  // A local call together with its place among the posts, which is what lets Calls restore one
  // common order.
  struct Recorded {
    std::size_t postsBefore;  // the console's posts when it was recorded
    std::string what;
  };
  void Record(std::string what) {
    // The count is read as the call happens, because it fixes the call's place in the merged list;
    // a later reading would move it behind posts that followed it.
    const std::size_t posts = console.Posts().size();
    std::lock_guard lock(mutex_);
    recorded_.push_back({posts, std::move(what)});
  }
  // Turns a post into the short words the tests compare. The page constants carry no leading
  // slash, so it is added here. An event text is appended only when there is one, and an unknown
  // path is kept as "post" with its path, so an unexpected request fails a comparison instead of
  // vanishing.
  std::string Describe(const reports_test::Received& post) {
    const std::string page = "/" + std::string(kEventPage);
    if (post.path == page) {
      auto values = reports_test::FormValues(post.body);
      return "report " + values["PowerEvent"] + (values["EventInfo"].empty() ? "" : " " + values["EventInfo"]);
    }
    if (post.path == "/" + std::string(kSchemePage)) return "scheme pull";
    if (post.path == "/" + std::string(kSchedulerPage)) return "scheduler pull";
    if (post.path == "/" + std::string(kLogsPage)) return "logs";
    return "post " + post.path;
  }

  // Guards the two fields below, since the fakes can be called from the dispatch thread while the
  // test thread reads.
  std::mutex mutex_;
  std::vector<Recorded> recorded_;
  std::size_t postsSeen_ = 0;
};

// Runs each code on its own through HandleEventCode, without the slot or the event. Beside the
// known codes the table holds values that must do nothing at all: 13, 15 and 24, zero, negative
// numbers and 1000.
TEST_F(EventDispatch, each_code_has_its_work) {
  struct Case {
    int code;
    std::vector<std::string> calls;
    std::vector<std::string> errors = {};
  };
  // A row without a third part expects no error line. Code 19 is the exception here: the console
  // gives no scheme, so the pull is sent and then logs its failure.
  const std::vector<Case> cases = {
      {1, {"report Resumed"}},
      {2, {"report ServiceStopped"}},
      {3, {"report ZelvanePaused"}},
      {4, {"report StandBy"}},
      {5, {"report SystemUp"}},
      {6, {"report ServiceStarted"}},
      {7, {"report Hibernate"}},
      {8, {"report Shutdown"}},
      {9, {"report Login"}},
      {10, {"report Logoff"}},
      {11, {"report ZelvaneResumed"}},
      {12, {"report Restart"}},
      {13, {}},
      {14, {"report IpChanged"}},
      {15, {}},
      {16, {"user 4 2"}},
      {17, {"report PowerSchemeChanged"}},
      {18, {"devices"}},
      // The console answers no scheme: the pull's own failure line.
      {19, {"scheme pull"}, {"Power Scheme Pulling Failed from Server."}},
      {20, {"report NodeActive"}},
      {21, {"report ResumedFromStandby"}},
      {22, {"logs"}},
      {23, {"scheduler pull"}},
      {24, {}},
      {0, {}},
      {-1, {}},
      {-7, {}},
      {1000, {}},
  };
  for (const Case& c : cases) {
    // Calls, log and slot are emptied for every row; otherwise the marker left by code 12 would
    // still be in the slot when code 13 is checked.
    ClearCalls();
    log.Clear();
    TheEventSlot().Clear();
    HandleEventCode(static_cast<AgentEventCode>(c.code), "");
    EXPECT_EQ(Calls(), c.calls) << c.code;
    // Only the restart report leaves a marker in the slot.
    EXPECT_EQ(TheEventSlot().Get().EventCode,
              c.code == 12 ? AgentEventCode::kRestartMarker : AgentEventCode::kNone)
        << c.code;
    // Dropped codes leave no line; the work that succeeds no error line.
    EXPECT_EQ(Errors(), c.errors) << c.code;
    // A code that does nothing must not write even an information line.
    if (c.calls.empty()) {
      EXPECT_EQ(log.size(), 0u) << c.code;
    }
  }
}

// Starts with an empty slot, where the marker may be written. The second half puts a shutdown code
// there first and expects it to survive.
TEST_F(EventDispatch, a_restart_report_leaves_the_restart_marker_in_the_slot) {
  HandleEventCode(AgentEventCode::kRestart, "");
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kRestartMarker);
  // A code posted meanwhile is not overwritten.
  TheEventSlot().SetCode(AgentEventCode::kShutdown);
  // The restart is handled again with the slot occupied, so the marker has to give way to the
  // waiting code.
  HandleEventCode(AgentEventCode::kRestart, "");
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kShutdown);
}

TEST_F(EventDispatch, a_failed_log_upload_is_logged) {
  // Nobody listens where the console should be.
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  // Sends the upload to a port where no one answers. The object holding that port stays in scope
  // for the whole test.
  UseConsole(platform::Utf8ToUtf16("127.0.0.1:" + std::to_string(closed.port())));
  HandleEventCode(AgentEventCode::kLogUpload, "");
  EXPECT_TRUE(log.Has("Log file uploading failed"));
  // Removes the failure line just checked, so the second half can demand an empty error list. The
  // failed upload never reached the console, which is why Calls shows a single "logs".
  log.Clear();
  UseConsole(console.Host16());
  HandleEventCode(AgentEventCode::kLogUpload, "");
  EXPECT_EQ(Calls(), std::vector<std::string>{"logs"});
  EXPECT_EQ(Errors(), std::vector<std::string>{});
}

// The command depends on the change and not only on the new value. Words are compared without
// regard to case, so "yes" to "YES" is no change. A change to YES gives the disabling command,
// even from NA; a change from YES to no gives the enabling one; a new value of NA or an empty one
// gives none.
TEST_F(EventDispatch, registry_editing_commands_follow_the_change) {
  struct Case {
    std::u16string previous, current;
    std::optional<int> command;
  };
  const std::vector<Case> cases = {
      {u"YES", u"no", EnableRegistryToolsCommand},
      {u"NO", u"Yes", DisableRegistryToolsCommand},
      {u"NA", u"YES", DisableRegistryToolsCommand},
      {u"yes", u"YES", std::nullopt},
      {u"NO", u"NA", std::nullopt},
      {u"NO", u"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegistryToolsCommand(c.previous, c.current), c.command)
        << platform::Utf16ToUtf8(c.previous) << ">" << platform::Utf16ToUtf8(c.current);
}

// After one dispatch both the event and the slot are empty, so the same report cannot go out
// twice.
TEST_F(EventDispatch, the_event_text_goes_with_its_report) {
  Post(AgentEventCode::kStandBy, "StandBy Not Support by System");
  DispatchOnce();
  EXPECT_EQ(Calls(), std::vector<std::string>{"report StandBy StandBy Not Support by System"});
  EXPECT_FALSE(Events().EventCodeEvent.IsSet());
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kNone);
}

// The slot holds one code, so a second code replaces the first before the dispatch sees it. That
// is accepted for reports, but a device change is remembered in the device settings too and is
// applied with whatever code comes next.
TEST_F(EventDispatch, of_two_codes_before_a_wake_the_second_is_handled_but_a_device_change_is_not_lost) {
  // Two reports back to back: only the second.
  TheEventSlot().SetCode(AgentEventCode::kShutdown);  // stored without the event, as the day-file writer does
  Post(AgentEventCode::kLogin);
  DispatchOnce();
  EXPECT_EQ(Calls(), std::vector<std::string>{"report Login"});

  // A device change replaced by a stand-by report before the take.
  ClearCalls();
  // Load sets the starting value and ApplyChange the new one; the step from NO to YES is what
  // makes the registry command, recorded as "user 18 2", due.
  TheDeviceSettings().Load(Devices(u"NO"));
  TheDeviceSettings().ApplyChange(Devices(u"YES"));
  Post(AgentEventCode::kDeviceSettingsChanged);
  Post(AgentEventCode::kStandBy);
  DispatchOnce();
  // The order is part of the check: the report of the code that was taken, then the command to the
  // session program, then the device control.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"report StandBy", "user 18 2", "devices"}));
  EXPECT_FALSE(TheDeviceSettings().ChangePending());
  // Once applied, nothing more is switched at the next code.
  ClearCalls();
  Post(AgentEventCode::kLogin);
  DispatchOnce();
  EXPECT_EQ(Calls(), std::vector<std::string>{"report Login"});
}

TEST_F(EventDispatch, the_thread_handles_codes_until_a_stop_and_the_code_left_at_the_stop) {
  // The thread may wake between the two posts or after both, so one report or two can arrive. The
  // test therefore waits for only one and later looks at the last call alone.
  std::thread thread(Eventsendingthread);
  Post(AgentEventCode::kLogin);
  Post(AgentEventCode::kLogoff);
  // A stop posts the code left by the day-file writer, then stops.
  ASSERT_TRUE(WaitForPosts(1));
  while (Events().EventCodeEvent.IsSet()) std::this_thread::yield();
  // Written once the event has been taken, so the earlier wake cannot be confused with this one.
  // Code and event are set before the stop, because the thread must find the code waiting when it
  // sees the stop.
  TheEventSlot().SetCode(AgentEventCode::kShutdown);
  Events().EventCodeEvent.Set();
  Events().StopEvent.Set();
  // Joining first makes sure the last report has been sent before the calls are read.
  thread.join();
  const auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "report Shutdown");
  EXPECT_TRUE(log.Has("InfoS:Event", kLogInfo));
  EXPECT_TRUE(log.Has("InfoSs:Event", kLogInfo));
}

// Compares the function's address, so replacing the entry in the agent's own table of routines is
// noticed even though the other tests call the dispatch directly.
TEST_F(EventDispatch, the_agent_starts_the_real_dispatch_in_its_slot) {
  EXPECT_EQ(RealWorkerRoutines().Eventsendingthread, &Eventsendingthread);
}

// Looks at the two form fields separately; the merged list joins them with a space and could not
// show a text that slipped into the wrong field.
TEST_F(EventDispatch, a_stand_by_refused_reaches_the_console_with_its_text) {
  Post(AgentEventCode::kStandBy, "StandBy Not Support by System");
  DispatchOnce();
  const auto posts = console.Posts();
  ASSERT_EQ(posts.size(), 1u);
  auto values = reports_test::FormValues(posts[0].body);
  EXPECT_EQ(values["PowerEvent"], "StandBy");
  EXPECT_EQ(values["EventInfo"], "StandBy Not Support by System");
}

// The brightness command, "user 4 2", always comes first, followed by the screen saver command if
// there is one. The scheme's word has the opposite sense of the registry value: "Yes" turns the
// screen saver off and leaves "0", while "no" leaves "1".
TEST_F(EventDispatch, a_scheme_change_turns_the_screen_saver_as_the_new_scheme_says_after_the_brightness) {
  struct Case {
    std::u16string word;
    std::string sessionCommand;  // empty: none
    std::string registry;        // the machine's "ScreenSaveActive" afterwards
  };
  // The order of the rows matters: NA must leave the value alone, and the "1" it expects was
  // written by the row before it.
  const std::vector<Case> cases = {
      {u"Yes", "user 10 2", "0"},  // the scheme turns the screen saver off
      {u"no", "user 11 2", "1"},
      {u"NA", "", "1"},  // nothing changes
  };
  for (const Case& c : cases) {
    ClearCalls();
    Settings().ActiveScheme.Update([&](Powersettings& scheme) { scheme.Screensaver = c.word; });
    Post(AgentEventCode::kSchemeApplied);
    DispatchOnce();
    std::vector<std::string> expected = {"user 4 2"};
    if (!c.sessionCommand.empty()) expected.push_back(c.sessionCommand);
    EXPECT_EQ(Calls(), expected) << platform::Utf16ToUtf8(c.word);
    platform::RegKey key;
    std::u16string active;
    ASSERT_EQ(platform::RegOpenKey(platform::Hive::kCurrentUser, "Control Panel\\Desktop", platform::RegAccess::kRead,
                                   key),
              platform::kErrorSuccess);
    ASSERT_EQ(platform::RegQueryString(key, "ScreenSaveActive", active, 64), platform::kErrorSuccess);
    EXPECT_EQ(platform::Utf16ToUtf8(active), c.registry) << platform::Utf16ToUtf8(c.word);
  }
}

// ---------------------------------------------------------------------------
// The pulls

class Pulls : public reports_test::ReportsTest {
 protected:
  // Only the console is set up here. A test that needs an active scheme, fake power settings or
  // hooks installs them itself.
  Pulls() { UseConsole(console.Host16()); }
  Receiver console;
};

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// Builds a full scheme in the console's request form. Only name, processor speed and policy vary;
// the other values are fixed, and a later test checks the 90 of Wbrightvalue in the live settings.
std::string SchemeDocument(std::string_view name, std::string_view cpu, std::string_view policy) {
  return Utf8(testing_support::RequestXml("Any", testing_support::Details({{"PowerScheme", std::string(name)},
                                                                           {"CPUSpeed", std::string(cpu)},
                                                                           {"Screensaver", "no"},
                                                                           {"LockScreentime", "0"},
                                                                           {"Wbrightvalue", "90"},
                                                                           {"Ibrightvalue", "30"},
                                                                           {"Dimtime", "3"},
                                                                           {"Monitortime", "6"},
                                                                           {"StandBytime", "0"},
                                                                           {"Hibernatetime", "0"},
                                                                           {"HardDiskTimeOut", "0"},
                                                                           {"Logofftime", "0"},
                                                                           {"Shutdowntime", "0"},
                                                                           {"Shutdownflag", "no"},
                                                                           {"DownloadsFlag", "YES"},
                                                                           {"PPasswordprotected", "NO"},
                                                                           {"Appsensorname", std::string(policy)}})));
}

// A policy with a single application entry, enough for it to be accepted, stored and listed.
std::string PolicyDocument(std::string_view name) {
  return Utf8(testing_support::RequestXml(
      "Any", "<details><PolicyName>" + std::string(name) +
                 "</PolicyName><AppNo_1><a>app1.exe</a><b>Enabled</b><c>NO</c></AppNo_1></details>"));
}

// A document runs from its marker to the next bar, and text before the marker is ignored. A
// missing marker or a missing closing bar gives no document. The scheme reply needs both parts
// complete, so a good scheme with a cut-off policy is refused as a whole.
TEST_F(Pulls, the_documents_are_cut_out_of_the_reply_between_their_markers) {
  EXPECT_EQ(SchedulerDocumentOfReply(u"junk kzorScheduler#<jobs/>|"), u"<jobs/>");
  EXPECT_EQ(SchedulerDocumentOfReply(u"kzorScheduler#<jobs/>"), std::nullopt);
  EXPECT_EQ(SchedulerDocumentOfReply(u"<jobs/>|"), std::nullopt);
  const auto both = SchemeDocumentsOfReply(u"kzorScheme:<s/>|kzorPolicy:<p/>|");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->scheme, u"<s/>");
  EXPECT_EQ(both->policy, u"<p/>");
  EXPECT_EQ(SchemeDocumentsOfReply(u"kzorScheme:<s/>|"), std::nullopt);
  EXPECT_EQ(SchemeDocumentsOfReply(u"kzorScheme:<s/>|kzorPolicy:<p/>"), std::nullopt);
  EXPECT_EQ(SchemeDocumentsOfReply(u"|kzorPolicy:<p/>|"), std::nullopt);
}

TEST_F(Pulls, a_pulled_scheme_is_stored_listed_made_active_and_followed_by_code_16) {
  // The name wanted is set beforehand, and the pull sends it as the SchemeName field.
  SetRequestedSchemeName(u"Evening");
  console.Answer("kzorScheme:" + SchemeDocument("Evening", "Minimum", "Quiet") +
                 "|kzorPolicy:" + PolicyDocument("Quiet") + "|");
  // One pull has effects in four places, all checked below: the files on disk, the two name lists,
  // the active scheme's name, and the slot with its event, through which the dispatch later does
  // the work of code 16.
  RunSchemePull();
  const auto posts = console.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/Zelvane_Enterprise_Console/lib/utils/GetSchemeDetails.php");
  EXPECT_EQ(reports_test::FormValues(posts[0].body)["SchemeName"], "Evening");
  EXPECT_TRUE(machine.InstallFileExists("conf/schemes/Evening.xml"));
  EXPECT_TRUE(machine.InstallFileExists("conf/policies/Quiet.xml"));
  EXPECT_TRUE(ListHolds(*Settings().PowerSchemeNames.Copy(), u"Evening"));
  EXPECT_TRUE(ListHolds(*Settings().ASPolicyNames.Copy(), u"Quiet"));
  EXPECT_EQ(Settings().ActiveSchemeName.Copy()->view(), u"Evening");
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kSchemeApplied);
  EXPECT_TRUE(Events().EventCodeEvent.IsSet());
}

// Balanced is the active scheme, with the active-scheme file's own values
// (the last address, how the last run ended, manual power figures).
void ActivateBalanced() {
  Powersettings balanced;
  balanced.PowerScheme = u"Balanced";
  balanced.CPUSpeed = u"Adaptive";
  balanced.LocalIP = u"192.168.1.20";
  balanced.Shutdownevntflag = 2;
  balanced.PowerCalcflag = 1;
  // The file is stored first and the live copies follow. A failed assertion leaves only this
  // helper, so the calling test would go on with its remaining checks.
  ASSERT_TRUE(StoreActscheme(balanced));
  Settings().ActiveScheme.Replace(balanced);
  Settings().ActiveSchemeName.Replace(platform::WideField<256>(u"Balanced"));
}

TEST_F(Pulls, a_pulled_scheme_keeps_the_active_scheme_files_own_values) {
  ActivateBalanced();
  std::vector<std::u16string> applied;
  // Catches the scheme handed to the machine's power settings, so the test sees that exactly one
  // was applied and which one.
  testing_support::InstallFakeMachinePowerSettings().setActScheme = [&](const Powersettings& s, std::int32_t, int) {
    applied.push_back(s.PowerScheme.str());
  };
  console.Answer("kzorScheme:" + SchemeDocument("Evening", "Minimum", "Quiet") +
                 "|kzorPolicy:" + PolicyDocument("Quiet") + "|");
  RunSchemePull();
  EXPECT_EQ(applied, std::vector<std::u16string>{u"Evening"});
  const ActiveSchemeState state = ReadActiveSchemeState("10.9.9.9");
  EXPECT_EQ(state.ActiveSchemeName, u"Evening");
  EXPECT_EQ(state.ShutdownEventFlag, 2);
  EXPECT_EQ(state.PowerCalcFlag, 1);
  EXPECT_EQ(state.LastLocalIP, "192.168.1.20");
  const auto live = Settings().ActiveScheme.Copy();
  EXPECT_EQ(live->PowerScheme.view(), u"Evening");
  EXPECT_EQ(live->PowerCalcflag, 1);
  EXPECT_EQ(live->Wbrightvalue, 90);
  EXPECT_EQ(Settings().ActivePolicy.Copy()->PolicyName.view(), u"Quiet");
}

// Recording comes before applying: if the active-scheme file cannot be written, the old scheme
// stays in force in the file, in the live settings and on the machine, and no code is posted.
// Pulling the scheme that is already active needs no such record, so it is applied even with the
// file blocked.
TEST_F(Pulls, a_pulled_scheme_that_cannot_be_recorded_is_not_applied) {
  struct Case {
    std::string scheme;
    bool applied;  // a pull of the active scheme itself has nothing to record
  };
  const std::vector<Case> cases = {{"Evening", false}, {"Balanced", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    ActivateBalanced();
    // Kept so that the file can be put back after the pull.
    const std::string activeFile = machine.ReadInstallFile("conf/schemes/ActiveScheme.xml");
    // A folder in the way of the active-scheme file: it cannot be replaced.
    const auto blocked = machine.install() / "conf" / "schemes" / "ActiveScheme.xml";
    std::filesystem::remove(blocked);
    // The folder gets a child because an empty one could still be removed by a plain delete.
    std::filesystem::create_directories(blocked / "in the way");
    std::vector<std::u16string> applied;
    testing_support::InstallFakeMachinePowerSettings().setActScheme = [&](const Powersettings& s, std::int32_t, int) {
      applied.push_back(s.PowerScheme.str());
    };
    // Slot and event are both cleared, since the checks below read both and ActivateBalanced
    // touches neither.
    TheEventSlot().Clear();
    Events().EventCodeEvent.Reset();
    log.Clear();
    console.Answer("kzorScheme:" + SchemeDocument(c.scheme, "Minimum", "Quiet") +
                   "|kzorPolicy:" + PolicyDocument("Quiet") + "|");
    RunSchemePull();
    // The blocking folder has to go before the file can be written again, and the next round's
    // ActivateBalanced needs that path free.
    std::filesystem::remove_all(blocked);
    machine.WriteInstallFile("conf/schemes/ActiveScheme.xml", activeFile);

    EXPECT_EQ(log.Has("Power Scheme Pulling Failed from Server."), !c.applied);
    EXPECT_EQ(Settings().ActiveSchemeName.Copy()->view(), u"Balanced");
    EXPECT_EQ(Settings().ActiveScheme.Copy()->PowerScheme.view(), platform::Utf8ToUtf16(c.applied ? c.scheme : "Balanced"));
    EXPECT_EQ(applied.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(TheEventSlot().Get().EventCode, c.applied ? AgentEventCode::kSchemeApplied : AgentEventCode::kNone);
    EXPECT_EQ(Events().EventCodeEvent.IsSet(), c.applied);
    // The pulled scheme is kept on disk and listed for a later change.
    EXPECT_TRUE(machine.InstallFileExists("conf/schemes/" + c.scheme + ".xml"));
  }
}

// Names from the console become file names, so one that climbs out of its folder or is a Windows
// device name such as CON must not be used. From conf/schemes the first name would lead to
// bin/Evil.xml, and from conf/policies the last one to conf/Evil.xml; both places are checked.
TEST_F(Pulls, a_pulled_name_that_is_no_plain_file_name_is_refused) {
  struct Case {
    std::string scheme, policy;
    bool schemeTaken;
  };
  // The row that stores Evening.xml stands last, because the file is not removed between rows and
  // would break the checks of the refused ones.
  const std::vector<Case> cases = {
      {"..\\..\\bin\\Evil", "Quiet", false},
      {"CON", "Quiet", false},
      {"Evening", "..\\Evil", true},  // the policy is refused: the scheme goes without one
  };
  for (const Case& c : cases) {
    TheEventSlot().Clear();
    console.Answer("kzorScheme:" + SchemeDocument(c.scheme, "Minimum", c.policy) +
                   "|kzorPolicy:" + PolicyDocument(c.policy) + "|");
    RunSchemePull();
    EXPECT_EQ(machine.InstallFileExists("conf/schemes/Evening.xml"), c.schemeTaken) << c.scheme;
    EXPECT_FALSE(std::filesystem::exists(machine.install() / "bin" / "Evil.xml")) << c.scheme;
    EXPECT_FALSE(std::filesystem::exists(machine.install() / "conf" / "Evil.xml")) << c.scheme;
    EXPECT_EQ(log.Has("Power Scheme Pulling Failed from Server."), !c.schemeTaken) << c.scheme;
    log.Clear();
  }
}

// A reply without markers is logged as a failed pull and posts no code. With the console disabled
// neither pull sends anything, so the number of posts stays at the one from the first half.
TEST_F(Pulls, a_reply_without_a_scheme_changes_nothing) {
  console.Answer("no scheme here");
  RunSchemePull();
  EXPECT_TRUE(log.Has("Power Scheme Pulling Failed from Server."));
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kNone);
  // A disabled console is not asked.
  UseConsole(console.Host16(), u"No");
  RunSchemePull();
  RunSchedulerPull();
  EXPECT_EQ(console.Posts().size(), 1u);
}

}  // namespace

namespace {

TEST_F(Pulls, a_pulled_job_list_replaces_the_jobs_and_tells_the_running_scheduler) {
  int deleted = 0;
  int started = 0;
  bool running = false;
  // Both hooks are replaced by counters, so no real tasks are deleted and no scheduler thread
  // starts.
  TheSettingsHooks().DeleteJobTasks = [&](const SchedulerSettings&) { ++deleted; };
  // Imitates the scheduler's two cases: a start counts only when none is running, and the changed
  // event is set only for one that runs.
  TheSettingsHooks().StartOrWakeScheduler = [&](bool start) {
    if (start && !running) {
      ++started;
      running = true;
    }
    if (running) Events().SchedulerChangedEvent.Set();
  };
  console.Answer("kzorScheduler#" + Utf8(testing_support::RequestXml("Any", "<details></details>")) + "|");
  RunSchedulerPull();
  ASSERT_EQ(console.Posts().size(), 1u);
  EXPECT_EQ(console.Posts()[0].path, "/Zelvane_Enterprise_Console/lib/utils/GetSchedulerDetails.php");
  EXPECT_EQ(reports_test::FormKeys(console.Posts()[0].body),
            (std::vector<std::string>{"ZLVGUID", "HostName", "IP", "LoginUser", "TimeStamp"}));
  // No jobs before and none pulled: nothing deleted, nothing started.
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(machine.InstallFileExists("conf/Scheduler.xml"));
  // A scheduler that runs is told to read the jobs again.
  running = true;
  // Reset first, so that the event found set afterwards can only come from the second pull.
  Events().SchedulerChangedEvent.Reset();
  RunSchedulerPull();
  EXPECT_TRUE(Events().SchedulerChangedEvent.IsSet());
}

}  // namespace
