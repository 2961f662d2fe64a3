/*
 * Turns the collected processor, system, power, network and disk records into one XML reply text.
 * XmlSYSWriter reads the processor name from the registry, starts the document, runs the five
 * section builders in a fixed order and hands the text out once the whole document is finished. A
 * builder returns false when one of its container elements cannot be created, which ends the run.
 * The order of calls inside a builder is part of the reply's layout, because readers take the
 * children by position. The small helpers at the top shape values: cutting, widening and filling
 * in NA.
 */
#include "agent/requests/system_details_reply.h"

#include <algorithm>

#include "common/log.h"
#include "common/xmlutils.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace zlv {
namespace {

constexpr const char* kWriterCatch = "#43\tCode:%s";
constexpr const char* kDeclaration = "version = '1.0' encoding = 'UTF-8'";
// Numbers and widened 8-bit texts are formatted into 100 wide characters.
constexpr std::size_t kValueMax = 99;
// The processor name is read with a limit of this many bytes.
constexpr std::size_t kProcessorNameBytes = 512;
constexpr double kBytesPerGiB = 1073741824.0;

// Cut to the formatting buffer, never between the halves of a surrogate pair.
std::u16string Cut(std::u16string_view text) { return platform::WideField<kValueMax + 1>(text).str(); }

// The limit counts UTF-16 units after the conversion, not the bytes of the 8-bit source.
std::u16string Widen(std::string_view text) { return Cut(platform::Utf8ToUtf16(text)); }

// A text of one character counts as missing too: "0" becomes "NA", while "SP1" passes unchanged.
std::u16string AtLeastTwoOrNA(std::u16string_view text) {
  return text.size() >= 2 ? std::u16string(text) : std::u16string(u"NA");
}

// Clears the field before the first step that can fail, so an early return leaves it empty and not
// holding an older name.
void ReadProcessorName(CPUInfo& cpu) {
  cpu.Processor_Name.clear();
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProcessorKey, platform::RegAccess::kAll, key) !=
      platform::kErrorSuccess)
    return;
  std::u16string name;
  // A failed read is repeated once; the second call runs only after the first has failed, and two
  // failures leave the name empty.
  if (platform::RegQueryString(key, kProcessorNameValue, name, kProcessorNameBytes) != platform::kErrorSuccess &&
      platform::RegQueryString(key, kProcessorNameValue, name, kProcessorNameBytes) != platform::kErrorSuccess)
    return;
  cpu.Processor_Name = name;
}

// A section of `details`: its children are added to the returned element,
// which follows the previous section.
XmlNode Section(XmlNode details, const char* name) {
  XmlNode section = AppendChild(details, name);
  if (section) AddWhiteSpaceToNode(details, kWsIndent1);
  return section;
}

void CloseSection(XmlNode section) { AddWhiteSpaceToNode(section, kWsIndent1); }

bool AddCpu(XmlNode details, const CPUInfo& cpu) {
  XmlNode s = Section(details, "CPUInfo");
  if (!s) return false;
  AddSubElementIndent2(s, "Processor_Name", cpu.Processor_Name.view());
  // Needs both counts; if either is empty, the single processor number takes the place of the
  // pair. The section then has nine elements and not ten, and the speed moves from fourth to
  // third.
  if (!cpu.No_of_Cores.empty() && !cpu.No_of_Logicalprocessors.empty()) {
    AddSubElementIndent2(s, "No_of_Cores", cpu.No_of_Cores.view());
    AddSubElementIndent2(s, "No_of_Logicalprocessors", cpu.No_of_Logicalprocessors.view());
  } else {
    AddSubElementIndent2(s, "No_of_Processors", platform::FormatC16("%u", cpu.No_of_Processors));
  }
  AddSubElementIndent2(s, "Processor_CurrentSpeed", Cut(cpu.Processor_CurrentSpeed.str() + u" MHz"));
  AddSubElementIndent2(s, "Memory_Used", platform::FormatC16("%u %%", cpu.Memory_Used));
  AddSubElementIndent2(s, "Total_RAM",
                       platform::FormatC16("%llu MB", static_cast<unsigned long long>(cpu.Total_RAM)));
  AddSubElementIndent2(s, "Available_FreeMemory",
                       platform::FormatC16("%llu MB", static_cast<unsigned long long>(cpu.Available_FreeMemory)));
  AddSubElementIndent2(s, "System_Manufacturer", cpu.System_Manufacturer.view());
  AddSubElementIndent2(s, "System_Model", cpu.System_Model.view());
  AddSubElementIndent2(s, "System_SerialNo", AtLeastTwoOrNA(cpu.System_SerialNo.view()));
  CloseSection(s);
  return true;
}

