// The two sensors that hold a power action back while the machine is busy:
// the processor load, read once through the management queries, and the
// transfer check, which samples the disk and network counters for about 16
// seconds and judges whether a copy or download runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/text.h"
#include "platform/transfer_counters.h"

namespace zlv {

// The reason a transfer check gives when it finds a transfer.
inline constexpr std::u16string_view kTransferReason = u"Coping / Moving / Deleting / Download operation";
// Samples per check (numbered 0 to 10).
inline constexpr int kTransferSamples = 11;
// Mode 1 of CheckDiskNetworkActivity (every caller's): 500 ms between samples.
inline constexpr int kTransferCheckPaced = 1;

// One sample of the whole machine, each value cut toward zero before it is judged.
struct TransferSample {
  std::int32_t diskReadTime = 0;   // percent, not capped at 100
  std::int32_t diskWriteTime = 0;  // percent
  double diskReads = 0;            // per second
  double diskWrites = 0;
  double segmentsSent = 0;
  double segmentsReceived = 0;
};

// Busy: at least 20 disk writes a second with more than 20 percent write
// time, or the same for reads, or more than 100 TCP segments a second both
// sent and received.
bool SampleIsBusy(const TransferSample& sample);

// Where the transfer check takes its counters. Default: the host's, on the
// agent's clock. Change only while no agent thread runs.
struct ActivityGuardHooks {
  std::function<std::unique_ptr<platform::TransferCounters>()> Counters;
};
ActivityGuardHooks& TheActivityGuardHooks();
void ResetActivityGuardHooks();

// Sets `load` to the processor load in percent ("PercentProcessorTime" of
// the _Total processor performance object); 0 when it cannot be read
// ("#24\tCode:%s" on a failure inside). Returns 0.
int getcpuload(std::int32_t& load);

// 1 when no transfer runs; 0 when one does, or when no sample could be
// taken (a tie counts as busy), and then `reason` holds kTransferReason.
// Mode 1 pauses 500 ms between samples, any other 50 ms; each sample
// collects twice, 1,000 ms apart, on the agent's clock. A failing second
// collection logs "ErrorN0:PO1\tCode:%d", records "lodctr /r" in the
// machine journal (never run) and ends the sampling.
int CheckDiskNetworkActivity(platform::WideField<255>& reason, int mode);

}  // namespace zlv
