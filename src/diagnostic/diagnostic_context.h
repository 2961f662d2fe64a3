// What the diagnostic program's routines act on: the clock, the process
// table, where a process's executable lies, and the console window the
// program prints its notes to. The real ones by default; tests hand in
// fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"

namespace zlv::diagnostic {

struct DiagnosticContext {
  platform::Clock* clock = &platform::SystemClock();
  platform::Processes* processes = &platform::MachineProcesses();
  // The full path of a process's executable; empty when it cannot be read.
  std::function<std::string(std::uint32_t)> imagePath = platform::ProcessImagePath;
  // Standard output: the notes and warnings that are not part of the report.
  std::ostream* out = &std::cout;
};

}  // namespace zlv::diagnostic