bool AddOs(XmlNode details, const OSInfo& os, const SystemStateTexts& states) {
  XmlNode s = Section(details, "OSInfo");
  if (!s) return false;
  AddSubElementIndent2(s, "OS", os.OS.view());
  AddSubElementIndent2(s, "ServicePack", AtLeastTwoOrNA(os.ServicePack.view()));
  AddSubElementIndent2(s, "BuildNo", platform::FormatC16("%u", os.BuildNo));
  AddSubElementIndent2(s, "Installed_Environment", os.Installed_Environment.view());
  AddSubElementIndent2(s, "Computer_DNS_Name", os.Computer_DNS_Name.view());
  AddSubElementIndent2(s, "Computer_NETBIOS_Name", os.Computer_NETBIOS_Name.view());
  AddSubElementIndent2(s, "LoginUsers", os.LoginUsers.view());
  AddSubElementIndent2(s, "UpSince", os.UpSince.view());
  AddSubElementIndent2(s, "MonitorState", states.MonitorState.view());
  AddSubElementIndent2(s, "SystemState", states.SystemState.view());
  AddSubElementIndent2(s, "IPAddress", os.IPAddress.view());
  CloseSection(s);
  return true;
}

bool AddPower(XmlNode details, const PowerCapabilities& p, std::uint32_t majorVersion) {
  XmlNode s = Section(details, "PowerCapabilities");
  if (!s) return false;
  AddSubElementIndent2(s, "ProcessorThrottle", p.ProcessorThrottle.view());
  // Windows from Vista on has no processor throttle limits to show.
  const bool limits = majorVersion < platform::kVistaMajor &&
                      p.ProcessorThrottle.view().find(u"YES") != std::u16string_view::npos &&
                      p.Processor_MaxThrottle == 100;
  // Both limits are written or neither. The test is case-sensitive and finds YES anywhere in the
  // text. With major version 5, a maximum of 100 and a minimum of 50 the elements read "50 %" and
  // "100 %"; a maximum of 99 leaves both out and moves PowerButtonPresent up to second place.
  if (limits) {
    AddSubElementIndent2(s, "Processor_MinThrottle", platform::FormatC16("%d %%", p.Processor_MinThrottle));
    AddSubElementIndent2(s, "Processor_MaxThrottle", platform::FormatC16("%d %%", p.Processor_MaxThrottle));
  }
  AddSubElementIndent2(s, "PowerButtonPresent", p.PowerButtonPresent.view());
  AddSubElementIndent2(s, "SleepPresent", p.SleepPresent.view());
  AddSubElementIndent2(s, "HibernationPresent", p.HibernationPresent.view());
  AddSubElementIndent2(s, "Fullwake", p.Fullwake.view());
  AddSubElementIndent2(s, "DiskSpinDown", p.DiskSpinDown.view());
  AddSubElementIndent2(s, "SystemBatteriesPresent", p.SystemBatteriesPresent.view());
  CloseSection(s);
  return true;
}

bool AddNetwork(XmlNode details, const NetworkInfo& n) {
  XmlNode s = Section(details, "NetworkInfo");
  if (!s) return false;
  // Keeps the index inside the fixed arrays: a negative count becomes 0 and one above
  // kAdapterSlots becomes kAdapterSlots. With 0 the section is still written, without an Adapter.
  const std::size_t count = static_cast<std::size_t>(std::clamp<std::int32_t>(n.AdapterCount, 0, kAdapterSlots));
  for (std::size_t i = 0; i < count; ++i) {
    AddWhiteSpaceToNode(s, kWsIndent2);
    XmlNode a = AppendChild(s, "Adapter");
    if (!a) return false;
    const auto& mac = n.MAC_Address[i];
    AddSubElementIndent2(a, "Adapter_Name", Widen(n.Adapter_Name[i].view()));
    AddSubElementIndent2(a, "Adapter_Description", Widen(n.Adapter_Description[i].view()));
    // The format gives at least two lower-case hexadecimal digits for a byte, with a leading zero
    // where needed, so 0x0A is written as 0a.
    AddSubElementIndent2(a, "MAC_Address",
                         platform::FormatC16("%.2x-%.2x-%.2x-%.2x-%.2x-%.2x", static_cast<unsigned>(mac[0]),
                                             static_cast<unsigned>(mac[1]), static_cast<unsigned>(mac[2]),
                                             static_cast<unsigned>(mac[3]), static_cast<unsigned>(mac[4]),
                                             static_cast<unsigned>(mac[5])));
    AddSubElementIndent2(a, "IP_Address", Widen(n.IP_Address[i].view()));
    AddSubElementIndent2(a, "Subnet_Mask", Widen(n.Subnet_Mask[i].view()));
    AddSubElementIndent2(a, "Gateway", Widen(n.Gateway[i].view()));
    AddSubElementIndent2(a, "DHCP", n.DHCP[i].view());
    AddSubElementIndent2(a, "WINS", n.WINS[i].view());
    AddWhiteSpaceToNode(a, kWsIndent2);
  }
  CloseSection(s);
  return true;
}

