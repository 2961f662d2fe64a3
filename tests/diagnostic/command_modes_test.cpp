// The program's modes: "Kill" against real child processes of this and of
// another machine folder, and the "User" session actions against the
// emulated machine's registry, display and journal.

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "diagnostic/command_line.h"
#include "diagnostic/diagnostic_fixture.h"
#include "diagnostic/process_snapshot.h"
#include "platform/display.h"
#include "diagnostic/session_actions.h"
#include "platform/journal.h"
#include "support/stepping_clock.h"

// Runs the diagnostic program's Kill and User modes inside the test process, mostly through
// DiagnosticCommandLine, and checks what they leave behind. The Kill tests spawn copies of
// /bin/sleep under chosen image names, each tied to a machine folder by its environment, and then
// ask the kernel which children still live. The KillModeTable tests swap in a fake process table,
// where unreadable or foreign entries can be set up and the ends asked for are recorded. The User
// tests run an action and read the result back from the emulated registry, journal, display state
// and recorded sleeps.
extern char** environ;

namespace {

using testing_support::TempDir;
using testing_support::TestMachine;
namespace diag = zlv::diagnostic;

// ---------------------------------------------------------------------------
// Kill

// A long sleeper under the image name `image`, started for `machineFolder`.
class Sleeper {
 public:
  // The child gets a freshly built environment instead of the test's own, so the only machine
  // folder it can report is the one passed in.
  Sleeper(const std::filesystem::path& program, const std::filesystem::path& machineFolder) {
    std::vector<std::string> env = {"ZELVANE_MACHINE=" + machineFolder.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // The pointers lead into the strings held by env, so env must be complete before this loop and
    // stay alive until the spawn returns.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::string seconds = "600";
    // The sleep lasts ten minutes, so a child that ends during a test was ended by somebody; the
    // destructor clears up the rest.
    char* argv[] = {path.data(), seconds.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }
  ~Sleeper() {
    // Once the child is reaped its pid may belong to another process, so it must not be signalled
    // again. The pid check matters too: kill with -1 would reach every process the user may
    // signal.
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Whether it was ended, waiting a little for a signal on its way.
  bool Ended() {
    // At most 200 polls 5 ms apart, about one second. The loop leaves at once when an earlier call
    // has already reaped the child.
    for (int i = 0; i < 200 && !ended_; ++i) {
      int status = 0;
      // A successful waitpid reaps the child and works only once, so the result has to be
      // remembered in ended_.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ended_;
  }
  // A single look without waiting: a signal still on its way counts as running. Like Ended, it
  // reaps the child and records that.
  bool Running() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }

 private:
  pid_t pid_ = -1;
  // Set once the child has been reaped; from then on pid_ must not be used for signals or waits.
  bool ended_ = false;
};

// Runs Kill on real processes. The folders are fixture members and the sleepers are locals of the
// test bodies, so the sleepers are gone before their program folder is.
class KillMode : public ::testing::Test {
 protected:
  KillMode() {
    // The image name comes from the file name, so one system binary serves as two different
    // programs.
    for (const char* name : {"Victim.exe", "Bystander.exe"})
      std::filesystem::copy_file("/bin/sleep", programs_.path() / name);
    context_.out = &out_;
  }
  std::filesystem::path Program(const char* name) const { return programs_.path() / name; }
  // The process as the machine's process list gives it.
  static platform::ProcessEntry Entry(std::uint32_t pid) {
    // Takes a new list on each call, since a child's details change while it starts. A pid that is
    // not listed gives a value-initialized entry.
    for (const auto& entry : platform::CreateLinuxProcesses()->List())
      if (entry.pid == pid) return entry;
    return {};
  }
  // Waits until the sleeper runs its own program (its exec is done).
  void Started(Sleeper& s) const {
    // Up to 400 polls 5 ms apart, about two seconds. Both conditions must hold, because Kill picks
    // its target by image name and by machine folder.
    for (int i = 0; i < 400; ++i) {
      const std::string path = platform::ProcessImagePath(s.pid());
      // The environment of the new program is readable a moment after its path.
      if (path.starts_with(programs_.path().string()) && !platform::MachineFolderOf(Entry(s.pid())).empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Records a failure without ending the test, so the later checks still run.
    ADD_FAILURE() << "the sleeper did not start";
  }

  TestMachine machine_;
  TempDir other_;
  TempDir programs_;
  std::ostringstream out_;
  diag::DiagnosticContext context_;
};

TEST_F(KillMode, ends_the_named_program_of_this_machine_only) {
  // Another machine's and another program's processes come first in the list.
  Sleeper theirs(Program("Victim.exe"), other_.path());
  Sleeper bystander(Program("Bystander.exe"), machine_.machine());
  Sleeper ours(Program("Victim.exe"), machine_.machine());
  for (Sleeper* s : {&ours, &theirs, &bystander}) Started(*s);
  // Proves the setup first: if the two Victim.exe processes did not differ in their machine, the
  // kill below would show nothing about that check.
  ASSERT_TRUE(platform::OnThisMachine(Entry(ours.pid())));
  ASSERT_FALSE(platform::OnThisMachine(Entry(theirs.pid())));

  // The name is given in another case than the file's, so this also covers matching without regard
  // to case.
  EXPECT_EQ(diag::DiagnosticCommandLine({"Kill", "victim.EXE"}, context_), 0);
  // This wait comes before the two Running checks, which look only once, so a signal wrongly sent
  // to the others has had time to arrive.
  EXPECT_TRUE(ours.Ended());
  EXPECT_TRUE(theirs.Running()) << "another machine folder's program";
  EXPECT_TRUE(bystander.Running()) << "another program";
  const auto journal = platform::ReadJournal();
  // The journal names the image as the process list spells it, not as the command line did.
  EXPECT_NE(std::find(journal.begin(), journal.end(), "process: end " + std::to_string(ours.pid()) + " Victim.exe"),
            journal.end());
}

TEST_F(KillMode, the_word_in_any_case_ends_one_process_a_run) {
  Sleeper first(Program("Victim.exe"), machine_.machine());
  Sleeper second(Program("Victim.exe"), machine_.machine());
  Sleeper third(Program("Victim.exe"), machine_.machine());
  for (Sleeper* s : {&first, &second, &third}) Started(*s);
  // Each call also reaps the children that have ended, so the count can only go down.
  auto running = [&] { return int(first.Running()) + int(second.Running()) + int(third.Running()); };
  int expected = 3;
  // Three equal victims and three spellings of the word: the count must go 3, 2, 1, 0, one step a
  // run.
  for (const char* word : {"kill", "KILL", "Kill"}) {
    diag::DiagnosticCommandLine({word, "Victim.exe"}, context_);
    --expected;
    // Waits up to about a second for the signal to take effect. A count already below the expected
    // one never matches, so it fails after the full wait.
    for (int i = 0; i < 200 && running() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(running(), expected) << word;
  }
}

TEST_F(KillMode, without_a_name_ends_nothing) {
  Sleeper victim(Program("Victim.exe"), machine_.machine());
  Started(victim);
  diag::DiagnosticCommandLine({"Kill"}, context_);
  // An empty name is a separate case from a missing one: it must not match a process either.
  diag::DiagnosticCommandLine({"Kill", ""}, context_);
  EXPECT_TRUE(victim.Running());
}

TEST(KillModeTable, checks_the_machine_before_ending_and_prints_a_failed_end) {
  TestMachine machine;
  testing_support::FakeProcessTable processes;
  // All three entries share one name, so only the machine check can tell them apart, and the one
  // to end is added last.
  const std::uint32_t theirs = processes.AddOn("Victim.exe", machine.root() / "other-machine");
  const std::uint32_t unknown = processes.AddOn("Victim.exe", {});  // its environment cannot be read
  const std::uint32_t ours = processes.Add("Victim.exe");
  std::ostringstream out;
  diag::DiagnosticContext context;
  context.processes = &processes;
  context.out = &out;
  // The name's case differs from the table's, yet the recorded end below carries the table's
  // spelling.
  diag::KillProcessByName(context, "VICTIM.exe");
  const auto ends = processes.Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].first, ours);
  EXPECT_EQ(ends[0].second, "Victim.exe") << "the end checks the image it was found under";
  // A process that cannot be ended: its error is printed and the search goes on.
  processes.Remove(ours);
  // Built by hand with this machine's folder, so the name and machine checks pass and the end
  // itself is what fails: the table holds no pid 4242.
  platform::ProcessEntry gone{4242, "Victim.exe", 0, platform::ThisMachineFolder()};
  EXPECT_FALSE(diag::KillProcessIfNamed(context, gone, "Victim.exe"));
  // The stream is shared with the search above, so the exact match also shows that the successful
  // kill printed nothing. The error is the bare number, without a line break.
  EXPECT_EQ(out.str(), std::to_string(platform::kErrorInvalidParameter));
  (void)theirs;
  (void)unknown;
}

// Adds two processes of one name, another user's first and user 0's second, and looks at which is
// ended. For Victim.exe the first match goes; for ZelvaneAgentSe.exe the first is skipped and the
// second goes. The oddly cased service name shows that this rule ignores case as well.
TEST(KillModeTable, another_users_program_under_the_agents_name_is_passed_over) {
  TestMachine machine;
  constexpr std::uint32_t kOtherUser = 65534;
  struct Case {
    const char* name;
    bool othersEnded;  // another user's process under that name is ended
  };
  const std::vector<Case> cases = {
      {"ZelvaneAgentSe.exe", false},
      {"zelvaneservice.EXE", false},
      {"ZelvaneUserInteract.exe", true},  // runs as its session's user
      {"Victim.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FakeProcessTable table;
    const std::uint32_t decoy = table.Add(c.name, kOtherUser);  // listed first
    const std::uint32_t real = table.Add(c.name, 0);
    std::ostringstream out;
    diag::DiagnosticContext context;
    context.processes = &table;
    context.out = &out;
    diag::KillProcessByName(context, c.name);
    const auto ends = table.Ends();
    // Both entries match by name, but a run ends just one.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].first, c.othersEnded ? decoy : real);
  }
}

// ---------------------------------------------------------------------------
// User

class UserMode : public ::testing::Test {
 protected:
  UserMode() {
    context_.clock = &clock_;
    context_.out = &out_;
  }
  std::vector<std::string> Journal() const { return platform::ReadJournal(); }
  // Returns 0 both for a stored 0 and for a missing value, so callers must look at present to tell
  // them apart.
  static std::uint32_t RegistryTools(bool& present) {
    platform::RegKey key;
    std::uint32_t value = 0;
    present = platform::RegOpenKey(platform::Hive::kCurrentUser, diag::kSystemPoliciesKey, platform::RegAccess::kRead,
                                   key) == platform::kErrorSuccess &&
              platform::RegQueryDword(key, "DisableRegistryTools", value) == platform::kErrorSuccess;
    return value;
  }

  TestMachine machine_;
  testing_support::SteppingClock clock_;
  std::ostringstream out_;
  diag::DiagnosticContext context_;
};

TEST_F(UserMode, log_off_goes_to_the_session_journal_only_when_an_argument_says_User) {
  // The whole line is compared, so the user name and the word forced are part of the expectation.
  const std::string logoff = "session: logoff " + platform::ProcessUserName() + " forced";
  struct Case {
    std::vector<std::string> arguments;
    bool logsOff;
  };
  // The word is searched for inside the argument, which is why ForUserX counts while user does
  // not.
  const Case cases[] = {
      {{"7"}, false},
      {{"7", "user"}, false},  // the word is case-sensitive
      {{"abc", "User"}, false},  // not a number: action 0
      {{"7", "ForUserX"}, true},
      {{"7", "User"}, true},
  };
  for (const Case& c : cases) {
    // The journal outlives a single run, so it is emptied to keep one case's log-off from being
    // counted in the next.
    std::filesystem::remove(machine_.machine() / "journal.log");
    diag::DiagnosticCommandLine(c.arguments, context_);
    const auto journal = Journal();
    EXPECT_EQ(std::find(journal.begin(), journal.end(), logoff) != journal.end(), c.logsOff)
        << c.arguments[0] << " " << (c.arguments.size() > 1 ? c.arguments[1] : "");
    // Even a run that logs off writes nothing besides that one line.
    EXPECT_LE(journal.size(), 1u);
  }
}

TEST_F(UserMode, lock_and_monitor_off_act_on_the_emulated_session_and_display) {
  diag::DiagnosticCommandLine({"3", "User"}, context_);
  // The order matters: the session is locked before the monitor is switched off.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"session: lock workstation",
                                                 "display: broadcast monitor off (timeout 1000 ms)"}));
  // The pause is asked of the injected clock, so it can be checked exactly: one sleep of 100 ms.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)}));
  std::vector<platform::DevicePowerState> states;
  ASSERT_TRUE(platform::CreateDisplay()->MonitorPowerStates(states));
  EXPECT_EQ(states, (std::vector<platform::DevicePowerState>{platform::DevicePowerState::kD3}));

  std::filesystem::remove(machine_.machine() / "journal.log");
  // Action 4 locks only; the exact comparison rules out a display broadcast.
  diag::DiagnosticCommandLine({"4", "User"}, context_);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"session: lock workstation"}));
}

