// The agent's main loop: one pass a minute, woken at once by StopEvent. Each
// pass writes the audit counts of other users' windows that have ended
// (WriteEndedHeldCommands). Every fifth pass samples the processor's power,
// keeps the uptime and (out of debug mode) watches the service and the
// user-session program; every tenth pass saves the day's energy, switches
// the day files after midnight and sends the savings report. The decisions
// are pure functions; the work around them only gathers inputs and carries
// them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace zlv {

// One pass a minute.
inline constexpr std::chrono::milliseconds kMainLoopWait{60'000};
// The counters are tested before they are counted: the five-minute work
// first runs on the 6th pass, the ten-minute work on the 11th.
inline constexpr int kFiveMinutePasses = 5;
inline constexpr int kTenMinutePasses = 10;

inline constexpr std::u16string_view kSessionProgramFile = u"bin\\ZelvaneUserInteract.exe";

struct LoopCounters {
  int fivePass = 0;
  int tenPass = 0;
};

struct PassWork {
  bool fiveMinute = false;
  bool tenMinute = false;
};

// One pass of the counters: which work is due, with the counters moved on.
PassWork CountPass(LoopCounters& counters);

// The uptime in milliseconds brought up to date from the 32-bit tick count:
// its low 32 bits follow the tick, and a tick below the last one counts a wrap.
std::uint64_t AdvanceUptime(std::uint64_t uptimeMs, std::uint32_t tick);

// The user-session program runs on Windows XP (5.1) and later, never on an OS
// whose name holds "2000".
bool CanStartSessionProgram(std::u16string_view osName, std::uint32_t major, std::uint32_t minor);

// The accounting's work the loop runs on its passes: the energy sampling,
// the day's energy saved and a finished day closed
// (GettingEstimatedPowerInformation), and the savings report to the maker's
// server (1 when accepted). The real routines by default (ResetLoopWork); the
// loop's tests hand in recorders to see which pass runs what, apart from the
// accounting, which has tests of its own. Change only while no agent thread
// runs.
struct LoopWork {
  std::function<void()> RunEnergySampling;
  std::function<void(int flag)> GettingEstimatedPowerInformation;
  std::function<int()> SendPowerSavingsData;
};
LoopWork& TheLoopWork();
void ResetLoopWork();

// The five-minute work: the energy sampling (RunEnergySampling), the uptime
// and the watch on the service and the session program. False when it ended
// the process (the service is gone).
bool FiveMinuteWork();
// The ten-minute work.
void TenMinuteWork();

enum class LoopEnd {
  kStopped,  // StopEvent was set (or could not be waited on): the orderly stop follows
  kExited,   // the process was ended from inside the loop
};
// Runs passes until StopEvent is set. Waits on the agent clock.
LoopEnd RunMainLoop();

}  // namespace zlv
