// The system information the report prints in its section IV: four groups
// of named rows, filled either from the agent's system details reply or,
// when the agent does not answer, from this machine.
#pragma once

#include <array>
#include <cstddef>

#include "platform/text.h"

namespace zlv::diagnostic {

// ---------------------------------------------------------------------------
// Constants

// The groups, in the order the agent's reply and the table hold them.
inline constexpr std::size_t kCpuGroup = 0;      // processor and memory (CPUInfo)
inline constexpr std::size_t kOsGroup = 1;       // operating system (OSInfo)
inline constexpr std::size_t kNetworkGroup = 2;  // network (NetworkInfo)
inline constexpr std::size_t kPowerGroup = 3;    // power capabilities (PowerCapabilities)
inline constexpr std::size_t kDiagGroups = 4;
inline constexpr std::size_t kDiagRows = 15;

// ---------------------------------------------------------------------------
// Records

struct DiagRow {
  platform::WideField<100> name;   // at most 99 characters
  platform::WideField<200> value;  // at most 199 characters
};

struct DiagInfoTable {
  std::array<std::array<DiagRow, kDiagRows>, kDiagGroups> groups{};
  // Set when the rows came from the agent's reply.
  bool AgentDataUsed = false;

  // A row; rows past the table's end read as an empty row, so a print of a
  // fixed position never leaves the table.
  const DiagRow& Row(std::size_t group, std::size_t row) const {
    static const DiagRow kEmpty{};
    return group < kDiagGroups && row < kDiagRows ? groups[group][row] : kEmpty;
  }
  void Clear() { *this = DiagInfoTable{}; }
};

}  // namespace zlv::diagnostic
