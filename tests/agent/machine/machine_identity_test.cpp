/*
 * Checks how the agent works out which machine it runs on: the network adapter it reports, the
 * volume, host and disk 0 details, and the name of the console user. The adapter choice and the
 * decoding of disk texts are tested as plain functions of their arguments. The other tests set up
 * the fixture's fakes, make the call, and then read the filled structure, the process-wide host
 * and user names, and the error lines. Fields are often given a value beforehand, to tell a field
 * left alone from one that was cleared.
 */
#include "agent/machine/machine_identity.h"

#include <gtest/gtest.h>

#include "machine_fixture.h"

namespace {

using namespace testing_support;

// ---------------------------------------------------------------------------
// The adapter choice, over lists as getnetworkinfo lays them out

zlv::NetworkInfo Slots(const std::vector<platform::AdapterInfo>& adapters, std::string_view hostIp) {
  // The adapter holding the host address goes to slot 0 and the others follow from slot 1 in list
  // order. With no such adapter slot 0 stays empty.
  zlv::NetworkInfo network;
  zlv::FillNetworkInfo(adapters, hostIp, network);
  return network;
}

// One adapter list with the choice expected from it. The name also becomes the end of the test's
// name, so it must be unique and made of letters, digits and underscores.
struct ChoiceCase {
  const char* name;
  std::vector<platform::AdapterInfo> adapters;
  std::string hostIp;
  std::vector<std::string> chosen;  // adapter names in the order chosen; the last wins
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChoiceCase. Without it a failure would print the structure as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class AdapterChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(AdapterChoice, chooses_the_wired_adapter_of_the_host_address) {
  const ChoiceCase& c = GetParam();
  const zlv::NetworkInfo network = Slots(c.adapters, c.hostIp);
  std::vector<std::string> names;
  // The choice comes back as slot numbers, which differ from list positions: in the first case
  // eth0 is second in the list but sits in slot 0. Names keep the expectations independent of that
  // layout.
  for (const int slot : zlv::AdaptersChosen(network, c.hostIp))
    names.push_back(network.Adapter_Name[static_cast<std::size_t>(slot)].str());
  EXPECT_EQ(names, c.chosen);
}

// Worked through for the case where a later wireless adapter ends the run: wlan0 holds the host
// address and takes slot 0, then eth0, wlan1 and eth1 take slots 1 to 3. eth0 is chosen, wlan1
// stops the search, and eth1 is not reached. A VMware adapter is skipped without stopping it: with
// a loopback host eth1 is still chosen after vmnet1. Wireless is told by the description, so
// "Killer AX1650" passes for wired although its name is wlp2s0.
INSTANTIATE_TEST_SUITE_P(
    Lists, AdapterChoice,
    ::testing::Values(
        ChoiceCase{"wired_holds_the_host_address",
                   {Adapter("eth1", "Realtek PCIe GbE", "10.0.0.5", 1), Adapter("eth0", "Intel Ethernet", "192.168.1.20", 2)},
                   "192.168.1.20",
                   {"eth0"}},
        // The wireless adapter holds the host address and sits in slot 0; the
        // wired adapter after it qualifies even without an address.
        ChoiceCase{"wireless_holds_the_host_address",
                   {Adapter("eth0", "Intel Ethernet", "0.0.0.0", 1),
                    Adapter("wlan0", "Intel Wireless-AC 9560", "192.168.1.20", 2)},
                   "192.168.1.20",
                   {"eth0"}},
        ChoiceCase{"a_later_wireless_adapter_ends_the_run",
                   {Adapter("wlan0", "Intel Wireless-AC 9560", "192.168.1.20", 1), Adapter("eth0", "Intel Ethernet", "0.0.0.0", 2),
                    Adapter("wlan1", "USB Wireless LAN", "0.0.0.0", 3), Adapter("eth1", "Realtek PCIe GbE", "0.0.0.0", 4)},
                   "192.168.1.20",
                   {"eth0"}},
        ChoiceCase{"wifi_without_the_word_counts_as_wired",
                   {Adapter("eth0", "Intel Ethernet", "0.0.0.0", 1), Adapter("wlp2s0", "Killer AX1650", "192.168.1.20", 2)},
                   "192.168.1.20",
                   {"wlp2s0"}},
        ChoiceCase{"vmware_holds_the_host_address",
                   {Adapter("eth0", "Intel Ethernet", "10.0.0.5", 1),
                    Adapter("vmnet8", "VMware Virtual Ethernet Adapter for VMnet8", "192.168.1.20", 2)},
                   "192.168.1.20",
                   {}},
        ChoiceCase{"microsoft_adapter_is_never_chosen",
                   {Adapter("hv0", "Microsoft Hyper-V Network Adapter", "192.168.1.20", 1)},
                   "192.168.1.20",
                   {}},
        ChoiceCase{"loopback_host_takes_every_wired_adapter_the_last_wins",
                   {Adapter("eth0", "Intel Ethernet", "0.0.0.0", 1),
                    Adapter("vmnet1", "VMware Virtual Ethernet Adapter for VMnet1", "0.0.0.0", 2),
                    Adapter("eth1", "Realtek PCIe GbE", "0.0.0.0", 3),
                    Adapter("wlan0", "Intel Wireless-AC 9560", "0.0.0.0", 4)},
                   "127.0.0.1",
                   {"eth0", "eth1"}},
        // Nothing holds the host address, so slot 0 is empty: it is no
        // adapter and is not chosen even for a loopback host.
        ChoiceCase{"an_empty_slot_0_is_no_adapter",
                   {Adapter("wlan0", "Intel Wireless-AC 9560", "0.0.0.0", 1)},
                   "127.0.0.1",
                   {}},
        ChoiceCase{"no_host_address_chooses_nothing",
                   {Adapter("eth0", "Intel Ethernet", "192.168.1.20", 1)},
                   "",
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// GettingMachineDetails

using MachineDetailsTest = MachineTest;

TEST_F(MachineDetailsTest, fills_identity_host_and_chosen_adapter) {
  system.identify = {};
  // In the ATA identify data the serial number starts at word 10 and the model at word 27, with
  // the first character of each pair in the high byte. These two words therefore read "AB" and
  // "M1".
  system.identify.words[10] = ('A' << 8) | 'B';
  system.identify.words[27] = ('M' << 8) | '1';
  system.adapters = {Adapter("eth0", "Intel Ethernet", "192.168.1.20", 1),
                     Adapter("eth1", "Realtek PCIe GbE", "10.0.0.5", 2)};
  zlv::MachineDetails details;
  zlv::GettingMachineDetails(details);

  EXPECT_EQ(details.VolumeSerial, 0x1234ABCDu);
  EXPECT_EQ(details.BiosSerial, u"SN-4711");
  EXPECT_EQ(details.OsCaption, u"Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(details.ProcessorId, u"BFEBFBFF000906EA");
  EXPECT_EQ(details.DiskSerial, u"AB");
  EXPECT_EQ(details.DiskModel, u"M1");
  const zlv::HostIdentity host = zlv::CurrentHost();
  EXPECT_EQ(host.HostName, std::string_view("desk7"));
  EXPECT_EQ(host.HostIP, std::string_view("192.168.1.20"));
  // The MAC address is kept in two spellings, both in lower case, while the query rows hold it in
  // upper case. Finding the adapter index has to bridge that difference.
  EXPECT_EQ(details.MacDash, u"00-1a-2b-3c-4d-01");
  EXPECT_EQ(details.MacColon, u"00:1a:2b:3c:4d:01");
  EXPECT_EQ(details.IpAddress, std::string_view("192.168.1.20"));
  EXPECT_EQ(details.AdapterDescription, u"Intel Ethernet");
  EXPECT_EQ(details.AdapterName, u"eth0");
  EXPECT_EQ(details.AdapterIndex, 7);  // the configuration whose MAC is 00:1A:2B:3C:4D:01
  EXPECT_TRUE(Errors().empty());
}

TEST_F(MachineDetailsTest, wired_adapter_is_taken_when_the_host_is_on_wireless) {
  system.adapters = {Adapter("eth0", "Intel Ethernet", "0.0.0.0", 2),
                     Adapter("wlan0", "Intel Wireless-AC 9560", "192.168.1.20", 1)};
  zlv::MachineDetails details;
  zlv::GettingMachineDetails(details);
  EXPECT_EQ(details.MacColon, u"00:1a:2b:3c:4d:02");
  EXPECT_EQ(details.IpAddress, std::string_view("0.0.0.0"));
  EXPECT_EQ(details.AdapterIndex, 9);
}

TEST_F(MachineDetailsTest, an_adapter_list_failure_leaves_the_adapter_fields_without_a_line) {
  system.identify = {};  // disk 0 answers: no line from it either
  for (const int count : {0, 17}) {
    SCOPED_TRACE(count);
    system.adapters.clear();
    for (int i = 0; i < count; ++i)
      system.adapters.push_back(Adapter("eth" + std::to_string(i), "Intel Ethernet", "10.0.0." + std::to_string(i + 1),
                                        static_cast<std::uint8_t>(i)));
    zlv::MachineDetails details;
    // Values set beforehand show that the failure leaves these fields as they were instead of
    // clearing them. The operating system caption checked below shows that the rest is still
    // filled in.
    details.MacDash = u"kept";
    details.AdapterIndex = 4;
    zlv::GettingMachineDetails(details);
    EXPECT_EQ(details.MacDash, u"kept");
    EXPECT_EQ(details.AdapterIndex, 4);
    EXPECT_EQ(details.OsCaption, u"Debian GNU/Linux 12 (bookworm)");
    EXPECT_TRUE(Errors().empty());
  }
}

TEST_F(MachineDetailsTest, twelve_adapters_with_the_host_adapter_last) {
  system.adapters.clear();
  for (int i = 1; i <= 12; ++i)
    system.adapters.push_back(
        Adapter("eth" + std::to_string(i), "Intel Ethernet", "10.0.0." + std::to_string(i), static_cast<std::uint8_t>(i)));
  // Only the last adapter holds the host address, which puts it beyond the slots that get filled.
  system.adapters.back().IpAddress = "192.168.1.20";

  zlv::NetworkInfo network;
  zlv::getnetworkinfo(system.adapters, network);
  // The count includes the empty slot 0: eth1 to eth9 fill slots 1 to 9, and the three adapters
  // after them are dropped, the host's among them.
  EXPECT_EQ(network.AdapterCount, 10);
  EXPECT_TRUE(network.Adapter_Name[0].empty());
  EXPECT_EQ(network.Adapter_Name[1], std::string_view("eth1"));
  EXPECT_EQ(network.Adapter_Name[9], std::string_view("eth9"));

  // The host adapter did not fit: nothing is chosen.
  zlv::MachineDetails details;
  zlv::GettingMachineDetails(details);
  EXPECT_TRUE(details.MacDash.empty());
  EXPECT_EQ(details.AdapterIndex, 0);
}

TEST_F(MachineDetailsTest, failure_lines_of_volume_and_host) {
  system.volumeError = 3;
  system.hostNameError = 10093;
  zlv::MachineDetails details;
  zlv::GettingMachineDetails(details);
  EXPECT_EQ(details.VolumeSerial, 0u);
  // The middle line comes from disk 0, which the fake refuses to open unless a test resets its
  // identify answer. One failing step does not stop the next, so all three lines appear in this
  // order.
  EXPECT_EQ(Errors(), (std::vector<std::string>{"ErrorN0:38\tCode:3", "ErrorN0:*38\tCode:13", "ErrorN0:R02\tCode:10093"}));
  EXPECT_TRUE(zlv::CurrentHost().HostName.empty());

  log.Clear();
  system.hostNameError = 0;
  system.resolveError = platform::kErrorHostNotFound;
  zlv::GettingMachineDetails(details);
  // The volume error is still set, so this run logs other lines too and only the one of interest
  // is looked for. The host name is kept although its address could not be resolved.
  EXPECT_TRUE(log.Has("ErrorN0:R03\tCode:11001"));
  EXPECT_EQ(zlv::CurrentHost().HostName, std::string_view("desk7"));
  EXPECT_TRUE(zlv::CurrentHost().HostIP.empty());
}

// ---------------------------------------------------------------------------
// Disk 0

platform::IdentifyWords LoadIdentify(const std::string& fixture) {
  const std::string bytes = ReadFileBytes(FixturePath(fixture));
  platform::IdentifyWords words{};
  // Builds each word from two bytes, low byte first: the bytes "B", "A" give 0x4142, which reads
  // as "AB". A file shorter than the words leaves the rest zero, and an odd last byte is ignored.
  for (std::size_t i = 0; i < words.size() && 2 * i + 1 < bytes.size(); ++i)
    words[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return words;
}

using HarddiskId = MachineTest;

TEST_F(HarddiskId, keeps_leading_blanks_and_cuts_trailing_ones) {
  system.identify = {};
  system.identify.words = LoadIdentify("sysinfo/identify_padded.bin");
  zlv::MachineDetails details;
  zlv::GettingHarddiskId(details);
  // The four leading blanks belong to the expected serial; only the padding at the end is cut.
  EXPECT_EQ(details.DiskSerial, u"    S3Z9NB0K12");
  EXPECT_EQ(details.DiskModel, u"Samsung SSD 860 EVO 500GB");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(HarddiskId, a_failed_open_or_command_leaves_the_fields) {
  struct Case {
    platform::DiskIdentifyResult::Failure failure;
    const char* line;
  };
  // A failed open is marked with one star and a failed command with two. Both carry the same error
  // code here, so the stars alone tell them apart.
  for (const Case& c : {Case{platform::DiskIdentifyResult::Failure::kOpen, "ErrorN0:*38\tCode:5"},
                        Case{platform::DiskIdentifyResult::Failure::kCommand, "ErrorN0:**38\tCode:5"}}) {
    log.Clear();
    system.identify.failure = c.failure;
    system.identify.error = 5;
    zlv::MachineDetails details;
    details.DiskSerial = u"old";
    zlv::GettingHarddiskId(details);
    EXPECT_EQ(details.DiskSerial, u"old");
    EXPECT_TRUE(details.DiskModel.empty());
    EXPECT_EQ(Errors(), std::vector<std::string>{c.line});
  }
}

TEST_F(HarddiskId, a_disk_described_in_sysfs_gives_its_texts_and_no_line_with_or_without_a_serial) {
  struct Case {
    const char* name;
    const char* serial;  // nullptr: the disk has none
    const char16_t* diskSerial;
  };
  for (const Case& c : {Case{"with_serial", "  WD-WX12A3456789  \n", u"  WD-WX12A3456789"},
                        Case{"without_serial", nullptr, u""}}) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // A new folder for each case, so the serial file of the first cannot be found by the second.
    TempDir sys;
    WriteFileBytes(sys.path() / "block/sda/device/model", "WDC WD10EZEX-08W \n");
    if (c.serial != nullptr) WriteFileBytes(sys.path() / "block/sda/device/serial", c.serial);
    platform::HostRoots roots;
    roots.sys = sys.path();
    roots.run = sys.path() / "no-run";
    const auto reader = platform::CreateLinuxSystemInfo(roots);
    // Runs the real Linux reader over the temporary tree in place of the fake, while the query
    // answers stay fake.
    zlv::SetMachineSources(reader.get(), &wmi);
    zlv::MachineDetails details;
    zlv::GettingHarddiskId(details);
    // The fake goes back before the reader is destroyed at the end of this pass, so the global
    // pointer never outlives what it points at.
    zlv::SetMachineSources(&system, &wmi);
    EXPECT_EQ(details.DiskSerial, c.diskSerial);
    EXPECT_EQ(details.DiskModel, u"WDC WD10EZEX-08W");
    EXPECT_TRUE(Errors().empty());
  }
}

TEST(IdentifyText, all_blank_keeps_its_first_character_and_a_nul_ends_the_text) {
  platform::IdentifyWords words{};
  // Ten words of two blanks each make a text of twenty blanks. Cutting from the end stops at the
  // first character, so one blank remains.
  for (std::size_t i = 10; i < 20; ++i) words[i] = 0x2020;
  EXPECT_EQ(zlv::IdentifyText(words, 10, 10), u" ");
  // Words 12 to 19 still hold blanks, but the NUL in word 11 ends the text before them, giving
  // "ABC".
  words[10] = ('A' << 8) | 'B';
  words[11] = ('C' << 8);  // "C" then NUL
  EXPECT_EQ(zlv::IdentifyText(words, 10, 10), u"ABC");
}

// ---------------------------------------------------------------------------
// Findusername

void UseVersion(unsigned major, unsigned minor) {
  platform::OsIdentity id;
  id.version.majorVersion = major;
  id.version.minorVersion = minor;
  // A failed ASSERT leaves only this helper, and the calling test goes on. The macro also requires
  // the helper to return void.
  ASSERT_TRUE(platform::WriteOsIdentity(id));
}

using UserName = MachineTest;

TEST_F(UserName, the_console_user_goes_to_the_buffer_and_current_user) {
  platform::WideField<256> name;
  zlv::Findusername(name);
  // The fake query service would answer "DESK7\alice", so the bare name shows that the session
  // query supplied it. The call count confirms that the service was not asked.
  EXPECT_EQ(name, u"alice");
  EXPECT_EQ(zlv::CurrentUserName(), u"alice");
  EXPECT_EQ(wmi.Calls(u"Select * from Win32_ComputerSystem"), 0);
}

TEST_F(UserName, nobody_at_the_console_falls_back_to_the_query_service_from_version_6) {
  system.consoleUser.clear();
  zlv::SetCurrentUser(u"bob");  // the last user; the session query clears it
  platform::WideField<256> name;
  zlv::Findusername(name);
  // The domain prefix marks the name as the query service's. It replaces "bob" in the current user
  // as well as filling the buffer.
  EXPECT_EQ(name, u"DESK7\\alice");
  EXPECT_EQ(zlv::CurrentUserName(), u"DESK7\\alice");
}

TEST_F(UserName, nobody_at_the_console_before_version_6_stays_empty) {
  UseVersion(5, 1);
  system.consoleUser.clear();
  platform::WideField<256> name;
  zlv::Findusername(name);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(wmi.Calls(u"Select * from Win32_ComputerSystem"), 0);
}

// Windows 2000 has no console-session query: the link's last name, in its
// own spelling, while it names the console user; never someone else.
TEST_F(UserName, windows_2000_copies_current_user_while_it_names_the_console_user) {
  UseVersion(5, 0);
  zlv::TheMachineDetails().OsCaption = u"Microsoft Windows 2000 Professional";
  struct Case {
    std::string console;
    std::u16string current;
    std::u16string expected;
  };
  // The current user counts as the console user when the names match without regard to case or a
  // domain prefix, so "OFFICE\Bob" stands for "bob". Part of a name is not enough: "b" and "bobby"
  // both give way to the console's own "bob".
  const std::vector<Case> cases = {
      {.console = "bob", .current = u"bob", .expected = u"bob"},
      {.console = "bob", .current = u"OFFICE\\Bob", .expected = u"OFFICE\\Bob"},
      {.console = "bob", .current = u"b", .expected = u"bob"},
      {.console = "bob", .current = u"", .expected = u"bob"},
      // A user gone since, or a name a program reported for someone else.
      {.console = "bob", .current = u"carol", .expected = u"bob"},
      {.console = "bob", .current = u"bobby", .expected = u"bob"},
      // Nobody at the console: nobody, whatever the link heard last.
      {.console = "", .current = u"carol", .expected = u""},
  };
  for (const Case& c : cases) {
    system.consoleUser = c.console;
    zlv::SetCurrentUser(c.current);
    platform::WideField<256> name;
    zlv::Findusername(name);
    EXPECT_EQ(name, c.expected) << c.console << " " << platform::Utf16ToUtf8(c.current);
    // On this version the current user is only read. The other versions' session query overwrites
    // it.
    EXPECT_EQ(zlv::CurrentUserName(), c.current);
    EXPECT_EQ(wmi.Calls(u"Select * from Win32_ComputerSystem"), 0);
  }
}

TEST_F(UserName, a_failed_session_query_changes_nothing) {
  UseVersion(5, 1);
  // A query that fails differs from one that finds nobody: the latter clears the current user,
  // while a failure leaves both the buffer and the current user alone and logs no error.
  system.consoleUserError = 1;
  zlv::SetCurrentUser(u"bob");
  platform::WideField<256> name(u"kept");
  zlv::Findusername(name);
  EXPECT_EQ(name, u"kept");
  EXPECT_EQ(zlv::CurrentUserName(), u"bob");
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
