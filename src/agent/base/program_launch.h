// The scan of the running processes (the suite's programs of this machine,
// a policy's applications, the console session's shell) and the two ways the
// agent starts a program: hidden in its own session, and in the active
// console user's session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace zlv {

// The service's image name, as the machine's process list names it.
inline constexpr std::string_view kServiceImage = "ZelvaneService.exe";

// Modes of Checkingwhichprocessrunning.
inline constexpr int kScanPolicyApplications = 0;  // AppRunning flags of a policy's applications
inline constexpr int kScanSuitePrograms = 1;       // ServiceRunning, SessionProgramRunning
inline constexpr int kScanAgentInstances = 2;      // AgentInstances
inline constexpr int kScanSessionShell = 4;        // TokenSourceProcess


// The pause after a start in the user's session before its handles are closed.
inline constexpr std::chrono::milliseconds kUserSessionLaunchPause{1000};

// The flags of the scan's modes. Written without a lock by design: each
// caller clears the flags of its own mode before it scans.
struct ProcessScanFlags {
  std::atomic<std::int32_t> ServiceRunning{0};         // mode 1: kServiceImage runs
  std::atomic<std::int32_t> SessionProgramRunning{0};  // mode 1: "ZelvaneUserInteract.exe" runs
  std::atomic<std::int32_t> AgentInstances{0};         // mode 2: this user's agents of this executable, this one included
  std::atomic<std::uint32_t> TokenSourceProcess{0};    // mode 4: the console session's shell; 0 none
};
ProcessScanFlags& ScanFlags();

// Scans the running processes and sets the flags of `mode` (names compared
// without regard to case). Mode 0 sets appRunning[i] to 1 for each of
// `appNames` that runs (the first min(sizes) names; pass the first AppCount
// policy applications). Mode 4 takes the first "explorer.exe" of the active
// console session's user. "#101\tCode:%s" on an exception.
void Checkingwhichprocessrunning(int mode, std::span<const std::u16string_view> appNames = {},
                                 std::span<std::int32_t> appRunning = {});

// Starts the program in the active console session as the user of its
// session shell, with the user's environment; nothing when no shell runs.
// Logs "ErrorN0:2", "ErrorN0:21", "ErrorN0:L1", "ErrorN0:L4" ("\tCode:%d");
// "#1031\tCode:%s" on an exception. Waits kUserSessionLaunchPause on the
// agent's clock after the start.
void LaunchInUserSession(std::u16string_view path, std::u16string_view commandLine);

// Starts the program hidden with the command line as given and does not wait.
// 1 when it started; else "ErrorNo:2\tCode:%d" and 0 ("##$8\tCode:%s" on an exception).
int InvokeProcess(std::u16string_view path, std::u16string_view commandLine);


// Clears the flags (tests, restarts).
void ResetProcessScanFlags();

}  // namespace zlv
