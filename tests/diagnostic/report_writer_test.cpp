// The diagnostic report as a whole, against golden files, and the rules of
// its sections.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "diagnostic/report_writer.h"
#include "diagnostic/diagnostic_fixture.h"
#include "diagnostic/installed_software.h"
#include "platform/clock.h"
#include "platform/fileversion.h"

namespace {

using testing_support::DiagnosticMachine;
using testing_support::FakeAgentServer;
using testing_support::FixturePath;
using testing_support::MakeTime;
using testing_support::ReadFileBytes;
using testing_support::Rec;
namespace diag = zlv::diagnostic;

// Every key of the machine's HKEY_LOCAL_MACHINE as last written at `time` (UTC).
void StampRegistry(const platform::LocalTime& time) {
  const auto hive = platform::MachineFolder() / "registry" / "HKLM.xml";
  if (!std::filesystem::exists(hive)) return;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(hive.c_str()));
  for (const auto& node : doc.select_nodes("//*[@written]"))
    node.node().attribute("written").set_value(std::to_string(platform::ToFileTime(time)).c_str());
  ASSERT_TRUE(doc.save_file(hive.c_str()));
}

void SetKey(std::string_view path, std::initializer_list<std::pair<const char*, const char*>> values) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, path, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  for (const auto& [name, text] : values) platform::RegSetStringA(key, name, text);
}

void WriteOs(std::uint32_t major) {
  platform::OsIdentity os;
  if (major < 6) {
    os.version.majorVersion = 5;
    os.version.minorVersion = 1;
    os.version.buildNumber = 2600;
    os.version.csdVersion = "Service Pack 3";
    os.power.SystemBatteriesPresent = 1;
  }
  ASSERT_TRUE(platform::WriteOsIdentity(os));
}

// A machine with every section filled: the suite's service and a few other
// processes run, two adapters, WMI answers, updates or hotfixes and
// applications in the registry.
void StandardScene(DiagnosticMachine& d, std::uint32_t major) {
  WriteOs(major);
  d.SeedProduct("{AGENT-7}");
  d.Run("systemd.exe", "/usr/lib/systemd/systemd");
  d.Run("ZelvaneService.exe", d.machine.install().string() + "/bin/ZelvaneService.exe");
  d.Run("bash.exe", "");
  d.system.adapters.push_back(testing_support::Adapter("wlan0", "Wireless Adapter (wlan0)", "10.0.0.7", 9));
  d.system.adapters.back().Gateway = "10.0.0.1";
  d.system.adapters.back().IpMask = "255.255.255.0";
  d.wmi.SetClass(u"Win32_Processor", {Rec({{u"Name", testing_support::Text(u"Test CPU @ 2.40GHz")},
                                           {u"CurrentClockSpeed", testing_support::Int(2400)}})});
  d.wmi.SetClass(u"Win32_OperatingSystem", {Rec({{u"Caption", testing_support::Text(u"Test Windows Pro")}})});
  d.wmi.SetClass(u"Win32_ComputerSystem", {Rec({{u"Manufacturer", testing_support::Text(u"Test Maker")},
                                                {u"Model", testing_support::Null()}})});
  SetKey(std::string(diag::kInstalledUpdatesKey) + "\\Security Update A", {{"KBArticleIDs", "5034441"}});
  SetKey(std::string(diag::kInstalledUpdatesKey) + "\\Rollup B", {{"KBArticleIDs", "5001, 5002"}});
  SetKey(std::string(diag::kHotfixKey) + "\\KB888111", {{"Comments", "Audio driver fix"}});
  SetKey(std::string(diag::kUninstallKey) + "\\Editor",
         {{"Publisher", "Text Works"}, {"DisplayName", "Text Editor"}, {"DisplayVersion", "2.1"}});
  SetKey(std::string(diag::kUninstallKey) + "\\KB5034441", {{"DisplayName", "An update"}});
  StampRegistry(MakeTime(2025, 11, 20, 14, 30, 5));
}

struct GoldenCase {
  const char* name;
  std::uint32_t major;
  bool agent;
  const char* golden;
};

