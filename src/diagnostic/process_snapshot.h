// The running processes as the report lists them, which of the suite's
// programs run on this machine, and the "Kill" mode that ends a program by
// its image name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "diagnostic/diagnostic_context.h"
#include "platform/text.h"

namespace zlv::diagnostic {

// ---------------------------------------------------------------------------
// Constants

// The report lists this many processes; a suite program beyond them still
// counts as running.
inline constexpr std::size_t kMaxListedProcesses = 100;
// The kill mode looks at this many processes.
inline constexpr std::size_t kMaxKillCandidates = 1024;

// The suite's programs, in report order.
inline constexpr std::size_t kSuitePrograms = 3;
inline constexpr std::array<std::u16string_view, kSuitePrograms> kSuiteProgramNames = {
    u"ZelvaneUserInteract.exe", u"ZelvaneService.exe", u"ZelvaneAgentSe.exe"};
inline constexpr std::size_t kAgentProgram = 2;
// Whether each program runs as root or the machine folder's owner, as the
// service and the agent do; the session program runs as its session's user.
// A program of such kind counts as running only as that user: another user's
// program under its name is not it.
inline constexpr std::array<bool, kSuitePrograms> kRunsAsAgentUser = {false, true, true};

// ---------------------------------------------------------------------------
// Records

struct ProcessRow {
  platform::WideField<50> name;   // the image name, at most 49 characters
  platform::WideField<255> path;  // the executable's full path; empty when it cannot be read
};

struct ProcessTable {
  std::vector<ProcessRow> rows;  // at most kMaxListedProcesses
};

// One flag per suite program, in kSuiteProgramNames order.
using RunningFlags = std::array<bool, kSuitePrograms>;

// ---------------------------------------------------------------------------
// Functions

// "\n  WARNING: <function> failed with error <code> (<message>)" on `out`.
void PrintWinError(std::ostream& out, std::string_view function, long code, std::string_view message);

// Fills the table with the first kMaxListedProcesses processes and sets the
// flag of each suite program whose name occurs (case-sensitive) in the image
// name of some process of this machine folder (for the service and the agent,
// a process of root or the machine folder's owner). 1, or 0 (after the
// warning) when the process list is empty, which only a list that cannot be
// read gives.
int SnapshotProcesses(DiagnosticContext& context, ProcessTable& table, RunningFlags& running);

// Ends `entry` when it belongs to this machine folder and its image name
// equals `name` (without regard to case), and, for the service's and the
// agent's names, when it runs as root or the machine folder's owner; the end
// itself checks the image again. True when it was ended; a failed end prints its error code ("%d").
bool KillProcessIfNamed(DiagnosticContext& context, const platform::ProcessEntry& entry, std::string_view name);

// Ends the first process of this machine folder named `name` that can be
// ended; nothing when `name` is empty.
void KillProcessByName(DiagnosticContext& context, std::string_view name);

}  // namespace zlv::diagnostic
