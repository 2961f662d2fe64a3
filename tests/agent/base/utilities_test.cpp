/*
 * These tests drive the agent's helper functions against an emulated machine, a fake clock and a
 * captured log. They cover the native bit width and version record, the process scan, program
 * launches, the start of the after-logout thread and the time differences. Results of the scan and
 * the logout start are read from state shared across calls, so the fixture resets that state
 * around each test and some tests clear single fields between calls. Failures are provoked through
 * fault switches, and the log is compared as a whole, so an extra line fails a test as surely as a
 * missing one. Most process tests use a fake table, while a few start real children and must end
 * and reap them.
 */
#include "agent/base/utilities.h"
#include "agent/base/power_state.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "platform/process.h"
#include "platform/session.h"
#include "support/fake_clock.h"
#include "support/fake_process_list.h"
#include "support/test_env.h"
#include "agent/app/agent_reset.h"

namespace {

using namespace platform;
using testing_support::CapturingLog;
using testing_support::FakeClock;
using testing_support::FakeProcessTable;
using testing_support::MakeTime;
using testing_support::TestMachine;

// Expected differences are multiples of these two, in the unit the time functions return.
constexpr std::int64_t kSecond = kFileTimePerSecond;
constexpr std::int64_t kDay = kFileTimePerDay;

// Shared ground for the tests below: it puts the fake clock in place and starts from reset agent
// state.
class Utilities : public ::testing::Test {
 protected:
  // The clock goes in first, so the reset and what follows it already run on fake time.
  void SetUp() override {
    zlv::SetAgentClock(&clock_);
    zlv::ResetAgentState();
  }
  // Runs before the members are destroyed. The pointer to clock_ is withdrawn here, as it would
  // dangle once the fixture is gone.
  void TearDown() override {
    zlv::ResetAgentState();
    zlv::SetAgentClock(nullptr);
  }
  // Drops the kind of each log entry and keeps the texts in order, so a test can compare the whole
  // log with a list.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& [kind, text] : log_.Lines()) lines.push_back(text);
    return lines;
  }

  // Declared first, so the machine is built before the clock and the log and destroyed after them.
  TestMachine machine_;
  FakeClock clock_{MakeTime(2026, 3, 2, 8, 0, 0)};
  CapturingLog log_;
};

// ---------------------------------------------------------------------------
// OS identity

TEST_F(Utilities, native_bits_come_from_the_emulated_windows) {
  // The version and bit width are inputs written to the emulated machine; expected is what the
  // agent must report from them.
  struct Case {
    std::uint32_t major, minor;
    int nativeBits;
    int expected;
  };
  // The version decides whether the machine's native width is asked for. With 64 native bits, 5.2
  // gives 64 but 5.0 gives 32, so the boundary lies between them; the 5.1 row has 32 native bits
  // and would give 32 on either side. A width that is neither 32 nor 64 gives 0.
  const std::vector<Case> cases = {
      {.major = 10, .minor = 0, .nativeBits = 64, .expected = 64},
      {.major = 10, .minor = 0, .nativeBits = 32, .expected = 32},
      {.major = 6, .minor = 1, .nativeBits = 64, .expected = 64},
      {.major = 5, .minor = 2, .nativeBits = 64, .expected = 64},  // XP x64 asks for the native view
      {.major = 5, .minor = 1, .nativeBits = 32, .expected = 32},
      {.major = 5, .minor = 0, .nativeBits = 64, .expected = 32},  // Windows 2000: the agent's own view
      {.major = 4, .minor = 0, .nativeBits = 64, .expected = 32},
      {.major = 10, .minor = 0, .nativeBits = 16, .expected = 0},  // neither x86, x64 nor Itanium
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no field carries over from the row before.
    OsIdentity id;
    id.version.majorVersion = c.major;
    id.version.minorVersion = c.minor;
    id.nativeBits = c.nativeBits;
    // Stops the test if the write fails, since the call below would then be judged against an
    // identity that is not there.
    ASSERT_TRUE(WriteOsIdentity(id));
    EXPECT_EQ(zlv::GetNativeOsBits(), c.expected) << c.major << "." << c.minor << " " << c.nativeBits;
  }
  // Checked once after the whole table: neither the old versions nor the unknown width with its 0
  // counts as an error to log.
  EXPECT_EQ(log_.size(), 0u);
}

