// Starting one of the suite's programs as a child process of a test, on a
// machine folder and an install folder of the test's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct SuiteProgramRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program's own name
  std::filesystem::path machine;       // ZELVANE_MACHINE
  std::filesystem::path install;       // ZELVANE_HOME (a "/" is added)
  // More "NAME=value" entries, such as "ZELVANE_TIME_SCALE=60".
  std::vector<std::string> environment;
  // Variables of the test's own environment left out besides every
  // "ZELVANE_" one (for example "DISPLAY", so no real desktop is used).
  std::vector<std::string> dropVariables;
  // Where standard output and standard error go; empty: /dev/null.
  std::filesystem::path stdoutFile;
  std::filesystem::path stderrFile;
};

// 08:00 local time of today, in milliseconds since 1970: where the emulated
// day of a test's machine folder starts, so that fast time stays on one day
// for hours of emulated time whatever the real time of day.
std::int64_t TodayAtEightMs();

// The child's pid; -1 when it could not be started (`error` says why). With
// ZELVANE_TIME_SCALE among the variables and no clock origin in the machine
// folder yet, the folder's emulated time starts at TodayAtEightMs().
pid_t SpawnSuiteProgram(const SuiteProgramRun& run, std::string* error = nullptr);

// Starts the program and waits for its end: its wait status, -1 when it
// could not be started.
int RunSuiteProgram(const SuiteProgramRun& run);

}  // namespace testing_support
