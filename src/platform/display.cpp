/*
 * Keeps the machine's monitors as a list of power states in a text file, which a query reads
 * afresh and a switch rewrites with one state for every entry. Nothing is cached between calls, so
 * a change made by another process shows at the next read. The broadcasts write their journal line
 * first and then go through the same rewrite; their timeout reaches nothing but that line.
 * DevicePowerStateName and ParseDevicePowerState are a pair: what one writes, the other reads
 * back.
 */
#include "platform/display.h"

#include <atomic>
#include <fstream>
#include <unistd.h>
#include <string>
#include <system_error>

#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/text.h"

namespace platform {
namespace {

std::filesystem::path MonitorsFile() { return MachineFolder() / "display" / "monitors"; }

bool ReadStates(std::vector<DevicePowerState>& states) {
  states.clear();
  const std::filesystem::path file = MonitorsFile();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    states.push_back(DevicePowerState::kD0);  // one monitor, on
    return !ec;
  }
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // A blank line is no monitor, but unknown text still counts as one, in kUnspecified. "d3 \r"
    // is trimmed to "d3" and gives kD3.
    if (!line.empty()) states.push_back(ParseDevicePowerState(line));
  }
  return true;
}

// Replaces the file whole, so a reader in another process sees the old list
// or the new one.
bool WriteStates(const std::vector<DevicePowerState>& states) {
  const std::filesystem::path file = MonitorsFile();
  if (!MakeOwnedFolder(file.parent_path())) return false;
  std::string text;
  for (DevicePowerState state : states) {
    text += DevicePowerStateName(state);
    text += '\n';
  }
  return ReplaceFileWhole(file, text).ok();
}

class MachineDisplay final : public Display {
 public:
  bool MonitorPowerStates(std::vector<DevicePowerState>& states) override {
    // The flag is only read, not used up, so enumeration fails until a test clears it.
    // SetMonitorPowerState reads the list directly and is not affected.
    if (DisplayFaultSwitches().failEnumeration.load()) {
      states.clear();
      return false;
    }
    return ReadStates(states);
  }

  bool SetMonitorPowerState(DevicePowerState state) override {
    std::vector<DevicePowerState> states;
    if (!ReadStates(states)) return false;
    // The list keeps its length: D0, D0 set to kD3 becomes D3, D3. A missing file reads as one
    // monitor, so the first switch creates it with one line.
    for (DevicePowerState& s : states) s = state;
    return WriteStates(states);
  }

  void BroadcastMonitorOn(std::chrono::milliseconds timeout) override {
    Journal("display", FormatC("broadcast monitor on (timeout %lld ms)",
                               static_cast<long long>(timeout.count())));
    SetMonitorPowerState(DevicePowerState::kD0);
  }

  void BroadcastMonitorOff(std::chrono::milliseconds timeout) override {
    Journal("display", FormatC("broadcast monitor off (timeout %lld ms)",
                               static_cast<long long>(timeout.count())));
    SetMonitorPowerState(DevicePowerState::kD3);
  }
};

}  // namespace

const char* DevicePowerStateName(DevicePowerState state) {
  switch (state) {
    case DevicePowerState::kD0: return "D0";
    case DevicePowerState::kD1: return "D1";
    case DevicePowerState::kD2: return "D2";
    case DevicePowerState::kD3: return "D3";
    case DevicePowerState::kUnspecified: break;
  }
  return "Unspecified";
}

DevicePowerState ParseDevicePowerState(std::string_view text) {
  // kUnspecified is not tried, since its own name falls through to the same result.
  for (auto state : {DevicePowerState::kD0, DevicePowerState::kD1, DevicePowerState::kD2, DevicePowerState::kD3})
    if (EqualsNoCase(text, DevicePowerStateName(state))) return state;
  return DevicePowerState::kUnspecified;
}

std::unique_ptr<Display> CreateDisplay() { return std::make_unique<MachineDisplay>(); }

DisplayFaults& DisplayFaultSwitches() {
  static DisplayFaults faults;
  return faults;
}

}  // namespace platform
