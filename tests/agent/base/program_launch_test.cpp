/*
 * Checks the process scan and the two ways of starting a program. The tests fill a fake process
 * table or start real children, run the scan in one of its modes and read the outcome from the
 * shared ScanFlags(). The scan is handed no process table, so the table, the console session and
 * the flags have to be in place before the call. The launch tests then look at the start requests
 * the fake table recorded and at the lines logged. The launch into the user's session pauses on
 * the fake clock, so it runs on a second thread that the test releases.
 */
#include "agent/base/program_launch.h"

#include "agent/base/logout_thread.h"
#include "agent/base/os_version.h"
#include "agent/base/power_state.h"
#include "agent/base/time_checker.h"
#include "agent/base/utility_faults.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_services_env.h"
#include "platform/process.h"
#include "platform/session.h"
#include "support/fake_clock.h"
#include "support/fake_process_list.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::CapturingLog;
using testing_support::FakeClock;
using testing_support::FakeProcessTable;
using testing_support::MakeTime;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;
using testing_support::AgentServices;

// ---------------------------------------------------------------------------
// The process scan

TEST_F(AgentServices, scan_finds_the_suite_programs) {
  // A counter that a case leaves out is zero through aggregate initialization, so "one agent" also
  // expects that neither the service nor the session program is counted.
  struct Case {
    const char* what;
    std::vector<std::string> running;
    int service, session, agents;
  };
  // Names match in any letter case: "zelvaneuserinteract.EXE" counts as the session program. The
  // agent count stops at 2, so three agents also give 2; read it as "more than one", not as an
  // exact number.
  const std::vector<Case> cases = {
      {.what = "neither runs", .running = {"bash.exe", "explorer.exe"}, .service = 0, .session = 0, .agents = 0},
      {.what = "both run", .running = {"zelvaneuserinteract.EXE", "ZelvaneService.exe"}, .service = 1, .session = 1},
      {.what = "service only", .running = {"ZelvaneService.exe"}, .service = 1, .session = 0},
      {.what = "one agent", .running = {"ZelvaneAgentSe.exe", "x.exe"}, .agents = 1},
      {.what = "counting stops at two", .running = {"ZelvaneAgentSe.exe", "ZelvaneAgentSe.exe", "ZelvaneAgentSe.exe"},
       .agents = 2},
  };
  for (const auto& c : cases) {
    FakeProcessTable table;
    for (const auto& name : c.running) table.Add(name);
    // One reset comes before both scans, because the two modes fill different fields of the same
    // flags and the checks below read them together. A reset between the scans would lose what the
    // first one found.
    zlv::ResetProcessScanFlags();
    zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
    zlv::Checkingwhichprocessrunning(zlv::kScanAgentInstances);
    EXPECT_EQ(zlv::ScanFlags().ServiceRunning, c.service) << c.what;
    EXPECT_EQ(zlv::ScanFlags().SessionProgramRunning, c.session) << c.what;
    EXPECT_EQ(zlv::ScanFlags().AgentInstances, c.agents) << c.what;
  }
}

