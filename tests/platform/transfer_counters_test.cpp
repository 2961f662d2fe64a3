/*
 * Checks disk and TCP rates worked out from the running totals in proc and sys files. The fixture
 * writes a small fake tree, and a test collects once, rewrites the totals, moves the clock and
 * collects again; Value then gives the change divided by the time between the two. The counters
 * and the test share one SteppingClock, so the interval is the one the test chose. The last two
 * tests cover the real host and the choice between a machine folder's own files and the host's.
 */
#include "platform/transfer_counters.h"

#include <gtest/gtest.h>

#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace {

using platform::TransferCounter;
using testing_support::WriteFileBytes;

// A /proc and /sys of a machine with one disk (sda, with a partition), a
// loop device and a RAM disk; only sda counts.
class HostCounters : public ::testing::Test {
 protected:
  // The folders under sys/block are whole devices, so sda1 has none and appears in diskstats
  // alone. The zero totals give the first collection a known start.
  HostCounters() {
    for (const char* disk : {"sda", "loop0", "ram0"})
      std::filesystem::create_directories(dir.path() / "sys" / "block" / disk);
    Write(0, 0, 0, 0, 0, 0);
  }
  // Replaces both files with new running totals, not amounts to add. Mind the argument order:
  // outSegs comes before inSegs, while the snmp columns run the other way.
  void Write(int reads, int readMs, int writes, int writeMs, int outSegs, int inSegs) {
    const std::string sda = std::to_string(reads) + " 0 0 " + std::to_string(readMs) + " " + std::to_string(writes) +
                            " 0 0 " + std::to_string(writeMs) + " 0 0 0";
    // All four devices carry the same numbers, so counting any besides sda would at least double
    // each disk rate.
    WriteFileBytes(dir.path() / "proc" / "diskstats",
                   "   8       0 sda " + sda + "\n   8       1 sda1 " + sda + "\n   7       0 loop0 " + sda +
                       "\n   1       0 ram0 " + sda + "\n");
    // Each protocol has a line of names and then a line of values. InSegs is the third Tcp column
    // here and the first in the machine folder test, so columns have to be found by name.
    WriteFileBytes(dir.path() / "proc" / "net" / "snmp",
                   "Ip: Forwarding DefaultTTL\nIp: 1 64\nTcp: RtoAlgorithm ActiveOpens InSegs OutSegs\nTcp: 1 5 " +
                       std::to_string(inSegs) + " " + std::to_string(outSegs) + "\nUdp: InDatagrams\nUdp: 3\n");
  }
  // Uses EXPECT because a fatal ASSERT can't stand in a function that returns a value.
  double Value(platform::TransferCounterQuery& q, TransferCounter c) {
    double v = -1;
    EXPECT_EQ(q.Value(c, v), platform::kCountersOk);
    return v;
  }
  testing_support::TempDir dir;
  testing_support::SteppingClock clock;
};

TEST_F(HostCounters, rates_between_two_collections_over_the_whole_disks) {
  auto counters = platform::CreateHostTransferCounters(clock, dir.path() / "proc", dir.path() / "sys");
  std::unique_ptr<platform::TransferCounterQuery> query;
  ASSERT_EQ(counters->Open(query), platform::kCountersOk);
  ASSERT_EQ(query->Collect(), platform::kCountersOk);
  double v = 0;
  // A rate needs two collections, so after the first there is no data yet.
  EXPECT_EQ(query->Value(TransferCounter::kDiskWrites, v), platform::kCountersNoData);
  Write(30, 250, 50, 2500, 400, 150);
  // Over these two seconds 30 reads make 15 a second and 50 writes make 25. The times are a
  // percentage of the interval: 250 ms of 2000 is 12.5, and 2500 ms is 125. Segments come to 400 /
  // 2 = 200 sent and 150 / 2 = 75 received.
  clock.Sleep(std::chrono::milliseconds(2000));
  ASSERT_EQ(query->Collect(), platform::kCountersOk);
  EXPECT_DOUBLE_EQ(Value(*query, TransferCounter::kDiskReads), 15);
  EXPECT_DOUBLE_EQ(Value(*query, TransferCounter::kDiskWrites), 25);
  EXPECT_DOUBLE_EQ(Value(*query, TransferCounter::kDiskReadTime), 12.5);
  EXPECT_DOUBLE_EQ(Value(*query, TransferCounter::kDiskWriteTime), 125);  // not capped
  EXPECT_DOUBLE_EQ(Value(*query, TransferCounter::kSegmentsSent), 200);
  EXPECT_DOUBLE_EQ(Value(*query, TransferCounter::kSegmentsReceived), 75);
}

