// The performance monitoring settings a console hands the agent to keep and
// report: monitoring switches, their frequencies and the usages to watch. The
// agent stores them as sent and gives them no meaning of its own. File
// conf\PerfmonConfig.xml, root `PerfmonSettings`, eight children by position:
//
//   0 AvailablityMonitoringFlag  1 AvailablityMonitoringFrequency
//   2 PerformanceFlag  3 PerformanceFrequency  4 DiskUsage  5 CPUUsage
//   6 NetworkUsage  7 MemoryUsage
//
// The same eight are the `details` of ApplyPerfMonSettings and of the
// GetPerfmonSettings reply. Frequencies are written "%d" and read as the
// leading decimal integer. The file is not read at start: until a console
// applies settings the agent reports empty ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/live_record.h"
#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

struct PerfmonSettings {
  platform::WideField<5> PerformanceFlag;
  platform::WideField<5> AvailablityMonitoringFlag;
  platform::WideField<5> CPUUsage;
  platform::WideField<5> DiskUsage;
  platform::WideField<5> MemoryUsage;
  platform::WideField<5> NetworkUsage;
  std::int32_t PerformanceFrequency = 0;
  std::int32_t AvailablityMonitoringFrequency = 0;
};

extern const SettingsFileLayout kPerfmonSettingsFile;

// Mode 1 reads the `details` of `requestText`; any other mode reads
// conf\PerfmonConfig.xml. Each child replaces its field. Leaves the success
// reply, or "Query Message Mismatch" ("failed to load PerfmonSettings") when
// the text or file does not parse; none after a failed step or an exception
// ("#36\tCode:catch").
ReadOutcome xmlparsePerfmon(std::u16string_view requestText, PerfmonSettings& record, int mode,
                            std::u16string& reply, const ConsoleRequest& request);

// Mode 0 saves conf\PerfmonConfig.xml, any other mode writes the data reply
// into `reply`. True when a file was saved or a reply made.
bool CreatePerfmonXml(std::u16string& reply, const PerfmonSettings& record, int mode, const ConsoleRequest& request);

// The settings as last applied; empty after every start.
LiveRecord<PerfmonSettings>& LivePerfmonSettings();

}  // namespace zlv
