#include "agent/app/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>

#include "agent/app/helper_files.h"
#include "agent/base/program_launch.h"
#include "agent/power/power_env.h"
#include "common/agent_instance.h"
#include "frame_env.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "support/fake_agent_seams.h"

namespace {

using namespace testing_support;

// The saved copy of the machine's own power settings. Whether it exists decides if
// SaveMachineDefaults saves at all.
constexpr std::string_view kDefaults = "conf/schemes/MachineDefaultsettings.txt";

// A record of the calls start-up makes of the seams and workers, in order.
class CallLog {
 public:
  // Called from the test's thread and from the workers, so the order of entries is the order in
  // which the lock was taken.
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Works on the copy from Calls and does not take the lock itself; locking mutex_ twice on one
  // thread is not allowed.
  int Count(const std::string& call) const {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Where the waiting workers record their start (a worker routine takes no
// state).
CallLog* workerCalls = nullptr;
// The name is a template argument, so that each worker gets a plain function of its own without
// any captured state. The start is noted before the wait; after StopWorkers every worker that ran
// is therefore in the log.
template <const char* Name>
void WaitingWorker() {
  workerCalls->Add(Name);
  zlv::Events().StopEvent.Wait();
}
// Named arrays with static storage, because C++ does not accept a string literal as a template
// argument.
constexpr char kCheckingStopSvc[] = "CheckingStopSvc";
constexpr char kCheckingSocketRequest[] = "CheckingSocketRequest";
constexpr char kIdletimeTracking[] = "IdletimeTracking";
constexpr char kEventsendingthread[] = "Eventsendingthread";
constexpr char kPauseTimeExpire[] = "PauseTimeExpire";
constexpr char kSchedulerTracking[] = "SchedulerTracking";
constexpr char kAfterLogout[] = "AfterLogoutIdletimeThreadTracking";

// Ties the global workerCalls to the log of the running test. The destructor clears it, so workers
// that record through it must have ended before then.
class Startup : public FrameTest {
 protected:
  Startup() { workerCalls = &calls; }
  ~Startup() override { workerCalls = nullptr; }

  // The machine's power settings record each change start-up makes.
  void InstallRecordingPowerSettings() {
    // An entry reads "SetActScheme", the mode and the scheme's name. Saving the machine's settings
    // uses mode 1 with an empty name, so that entry ends in a blank; applying a scheme uses mode
    // 2.
    InstallFakeMachinePowerSettings().setActScheme = [this](const zlv::Powersettings& scheme, std::int32_t, int mode) {
      calls.Add("SetActScheme " + std::to_string(mode) + " " + platform::Utf16ToUtf8(scheme.PowerScheme.view()));
    };
  }

  // Every worker records its start and waits for StopEvent.
  void InstallWaitingWorkers() {
    // Has to run before the workers are started, and again after a ResetAll, since the tests that
    // reset between rows install the routines anew.
    zlv::WorkerRoutines& n = zlv::TheWorkerRoutines();
    n.CheckingStopSvc = WaitingWorker<kCheckingStopSvc>;
    n.CheckingSocketRequest = WaitingWorker<kCheckingSocketRequest>;
    n.IdletimeTracking = WaitingWorker<kIdletimeTracking>;
    n.Eventsendingthread = WaitingWorker<kEventsendingthread>;
    n.PauseTimeExpire = WaitingWorker<kPauseTimeExpire>;
    n.SchedulerTracking = WaitingWorker<kSchedulerTracking>;
    n.AfterLogoutIdletimeThreadTracking = WaitingWorker<kAfterLogout>;
  }

  // Ends the workers a test started.
  void StopWorkers() {
    // The event comes first, as the workers wait for nothing else. The limit of ten seconds turns
    // a worker that hangs into a failed test.
    zlv::Events().StopEvent.Set();
    ASSERT_TRUE(zlv::WaitForAllWorkersToExit(std::chrono::seconds(10)));
  }

  // Slots come out in ascending order, so the result can be compared with a sorted list directly.
  std::vector<std::size_t> StartedSlots() const {
    std::vector<std::size_t> slots;
    for (std::size_t slot = 0; slot < zlv::kWorkerSlots; ++slot)
      if (zlv::WorkerStarted(slot)) slots.push_back(slot);
    return slots;
  }

  void WriteJobs(int count) const {
    std::string text = "<?xml version='1.0'?>\n<SchedulerSettings>\n";
    for (int i = 0; i < count; ++i)
      text += "<Job><Name>job" + std::to_string(i) +
              "</Name><Description>d</Description><EnabledFlag>YES</EnabledFlag></Job>\n";
    machine.WriteInstallFile("conf/Scheduler.xml", text + "</SchedulerSettings>");
  }

  CallLog calls;
};

// ---------------------------------------------------------------------------
// The command line

TEST_F(Startup, command_line_switches_are_found_anywhere_and_only_in_capitals) {
  struct Case {
    const char* line;
    bool debug, trace;
  };
  const std::vector<Case> cases = {
      {.line = "", .debug = false, .trace = false},
      {.line = "ZELVANEDEBUG", .debug = true, .trace = false},
      {.line = "ZELVANEDEBUG TRACKING", .debug = true, .trace = true},
      {.line = "TRACKING ZELVANEDEBUG", .debug = true, .trace = true},
      {.line = "TRACKING", .debug = false, .trace = false},  // alone it has no effect
      {.line = "zelvanedebug", .debug = false, .trace = false},
      {.line = "ZELVANEDEBUG tracking", .debug = true, .trace = false},
      {.line = "-xZELVANEDEBUGx", .debug = true, .trace = false},  // a substring of any word
  };
  for (const Case& c : cases) {
    // All rows use the same frame state, so a call must also clear what the one before it set:
    // "TRACKING" alone follows a row with both switches on and expects both flags at 0.
    zlv::ReadCommandLineSwitches(c.line);
    const zlv::FrameState& frame = zlv::TheFrameState();
    EXPECT_EQ(frame.DebugFlag, c.debug ? 1 : 0) << c.line;
    EXPECT_EQ(frame.TraceFlag, c.trace ? 1 : 0) << c.line;
    EXPECT_EQ(zlv::Tracing(), c.trace) << c.line;
  }
}

TEST_F(Startup, main_traces_its_entry_and_exit_with_a_blank_before_the_colon) {
  ::testing::internal::CaptureStdout();
  zlv::ReadCommandLineSwitches("ZELVANEDEBUG TRACKING");
  {
    // The inner block ends the scope here, so that the exit line is printed before the captured
    // output is read.
    zlv::TraceScope trace("main", zlv::TraceScope::Style::kSpacedColon);
  }
  // Tracing is a global switch and would otherwise go on printing.
  zlv::SetTracing(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n ES : main\n EE : main");
}

// ---------------------------------------------------------------------------
// A single agent

TEST_F(Startup, a_second_agent_prints_its_notice_and_ends_before_any_log_is_opened) {
  // Two agent processes, their names differing only in case: both count, which makes this start
  // the second one.
  processes.Add("ZelvaneAgentSe.exe");
  processes.Add("zelvaneagentse.exe");
  ::testing::internal::CaptureStdout();
  // The recorded exit does not end the test program, so the result false is what has to keep the
  // later steps from running.
  EXPECT_FALSE(zlv::RunStartup(""));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Agent is Already Running...");
  EXPECT_EQ(Exits(), std::vector<int>{0});
  EXPECT_FALSE(machine.InstallFileExists("logs/ZLVAgentlogs.txt"));
  // An empty dat folder shows that the day's event file was not created either.
  EXPECT_TRUE(std::filesystem::is_empty(machine.install() / "dat"));
}

TEST_F(Startup, the_only_agent_goes_on) {
  // The agent finds itself in the process list, so a count of one means that no other is running.
  processes.Add("ZelvaneAgentSe.exe");
  processes.Add("ZelvaneService.exe");
  EXPECT_TRUE(zlv::CheckSingleInstance());
  EXPECT_TRUE(Exits().empty());
}

// Only this user's processes that run this program's executable count as
// agents: a program of another user, or another program under the agent's
// name, never keeps the agent from starting; one whose executable cannot be
// told is left to the instance lock.
TEST_F(Startup, only_this_users_agents_of_this_executable_count) {
  struct Case {
    const char* name;
    std::uint32_t uid;
    std::filesystem::path image;  // "self": this program's executable
  };
  const std::vector<Case> cases = {
      {"another user's program under the agent's name", 65534, "self"},
      {"another program under the agent's name", 0, "/bin/sleep"},
      {"an executable that cannot be told", 0, ""},
  };
  // Stands for this agent itself; the count has to stay at 1 whatever a row adds.
  processes.Add("ZelvaneAgentSe.exe");
  for (const Case& c : cases) {
    const std::uint32_t other = processes.Add("ZelvaneAgentSe.exe", c.uid);
    // For "self" the image path stays as Add set it, which counts as this program's executable, so
    // only the uid sets that row apart.
    if (c.image != "self") processes.SetImagePath(other, c.image);
    EXPECT_TRUE(zlv::CheckSingleInstance()) << c.name;
    EXPECT_EQ(zlv::ScanFlags().AgentInstances, 1) << c.name;
    // Taken out again so that each row is judged on its one extra process.
    processes.Remove(other);
  }
  EXPECT_TRUE(Exits().empty());
}

TEST_F(Startup, an_agent_that_holds_the_instance_lock_is_a_second_agent_whatever_the_count) {
  processes.Add("ZelvaneAgentSe.exe");
  // A second entry whose executable cannot be told. It is not counted, so the decision falls to
  // the lock.
  processes.SetImagePath(processes.Add("ZelvaneAgentSe.exe"), "");
  const std::filesystem::path lockFile = zlv::AgentInstanceLockFile();
  std::filesystem::create_directories(lockFile.parent_path());
  const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description, so a lock taken here conflicts with one
  // asked for through another open, even within the same process. That lets the test play the
  // other agent.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(zlv::CheckSingleInstance());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Agent is Already Running...");
  EXPECT_EQ(Exits(), std::vector<int>{0});
  ::close(held);  // that agent ended
  // Closing the descriptor released the lock, so the same call now succeeds although the process
  // list has not changed.
  EXPECT_TRUE(zlv::CheckSingleInstance());
  struct stat info {};
  ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
  // Only the owner may read or write the lock file; other users cannot open it to take the lock.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // Held now by this agent for its life: another taker finds it held.
  const int again = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  // A new open gives a description of its own. LOCK_NB makes the attempt on the held lock fail at
  // once, where a plain LOCK_EX would block the test.
  ASSERT_GE(again, 0);
  EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

// ---------------------------------------------------------------------------
// Install path, logs, service pipe, sockets and machine details

TEST_F(Startup, the_log_opens_with_its_first_line_after_the_install_path_is_found) {
  // Cleared so that the step has to find the folder itself; the path it stores ends in a slash.
  zlv::SetInstallPath("");
  zlv::FindInstallFolder();
  EXPECT_EQ(zlv::InstallPath(), machine.install().string() + "/");
  zlv::OpenAgentLogs();
  EXPECT_EQ(LogLines(), std::vector<std::string>{"I InfoS:Main"});
  // The day files carry the fake clock's date as month, day and year: 2 March 2026 gives 03022026.
  EXPECT_TRUE(machine.InstallFileExists("dat/ZLVEvents03022026.txt"));
  EXPECT_TRUE(machine.InstallFileExists("logs/ZLVAuditlogs03022026.txt"));
}

// Root's agent refuses an install folder another user could change: it says
// so on standard error and ends before it reads or writes anything there.
TEST_F(Startup, an_install_folder_another_user_owns_is_refused_before_anything_is_written) {
  // Giving a folder to another user needs root, and the refusal concerns root's agent.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  zlv::SetInstallPath("");
  ASSERT_EQ(::chown(machine.install().c_str(), 65534, 65534), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(zlv::FindInstallFolder());
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Ownership goes back to root before the results are checked, so that a failed check does not
  // leave the folder with the other user.
  ASSERT_EQ(::chown(machine.install().c_str(), 0, 0), 0);
  EXPECT_EQ(said, std::string(zlv::kInstallFolderRefusedText) + machine.install().string() + "/\n");
  EXPECT_EQ(Exits(), std::vector<int>{0});
  // The path stays empty after a refusal, so nothing later can be pointed at the refused folder.
  EXPECT_EQ(zlv::InstallPath(), "");
  EXPECT_FALSE(machine.InstallFileExists("logs/ZLVAgentlogs.txt"));
}

TEST_F(Startup, the_service_pipe_is_created_and_a_failure_is_logged) {
  OpenLogs();
  zlv::CreateServicePipe();
  const int pipe = zlv::TheFrameState().ServicePipe;
  EXPECT_GE(pipe, 0);
  EXPECT_TRUE(std::filesystem::is_socket(platform::PipePath(zlv::kServicePipeName)));

  // With the first pipe closed, the failure below comes from the switch and not from a name still
  // in use.
  zlv::ResetFrameState();  // closes it, as the end of a run does
  platform::PipeFaultSwitches().create = 1;
  zlv::CreateServicePipe();
  // -1 marks that there is no pipe. The failure is logged and the call returns, so start-up is not
  // ended by it.
  EXPECT_EQ(zlv::TheFrameState().ServicePipe, -1);
  EXPECT_TRUE(LogHas("E ErrorN0:5\tCode:5"));
}

TEST_F(Startup, a_sockets_library_that_does_not_start_is_logged_and_start_up_goes_on) {
  OpenLogs();
  // One failing start of the library. The 10091 in the log is Winsock's code for a network
  // subsystem that is not ready.
  platform::NetFaultSwitches().startup = 1;
  zlv::StartSockets();
  EXPECT_TRUE(LogHas("E ErrorN0:28:\tCode:10091"));
}

TEST_F(Startup, the_agent_ends_only_when_the_queries_give_neither_os_name_nor_manufacturer) {
  struct Case {
    std::u16string caption, manufacturer;
    bool goesOn;
  };
  // One of the two texts is enough to go on; only the last row, with both empty, ends the agent.
  const std::vector<Case> cases = {
      {.caption = u"Debian GNU/Linux 12", .manufacturer = u"Fabrikam", .goesOn = true},
      {.caption = u"Debian GNU/Linux 12", .manufacturer = u"", .goesOn = true},
      {.caption = u"", .manufacturer = u"Fabrikam", .goesOn = true},
      {.caption = u"", .manufacturer = u"", .goesOn = false},
  };
  for (const Case& c : cases) {
    const std::string name = platform::Utf16ToUtf8(c.caption + u"/" + c.manufacturer);
    // The answers belong to the fixture and outlast ResetAll, so they can be set before it.
    wmi.Set(u"Select * from Win32_OperatingSystem", {Rec({{u"Caption", Text(c.caption)}})});
    wmi.Set(u"Select * from Win32_ComputerSystem", {Rec({{u"Manufacturer", Text(c.manufacturer)}})});
    ResetAll();
    zlv::TheWorkerRoutines().Eventsendingthread = nullptr;  // it would outlive the case
    // LogHas searches the whole log and the last check looks for the batch file, so what the
    // previous row left of both is removed.
    std::filesystem::remove(machine.install() / "logs/ZLVAgentlogs.txt");
    std::filesystem::remove(machine.install() / "bin/Schedule.bat");
    EXPECT_EQ(zlv::RunStartup("ZELVANEDEBUG"), c.goesOn) << name;
    EXPECT_EQ(LogHas("I InfoS:WMI Service is Not Running Please start wmi sericve"), !c.goesOn) << name;
    if (c.goesOn) {
      // A start that went through has running workers, which must end before the next row resets
      // the state.
      StopWorkers();
    } else {
      // Exits add up over the rows, hence the look at the last one only.
      EXPECT_EQ(Exits().back(), 0) << name;
      // The totals were never loaded: the exit must not overwrite their store.
      EXPECT_FALSE(machine.InstallFileExists("conf/PersistedTotals.xml")) << name;
      EXPECT_FALSE(machine.InstallFileExists("bin/Schedule.bat")) << "no step after the exit runs: " << name;
    }
  }
}

// ---------------------------------------------------------------------------
// Identity, OS version, events, the previous run, capabilities and the machine's power settings

TEST_F(Startup, the_agent_id_is_made_from_the_machine_details) {
  OpenLogs();
  // The details have to be loaded first, since the id is made from them in the next step.
  ASSERT_TRUE(zlv::LoadMachineDetails());
  zlv::LoadPersistedState();
  const zlv::MachineDetails& details = zlv::TheMachineDetails();
  zlv::AgentIdFields fields;
  fields.processorId = platform::Utf16ToUtf8(details.ProcessorId.view());
  fields.diskSerial = platform::Utf16ToUtf8(details.DiskSerial.view());
  fields.macAddress = platform::Utf16ToUtf8(details.MacDash.view());
  // A fixed value beside the comparison of ids: with empty details both sides would be made from
  // the same empty fields and agree.
  EXPECT_EQ(fields.processorId, "BFEBFBFF000906EA");
  EXPECT_EQ(zlv::ProductKeys().ZelvaneAgentID.str(), zlv::MakeAgentId(fields));
  // Marks the totals as read from their store, which an exit needs before it may write them back.
  EXPECT_TRUE(zlv::TheFrameState().TotalsLoaded);
}

TEST_F(Startup, windows_2000_mode_needs_the_name_and_version_5_0) {
  struct Case {
    std::u16string caption;
    std::uint32_t major, minor;
    bool windows2000;
  };
  // Each of the first rows changes one condition: the right name with 5.1 fails, and so does 5.0
  // under the name of Windows XP.
  const std::vector<Case> cases = {
      {.caption = u"Microsoft Windows 2000 Professional", .major = 5, .minor = 0, .windows2000 = true},
      {.caption = u"Microsoft Windows 2000 Professional", .major = 5, .minor = 1, .windows2000 = false},
      {.caption = u"Microsoft Windows XP Professional", .major = 5, .minor = 0, .windows2000 = false},
      {.caption = u"Windows Server 2000", .major = 6, .minor = 0, .windows2000 = false},
  };
  for (const Case& c : cases) {
    platform::OsIdentity os;
    os.version.majorVersion = c.major;
    os.version.minorVersion = c.minor;
    // The version is read from the machine's identity, while the caption is taken from the details
    // already in memory; ReadOsVersion brings the two together.
    ASSERT_TRUE(platform::WriteOsIdentity(os));
    zlv::TheMachineDetails().OsCaption = c.caption;
    zlv::ReadOsVersion();
    EXPECT_EQ(zlv::TheFrameState().Windows2000Mode, c.windows2000 ? 1 : 0) << platform::Utf16ToUtf8(c.caption);
    EXPECT_EQ(zlv::TheFrameState().OsVersion.majorVersion, c.major);
  }
}

TEST_F(Startup, an_os_version_that_cannot_be_read_leaves_a_cleared_record) {
  zlv::UtilityFaultSwitches().versionRead = 1;
  zlv::ReadOsVersion();
  // Version 0.0 is also one for which the session program is not started, so a failed read leaves
  // it off.
  EXPECT_EQ(zlv::TheFrameState().OsVersion.majorVersion, 0u);
  EXPECT_EQ(zlv::TheFrameState().OsVersion.minorVersion, 0u);
}

TEST_F(Startup, each_event_that_cannot_be_created_is_logged_with_its_own_line) {
  OpenLogs();
  // One failure is set for each event, so that the creation of all five fails in a single call.
  for (auto& counter : zlv::StartupFaultSwitches().createEvent) counter = 1;
  zlv::CreateSharedEvents();
  // The first line comes from OpenLogs. The last three read the same, so comparing the whole list
  // is what shows that every event has its own line.
  const std::vector<std::string> expected = {"I InfoS:Main", "E ErrorN0:3\tCode:8", "E ErrorN0:4\tCode:8",
                                             "E ErrorN0:#4\tCode:8", "E ErrorN0:#4\tCode:8", "E ErrorN0:#4\tCode:8"};
  EXPECT_EQ(LogLines(), expected);
  // The main loop looks at these marks: a missing stop event ends it at its first wait.
  for (const auto& created : zlv::TheFrameState().EventCreated) EXPECT_FALSE(created);
}

TEST_F(Startup, the_last_local_address_takes_the_machines_own_for_placeholders) {
  struct Case {
    const char* localIp;
    const char* expected;
  };
  // Loopback, the all-zero address and an empty tag say nothing about the machine, so its own
  // address takes their place. A real address from the last run is kept even though it differs
  // from the current one.
  const std::vector<Case> cases = {
      {.localIp = "127.0.0.1", .expected = "192.168.1.20"},
      {.localIp = "0.0.0.0", .expected = "192.168.1.20"},
      {.localIp = "", .expected = "192.168.1.20"},
      {.localIp = "10.1.2.3", .expected = "10.1.2.3"},
  };
  zlv::TheMachineDetails().IpAddress = "192.168.1.20";
  for (const Case& c : cases) {
    // Written anew for each row with only the address changed; the flags and the scheme's name
    // come along to show that the other tags are read by the same call.
    machine.WriteInstallFile("conf/schemes/ActiveScheme.xml",
                             std::string("<?xml version='1.0'?>\n<Morva>\n\t<Name>Minimum</Name>\n"
                                         "\t<Shutdownevntflag>1</Shutdownevntflag>\n\t<PowerCalcflag>x7</PowerCalcflag>\n"
                                         "\t<LocalIP>") +
                                 c.localIp + "</LocalIP>\n\t</Morva>");
    zlv::ReadPreviousRunState();
    EXPECT_EQ(zlv::TheFrameState().LastLocalIP.Get().str(), c.expected) << c.localIp;
    EXPECT_EQ(zlv::TheCoreState().ShutdownEventFlag, 1);
    EXPECT_EQ(zlv::TheCoreState().PowerCalcFlag, 0) << "text that is no number gives 0";
    EXPECT_EQ(zlv::Settings().ActiveSchemeName.Get().str(), u"Minimum");
  }
}

TEST_F(Startup, batteries_come_from_the_power_capabilities) {
  std::vector<int> present;
  // The 0 after the 1 shows that an earlier result is overwritten, and the 2 that the flag is
  // compared with 1 and not taken as true for any value but 0.
  for (const std::uint8_t batteries : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{2}}) {
    platform::OsIdentity os;
    os.power.SystemBatteriesPresent = batteries;
    ASSERT_TRUE(platform::WriteOsIdentity(os));
    zlv::ReadPowerCapabilities();
    present.push_back(zlv::TheFrameState().BatteriesPresent);
  }
  // Only a flag of exactly 1 counts; the power figures are refreshed with it.
  EXPECT_EQ(present, (std::vector<int>{1, 0, 0}));
}

TEST_F(Startup, the_capabilities_record_is_handed_over_cleared) {
  bool cleared = false;
  RecordingPowerManager power(clock);
  // The fake looks at the record as it arrives and fills in nothing. Leftover content would
  // otherwise pass for the machine's answer whenever a manager leaves fields alone.
  power.fillCapabilities = [&](platform::SystemPowerCapabilities& caps) {
    cleared = caps.PowerButtonPresent == 0 && caps.SystemS3 == 0 && caps.ProcessorMaxThrottle == 0;
  };
  zlv::SetAgentPowerManager(&power);
  zlv::ReadPowerCapabilities();
  // The global pointer refers to a local object, so it is taken back before that object goes out
  // of scope.
  zlv::SetAgentPowerManager(nullptr);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(zlv::TheFrameState().BatteriesPresent, 0);
}

TEST_F(Startup, the_machines_settings_are_saved_only_without_a_saved_copy) {
  InstallRecordingPowerSettings();
  zlv::SaveMachineDefaults();
  // The blank at the end belongs to the entry, since saving passes an empty scheme name.
  EXPECT_EQ(calls.Count("SetActScheme 1 "), 1);
  // The recorder stands in for the real save and writes no file, so the test puts the saved copy
  // there itself. Its presence alone keeps the count at 1.
  machine.WriteInstallFile("conf/schemes/MachineDefaultsettings.txt", "10\r\n20\r\n");
  zlv::SaveMachineDefaults();
  EXPECT_EQ(calls.Count("SetActScheme 1 "), 1);
}

TEST_F(Startup, a_save_that_cannot_read_leaves_the_machine_alone_and_the_next_start_saves_then_applies) {
  OpenLogs();
  platform::OsIdentity identity;
  identity.version.majorVersion = 10;
  identity.version.productType = 1;
  platform::WriteOsIdentity(identity);
  zlv::Settings().ActiveSchemeName.Set(platform::WideField<256>(u"Balanced"));
  const std::string guid(platform::kGuidBalancedScheme);
  // Builds the key under which the settings file keeps a value for mains power: scheme, subgroup
  // and setting, then "ac".
  const auto acKey = [&](std::string_view subgroup, std::string_view setting) {
    return guid + "/" + std::string(subgroup) + "/" + std::string(setting) + "/ac";
  };
  const std::string display = acKey(platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown);
  const std::string disk = acKey(platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown);
  // The machine's own: the display off after 15 minutes, the disk after 5.
  {
    std::uint32_t error = 0;
    auto store = platform::LoadPowerSettingsStore(error);
    ASSERT_TRUE(store);
    // The store holds seconds and the saved copy minutes: 900 seconds turn up below as "15" and
    // 300 as "5".
    store->PowerWriteACValueIndex(guid, platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, 900);
    store->PowerWriteACValueIndex(guid, platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, 300);
    store->Release();
  }
  // A picture of the settings before any start, to prove that the failed one changed nothing.
  const auto own = platform::ReadPowerStoreFile("settings.txt");
  // The two steps in start-up's order. Saving must come first, because applying the scheme
  // overwrites the machine's own values.
  const auto start = [] {
    zlv::SaveMachineDefaults();
    zlv::ApplyActiveScheme();
  };

  // First start: every read of the machine's settings fails.
  platform::PowerFaultSwitches().storeCall = 1000;
  // A failed save also has to hold back the scheme. Had it been applied, the next start would save
  // the scheme's values as if they were the machine's own.
  start();
  platform::PowerFaultSwitches().storeCall = 0;
  EXPECT_FALSE(machine.InstallFileExists(std::string(kDefaults)));
  // Neither step wrote to the settings, so the original values are still there for the next start
  // to save.
  EXPECT_EQ(platform::ReadPowerStoreFile("settings.txt"), own);
  EXPECT_TRUE(LogHas("E MachineDefaultsettings not saved: the power settings could not be read"));

  // Second start: the machine's own values are saved, then the scheme applied.
  start();
  std::vector<std::string> saved;
  std::istringstream lines(machine.ReadInstallFile(std::string(kDefaults)));
  for (std::string line; std::getline(lines, line);) saved.push_back(line);
  ASSERT_EQ(saved.size(), 12u);
  EXPECT_EQ(saved[0], "15");  // display off, AC, in minutes
  EXPECT_EQ(saved[6], "5");   // hard disk off, AC
  const auto applied = platform::ReadPowerStoreFile("settings.txt");
  // The display was at 900 before, so the 0 shows that the scheme was applied after the save.
  EXPECT_EQ(applied.at(display), "0");
  EXPECT_EQ(applied.at(disk), "1200");  // the shipped scheme turns the disk off after 20 minutes
}

// ---------------------------------------------------------------------------
// The settings files

TEST_F(Startup, the_active_scheme_is_read_with_the_machines_address_and_applied_at_once) {
  InstallRecordingPowerSettings();
  // Set beforehand, as the address and the calculation flag of the scheme record are taken from
  // the agent's state.
  zlv::TheMachineDetails().IpAddress = "192.168.1.20";
  zlv::TheCoreState().PowerCalcFlag = 1;
  zlv::Settings().ActiveSchemeName.Set(platform::WideField<256>(u"Balanced"));
  zlv::ApplyActiveScheme();
  const auto scheme = zlv::Settings().ActiveScheme.Copy();
  EXPECT_EQ(scheme->PowerScheme.str(), u"Balanced");
  EXPECT_EQ(scheme->LocalIP.str(), u"192.168.1.20");
  EXPECT_EQ(scheme->PowerCalcflag, 1);
  // One entry with mode 2: the scheme is applied once, and nothing is saved in this step.
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{"SetActScheme 2 Balanced"});
}

TEST_F(Startup, the_public_copy_of_the_host_settings_follows_the_windows_version) {
  struct Case {
    std::uint32_t major;
    const char* publicCopy;
  };
  // From major version 6 on the copy goes to the public documents folder, and version 5 uses the
  // older folder. 6 and 5 are the values on either side of the switch.
  const std::vector<Case> cases = {
      {.major = 10, .publicCopy = "C:\\Users\\Public\\Documents\\hconfig.xml"},
      {.major = 6, .publicCopy = "C:\\Users\\Public\\Documents\\hconfig.xml"},
      {.major = 5, .publicCopy = "C:\\Documents and Settings\\hconfig.xml"},
  };
  std::filesystem::create_directories(machine.machine() / "C/Users/Public/Documents");
  std::filesystem::create_directories(machine.machine() / "C/Documents and Settings");
  const std::string shipped = machine.ReadInstallFile("conf/hconfig.xml");
  for (const Case& c : cases) {
    // Removed first, because two rows share a target and the second would otherwise pass on the
    // copy made by the first.
    std::filesystem::remove(platform::HostPath(c.publicCopy));
    zlv::TheFrameState().OsVersion.majorVersion = c.major;
    zlv::ReadHostSettings();
    EXPECT_EQ(ReadFileBytes(platform::HostPath(c.publicCopy)), shipped) << c.major;
    // The same call also fills the live settings, not only the public copy.
    EXPECT_GE(zlv::LiveHostsettings().Get().TCPPort.size(), 2u);
  }
}

// ---------------------------------------------------------------------------
// Energy, finished days, the shutdown privilege and leftover update folders

TEST_F(Startup, energy_and_days_are_prepared_and_the_privilege_enabled) {
  OpenLogs();
  // Energy left in memory from an earlier run, which must not count towards the new day.
  zlv::TheEnergyState().Counters.Update([](zlv::EnergyCounters& c) { c.DayConsumed = 9.0f; });
  zlv::PrepareEnergyAndDays();
  EXPECT_EQ(zlv::TheEnergyState().Counters.Get().DayConsumed, 0.0f);
  // On a first start the tracker holds just the current day's stamp, 03022026 for 2 March.
  EXPECT_EQ(machine.ReadInstallFile("dat/FileTracker.txt"), "03022026");
  EXPECT_TRUE(zlv::ShutdownPrivilegeEnabled());
}

TEST_F(Startup, the_first_leftover_update_folder_is_removed_with_its_content) {
  const std::filesystem::path bin = machine.install() / "bin";
  // The file lies two levels down, so the folder goes only if its content is removed with it.
  WriteFileBytes(bin / "upd1/sub/file.dll", "x");
  WriteFileBytes(bin / "ZelvaneAgentSe.exe", "z");
  std::filesystem::create_directories(bin / "_restore");
  zlv::RemoveLeftoverUpdateFolder();
  EXPECT_FALSE(std::filesystem::exists(bin / "upd1"));
  EXPECT_TRUE(std::filesystem::exists(bin / "_restore"));
  EXPECT_TRUE(std::filesystem::exists(bin / "ZelvaneAgentSe.exe"));
}

TEST_F(Startup, a_listed_name_that_leads_out_of_bin_removes_nothing) {
  // A file next to bin, at a place that a name such as "../conf" would reach if it were simply
  // joined to bin's path.
  WriteFileBytes(machine.install() / "conf/keep.xml", "k");
  WriteFileBytes(machine.root() / "outside/keep.txt", "k");
  std::filesystem::create_directory_symlink(machine.root() / "outside", machine.install() / "bin/link");
  // A name a listing could give that leads out of bin is never removed.
  for (const std::u16string name : {u"..", u".", u"../conf", u"..\\conf", u"C:\\", u""})
    EXPECT_FALSE(zlv::IsRemovableFolderName(name)) << platform::Utf16ToUtf8(name);
  // The link to a folder outside is listed, and left.
  zlv::RemoveLeftoverUpdateFolder();
  EXPECT_TRUE(machine.InstallFileExists("conf/keep.xml"));
  // Following the link while removing would have deleted this file, which lies outside the install
  // folder.
  EXPECT_TRUE(std::filesystem::exists(machine.root() / "outside/keep.txt"));
  EXPECT_TRUE(machine.InstallFileExists("bin"));
}

// ---------------------------------------------------------------------------
// The workers

TEST_F(Startup, workers_start_in_their_slots_and_the_scheduler_only_with_jobs) {
  struct Case {
    int jobs;
    std::vector<std::size_t> slots;
  };
  // Slot 2 is the scheduler's and appears only with jobs. Slot 3 stays empty in both rows.
  const std::vector<Case> cases = {
      {.jobs = 0, .slots = {0, 1, 4, 5, 6, 7}},
      {.jobs = 2, .slots = {0, 1, 2, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    ResetAll();
    zlv::SetAgentClock(&clock);
    // Comes after ResetAll and before StartWorkers, so that the threads run the waiting routines.
    InstallWaitingWorkers();
    OpenLogs();
    zlv::WireFrameHooks();
    zlv::StartWorkers(c.jobs);
    EXPECT_EQ(StartedSlots(), c.slots) << c.jobs;
    EXPECT_EQ(zlv::TheFrameState().SchedulerThreadStarted, c.jobs > 0 ? 1 : 0);
    // The after-logout thread counts its idle minutes from zero.
    EXPECT_EQ(zlv::Logout().LogoutStartMode, zlv::kLogoutCountFromZero);
    EXPECT_EQ(zlv::Logout().LogoutThreadRunning, 1);
    EXPECT_NE(zlv::WorkerThreadId(zlv::kSlotServicePipe), std::thread::id());
    // A default thread id means that no thread was ever started in the slot.
    EXPECT_EQ(zlv::WorkerThreadId(3), std::thread::id());
    StopWorkers();
  }
}

TEST_F(Startup, subsystems_not_installed_leave_their_slots_empty_without_a_line) {
  // The session link, the power control's two threads and the scheduler are
  // built; here they stand for subsystems that are not.
  zlv::TheWorkerRoutines() = zlv::WorkerRoutines{};
  OpenLogs();
  zlv::WireFrameHooks();
  // Three jobs are announced, yet with no scheduler routine installed its flag has to stay 0: jobs
  // alone do not mark it as running.
  zlv::StartWorkers(3);
  EXPECT_TRUE(StartedSlots().empty());
  EXPECT_EQ(zlv::TheFrameState().SchedulerThreadStarted, 0);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"I InfoS:Main"});
  // The start is recorded all the same.
  EXPECT_EQ(machine.ReadInstallFile("dat/ZLVEvents03022026.txt"), "\r\nQUptme # 2026/03/02 07:00:00");
}

TEST_F(Startup, a_worker_that_cannot_be_created_is_logged_and_the_others_start) {
  struct Case {
    std::size_t slot;
    const char* line;
  };
  // Slots 1 and 5 log the same text, so the line alone does not tell which worker failed; the
  // check of the slot does.
  const std::vector<Case> cases = {
      {.slot = 0, .line = "E ErrorN0:7\tCode:8"},   {.slot = 1, .line = "E ErrorN0:8\tCode:8"},
      {.slot = 4, .line = "E ErrorN0:11\tCode:8"},  {.slot = 7, .line = "E ErrorN0:@11\tCode:8"},
      {.slot = 5, .line = "E ErrorN0:8\tCode:8"},   {.slot = 2, .line = "E ErrorN0:@@10\tCode:8"},
      {.slot = 6, .line = "E ErrorNo:69\tCode:8"},
  };
  for (const Case& c : cases) {
    ResetAll();
    zlv::SetAgentClock(&clock);
    std::filesystem::remove(machine.install() / "logs/ZLVAgentlogs.txt");
    InstallWaitingWorkers();
    OpenLogs();
    zlv::WireFrameHooks();
    zlv::WorkerFaultSwitches().create[c.slot] = 1;
    // One job makes the scheduler start as well, so seven workers are tried; with one failing, six
    // remain.
    zlv::StartWorkers(1);
    EXPECT_TRUE(LogHas(c.line)) << c.slot;
    EXPECT_FALSE(zlv::WorkerStarted(c.slot)) << c.slot;
    EXPECT_EQ(StartedSlots().size(), 6u) << c.slot;
    // The scheduler's flag must not stay set for a thread that was never created, and the same
    // goes for the after-logout mark below.
    if (c.slot == 2) {
      EXPECT_EQ(zlv::TheFrameState().SchedulerThreadStarted, 0);
    }
    if (c.slot == 6) {
      EXPECT_EQ(zlv::Logout().LogoutThreadStarted, 0);
    }
    StopWorkers();
  }
}

TEST_F(Startup, a_scheduler_that_ends_at_once_does_not_stay_marked_as_running) {
  OpenLogs();
  zlv::WireFrameHooks();
  // Without work the scheduler ends at once and clears its flag itself.
  zlv::TheWorkerRoutines().SchedulerTracking = [] { zlv::TheFrameState().SchedulerThreadStarted = 0; };
  // The flag has to be set before the thread begins. If the starter set it afterwards, it could
  // overwrite the 0 of a scheduler that had already ended, and the flag would stay at 1 with
  // nothing running.
  zlv::StartSchedulerThread();
  ASSERT_TRUE(zlv::WaitForAllWorkersToExit(std::chrono::seconds(10)));
  EXPECT_EQ(zlv::TheFrameState().SchedulerThreadStarted, 0);
}

// ---------------------------------------------------------------------------
// The whole start-up

TEST_F(Startup, the_whole_start_up_runs_its_steps_in_order_on_a_shipped_install) {
  InstallRecordingPowerSettings();
  InstallWaitingWorkers();
  // Start-up has to find the install folder by itself, as on a real machine.
  zlv::SetInstallPath("");
  ASSERT_TRUE(zlv::RunStartup("ZELVANEDEBUG"));
  const std::vector<std::string> made = calls.Calls();
  // The steps run on this thread in their order; the workers start after them.
  const std::vector<std::string> steps = {"SetActScheme 1 ", "SetActScheme 2 Balanced"};
  // Workers may already have added entries when the log is copied, so there can be more than the
  // two steps.
  ASSERT_GE(made.size(), steps.size());
  // Only the beginning is compared: saving the machine's settings, then applying the scheme. What
  // follows depends on how the threads happen to run.
  EXPECT_EQ(std::vector<std::string>(made.begin(), made.begin() + static_cast<long>(steps.size())), steps);
  EXPECT_EQ(LogLines().front(), "I InfoS:Main");
  EXPECT_EQ(zlv::TheFrameState().DebugFlag, 1);
  EXPECT_EQ(zlv::InstallPath(), machine.install().string() + "/");
  // The files of a first start.
  for (const char* file : {"logs/DebugInfo.txt", "bin/Schedule.bat", "bin/Zelvane.vbs", "dat/FileTracker.txt",
                           "dat/ZLVEvents03022026.txt", "logs/ZLVAuditlogs03022026.txt"})
    EXPECT_TRUE(machine.InstallFileExists(file)) << file;
  // The start is recorded with the boot time (the machine started an hour
  // ago), and the active-scheme file now says that this run wrote its start tags.
  EXPECT_EQ(machine.ReadInstallFile("dat/ZLVEvents03022026.txt"), "\r\nQUptme # 2026/03/02 07:00:00");
  EXPECT_NE(machine.ReadInstallFile("conf/schemes/ActiveScheme.xml").find("<Shutdownevntflag>2</Shutdownevntflag>"),
            std::string::npos);
  // The flag in memory agrees with the 2 just found in the file.
  EXPECT_EQ(zlv::TheCoreState().ShutdownEventFlag, 2);
  StopWorkers();
  // Read again after the workers have ended, when all their entries are sure to be there.
  const std::vector<std::string> all = calls.Calls();
  std::vector<std::string> workers(all.begin() + static_cast<long>(steps.size()), all.end());
  // Threads reach the log in no fixed order, so the names are sorted before the comparison. The
  // scheduler is not among them, as it starts only when there are jobs.
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(workers, (std::vector<std::string>{"AfterLogoutIdletimeThreadTracking", "CheckingSocketRequest",
                                               "CheckingStopSvc", "Eventsendingthread", "IdletimeTracking",
                                               "PauseTimeExpire"}));
}

// ---------------------------------------------------------------------------
// The start-up with the real routines

TEST_F(Startup, the_real_routines_fill_their_records_from_the_shipped_files_and_close_a_finished_day) {
  // Every source of the machine's identity answers, so that an error line
  // could only come from the steps themselves.
  system.identify = {};
  // The source answers are set before the run, since start-up asks for them while it loads the
  // machine details.
  wmi.Set(u"Select * from Win32_bios", {Rec({{u"SerialNumber", Text(u"SN-4711")}})});
  wmi.Set(u"Select * from Win32_ComputerSystem",
          {Rec({{u"Manufacturer", Text(u"Fabrikam")}, {u"Model", Text(u"Desk 7")}, {u"Domain", Text(u"WORKGROUP")}})});
  wmi.SetClass(u"Win32_NetworkAdapterConfiguration",
               {Rec({{u"Index", Int(7)}, {u"MACAddress", Text(u"00:1A:2B:3C:4D:01")}})});
  // An installed desktop: the processor's name in the registry, and a day
  // the last run left open, with energy it saved to ZLVSaving.txt.
  {
    platform::RegKey key;
    ASSERT_EQ(
        platform::RegCreateKey(platform::Hive::kLocalMachine, zlv::kProcessorKey, platform::RegAccess::kAll, key),
        platform::kErrorSuccess);
    ASSERT_EQ(platform::RegSetString(key, zlv::kProcessorNameValue, u"Intel(R) Core(TM)2 Duo CPU E8400 @ 3.00GHz"),
              platform::kErrorSuccess);
  }
  // The day still open is 1 March, with dates written as day, month, year. The clock stands at 2
  // March, so start-up finds a finished day to close.
  zlv::SetPersistedTotals(zlv::PersistedTotals{{1, 3, 2026}, {}, 10.0f, 100.0f});
  zlv::SavePersistedTotals();
  // Clears the copy in memory, so that the run has to load the totals from the store just written.
  zlv::ResetAgentIdentity();
  const std::string closingDay = "\r\nQAgtme # 2026/03/01 08:00:00";
  machine.WriteInstallFile("dat/ZLVEvents03012026.txt", closingDay);
  // Energy consumed on the first line and saved on the second; they come back below as the Pwrcon
  // and Pwrsav lines.
  machine.WriteInstallFile("conf/ZLVSaving.txt", "1.500000\r\n0.250000");
  // What a run before left in memory is cleared before the close.
  zlv::TheEnergyState().Counters.Update([](zlv::EnergyCounters& c) { c.DayConsumed = 9.0f; });

  // The UDP endpoint would bind the shipped port, which other tests on the
  // host may hold; it has tests of its own.
  zlv::TheWorkerRoutines().IdletimeTracking = nullptr;
  // The event dispatch has tests of its own; here it would outlive the test.
  zlv::TheWorkerRoutines().Eventsendingthread = nullptr;
  ASSERT_TRUE(zlv::RunStartup("ZELVANEDEBUG"));
  // The real pause and after-logout threads run: end them as a stop does.
  StopWorkers();
  EXPECT_TRUE(Exits().empty());
  // Information lines begin with "I " and errors with "E ", so this one check rules out an error
  // from any step.
  for (const std::string& line : LogLines()) EXPECT_EQ(line.substr(0, 2), "I ") << line;
  // Debug mode prints the power samples.
  EXPECT_TRUE(zlv::PowerDebugMode());

  const zlv::SnoozePwrSettings snooze = zlv::LiveSnoozeSettings().Get();
  EXPECT_EQ(snooze.SnoozeForIdlePwrAction.str(), u"No");
  EXPECT_EQ(snooze.SnoozeForSchedulerPwrAction.str(), u"No");
  EXPECT_EQ(snooze.SnoozeNotifiTimeoutForIdlePwrAction, 5);
  EXPECT_EQ(snooze.SnoozeTimeout, 15);

  const auto proxy = zlv::LiveProxySettings().Copy();
  EXPECT_EQ(proxy->UseProxy.str(), u"NO");
  EXPECT_EQ(proxy->UseAuthentication.str(), u"No");
  EXPECT_EQ(proxy->SavePassword.str(), u"NO");

  const auto device = zlv::TheDeviceSettings().Current();
  EXPECT_EQ(device->FireWall.str(), u"NO");
  EXPECT_EQ(device->UsbStorage.str(), u"NO");
  EXPECT_EQ(device->WLAN.str(), u"NO");

  // A machine the shipped figures were not made for: its identity is taken
  // and its figures come from the processor's family (a desktop Core 2 Duo:
  // 100.8 W maximum, 47.87 W idle) into the automatic file; the shipped
  // manual file stays as it was.
  zlv::PowerCalSettings figures = zlv::LivePowerCalSettings().Get();
  EXPECT_EQ(figures.Processor_Type.str(), u"Intel(R) Core(TM)2 Duo CPU E8400 @ 3.00GHz");
  EXPECT_EQ(figures.System_Manufacturer.str(), u"Fabrikam");
  EXPECT_EQ(figures.System_Model.str(), u"Desk 7");
  // 100.8 * 0.7 is 70.56 W and 47.87 * 0.8 is 38.296 W: the family's figures are scaled before
  // they are stored.
  EXPECT_NEAR(figures.CPUMaxPower, 100.8 * 0.7, 1e-4);
  EXPECT_NEAR(figures.CPUIdlePower, 47.87 * 0.8, 1e-4);
  EXPECT_EQ(figures.System_Type.str(), u"Branded");
  const std::string autoWritten = machine.ReadInstallFile("conf/PowerCalculations/AutoPowerCalSet.xml");
  EXPECT_NE(autoWritten.find("<System_Model>Desk 7</System_Model>"), std::string::npos);
  // The file holds the maximum with two decimals, the same 70.56 as in memory.
  EXPECT_NE(autoWritten.find("<CPUMaxPower>70.56</CPUMaxPower>"), std::string::npos);
  const std::string manualFile = machine.ReadInstallFile("conf/PowerCalculations/ManualPowerCalSet.xml");
  EXPECT_NE(manualFile.find("<CPUMaxPower>0.00</CPUMaxPower>"), std::string::npos);
  EXPECT_EQ(manualFile.find("Desk 7"), std::string::npos);

  // The finished day is closed with the energy of ZLVSaving.txt alone.
  EXPECT_EQ(machine.ReadInstallFile("dat/ZLVEvents03012026.txt"),
            closingDay + "\r\nPwrcon # 1.500\r\nPwrsav # 0.250");
  // Its energy is now in the day's file; if it stayed, a later start could count it a second time.
  EXPECT_FALSE(machine.InstallFileExists("conf/ZLVSaving.txt"));
  EXPECT_TRUE(LogHas("I InfoS:LPU 2026/03/01"));
  // Closing the day only marks the report as due. Sending it is left to the ten-minute work, which
  // tries until a send succeeds.
  EXPECT_EQ(zlv::TheEnergyState().SavingsReportDue.load(), 1);
  // The totals have moved on to 2 March, which keeps the next start from closing 1 March again.
  EXPECT_EQ(zlv::CurrentPersistedTotals().CurrentDay, (zlv::DayDate{2, 3, 2026}));

  // The next start finds the figures fitting the machine and leaves the file.
  ResetAll();
  // ResetAll drops the fake clock and the changed routines, so both are put in place again before
  // the second run.
  zlv::SetAgentClock(&clock);
  zlv::TheWorkerRoutines().IdletimeTracking = nullptr;
  zlv::TheWorkerRoutines().Eventsendingthread = nullptr;
  ASSERT_TRUE(zlv::RunStartup("ZELVANEDEBUG"));
  StopWorkers();
  figures = zlv::LivePowerCalSettings().Get();
  EXPECT_NEAR(figures.CPUMaxPower, 70.56, 1e-4);
  EXPECT_EQ(figures.System_Type.str(), u"Branded");
  // Byte for byte the same as after the first run: figures that fit the machine are neither worked
  // out nor written again.
  EXPECT_EQ(machine.ReadInstallFile("conf/PowerCalculations/AutoPowerCalSet.xml"), autoWritten);
  // The day closed once is not closed again.
  EXPECT_EQ(machine.ReadInstallFile("dat/ZLVEvents03012026.txt"),
            closingDay + "\r\nPwrcon # 1.500\r\nPwrsav # 0.250");
}

}  // namespace
