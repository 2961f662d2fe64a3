/*
 * Checks how files in an emulated machine's folder shape what the platform layer reports: its
 * identity from os.xml, the mapping of backslash paths onto host folders, and the journal. A
 * TestMachine comes first in each test, because the platform calls take no machine argument and
 * must find the folders it sets up. Tests then plant files there, or write through the platform,
 * and compare what comes back.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/test_env.h"

namespace {

using testing_support::TestMachine;
using testing_support::WriteFileBytes;

TEST(OsIdentity, defaults_to_a_64_bit_windows_10_desktop) {
  TestMachine machine;
  const auto id = platform::ReadOsIdentity();
  EXPECT_EQ(id.version.majorVersion, 10u);
  EXPECT_EQ(id.version.productType, 1);
  EXPECT_EQ(id.nativeBits, 64);
  EXPECT_EQ(id.power.SystemS3, 1);
}

TEST(OsIdentity, file_overrides_what_it_names) {
  TestMachine machine;
  WriteFileBytes(machine.machine() / "os.xml",
                 "<os><major>5</major><minor>1</minor><servicePack>Service Pack 3</servicePack>"
                 "<nativeBits>32</nativeBits><volumeSerial>1234abcd</volumeSerial>"
                 "<power><SystemS3>0</SystemS3><SystemBatteriesPresent>1</SystemBatteriesPresent></power></os>");
  const auto id = platform::ReadOsIdentity();
  EXPECT_EQ(id.version.majorVersion, 5u);
  EXPECT_EQ(id.version.minorVersion, 1u);
  EXPECT_EQ(id.version.buildNumber, 19045u);  // not named: default
  EXPECT_EQ(id.version.csdVersion, "Service Pack 3");
  EXPECT_EQ(id.nativeBits, 32);
  EXPECT_EQ(id.volumeSerialC, 0x1234ABCDu);
  EXPECT_EQ(id.power.SystemS3, 0);
  EXPECT_EQ(id.power.SystemBatteriesPresent, 1);
  // HiberFilePresent is absent from the power element above, so 1 is its default: a partial
  // element overrides field by field and does not reset its siblings.
  EXPECT_EQ(id.power.HiberFilePresent, 1);
}

TEST(OsIdentity, write_then_read_round_trips) {
  TestMachine machine;
  platform::OsIdentity id;
  id.version.majorVersion = 6;
  id.version.minorVersion = 1;
  id.nativeBits = 32;
  id.power.ProcessorMinThrottle = 42;
  ASSERT_TRUE(platform::WriteOsIdentity(id));
  const auto back = platform::ReadOsIdentity();
  EXPECT_EQ(back.version.majorVersion, 6u);
  EXPECT_EQ(back.nativeBits, 32);
  EXPECT_EQ(back.power.ProcessorMinThrottle, 42);
}

TEST(HostPath, maps_drives_separators_and_case) {
  TestMachine machine;
  WriteFileBytes(machine.machine() / "C" / "Users" / "Public" / "Documents" / "HConfig.XML", "x");
  EXPECT_EQ(platform::HostPath("C:\\Users\\Public\\Documents\\hconfig.xml"),
            machine.machine() / "C/Users/Public/Documents/HConfig.XML");
  // No such file exists, so there is no spelling on disk to adopt. The drive letter still becomes
  // the upper-case folder C, and the rest keeps the case it was given.
  EXPECT_EQ(platform::HostPath("c:\\Nowhere\\new.txt"), machine.machine() / "C/Nowhere/new.txt");
  // The folder part is used as given; only the relative part's "\" are mapped.
  EXPECT_EQ(platform::HostPath(machine.install().string() + "/", "conf\\schemes\\Night.xml"),
            machine.install() / "conf/schemes/Night.xml");
  // Once this file exists, a request that differs in case must resolve to the spelling on disk, in
  // the folder names as well as the file name.
  WriteFileBytes(machine.install() / "conf/schemes/ActiveScheme.xml", "x");
  EXPECT_EQ(platform::HostPath(machine.install().string() + "/", "CONF\\Schemes\\activescheme.xml"),
            machine.install() / "conf/schemes/ActiveScheme.xml");
}

}  // namespace

#include "platform/journal.h"

namespace {

TEST(Journal, appends_one_line_per_action) {
  testing_support::TestMachine machine;
  platform::Journal("display", "monitor on");
  platform::Journal("power", "suspend");
  EXPECT_EQ(platform::ReadJournal(), (std::vector<std::string>{"display: monitor on", "power: suspend"}));
}

}  // namespace