// A failed version read or library load falls back to 32. A failed library release comes after the
// answer is known, so 64 stands, and an exception gives 0. The 64 comes from the identity the test
// machine starts with, as none is written here.
TEST_F(Utilities, native_bits_log_each_failing_step) {
  struct Case {
    // A pointer to member lets a row name the switch it throws; the loop applies it to the shared
    // switches.
    std::atomic<int> zlv::UtilityFaults::*fault;
    std::string line;
    int expected;
  };
  const std::vector<Case> cases = {
      {.fault = &zlv::UtilityFaults::versionRead, .line = "ErrorNo:78\tCode:87", .expected = 32},
      {.fault = &zlv::UtilityFaults::loadLibrary, .line = "ErrorN0:2\tCode:126", .expected = 32},
      {.fault = &zlv::UtilityFaults::freeLibrary, .line = "ErrorN0:21\tCode:6", .expected = 64},
      {.fault = &zlv::UtilityFaults::raise, .line = "#C1\tCode:catch", .expected = 0},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // Nothing sets the switch back, so the rows rely on the call using it up. A versionRead still
    // set would add its own line to the next row's log.
    zlv::UtilityFaultSwitches().*c.fault = 1;
    EXPECT_EQ(zlv::GetNativeOsBits(), c.expected) << c.line;
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
  }
}

// A successful read returns what was written to the machine. A failed one returns false and leaves
// the caller's record alone.
TEST_F(Utilities, version_record_is_the_emulated_one) {
  OsIdentity id;
  id.version.majorVersion = 5;
  id.version.minorVersion = 1;
  id.version.csdVersion = "Service Pack 3";
  ASSERT_TRUE(WriteOsIdentity(id));
  OsVersionInfo info;
  ASSERT_TRUE(zlv::GetOsVersionInfo(info));
  EXPECT_EQ(info.majorVersion, 5u);
  EXPECT_EQ(info.minorVersion, 1u);
  EXPECT_EQ(info.csdVersion, "Service Pack 3");
  zlv::UtilityFaultSwitches().versionRead = 1;
  // The mark 77 differs from the 5 written above, so a record filled despite the failure would
  // show.
  OsVersionInfo untouched;
  untouched.majorVersion = 77;
  EXPECT_FALSE(zlv::GetOsVersionInfo(untouched));
  EXPECT_EQ(untouched.majorVersion, 77u);
}

// ---------------------------------------------------------------------------
// The process scan

TEST_F(Utilities, scan_finds_the_suite_programs) {
  // Counts a row leaves out are 0, so the service only row also expects no agents.
  struct Case {
    const char* what;
    std::vector<std::string> running;
    int service, session, agents;
  };
  // Names match whatever their case, as the mixed spelling in the second row shows. The agent
  // count is capped: three running instances still give 2, which is enough to tell one from
  // several.
  const std::vector<Case> cases = {
      {.what = "neither runs", .running = {"bash.exe", "explorer.exe"}, .service = 0, .session = 0, .agents = 0},
      {.what = "both run", .running = {"zelvaneuserinteract.EXE", "ZelvaneService.exe"}, .service = 1, .session = 1},
      {.what = "service only", .running = {"ZelvaneService.exe"}, .service = 1, .session = 0},
      {.what = "one agent", .running = {"ZelvaneAgentSe.exe", "x.exe"}, .agents = 1},
      {.what = "counting stops at two", .running = {"ZelvaneAgentSe.exe", "ZelvaneAgentSe.exe", "ZelvaneAgentSe.exe"},
       .agents = 2},
  };
  for (const auto& c : cases) {
    // A fresh table for each row, so processes of the row before are gone. The scan is not handed
    // the table; it finds it while the table is alive.
    FakeProcessTable table;
    for (const auto& name : c.running) table.Add(name);
    // The scan leaves its results in shared flags, so without this a count from the row before
    // could pass for a new one.
    zlv::ResetUtilityState();
    // The two kinds of scan fill different flags: this one the service and session program, the
    // next one the agent instances.
    zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
    zlv::Checkingwhichprocessrunning(zlv::kScanAgentInstances);
    EXPECT_EQ(zlv::ScanFlags().ServiceRunning, c.service) << c.what;
    EXPECT_EQ(zlv::ScanFlags().SessionProgramRunning, c.session) << c.what;
    EXPECT_EQ(zlv::ScanFlags().AgentInstances, c.agents) << c.what;
  }
}

