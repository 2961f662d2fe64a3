/*
 * Writes the diagnostic report from top to bottom into one appended text file, with notes on the
 * context's output stream. WriteDiagnosticReport gathers the install path, system identity and
 * adapters before it opens the file, then produces the sections in order. Later sections depend on
 * earlier ones: the process snapshot decides whether the agent is queried, the agent's reply may
 * fill the system table, and local gathering steps in only when that table holds no agent data.
 * The helpers print what they are given, and their format arrays are indexed by the same row or
 * program numbers as the data.
 */
#include "diagnostic/report_writer.h"

#include "common/host_settings.h"
#include "common/install_path.h"
#include "common/machine_sources.h"
#include "diagnostic/agent_query.h"
#include "diagnostic/installed_software.h"
#include "diagnostic/local_system_info.h"
#include "platform/fileversion.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/session.h"

namespace zlv::diagnostic {
namespace {

constexpr std::string_view kRule =
    "---------------------------------------------------------------------------------------------";
// Stops the build when an edit to the dashes changes the width of the header lines.
static_assert(kRule.size() == 93);

std::string U8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// Prints "<format>" with the name and value of a row (both wide).
void PrintRow(ReportFile& file, const char* format, const DiagRow& row) {
  // The converted strings are temporaries that live until the end of this statement, long enough
  // for Print to format them. `format` must hold exactly two %s, name first; as it is passed at
  // run time, a mismatch may go unnoticed by the compiler.
  file.Print(format, U8(row.name.view()).c_str(), U8(row.value.view()).c_str());
}

// The product values of section I, in report order, with their formats.
struct ProductValue {
  // Serves both as the registry value to read and as the label to print, so changing it changes
  // both.
  const char* name;
  const char* format;
};
// Each name plus its padding comes to 15 characters, which lines up the colons: ProductName takes
// 11 and 4, Productid 9 and 6.
constexpr ProductValue kProductValues[] = {
    {"ProductName", "\t1.%s    : %s\n"}, {"ProductVersion", "\t2.%s : %s\n"}, {"ProductEdition", "\t3.%s : %s\n"},
    {"Productid", "\t4.%s      : %s\n"},  {"InstallDate", "\t5.%s    : %s\n"},  {"InstallPath", "\t6.%s    : %s\n"},
};

// A product value, the read tried a second time; empty when it cannot be read.
std::u16string ReadProductValue(const platform::RegKey& key, std::string_view name) {
  // The && below makes the second read run only after the first has failed. When both fail, a
  // fresh empty string is returned, not whatever a failed read may have left in `value`.
  std::u16string value;
  if (platform::RegQueryString(key, name, value, kProductValueBytes) != platform::kErrorSuccess &&
      platform::RegQueryString(key, name, value, kProductValueBytes) != platform::kErrorSuccess)
    return {};
  return value;
}

void WriteHeader(ReportFile& file, const platform::LocalTime& now) {
  file.Write(kRule);
  file.Write("\n");
  file.Print("ZelvaneDiagnostic Tool Data          Date: %04d/%02d/%02d  Time: %02d:%02d:%02d\n", now.year,
             now.month, now.day, now.hour, now.minute, now.second);
  file.Write(kRule);
  file.Write("\n\n");
}

void WriteRunningPrograms(ReportFile& file, const ProgramVersions& versions, const RunningFlags& running) {
  // The first index is the program, the second 0 for not running and 1 for running. The printed
  // number is part of the text, so the rows must stay in kSuiteProgramNames order.
  static constexpr const char* kFormats[kSuitePrograms][2] = {
      {"\t1.%s (%s) : Not Running\n", "\t1.%s (%s) : Running\n"},
      {"\t2.%s (%s)    : Not Running\n", "\t2.%s (%s)    : Running\n"},
      {"\t3.%s (%s)      : Not Running\n\n", "\t3.%s (%s)      : Running\n\n"},
  };
  for (std::size_t program = 0; program < kSuitePrograms; ++program)
    file.Print(kFormats[program][running[program] ? 1 : 0], U8(kSuiteProgramNames[program]).c_str(),
               U8(versions[program].view()).c_str());
}

}  // namespace

std::string ReportFileWindowsPath(std::uint32_t majorVersion, std::string_view userName) {
  if (userName.empty()) return "C:\\ZLVDiagnostic.txt";
  const std::string_view profiles =
      majorVersion >= platform::kVistaMajor ? "C:\\Users\\" : "C:\\Documents and Settings\\";
  return std::string(profiles) + std::string(userName) + "\\Desktop\\ZLVDiagnostic.txt";
}

ProgramVersions ReadProgramVersions(std::string_view installPath) {
  ProgramVersions versions;
  for (std::size_t program = 0; program < kSuitePrograms; ++program) {
    const auto version =
        platform::ReadFixedFileVersion(platform::HostPath(installPath, "bin\\" + U8(kSuiteProgramNames[program])));
    // The entry stays empty, and the report then shows the program with "()" after its name.
    if (!version) continue;
    versions[program] = platform::FormatC16("Version:%u.%u.%u.%u", version->fileVersionMS >> 16,
                                            version->fileVersionMS & 0xFFFF, version->fileVersionLS >> 16,
                                            version->fileVersionLS & 0xFFFF);
  }
  return versions;
}

void WriteSystemInformation(ReportFile& file, const DiagInfoTable& table, std::uint32_t majorVersion,
                            std::uint32_t minorVersion) {
  PrintRow(file, "\tI.%s                     : %s\n", table.Row(kOsGroup, 0));
  PrintRow(file, "\t  %s            : %s\n", table.Row(kOsGroup, 1));
  // Taken from the arguments, not from the table, which has no row for it; the label is therefore
  // fixed text here.
  file.Print("\t  Osversion              : %u.%u\n", majorVersion, minorVersion);
  PrintRow(file, "\t  %s                : %s\n", table.Row(kOsGroup, 2));
  PrintRow(file, "\t  %s  : %s\n\n", table.Row(kOsGroup, 3));

  // The position in this array is the table row, and the array's length sets how many rows are
  // printed. A row added to the group needs a format at the same position.
  static constexpr const char* kCpuFormats[] = {
      "\tII.%s        : %s\n", "\t  %s       : %s\n", "\t  %s : %s\n",    "\t  %s            : %s\n",
      "\t  %s              : %s\n", "\t  %s   : %s\n", "\t  %s     : %s\n", "\t  %s            : %s\n\n"};
  for (std::size_t row = 0; row < std::size(kCpuFormats); ++row)
    PrintRow(file, kCpuFormats[row], table.Row(kCpuGroup, row));

  static constexpr const char* kPowerFormats[] = {
      "\tIII.%s    : %s\n", "\t  %s     : %s\n",           "\t  %s     : %s\n", "\t  %s     : %s\n",
      "\t  %s               : %s\n", "\t  %s           : %s\n", "\t  %s : %s\n\n"};
  // Two formats more than above, at positions 1 and 2, for the throttle limits that
  // FillPowerCapabilities adds before Vista.
  static constexpr const char* kEarlyPowerFormats[] = {
      "\tIII.%s    : %s\n", "\t  %s  : %s\n",     "\t  %s  : %s\n",           "\t  %s     : %s\n", "\t  %s     : %s\n",
      "\t  %s     : %s\n",  "\t  %s               : %s\n", "\t  %s           : %s\n", "\t  %s : %s\n\n"};
  // This must be the same version test as in FillPowerCapabilities. With the seven-row layout over
  // nine local rows, the last two, DiskSpinDown and SystemBatteriesPresent, would be lost and the
  // padding would no longer fit the labels.
  if (majorVersion >= platform::kVistaMajor) {
    for (std::size_t row = 0; row < std::size(kPowerFormats); ++row)
      PrintRow(file, kPowerFormats[row], table.Row(kPowerGroup, row));
  } else {
    for (std::size_t row = 0; row < std::size(kEarlyPowerFormats); ++row)
      PrintRow(file, kEarlyPowerFormats[row], table.Row(kPowerGroup, row));
  }
}

void WriteNetworkInformation(ReportFile& file, int adapterError, const std::vector<platform::AdapterInfo>& adapters) {
  file.Write("\tIV.Networkinformation \n");
  const auto block = [&file](const std::string& name, const std::string& description,
                             const std::array<std::uint8_t, 8>& mac, const std::string& ip,
                             const std::string& gateway, const std::string& mask) {
    file.Print("\t %s            : %s\n", "Adapter_Name", name.c_str());
    file.Print("\t %s     : %s\n", "Adapter_Desciption", description.c_str());
    // The address array has eight bytes, but only the first six are printed, each as two
    // lower-case hex digits, so 0x0A appears as "0a".
    file.Print("\t %s             : %.2x-%.2x-%.2x-%.2x-%.2x-%.2x\n", "Mac_Adress", mac[0], mac[1], mac[2], mac[3],
               mac[4], mac[5]);
    file.Print("\t %s              : %s\n", "IP_Adress", ip.c_str());
    file.Print("\t %s                 : %s\n", "Gateway", gateway.c_str());
    file.Print("\t %s                 : %s\n\n", "Subnet_Mask", mask.c_str());
  };
  if (adapterError != 0) {
    // The empty braces give empty strings and a zeroed address, which prints as 00-00-00-00-00-00.
    block({}, {}, {}, {}, {}, {});
    return;
  }
  // A successful query that found no adapter prints nothing below the heading.
  for (const platform::AdapterInfo& a : adapters)
    block(a.AdapterName, a.Description, a.Address, a.IpAddress, a.Gateway, a.IpMask);
}

void WriteDiagnosticReport(DiagnosticContext& context) {
  std::ostream& out = *context.out;
  DiagInfoTable table;
  ProcessTable processes;
  RunningFlags running{};

  platform::NarrowField<256> installPath;
  getenvname(installPath);
  // An empty path is only noted; the run goes on and hands it to the version and port lookups.
  if (!installPath.empty())
    out << "\nGetting the EnvironmentVariable : " << installPath.view() << ".\n" << std::flush;
  else
    out << "Failed to Getting the EnvironmentVariable.\n" << std::flush;
  const platform::OsIdentity identity = platform::ReadOsIdentity();
  // A reference into `identity`, which must stay alive as long as `version` is used.
  const platform::OsVersionInfo& version = identity.version;
  std::vector<platform::AdapterInfo> adapters;
  // The error is kept, not acted on, until section IV, where it selects the block of empty values.
  const int adapterError = platform::AdaptersInfo(SystemFacts(), adapters);

  ReportFile file;
  if (!file.Open(platform::HostPath(ReportFileWindowsPath(version.majorVersion, platform::ProcessUserName())))) {
    out << "Failed to open File to write." << std::flush;
    return;
  }
  WriteHeader(file, context.clock->Now());

  // I. The product.
  file.Write("I.Product Information\n\n");
  platform::RegKey product;
  // Without the product key the report ends after the heading of section I. The file is closed by
  // its destructor, here as on the normal way out.
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, product) !=
      platform::kErrorSuccess)
    return;
  for (const ProductValue& value : kProductValues)
    file.Print(value.format, value.name, U8(ReadProductValue(product, value.name)).c_str());
  // Read while the key is at hand, but not printed with the product values; QueryAgent needs it in
  // section III.
  const std::u16string agentId = ReadProductValue(product, "ZelvaneAgentID");

  // II. The suite's programs.
  const ProgramVersions versions = ReadProgramVersions(installPath.view());
  // Must come before sections II, III and V, which use its results. The return value is not
  // needed: on an empty process list the flags are all false, so the programs print as not
  // running, the agent as NA, and section V has no rows.
  SnapshotProcesses(context, processes, running);
  file.Write("\nII.Checking Exe's Running or Not\n\n");
  WriteRunningPrograms(file, versions, running);

  // III. The agent.
  file.Write("III.Checking ZelvaneAgent Working or Not\n\n");
  const std::string agentName = U8(kSuiteProgramNames[kAgentProgram]);
  const std::string agentVersion = U8(versions[kAgentProgram].view());
  if (running[kAgentProgram]) {
    // No port (none, or a text that is no port): the agent counts as not working.
    const int port = ReadRequestPort(installPath.view(), RequestPortElement::kFirstNameContainingTCPPort).value_or(0);
    std::u16string reply;
    // `reply` is passed on only after a successful query, so the table is not filled from a failed
    // exchange.
    if (QueryAgent(reply, port, agentId, *context.clock)) {
      file.Print("\t1.%s (%s)          : Working\n\n", agentName.c_str(), agentVersion.c_str());
      ReadAgentSystemDetails(reply, table);
    }
  } else {
    file.Print("\t1.%s (%s)          : NA\n\n", agentName.c_str(), agentVersion.c_str());
  }

  // IV. The system.
  file.Write("IV.SystemInformation\n\n");
  // Skipped when the table holds the agent's data, which the local values would otherwise
  // overwrite.
  if (!table.AgentDataUsed) FillLocalSystemInformation(identity, SystemFacts(), WmiFacts(), table);
  // The version is this machine's own reading even when the rows came from the agent, so it alone
  // picks the power layout.
  WriteSystemInformation(file, table, version.majorVersion, version.minorVersion);
  WriteNetworkInformation(file, adapterError, adapters);

  // V. The processes.
  file.Write("V.List of Running Process \n\n");
  std::size_t number = 0;
  // The counter is raised before printing, so the list starts at 1; the snapshot's cap ends it at
  // 100 at the latest.
  for (const ProcessRow& row : processes.rows)
    file.Print("\t%zu.%s\n\t\t%s\n", ++number, U8(row.name.view()).c_str(), U8(row.path.view()).c_str());

  // VI and VII. What is installed.
  file.Write("\nVI.List of HotFix \n\n");
  // Only the update list also gets `out`, because it reports its count there.
  if (version.majorVersion >= platform::kVistaMajor)
    WriteUpdateList(file, out);
  else
    WriteHotfixList(file);
  file.Write("\nVII.List of Installed Application \n\n");
  WriteInstalledApplications(file);
}

}  // namespace zlv::diagnostic
