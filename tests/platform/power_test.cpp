/*
 * Exercises the emulated power facility against a test machine folder and a clock that is moved by
 * hand, so suspends of an hour take no real time. Scripts and fault switches set up an outcome, a
 * power manager call consumes it, and the effect is read back from the return value, the clock and
 * the journal. Power settings are written through one store and read through a second to show that
 * they persist. The shutdown tests hand EndMachinePrograms its services, process list and signal
 * function, first with a fake process table and then with real child processes.
 */
#include "platform/power.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "support/fake_process_list.h"
#include "support/stepping_clock.h"
#include "support/test_child.h"
#include "support/test_env.h"

namespace {

// Gives each test its own machine and clock. The power manager is created inside the tests,
// because some of them must write scripts, tasks or the identity first.
class PowerFacility : public ::testing::Test {
 protected:
  // The fault switches outlive a test, so they are cleared here, which also runs after a failed
  // ASSERT; otherwise a switch set by one test would make later ones fail.
  ~PowerFacility() override { platform::PowerFaultSwitches().Clear(); }
  // Reads the journal anew on each call and looks for a whole line that matches exactly. It says
  // nothing about order or number, so tests that care about those read the journal themselves.
  bool JournalHas(const std::string& line) const {
    const auto lines = platform::ReadJournal();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testing_support::TestMachine machine_;
  // Suspends move its tick count, and it keeps a list of the sleeps asked of it, which the
  // shutdown test counts.
  testing_support::SteppingClock clock_;
};

TEST_F(PowerFacility, suspends_follow_their_script_and_the_clock_runs_through_them) {
  // Scripted suspends queue up and are used in order, one for each SetSuspendState: first a
  // failure, then a length in seconds.
  ASSERT_TRUE(platform::ScriptSuspend("fail"));
  ASSERT_TRUE(platform::ScriptSuspend("120"));
  auto power = platform::CreatePowerManager(clock_);
  const std::uint64_t start = clock_.TickCount64();

  EXPECT_FALSE(power->SetSuspendState(false, false, false));
  EXPECT_EQ(power->LastError(), platform::kPowerErrorGenFailure);
  EXPECT_TRUE(JournalHas("power: stand-by failed"));
  // A failed suspend takes no time; the clock must not move.
  EXPECT_EQ(clock_.TickCount64(), start);

  // The first argument picks hibernate over stand-by, as the journal lines show.
  EXPECT_TRUE(power->SetSuspendState(true, false, false));
  EXPECT_TRUE(JournalHas("power: hibernate for 120 s"));
  EXPECT_TRUE(JournalHas("power: resume from hibernate"));
  EXPECT_EQ(clock_.TickCount64(), start + 120'000);

  // The script is used up: the default length.
  EXPECT_TRUE(power->SetSuspendState(false, false, false));
  // 120 s from the script plus a default of 60 s makes 180'000 ms since the start.
  EXPECT_EQ(clock_.TickCount64(), start + 180'000);
}

TEST_F(PowerFacility, a_task_that_may_wake_the_machine_ends_a_suspend_at_its_time) {
  // The wall clock is set 10 min 30 s before the trigger, so that the task lies well inside a
  // suspend of 3600 s.
  clock_.fake.SetLocalTime(testing_support::MakeTime(2026, 12, 14, 18, 0, 0));
  platform::TaskDefinition task;
  task.name = "Wake";
  task.wakeToRun = true;
  platform::TaskTrigger trigger;
  trigger.kind = platform::TriggerKind::kTime;
  trigger.startBoundary = "2026-12-14T18:10:30";
  task.triggers.push_back(trigger);
  ASSERT_EQ(platform::RegisterTask(task, platform::TaskRegistration::kCreateOrUpdate), 0);
  auto power = platform::CreatePowerManager(clock_);
  const std::uint64_t start = clock_.TickCount64();

  // Wake events off: the suspend runs its whole length past the task's time.
  ASSERT_TRUE(platform::ScriptSuspend("3600"));
  // The third argument turns wake events off.
  EXPECT_TRUE(power->SetSuspendState(false, false, true));
  EXPECT_EQ(clock_.TickCount64(), start + 3'600'000);

  // The task's time has passed now; a new one ten minutes on ends the next suspend.
  clock_.fake.SetLocalTime(testing_support::MakeTime(2026, 12, 14, 18, 0, 0));
  ASSERT_TRUE(platform::ScriptSuspend("3600"));
  // Taken after the wall clock was set back, so the difference below measures the suspend alone.
  const std::uint64_t second = clock_.TickCount64();
  EXPECT_TRUE(power->SetSuspendState(false, false, false));
  // The trigger at 18:10:30 is 630 s after 18:00:00, earlier than the scripted 3600 s, so the
  // suspend ends after 630'000 ms.
  EXPECT_EQ(clock_.TickCount64(), second + 630'000);
  EXPECT_TRUE(JournalHas("power: woken by a task at 2026-12-14 18:10:30"));
  // The wall clock has to move along with the tick count, or a scheduler would find the task not
  // yet due after the wake.
  EXPECT_EQ(clock_.fake.Now(), testing_support::MakeTime(2026, 12, 14, 18, 10, 30));

  // A suspend that ends before the task's time is not shortened.
  clock_.fake.SetLocalTime(testing_support::MakeTime(2026, 12, 14, 18, 0, 0));
  ASSERT_TRUE(platform::ScriptSuspend("60"));
  const std::uint64_t third = clock_.TickCount64();
  EXPECT_TRUE(power->SetSuspendState(true, false, false));
  // The shorter of the two lengths wins: 60 s scripted against 630 s to the task.
  EXPECT_EQ(clock_.TickCount64(), third + 60'000);
}

TEST_F(PowerFacility, shutdowns_and_command_lines_are_recorded_never_run) {
  auto power = platform::CreatePowerManager(clock_);
  EXPECT_TRUE(power->ExitWindows(platform::ExitKind::kReboot, true, 0x80040000u));
  // The reason is written as eight hexadecimal digits.
  EXPECT_TRUE(JournalHas("power: restart forced reason 0x80040000"));
  EXPECT_EQ(power->RunCommandLine("powercfg hibernate on"), 0);
  EXPECT_TRUE(JournalHas("power: command line \"powercfg hibernate on\" recorded, not run"));
  platform::PowerFaultSwitches().exitWindows = 1;
  EXPECT_FALSE(power->ExitWindows(platform::ExitKind::kShutdown, true, 0));
  // A refused shutdown must leave no record. The kind and reason differ from the restart above, so
  // that earlier line cannot match here.
  EXPECT_FALSE(JournalHas("power: shutdown forced reason 0x00000000"));
  // A missing script only makes the start fail.
  EXPECT_FALSE(power->ShellOpenHidden(machine_.install() / "bin" / "Zelvane_Poweroff.bat"));
}

// Switching hibernation to the state it is in changes nothing on the
// machine: only a change is journalled, whatever the spelling; any other
// command line is journalled each time.
TEST_F(PowerFacility, a_hibernation_switch_is_journalled_only_when_it_changes_the_machine) {
  auto power = platform::CreatePowerManager(clock_);
  struct Step {
    const char* line;
    bool journalled;
  };
  // The steps build on each other. The switch back on after an off is journalled although the same
  // text was journalled before, so the comparison is with the current state and not with earlier
  // lines. The word maybe names no state, so it counts as an ordinary command line and is recorded
  // twice.
  const std::vector<Step> steps = {
      {"powercfg hibernate on", true},   {"powercfg hibernate on", false}, {"POWERCFG /hibernate ON", false},
      {"powercfg -h off", true},         {"powercfg /h off", false},       {"powercfg hibernate on", true},
      {"powercfg hibernate maybe", true}, {"powercfg hibernate maybe", true},
  };
  std::size_t lines = platform::ReadJournal().size();
  for (const Step& s : steps) {
    EXPECT_EQ(power->RunCommandLine(s.line), 0) << s.line;
    const std::vector<std::string> journal = platform::ReadJournal();
    EXPECT_EQ(journal.size(), lines + (s.journalled ? 1 : 0)) << s.line;
    if (s.journalled && !journal.empty()) {
      // The record keeps the spelling of the caller, even where the spelling is ignored to decide
      // whether anything changes.
      EXPECT_EQ(journal.back(), "power: command line \"" + std::string(s.line) + "\" recorded, not run");
    }
    // Taken anew after each step, so one wrong step does not make the following ones fail too.
    lines = journal.size();
  }
}

TEST_F(PowerFacility, capabilities_come_from_os_xml_and_can_fail_or_be_missing) {
  platform::OsIdentity identity;
  identity.power.HiberFilePresent = 0;
  identity.power.SystemBatteriesPresent = 1;
  // Written before the manager is created, so the values are in place whenever it reads them.
  ASSERT_TRUE(platform::WriteOsIdentity(identity));
  auto power = platform::CreatePowerManager(clock_);
  platform::SystemPowerCapabilities capabilities;
  bool found = false;
  ASSERT_TRUE(power->GetPwrCapabilities(capabilities, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(capabilities.HiberFilePresent, 0);
  EXPECT_EQ(capabilities.SystemBatteriesPresent, 1);
  platform::PowerFaultSwitches().capabilitiesMissing = 1;
  EXPECT_FALSE(power->GetPwrCapabilities(capabilities, found));
  // The flag was true from the call before, so this shows that the failing call resets it.
  EXPECT_FALSE(found);
}

TEST_F(PowerFacility, the_settings_store_keeps_both_generations_across_loads) {
  // Starts as nonzero, so the zero below proves that a successful load writes it.
  std::uint32_t error = 1;
  {
    // This store lives in its own block, so it is released and destroyed before the second load;
    // what that one finds must come from storage and not from a shared object.
    auto store = platform::LoadPowerSettingsStore(error);
    ASSERT_TRUE(store);
    EXPECT_EQ(error, 0u);
    // A fresh machine.
    std::uint32_t index = 7;
    ASSERT_TRUE(store->GetActivePwrScheme(index));
    EXPECT_EQ(index, 0u);
    platform::GlobalPowerPolicy global;
    platform::PowerPolicy policy;
    ASSERT_TRUE(store->GetCurrentPowerPolicies(global, policy));
    EXPECT_EQ(policy.VideoTimeoutAc, 600u);
    policy.VideoTimeoutAc = 0;
    policy.DozeS4TimeoutDc = 5400;
    // Stores the policy under number 2 and makes that scheme the active one in a single call.
    ASSERT_TRUE(store->SetActivePwrScheme(2, global, policy));

    std::string scheme;
    ASSERT_EQ(store->PowerGetActiveScheme(scheme), 0u);
    // The two generations keep separate active schemes: choosing number 2 above does not show up
    // in the scheme named by GUID.
    EXPECT_EQ(scheme, platform::kGuidBalancedScheme);
    // Changes the value for battery use alone; the one for mains is checked after the reload to
    // show that the two are kept apart.
    ASSERT_EQ(store->PowerWriteDCValueIndex(scheme, platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, 77), 0u);
    ASSERT_EQ(store->PowerSetActiveScheme(scheme), 0u);
    EXPECT_TRUE(store->Release());
  }
  auto store = platform::LoadPowerSettingsStore(error);
  std::uint32_t index = 0;
  ASSERT_TRUE(store->GetActivePwrScheme(index));
  EXPECT_EQ(index, 2u);
  platform::PowerPolicy policy;
  ASSERT_TRUE(store->ReadPwrScheme(2, policy));
  EXPECT_EQ(policy.VideoTimeoutAc, 0u);
  EXPECT_EQ(policy.DozeS4TimeoutDc, 5400u);
  std::uint32_t value = 0;
  ASSERT_EQ(store->PowerReadDCValueIndex(platform::kGuidBalancedScheme, platform::kGuidDiskSubgroup,
                                         platform::kGuidDiskPowerdown, value),
            0u);
  EXPECT_EQ(value, 77u);
  ASSERT_EQ(store->PowerReadACValueIndex(platform::kGuidBalancedScheme, platform::kGuidDiskSubgroup,
                                         platform::kGuidDiskPowerdown, value),
            0u);
  EXPECT_EQ(value, 1200u);  // untouched: the fresh machine's
  EXPECT_TRUE(JournalHas(std::string("power: scheme ") + std::string(platform::kGuidBalancedScheme) + " active"));

  // Makes the load itself fail: the result is then empty and the error code says why.
  platform::PowerFaultSwitches().loadLibrary = 1;
  EXPECT_FALSE(platform::LoadPowerSettingsStore(error));
  EXPECT_EQ(error, platform::kPowerErrorModuleNotFound);
}

TEST_F(PowerFacility, a_machine_shutdown_tells_the_services_first_then_ends_the_machines_programs) {
  testing_support::FakeProcessTable table;
  const std::uint32_t service = table.Add("ZelvaneService.exe");
  const std::uint32_t agent = table.Add("ZelvaneAgentSe.exe");
  // Has the same image name but belongs to another machine folder, so a choice made by name alone
  // would wrongly signal it.
  const std::uint32_t other = table.AddOn("ZelvaneAgentSe.exe", "/elsewhere/machine");
  std::vector<std::pair<std::uint32_t, int>> sent;
  platform::MachinePrograms programs;
  // Goes on naming the service after it has left the table, so in the second run its end has to be
  // seen through the process list.
  programs.services = [&] { return std::vector<std::uint32_t>{service}; };
  programs.processes = &table;
  // Moves the clock but leaves the service in the table, so it looks as if it ignored the signal.
  programs.send = [&](std::uint32_t pid, int signal) {
    sent.emplace_back(pid, signal);
    // The service takes a few seconds to stop the agent in order and end.
    if (pid == service) clock_.fake.Advance(std::chrono::seconds(3));
  };
  // A service that has not ended after its SHUTDOWN is waited for, at most kServiceShutdownWait.
  platform::EndMachinePrograms(clock_, programs);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (std::pair<std::uint32_t, int>{service, SIGTERM}));
  // The 3 s spent while sending are not taken off the wait: 17 s would have given 34 sleeps.
  EXPECT_EQ(clock_.Sleeps().size(), 40u);  // 20 s in half seconds: the service never ended
  EXPECT_EQ(sent[1].first, service);       // then every program of this machine
  EXPECT_EQ(sent[2].first, agent);
  for (const auto& [pid, signal] : sent) EXPECT_NE(pid, other);

  // A service that ends at once is not waited for.
  sent.clear();
  // The process is gone before the signal function returns, so the first look finds it ended.
  programs.send = [&](std::uint32_t pid, int signal) {
    sent.emplace_back(pid, signal);
    if (pid == service) table.Remove(service);
  };
  // The list of sleeps still holds those of the first run, so the comparison is with its present
  // size.
  const std::size_t sleeps = clock_.Sleeps().size();
  platform::EndMachinePrograms(clock_, programs);
  EXPECT_EQ(clock_.Sleeps().size(), sleeps);
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, int>>{{service, SIGTERM}, {agent, SIGTERM}}));
}

// A sleeper started in `folder` with exactly `environment`, once it runs
// /bin/sleep (before that its environment is still ours); -1 when it did not
// get there within two minutes.
pid_t StartSleeperIn(const std::filesystem::path& folder, std::vector<std::string> environment) {
  // The pointers refer into the strings of the by-value parameter, which therefore must not change
  // until execve has copied them. The list ends in a null pointer, as execve requires.
  std::vector<char*> env;
  for (std::string& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  char program[] = "/bin/sleep";
  char seconds[] = "300";
  char* argv[] = {program, seconds, nullptr};
  // Read before the fork, since getpid in the child would give the child's own number.
  const pid_t test = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing_support::EndWithTest(test);
    // A relative machine folder in the environment is resolved against the working folder, so this
    // has to succeed before the program starts.
    if (::chdir(folder.c_str()) != 0) ::_exit(2);
    ::execve(program, argv, env.data());
    ::_exit(3);
  }
  // The image path of a running process has its links resolved, and /bin/sleep may be reached
  // through one.
  const auto sleep = std::filesystem::canonical("/bin/sleep");
  // 24'000 rounds of 5 ms are the two minutes.
  for (int i = 0; i < 24'000; ++i) {
    if (platform::ProcessImagePath(static_cast<std::uint32_t>(pid)) == sleep) return pid;
    ::usleep(5'000);
  }
  return -1;
}

// Only what names the machine folder in its own environment is the
// machine's: a shell or program whose working folder holds the machine
// folder is the host's and survives the emulated shutdown.
TEST_F(PowerFacility, a_machine_shutdown_ends_only_processes_whose_environment_names_the_machine_folder) {
  const std::filesystem::path beside = machine_.root();  // holds the folder "machine"
  struct Child {
    const char* what;
    std::vector<std::string> environment;
    bool ended;
    pid_t pid = -1;
  };
  // The relative entry works because the children start in the folder that holds the machine
  // folder, so machine leads to it. The full entry ends in a separator, which must not matter when
  // folders are compared.
  std::vector<Child> children = {
      {"a bystander without the variable", {"PATH=/usr/bin:/bin"}, false},
      {"a bystander with the variable empty", {"ZELVANE_MACHINE=", "PATH=/usr/bin:/bin"}, false},
      {"another machine folder", {"ZELVANE_MACHINE=" + (beside / "other").string()}, false},
      {"the machine's, named relative to its working folder", {"ZELVANE_MACHINE=machine"}, true},
      {"the machine's, named in full", {"ZELVANE_MACHINE=" + machine_.machine().string() + "/"}, true},
  };
  for (Child& child : children) {
    child.pid = StartSleeperIn(beside, child.environment);
    ASSERT_GT(child.pid, 0) << child.what;
  }
  const auto processes = platform::CreateLinuxProcesses();
  platform::MachinePrograms programs;
  // With no services there is nothing to tell first, so the children are found through the process
  // list alone.
  programs.services = [] { return std::vector<std::uint32_t>{}; };
  programs.processes = processes.get();
  // Signals reach only the children of this test; whatever else of the host
  // would have been signalled is recorded.
  std::vector<std::uint32_t> signalled;
  programs.send = [&](std::uint32_t pid, int signal) {
    signalled.push_back(pid);
    for (const Child& child : children)
      if (static_cast<std::uint32_t>(child.pid) == pid) ::kill(child.pid, signal);
  };
  platform::EndMachinePrograms(clock_, programs);
  for (Child& child : children) {
    const bool wasSignalled =
        std::find(signalled.begin(), signalled.end(), static_cast<std::uint32_t>(child.pid)) != signalled.end();
    // Being chosen for a signal is checked apart from the end of the process, so a wrong choice
    // shows up by itself.
    EXPECT_EQ(wasSignalled, child.ended) << child.what;
    int status = 0;
    if (child.ended) {
      // The wait may block: a child that missed its signal ends by itself after its 300 s, and the
      // status check below then fails.
      ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << child.what;
    } else {
      // With WNOHANG, 0 means that the child is still running. It is then killed and reaped, so no
      // sleeper is left behind.
      EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << child.what << " did not survive";
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
    }
  }
}

}  // namespace