// Several machine folders can share one host, so a matching name is not enough: the process must
// also belong to this machine's folder.
TEST_F(Utilities, scan_counts_the_suite_programs_of_this_machine_only) {
  const std::filesystem::path other = machine_.root() / "other-machine";
  // A process with the machine it belongs to. kUnreadable stands for one whose machine cannot be
  // told.
  struct Process {
    std::string name;
    enum { kOurs, kOther, kUnreadable } machine;
  };
  struct Case {
    const char* what;
    std::vector<Process> running;
    int service, session, agents;
  };
  // In the first row three agents run but the count is 1, since the foreign and the unreadable one
  // are left out. The last row puts the foreign service first, so a scan that gave up at the first
  // matching name would miss ours.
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
    FakeProcessTable table;
    for (const auto& p : c.running) {
      // Add places the process on this machine. AddOn takes the folder explicitly, and an empty
      // path marks the unreadable kind.
      if (p.machine == Process::kOurs)
        table.Add(p.name);
      else
        table.AddOn(p.name, p.machine == Process::kOther ? other : std::filesystem::path());
    }
    zlv::ResetUtilityState();
    zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
    zlv::Checkingwhichprocessrunning(zlv::kScanAgentInstances);
    EXPECT_EQ(zlv::ScanFlags().ServiceRunning, c.service) << c.what;
    EXPECT_EQ(zlv::ScanFlags().SessionProgramRunning, c.session) << c.what;
    EXPECT_EQ(zlv::ScanFlags().AgentInstances, c.agents) << c.what;
  }
}

// The same rule with real processes in place of the fake table, so the machine has to be found out
// from the running process itself.
TEST_F(Utilities, scan_does_not_count_a_real_agent_of_another_machine_folder) {
  const auto program = machine_.install() / "bin/ZelvaneAgentSe.exe";
  // A copy of sleep under the agent's name gives a harmless long-running process with the right
  // image name.
  std::filesystem::copy_file("/bin/sleep", program);
  const std::filesystem::path other = machine_.root() / "other-machine";
  std::filesystem::create_directories(other);
  std::uint32_t foreign = 0;
  // Both children run the same program file with the same command line. The difference is
  // ZELVANE_MACHINE in this one's environment, so that alone must keep it out of the count.
  ASSERT_EQ(MachineProcesses().Start({.program = program.string(),
                                      .commandLine = u"ZelvaneAgentSe.exe 300",
                                      .environment = {"ZELVANE_MACHINE=" + other.string()}},
                                     foreign),
            kErrorSuccess);
  zlv::Checkingwhichprocessrunning(zlv::kScanAgentInstances);
  EXPECT_EQ(zlv::ScanFlags().AgentInstances, 0);

  // One of this machine is counted.
  std::uint32_t ours = 0;
  ASSERT_EQ(MachineProcesses().Start({.program = program.string(), .commandLine = u"ZelvaneAgentSe.exe 300"}, ours),
            kErrorSuccess);
  // Cleared by hand so that the 1 below comes from this scan. The foreign process is still
  // running, so counting it too would give 2.
  zlv::ScanFlags().AgentInstances = 0;
  zlv::Checkingwhichprocessrunning(zlv::kScanAgentInstances);
  EXPECT_EQ(zlv::ScanFlags().AgentInstances, 1);

  // Both children would sleep for 300 seconds, so they are ended and reaped here. 128 + 9 is the
  // usual way to write death by signal 9, SIGKILL.
  for (const std::uint32_t pid : {foreign, ours}) {
    EXPECT_EQ(MachineProcesses().End(pid, "ZelvaneAgentSe.exe"), kErrorSuccess);
    EXPECT_EQ(WaitForChild(pid), 128 + 9);
  }
}