TEST_F(UserMode, registry_tools_switch) {
  struct Case {
    int action;
    std::optional<std::uint32_t> before;  // none: the value is absent
    bool keyExists;
    std::uint32_t after;
  };
  // Action 1 aims at 0 and action 2 at 1. A stored 0 or 1 or a missing value ends at the target, a
  // missing key is created, and any other number, here 5, is left as it was.
  const Case cases[] = {
      {1, 1, true, 0}, {1, 0, true, 0}, {1, std::nullopt, true, 0}, {1, 5, true, 5}, {1, std::nullopt, false, 0},
      {2, 0, true, 1}, {2, 1, true, 1}, {2, std::nullopt, true, 1}, {2, 5, true, 5}, {2, std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    // A new machine for each case, so a key made in one case does not exist in the next.
    TestMachine machine;
    if (c.keyExists) {
      platform::RegKey key;
      ASSERT_EQ(platform::RegCreateKey(platform::Hive::kCurrentUser, diag::kSystemPoliciesKey,
                                       platform::RegAccess::kAll, key),
                platform::kErrorSuccess);
      if (c.before) platform::RegSetDword(key, "DisableRegistryTools", *c.before);
    }
    // Called directly, without the command line, so no User argument is needed.
    diag::RunSessionAction(c.action, clock_);
    bool present = false;
    // The 99 in the message stands for an absent value.
    EXPECT_EQ(RegistryTools(present), c.after) << c.action << " " << c.before.value_or(99) << " " << c.keyExists;
    EXPECT_TRUE(present);
    if (!c.keyExists) {
      // A key made for the switch is volatile: a restart of the machine drops it.
      platform::RegDropVolatileKeys();
      // Called only for present; the returned number is of no interest here.
      RegistryTools(present);
      EXPECT_FALSE(present) << c.action;
    }
  }
}

TEST_F(UserMode, screen_saver_switch_sets_both_desktop_keys) {
  // Both keys are created beforehand, the current user's and the default user's, because the test
  // is about the value written into them.
  for (const auto& [hive, path] : {std::pair{platform::Hive::kCurrentUser, diag::kDesktopKey},
                                   std::pair{platform::Hive::kUsers, diag::kDefaultDesktopKey}}) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(hive, path, platform::RegAccess::kAll, key), platform::kErrorSuccess);
  }
  // Action 5 runs first, so action 6 has to overwrite an existing "0" with "1" in both keys. The
  // value is a string, not a number.
  for (const auto& [action, expected] : {std::pair{5, u"0"}, std::pair{6, u"1"}}) {
    diag::DiagnosticCommandLine({std::to_string(action), "User"}, context_);
    for (const auto& [hive, path] : {std::pair{platform::Hive::kCurrentUser, diag::kDesktopKey},
                                     std::pair{platform::Hive::kUsers, diag::kDefaultDesktopKey}}) {
      platform::RegKey key;
      ASSERT_EQ(platform::RegOpenKey(hive, path, platform::RegAccess::kRead, key), platform::kErrorSuccess);
      std::u16string value;
      ASSERT_EQ(platform::RegQueryString(key, "ScreenSaveActive", value, 64), platform::kErrorSuccess);
      EXPECT_EQ(value, expected) << action << " " << path;
    }
  }
  // Unlike locking or logging off, neither switch leaves a journal entry.
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