class GoldenReport : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenReport, matches_its_golden_file) {
  const GoldenCase& c = GetParam();
  DiagnosticMachine d;
  StandardScene(d, c.major);
  FakeAgentServer agent;
  if (c.agent) {
    d.Run("ZelvaneAgentSe.exe", d.machine.install().string() + "/bin/ZelvaneAgentSe.exe");
    d.WritePort(agent.port());
    agent.Serve(testing_support::FrameOfFixture("diagnostic/agent_system_details.xml"));
  }
  diag::WriteDiagnosticReport(d.context);
  const auto golden = FixturePath(std::string("diagnostic/") + c.golden);
  // ZLV_UPDATE_GOLDEN=1 rewrites the golden files from this run (read them before committing).
  if (std::getenv("ZLV_UPDATE_GOLDEN") != nullptr) testing_support::WriteFileBytes(golden, d.Report());
  const std::string expected = ReadFileBytes(golden);
  ASSERT_FALSE(expected.empty()) << c.golden;
  EXPECT_EQ(d.Report(), expected) << d.out.str();
  if (c.agent) {
    EXPECT_TRUE(agent.received());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenReport,
                         ::testing::Values(GoldenCase{"vista_no_agent", 10, false, "report_os10_no_agent.txt"},
                                           GoldenCase{"xp_no_agent", 5, false, "report_os5_no_agent.txt"},
                                           GoldenCase{"vista_agent", 10, true, "report_os10_agent.txt"},
                                           GoldenCase{"xp_agent", 5, true, "report_os5_agent.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Report, a_second_run_appends_a_whole_report_with_its_own_header) {
  DiagnosticMachine d;
  StandardScene(d, 10);
  diag::WriteDiagnosticReport(d.context);
  const std::string first = d.Report();
  d.clock.Advance(std::chrono::minutes(1));
  diag::WriteDiagnosticReport(d.context);
  const std::string both = d.Report();
  ASSERT_EQ(both.size(), 2 * first.size());
  EXPECT_EQ(both.substr(0, first.size()), first);
  std::string second = first;
  const std::string firstTime = "Time: 08:05:09";
  second.replace(second.find(firstTime), firstTime.size(), "Time: 08:06:09");
  EXPECT_EQ(both.substr(first.size()), second);
}

TEST(Report, prints_the_install_path_it_found_on_standard_output) {
  DiagnosticMachine d;
  StandardScene(d, 10);
  diag::WriteDiagnosticReport(d.context);
  EXPECT_EQ(d.out.str().rfind("\nGetting the EnvironmentVariable : " + d.machine.install().string() + "/.\n", 0), 0u)
      << d.out.str();
  EXPECT_NE(d.out.str().find("Installed updates count = 2"), std::string::npos);
}

TEST(Report, ends_after_the_product_heading_without_the_product_key) {
  DiagnosticMachine d;
  diag::WriteDiagnosticReport(d.context);
  const std::string report = d.Report();
  const std::string tail = "I.Product Information\n\n";
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
  EXPECT_EQ(report.find("II."), std::string::npos);
}

TEST(Report, does_not_follow_a_link_in_the_report_file_place) {
  DiagnosticMachine d;
  StandardScene(d, 10);
  const auto target = d.machine.root() / "elsewhere.txt";
  testing_support::WriteFileBytes(target, "keep\n");
  std::filesystem::create_directories(d.ReportPath().parent_path());
  std::filesystem::create_symlink(target, d.ReportPath());
  diag::WriteDiagnosticReport(d.context);
  EXPECT_EQ(ReadFileBytes(target), "keep\n");
  EXPECT_NE(d.out.str().find("Failed to open File to write."), std::string::npos);
}

TEST(Report, lists_the_first_100_processes_and_still_sees_the_agent_beyond_them) {
  DiagnosticMachine d;
  WriteOs(10);
  d.SeedProduct();
  for (int i = 1; i <= 104; ++i) d.Run("p" + std::to_string(i) + ".exe", "/bin/p" + std::to_string(i));
  d.Run("ZelvaneAgentSe.exe", "/opt/ZelvaneAgentSe.exe");  // the 105th
  diag::WriteDiagnosticReport(d.context);
  const std::string report = d.Report();
  EXPECT_NE(report.find("\t100.p100.exe\n\t\t/bin/p100\n"), std::string::npos);
  EXPECT_EQ(report.find("\t101."), std::string::npos);
  EXPECT_EQ(report.find("ZelvaneAgentSe.exe\n"), std::string::npos);
  EXPECT_NE(report.find("\t3.ZelvaneAgentSe.exe ()      : Running\n\n"), std::string::npos);
  // No port is configured: the agent runs but does not answer.
  EXPECT_EQ(report.find(": Working"), std::string::npos) << report;
  EXPECT_NE(report.find("III.Checking ZelvaneAgent Working or Not\n\nIV.SystemInformation"), std::string::npos);
}

TEST(Report, programs_of_another_machine_folder_do_not_count_as_running) {
  DiagnosticMachine d;
  StandardScene(d, 10);
  d.RunElsewhere("ZelvaneAgentSe.exe", "/other/ZelvaneAgentSe.exe");
  d.RunElsewhere("ZelvaneUserInteract.exe", "/other/ZelvaneUserInteract.exe");
  diag::WriteDiagnosticReport(d.context);
  const std::string report = d.Report();
  EXPECT_NE(report.find("\t1.ZelvaneUserInteract.exe () : Not Running\n"), std::string::npos);
  EXPECT_NE(report.find("\t2.ZelvaneService.exe ()    : Running\n"), std::string::npos);
  EXPECT_NE(report.find("\t1.ZelvaneAgentSe.exe ()          : NA\n\n"), std::string::npos);
}

TEST(Report, shows_the_version_resource_of_each_program_file) {
  DiagnosticMachine d;
  StandardScene(d, 10);
  // The resource as a program embeds it.
  const platform::VersionResource resource = {
      sizeof(platform::VersionResource), 52, 0, u"VS_VERSION_INFO", 0,
      {platform::kFixedFileInfoSignature, platform::kFixedFileInfoStrucVersion, (4u << 16) | 2u, (17u << 16) | 3u}};
  std::string bytes = "ELF-ish prefix";
  bytes.append(reinterpret_cast<const char*>(&resource), sizeof resource);
  d.machine.WriteInstallFile("bin/ZelvaneService.exe", bytes);
  d.machine.WriteInstallFile("bin/ZelvaneUserInteract.exe", "no version here");
  diag::WriteDiagnosticReport(d.context);
  const std::string report = d.Report();
  EXPECT_NE(report.find("\t2.ZelvaneService.exe (Version:4.2.17.3)    : Running\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\t1.ZelvaneUserInteract.exe () : Not Running\n"), std::string::npos);
}

TEST(Report, more_adapters_than_the_buffer_holds_give_one_empty_block) {
  DiagnosticMachine d;
  StandardScene(d, 10);
  d.system.adapters.clear();
  for (int i = 0; i < 17; ++i)
    d.system.adapters.push_back(testing_support::Adapter("eth" + std::to_string(i), "Ethernet", "10.0.0.1"));
  diag::WriteDiagnosticReport(d.context);
  const std::string report = d.Report();
  const std::string block =
      "\tIV.Networkinformation \n"
      "\t Adapter_Name            : \n"
      "\t Adapter_Desciption     : \n"
      "\t Mac_Adress             : 00-00-00-00-00-00\n"
      "\t IP_Adress              : \n"
      "\t Gateway                 : \n"
      "\t Subnet_Mask                 : \n\n"
      "V.List of Running Process \n\n";
  EXPECT_NE(report.find(block), std::string::npos) << report;
}

TEST(Report, the_update_list_ends_silently_where_the_machine_records_no_updates) {
  for (const std::uint32_t major : {10u, 5u}) {
    SCOPED_TRACE(major);
    DiagnosticMachine d;
    WriteOs(major);
    d.SeedProduct();
    diag::WriteDiagnosticReport(d.context);
    EXPECT_NE(d.Report().find("\nVI.List of HotFix \n\n\nVII.List of Installed Application \n\n"), std::string::npos)
        << d.Report();
  }
}

// ---------------------------------------------------------------------------
// The application list

struct AppEntry {
  const char* key;
  std::initializer_list<std::pair<const char*, const char*>> values;
};

std::string ApplicationList(std::initializer_list<AppEntry> entries) {
  DiagnosticMachine d;
  for (const AppEntry& e : entries) SetKey(std::string(diag::kUninstallKey) + "\\" + e.key, e.values);
  StampRegistry(MakeTime(2025, 11, 20, 14, 30, 5));
  diag::ReportFile file;
  const auto path = d.machine.root() / "apps.txt";
  EXPECT_TRUE(file.Open(path));
  diag::WriteInstalledApplications(file);
  file.Close();
  return ReadFileBytes(path);
}

std::string Entry(int n, const std::string& publisher, const std::string& name, const std::string& version) {
  return "\t" + std::to_string(n) + "." + publisher + "\n\t\t" + name + "\n \t\t" + version +
         "\n\t\t20-11-2025 14:30:05\n";
}

TEST(Applications, follow_the_naming_and_skipping_rules) {
  struct Case {
    const char* what;
    std::string list;
    std::string expected;
  };
  const Case cases[] = {
      {"the display name and version",
       ApplicationList({{"a", {{"Publisher", "P"}, {"DisplayName", "Alpha"}, {"DisplayVersion", "1.0"}}}}),
       Entry(1, "P", "Alpha", "1.0")},
      {"a short display name falls back to the product name, then the key name",
       ApplicationList({{"a", {{"DisplayName", "X"}, {"ProductName", "Product A"}, {"DisplayVersion", "1.0"}}},
                        {"KeyName", {{"DisplayName", "Y"}, {"ProductName", "Z"}, {"ProductVersion", "3.3"}}}}),
       Entry(1, "", "Product A", "1.0") + Entry(2, "", "KeyName", "3.3")},
      {"a short display version falls back to the product version",
       ApplicationList({{"a", {{"DisplayName", "Alpha"}, {"DisplayVersion", "1"}, {"ProductVersion", "1.5"}}}}),
       Entry(1, "", "Alpha", "1.5")},
      {"update keys and names with braces are left out",
       ApplicationList({{"KB123", {{"DisplayName", "Update"}, {"DisplayVersion", "1.0"}}},
                        {"b", {{"DisplayName", "{GUID-ish}"}, {"DisplayVersion", "1.0"}}},
                        {"c", {{"DisplayName", "Gamma"}, {"DisplayVersion", "3.0"}}}}),
       Entry(1, "", "Gamma", "3.0")},
      {"a repeat of the previous name and version (any case) is left out, a new name with the same version is not",
       ApplicationList({{"a", {{"DisplayName", "Alpha"}, {"DisplayVersion", "1.0"}}},
                        {"b", {{"DisplayName", "ALPHA"}, {"DisplayVersion", "1.0"}}},
                        {"c", {{"DisplayName", "Beta"}, {"DisplayVersion", "1.0"}}}}),
       Entry(1, "", "Alpha", "1.0") + Entry(2, "", "Beta", "1.0")},
      {"an empty version is not remembered as the one printed before",
       ApplicationList({{"a", {{"DisplayName", "Alpha"}, {"DisplayVersion", "1.0"}}},
                        {"b", {{"DisplayName", "Alpha"}}},
                        {"c", {{"DisplayName", "alpha"}, {"DisplayVersion", "1.0"}}}}),
       Entry(1, "", "Alpha", "1.0") + Entry(2, "", "Alpha", "")},
      {"an over-long publisher counts as missing",
       ApplicationList({{"a", {{"Publisher", std::string(300, 'p').c_str()}, {"DisplayName", "Alpha"},
                               {"DisplayVersion", "1.0"}}}}),
       Entry(1, "", "Alpha", "1.0")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.list, c.expected) << c.what;
}

TEST(Applications, nothing_without_the_uninstall_key) { EXPECT_EQ(ApplicationList({}), ""); }

}  // namespace
