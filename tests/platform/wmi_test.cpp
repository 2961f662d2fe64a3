/*
 * Checks WMI-style queries at three levels. The query text, the value conversion and the XML
 * object format are tried on their own first. Then a fake source is walked through the chain that
 * client code uses: locator, services, enumerator, object, where fault switches can make a chosen
 * step return an error code. Last, the Linux provider answers the same kind of query from proc,
 * sys and etc files; most of its tests point it at prepared folders through HostRoots and at a
 * fake system for users and adapters, while a smoke test runs it on the real machine.
 */
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include "platform/sysinfo.h"
#include "platform/text.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"
#include "support/test_env.h"

namespace {

using namespace testing_support;
using platform::WmiStep;

// ---------------------------------------------------------------------------
// The query text

TEST(Wql, reads_class_and_one_condition) {
  struct Case {
    std::u16string text;
    bool ok;
    std::u16string className;
    std::u16string property;
    std::u16string value;
  };
  // Keywords match in any case and extra blanks are skipped, but a blank must end each word:
  // "fromWin32_Processor" is refused. So are a column list, a missing class name, an unclosed
  // quote and anything after the one condition, such as "or 1=1". A query without a condition
  // leaves property and value empty.
  const std::vector<Case> cases = {
      {u"Select * from Win32_Processor", true, u"Win32_Processor", u"", u""},
      {u"  SELECT *   FROM win32_bios  ", true, u"win32_bios", u"", u""},
      {u"Select * From Win32_NetworkAdapterConfiguration Where MACAddress = '00:1a:2b:3c:4d:5e'", true,
       u"Win32_NetworkAdapterConfiguration", u"MACAddress", u"00:1a:2b:3c:4d:5e"},
      {u"Select * from Win32_PerfFormattedData_PerfOS_Processor Where Name = '_Total'", true,
       u"Win32_PerfFormattedData_PerfOS_Processor", u"Name", u"_Total"},
      {u"Select Name from Win32_Processor", false, u"", u"", u""},
      {u"Select * from", false, u"", u"", u""},
      {u"Select * from Win32_Processor Where Name = 'open", false, u"", u"", u""},
      {u"Select * from Win32_Processor Where Name = 'a' or 1=1", false, u"", u"", u""},
      {u"Select * fromWin32_Processor", false, u"", u"", u""},
  };
  for (const Case& c : cases) {
    const auto query = platform::ParseWql(c.text);
    // This has to be an ASSERT: the lines below dereference the query, which holds nothing if
    // parsing failed against expectation.
    ASSERT_EQ(query.has_value(), c.ok) << platform::Utf16ToUtf8(c.text);
    if (!c.ok) continue;
    EXPECT_EQ(query->className, c.className);
    EXPECT_EQ(query->whereProperty, c.property);
    EXPECT_EQ(query->whereValue, c.value);
  }
}

// Both the property name and the value are compared without regard to case, so "macaddress" finds
// MACAddress. A Null value and an absent property are simply no match, not an error. The last
// check shows that the comparison works on text: the integer 7 becomes "7" and equals the quoted
// '7'.
TEST(Wql, condition_compares_text_without_regard_to_case) {
  const auto query = platform::ParseWql(u"Select * From X Where MACAddress = '00:1a:2b:3c:4d:5e'");
  ASSERT_TRUE(query);
  EXPECT_TRUE(platform::WqlMatches(*query, Rec({{u"macaddress", Text(u"00:1A:2B:3C:4D:5E")}})));
  EXPECT_FALSE(platform::WqlMatches(*query, Rec({{u"MACAddress", Text(u"00:1A:2B:3C:4D:5F")}})));
  EXPECT_FALSE(platform::WqlMatches(*query, Rec({{u"MACAddress", Null()}})));
  EXPECT_FALSE(platform::WqlMatches(*query, Rec({})));
  const auto index = platform::ParseWql(u"Select * From X Where Index = '7'");
  EXPECT_TRUE(platform::WqlMatches(*index, Rec({{u"Index", Int(7)}})));
}

TEST(WmiValues, convert_to_text_like_the_variant_conversion) {
  EXPECT_EQ(platform::WmiValueText(Text(u"abc")), u"abc");
  EXPECT_EQ(platform::WmiValueText(Int(-42)), u"-42");
  // 500107862016 does not fit in 32 bits, so this fails if the integer is narrowed anywhere on its
  // way to text.
  EXPECT_EQ(platform::WmiValueText(Int(500107862016)), u"500107862016");
  EXPECT_EQ(platform::WmiValueText(Bool(true)), u"True");
  // Null has no text at all, which differs from an empty text; callers choose their own
  // substitute, as TextOf does below with value_or.
  EXPECT_FALSE(platform::WmiValueText(Null()).has_value());
}

// An element without a type attribute is text, and an empty object element still counts as an
// object with no properties, hence the size of 2. One unknown type, a wrong root element or a
// missing end tag makes the whole document fail; no partial list comes back.
TEST(WmiFixtureFormat, reads_each_type_and_refuses_unknown_ones) {
  const auto objects = platform::ParseWmiObjects(
      "<objects><object><Name>Laser</Name><Network type=\"boolean\">false</Network>"
      "<Index type=\"integer\">12</Index><SerialNumber type=\"null\"/></object><object/></objects>");
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);
  const auto& first = (*objects)[0];
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].value.text, u"Laser");
  EXPECT_EQ(first[1].value.kind, platform::WmiValue::Kind::kBoolean);
  EXPECT_FALSE(first[1].value.boolean);
  EXPECT_EQ(first[2].value.integer, 12);
  EXPECT_TRUE(first[3].value.isNull());
  EXPECT_FALSE(platform::ParseWmiObjects("<objects><object><A type=\"date\">1</A></object></objects>"));
  EXPECT_FALSE(platform::ParseWmiObjects("<object/>"));
  EXPECT_FALSE(platform::ParseWmiObjects("<objects>"));
}

