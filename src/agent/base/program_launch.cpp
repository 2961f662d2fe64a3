#include "agent/base/program_launch.h"

#include <algorithm>
#include <optional>
#include <unistd.h>

#include "agent/base/agent_events.h"
#include "agent/base/console_user.h"
#include "agent/base/utility_faults.h"
#include "common/agent_end.h"
#include "common/log.h"
#include "platform/errors.h"
#include "platform/fault_switch.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr std::u16string_view kSessionProgram = u"ZelvaneUserInteract.exe";
constexpr std::u16string_view kAgentProgram = u"ZelvaneAgentSe.exe";
constexpr std::u16string_view kSessionShell = u"explorer.exe";

// The entry of a running process, if it still runs.
std::optional<platform::ProcessEntry> FindProcess(std::uint32_t pid) {
  for (auto& entry : platform::MachineProcesses().List())
    if (entry.pid == pid) return entry;
  return std::nullopt;
}

}  // namespace

ProcessScanFlags& ScanFlags() {
  static ProcessScanFlags flags;
  return flags;
}

void ResetProcessScanFlags() {
  ProcessScanFlags& flags = ScanFlags();
  flags.ServiceRunning = 0;
  flags.SessionProgramRunning = 0;
  flags.AgentInstances = 0;
  flags.TokenSourceProcess = 0;
}

void Checkingwhichprocessrunning(int mode, std::span<const std::u16string_view> appNames,
                                 std::span<std::int32_t> appRunning) {
  Guarded("#101\tCode:%s", [&] {
    MaybeRaiseUtilityFault();
    ProcessScanFlags& flags = ScanFlags();
    std::optional<std::uint32_t> shellUser;
    std::u16string shell(kSessionShell);
    if (mode == kScanSessionShell) {
      const platform::ConsoleSession session = platform::ActiveConsoleSession();
      if (session.sessionId != platform::kNoConsoleSession) shellUser = session.uid;
      shell = platform::Utf8ToUtf16(session.shell);  // a Linux desktop names its own shell
    }
    std::optional<std::uint32_t> consoleUser;
    if (mode == kScanSuitePrograms) consoleUser = platform::ConsoleSessionUser().uid;
    const std::size_t apps = std::min(appNames.size(), appRunning.size());
    const std::filesystem::path ownImage =
        mode == kScanAgentInstances ? platform::ProcessImagePath(static_cast<std::uint32_t>(::getpid()))
                                    : std::filesystem::path();
    for (const platform::ProcessEntry& process : platform::MachineProcesses().List()) {
      const std::u16string name = platform::Utf8ToUtf16(process.imageName);
      if (mode == kScanPolicyApplications) {
        for (std::size_t i = 0; i < apps; ++i)
          if (platform::EqualsNoCase(appNames[i], name)) appRunning[i] = 1;
      } else if (mode == kScanSuitePrograms) {
        // The suite's programs count on this machine only, not on another
        // machine folder of the host (asked only of the suite's names).
        const bool session = platform::EqualsNoCase(name, kSessionProgram);
        if (!session && !platform::EqualsNoCase(process.imageName, kServiceImage)) continue;
        if (!platform::OnThisMachine(process)) continue;
        // Only the programs that act for this machine count: the session
        // program of the console user (or root's), the service as root or
        // the machine folder's owner. Another user's program under either
        // name neither keeps the console user's session program from being
        // started nor stands in for a service that has gone.
        if (session ? !IsRootOrConsoleUser(process.uid, consoleUser) : !IsAgentUser(process.uid)) continue;
        if (session)
          flags.SessionProgramRunning = 1;
        else
          flags.ServiceRunning = 1;
        if (flags.SessionProgramRunning == 1 && flags.ServiceRunning == 1) break;
      } else if (mode == kScanAgentInstances) {
        // Only this user's processes running this program's own executable
        // count: another user's program, or another program under the
        // agent's name, never keeps the agent from starting. A process whose
        // executable cannot be told is left to the agent's instance lock.
        if (!platform::EqualsNoCase(name, kAgentProgram) || process.uid != ::geteuid()) continue;
        if (process.imagePath.empty() || process.imagePath != ownImage) continue;
        if (platform::OnThisMachine(process) && ++flags.AgentInstances >= 2) break;
      } else if (mode == kScanSessionShell) {
        // The shell of the active console session, not of any session.
        if (platform::EqualsNoCase(name, shell) && shellUser && process.uid == *shellUser) {
          flags.TokenSourceProcess = process.pid;
          break;
        }
      }
    }
  });
}

void LaunchInUserSession(std::u16string_view path, std::u16string_view commandLine) {
  Guarded("#1031\tCode:%s", [&] {
    MaybeRaiseUtilityFault();
    // The active console session (only logged on this platform: the start
    // runs as the session shell's user whatever the number).
    if (platform::TakeFault(UtilityFaultSwitches().loadLibrary)) {
      LogError("ErrorN0:2\tCode:%d", static_cast<int>(kModuleNotFound));
    } else {
      platform::ActiveConsoleSession();
      if (platform::TakeFault(UtilityFaultSwitches().freeLibrary))
        LogError("ErrorN0:21\tCode:%d", static_cast<int>(platform::kErrorInvalidHandle));
    }

    ScanFlags().TokenSourceProcess = 0;
    Checkingwhichprocessrunning(kScanSessionShell);
    const std::uint32_t shellPid = ScanFlags().TokenSourceProcess;
    if (shellPid == 0) return;
    const std::optional<platform::ProcessEntry> shell = FindProcess(shellPid);
    if (!shell) return;  // it ended meanwhile: nothing to take the user from

    long error = platform::kErrorSuccess;
    if (platform::TakeFault(UtilityFaultSwitches().openToken)) {
      LogError("ErrorN0:L1\tCode:%d", static_cast<int>(platform::kErrorAccessDenied));
      error = platform::kErrorInvalidHandle;  // the duplicate and the start fail in turn
    } else {
      std::uint32_t pid = 0;
      platform::StartRequest request;
      request.program = platform::Utf16ToUtf8(path);
      request.commandLine = std::u16string(commandLine);
      request.asUser = shell->uid;
      error = platform::MachineProcesses().Start(request, pid);
    }
    if (error != platform::kErrorSuccess) LogError("ErrorN0:L4\tCode:%d", static_cast<int>(error));
    AgentClock().Sleep(kUserSessionLaunchPause);
  });
}

int InvokeProcess(std::u16string_view path, std::u16string_view commandLine) {
  return Guarded("##$8\tCode:%s", 0, [&] {
    MaybeRaiseUtilityFault();
    platform::StartRequest request;
    request.program = platform::Utf16ToUtf8(path);
    request.commandLine = std::u16string(commandLine);
    std::uint32_t pid = 0;
    if (const long error = platform::MachineProcesses().Start(request, pid); error != platform::kErrorSuccess) {
      LogError("ErrorNo:2\tCode:%d", static_cast<int>(error));
      return 0;
    }
    return 1;
  });
}

}  // namespace zlv