TEST_F(Utilities, scan_marks_the_running_policy_applications) {
  FakeProcessTable table;
  table.Add("Firefox.exe");
  table.Add("vlc.exe");
  table.Add("POWERPNT.EXE");
  const std::vector<std::u16string_view> names = {u"firefox.exe", u"winword.exe", u"powerpnt.exe", u"vlc.exe"};
  // Longer than the three names passed in, so a write beyond them would show in the comparison.
  std::vector<std::int32_t> running = {0, 0, 0, 0, 0};
  // Only the first three applications count (the policy's AppCount).
  zlv::Checkingwhichprocessrunning(zlv::kScanPolicyApplications, std::span(names).first(3), running);
  // Position i answers for name i, whatever the order of the processes: Firefox 1, Winword 0,
  // PowerPoint 1. VLC runs as well, but as the fourth name it lies outside the span and its entry
  // stays 0.
  EXPECT_EQ(running, (std::vector<std::int32_t>{1, 0, 1, 0, 0}));
}

// The shell is chosen by the console user's uid, and the first match is kept: the later
// explorer.exe of user 1000 must not replace it.
TEST_F(Utilities, scan_takes_the_shell_of_the_console_session_user) {
  FakeProcessTable table;
  table.Add("explorer.exe", 2000);  // another user's session
  const std::uint32_t shell = table.Add("Explorer.EXE", 1000);
  table.Add("explorer.exe", 1000);
  struct Case {
    const char* what;
    // Each row must set this, as the loop dereferences it without asking.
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
    ASSERT_TRUE(WriteActiveConsoleSession(*c.console));
    // The first row leaves a process id here, while the later rows expect 0, so the field is
    // cleared before each scan.
    zlv::ScanFlags().TokenSourceProcess = 0;
    zlv::Checkingwhichprocessrunning(zlv::kScanSessionShell);
    EXPECT_EQ(zlv::ScanFlags().TokenSourceProcess, c.expected) << c.what;
  }
}

// Start and scan together without a fake table: the child started through InvokeProcess must turn
// up in the real process list.
TEST_F(Utilities, scan_sees_a_real_child_process) {
  std::filesystem::copy_file("/bin/sleep", machine_.install() / "bin/ZelvaneService.exe");
  const std::u16string program = Utf8ToUtf16((machine_.install() / "bin/ZelvaneService.exe").string());
  ASSERT_EQ(zlv::InvokeProcess(program, u"ZelvaneService.exe 300"), 1);
  zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
  EXPECT_EQ(zlv::ScanFlags().ServiceRunning, 1);

  // End it, by its name only.
  for (const auto& process : MachineProcesses().List()) {
    // The real list holds processes from the whole host, so the name narrows it first and the path
    // of the running file, read from /proc, settles whose child it is.
    if (process.imageName != "ZelvaneService.exe") continue;
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(process.pid) + "/exe").string();
    if (exe.find(machine_.install().string()) != 0) continue;  // another test's child
    EXPECT_EQ(MachineProcesses().End(process.pid, "ZelvaneService.exe"), kErrorSuccess);
    // Reaps the child, so that no dead entry is left in the process list.
    EXPECT_EQ(WaitForChild(process.pid), 128 + 9);
  }
}

TEST_F(Utilities, scan_failure_logs_its_catch_line) {
  FakeProcessTable table;
  // The exception is caught inside the scan: the call returns normally and the log line is the
  // trace it leaves.
  zlv::UtilityFaultSwitches().raise = 1;
  zlv::Checkingwhichprocessrunning(zlv::kScanSuitePrograms);
  EXPECT_EQ(Lines(), std::vector<std::string>{"#101\tCode:catch"});
}

// ---------------------------------------------------------------------------
// Starting programs

