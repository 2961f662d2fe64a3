/*
 * Tests how a processor description is parsed from cpuinfo text and stored in the registry. The
 * parser test feeds it fixture files directly; the fixture's tests place such a file in a
 * temporary proc folder, point the host roots there, build the key and read its values back
 * through registry calls. Building again replaces the earlier values, and dropping the volatile
 * keys removes them. A cpuinfo that cannot be read or a refused registry write comes back as an
 * error code.
 */
#include "platform/hardware_key.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

TEST(ProcessorDescription, takes_the_first_processor_block_in_the_registrys_terms) {
  struct Case {
    const char* fixture;
    const char* name;
    std::uint32_t mhz;
    const char* identifier;
    const char* vendor;
  };
  // The identifier's first word follows the processor: Intel64 or AMD64 with long mode, x86
  // without it, ARMv8 for ARM. The x86 models are written in decimal (158), while the ARM model
  // keeps its hexadecimal digits (D03).
  const Case cases[] = {
      {.fixture = "linux_host/proc/cpuinfo",
       .name = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz",
       .mhz = 3192,
       .identifier = "Intel64 Family 6 Model 158 Stepping 10",
       .vendor = "GenuineIntel"},
      // The first block's clock (2199.621, rounded), not a later one's.
      {.fixture = "cpuinfo/amd_ryzen.txt",
       .name = "AMD Ryzen 5 3600 6-Core Processor",
       .mhz = 2200,
       .identifier = "AMD64 Family 23 Model 113 Stepping 0",
       .vendor = "AuthenticAMD"},
      // No long mode: a 32-bit processor.
      {.fixture = "cpuinfo/pentium_m_32bit.txt",
       .name = "Intel(R) Pentium(R) M processor 1.73GHz",
       .mhz = 1733,
       .identifier = "x86 Family 6 Model 13 Stepping 8",
       .vendor = "GenuineIntel"},
      // ARM names no model and gives no clock.
      {.fixture = "cpuinfo/arm64.txt",
       .name = "",
       .mhz = 0,
       .identifier = "ARMv8 (64-bit) Family 8 Model D03 Revision 4",
       .vendor = "0x41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const ProcessorDescription d = ParseProcessorDescription(ReadFileBytes(FixturePath(c.fixture)));
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.mhz, c.mhz);
    EXPECT_EQ(d.identifier, c.identifier);
    EXPECT_EQ(d.vendor, c.vendor);
  }
  // The parser returns no status, so empty fields are how it shows text without a processor block.
  const ProcessorDescription none = ParseProcessorDescription("garbage without blocks");
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.identifier, "");
}

class HardwareKey : public ::testing::Test {
 protected:
  // The processor key's text value, or "<missing>".
  static std::string Text(std::string_view name) {
    RegKey key;
    // A missing key and a missing value both give "<missing>", which stays distinct from a value
    // that is present but empty, as the ARM processor's name is.
    if (RegOpenKey(Hive::kLocalMachine, kCentralProcessorKey, RegAccess::kRead, key) != kErrorSuccess)
      return "<missing>";
    std::string text;
    if (RegQueryStringA(key, name, text, 512) != kErrorSuccess) return "<missing>";
    return text;
  }
  static std::uint32_t Mhz() {
    RegKey key;
    // Zero is also the answer when the key cannot be opened, so the tests compare with nonzero
    // clocks.
    std::uint32_t mhz = 0;
    if (RegOpenKey(Hive::kLocalMachine, kCentralProcessorKey, RegAccess::kRead, key) == kErrorSuccess)
      RegQueryDword(key, "~MHz", mhz);
    return mhz;
  }
  HostRoots RootsWithCpuinfo(const std::string& fixture) {
    // Each call writes the same cpuinfo path, so a second call puts another processor in the same
    // machine. The sys folder is temporary too, which keeps the real host's clock out of the
    // result.
    WriteFileBytes(proc_.path() / "cpuinfo", ReadFileBytes(FixturePath(fixture)));
    HostRoots roots;
    roots.proc = proc_.path();
    roots.sys = sys_.path();
    return roots;
  }