TEST_F(AgentServices, scan_counts_the_suite_programs_of_this_machine_only) {
  // Only a path that differs from this machine's folder is needed here; the test creates no such
  // directory.
  const std::filesystem::path other = machine_.root() / "other-machine";
  struct Process {
    std::string name;
    // Says which machine folder the fake process reports: this one, another one, or none that can
    // be read, which is passed to AddOn as an empty path.
    enum { kOurs, kOther, kUnreadable } machine;
  };
  struct Case {
    const char* what;
    std::vector<Process> running;
    int service, session, agents;
  };
  // A process whose machine cannot be read is treated like a foreign one and not counted. In the
  // first case three agents run, but only the one marked kOurs counts, giving 1. Foreign processes
  // must not end the search either: in the second and the last case the foreign entry comes first
  // and ours are still found.
  const std::vector<Case> cases = {
      {.what = "another machine's agent and an unreadable one",
       .running = {{"ZelvaneAgentSe.exe", Process::kOurs},
                   {"ZelvaneAgentSe.exe", Process::kOther},
                   {"ZelvaneAgentSe.exe", Process::kUnreadable}},
       .agents = 1},
      {.what = "two of ours among others",
       .running = {{"ZelvaneAgentSe.exe", Process::kOther},
                   {"ZelvaneAgentSe.exe", Process::kOurs},
                   {"ZelvaneAgentSe.exe", Process::kOurs}},
       .agents = 2},
      {.what = "service and session program of other machines",
       .running = {{"ZelvaneService.exe", Process::kOther}, {"ZelvaneUserInteract.exe", Process::kUnreadable}},
       .service = 0,
       .session = 0},
      {.what = "our service beside another machine's",
       .running = {{"ZelvaneService.exe", Process::kOther}, {"ZelvaneService.exe", Process::kOurs}},
       .service = 1},
  };
  for (const auto& c : cases) {
    // A new table for each case, so that no process of the case before is still listed.
    FakeProcessTable table;
    for (const auto& p : c.running) {
      if (p.machine == Process::kOurs)
        table.Add(p.name);
      else
        table.AddOn(p.name, p.machine == Process::kOther ? other : std::filesystem::path());
    }
    zlv::ResetProcessScanFlags();
    zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
    zlv::Checkingwhichprocessrunning(zlv::kScanAgentInstances);
    EXPECT_EQ(zlv::ScanFlags().ServiceRunning, c.service) << c.what;
    EXPECT_EQ(zlv::ScanFlags().SessionProgramRunning, c.session) << c.what;
    EXPECT_EQ(zlv::ScanFlags().AgentInstances, c.agents) << c.what;
  }
}

TEST_F(AgentServices, scan_counts_the_session_program_of_the_console_user_and_the_service_of_the_agents_user) {
  // Has to equal the uid written into console.xml below, since that file is how the scan learns
  // who sits at the console.
  constexpr std::uint32_t kConsoleUser = 4243;
  constexpr std::uint32_t kOtherUser = 4242;
  WriteFileBytes(machine_.machine() / "session" / "console.xml",
                 "<console><sessionId>1</sessionId><user>erin</user><uid>4243</uid></console>");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint32_t>> running;
    int service, session;
  };
  // The session program counts for the console user (4243) or root (0), the service for root but
  // not for the console user. So uid 4243 is accepted under one name and refused under the other,
  // while 4242 is refused under both.
  const std::vector<Case> cases = {
      {"the console user's session program and root's service", {{"ZelvaneUserInteract.exe", kConsoleUser},
                                                                   {"ZelvaneService.exe", 0}}, 1, 1},
      {"root's session program", {{"ZelvaneUserInteract.exe", 0}}, 0, 1},
      {"another user's programs under both names", {{"ZelvaneUserInteract.exe", kOtherUser},
                                                    {"ZelvaneService.exe", kOtherUser}}, 0, 0},
      {"the console user's service is no service", {{"ZelvaneService.exe", kConsoleUser}}, 0, 0},
  };
  for (const auto& c : cases) {
    FakeProcessTable table;
    for (const auto& [name, uid] : c.running) table.Add(name, uid);
    zlv::ResetProcessScanFlags();
    zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
    EXPECT_EQ(zlv::ScanFlags().ServiceRunning, c.service) << c.what;
    EXPECT_EQ(zlv::ScanFlags().SessionProgramRunning, c.session) << c.what;
  }
  // With nobody at the console only root's session program counts.
  WriteFileBytes(machine_.machine() / "session" / "console.xml",
                 "<console><sessionId>4294967295</sessionId><user></user></console>");
  // The uid 4243 that counted above now gives 0, since the rewritten file names no user, while uid
  // 0 still gives 1. The scan thus has to follow the file as it stands now and not a console user
  // it saw earlier.
  for (const std::uint32_t uid : {kConsoleUser, 0u}) {
    FakeProcessTable table;
    table.Add("ZelvaneUserInteract.exe", uid);
    zlv::ResetProcessScanFlags();
    zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
    EXPECT_EQ(zlv::ScanFlags().SessionProgramRunning, uid == 0 ? 1 : 0) << uid;
  }
}