TEST_F(Utilities, invoke_process_starts_hidden_with_the_command_line_as_given) {
  // Declared before the call so that the start is recorded here and no real program runs.
  FakeProcessTable table;
  EXPECT_EQ(zlv::InvokeProcess(u"C:\\Zelvane\\bin\\HwSwitch64.exe", u"WebCam 1"), 1);
  const auto starts = table.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const StartRequest& request = starts[0].request;
  EXPECT_EQ(request.program, "C:\\Zelvane\\bin\\HwSwitch64.exe");
  // The command line is passed on exactly as given, without the program's path put in front.
  EXPECT_EQ(request.commandLine, u"WebCam 1");
  // No user is named in the request, unlike the launch into a user's session below.
  EXPECT_FALSE(request.asUser.has_value());

  table.FailStarts(kErrorAccessDenied);
  EXPECT_EQ(zlv::InvokeProcess(u"C:\\Zelvane\\bin\\HwSwitch64.exe", u"CD 0"), 0);
  zlv::UtilityFaultSwitches().raise = 1;
  EXPECT_EQ(zlv::InvokeProcess(u"C:\\Zelvane\\bin\\HwSwitch64.exe", u"CD 0"), 0);
  // Both failures return 0, so only the log tells them apart: a refused start carries the system
  // code, here 5 for access denied, and an exception its catch line.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ErrorNo:2\tCode:5", "##$8\tCode:catch"}));
}

// No fake table here, so the start goes to the real system and fails because the file is absent;
// code 2 is file not found.
TEST_F(Utilities, invoke_process_of_a_missing_program_logs_the_system_code) {
  EXPECT_EQ(zlv::InvokeProcess(u"C:\\Zelvane\\bin\\Missing.exe", u"USB 1"), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"ErrorNo:2\tCode:2"});
}

// Adds a console user with uid 1000 and a process table. A test adds the explorer.exe processes
// itself, since the launch depends on whose shell is running.
class UserSessionLaunch : public Utilities {
 protected:
  void SetUp() override {
    Utilities::SetUp();
    ASSERT_TRUE(WriteActiveConsoleSession({.sessionId = 1, .userName = "alice", .uid = 1000}));
  }
  // Runs the launch on its own thread and lets its one-second pause pass.
  void Launch(bool expectPause = true) {
    // The launch blocks on the fake clock, so it needs a thread of its own while the test moves
    // the time.
    std::thread launch([] { zlv::LaunchInUserSession(u"C:\\Zelvane\\bin\\ZelvaneUserInteract.exe", u""); });
    // Pass false where the launch ends before its pause; there would be nothing blocked to wait
    // for.
    if (expectPause) {
      // Time may move only once the launch is blocked. Advanced earlier, the step would be lost
      // and the launch would wait for time that never comes.
      ASSERT_TRUE(clock_.WaitForBlocked(1));
      clock_.Advance(zlv::kUserSessionLaunchPause);
    }
    // After the join the launch is over, so the callers can read the starts and the log at once.
    launch.join();
  }
  // Starts that succeeded so far.
  std::size_t Started() const {
    // The table records failed starts too, with a pid of 0, so its size alone would count too
    // many.
    const auto starts = table_.Starts();
    return static_cast<std::size_t>(std::count_if(starts.begin(), starts.end(), [](const auto& s) { return s.pid != 0; }));
  }
  FakeProcessTable table_;
};

TEST_F(UserSessionLaunch, starts_as_the_console_user_of_the_session_shell) {
  // Another user's shell comes first, to show that the uid decides and not the order.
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

// With no shell of the console user the launch returns quietly before its pause, hence the false.
TEST_F(UserSessionLaunch, without_a_session_shell_nothing_starts_or_is_logged) {
  table_.Add("explorer.exe", 2000);
  Launch(false);
  EXPECT_TRUE(table_.Starts().empty());
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(UserSessionLaunch, logs_the_failing_steps) {
  table_.Add("explorer.exe", 1000);
  // starts counts successful starts in that row, and pause tells whether the launch gets as far as
  // its pause.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> lines;
    std::size_t starts;
    bool pause;
  };
  // Library trouble is logged but does not stop the launch. A refused token leads to two lines,
  // its own and that of the start that then fails. Nothing undoes FailStarts, so rows that expect
  // a start belong above the start row.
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
    // The table keeps its starts from row to row, so a row is judged by the difference.
    const std::size_t before = Started();
    c.arrange();
    Launch(c.pause);
    const std::size_t after = Started();
    EXPECT_EQ(after - before, c.starts) << c.what;
    EXPECT_EQ(Lines(), c.lines) << c.what;
  }
}

