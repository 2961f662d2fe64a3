/*
 * Checks the XML reply that XmlSYSWriter builds from a machine's hardware, system, power, network
 * and disk records. Sample fills one plausible set of records, a test changes the fields it cares
 * about, Write runs the writer, and Children parses the reply back into name and text pairs.
 * Children are then checked by position as well as by count, so the order of elements is part of
 * what is fixed here. Tests that write a reply create a TestMachine first, because the processor
 * name comes from the registry and not from the records.
 */
#include "agent/requests/system_details_reply.h"

#include <gtest/gtest.h>

#include "common/xmlutils.h"
#include "platform/registry.h"
#include "support/replies.h"
#include "support/test_env.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;
using testing_support::TestMachine;

struct Records {
  OSInfo os;
  PowerCapabilities power;
  CPUInfo cpu;
  NetworkInfo network;
  DiskInfo disks;
  SystemStateTexts states;
};

// Each call builds a fresh set, so a test can alter its records or start again without carrying
// changes over. The golden test compares a whole reply made from these values, so a change here
// that shows in the reply also needs a change in the fixture.
std::unique_ptr<Records> Sample() {
  auto r = std::make_unique<Records>();
  r->cpu.System_Manufacturer = u"Contoso";
  r->cpu.System_Model = u"Desk 7";
  r->cpu.System_SerialNo = u"SN-1";
  r->cpu.Processor_CurrentSpeed = u"2400";
  r->cpu.No_of_Cores = u"4";
  r->cpu.No_of_Logicalprocessors = u"8";
  r->cpu.No_of_Processors = 8;
  r->cpu.Memory_Used = 37;
  r->cpu.Total_RAM = 16384;
  r->cpu.Available_FreeMemory = 10240;
  r->os.OS = u"Windows 10 Pro";
  r->os.ServicePack = u"";
  r->os.BuildNo = 19045;
  r->os.MajorVersion = 10;
  r->os.Installed_Environment = u"NativeMachine";
  r->os.Computer_DNS_Name = u"desk7.example.org";
  r->os.Computer_NETBIOS_Name = u"DESK7";
  r->os.LoginUsers = u"alice ";
  r->os.UpSince = u"2026-03-02 07:58:12";
  r->os.IPAddress = u"192.168.1.20";
  r->power.ProcessorThrottle = u"YES";
  r->power.Processor_MinThrottle = 5;
  r->power.Processor_MaxThrottle = 100;
  for (auto* f : {&r->power.PowerButtonPresent, &r->power.SleepPresent, &r->power.HibernationPresent,
                  &r->power.Fullwake, &r->power.DiskSpinDown})
    *f = u"YES";
  r->power.SystemBatteriesPresent = u"NO";
  // The counts, not the filled slots, decide how much is written: a later test sets them to 0,
  // leaves slot 0 filled and expects empty sections.
  r->network.AdapterCount = 1;
  r->network.Adapter_Name[0] = "eth0";
  r->network.Adapter_Description[0] = "Intel Ethernet";
  r->network.MAC_Address[0] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0};
  r->network.IP_Address[0] = "192.168.1.20";
  r->network.Subnet_Mask[0] = "255.255.255.0";
  r->network.Gateway[0] = "192.168.1.1";
  r->network.DHCP[0] = u"YES";
  r->network.WINS[0] = u"NO";
  r->disks.PhysicalDiskCount = 1;
  r->disks.Model[0] = u"WDC WD5000";
  r->disks.SerialNumber[0] = u"WD-WX31A1234567";
  r->disks.Physical_Total_Size[0] = u"500107862016";
  r->disks.LogicalDiskCount = 1;
  r->disks.Drive_Name[0] = u"C:";
  r->disks.Total_Size[0] = u"2147483648";
  r->disks.Free_Size[0] = u"";
  r->states.MonitorState = u"On";
  r->states.SystemState = u"Active";
  return r;
}

// The records are passed by mutable reference because the writer changes them: it puts the
// processor name it read into r.cpu.
std::u16string Write(Records& r, const ConsoleRequest& request = MakeRequest()) {
  std::u16string reply;
  XmlSYSWriter(r.os, r.power, r.cpu, r.network, reply, r.states, request, r.disks);
  return reply;
}

// The children of the section (or nested element) `path`, as name and text.
std::vector<std::pair<std::string, std::string>> Children(const std::u16string& reply, const std::string& path) {
  // The pairs hold copies of the names and texts, so the result stays valid after doc is
  // destroyed.
  XmlDoc doc;
  EXPECT_TRUE(LoadXmlText(doc, reply).parsed());
  std::vector<std::pair<std::string, std::string>> out;
  const auto nodes = SelectNodes(doc, path);
  // A path that matches nothing gives the same empty list as an element without children. Tests
  // that expect an empty section therefore also check the names under its parent. With several
  // matches, only the first is read.
  if (!nodes || nodes->empty()) return out;
  for (XmlNode child : ElementChildren(nodes->first().node())) out.emplace_back(child.name(), NodeText(child));
  return out;
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& children) {
  std::vector<std::string> names;
  for (const auto& [name, text] : children) names.push_back(name);
  return names;
}