TEST_F(AgentServices, scan_does_not_count_a_real_agent_of_another_machine_folder) {
  // A copy of sleep under the agent's file name gives a real process that the scan finds by name
  // but that is not the agent's program.
  const auto program = machine_.install() / "bin/ZelvaneAgentSe.exe";
  std::filesystem::copy_file("/bin/sleep", program);
  const std::filesystem::path other = machine_.root() / "other-machine";
  std::filesystem::create_directories(other);
  std::uint32_t foreign = 0;
  // The environment entry is what ties this child to the other machine folder; the second start
  // below leaves it out. The argument 300 keeps the child asleep for far longer than the scans
  // take.
  ASSERT_EQ(MachineProcesses().Start({.program = program.string(),
                                      .commandLine = u"ZelvaneAgentSe.exe 300",
                                      .environment = {"ZELVANE_MACHINE=" + other.string()}},
                                     foreign),
            kErrorSuccess);
  // No fake table exists in this test, so the scan walks the real process list.
  zlv::Checkingwhichprocessrunning(zlv::kScanAgentInstances);
  EXPECT_EQ(zlv::ScanFlags().AgentInstances, 0);

  // One of this machine that runs another program under the agent's name
  // (not this program's executable) is no agent either; two real agents of
  // one machine are seen in the agent's process tests.
  std::uint32_t ours = 0;
  ASSERT_EQ(MachineProcesses().Start({.program = program.string(), .commandLine = u"ZelvaneAgentSe.exe 300"}, ours),
            kErrorSuccess);
  // Cleared by hand so that the second check stands on its own: a count left by the first scan,
  // had it been wrong, would otherwise show up here again.
  zlv::ScanFlags().AgentInstances = 0;
  zlv::Checkingwhichprocessrunning(zlv::kScanAgentInstances);
  EXPECT_EQ(zlv::ScanFlags().AgentInstances, 0);

  // Both children are ended and waited for, so that none is left running or as a zombie. The
  // status 128 + 9 = 137 is the usual form for a process killed by signal 9, which shows that End
  // stopped it and that it had not finished by itself.
  for (const std::uint32_t pid : {foreign, ours}) {
    EXPECT_EQ(MachineProcesses().End(pid, "ZelvaneAgentSe.exe"), kErrorSuccess);
    EXPECT_EQ(WaitForChild(pid), 128 + 9);
  }
}

TEST_F(AgentServices, scan_marks_the_running_policy_applications) {
  FakeProcessTable table;
  table.Add("Firefox.exe");
  table.Add("vlc.exe");
  table.Add("POWERPNT.EXE");
  // The position of a name here is the position of its mark in the result: firefox.exe is slot 0,
  // winword.exe slot 1, powerpnt.exe slot 2.
  const std::vector<std::u16string_view> names = {u"firefox.exe", u"winword.exe", u"powerpnt.exe", u"vlc.exe"};
  // Longer than the list of names, so that a write past the counted applications would be seen as
  // a changed slot.
  std::vector<std::int32_t> running = {0, 0, 0, 0, 0};
  // Only the first three applications count (the policy's AppCount).
  zlv::Checkingwhichprocessrunning(zlv::kScanPolicyApplications, std::span(names).first(3), running);
  // Slots 0 and 2 are set although the running names differ in letter case, and winword.exe does
  // not run. The vlc.exe process does run, but its name is the fourth and outside first(3), so
  // slot 3 stays 0.
  EXPECT_EQ(running, (std::vector<std::int32_t>{1, 0, 1, 0, 0}));
}

TEST_F(AgentServices, scan_takes_the_shell_of_the_console_session_user) {
  FakeProcessTable table;
  table.Add("explorer.exe", 2000);  // another user's session
  // The expected result: the first explorer with the console user's uid in list order, whatever
  // its letter case. The entry before it has the wrong uid, and the one after it has the right uid
  // but comes too late.
  const std::uint32_t shell = table.Add("Explorer.EXE", 1000);
  table.Add("explorer.exe", 1000);
  struct Case {
    const char* what;
    std::optional<ConsoleSession> console;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {.what = "console user 1000", .console = ConsoleSession{.sessionId = 1, .userName = "alice", .uid = 1000},
       .expected = shell},
      {.what = "console user without a shell", .console = ConsoleSession{.sessionId = 1, .userName = "bob", .uid = 3000},
       .expected = 0},
      {.what = "no console session", .console = ConsoleSession{.sessionId = kNoConsoleSession}, .expected = 0},
  };
  for (const auto& c : cases) {
    // Every case fills the optional, so it can be dereferenced; "no console session" is a
    // ConsoleSession with the id kNoConsoleSession and not an empty optional.
    ASSERT_TRUE(WriteActiveConsoleSession(*c.console));
    // The first case leaves the shell's pid here. Without this line a scan that finds nothing and
    // writes nothing would fail the next two cases, which expect 0.
    zlv::ScanFlags().TokenSourceProcess = 0;
    zlv::Checkingwhichprocessrunning(zlv::kScanSessionShell);
    EXPECT_EQ(zlv::ScanFlags().TokenSourceProcess, c.expected) << c.what;
  }
}