// ---------------------------------------------------------------------------
// The query interface and its fault switches

class WmiInterface : public ::testing::Test {
 protected:
  // The switches are reached through a global function and outlive the fixture, so they are
  // cleared both here and in the destructor. Otherwise a rule added by one test could fail the
  // walk of the next.
  WmiInterface() {
    platform::WmiFaultSwitches().Clear();
    wmi.Set(u"Select * from Win32_Printer", {Rec({{u"Name", Text(u"A")}}), Rec({{u"Name", Text(u"B")}})});
  }
  ~WmiInterface() override { platform::WmiFaultSwitches().Clear(); }

  // Connects and runs the printer query; the names seen by Next.
  std::vector<std::u16string> Names(int* failure = nullptr) {
    // Locals are destroyed in reverse order, so the enumerator goes first, then the services, then
    // the locator: the opposite of the order in which they were obtained.
    std::unique_ptr<platform::WmiLocator> locator;
    std::unique_ptr<platform::WmiServices> services;
    std::unique_ptr<platform::WmiEnumerator> results;
    int code = platform::CreateWmiLocator(wmi, locator);
    if (code == 0) code = locator->ConnectServer(u"ROOT\\CIMV2", services);
    if (code == 0) code = services->ExecQuery(u"Select * from Win32_Printer", results);
    if (code == 0) code = results->Reset();
    std::vector<std::u16string> names;
    std::optional<platform::WmiObject> object;
    // The code of the last call is kept, whatever ends the loop. Running out of objects is a
    // nonzero code too, so a complete walk leaves kWmiNoMore in it and not 0, while an earlier
    // failed step keeps the loop from starting.
    while (code == 0 && (code = results->Next(object)) == 0) {
      platform::WmiValue value;
      // The name is asked for in lower case although the objects store "Name", so the lookup has
      // to ignore case. A failed Get leaves the loop before the push, so only names that were
      // really read are counted.
      if ((code = object->Get(u"name", value)) != 0) break;
      names.push_back(value.text);
    }
    if (failure != nullptr) *failure = code;
    return names;
  }

  FakeWmi wmi;
};

