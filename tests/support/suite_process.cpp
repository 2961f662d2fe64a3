/*
 * Starts a program of the suite with an environment, argument list and output files built from a
 * run description, and can wait for it to end. Inherited settings are filtered first, then the
 * run's own are added. When the run scales time, a clock origin is put in the machine directory
 * before the start, so that the program finds it there.
 */
#include "support/suite_process.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "support/test_child.h"

extern char** environ;

namespace testing_support {
namespace {

// The '=' check makes the match exact: the name "PATH" drops "PATH=/bin" but keeps "PATHS=x". The
// ZELVANE_ test goes by prefix alone.
bool Dropped(const char* entry, const std::vector<std::string>& names) {
  if (std::strncmp(entry, "ZELVANE_", 8) == 0) return true;
  for (const std::string& name : names)
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') return true;
  return false;
}

}  // namespace

std::int64_t TodayAtEightMs() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 8;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time applies at eight, which can differ from now on the
  // day of a change.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
}

pid_t SpawnSuiteProgram(const SuiteProgramRun& run, std::string* error) {
  // Only the run's own list is searched, since an inherited ZELVANE_ variable never reaches the
  // program.
  const bool scaled = std::any_of(run.environment.begin(), run.environment.end(),
                                  [](const std::string& e) { return e.starts_with("ZELVANE_TIME_SCALE="); });
  // An origin already there is kept, so later runs on the same machine directory share the first
  // one's.
  if (scaled && !std::filesystem::exists(run.machine / "clock-origin")) {
    std::filesystem::create_directories(run.machine);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    platform::WriteClockOrigin(run.machine, {now, TodayAtEightMs()});
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (!Dropped(*e, run.dropVariables)) environment.emplace_back(*e);
  environment.push_back("ZELVANE_MACHINE=" + run.machine.string());
  environment.push_back("ZELVANE_HOME=" + run.install.string() + "/");
  environment.insert(environment.end(), run.environment.begin(), run.environment.end());
  std::vector<char*> envp;
  // These pointers lead into the strings, so the vector must not grow or change from here until
  // the spawn.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {run.program.string()};
  args.insert(args.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out = run.stdoutFile.empty() ? std::string("/dev/null") : run.stdoutFile.string();
  const std::string err = run.stderrFile.empty() ? std::string("/dev/null") : run.stderrFile.string();
  pid_t pid = -1;
  const int failed = SpawnTiedToTest(
      {.path = args[0].c_str(), .argv = argv.data(), .envp = envp.data(), .stdoutFile = out.c_str(),
       .stderrFile = err.c_str()},
      pid);
  if (failed != 0) {
    if (error != nullptr) *error = std::strerror(failed);
    return -1;
  }
  return pid;
}

// Gives the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 when the program
// could not be started.
int RunSuiteProgram(const SuiteProgramRun& run) {
  const pid_t pid = SpawnSuiteProgram(run);
  if (pid < 0) return -1;
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace testing_support