TEST_F(AgentServices, scan_sees_a_real_child_process) {
  std::filesystem::copy_file("/bin/sleep", machine_.install() / "bin/ZelvaneService.exe");
  const std::u16string program = Utf8ToUtf16((machine_.install() / "bin/ZelvaneService.exe").string());
  // InvokeProcess reports success as 1 and gives no pid, so the clean-up below has to look for the
  // child in the process list.
  ASSERT_EQ(zlv::InvokeProcess(program, u"ZelvaneService.exe 300"), 1);
  zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
  EXPECT_EQ(zlv::ScanFlags().ServiceRunning, 1);

  // End it, by its name only.
  for (const auto& process : MachineProcesses().List()) {
    if (process.imageName != "ZelvaneService.exe") continue;
    // The exe link of /proc gives the path of the file really being run. A process of the same
    // name started from another folder does not begin with this install folder and is left alone.
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(process.pid) + "/exe").string();
    if (exe.find(machine_.install().string()) != 0) continue;  // another test's child
    EXPECT_EQ(MachineProcesses().End(process.pid, "ZelvaneService.exe"), kErrorSuccess);
    EXPECT_EQ(WaitForChild(process.pid), 128 + 9);
  }
}

TEST_F(AgentServices, scan_failure_logs_its_catch_line) {
  FakeProcessTable table;
  // Makes the scan throw inside. The call below is not wrapped in a try, so the scan itself has to
  // catch the exception and turn it into the one log line expected.
  zlv::UtilityFaultSwitches().raise = 1;
  zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
  EXPECT_EQ(Lines(), std::vector<std::string>{"#101\tCode:catch"});
}

// ---------------------------------------------------------------------------
// Starting programs

TEST_F(AgentServices, invoke_process_starts_hidden_with_the_command_line_as_given) {
  FakeProcessTable table;
  EXPECT_EQ(zlv::InvokeProcess(u"C:\\Zelvane\\bin\\HwSwitch64.exe", u"WebCam 1"), 1);
  const auto starts = table.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const StartRequest& request = starts[0].request;
  EXPECT_EQ(request.program, "C:\\Zelvane\\bin\\HwSwitch64.exe");
  EXPECT_EQ(request.commandLine, u"WebCam 1");
  EXPECT_FALSE(request.asUser.has_value());

  // From here on the starts go wrong in two ways, and both return 0. A refused start logs the
  // system code, here 5 for access denied; an exception logs the catch line with no code. Since
  // just these two lines are expected, the successful start above must have logged nothing.
  table.FailStarts(kErrorAccessDenied);
  EXPECT_EQ(zlv::InvokeProcess(u"C:\\Zelvane\\bin\\HwSwitch64.exe", u"CD 0"), 0);
  zlv::UtilityFaultSwitches().raise = 1;
  EXPECT_EQ(zlv::InvokeProcess(u"C:\\Zelvane\\bin\\HwSwitch64.exe", u"CD 0"), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ErrorNo:2\tCode:5", "##$8\tCode:catch"}));
}

// Runs without a fake table, so the real process layer has to report the missing file, as code 2.
TEST_F(AgentServices, invoke_process_of_a_missing_program_logs_the_system_code) {
  EXPECT_EQ(zlv::InvokeProcess(u"C:\\Zelvane\\bin\\Missing.exe", u"USB 1"), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"ErrorNo:2\tCode:2"});
}

