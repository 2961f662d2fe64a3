/*
 * Turns the kernel's running disk and TCP totals into rates. An opened query takes one Reading per
 * successful Collect and keeps the latest two; Value divides the difference of their totals by the
 * clock time between them. Collect must therefore succeed twice, at different ticks, before Value
 * has a rate to give. The factories at the end only choose which proc and sys folders the queries
 * read.
 */
#include "platform/transfer_counters.h"

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/machine.h"

namespace platform {
namespace {

// One sample: totals since the kernel began counting, not rates, so a single Reading says nothing
// about current activity.
struct Reading {
  std::uint64_t tickMs = 0;
  std::uint64_t reads = 0;
  std::uint64_t readMs = 0;
  std::uint64_t writes = 0;
  std::uint64_t writeMs = 0;
  std::uint64_t segmentsOut = 0;
  std::uint64_t segmentsIn = 0;
};

bool IsWholeDisk(const std::string& name, const std::filesystem::path& sysRoot) {
  // Stacked devices such as dm- and md pass their transfers on to the disks beneath them; counting
  // both would double the sums.
  for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"})
    if (name.rfind(prefix, 0) == 0) return false;
  std::error_code ec;
  // Partitions have no entry of their own directly under block: sda is found there, sda1 is not.
  // An error in the check counts as not a whole disk.
  return std::filesystem::exists(sysRoot / "block" / name, ec);
}

// Sums the whole disks' counters of /proc/diskstats:
// major minor name reads merged sectors readMs writes merged sectors writeMs ...
bool ReadDisks(const std::filesystem::path& procRoot, const std::filesystem::path& sysRoot, Reading& r) {
  std::ifstream in(procRoot / "diskstats");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t major = 0, minor = 0, reads = 0, readsMerged = 0, readSectors = 0, readMs = 0;
    std::uint64_t writes = 0, writesMerged = 0, writeSectors = 0, writeMs = 0;
    std::string name;
    if (!(fields >> major >> minor >> name >> reads >> readsMerged >> readSectors >> readMs >> writes >>
          writesMerged >> writeSectors >> writeMs))
      continue;
    if (!IsWholeDisk(name, sysRoot)) continue;
    r.reads += reads;
    r.readMs += readMs;
    r.writes += writes;
    r.writeMs += writeMs;
  }
  // True means the file could be opened; with no whole disk listed the sums stay 0.
  return true;
}

// The Tcp OutSegs and InSegs of /proc/net/snmp (a title line, then a value line).
bool ReadTcp(const std::filesystem::path& procRoot, Reading& r) {
  std::ifstream in(procRoot / "net" / "snmp");
  if (!in) return false;
  std::string titles;
  std::string values;
  while (std::getline(in, titles)) {
    if (titles.rfind("Tcp:", 0) != 0) continue;
    if (!std::getline(in, values)) return false;
    std::istringstream names(titles);
    std::istringstream numbers(values);
    std::string name;
    std::string number;
    bool out = false, inSeen = false;
    // Titles and values pair up by position. Values are read as text because the first pair is the
    // label "Tcp:" on both lines.
    while (names >> name && numbers >> number) {
      if (name == "OutSegs") {
        r.segmentsOut = std::stoull(number);
        out = true;
      } else if (name == "InSegs") {
        r.segmentsIn = std::stoull(number);
        inSeen = true;
      }
    }
    return out && inSeen;
  }
  return false;
}

class HostQuery final : public TransferCounterQuery {
 public:
  HostQuery(Clock& clock, std::filesystem::path procRoot, std::filesystem::path sysRoot)
      : clock_(clock), procRoot_(std::move(procRoot)), sysRoot_(std::move(sysRoot)) {}

