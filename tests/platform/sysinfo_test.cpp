/*
 * Checks what is read about a host: parsers fed with literal proc text, and the Linux reader run
 * over directory trees that stand in for the system folders. A tree is either the linux_host
 * fixture or a temporary folder a test fills with the few files it needs, handed over as
 * HostRoots, so the expected values follow from those files. The last two tests take the default
 * roots instead, and check mostly relations between the values, as these depend on the machine
 * they run on.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/text.h"
#include "support/fake_sysinfo.h"
#include "support/test_env.h"

namespace {

using testing_support::FixturePath;
using testing_support::TempDir;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

// The members are filled by position: proc, sys, etc, run, dev. Reordering them in HostRoots would
// still compile and silently swap the folders.
platform::HostRoots FixtureRoots() {
  const auto root = FixturePath("linux_host");
  return {root / "proc", root / "sys", root / "etc", root / "run", root / "dev"};
}

// ---------------------------------------------------------------------------
// Parsers

TEST(Meminfo, takes_total_and_available_and_the_load_between_them) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t total;
    std::uint64_t available;
    std::uint32_t load;
  };
  // The load is the used share in percent: (1000 - 250) / 1000 gives 75. In the second row 100 +
  // 50 + 350 = 500 kB count as available, which gives 50. Sizes come in kB and leave as bytes,
  // hence the factor 1024.
  const std::vector<Case> cases = {
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n", true, 1000 * 1024, 250 * 1024, 75},
      // Kernels before 3.14 have no MemAvailable: free, buffers and cache.
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 350 kB\n", true, 1000 * 1024, 500 * 1024, 50},
      {"MemFree: 100 kB\n", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    platform::MemoryStatus status;
    EXPECT_EQ(platform::ParseMeminfo(c.text, status), c.ok) << c.text;
    // The zeros in a failing row are only fillers; the status is not looked at after a failed
    // parse.
    if (!c.ok) continue;
    EXPECT_EQ(status.totalPhys, c.total);
    EXPECT_EQ(status.availPhys, c.available);
    EXPECT_EQ(status.memoryLoad, c.load);
  }
}

TEST(Route, default_gateway_of_each_interface) {
  const std::string route = testing_support::ReadFileBytes(FixturePath("linux_host/proc/net/route"));
  EXPECT_EQ(platform::DefaultGateway(route, "enp3s0"), "192.168.1.1");
  EXPECT_EQ(platform::DefaultGateway(route, "wlp2s0"), "");  // only a network route
  EXPECT_EQ(platform::DefaultGateway(route, "eth9"), "");
}

TEST(Hypervisor, is_read_from_the_flags) {
  EXPECT_TRUE(platform::CpuinfoHasHypervisor("processor : 0\nflags : fpu vme hypervisor lahf_lm\n"));
  // The word is present here too, but as the model name: only the flags line may count.
  EXPECT_FALSE(platform::CpuinfoHasHypervisor("processor : 0\nflags : fpu vme lahf_lm\nmodel name : hypervisor\n"));
  EXPECT_FALSE(platform::CpuinfoHasHypervisor(""));
}

// ---------------------------------------------------------------------------
// The adapter list's limits

TEST(AdaptersInfoLimits, none_or_more_than_sixteen_fail_as_the_platform_call_does) {
  struct Case {
    std::size_t count;
    int result;
    std::size_t listed;
  };
  testing_support::FakeSystemInfo system;
  // Sixteen is the last count that is listed in full. Seventeen give the overflow error and an
  // empty list, not the first sixteen.
  for (const Case& c : {Case{0, platform::kErrorNoData, 0}, Case{16, 0, 16}, Case{17, platform::kErrorBufferOverflow, 0}}) {
    system.adapters.assign(c.count, testing_support::Adapter("eth0", "Ethernet", "10.0.0.1"));
    std::vector<platform::AdapterInfo> list;
    EXPECT_EQ(platform::AdaptersInfo(system, list), c.result) << c.count;
    EXPECT_EQ(list.size(), c.listed);
  }
  // An error of the source is passed on unchanged. The fake still holds the seventeen adapters of
  // the last round, so this also shows that the error wins over the overflow they would give.
  system.adaptersError = 12;
  std::vector<platform::AdapterInfo> list;
  EXPECT_EQ(platform::AdaptersInfo(system, list), 12);
}

// ---------------------------------------------------------------------------
// The Linux readers over the fixture machine

TEST(LinuxSystemInfo, lists_adapters_without_the_loopback_in_index_order) {
  const auto system = platform::CreateLinuxSystemInfo(FixtureRoots());
  std::vector<platform::AdapterInfo> adapters;
  ASSERT_EQ(system->NetworkAdapters(adapters), 0);
  // This has to stop the test on a mismatch, since the elements are indexed below and a shorter
  // list would be read past its end.
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].AdapterName, "enp3s0");
  EXPECT_EQ(adapters[0].Description, "Ethernet Adapter (enp3s0)");
  EXPECT_EQ(adapters[0].Index, 2u);
  EXPECT_EQ(adapters[0].AddressLength, 6u);
  EXPECT_EQ(adapters[0].Address[5], 0x5E);
  EXPECT_EQ(adapters[0].Gateway, "192.168.1.1");
  EXPECT_TRUE(adapters[0].DhcpEnabled);
  EXPECT_EQ(adapters[0].IpAddress, "0.0.0.0");  // no such interface on this machine
  EXPECT_EQ(adapters[1].Description, "Wireless Network Adapter (wlp2s0)");
  EXPECT_FALSE(adapters[1].DhcpEnabled);
  // The parser gives an empty string for an interface without a default route; in the adapter's
  // entry that becomes 0.0.0.0.
  EXPECT_EQ(adapters[1].Gateway, "0.0.0.0");
  EXPECT_EQ(adapters[2].Description, "Virtual Ethernet Adapter (docker0)");
  EXPECT_EQ(adapters[3].Description, "VMware Virtual Ethernet Adapter for vmnet8");
}

TEST(LinuxSystemInfo, memory_and_processors_from_proc) {
  const auto system = platform::CreateLinuxSystemInfo(FixtureRoots());
  platform::MemoryStatus memory;
  ASSERT_EQ(system->Memory(memory), 0);
  EXPECT_EQ(memory.totalPhys, 16314660ull * 1024);
  EXPECT_EQ(memory.availPhys, 8157330ull * 1024);
  // 8157330 is exactly half of 16314660, so the load is 50 whichever way it is rounded.
  EXPECT_EQ(memory.memoryLoad, 50u);
  EXPECT_EQ(system->ProcessorCount(), 2u);

  TempDir empty;
  const auto none = platform::CreateLinuxSystemInfo({empty.path(), empty.path(), empty.path(), empty.path()});
  // The empty proc folder has no meminfo, and that must come back as an error rather than as a
  // machine without memory.
  EXPECT_NE(none->Memory(memory), 0);
}

// The host's seat as logind lays it out; the chain's other sources are
// rows of the console session's table (session_test.cpp).
TEST(LinuxSystemInfo, console_user_from_the_active_local_seat_session) {
  testing_support::TestMachine machine;
  // With the test machine's own console.xml out of the way, the name has to come from the fixture
  // host's session data.
  std::filesystem::remove(machine.machine() / "session" / "console.xml");
  const auto system = platform::CreateLinuxSystemInfo(FixtureRoots());
  std::string user;
  EXPECT_EQ(system->ConsoleUserName(user), 0);
  EXPECT_EQ(user, "alice");  // not the greeter, not the remote session
}

TEST(LinuxSystemInfo, physical_disks_skip_cd_drives_and_deviceless_entries) {
  // The vectors compare element by element, so the order counts as well: the NVMe disk comes
  // before sda.
  EXPECT_EQ(platform::PhysicalDisks(FixtureRoots()), (std::vector<std::string>{"nvme0n1", "sda"}));
}

// A /sys (and /run) of one disk, laid out as the kernel and udev do.
struct DiskFixture {
  TempDir root;
  // Only three roots are replaced. The others keep the defaults of HostRoots, so a test on this
  // fixture should ask for nothing but the disk.
  platform::HostRoots roots() const {
    platform::HostRoots r;
    r.sys = root.path() / "sys";
    r.run = root.path() / "run";
    r.dev = root.path() / "dev";  // stays empty: the device is never opened
    return r;
  }
  // The path must be relative: joining an absolute one would drop the temporary root and write to
  // the real system folder.
  void Write(const std::string& relative, std::string_view text) const { WriteFileBytes(root.path() / relative, text); }
};

TEST(LinuxSystemInfo, disk_identity_comes_from_sysfs_and_udev_without_opening_the_device) {
  // The files are pairs of a path below the root and its content; serial and model are the texts
  // expected from them.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* serial;
    const char* model;
  };
  // The dev file leads to udev's record: 8:0 in it means run/udev/data/b8:0. A model in sysfs wins
  // over the record, which is why the SATA row's ID_MODEL=wrong must not appear. Within the record
  // ID_MODEL_ENC wins over ID_MODEL: each \x20 becomes a blank and the blanks at the end are
  // dropped, so QEMU\x20HARDDISK\x20\x20 gives "QEMU HARDDISK", without the underscore of the
  // plain form.
  const std::vector<Case> cases = {
      // A virtio disk: the serial on the disk itself, no model anywhere.
      {.name = "virtio",
       .files = {{"sys/block/vda/device/vendor", "0x1af4\n"}, {"sys/block/vda/serial", "overlayblk\n"}},
       .serial = "overlayblk",
       .model = ""},
      // A SATA disk: the model padded in sysfs, the serial only in udev's record.
      {.name = "sata_through_udev",
       .files = {{"sys/block/sda/device/model", "Samsung SSD 860 EVO 500GB \n"},
                 {"sys/block/sda/dev", "8:0\n"},
                 {"run/udev/data/b8:0", "S:disk/by-id/ata-x\nE:ID_SERIAL_SHORT=S3Z9NB0K123456A\nE:ID_MODEL=wrong\n"}},
       .serial = "S3Z9NB0K123456A",
       .model = "Samsung SSD 860 EVO 500GB"},
      // No serial anywhere: an empty serial; the model from udev's escaped text.
      {.name = "no_serial",
       .files = {{"sys/block/sda/device/vendor", "ATA\n"},
                 {"sys/block/sda/dev", "8:0\n"},
                 {"run/udev/data/b8:0", "E:ID_MODEL=QEMU_HARDDISK\nE:ID_MODEL_ENC=QEMU\\x20HARDDISK\\x20\\x20\n"}},
       .serial = "",
       .model = "QEMU HARDDISK"},
      // udev's plain model where it has no escaped one.
      {.name = "plain_udev_model",
       .files = {{"sys/block/sda/device/vendor", "ATA\n"},
                 {"sys/block/sda/dev", "8:0\n"},
                 {"run/udev/data/b8:0", "E:ID_MODEL=VBOX_HARDDISK\n"}},
       .serial = "",
       .model = "VBOX_HARDDISK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskFixture disk;
    for (const auto& [file, text] : c.files) disk.Write(file, text);
    const auto result = platform::CreateLinuxSystemInfo(disk.roots())->Disk0Identify();
    ASSERT_EQ(result.failure, platform::DiskIdentifyResult::Failure::kNone) << result.error;
    // Both texts are compared in their packed form. Words past the end of a text are 0 there, so
    // padding that was not trimmed would show as a difference.
    EXPECT_EQ(result.words, platform::IdentifyDataFor(c.serial, c.model));
  }

  // The fixture host's first disk is the NVMe one, its serial padded in sysfs.
  platform::DiskIdentity identity;
  ASSERT_EQ(platform::ReadDiskIdentity(FixtureRoots(), "nvme0n1", identity), 0);
  EXPECT_EQ(identity.serial, "20404A801234");
  EXPECT_EQ(identity.model, "WDC PC SN730 SDBQNTY-512G");
}

TEST(LinuxSystemInfo, identify_fails_without_a_disk_or_with_an_unreadable_description) {
  DiskFixture none;
  // The block folder exists but is empty, so listing it works and finds no disk. That counts as a
  // failure to open, with ENOENT.
  std::filesystem::create_directories(none.root.path() / "sys/block");
  auto result = platform::CreateLinuxSystemInfo(none.roots())->Disk0Identify();
  EXPECT_EQ(result.failure, platform::DiskIdentifyResult::Failure::kOpen);
  EXPECT_EQ(result.error, ENOENT);

  // The disk's device entry is there but is no folder that can be read.
  DiskFixture broken;
  // A plain file stands where sysfs has a folder, so looking up anything below it fails with
  // ENOTDIR. The disk itself is still found, hence kCommand and not kOpen.
  broken.Write("sys/block/sda/device", "not a folder");
  result = platform::CreateLinuxSystemInfo(broken.roots())->Disk0Identify();
  EXPECT_EQ(result.failure, platform::DiskIdentifyResult::Failure::kCommand);
  EXPECT_EQ(result.error, ENOTDIR);
}

TEST(IdentifyData, holds_the_texts_where_the_disk_puts_them_two_characters_a_word) {
  // 25 characters of serial: the identify data holds 20.
  const platform::IdentifyWords words = platform::IdentifyDataFor("ABCDEFGHIJKLMNOPQRSTUVWXY", "M1X");
  // The serial fills words 10 to 19, so U to Y are cut off and word 20 stays 0; the model starts
  // at word 27. The first character of a pair goes into the high byte: 'A' (0x41) and 'B' (0x42)
  // make 0x4142.
  EXPECT_EQ(words[9], 0);
  EXPECT_EQ(words[10], ('A' << 8) | 'B');
  EXPECT_EQ(words[19], ('S' << 8) | 'T');
  EXPECT_EQ(words[20], 0);
  EXPECT_EQ(words[27], ('M' << 8) | '1');
  EXPECT_EQ(words[28], 'X' << 8);  // an odd length leaves the low byte 0
  EXPECT_EQ(words[29], 0);
  const platform::IdentifyWords empty = platform::IdentifyDataFor("", "");
  EXPECT_EQ(empty, platform::IdentifyWords{});
}

TEST(LinuxSystemInfo, descriptor_tables_from_the_machine_folder_else_the_hypervisor_flag) {
  TestMachine machine;
  TempDir proc;
  WriteFileBytes(proc.path() / "cpuinfo", "processor : 0\nflags : fpu hypervisor\n");
  platform::HostRoots roots;
  roots.proc = proc.path();
  const auto system = platform::CreateLinuxSystemInfo(roots);
  // Nothing has written descriptor-tables.txt at this point, so the hypervisor flag in cpuinfo
  // decides.
  const auto fromFlag = system->ReadDescriptorTables();
  EXPECT_EQ(fromFlag.idtBase, platform::DescriptorTablesFor(true).idtBase);

  // The file holds the LDT selector, the IDT base and the GDT base, in hexadecimal without a
  // prefix. It is written after the first call on the same object, so the tables must be looked up
  // again on the next call and not remembered.
  WriteFileBytes(machine.machine() / "descriptor-tables.txt", "0000 8003f400 8003f000\n");
  const auto fromFile = system->ReadDescriptorTables();
  EXPECT_EQ(fromFile.ldtSelector, 0);
  EXPECT_EQ(fromFile.idtBase, 0x8003F400u);
  EXPECT_EQ(fromFile.gdtBase, 0x8003F000u);
}

TEST(LinuxSystemInfo, drive_c_is_the_machine_folder_and_its_serial_the_emulated_one) {
  TestMachine machine;
  platform::OsIdentity id;
  id.volumeSerialC = 0xCAFE0001;
  ASSERT_TRUE(platform::WriteOsIdentity(id));
  const auto system = platform::CreateLinuxSystemInfo();
  std::uint32_t serial = 0;
  EXPECT_EQ(system->VolumeSerial("C:\\", serial), 0);
  EXPECT_EQ(serial, 0xCAFE0001u);
  platform::DiskSpace space;
  EXPECT_EQ(system->DiskFreeSpace("C:\\", space), 0);
  // The sizes come from the real disk below the folder, so only their order can be checked. The
  // caller's share may be smaller than the total free space, as file systems can hold back blocks
  // for root.
  EXPECT_GT(space.totalBytes, 0u);
  EXPECT_LE(space.totalFreeBytes, space.totalBytes);
  EXPECT_LE(space.freeBytesToCaller, space.totalFreeBytes);

  // The same object answered for the drive just before; once the folder is gone both calls must
  // notice it.
  std::filesystem::remove_all(machine.machine() / "C");
  EXPECT_EQ(system->VolumeSerial("C:\\", serial), ENOENT);
  EXPECT_EQ(system->DiskFreeSpace("C:\\", space), ENOENT);
}

TEST(LinuxSystemInfo, names_of_this_machine) {
  const auto system = platform::CreateLinuxSystemInfo();
  std::string host, netbios, dns, address;
  ASSERT_EQ(system->HostName(host), 0);
  ASSERT_EQ(system->NetbiosName(netbios), 0);
  EXPECT_FALSE(netbios.empty());
  // A NetBIOS name has room for 15 characters, so a longer host name has to be cut; it also
  // carries no domain part and no lower-case letters.
  EXPECT_LE(netbios.size(), 15u);
  EXPECT_EQ(netbios.find('.'), std::string::npos);
  // The cast is needed because islower is undefined for negative values, which a plain char can
  // hold.
  for (const char c : netbios) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
  ASSERT_EQ(system->DnsName(dns), 0);
  // Without a dot find gives npos, and substr then takes the whole name.
  const std::string label = host.substr(0, host.find('.'));
  // Only the first label is compared, without regard to case, because the DNS name may go on with
  // a domain that the host name lacks.
  EXPECT_TRUE(platform::EqualsNoCase(std::string_view(dns).substr(0, label.size()), label)) << dns;
  // The machine's own name gives an adapter's address, never a loopback one
  // other than 127.0.0.1 (no adapter with an address).
  ASSERT_EQ(system->ResolveHost(host, address), 0);
  EXPECT_TRUE(address == "127.0.0.1" || address.rfind("127.", 0) != 0) << address;
}

}  // namespace