TEST(SystemDetailsReply, gib_texts) {
  struct Case {
    std::u16string_view bytes;
    std::u16string_view text;
  };
  // Sizes arrive as decimal byte texts and are divided by 1073741824: 500107862016 gives 465.76. A
  // leading space and trailing text around the digits are tolerated, while a text that is empty or
  // has no digits counts as 0.
  const Case cases[] = {
      {u"", u"0.00 GB"},           {u"2147483648", u"2.00 GB"}, {u"500107862016", u"465.76 GB"},
      {u" 1073741824 x", u"1.00 GB"}, {u"disk", u"0.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(GiBText(c.bytes), c.text);
}

TEST(SystemDetailsReply, golden_reply_with_the_processor_name_from_the_registry) {
  TestMachine machine;
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProcessorKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  platform::RegSetString(key, kProcessorNameValue, u"Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz");
  auto r = Sample();
  const std::u16string reply = Write(*r);
  EXPECT_EQ(platform::Utf16ToUtf8(reply), ReadFileBytes(FixturePath("replies/system_details.xml")));
  // The name also lands in the caller's record, which Sample left unset.
  EXPECT_EQ(r->cpu.Processor_Name.view(), u"Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz");
}

TEST(SystemDetailsReply, processor_counts_serial_and_speed) {
  TestMachine machine;  // no processor key: the name stays empty
  auto r = Sample();
  // With no registry key the old name must not survive: the writer replaces it with an empty text,
  // seen in cpu[0].
  r->cpu.Processor_Name = u"stale";
  // An empty logical processor count makes the writer send the single No_of_Processors element
  // instead of the No_of_Cores and No_of_Logicalprocessors pair, hence 9 children here and 10 for
  // the unchanged sample below.
  r->cpu.No_of_Logicalprocessors = u"";
  // A serial number of one character is reported as NA, whereas an empty speed still gets its unit
  // and becomes " MHz".
  r->cpu.System_SerialNo = u"X";
  r->cpu.Processor_CurrentSpeed = u"";
  const auto cpu = Children(Write(*r), "//CPUInfo");
  ASSERT_EQ(cpu.size(), 9u);
  EXPECT_EQ(cpu[0], (std::pair<std::string, std::string>{"Processor_Name", ""}));
  EXPECT_EQ(cpu[1], (std::pair<std::string, std::string>{"No_of_Processors", "8"}));
  EXPECT_EQ(cpu[2].second, " MHz");
  EXPECT_EQ(cpu[3].second, "37 %");
  EXPECT_EQ(cpu[8].second, "NA");

  r = Sample();
  const auto full = Children(Write(*r), "//CPUInfo");
  ASSERT_EQ(full.size(), 10u);
  EXPECT_EQ(full[1].first, "No_of_Cores");
  EXPECT_EQ(full[2].first, "No_of_Logicalprocessors");
}

TEST(SystemDetailsReply, throttle_limits_only_before_major_version_6_with_yes_and_100) {
  struct Case {
    std::uint32_t major;
    std::u16string_view throttle;
    std::uint8_t max;
    std::size_t children;
  };
  // The first row meets all three conditions and gains the two limit elements, 7 + 2 = 9. Each
  // other row breaks one condition; the third shows that the match on YES is case-sensitive.
  const Case cases[] = {
      {.major = 5, .throttle = u"YES", .max = 100, .children = 9},
      {.major = 6, .throttle = u"YES", .max = 100, .children = 7},
      {.major = 5, .throttle = u"yes", .max = 100, .children = 7},
      {.major = 5, .throttle = u"YES", .max = 90, .children = 7},
  };
  TestMachine machine;
  for (const Case& c : cases) {
    auto r = Sample();
    r->os.MajorVersion = c.major;
    r->power.ProcessorThrottle = c.throttle;
    r->power.Processor_MaxThrottle = c.max;
    const auto power = Children(Write(*r), "//PowerCapabilities");
    // This stops the test on a wrong count, so the indexes below cannot run past the end.
    ASSERT_EQ(power.size(), c.children) << c.major;
    if (c.children == 9) {
      EXPECT_EQ(power[1], (std::pair<std::string, std::string>{"Processor_MinThrottle", "5 %"}));
      EXPECT_EQ(power[2], (std::pair<std::string, std::string>{"Processor_MaxThrottle", "100 %"}));
    }
  }
}

TEST(SystemDetailsReply, empty_network_and_disks_keep_their_sections_and_long_texts_are_cut) {
  TestMachine machine;
  auto r = Sample();
  r->network.AdapterCount = 0;
  r->disks.PhysicalDiskCount = 0;
  r->disks.LogicalDiskCount = 0;
  // One character is too short for a service pack too, so it comes out as NA.
  r->os.ServicePack = u"S";
  const std::u16string reply = Write(*r, MakeRequest(u"agent-7"));
  EXPECT_EQ(testing_support::ReadReply(reply).response,
            (std::vector<std::string>{"MessageId", "status", "AgentID", "reserve1", "details"}));
  EXPECT_EQ(Names(Children(reply, "//details")),
            (std::vector<std::string>{"CPUInfo", "OSInfo", "PowerCapabilities", "NetworkInfo", "DiskInfo"}));
  EXPECT_TRUE(Children(reply, "//NetworkInfo").empty());
  EXPECT_EQ(Names(Children(reply, "//DiskInfo")), (std::vector<std::string>{"PhysicalDiskInfo", "LogicalDiskInfo"}));
  EXPECT_TRUE(Children(reply, "//PhysicalDiskInfo").empty());
  EXPECT_EQ(Children(reply, "//OSInfo")[1].second, "NA");

  r = Sample();
  // 120 characters go in and the first 99 come out. The MAC address is written from the first six
  // of the seven bytes set in Sample, as lowercase hex pairs joined by hyphens.
  r->network.Adapter_Description[0] = std::string(120, 'd');
  const auto adapter = Children(Write(*r), "//Adapter");
  ASSERT_EQ(adapter.size(), 8u);
  EXPECT_EQ(adapter[1].second, std::string(99, 'd'));
  EXPECT_EQ(adapter[2].second, "00-1a-2b-3c-4d-5e");
}

}  // namespace