  long Collect() override {
    Reading r;
    r.tickMs = clock_.TickCount64();
    // std::stoull throws on text that is no number or is too large; the caller gets a result code
    // instead.
    try {
      if (!ReadDisks(procRoot_, sysRoot_, r) || !ReadTcp(procRoot_, r)) return kCountersCannotRead;
    } catch (...) {
      return kCountersCannotRead;
    }
    // Reached only when both files were read: a failed collection leaves the earlier pair in
    // place, and the next good one spans the longer interval.
    previous_ = last_;
    last_ = r;
    return kCountersOk;
  }

  long Value(TransferCounter counter, double& value) override {
    value = 0;
    // Also refuses two collections within the same millisecond, which would divide by zero below.
    if (!previous_ || !last_ || last_->tickMs <= previous_->tickMs) return kCountersNoData;
    const double seconds = static_cast<double>(last_->tickMs - previous_->tickMs) / 1000.0;
    const auto delta = [](std::uint64_t now, std::uint64_t before) {
      // A total can fall, for instance when a disk is removed and leaves the sum; unsigned
      // subtraction would then give a huge rate, so it counts as 0.
      return now >= before ? static_cast<double>(now - before) : 0.0;
    };
    const Reading& a = *previous_;
    const Reading& b = *last_;
    switch (counter) {
      // Milliseconds busy per millisecond elapsed, summed over the disks as
      // the platform's _Total does (so it may pass 100).
      case TransferCounter::kDiskReadTime: value = delta(b.readMs, a.readMs) / (seconds * 10.0); break;
      // In percent: 250 ms of writing over 2000 ms gives 250 / (2 * 10) = 12.5.
      case TransferCounter::kDiskWriteTime: value = delta(b.writeMs, a.writeMs) / (seconds * 10.0); break;
      case TransferCounter::kDiskReads: value = delta(b.reads, a.reads) / seconds; break;
      case TransferCounter::kDiskWrites: value = delta(b.writes, a.writes) / seconds; break;
      case TransferCounter::kSegmentsSent: value = delta(b.segmentsOut, a.segmentsOut) / seconds; break;
      case TransferCounter::kSegmentsReceived: value = delta(b.segmentsIn, a.segmentsIn) / seconds; break;
    }
    return kCountersOk;
  }

 private:
  // Held by reference: the clock must outlive the query, while the paths are the query's own
  // copies.
  Clock& clock_;
  std::filesystem::path procRoot_;
  std::filesystem::path sysRoot_;
  std::optional<Reading> previous_;
  std::optional<Reading> last_;
};

class HostCounters final : public TransferCounters {
 public:
  HostCounters(Clock& clock, std::filesystem::path procRoot, std::filesystem::path sysRoot)
      : clock_(clock), procRoot_(std::move(procRoot)), sysRoot_(std::move(sysRoot)) {}

  long Open(std::unique_ptr<TransferCounterQuery>& query) override {
    std::error_code ec;
    // Only the disk file is checked here; an unreadable net/snmp shows up at Collect. On failure
    // `query` is left as it was.
    if (!std::filesystem::exists(procRoot_ / "diskstats", ec)) return kCountersCannotRead;
    query = std::make_unique<HostQuery>(clock_, procRoot_, sysRoot_);
    return kCountersOk;
  }

 private:
  Clock& clock_;
  std::filesystem::path procRoot_;
  std::filesystem::path sysRoot_;
};

}  // namespace

std::unique_ptr<TransferCounters> CreateHostTransferCounters(Clock& clock, const std::filesystem::path& procRoot,
                                                             const std::filesystem::path& sysRoot) {
  return std::make_unique<HostCounters>(clock, procRoot, sysRoot);
}

std::unique_ptr<TransferCounters> CreateMachineTransferCounters(Clock& clock) {
  const std::filesystem::path machine = MachineFolder();
  std::error_code ec;
  if (std::filesystem::exists(machine / "proc" / "diskstats", ec))
    return CreateHostTransferCounters(clock, machine / "proc", machine / "sys");
  return CreateHostTransferCounters(clock);
}

}  // namespace platform
