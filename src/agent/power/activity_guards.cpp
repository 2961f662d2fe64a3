/*
 * Judges whether the machine is too busy for a power action. getcpuload asks for the processor
 * load once, while CheckDiskNetworkActivity takes a series of counter samples, lets SampleIsBusy
 * judge each one and goes by the majority. The counters come through a replaceable hook and the
 * waits use the agent's clock, so both can be substituted. A check blocks its caller for many
 * seconds.
 */
#include "agent/power/activity_guards.h"

#include <chrono>
#include <cstdio>

#include "agent/accounting/power_model.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "common/log.h"
#include "common/wmi_query.h"
#include "platform/journal.h"

namespace zlv {
namespace {

// Each sample's rates are taken over one second between two collections.
constexpr std::chrono::milliseconds kSampleSpan{1000};
constexpr std::chrono::milliseconds kPacedPause{500};
constexpr std::chrono::milliseconds kQuickPause{50};

// The thresholds of a busy sample.
constexpr std::int32_t kBusyDiskOperations = 20;  // per second, at least
constexpr std::int32_t kBusyDiskPercent = 20;     // above
constexpr std::int32_t kBusySegments = 100;       // per second, above, both ways

// The default for the hook: the host's counters, timed by the same agent clock that
// CheckDiskNetworkActivity sleeps on.
std::unique_ptr<platform::TransferCounters> MachineCounters() {
  return platform::CreateMachineTransferCounters(AgentClock());
}

// A counter's value; a value that cannot be read is logged and counts as 0.
double ReadCounter(platform::TransferCounterQuery& query, platform::TransferCounter counter, const char* failLine) {
  // A failed read returns 0, which is below each busy threshold, so a missing counter can only
  // push a sample towards quiet.
  double value = 0;
  if (const long code = query.Value(counter, value); code != platform::kCountersOk) {
    LogInfo(failLine, static_cast<int>(code));
    return 0;
  }
  return value;
}

}  // namespace

bool SampleIsBusy(const TransferSample& s) {
  // Rates lose their fraction before the comparison: 19.9 writes a second count as 19 and miss the
  // limit of 20, and 100.9 segments count as 100, which is not above 100. The two time percentages
  // are already whole numbers in the sample.
  const auto whole = [](double v) { return static_cast<std::int64_t>(v); };
  return (whole(s.diskWrites) >= kBusyDiskOperations && s.diskWriteTime > kBusyDiskPercent) ||
         (whole(s.diskReads) >= kBusyDiskOperations && s.diskReadTime > kBusyDiskPercent) ||
         (whole(s.segmentsSent) > kBusySegments && whole(s.segmentsReceived) > kBusySegments);
}

ActivityGuardHooks& TheActivityGuardHooks() {
  static ActivityGuardHooks hooks{MachineCounters};
  return hooks;
}

void ResetActivityGuardHooks() { TheActivityGuardHooks() = ActivityGuardHooks{MachineCounters}; }

int getcpuload(std::int32_t& load) {
  // Cleared first, so a failure inside the guarded block leaves 0 and not the caller's old value.
  load = 0;
  Guarded("#24\tCode:%s", [&] {
    platform::WideField<256> text;
    GettingWMIObjectDetails(kProcessorLoadQuery, u"PercentProcessorTime", text);
    load = platform::ParseInt32(text.view());
  });
  return 0;
}

int CheckDiskNetworkActivity(platform::WideField<255>& reason, int mode) {
  TraceScope trace("CheckDiskNetworkActivity");
  int busySamples = 0;
  int quietSamples = 0;
  Guarded(nullptr, [&] {
    const auto& make = TheActivityGuardHooks().Counters;
    // An empty hook falls back to the host's counters, so the pointer is not taken from an empty
    // function.
    std::unique_ptr<platform::TransferCounters> counters = make ? make() : MachineCounters();
    std::unique_ptr<platform::TransferCounterQuery> query;
    if (const long code = counters->Open(query); code != platform::kCountersOk || !query) {
      LogInfo("ErrorN0:PO\tCode:%d", static_cast<int>(code));
      // Leaves both counts at 0, a tie, so the check ends as busy.
      return;
    }
    platform::Clock& clock = AgentClock();
    const std::chrono::milliseconds pause = mode == kTransferCheckPaced ? kPacedPause : kQuickPause;
    // A paced check lasts 11 x 1,000 ms plus 10 x 500 ms, or 16 seconds; a quick one lasts 11 x
    // 1,000 ms plus 10 x 50 ms, or 11.5 seconds.
    for (int sample = 0; sample < kTransferSamples; ++sample) {
      // This collection is only the starting point of the rates; the one after the sleep closes
      // the span, and its result alone is checked.
      query->Collect();
      clock.Sleep(kSampleSpan);
      if (const long code = query->Collect(); code != platform::kCountersOk) {
        LogInfo("ErrorN0:PO1\tCode:%d", static_cast<int>(code));
        // Rebuilding the counter settings is a change to the machine: it is
        // recorded, never carried out.
        platform::Journal("command", "lodctr /r");
        // Samples already counted still decide: after one busy and two quiet ones the answer is 1,
        // while a failure in the first sample leaves 0 to 0 and gives busy.
        break;
      }
      using platform::TransferCounter;
      TransferSample s;
      s.diskReadTime = static_cast<std::int32_t>(ReadCounter(*query, TransferCounter::kDiskReadTime, "ErrorN0:PO2\tCode:%d"));
      s.diskWriteTime = static_cast<std::int32_t>(ReadCounter(*query, TransferCounter::kDiskWriteTime, "ErrorN0:PO3\tCode:%d"));
      s.diskReads = ReadCounter(*query, TransferCounter::kDiskReads, "ErrorN0:PO2\tCode:%d");
      s.diskWrites = ReadCounter(*query, TransferCounter::kDiskWrites, "ErrorN0:PO3\tCode:%d");
      s.segmentsSent = ReadCounter(*query, TransferCounter::kSegmentsSent, "ErrorN0:PO3\tCode:%d");
      s.segmentsReceived = ReadCounter(*query, TransferCounter::kSegmentsReceived, "ErrorN0:PO2\tCode:%d");
      // The two counts in this line do not yet include the sample being printed.
      if (TheFrameState().DebugFlag == 1)
        LogInfo("\nRead : %d \t Write : %d \t ReadPercent : %f \t WritePercent : %f \t Netsent : %f \t NetRec : %f "
                "DF : %d NDF : %d",
                static_cast<int>(s.diskReads), static_cast<int>(s.diskWrites), static_cast<double>(s.diskReadTime),
                static_cast<double>(s.diskWriteTime), s.segmentsSent, s.segmentsReceived, busySamples, quietSamples);
      if (SampleIsBusy(s)) ++busySamples;
      else ++quietSamples;
      if (sample + 1 < kTransferSamples) clock.Sleep(pause);
    }
  });
  // Quiet needs a strict majority: 5 busy and 6 quiet samples return 1, 6 busy and 5 quiet return
  // 0 and fill in the reason.
  if (busySamples < quietSamples) {
    LogInfo(" DF : %d NDF : %d", busySamples, quietSamples);
    return 1;
  }
  reason = kTransferReason;
  WriteLogLine(platform::Utf16ToUtf8(kTransferReason), kLogInfo);
  std::printf("\n %s", platform::Utf16ToUtf8(kTransferReason).c_str());
  return 0;
}

}  // namespace zlv