// Fixture for launches as the console user. The session file names alice with uid 1000, so a test
// decides whether a shell is found by adding an explorer.exe with uid 1000 or with another uid.
class UserSessionLaunch : public AgentServices {
 protected:
  void SetUp() override {
    AgentServices::SetUp();
    ASSERT_TRUE(WriteActiveConsoleSession({.sessionId = 1, .userName = "alice", .uid = 1000}));
  }
  // Runs the launch on its own thread and lets its one-second pause pass.
  void Launch(bool expectPause = true) {
    std::thread launch([] { zlv::LaunchInUserSession(u"C:\\Zelvane\\bin\\ZelvaneUserInteract.exe", u""); });
    if (expectPause) {
      // The clock may move only once the launch thread is waiting on it. Advanced too early, the
      // time would pass before the pause began, the pause would then never end, and join would
      // hang.
      ASSERT_TRUE(clock_.WaitForBlocked(1));
      clock_.Advance(zlv::kUserSessionLaunchPause);
    }
    launch.join();
  }
  // Starts that succeeded so far.
  std::size_t Started() const {
    // An attempt that failed is told apart by its pid of 0 and left out of the count.
    const auto starts = table_.Starts();
    return static_cast<std::size_t>(std::count_if(starts.begin(), starts.end(), [](const auto& s) { return s.pid != 0; }));
  }
  FakeProcessTable table_;
};

// The explorer of uid 2000 comes first in the list on purpose: the launch has to choose by the
// console user and not take the first shell it meets.
TEST_F(UserSessionLaunch, starts_as_the_console_user_of_the_session_shell) {
  table_.Add("explorer.exe", 2000);
  table_.Add("explorer.exe", 1000);
  Launch();
  const auto starts = table_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const StartRequest& request = starts[0].request;
  EXPECT_EQ(request.program, "C:\\Zelvane\\bin\\ZelvaneUserInteract.exe");
  EXPECT_EQ(request.commandLine, u"");
  EXPECT_EQ(request.asUser, 1000u);
  EXPECT_EQ(log_.size(), 0u);
}

// Launch(false) because the launch returns before its pause when it finds no shell; waiting for a
// blocked thread would then fail.
TEST_F(UserSessionLaunch, without_a_session_shell_nothing_starts_or_is_logged) {
  table_.Add("explorer.exe", 2000);
  Launch(false);
  EXPECT_TRUE(table_.Starts().empty());
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(UserSessionLaunch, logs_the_failing_steps) {
  table_.Add("explorer.exe", 1000);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> lines;
    std::size_t starts;
    bool pause;
  };
  // Library failures are logged but do not stop the start, so those cases still count 1. A failed
  // token logs twice, for its own step and for the start that then fails with code 6. The
  // exception comes before the pause, hence pause = false. No case clears its switch, yet the next
  // one expects only its own lines, so a switch set to 1 must be used up by one launch.
  const std::vector<Case> cases = {
      {.what = "library", .arrange = [] { zlv::UtilityFaultSwitches().loadLibrary = 1; },
       .lines = {"ErrorN0:2\tCode:126"}, .starts = 1, .pause = true},
      {.what = "free", .arrange = [] { zlv::UtilityFaultSwitches().freeLibrary = 1; },
       .lines = {"ErrorN0:21\tCode:6"}, .starts = 1, .pause = true},
      {.what = "token", .arrange = [] { zlv::UtilityFaultSwitches().openToken = 1; },
       .lines = {"ErrorN0:L1\tCode:5", "ErrorN0:L4\tCode:6"}, .starts = 0, .pause = true},
      {.what = "start", .arrange = [this] { table_.FailStarts(kErrorFileNotFound); },
       .lines = {"ErrorN0:L4\tCode:2"}, .starts = 0, .pause = true},
      {.what = "exception", .arrange = [] { zlv::UtilityFaultSwitches().raise = 1; },
       .lines = {"#1031\tCode:catch"}, .starts = 0, .pause = false},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // The table lives through all the cases and keeps the earlier starts, so only the difference
    // counts. The first case goes from 0 to 1, the second from 1 to 2, and the other three stay at
    // 2.
    const std::size_t before = Started();
    c.arrange();
    Launch(c.pause);
    const std::size_t after = Started();
    EXPECT_EQ(after - before, c.starts) << c.what;
    EXPECT_EQ(Lines(), c.lines) << c.what;
  }
}

}  // namespace