// ---------------------------------------------------------------------------
// The after-logout thread

TEST_F(Utilities, logout_thread_starts_once_while_it_runs) {
  // Counts the requests to start; the starter replaces the real thread, so nothing runs behind the
  // test.
  int starts = 0;
  zlv::SetLogoutThreadStarter([&] {
    ++starts;
    return kErrorSuccess;
  });
  // Set to 1 so that its clearing by the call can be seen.
  zlv::Logout().UserActive = 1;
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 1);
  EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 1);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
  EXPECT_EQ(zlv::Logout().UserActive, 0);

  // While it runs another call changes nothing, also with the other mode.
  zlv::Logout().UserActive = 1;
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromLogoffTime);
  // LogoutThreadStarted is the guard: while it is 1 the call returns without touching the mode or
  // UserActive.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
  EXPECT_EQ(zlv::Logout().UserActive, 1);

  // The thread ended (it clears the flag itself): the next call starts it again.
  zlv::Logout().LogoutThreadStarted = 0;
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromLogoffTime);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromLogoffTime);
}

TEST_F(Utilities, logout_thread_starts_once_when_many_threads_ask_at_once) {
  // Atomic because a broken guard would let several callers into the starter at once, and the
  // count must still be right then.
  std::atomic<int> starts{0};
  zlv::SetLogoutThreadStarter([&] {
    ++starts;
    return kErrorSuccess;
  });
  std::vector<std::thread> callers;
  // Eight callers race for one start; the check and the setting of the flag must be a single step
  // for the count to stay at 1.
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(starts, 1);
}

TEST_F(Utilities, logout_thread_that_cannot_start_is_logged_and_may_be_tried_again) {
  zlv::SetLogoutThreadStarter([] { return kErrorGenFailure; });
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromZero);
  // The starter's return value appears as the code: a general failure is 31.
  EXPECT_EQ(Lines(), std::vector<std::string>{"ErrorNo:69\tCode:31"});
  // The guard is given back after a failure; left at 1, it would block later attempts.
  EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 0);

  // Without a starter only the flags are set.
  zlv::SetLogoutThreadStarter(nullptr);
  zlv::Logout().UserActive = 1;
  zlv::InitiateLogoutThread(zlv::kLogoutCountFromLogoffTime);
  EXPECT_EQ(zlv::Logout().UserActive, 0);
  EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 1);
  EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromLogoffTime);
  // With no starter there is no thread that could clear the guard later, so it must not stay set.
  EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 0);
  // Still the one line from the failed start: a missing starter is not logged.
  EXPECT_EQ(log_.size(), 1u);
}

// ---------------------------------------------------------------------------
// Dates

