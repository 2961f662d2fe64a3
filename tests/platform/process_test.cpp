/*
 * Covers the process layer from both ends: the text rules that turn a Windows command line into
 * host arguments and back, and real children that are started, listed, ended and waited for. Start
 * takes a program, a command line and extra environment entries and fills in a process number;
 * List and End then work by that number and the image name. A child that was ended still has to be
 * waited for before its number stops naming a process. Further tests decide whether a process
 * belongs to the machine folder in use, by comparing canonical folders.
 */
#include "platform/process.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/session.h"
#include "platform/text.h"
#include "support/deadline.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::ReadFileBytes;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

TEST(CommandLine, splits_by_the_windows_rules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> words;
  };
  const std::vector<Case> cases = {
      {.line = u"", .words = {}},
      {.line = u"   ", .words = {}},
      {.line = u"WebCam 1", .words = {u"WebCam", u"1"}},
      {.line = u"WLAN Intel(R) Ethernet  Connection", .words = {u"WLAN", u"Intel(R)", u"Ethernet", u"Connection"}},
      {.line = u"\"C:\\Program Files\\Z\\a.exe\" -x", .words = {u"C:\\Program Files\\Z\\a.exe", u"-x"}},
      // The program word keeps its backslashes, even before a quote.
      {.line = u"\"C:\\dir\\\" next", .words = {u"C:\\dir\\", u"next"}},
      {.line = u"p \"a b\"\t c", .words = {u"p", u"a b", u"c"}},
      {.line = u"p a\\\\b", .words = {u"p", u"a\\\\b"}},           // backslashes not before a quote stay
      {.line = u"p a\\\\\"b c\"", .words = {u"p", u"a\\b c"}},     // 2n: n backslashes, quote groups
      {.line = u"p a\\\"b", .words = {u"p", u"a\"b"}},             // 2n+1: literal quote
      {.line = u"p \"say \"\"hi\"\"\"", .words = {u"p", u"say \"hi\""}},  // "" inside quotes
      {.line = u"p \"\" x", .words = {u"p", u"", u"x"}},           // an empty quoted word counts
      {.line = u"p ab\"c d\"e", .words = {u"p", u"abc de"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << Utf16ToUtf8(c.line);
}

// The first word of the line is dropped when it names the program, ignoring case, folder and a
// missing .exe; otherwise it is kept as an argument. So hwswitch64.exe CD 0 leaves CD and 0, while
// WebCam 1 keeps both words. The given program path takes the first place in either case.
TEST(CommandLine, host_arguments_start_with_the_program_path) {
  const std::filesystem::path program = "/opt/z/bin/HwSwitch64.exe";
  struct Case {
    std::u16string line;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {.line = u"", .args = {"/opt/z/bin/HwSwitch64.exe"}},
      {.line = u"WebCam 1", .args = {"/opt/z/bin/HwSwitch64.exe", "WebCam", "1"}},
      {.line = u"hwswitch64.exe CD 0", .args = {"/opt/z/bin/HwSwitch64.exe", "CD", "0"}},
      {.line = u"HwSwitch64 USB 1", .args = {"/opt/z/bin/HwSwitch64.exe", "USB", "1"}},
      {.line = u"\"C:\\Program Files\\Z\\bin\\HwSwitch64.exe\" WLAN x",
       .args = {"/opt/z/bin/HwSwitch64.exe", "WLAN", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(HostArguments(program, c.line), c.args) << Utf16ToUtf8(c.line);
}

// Both kinds of separator end the folder part. In python3.11 the .11 counts as an extension, so
// nothing is added. The long name must come through whole, whereas the short process name that
// Linux keeps is cut at 15 characters.
TEST(ImageName, is_the_file_name_with_exe_added_when_it_has_no_extension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/lib/firefox/firefox", "firefox.exe"},
      {"/opt/z/bin/ZelvaneAgentSe.exe", "ZelvaneAgentSe.exe"},
      {"C:\\Windows\\explorer.exe", "explorer.exe"},
      {"/usr/bin/python3.11", "python3.11"},
      {"a-very-long-program-name-beyond-fifteen", "a-very-long-program-name-beyond-fifteen.exe"},
      {"", ""},
  };
  for (const auto& [path, image] : cases) EXPECT_EQ(ImageNameOf(path), image) << path;
}

// Starts real host programs inside a fresh machine folder, under names the code under test
// expects.
class RealProcesses : public ::testing::Test {
 protected:
  // A copy of a host program under a Windows name in the install folder.
  std::filesystem::path Install(const char* hostProgram, const char* name) {
    const auto target = machine_.install() / "bin" / name;
    // The image name of a process comes from its file, so a copy of sleep called
    // ZelvaneService.exe is listed under that name. The copy throws when the target exists, so a
    // test can install a name once.
    std::filesystem::copy_file(hostProgram, target);
    return target;
  }
  TestMachine machine_;
  std::unique_ptr<Processes> processes_ = CreateLinuxProcesses();
};

TEST_F(RealProcesses, lists_a_started_child_and_ends_it_only_under_its_own_name) {
  const auto program = Install("/bin/sleep", "ZelvaneService.exe");
  std::uint32_t pid = 0;
  ASSERT_EQ(processes_->Start({.program = program.string(), .commandLine = u"ZelvaneService.exe 300"}, pid),
            kErrorSuccess);

  const auto list = processes_->List();
  // Looked up by number, as other processes on the host may bear the same image name.
  const auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->imageName, "ZelvaneService.exe");
  EXPECT_EQ(it->uid, ::geteuid());

  // A number can be reused by another program, so End demands the matching name; the refused call
  // must leave the child running for the next one.
  EXPECT_EQ(processes_->End(pid, "ZelvaneAgentSe.exe"), kErrorAccessDenied);
  // Letter case is ignored when the names are compared.
  EXPECT_EQ(processes_->End(pid, "zelvaneservice.EXE"), kErrorSuccess);
  // A child ended by a signal reports 128 plus its number, here 9 for SIGKILL, so 137.
  EXPECT_EQ(WaitForChild(pid), 128 + 9);
  // The child was reaped by the wait above, so its number names no process and the error differs
  // from that for a wrong name.
  EXPECT_EQ(processes_->End(pid, "ZelvaneService.exe"), kErrorInvalidParameter);
  const auto journal = ReadJournal();
  // The journal shows the real image name and not the spelling that was passed to End.
  EXPECT_NE(std::find(journal.begin(), journal.end(), "process: end " + std::to_string(pid) + " ZelvaneService.exe"),
            journal.end());
}

TEST_F(RealProcesses, passes_the_split_command_line_as_arguments) {
  const auto program = Install("/bin/cp", "cp.exe");
  // The blank in the name makes the test depend on quoting: split at it, cp would get too many
  // arguments and fail.
  WriteFileBytes(machine_.root() / "a b.txt", "payload");
  // The escaped quotes of the second name reach the program as quotes.
  const std::u16string withEscapes = u"cp.exe \"" + Utf8ToUtf16((machine_.root() / "a b.txt").string()) + u"\" \"" +
                                     Utf8ToUtf16((machine_.root() / "c \\\"d\\\".txt").string()) + u"\"";
  std::uint32_t pid = 0;
  ASSERT_EQ(processes_->Start({.program = program.string(), .commandLine = withEscapes}, pid), kErrorSuccess);
  EXPECT_EQ(WaitForChild(pid), 0);
  // The escaped quotes of the second argument became part of the file name, as they would for a
  // Windows program.
  EXPECT_EQ(ReadFileBytes(machine_.root() / "c \"d\".txt"), "payload");
}

TEST_F(RealProcesses, sets_the_environment_and_runs_as_the_session_user_when_root) {
  const std::filesystem::path shared = machine_.root() / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  ::chmod(machine_.root().c_str(), 0755);
  // The quotes keep the script one word, as sh -c takes a single argument. The variables are
  // expanded by that shell, so its output shows the environment and user the child really has.
  const std::u16string line =
      u"sh -c \"echo $ZLV_MARK $(id -u) > " + Utf8ToUtf16((shared / "out").string()) + u"\"";
  std::uint32_t pid = 0;
  StartRequest request{.program = "/bin/sh", .commandLine = line, .environment = {"ZLV_MARK=seen"}};
  const bool root = ::geteuid() == 0;
  // Changing the user needs root, so other accounts run the child as themselves. 65534 stands in
  // where the host has no user called nobody, who is also why the folder above is open to
  // everyone.
  if (root) request.asUser = UserIdOf("nobody").value_or(65534);
  ASSERT_EQ(processes_->Start(request, pid), kErrorSuccess);
  EXPECT_EQ(WaitForChild(pid), 0);
  // The optional is read in the root branch alone, where it was set.
  const std::string expectedUid = std::to_string(root ? *request.asUser : ::geteuid());
  EXPECT_EQ(ReadFileBytes(shared / "out"), "seen " + expectedUid + "\n");
}

TEST_F(RealProcesses, the_image_path_is_the_full_path_of_the_running_program) {
  const auto program = Install("/bin/sleep", "Sleeper.exe");
  std::uint32_t pid = 0;
  ASSERT_EQ(processes_->Start({.program = program.string(), .commandLine = u"Sleeper.exe 300"}, pid), kErrorSuccess);
  std::string path;
  // The lambda keeps the last path it read, so when the polling gives up the next check prints
  // what was seen instead.
  EXPECT_TRUE(testing_support::Eventually([&] { return (path = ProcessImagePath(pid)) == program.string(); }));
  EXPECT_EQ(path, program.string());
  EXPECT_EQ(processes_->End(pid, "Sleeper.exe"), kErrorSuccess);
  WaitForChild(pid);
  // Linux process numbers stay far below this one, so it names no process and the path is empty.
  EXPECT_EQ(ProcessImagePath(0x7FFFFFF0), "");
}

TEST_F(RealProcesses, a_start_that_cannot_run_reports_why) {
  WriteFileBytes(machine_.install() / "bin/plain.txt", "not a program");
  WriteFileBytes(machine_.install() / "bin/broken.exe", "\x01\x02\x03 not a program either");
  ::chmod((machine_.install() / "bin/broken.exe").c_str(), 0755);
  struct Case {
    std::string program;
    long expected;
  };
  // The three failures are kept apart: no such file, a file without execute permission, and an
  // executable file that is in no format the system can run. The last needs its permission bit
  // set, or it would fail like the second.
  const std::vector<Case> cases = {
      {.program = (machine_.install() / "bin/missing.exe").string(), .expected = kErrorFileNotFound},
      {.program = (machine_.install() / "bin/plain.txt").string(), .expected = kErrorAccessDenied},
      {.program = (machine_.install() / "bin/broken.exe").string(), .expected = kErrorBadExeFormat},
  };
  for (const auto& c : cases) {
    // Set beforehand to show that a failed start leaves the caller's number alone.
    std::uint32_t pid = 7;
    EXPECT_EQ(processes_->Start({.program = c.program}, pid), c.expected) << c.program;
    EXPECT_EQ(pid, 7u);
  }
}

TEST_F(RealProcesses, lists_each_child_with_the_machine_folder_it_started_with) {
  const auto program = Install("/bin/sleep", "ZelvaneAgentSe.exe");
  const std::filesystem::path other = machine_.root() / "other-machine";
  std::filesystem::create_directories(other);
  const std::filesystem::path link = machine_.root() / "link-to-machine";
  std::filesystem::create_directory_symlink(machine_.machine(), link);
  // Resolves to the machine folder as long as the child has the same working folder as the test.
  const std::filesystem::path relative = machine_.machine().lexically_relative(std::filesystem::current_path());
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    bool ours;
  };
  // An empty list adds nothing, so the first child gets the variable from the environment of the
  // test. The link and the relative path with its separator are different spellings of one folder
  // and have to compare equal to it.
  const std::vector<Case> cases = {
      {"inherits ours from the start", {}, true},
      {"another machine folder", {"ZELVANE_MACHINE=" + other.string()}, false},
      {"ours through a link", {"ZELVANE_MACHINE=" + link.string()}, true},
      {"ours, relative, with a trailing separator", {"ZELVANE_MACHINE=" + relative.string() + "/"}, true},
  };
  for (const Case& c : cases) {
    std::uint32_t pid = 0;
    ASSERT_EQ(processes_->Start({.program = program.string(), .commandLine = u"ZelvaneAgentSe.exe 300",
                                 .environment = c.environment},
                                pid),
              kErrorSuccess)
        << c.what;
    const auto list = processes_->List();
    const auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    ASSERT_NE(it, list.end()) << c.what;
    EXPECT_EQ(OnThisMachine(*it), c.ours) << c.what << ": " << MachineFolderOf(*it);
    if (!c.ours) {
      // The foreign folder is reported in canonical form, not merely as something else than ours.
      EXPECT_EQ(MachineFolderOf(*it), std::filesystem::canonical(other)) << c.what;
    }
    EXPECT_EQ(processes_->End(pid, "ZelvaneAgentSe.exe"), kErrorSuccess);
    // Reaped within the round, so no child of one case is left running during the next.
    EXPECT_EQ(WaitForChild(pid), 128 + 9);
  }
}

TEST(ThisMachine, counts_a_process_only_with_a_known_equal_machine_folder) {
  TestMachine machine;
  const std::filesystem::path here = std::filesystem::canonical(machine.machine());
  EXPECT_EQ(ThisMachineFolder(), here);
  struct Case {
    const char* what;
    std::filesystem::path folder;
    bool ours;
  };
  // Folders must be equal: one inside ours is not ours. An empty folder means that the environment
  // could not be read, and such a process is left out rather than claimed.
  const std::vector<Case> cases = {
      {"the same folder", here, true},
      {"another folder", here.parent_path() / "elsewhere", false},
      {"a folder inside ours", here / "C", false},
      {"environment unreadable", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OnThisMachine(ProcessEntry{.pid = 1, .imageName = "ZelvaneAgentSe.exe", .machineFolder = c.folder}),
              c.ours)
        << c.what;
}

TEST(ThisMachine, canonical_folders_are_absolute_without_links_or_trailing_separators) {
  struct Case {
    std::filesystem::path folder, working, expected;
  };
  // These folders need not exist, so the dots are worked out on the text alone: ../m2 in
  // /no-such-root/zlv/work gives /no-such-root/zlv/m2. A relative folder without a working folder
  // has no answer and gives an empty path.
  const std::vector<Case> cases = {
      {"/no-such-root/zlv/machine/", "", "/no-such-root/zlv/machine"},
      {"/no-such-root/zlv/./a/../machine", "/elsewhere", "/no-such-root/zlv/machine"},
      {"machine", "/no-such-root/zlv", "/no-such-root/zlv/machine"},
      {"../m2", "/no-such-root/zlv/work", "/no-such-root/zlv/m2"},
      {"machine", "", ""},  // relative, and no working folder to resolve it against
      {"", "/no-such-root", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CanonicalMachineFolder(c.folder, c.working), c.expected) << c.folder << " in " << c.working;

  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // Links can be resolved just for folders that exist, so this case needs a real one.
  EXPECT_EQ(CanonicalMachineFolder(dir.path() / "link", ""), std::filesystem::canonical(dir.path() / "real"));
}

TEST(ExitProcess, calls_the_installed_hook_instead_of_ending) {
  int code = -1;
  SetExitHook([&](int c) { code = c; });
  // Returns here because the hook does; without a hook the call would end the test program.
  ExitProcess(3);
  // Removed before the check, since the hook refers to a local variable of this test and would
  // outlive it.
  SetExitHook(nullptr);
  EXPECT_EQ(code, 3);
}

TEST(ProcessMachine, a_process_belongs_to_the_machine_folder_of_its_environment) {
  TestMachine machine_;
  const std::filesystem::path ours = machine_.machine();
  StartRequest request;
  request.program = "/bin/sleep";
  request.commandLine = u"sleep 30";
  request.environment = {"ZELVANE_MACHINE=" + ours.string() + "/"};
  std::uint32_t pid = 0;
  ASSERT_EQ(CreateLinuxProcesses()->Start(request, pid), kErrorSuccess);

  EXPECT_TRUE(ProcessOfThisMachine(pid));
  // Read at once without polling, so it counts on Start returning after the child has become the
  // new program.
  EXPECT_EQ(ProcessImagePath(pid), std::filesystem::canonical("/bin/sleep"));
  // Moves the test to another folder while the child keeps its environment, so the comparison must
  // use the folder set at the time of the call.
  SetMachineFolder(machine_.root() / "other");
  EXPECT_FALSE(ProcessOfThisMachine(pid));
  SetMachineFolder(ours);

  // A second object ends the child that the first one started, so nothing about the child may be
  // kept in the object.
  CreateLinuxProcesses()->End(pid, "sleep.exe");
  WaitForChild(pid);
  // Once reaped, the process has no environment left to read, and an unknown folder counts as not
  // ours.
  EXPECT_FALSE(ProcessOfThisMachine(pid));
  EXPECT_TRUE(ProcessImagePath(pid).empty());
}

}  // namespace

namespace {

TEST(QuoteCommandLineArgument, splits_back_to_the_same_word) {
  // The hard cases are a word that ends in a backslash, where the closing quote must not be taken
  // for a literal one, backslashes right before a quote, and the empty word, which has to be
  // written as a pair of quotes to exist at all.
  const std::vector<std::u16string> words = {
      u"plain",
      u"two words",
      u"",
      u"Intel(R) PRO/1000 \"CD\" edition",
      u"ends with a backslash\\",
      u"back\\slash inside",
      u"\\\"",
      u"a\\\\\"b",
      u"tab\there",
      u"\"",
      u"trailing \\\\",
  };
  for (const std::u16string& word : words) {
    // The leading word puts the quoted one in second place, because the program word follows other
    // backslash rules and would not test the quoting.
    const std::u16string line = u"WLAN " + platform::QuoteCommandLineArgument(word);
    const auto split = platform::SplitCommandLine(line);
    // Checked with ASSERT, since reading the second word would be out of range if an empty one had
    // been lost.
    ASSERT_EQ(split.size(), 2u) << platform::Utf16ToUtf8(line);
    EXPECT_EQ(split[0], u"WLAN");
    EXPECT_EQ(split[1], word) << platform::Utf16ToUtf8(line);
  }
  // A word without blanks or quotes travels as it is.
  EXPECT_EQ(platform::QuoteCommandLineArgument(u"C:\\dir\\x"), u"C:\\dir\\x");
}

}  // namespace
