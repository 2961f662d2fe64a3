/*
 * Runs WMI queries and copies the answers into the agent's records: hardware and system names,
 * printers, disks, the network adapter's index and the processor's clock speed. Each public
 * routine opens its own connection and returns with its output untouched when that fails. Queries
 * that expect one object take the first one, while lists are walked object by object until the
 * list ends or the table is full. The short number strings passed along tell the log lines of the
 * individual steps apart.
 */
#include "agent/machine/wmi_queries.h"

#include <chrono>

#include "agent/base/agent_events.h"
#include "common/log.h"

namespace zlv {
namespace {

using platform::WmiObject;

// The processor query is run twice with a pause between: the first run
// starts the clock-speed sampling, the second gives a current figure.
constexpr std::chrono::milliseconds kInventoryClockPause{200};
// GettingClockSpeed holds its caller for this long between its two runs, so it does not belong on
// a thread that must answer quickly.
constexpr std::chrono::milliseconds kClockSpeedPause{5000};

// The escaped text reads \\.\PHYSICALDRIVE0. Drive 10 does not contain it, because a 1 follows the
// E there, so a substring test is enough to tell the two apart.
constexpr std::u16string_view kPhysicalDrive0 = u"\\\\.\\PHYSICALDRIVE0";

// The comparison is case-sensitive, so the words looked for below must be spelled as WMI reports
// them.
bool Contains(std::u16string_view text, std::u16string_view part) { return text.find(part) != std::u16string_view::npos; }

// The query's single object, or the whole query skipped.
std::optional<WmiObject> First(WmiConnection& connection, std::u16string_view wql, const WmiQueryLines& lines) {
  return FirstWmiObject(connection.services(), wql, lines);
}

// Runs a query whose objects are walked; null when it failed. A failed reset
// is logged and the walk goes on.
std::unique_ptr<platform::WmiEnumerator> Walk(WmiConnection& connection, std::u16string_view wql) {
  // The caller owns the enumerator and must keep it alive while it fetches objects. The reset
  // comes before the first fetch, so the walk starts at the first object.
  auto results = ExecWmiQuery(connection.services(), wql, "119");
  if (results) ResetWmiQuery(*results, "120");
  return results;
}

void InventoryProcessor(WmiConnection& connection, CPUInfo& cpu) {
  const WmiQueryLines lines{.execQuery = "106", .reset = "107", .next = "108", .get = "109"};
  // The result of this first run is dropped at once; only its success matters. A failure returns
  // before the pause, and the processor fields stay as they were.
  if (!ExecWmiQuery(connection.services(), kProcessorQuery, lines.execQuery)) return;
  AgentClock().Sleep(kInventoryClockPause);
  const auto object = First(connection, kProcessorQuery, lines);
  if (!object) return;
  ReadWmiField(*object, u"CurrentClockSpeed", cpu.Processor_CurrentSpeed, lines.get);
  ReadWmiField(*object, u"NumberOfCores", cpu.No_of_Cores, nullptr);
  ReadWmiField(*object, u"NumberOfLogicalProcessors", cpu.No_of_Logicalprocessors, nullptr);
}

void InventoryPrinters(WmiConnection& connection, PrinterNameTable& printers) {
  const auto results = Walk(connection, kPrinterQuery);
  if (!results) return;
  // Counting goes on from the PrinterCount passed in, so the caller must zero it before a fresh
  // gathering. The bound is checked before each fetch, which keeps the index below kPrinterSlots.
  while (printers.PrinterCount < static_cast<std::int32_t>(kPrinterSlots)) {
    const auto object = NextWmiObject(*results, nullptr);
    if (!object) break;
    std::u16string name;
    // An unreadable name ends the walk here, whereas an unwanted disk in the routines below is
    // only passed over.
    if (!ReadWmiText(*object, u"Name", name, nullptr)) break;
    printers.PrinterNames[static_cast<std::size_t>(printers.PrinterCount++)] = name;
  }
}

void InventoryLogicalDisks(WmiConnection& connection, DiskInfo& disks) {
  const auto results = Walk(connection, kLogicalDiskQuery);
  if (!results) return;
  // LogicalDiskCount is both the next slot and the running total, and it too goes on from the
  // value passed in. Drives of types 2, 3, 5 and 3 fill slots 0 and 1 and leave a count of 2 when
  // it started at 0.
  while (disks.LogicalDiskCount < static_cast<std::int32_t>(kDiskSlots)) {
    const auto object = NextWmiObject(*results, nullptr);
    if (!object) break;
    std::u16string type;
    // Type 3 is a local fixed disk; CD, removable and network drives are passed over.
    if (!ReadWmiText(*object, u"DriveType", type, nullptr) || !Contains(type, u"3")) continue;
    const auto slot = static_cast<std::size_t>(disks.LogicalDiskCount);
    ReadWmiField(*object, u"Size", disks.Total_Size[slot], nullptr);
    ReadWmiField(*object, u"Caption", disks.Drive_Name[slot], nullptr);
    ReadWmiField(*object, u"FreeSpace", disks.Free_Size[slot], nullptr);
    ++disks.LogicalDiskCount;
  }
}

void InventoryPhysicalDisks(WmiConnection& connection, DiskInfo& disks) {
  const auto results = Walk(connection, kDiskDriveQuery);
  if (!results) return;
  // Slot 0 is kept for physical drive 0 wherever it comes in the list.
  std::size_t nextFree = 1;
  // nextFree moves only when a disk is kept outside slot 0. For drive 1, a card reader, drive 0
  // and drive 2 in that order, the slots are 1, none, 0 and 2, and the count is 3.
  while (nextFree < kDiskSlots) {
    const auto object = NextWmiObject(*results, nullptr);
    if (!object) break;
    std::size_t slot = nextFree;
    std::u16string text;
    // This only picks the slot. The caption test below can still reject the disk, in which case
    // nothing has been written and nextFree has not moved.
    if (ReadWmiText(*object, u"DeviceID", text, nullptr) && Contains(text, kPhysicalDrive0)) slot = 0;
    std::u16string caption;
    // Card readers and RAM disks are not disks of the machine.
    if (!ReadWmiText(*object, u"Caption", caption, nullptr) || Contains(caption, u"Card") || Contains(caption, u"RAM"))
      continue;
    disks.Model[slot] = caption;
    ReadWmiField(*object, u"Size", disks.Physical_Total_Size[slot], nullptr);
    // text still holds the device id from above, so it is used only when this read succeeds. A
    // serial number shorter than two characters is ignored.
    if (ReadWmiText(*object, u"SerialNumber", text, nullptr) && text.size() >= 2) disks.SerialNumber[slot] = text;
    if (slot != 0) ++nextFree;
  }
  // The count is assigned, not added to, so an earlier total does not matter here. It is 1 when
  // the walk kept no disk, since slot 0 is counted regardless.
  disks.PhysicalDiskCount = static_cast<std::int32_t>(nextFree);
}

}  // namespace

// One connection serves the whole inventory. The queries are independent: a step that yields
// nothing leaves its fields alone and the next one still runs. PrinterCount and LogicalDiskCount
// must be zero on entry for a fresh gathering, because their walks append.
void wmiobiects(CPUInfo& cpu, OSInfo& os, PrinterNameTable& printers, DiskInfo& disks) {
  TraceScope trace("wmiobiects");
  Guarded("#41\tCode:%s", [&] {
    auto connection = WmiConnection::Open("104", "105");
    if (!connection) return;
    InventoryProcessor(*connection, cpu);
    if (const auto object = First(*connection, kOperatingSystemQuery, {"111", "112", "113", "115"}))
      ReadWmiField(*object, u"Caption", os.OS, "115");
    // The four steps of the computer system and BIOS queries share one code here.
    const WmiQueryLines all115{"115", "115", "115", "115"};
    if (const auto object = First(*connection, kComputerSystemQuery, all115)) {
      ReadWmiField(*object, u"Manufacturer", cpu.System_Manufacturer, "115");
      ReadWmiField(*object, u"Model", cpu.System_Model, "115");
    }
    if (const auto object = First(*connection, kBiosQuery, all115))
      ReadWmiField(*object, u"Serialnumber", cpu.System_SerialNo, "115");
    InventoryPrinters(*connection, printers);
    InventoryLogicalDisks(*connection, disks);
    InventoryPhysicalDisks(*connection, disks);
  });
}

// Fills the identity fields with one query per WMI class, each independent of the others. It must
// run before Findusername, which reads OsCaption from the machine details to recognise Windows
// 2000. ProcessorId is no sampled figure, so the processor query needs no second run here.
void GettingSerialnoDetails(MachineDetails& details) {
  TraceScope trace("GettingSerialnoDetails");
  Guarded("#42\tCode:%s", [&] {
    auto connection = WmiConnection::Open("117", "S118");
    if (!connection) return;
    if (const auto object = First(*connection, kBiosQuery, {"119", "120", "121", "122"}))
      ReadWmiField(*object, u"Serialnumber", details.BiosSerial, "122");
    if (const auto object = First(*connection, kProcessorQuery, {"106", "107", "1108", "109"}))
      ReadWmiField(*object, u"ProcessorId", details.ProcessorId, "109");
    if (const auto object = First(*connection, kComputerSystemQuery, {"115", "115", "115", "115"})) {
      ReadWmiField(*object, u"Manufacturer", details.Manufacturer, "115");
      ReadWmiField(*object, u"Model", details.Model, "115");
      ReadWmiField(*object, u"Domain", details.Domain, "115");
    }
    if (const auto object = First(*connection, kOperatingSystemQuery, {"111", "112", "113", "115"}))
      ReadWmiField(*object, u"Caption", details.OsCaption, "115");
  });
}

void ZLVPrinter(LocalPrinterTable& printers) {
  TraceScope trace("ZLVPrinter");
  Guarded("#422\tCode:%s", [&] {
    auto connection = WmiConnection::Open("117", "P118");
    if (!connection) return;
    const auto results = Walk(*connection, kPrinterQuery);
    if (!results) return;
    while (printers.PrinterCount < static_cast<std::int32_t>(kPrinterSlots)) {
      const auto object = NextWmiObject(*results, nullptr);
      if (!object) break;
      // The slot is only a candidate. The name is written to it before the printer is accepted,
      // and a rejected printer leaves PrinterCount alone so that the next one reuses the slot.
      // Readers must therefore stop at PrinterCount and not look for an empty name.
      const auto slot = static_cast<std::size_t>(printers.PrinterCount);
      // A printer whose kind cannot be read counts as a network printer.
      bool network = true;
      if (!ReadWmiBoolean(*object, u"Network", network)) network = true;
      std::u16string name;
      if (ReadWmiText(*object, u"Name", name, nullptr)) printers.PrinterNames[slot] = name;
      std::u16string port;
      // An empty port matches none of the local kinds, so a printer whose port cannot be read is
      // left out.
      if (!ReadWmiText(*object, u"PortName", port, nullptr)) port.clear();
      const bool localPort = Contains(port, u"COM") || Contains(port, u"LPT") || Contains(port, u"USB");
      bool offline = false;
      // The offline state is read last, and only for a printer that passed the other tests; if
      // that read fails, the printer is not counted. A local printer on LPT1 is kept, while one on
      // a network port is not.
      if (!network && !Contains(name, u"Microsoft") && localPort && ReadWmiBoolean(*object, u"WorkOffline", offline)) {
        // True is stored as -1, the value a COM boolean uses, so test for nonzero and not for 1.
        printers.WorkOffline[slot] = offline ? -1 : 0;
        ++printers.PrinterCount;
      }
    }
  });
}

// Looks up the index of the adapter whose MAC address is in MacColon, so that field must be filled
// first, as TakeAdapter does. AdapterIndex is written only after the whole lookup has succeeded
// and otherwise keeps its value.
void GettingWLANSettings(MachineDetails& details) {
  TraceScope trace("GettingWLANSettings");
  Guarded(nullptr, [&] {
    // The MAC text is the agent's own hexadecimal, so it cannot change the query.
    std::u16string query(kAdapterByMacQuery);
    // The template must contain %s: without it find returns npos and replace throws
    // std::out_of_range.
    query.replace(query.find(u"%s"), 2, details.MacColon.view());
    const platform::WideField<256> bounded(query);
    auto connection = WmiConnection::Open("117", "W118");
    if (!connection) return;
    const auto object =
        FirstWmiObject(connection->services(), bounded.view(), {"119", "120", "00121", "122"}, /*resetEnds=*/true);
    if (!object) return;
    std::u16string index;
    if (!ReadWmiText(*object, u"Index", index, "122")) return;
    details.AdapterIndex = platform::ParseInt32(index);
  });
}

void GettingClockSpeed(int& maximumMhz, int& currentMhz) {
  TraceScope trace("GettingClockSpeed");
  Guarded(nullptr, [&] {
    auto connection = WmiConnection::Open("117", "C118");
    if (!connection) return;
    // This run only starts the sampling and its result is dropped. The figures come from the
    // second run, after the pause.
    if (!ExecWmiQuery(connection->services(), kProcessorQuery, "119")) return;
    AgentClock().Sleep(kClockSpeedPause);
    const auto object =
        FirstWmiObject(connection->services(), kProcessorQuery, {"119", "120", "1210", "122"}, /*resetEnds=*/true);
    if (!object) return;
    std::u16string text;
    if (!ReadWmiText(*object, u"CurrentClockSpeed", text, "122")) return;
    // The current speed is stored before the maximum is read, so a failure on the next line leaves
    // a new currentMhz beside the old maximumMhz. Callers should give both a starting value.
    currentMhz = platform::ParseInt32(text);
    if (!ReadWmiText(*object, u"MaxClockSpeed", text, "122")) return;
    maximumMhz = platform::ParseInt32(text);
  });
}

}  // namespace zlv