TEST_F(WmiInterface, walks_the_objects_and_ends_with_no_more) {
  int code = 0;
  EXPECT_EQ(Names(&code), (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(code, platform::kWmiNoMore);
}

// The after member lets that many calls through before the rule fires. With kNext and after = 1
// the first Next yields "A" and the second returns 15, so one name was seen. With kGet it is the
// second Get that fails with 16, again after one name. The query and property filters are written
// in other case than the walk uses and must still match.
TEST_F(WmiInterface, each_step_fails_when_its_switch_says_so) {
  struct Case {
    platform::WmiFaultRule rule;
    std::size_t namesBefore;
  };
  const std::vector<Case> cases = {
      {{.step = WmiStep::kLocator, .code = 11}, 0},
      {{.step = WmiStep::kConnect, .code = 12}, 0},
      {{.step = WmiStep::kExecQuery, .query = u"select * FROM win32_printer", .code = 13}, 0},
      {{.step = WmiStep::kReset, .code = 14}, 0},
      {{.step = WmiStep::kNext, .after = 1, .code = 15}, 1},
      {{.step = WmiStep::kGet, .property = u"NAME", .after = 1, .code = 16}, 1},
  };
  for (const Case& c : cases) {
    // Without clearing, the rule of an earlier case would still be in the list, and the walk could
    // stop at the locator before it reached the step under test.
    platform::WmiFaultSwitches().Clear();
    platform::WmiFaultSwitches().Add(c.rule);
    int code = 0;
    EXPECT_EQ(Names(&code).size(), c.namesBefore);
    EXPECT_EQ(code, c.rule.code);
  }
}

// Rules that filter on something else must let both names through. The rules here give no code of
// their own, and the walk then reports kWmiFailed. With count = 1 the first walk uses the rule up
// and the second one runs to its end.
TEST_F(WmiInterface, a_rule_for_another_query_or_property_does_not_fire_and_counted_rules_wear_out) {
  platform::WmiFaultSwitches().Add({.step = WmiStep::kExecQuery, .query = u"Select * from Win32_bios"});
  platform::WmiFaultSwitches().Add({.step = WmiStep::kGet, .property = u"PortName"});
  EXPECT_EQ(Names().size(), 2u);

  platform::WmiFaultSwitches().Clear();
  platform::WmiFaultSwitches().Add({.step = WmiStep::kLocator, .count = 1});
  int code = 0;
  Names(&code);
  EXPECT_EQ(code, platform::kWmiFailed);
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(WmiInterface, only_root_cimv2_exists_and_properties_must_be_there) {
  std::unique_ptr<platform::WmiLocator> locator;
  ASSERT_EQ(platform::CreateWmiLocator(wmi, locator), 0);
  std::unique_ptr<platform::WmiServices> services;
  EXPECT_EQ(locator->ConnectServer(u"root\\default", services), platform::kWmiInvalidNamespace);
  // A failed connect must leave the output pointer empty.
  EXPECT_FALSE(services);
  ASSERT_EQ(locator->ConnectServer(platform::kWmiNamespace, services), 0);
  std::unique_ptr<platform::WmiEnumerator> results;
  ASSERT_EQ(services->ExecQuery(u"Select * from Win32_Printer", results), 0);
  std::optional<platform::WmiObject> object;
  ASSERT_EQ(results->Next(object), 0);
  platform::WmiValue value;
  // A property the object lacks is an error code here, unlike a property that is present with a
  // Null value.
  EXPECT_EQ(object->Get(u"Color", value), platform::kWmiNotFound);
  // Reset goes back to the first object.
  ASSERT_EQ(results->Next(object), 0);
  // Two calls of Next have used up both printers. If Reset did not rewind, the next call would
  // return kWmiNoMore and the ASSERT after it would fail.
  ASSERT_EQ(results->Reset(), 0);
  ASSERT_EQ(results->Next(object), 0);
  ASSERT_EQ(object->Get(u"Name", value), 0);
  EXPECT_EQ(value.text, u"A");
}

// ---------------------------------------------------------------------------
// The Linux provider

platform::HostRoots FixtureRoots() {
  const auto root = FixturePath("linux_host");
  // The braces fill HostRoots by position, so this order must follow the order of its members.
  return {root / "proc", root / "sys", root / "etc", root / "run", root / "dev"};
}

class LinuxProvider : public ::testing::Test {
 protected:
  // Each call builds a new provider, so changes a test makes to the fake system between two calls
  // take effect, but nothing the provider remembers survives. The return code goes to lastCode
  // unchecked; a test that cares must look at it.
  std::vector<platform::WmiRecord> Ask(std::u16string_view wql, const platform::HostRoots& roots) {
    const auto provider = platform::CreateLinuxWmiProvider(system, roots);
    std::vector<platform::WmiRecord> objects;
    lastCode = provider->Answer(wql, objects);
    return objects;
  }
  static platform::WmiValue Property(const platform::WmiRecord& record, std::u16string_view name) {
    for (const auto& p : record)
      if (platform::EqualsNoCase(p.name, name)) return p.value;
    // ADD_FAILURE is used because the ASSERT macros need a function that returns void. The test
    // goes on with a default value but is marked failed, which keeps a missing property apart from
    // one that is Null.
    ADD_FAILURE() << "no property " << platform::Utf16ToUtf8(name);
    return {};
  }
  static std::u16string TextOf(const platform::WmiRecord& record, std::u16string_view name) {
    return platform::WmiValueText(Property(record, name)).value_or(u"<null>");
  }

  TestMachine machine;
  FakeSystemInfo system;
  int lastCode = 0;
};

// Only two processor entries are listed, so 6 cores and 12 logical processors cannot come from
// counting entries. The low half of ProcessorId, 000906EA, is the CPUID signature: stepping 0xA,
// family 6, and model 0x9E put together from the extended digit 9 and the base digit E.
TEST_F(LinuxProvider, processor_from_cpuinfo_and_cpufreq) {
  const auto objects = Ask(u"Select * from Win32_Processor", FixtureRoots());
  ASSERT_EQ(objects.size(), 1u);  // one package, two logical processors listed
  EXPECT_EQ(TextOf(objects[0], u"CurrentClockSpeed"), u"2400");
  EXPECT_EQ(TextOf(objects[0], u"MaxClockSpeed"), u"4600");
  EXPECT_EQ(TextOf(objects[0], u"NumberOfCores"), u"6");
  EXPECT_EQ(TextOf(objects[0], u"NumberOfLogicalProcessors"), u"12");
  EXPECT_EQ(TextOf(objects[0], u"ProcessorId"), u"BFEBFBFF000906EA");
  EXPECT_EQ(TextOf(objects[0], u"Name"), u"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
}

// The flags fpu, vme, de, pse and tsc are feature bits 0 to 4, which gives 0000001F in the high
// half of ProcessorId. The low half is extended family 0xB at bit 20, base family 0xF at bit 8,
// model 2 at bit 4 and stepping 1: 00B00F21. The clock of 2096.516 MHz is rounded, not cut, to
// 2097, and serves as the maximum as well.
TEST_F(LinuxProvider, processor_without_cpufreq_takes_the_cpuinfo_clock) {
  TempDir root;
  WriteFileBytes(root.path() / "cpuinfo",
                 "processor : 0\nvendor_id : AuthenticAMD\ncpu family : 26\nmodel : 2\nstepping : 1\n"
                 "cpu MHz : 2096.516\nflags : fpu vme de pse tsc\n");
  platform::HostRoots roots;
  roots.proc = root.path();
  // A HostRoots left at its defaults describes the real machine, so sys is pointed at a folder
  // that does not exist; otherwise this computer's own cpufreq files could supply the clock.
  roots.sys = root.path() / "none";
  const auto objects = Ask(u"Select * from Win32_Processor", roots);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(TextOf(objects[0], u"CurrentClockSpeed"), u"2097");
  EXPECT_EQ(TextOf(objects[0], u"MaxClockSpeed"), u"2097");
  EXPECT_EQ(TextOf(objects[0], u"NumberOfCores"), u"1");
  // Extended family 0x1A: base 0xF, extension 0xB.
  EXPECT_EQ(TextOf(objects[0], u"ProcessorId"), u"0000001F00B00F21");
}

TEST_F(LinuxProvider, operating_system_caption_from_os_release_or_linux) {
  auto objects = Ask(u"Select * from Win32_OperatingSystem", FixtureRoots());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(TextOf(objects[0], u"Caption"), u"Fabrikam Linux 3 (Tern)");
  TempDir empty;
  platform::HostRoots roots;
  roots.etc = empty.path();
  objects = Ask(u"Select * from Win32_OperatingSystem", roots);
  EXPECT_EQ(TextOf(objects[0], u"Caption"), u"Linux");
}

TEST_F(LinuxProvider, computer_system_and_bios_from_dmi) {
  auto objects = Ask(u"Select * from Win32_ComputerSystem", FixtureRoots());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(TextOf(objects[0], u"Manufacturer"), u"Fabrikam Inc.");
  EXPECT_EQ(TextOf(objects[0], u"Model"), u"Desk 7");
  EXPECT_EQ(TextOf(objects[0], u"Domain"), u"example.org");
  EXPECT_EQ(TextOf(objects[0], u"UserName"), u"DESK7\\alice");
  // Without a console user, UserName becomes Null and not an empty text. The name "desk7" has no
  // dot and therefore no domain part, so Domain falls back to WORKGROUP.
  system.consoleUser.clear();
  system.dnsName = "desk7";
  objects = Ask(u"Select * from Win32_ComputerSystem", FixtureRoots());
  EXPECT_TRUE(Property(objects[0], u"UserName").isNull());
  EXPECT_EQ(TextOf(objects[0], u"Domain"), u"WORKGROUP");

  // The serial number is readable by root only; here it is missing: Null.
  objects = Ask(u"Select * from Win32_bios", FixtureRoots());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_TRUE(Property(objects[0], u"Serialnumber").isNull());
}

// Sysfs counts a block device in units of 512 bytes, whatever its real sector size: 1,000,215,216
// units make the 512110190592 bytes expected for the first drive. The second drive has no serial
// number to read, which must show as Null.
TEST_F(LinuxProvider, disk_drives_numbered_from_the_block_devices) {
  const auto objects = Ask(u"Select * from Win32_DiskDrive", FixtureRoots());
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(TextOf(objects[0], u"DeviceID"), u"\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(TextOf(objects[0], u"Caption"), u"WDC PC SN730 SDBQNTY-512G");
  EXPECT_EQ(TextOf(objects[0], u"Size"), u"512110190592");
  EXPECT_EQ(TextOf(objects[0], u"SerialNumber"), u"20404A801234");
  EXPECT_EQ(TextOf(objects[1], u"DeviceID"), u"\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ(TextOf(objects[1], u"Caption"), u"Samsung SSD 860 EVO 500GB");
  EXPECT_TRUE(Property(objects[1], u"SerialNumber").isNull());
}

// The mount points are real directories, so that their sizes can be read. Of the eight entries,
// proc, tmpfs, the repeated root and the mount point that does not exist drop out. The four left
// keep their order: ext4 is a fixed disk (3), nfs a network drive (4), iso9660 a compact disc (5)
// and the removable vfat volume type 2.
TEST_F(LinuxProvider, logical_disks_by_file_system_kind_once_per_file_system) {
  TempDir root;
  WriteFileBytes(root.path() / "proc/mounts",
                 "/dev/vda / ext4 rw 0 0\n"
                 "proc /proc proc rw 0 0\n"
                 "/dev/vda / ext4 rw 0 0\n"  // mounted again: one disk
                 "server:/export /proc nfs rw 0 0\n"
                 "/dev/sr0 /sys iso9660 ro 0 0\n"
                 "/dev/sdb1 /dev vfat rw 0 0\n"
                 "tmpfs /run tmpfs rw 0 0\n"
                 "/dev/sdc1 /no/such/mount ext4 rw 0 0\n");
  WriteFileBytes(root.path() / "sys/class/block/sdb1/removable", "1\n");
  platform::HostRoots roots;
  roots.proc = root.path() / "proc";
  roots.sys = root.path() / "sys";
  const auto objects = Ask(u"Select * from Win32_LogicalDisk", roots);
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(TextOf(objects[0], u"Caption"), u"/");
  EXPECT_EQ(TextOf(objects[0], u"DriveType"), u"3");
  // The size depends on the computer that runs the test, so it can only be required to be above
  // zero.
  EXPECT_GT(platform::ParseDouble(TextOf(objects[0], u"Size")), 0.0);
  EXPECT_EQ(TextOf(objects[1], u"DriveType"), u"4");
  EXPECT_EQ(TextOf(objects[2], u"DriveType"), u"5");
  EXPECT_EQ(TextOf(objects[3], u"Caption"), u"/dev");
  EXPECT_EQ(TextOf(objects[3], u"DriveType"), u"2");
}

// The last argument of Adapter appears both as the final byte of the address and as the index:
// 0x5F is 95. Picking the wrong adapter would give 94.
TEST_F(LinuxProvider, adapter_configuration_found_by_mac_in_any_case) {
  system.adapters = {Adapter("eth0", "Ethernet", "10.0.0.2", 0x5E), Adapter("eth1", "Ethernet", "10.0.0.3", 0x5F)};
  const auto objects =
      Ask(u"Select * From Win32_NetworkAdapterConfiguration Where MACAddress = '00:1a:2b:3c:4d:5f'", FixtureRoots());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(TextOf(objects[0], u"Index"), u"95");
  EXPECT_EQ(TextOf(objects[0], u"MACAddress"), u"00:1A:2B:3C:4D:5F");
}

// The first answer covers all time so far: 200 busy ticks of 1,000 make 20. The second covers only
// the difference: 600 more ticks, 300 of them idle, make 50. Taken from the totals again it would
// be 500 of 1,600, about 31.
TEST_F(LinuxProvider, processor_load_between_two_queries) {
  TempDir proc;
  platform::HostRoots roots;
  roots.proc = proc.path();
  // One provider has to serve both queries, because it holds the earlier counters; Ask would start
  // afresh each time.
  const auto provider = platform::CreateLinuxWmiProvider(system, roots);
  const std::u16string query = u"Select * from Win32_PerfFormattedData_PerfOS_Processor Where Name = '_Total'";
  std::vector<platform::WmiRecord> objects;
  WriteFileBytes(proc.path() / "stat", "cpu  100 0 100 800 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0\nintr 5\n");
  ASSERT_EQ(provider->Answer(query, objects), 0);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(TextOf(objects[0], u"PercentProcessorTime"), u"20");  // since start-up
  WriteFileBytes(proc.path() / "stat", "cpu  400 0 100 1100 0 0 0 0\ncpu0 400 0 100 1100 0 0 0 0\n");
  ASSERT_EQ(provider->Answer(query, objects), 0);
  EXPECT_EQ(TextOf(objects[0], u"PercentProcessorTime"), u"50");
}

// Having no printers is a success with an empty list, not an error. Once the file named after the
// class in lower case exists, its objects are the answer.
TEST_F(LinuxProvider, printers_only_from_the_machine_folder) {
  EXPECT_TRUE(Ask(u"Select * from Win32_Printer", FixtureRoots()).empty());
  EXPECT_EQ(lastCode, 0);
  WriteFileBytes(machine.machine() / "wmi" / "win32_printer.xml",
                 "<objects><object><Name>Laser</Name><PortName>USB001</PortName></object></objects>");
  const auto objects = Ask(u"Select * from Win32_Printer", FixtureRoots());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(TextOf(objects[0], u"Name"), u"Laser");
}

// The two codes tell a well-formed query for a class the provider does not know from a text that
// is no valid query.
TEST_F(LinuxProvider, unknown_classes_and_queries_fail) {
  Ask(u"Select * from Win32_Fan", FixtureRoots());
  EXPECT_EQ(lastCode, platform::kWmiInvalidClass);
  Ask(u"Delete from Win32_Printer", FixtureRoots());
  EXPECT_EQ(lastCode, platform::kWmiInvalidQuery);
}

// The agent refuses to start when the OS caption and the manufacturer are
// both empty: on this very machine the caption must come through.
TEST(LinuxProviderSmoke, answers_every_class_on_this_machine) {
  TestMachine machine;
  const auto system = platform::CreateLinuxSystemInfo();
  const auto provider = platform::CreateLinuxWmiProvider(*system, platform::HostRoots{});
  // Only success is required here, since the number of objects depends on the machine. The address
  // 'x' belongs to no adapter, and such a query must still return 0.
  for (const char16_t* query :
       {u"Select * from Win32_Processor", u"Select * from Win32_OperatingSystem", u"Select * from Win32_ComputerSystem",
        u"Select * from Win32_bios", u"Select * from Win32_Printer", u"Select * from Win32_LogicalDisk",
        u"Select * from Win32_DiskDrive", u"Select * From Win32_NetworkAdapterConfiguration Where MACAddress = 'x'",
        u"Select * from Win32_PerfFormattedData_PerfOS_Processor Where Name = '_Total'"}) {
    std::vector<platform::WmiRecord> objects;
    EXPECT_EQ(provider->Answer(query, objects), 0) << platform::Utf16ToUtf8(query);
  }
  std::vector<platform::WmiRecord> os;
  ASSERT_EQ(provider->Answer(u"Select * from Win32_OperatingSystem", os), 0);
  ASSERT_EQ(os.size(), 1u);
  ASSERT_EQ(os[0][0].name, u"Caption");
  EXPECT_FALSE(os[0][0].value.text.empty());
  std::vector<platform::WmiRecord> processors;
  ASSERT_EQ(provider->Answer(u"Select * from Win32_Processor", processors), 0);
  EXPECT_FALSE(processors.empty());
}

}  // namespace
