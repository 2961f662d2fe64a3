// The diagnostic program as a process: the real binary against the real
// agent on a staged install and machine folder of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>

#include "agent/agent_process.h"
#include "common/install_path.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "support/replies.h"
#include "product_version.h"
#include "support/suite_process.h"


namespace {

using testing_support::AgentProcess;
using testing_support::ReadFileBytes;

// Runs the built diagnostic program as a child process and judges it by its exit status, its
// standard output, the report on the emulated desktop and the machine's journal. The first test
// puts it beside a live agent, which supplies the system details and is then killed by the
// program; the second closes the agent's ports, so the program must gather the details itself. The
// third runs a copy from a folder named User. The test process switches its own machine folder to
// the staged one only while it seeds the registry or reads the journal.
const std::filesystem::path kDiagnostic = std::filesystem::path(ZLV_BINARY_DIR) / "bin" / "ZelvaneDiagnostic.exe";

// Runs `program` with `arguments` on the machine and install folders; its exit status.
// Its standard output goes to "<machine>/../diagnostic-stdout.txt".
int RunDiagnostic(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& machine, const std::filesystem::path& install) {
  // The callers treat the result as a wait status: 0 means a normal exit with code 0, and anything
  // else has to be taken apart with the WIF macros. The output file lies beside the machine
  // folder, not in it, and each test has its own.
  return testing_support::RunSuiteProgram({.program = program,
                                           .arguments = arguments,
                                           .machine = machine,
                                           .install = install,
                                           .stdoutFile = machine.parent_path() / "diagnostic-stdout.txt"});
}

// The product key of the staged machine, naming the staged install.
void SeedProductKey(const AgentProcess& agent) {
  // The machine folder is a setting of the whole test process, so it is pointed at the staged
  // machine for these writes and reset afterwards.
  platform::SetMachineFolder(agent.machine());
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  platform::RegSetString(key, "ProductName", u"Zelvane SE");
  // The path is stored with its trailing slash, the form in which the program's output shows the
  // install folder.
  platform::RegSetString(key, "InstallPath", platform::Utf8ToUtf16(agent.install().string() + "/"));
  platform::SetMachineFolder({});
}

std::vector<std::string> JournalOf(const std::filesystem::path& machine) {
  // The journal is read through the platform layer, so the folder has to be switched around the
  // read here too.
  platform::SetMachineFolder(machine);
  auto lines = platform::ReadJournal();
  platform::SetMachineFolder({});
  return lines;
}

TEST(DiagnosticProcess, reports_the_running_agent_with_its_details_and_kills_it) {
  ASSERT_TRUE(std::filesystem::exists(kDiagnostic));
  ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
  AgentProcess agent;
  SeedProductKey(agent);
  // The agent counts as started once its port accepts a TCP connection; running the program
  // earlier could make it report an agent that does not answer. The product key is seeded before
  // the start.
  ASSERT_TRUE(agent.StartAndWaitFor({"ZELVANEDEBUG"}, "60", [&] { platform::Socket socket; return platform::ConnectTcp({platform::kLoopbackAddress, agent.port()}, socket) == platform::kErrorSuccess; })) << agent.Log();

  // The suite's programs in the install's bin, as an install puts them.
  for (const char* program : {"ZelvaneAgentSe.exe", "ZelvaneUserInteract.exe", "ZelvaneService.exe"})
    std::filesystem::copy_file(std::filesystem::path(ZLV_BINARY_DIR) / "bin" / program,
                               agent.install() / "bin" / program);
  const int status = RunDiagnostic(kDiagnostic, {}, agent.machine(), agent.install());
  // The exit code means something only after a normal exit, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The comparison is exact, so nothing else may be printed. The slash belongs to the path and the
  // dot ends the sentence.
  EXPECT_EQ(ReadFileBytes(agent.machine().parent_path() / "diagnostic-stdout.txt"),
            "\nGetting the EnvironmentVariable : " + agent.install().string() + "/.\n");
  // The emulated drive C: is the folder C inside the machine folder.
  const std::string report = ReadFileBytes(agent.machine() / "C" / "Users" / platform::ProcessUserName() /
                                           "Desktop" / "ZLVDiagnostic.txt");
  EXPECT_NE(report.find("\t1.ProductName    : Zelvane SE\n"), std::string::npos) << report;
  // Each program with the product's version.
  const std::string version = "(Version:" + std::to_string(zlv::kProductVersionMajor) + "." +
                              std::to_string(zlv::kProductVersionMinor) + "." +
                              std::to_string(zlv::kProductVersionBuild) + "." +
                              std::to_string(zlv::kProductVersionRevision) + ")";
  EXPECT_NE(report.find("\t1.ZelvaneUserInteract.exe " + version), std::string::npos) << report;
  EXPECT_NE(report.find("\t2.ZelvaneService.exe " + version), std::string::npos) << report;
  // The agent shows up in two places: here as a running process with its version, and below as
  // Working.
  EXPECT_NE(report.find("\t3.ZelvaneAgentSe.exe " + version + "      : Running\n\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\t1.ZelvaneAgentSe.exe " + version + "          : Working\n\n"), std::string::npos) << report;
  // Section IV holds the agent's own names, not the local labels.
  EXPECT_NE(report.find("\t  SleepPresent     : "), std::string::npos) << report;
  // The other label appears when the program gathers the details itself, as the next test shows,
  // so its absence proves that the agent's reply was used.
  EXPECT_EQ(report.find("SleepButtonPresent"), std::string::npos) << report;
  EXPECT_NE(report.find("\nVII.List of Installed Application \n\n"), std::string::npos);
  // Setting this variable prints the whole report, for reading it by eye.
  if (std::getenv("ZLV_SHOW_REPORT") != nullptr) std::cout << report;

  // The agent served the request addressed with its own id.
  bool audited = false;
  // There may be several audit logs, and the command in one of them is enough.
  for (const auto& entry : std::filesystem::directory_iterator(agent.install() / "logs"))
    if (entry.path().filename().string().starts_with("ZLVAuditlogs"))
      audited = audited || ReadFileBytes(entry.path()).find("Command:GetSystemDetails") != std::string::npos;
  EXPECT_TRUE(audited) << agent.Log();

  // The kill mode ends it.
  EXPECT_EQ(RunDiagnostic(kDiagnostic, {"kill", "ZelvaneAgentSe.exe"}, agent.machine(), agent.install()), 0);
  // Collects the agent's wait status, which tells an end by signal from an exit of its own.
  const int agentStatus = agent.WaitForEnd();
  ASSERT_TRUE(WIFSIGNALED(agentStatus)) << agentStatus;
  // SIGKILL cannot be caught, so this signal shows that the agent was ended from outside and did
  // not shut itself down.
  EXPECT_EQ(WTERMSIG(agentStatus), SIGKILL);
}

TEST(DiagnosticProcess, without_the_agent_gathers_the_system_details_itself) {
  ASSERT_TRUE(std::filesystem::exists(kDiagnostic));
  AgentProcess staged;  // the staged folders only: the agent is not started
  // Nothing answers on its request port, whatever else runs on the host.
  ASSERT_TRUE(staged.KeepPortsClosed());
  SeedProductKey(staged);
  ASSERT_EQ(RunDiagnostic(kDiagnostic, {}, staged.machine(), staged.install()), 0);
  const std::string report = ReadFileBytes(staged.machine() / "C" / "Users" / platform::ProcessUserName() /
                                           "Desktop" / "ZLVDiagnostic.txt");
  // The brackets are empty because this test, unlike the one above, copies no programs into the
  // install's bin, so there is no version to read.
  EXPECT_NE(report.find("\t3.ZelvaneAgentSe.exe ()      : Not Running\n\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\t1.ZelvaneAgentSe.exe ()          : NA\n\n"), std::string::npos) << report;
  const std::string processors = "\t  No_of_Processors       : ";
  // The number of processors depends on the host, so only the label and a digit right after it are
  // checked.
  const std::size_t at = report.find(processors);
  ASSERT_NE(at, std::string::npos) << report;
  // The cast is needed because isdigit is undefined for negative char values.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(report[at + processors.size()]))) << report;
  // This is the local label, in contrast to the agent's SleepPresent.
  EXPECT_NE(report.find("\t  SleepButtonPresent     : YES\n"), std::string::npos) << report;
  // With no hotfix to list, the next heading follows directly after the blank lines.
  EXPECT_NE(report.find("\nVI.List of HotFix \n\n\nVII.List of Installed Application \n\n"), std::string::npos)
      << report;
}

TEST(DiagnosticProcess, a_folder_named_User_in_the_program_path_starts_no_session_action) {
  ASSERT_TRUE(std::filesystem::exists(kDiagnostic));
  testing_support::TempDir dir;
  // The word stands in the path of the program itself, which a process receives as its argument
  // zero, ahead of the real arguments.
  const auto folder = dir.path() / "home" / "User";
  std::filesystem::create_directories(folder);
  const auto program = folder / "ZelvaneDiagnostic.exe";
  std::filesystem::copy_file(kDiagnostic, program);
  const auto machine = dir.path() / "machine";
  const auto install = dir.path() / "install";
  // No agent is staged here, so the test makes both folders itself.
  std::filesystem::create_directories(machine);
  std::filesystem::create_directories(install);
  const std::string logoff = "session: logoff " + platform::ProcessUserName() + " forced";

  // Action 7 without the word must leave the journal empty, although the program's path contains
  // User.
  EXPECT_EQ(RunDiagnostic(program, {"7"}, machine, install), 0);
  EXPECT_TRUE(JournalOf(machine).empty());
  // The counter-check: the same copy with the argument does log off, so the silence above came
  // from the missing word and not from a program that failed to act.
  EXPECT_EQ(RunDiagnostic(program, {"7", "User"}, machine, install), 0);
  EXPECT_EQ(JournalOf(machine), std::vector<std::string>{logoff});
}

}  // namespace