// Two lists under one section: physical disks first, then logical drives, each with its own count
// held to kDiskSlots. Both containers are written even when their count is 0.
bool AddDisks(XmlNode details, const DiskInfo& d) {
  XmlNode s = Section(details, "DiskInfo");
  if (!s) return false;
  AddWhiteSpaceToNode(s, kWsIndent2);
  XmlNode physical = AppendChild(s, "PhysicalDiskInfo");
  if (!physical) return false;
  const std::size_t disks = static_cast<std::size_t>(std::clamp<std::int32_t>(d.PhysicalDiskCount, 0, kDiskSlots));
  for (std::size_t i = 0; i < disks; ++i) {
    AddWhiteSpaceToNode(physical, kWsIndent3);
    XmlNode disk = AppendChild(physical, "PhysicalDisk");
    if (!disk) return false;
    AddSubElementIndent3(disk, "Model", d.Model[i].view());
    AddSubElementIndent3(disk, "SerialNumber", d.SerialNumber[i].view());
    AddSubElementIndent3(disk, "Total_Size", GiBText(d.Physical_Total_Size[i].view()));
    // A fixed text for physical disks; free space is reported per logical drive below.
    AddSubElementIndent3(disk, "Free_Size", u"NA");
    AddWhiteSpaceToNode(disk, kWsIndent3);
  }
  AddWhiteSpaceToNode(physical, kWsIndent2);
  AddWhiteSpaceToNode(s, kWsIndent2);
  XmlNode logical = AppendChild(s, "LogicalDiskInfo");
  if (!logical) return false;
  const std::size_t drives = static_cast<std::size_t>(std::clamp<std::int32_t>(d.LogicalDiskCount, 0, kDiskSlots));
  for (std::size_t i = 0; i < drives; ++i) {
    AddWhiteSpaceToNode(logical, kWsIndent3);
    XmlNode drive = AppendChild(logical, "LogicalDisk");
    if (!drive) return false;
    AddSubElementIndent3(drive, "Drive_Name", d.Drive_Name[i].view());
    AddSubElementIndent3(drive, "Total_Size", GiBText(d.Total_Size[i].view()));
    AddSubElementIndent3(drive, "Free_Size", GiBText(d.Free_Size[i].view()));
    AddWhiteSpaceToNode(drive, kWsIndent3);
  }
  AddWhiteSpaceToNode(logical, kWsIndent2);
  CloseSection(s);
  return true;
}

}  // namespace

std::u16string GiBText(std::u16string_view bytes) {
  // The division is done in double and then narrowed to float, which has about seven significant
  // digits; from 131072 GiB on its steps are at least 1/64, wider than the two decimals shown.
  const float gib = static_cast<float>(platform::ParseDouble(bytes) / kBytesPerGiB);
  // 1610612736 bytes give 1.5 and so "1.50 GB". The width of 3 never pads, since the shortest
  // result, such as 0.00, already has four characters.
  return platform::FormatC16("%03.02f GB", static_cast<double>(gib));
}

void XmlSYSWriter(const OSInfo& os, const PowerCapabilities& capabilities, CPUInfo& cpu, const NetworkInfo& network,
                  std::u16string& reply, const SystemStateTexts& states, const ConsoleRequest& request,
                  const DiskInfo& disks) {
  TraceScope trace("XmlSYSWriter");
  Guarded(kWriterCatch, [&] {
    // Done before the document is started, so `cpu` is changed even when no reply comes out.
    ReadProcessorName(cpu);
    auto doc = CreateDom();
    if (!doc) return;
    XmlNode details = BeginDataReply(*doc, request);
    if (!details) return;
    // The declaration is the document's first child; its value is replaced before FinishDataReply
    // produces the text.
    doc->first_child().set_value(kDeclaration);
    // The || chain fixes the order of the sections and stops at the first builder that returns
    // false, so nothing after it runs.
    if (!AddCpu(details, cpu) || !AddOs(details, os, states) || !AddPower(details, capabilities, os.MajorVersion) ||
        !AddNetwork(details, network) || !AddDisks(details, disks)) {
      ZLV_HRCALL_FAILED("createelement", "pXMLDom->createElement(section, &pSection)");
      return;
    }
    // Assigned as the last step, so the caller never sees a partly built text.
    if (auto text = FinishDataReply(*doc, details)) reply = std::move(*text);
  });
}

}  // namespace zlv
