/*
 * Reads, writes and holds the performance monitoring settings. One rule table and one file layout
 * go to the shared reader and writer, so both directions agree on element names and order. The
 * live record stands apart: neither function here refers to it, so its callers carry values
 * between the two.
 */
#include "agent/settings/perfmon_settings.h"

#include <array>

#include "agent/base/agent_events.h"
#include "agent/base/status_replies.h"

namespace zlv {
namespace {

// The order is the file format, not the order of the struct: PerformanceFlag is declared first
// there but is child 2 here. Moving a row would make files already saved load into the wrong
// fields.
const std::array<FieldRule<PerfmonSettings>, 8> kPerfmonRules{
    TextField<&PerfmonSettings::AvailablityMonitoringFlag>("AvailablityMonitoringFlag"),
    IntField<&PerfmonSettings::AvailablityMonitoringFrequency>("AvailablityMonitoringFrequency"),
    TextField<&PerfmonSettings::PerformanceFlag>("PerformanceFlag"),
    IntField<&PerfmonSettings::PerformanceFrequency>("PerformanceFrequency"),
    TextField<&PerfmonSettings::DiskUsage>("DiskUsage"),
    TextField<&PerfmonSettings::CPUUsage>("CPUUsage"),
    TextField<&PerfmonSettings::NetworkUsage>("NetworkUsage"),
    TextField<&PerfmonSettings::MemoryUsage>("MemoryUsage"),
};

}  // namespace

const SettingsFileLayout kPerfmonSettingsFile{
    .relativePath = "conf\\PerfmonConfig.xml",
    .root = "PerfmonSettings",
    .loadMessage = "failed to load PerfmonSettings",
    .readerCatch = "#36\tCode:%s",
};

ReadOutcome xmlparsePerfmon(std::u16string_view requestText, PerfmonSettings& record, int mode,
                            std::u16string& reply, const ConsoleRequest& request) {
  TraceScope trace("xmlparsePerfmon");
  return ReadSettings<PerfmonSettings>(kPerfmonSettingsFile, kPerfmonRules, requestText, reply, record, mode,
                                       request);
}

bool CreatePerfmonXml(std::u16string& reply, const PerfmonSettings& record, int mode, const ConsoleRequest& request) {
  TraceScope trace("CreatePerfmonXml");
  return WriteSettings<PerfmonSettings>(kPerfmonSettingsFile, kPerfmonRules, record, mode, reply, request);
}

LiveRecord<PerfmonSettings>& LivePerfmonSettings() {
  // Built on the first call; later calls return the same object.
  static LiveRecord<PerfmonSettings> record;
  return record;
}

}  // namespace zlv