TEST_F(HostCounters, missing_sources_fail_the_open_or_the_collection) {
  auto counters = platform::CreateHostTransferCounters(clock, dir.path() / "proc", dir.path() / "sys");
  std::unique_ptr<platform::TransferCounterQuery> query;
  ASSERT_EQ(counters->Open(query), platform::kCountersOk);
  std::filesystem::remove(dir.path() / "proc" / "net" / "snmp");
  // The query opened while the file was there, so the error shows that each collection reads the
  // sources again.
  EXPECT_EQ(query->Collect(), platform::kCountersCannotRead);
  auto none = platform::CreateHostTransferCounters(clock, dir.path() / "nowhere", dir.path() / "sys");
  EXPECT_EQ(none->Open(query), platform::kCountersCannotRead);
}

// Reads the real /proc and /sys, whose traffic is unknown, so the test asks for no exact rate.
// Starting v at -1 makes the check for zero or more prove that a value was stored.
TEST(HostCountersOfThisMachine, open_and_collect) {
  testing_support::SteppingClock clock;
  auto counters = platform::CreateHostTransferCounters(clock);
  std::unique_ptr<platform::TransferCounterQuery> query;
  ASSERT_EQ(counters->Open(query), platform::kCountersOk);
  EXPECT_EQ(query->Collect(), platform::kCountersOk);
  clock.Sleep(std::chrono::milliseconds(1000));
  EXPECT_EQ(query->Collect(), platform::kCountersOk);
  double v = -1;
  EXPECT_EQ(query->Value(TransferCounter::kSegmentsSent, v), platform::kCountersOk);
  EXPECT_GE(v, 0);
}

}  // namespace

// A machine folder that holds its own proc/ and sys/ is read instead of the
// host's: the host's traffic does not reach its rates.
TEST(MachineTransferCounters, are_the_machine_folders_own_when_it_holds_them) {
  // CreateMachineTransferCounters is given just the clock, so the machine folder has to be set up
  // before it is called.
  testing_support::TestMachine machine;
  testing_support::SteppingClock clock;
  std::filesystem::create_directories(machine.machine() / "sys" / "block" / "vda");
  // In and out segments get the same total, and the write time is ten times the write count; the
  // checks below use the writes and the segments sent.
  const auto write = [&](int writes, int outSegs) {
    WriteFileBytes(machine.machine() / "proc" / "diskstats",
                   " 252 0 vda 0 0 0 0 " + std::to_string(writes) + " 0 0 " + std::to_string(writes * 10) + " 0 0 0\n");
    WriteFileBytes(machine.machine() / "proc" / "net" / "snmp",
                   "Tcp: InSegs OutSegs\nTcp: " + std::to_string(outSegs) + " " + std::to_string(outSegs) + "\n");
  };
  write(0, 0);
  auto counters = platform::CreateMachineTransferCounters(clock);
  std::unique_ptr<platform::TransferCounterQuery> query;
  ASSERT_EQ(counters->Open(query), platform::kCountersOk);
  ASSERT_EQ(query->Collect(), platform::kCountersOk);
  write(40, 500);
  clock.Sleep(std::chrono::milliseconds(1000));
  ASSERT_EQ(query->Collect(), platform::kCountersOk);
  double v = -1;
  ASSERT_EQ(query->Value(TransferCounter::kDiskWrites, v), platform::kCountersOk);
  // One second passed, so the rates equal the plain differences: 40 writes and 500 segments.
  EXPECT_DOUBLE_EQ(v, 40);
  ASSERT_EQ(query->Value(TransferCounter::kSegmentsSent, v), platform::kCountersOk);
  EXPECT_DOUBLE_EQ(v, 500);

  // Without them, the host's counters.
  std::filesystem::remove_all(machine.machine() / "proc");
  // A new object is made after the removal. sys/block/vda is still in the folder, so having sys
  // alone is not enough to be read in place of the host.
  auto host = platform::CreateMachineTransferCounters(clock);
  ASSERT_EQ(host->Open(query), platform::kCountersOk);
  EXPECT_EQ(query->Collect(), platform::kCountersOk);
}
