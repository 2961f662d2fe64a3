// The machine-wide disk and network counters that tell whether a file copy
// or download is running: disk read and write time in percent, disk reads
// and writes per second, TCP segments sent and received per second. A query
// is opened, collected repeatedly (each value is the rate between its last
// two collections) and closed, in the shape of the platform's performance
// counter queries.
//
// On Linux: /proc/diskstats over the whole disks (the devices of
// /sys/block that are not loop, RAM, mapper or optical devices) and the Tcp
// line of /proc/net/snmp. Tests replay scripted samples.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/clock.h"

namespace platform {

// Result codes of the counter queries.
inline constexpr long kCountersOk = 0;
inline constexpr long kCountersNoData = static_cast<long>(0x800007D5u);       // no rate until two collections
inline constexpr long kCountersCannotRead = static_cast<long>(0xC0000BC6u);   // a source file cannot be read

enum class TransferCounter { kDiskReadTime, kDiskWriteTime, kDiskReads, kDiskWrites, kSegmentsSent, kSegmentsReceived };

class TransferCounterQuery {
 public:
  virtual ~TransferCounterQuery() = default;
  // Takes one reading of every counter.
  virtual long Collect() = 0;
  // The counter's rate between the last two collections.
  virtual long Value(TransferCounter counter, double& value) = 0;
};

class TransferCounters {
 public:
  virtual ~TransferCounters() = default;
  // A fresh query; kCountersOk or the reason it cannot be opened.
  virtual long Open(std::unique_ptr<TransferCounterQuery>& query) = 0;
};

// The host's counters under `procRoot` and `sysRoot`; rates per second of `clock`.
std::unique_ptr<TransferCounters> CreateHostTransferCounters(Clock& clock,
                                                             const std::filesystem::path& procRoot = "/proc",
                                                             const std::filesystem::path& sysRoot = "/sys");

// The counters of the machine the program runs on: those of the machine
// folder's own proc/ and sys/ when it holds a proc/diskstats (a machine whose
// disk and network activity is set by whoever runs it, so that other work on
// the host does not count as its transfers), else the host's.
std::unique_ptr<TransferCounters> CreateMachineTransferCounters(Clock& clock);

}  // namespace platform