TEST(TimeDifference, measures_field_by_field_across_month_and_year_ends) {
  // The inputs are passed in whole, so a row needs neither the fixture nor a clock.
  struct Case {
    const char* what;
    int mode;
    zlv::TimeCheckInputs in;
    std::int64_t expected;
  };
  // Rows cross month, year and midnight borders, where subtracting single fields would go wrong:
  // from 23:59:30 on 28 February to 00:00:30 on 1 March 2026 is 60 seconds. Unusable input gives 0
  // rather than an error, be it an unset day, 30 February or the unknown mode 2.
  const std::vector<Case> cases = {
      {.what = "day close, persisted day is today", .mode = 0,
       .in = {.now = MakeTime(2026, 3, 2, 17, 45, 9), .currentDay = MakeTime(2026, 3, 2)}, .expected = 0},
      {.what = "day close across a year end", .mode = 0,
       .in = {.now = MakeTime(2026, 1, 1, 0, 0, 1), .currentDay = MakeTime(2025, 12, 31)}, .expected = kDay},
      {.what = "day close across a leap day", .mode = 0,
       .in = {.now = MakeTime(2024, 3, 1, 9), .currentDay = MakeTime(2024, 2, 28)}, .expected = 2 * kDay},
      {.what = "days between persisted days across a month end", .mode = 1,
       .in = {.currentDay = MakeTime(2026, 5, 1), .lastClosedDay = MakeTime(2026, 4, 30)}, .expected = kDay},
      {.what = "datagram age", .mode = 3,
       .in = {.now = MakeTime(2026, 3, 2, 8, 0, 5), .given = MakeTime(2026, 3, 2, 7, 59, 58)}, .expected = 7 * kSecond},
      {.what = "since the last transition across midnight", .mode = 4,
       .in = {.now = MakeTime(2026, 3, 1, 0, 0, 30), .lastTransition = MakeTime(2026, 2, 28, 23, 59, 30)},
       .expected = 60 * kSecond},
      {.what = "pause still running", .mode = 5,
       .in = {.now = MakeTime(2026, 12, 31, 23, 0), .pauseEnd = MakeTime(2027, 1, 1, 2, 0)},
       .expected = 3 * 3600 * kSecond},
      {.what = "pause already over", .mode = 5,
       .in = {.now = MakeTime(2026, 3, 2, 10, 0, 1), .pauseEnd = MakeTime(2026, 3, 2, 10)}, .expected = -kSecond},
      {.what = "since the last idle decision", .mode = 6,
       .in = {.now = MakeTime(2026, 3, 2, 10, 1), .lastIdleDecision = MakeTime(2026, 3, 2, 10)},
       .expected = 60 * kSecond},
      {.what = "job ahead", .mode = 7,
       .in = {.now = MakeTime(2026, 3, 31, 22), .given = MakeTime(2026, 4, 1, 6, 30)},
       .expected = (8 * 3600 + 1800) * kSecond},
      {.what = "job behind", .mode = 8,
       .in = {.now = MakeTime(2026, 3, 2, 6, 31), .given = MakeTime(2026, 3, 2, 6, 30)}, .expected = 60 * kSecond},
      {.what = "unset persisted day", .mode = 0, .in = {.now = MakeTime(2026, 3, 2)}, .expected = 0},
      {.what = "invalid given date", .mode = 8,
       .in = {.now = MakeTime(2026, 3, 2), .given = MakeTime(2026, 2, 30)}, .expected = 0},
      {.what = "mode 2 is not a mode", .mode = 2,
       .in = {.now = MakeTime(2026, 3, 2), .given = MakeTime(2026, 3, 1)}, .expected = 0},
  };
  // All rows fail at the same line, so the text printed with the result says which one it was.
  for (const auto& c : cases) EXPECT_EQ(zlv::TimeDifference(c.mode, c.in), c.expected) << c.what;
}

// Here the dates come from the agent's clock and held state, so each value is set to a different
// distance from 08:00 and a mode that read the wrong one would show.
TEST_F(Utilities, time_checker_reads_the_agent_clock_and_held_state) {
  clock_.SetLocalTime(MakeTime(2026, 3, 2, 8, 0, 0));
  clock_.Advance(std::chrono::milliseconds(750));  // milliseconds count as 0
  zlv::SetPersistedTotals({.CurrentDay = {28, 2, 2026}, .LastClosedDay = {27, 2, 2026}});
  zlv::PauseState pause;
  pause.PauseEnd = MakeTime(2026, 3, 2, 9, 0, 0);
  zlv::SetPause(pause);
  // One minute before the clock's time, for mode 4; the idle decision below is two minutes before,
  // for mode 6.
  zlv::ThePowerControlState().LastTransition.Set(MakeTime(2026, 3, 2, 7, 59, 0));
  zlv::SetLastIdleDecision(MakeTime(2026, 3, 2, 7, 58, 0));

  std::int64_t out = 0;
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(0, out), 2 * kDay);
  EXPECT_EQ(out, 2 * kDay);
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(1, out), kDay);
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(4, out), 60 * kSecond);
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(5, out), 3600 * kSecond);
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(6, out), 120 * kSecond);
  EXPECT_EQ(zlv::ZLVTimeCheckerFunction(7, out, MakeTime(2026, 3, 2, 8, 0, 10)), 10 * kSecond);
  // out follows the latest call and no longer holds the two days of the first.
  EXPECT_EQ(out, 10 * kSecond);
}

}  // namespace