  TestMachine machine_;
  TempDir proc_;
  TempDir sys_;
};

TEST_F(HardwareKey, is_built_from_cpuinfo_and_replaced_at_the_next_start) {
  ASSERT_EQ(BuildHardwareKey(RootsWithCpuinfo("linux_host/proc/cpuinfo")), kErrorSuccess);
  EXPECT_EQ(Text("ProcessorNameString"), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(Text("Identifier"), "Intel64 Family 6 Model 158 Stepping 10");
  EXPECT_EQ(Text("VendorIdentifier"), "GenuineIntel");
  EXPECT_EQ(Mhz(), 3192u);

  // The machine got another processor: the next start describes it.
  ASSERT_EQ(BuildHardwareKey(RootsWithCpuinfo("cpuinfo/amd_ryzen.txt")), kErrorSuccess);
  EXPECT_EQ(Text("ProcessorNameString"), "AMD Ryzen 5 3600 6-Core Processor");
  EXPECT_EQ(Text("VendorIdentifier"), "AuthenticAMD");
  EXPECT_EQ(Mhz(), 2200u);
}

TEST_F(HardwareKey, is_volatile_so_a_restart_of_the_machine_drops_it) {
  // A lasting key the suite keeps beside it is not touched.
  RegKey product;
  ASSERT_EQ(RegCreateKey(Hive::kLocalMachine, "SOFTWARE\\Morvath\\ZELVANE", RegAccess::kAll, product), kErrorSuccess);
  ASSERT_EQ(BuildHardwareKey(RootsWithCpuinfo("linux_host/proc/cpuinfo")), kErrorSuccess);
  RegDropVolatileKeys();
  EXPECT_EQ(Text("ProcessorNameString"), "<missing>");
  RegKey hardware;
  // The whole branch must be gone from HARDWARE down; a parent created as a lasting key would
  // still open here.
  EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, "HARDWARE", RegAccess::kRead, hardware), kErrorFileNotFound);
  EXPECT_EQ(RegOpenKey(Hive::kLocalMachine, "SOFTWARE\\Morvath\\ZELVANE", RegAccess::kRead, product), kErrorSuccess);
}

TEST_F(HardwareKey, takes_the_clock_from_cpufreq_when_cpuinfo_has_none) {
  const HostRoots roots = RootsWithCpuinfo("cpuinfo/arm64.txt");
  // This fixture's cpuinfo gives a clock of 0, so the build turns to cpufreq, which counts in kHz:
  // 1800000 becomes 1800 MHz.
  WriteFileBytes(sys_.path() / "devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1800000\n");
  ASSERT_EQ(BuildHardwareKey(roots), kErrorSuccess);
  EXPECT_EQ(Mhz(), 1800u);
  // The empty name is still written as a value; otherwise this would read "<missing>".
  EXPECT_EQ(Text("ProcessorNameString"), "");
}

TEST_F(HardwareKey, an_unreadable_cpuinfo_writes_nothing) {
  HostRoots roots;
  roots.proc = proc_.path();  // holds no cpuinfo
  // The errno of the failed read comes back through the same return value that otherwise carries
  // registry codes.
  EXPECT_EQ(BuildHardwareKey(roots), ENOENT);
  EXPECT_EQ(Text("ProcessorNameString"), "<missing>");
}

TEST_F(HardwareKey, a_registry_that_cannot_be_written_is_reported) {
  // The refused write of this one value must reach the caller unchanged, not be hidden by the
  // other values' success.
  RegistryFaultSwitches().FailWrite("ProcessorNameString", 1, kErrorAccessDenied);
  EXPECT_EQ(BuildHardwareKey(RootsWithCpuinfo("linux_host/proc/cpuinfo")), kErrorAccessDenied);
  // The fixture does not clear these switches, so the test does. The check above is an EXPECT, so
  // this line runs even when that check fails.
  RegistryFaultSwitches().Clear();
}

}  // namespace
