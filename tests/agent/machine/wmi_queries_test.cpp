/*
 * Checks the WMI query routines against canned query results and injected faults. A test sets the
 * records that a query text returns, may add a rule that makes one step fail, runs a routine, and
 * compares the filled record with what is expected and the log with exact error lines. A table of
 * failure cases covers the numbering of those lines, and the tests after it cover which values are
 * kept, skipped, cut or emptied. Query texts tie canned records, fault rules and call counts to
 * the routines, so the constants have to follow the text the routines send.
 */
#include "agent/machine/wmi_queries.h"

#include <gtest/gtest.h>

#include <memory>

#include "machine_fixture.h"

namespace {

using namespace testing_support;
using platform::WmiStep;
using std::chrono::milliseconds;

constexpr std::u16string_view kCs = u"Select * from Win32_ComputerSystem";

// Lets a table row name the routine to run as plain data; a new value also needs its case in
// RunRoutine.
enum class Routine { kInventory, kSerials, kPrinters, kObjectDetails, kAdapterIndex, kClock };

// Runs one routine with fresh output records and throws them away, because the failure table looks
// only at the error lines. The switch has no default, so a compiler that checks enum switches can
// report a value without a case.
void RunRoutine(Routine routine) {
  switch (routine) {
    case Routine::kInventory: {
      zlv::CPUInfo cpu;
      zlv::OSInfo os;
      zlv::PrinterNameTable printers;
      zlv::DiskInfo disks;
      zlv::wmiobiects(cpu, os, printers, disks);
      break;
    }
    case Routine::kSerials: {
      zlv::MachineDetails details;
      zlv::GettingSerialnoDetails(details);
      break;
    }
    case Routine::kPrinters: {
      zlv::LocalPrinterTable printers;
      zlv::ZLVPrinter(printers);
      break;
    }
    case Routine::kObjectDetails: {
      platform::WideField<256> buffer;
      zlv::GettingWMIObjectDetails(kCs, u"UserName", buffer);
      break;
    }
    case Routine::kAdapterIndex: {
      zlv::MachineDetails details;
      // This address must belong to a canned adapter configuration. With an unknown one the
      // routine would stop at the empty result, and the rows that fail a later step would never
      // reach it.
      details.MacColon = u"00:1a:2b:3c:4d:01";
      zlv::GettingWLANSettings(details);
      break;
    }
    case Routine::kClock: {
      int maximum = 0, current = 0;
      zlv::GettingClockSpeed(maximum, current);
      break;
    }
  }
}

struct FailureCase {
  // Becomes the suffix of the test name, so it must be unique in the suite and made of letters,
  // digits and underscores.
  const char* name;
  Routine routine;
  platform::WmiFaultRule fault;
  // Compared as exact text, including how the number is spelled. Routines share numbers for many
  // steps, and the spelling is what tells some of them apart: a failed connection gives 118 in one
  // routine and S118, P118, W118 or C118 in others.
  const char* line;  // the one error line; "" for none
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// FailureCase. Without it a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureLines : public MachineTest, public ::testing::WithParamInterface<FailureCase> {};

// The whole list of lines is compared, so an additional line from a later step fails the case just
// as a missing or wrong one does.
TEST_P(FailureLines, each_failing_step_writes_its_own_numbered_line) {
  const FailureCase& c = GetParam();
  platform::WmiFaultSwitches().Add(c.fault);
  RunRoutine(c.routine);
  // An empty expected line marks a step that fails silently, such as reading NumberOfCores or
  // stepping through the printers.
  if (*c.line == '\0') {
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(Errors().empty()) << Errors().front();
  } else {
    EXPECT_EQ(Errors(), std::vector<std::string>{c.line});
  }
}

// A rule built with one of these texts hits that query and leaves the routine's other queries
// working, which is how the table can tell the steps of one long run apart.
const std::u16string kProc = u"Select * from Win32_Processor";
const std::u16string kOs = u"Select * from Win32_OperatingSystem";
const std::u16string kCsQ = u"Select * from Win32_ComputerSystem";
const std::u16string kBios = u"Select * from Win32_bios";
const std::u16string kPrinters = u"Select * from Win32_Printer";
const std::u16string kLogical = u"Select * from Win32_LogicalDisk";
const std::u16string kPhysical = u"Select * from Win32_DiskDrive";

// Fault takes the step, then optionally the query, the property and how many matching calls pass
// first. Empty filters match anything, and a last argument of 1 lets the first call through and
// fails the second, as the rows for repeated queries need. Code:7 is the error Fault injects here.
// Numbers are not unique to a step: in the inventory 115 stands for failures of the operating
// system, computer system and BIOS queries alike, so the number alone does not always name the
// query that failed.
INSTANTIATE_TEST_SUITE_P(
    AllRoutines, FailureLines,
    ::testing::Values(
        FailureCase{"inv_locator", Routine::kInventory, Fault(WmiStep::kLocator), "ErrorNo:104\tCode:7"},
        FailureCase{"inv_connect", Routine::kInventory, Fault(WmiStep::kConnect), "ErrorNo:105\tCode:7"},
        FailureCase{"inv_proc_exec_first", Routine::kInventory, Fault(WmiStep::kExecQuery, kProc), "ErrorNo:106\tCode:7"},
        FailureCase{"inv_proc_exec_second", Routine::kInventory, Fault(WmiStep::kExecQuery, kProc, {}, 1),
                    "ErrorNo:106\tCode:7"},
        FailureCase{"inv_proc_reset", Routine::kInventory, Fault(WmiStep::kReset, kProc), "ErrorNo:107\tCode:7"},
        FailureCase{"inv_proc_next", Routine::kInventory, Fault(WmiStep::kNext, kProc), "ErrorNo:108\tCode:7"},
        FailureCase{"inv_proc_clock", Routine::kInventory, Fault(WmiStep::kGet, kProc, u"CurrentClockSpeed"),
                    "ErrorNo:109\tCode:7"},
        FailureCase{"inv_proc_cores", Routine::kInventory, Fault(WmiStep::kGet, kProc, u"NumberOfCores"), ""},
        FailureCase{"inv_os_exec", Routine::kInventory, Fault(WmiStep::kExecQuery, kOs), "ErrorNo:111\tCode:7"},
        FailureCase{"inv_os_reset", Routine::kInventory, Fault(WmiStep::kReset, kOs), "ErrorNo:112\tCode:7"},
        FailureCase{"inv_os_next", Routine::kInventory, Fault(WmiStep::kNext, kOs), "ErrorNo:113\tCode:7"},
        FailureCase{"inv_os_get", Routine::kInventory, Fault(WmiStep::kGet, kOs), "ErrorNo:115\tCode:7"},
        FailureCase{"inv_cs_exec", Routine::kInventory, Fault(WmiStep::kExecQuery, kCsQ), "ErrorNo:115\tCode:7"},
        FailureCase{"inv_cs_reset", Routine::kInventory, Fault(WmiStep::kReset, kCsQ), "ErrorNo:115\tCode:7"},
        FailureCase{"inv_cs_next", Routine::kInventory, Fault(WmiStep::kNext, kCsQ), "ErrorNo:115\tCode:7"},
        FailureCase{"inv_cs_model", Routine::kInventory, Fault(WmiStep::kGet, kCsQ, u"Model"), "ErrorNo:115\tCode:7"},
        FailureCase{"inv_bios_exec", Routine::kInventory, Fault(WmiStep::kExecQuery, kBios), "ErrorNo:115\tCode:7"},
        FailureCase{"inv_bios_get", Routine::kInventory, Fault(WmiStep::kGet, kBios), "ErrorNo:115\tCode:7"},
        FailureCase{"inv_printers_exec", Routine::kInventory, Fault(WmiStep::kExecQuery, kPrinters),
                    "ErrorNo:119\tCode:7"},
        FailureCase{"inv_printers_reset", Routine::kInventory, Fault(WmiStep::kReset, kPrinters), "ErrorNo:120\tCode:7"},
        FailureCase{"inv_printers_next", Routine::kInventory, Fault(WmiStep::kNext, kPrinters), ""},
        FailureCase{"inv_logical_exec", Routine::kInventory, Fault(WmiStep::kExecQuery, kLogical), "ErrorNo:119\tCode:7"},
        FailureCase{"inv_logical_reset", Routine::kInventory, Fault(WmiStep::kReset, kLogical), "ErrorNo:120\tCode:7"},
        FailureCase{"inv_physical_exec", Routine::kInventory, Fault(WmiStep::kExecQuery, kPhysical),
                    "ErrorNo:119\tCode:7"},
        FailureCase{"inv_physical_reset", Routine::kInventory, Fault(WmiStep::kReset, kPhysical), "ErrorNo:120\tCode:7"},
        FailureCase{"ser_locator", Routine::kSerials, Fault(WmiStep::kLocator), "ErrorNo:117\tCode:7"},
        FailureCase{"ser_connect", Routine::kSerials, Fault(WmiStep::kConnect), "ErrorNo:S118\tCode:7"},
        FailureCase{"ser_bios_exec", Routine::kSerials, Fault(WmiStep::kExecQuery, kBios), "ErrorNo:119\tCode:7"},
        FailureCase{"ser_bios_reset", Routine::kSerials, Fault(WmiStep::kReset, kBios), "ErrorNo:120\tCode:7"},
        FailureCase{"ser_bios_next", Routine::kSerials, Fault(WmiStep::kNext, kBios), "ErrorNo:121\tCode:7"},
        FailureCase{"ser_bios_get", Routine::kSerials, Fault(WmiStep::kGet, kBios), "ErrorNo:122\tCode:7"},
        FailureCase{"ser_proc_exec", Routine::kSerials, Fault(WmiStep::kExecQuery, kProc), "ErrorNo:106\tCode:7"},
        FailureCase{"ser_proc_reset", Routine::kSerials, Fault(WmiStep::kReset, kProc), "ErrorNo:107\tCode:7"},
        FailureCase{"ser_proc_next", Routine::kSerials, Fault(WmiStep::kNext, kProc), "ErrorNo:1108\tCode:7"},
        FailureCase{"ser_proc_get", Routine::kSerials, Fault(WmiStep::kGet, kProc), "ErrorNo:109\tCode:7"},
        FailureCase{"ser_cs_exec", Routine::kSerials, Fault(WmiStep::kExecQuery, kCsQ), "ErrorNo:115\tCode:7"},
        FailureCase{"ser_cs_domain", Routine::kSerials, Fault(WmiStep::kGet, kCsQ, u"Domain"), "ErrorNo:115\tCode:7"},
        FailureCase{"ser_os_exec", Routine::kSerials, Fault(WmiStep::kExecQuery, kOs), "ErrorNo:111\tCode:7"},
        FailureCase{"ser_os_reset", Routine::kSerials, Fault(WmiStep::kReset, kOs), "ErrorNo:112\tCode:7"},
        FailureCase{"ser_os_next", Routine::kSerials, Fault(WmiStep::kNext, kOs), "ErrorNo:113\tCode:7"},
        FailureCase{"ser_os_get", Routine::kSerials, Fault(WmiStep::kGet, kOs), "ErrorNo:115\tCode:7"},
        FailureCase{"prn_locator", Routine::kPrinters, Fault(WmiStep::kLocator), "ErrorNo:117\tCode:7"},
        FailureCase{"prn_connect", Routine::kPrinters, Fault(WmiStep::kConnect), "ErrorNo:P118\tCode:7"},
        FailureCase{"prn_exec", Routine::kPrinters, Fault(WmiStep::kExecQuery), "ErrorNo:119\tCode:7"},
        FailureCase{"prn_reset", Routine::kPrinters, Fault(WmiStep::kReset), "ErrorNo:120\tCode:7"},
        FailureCase{"prn_next", Routine::kPrinters, Fault(WmiStep::kNext), ""},
        FailureCase{"obj_locator", Routine::kObjectDetails, Fault(WmiStep::kLocator), "ErrorNo:117\tCode:7"},
        FailureCase{"obj_connect", Routine::kObjectDetails, Fault(WmiStep::kConnect), "ErrorNo:118\tCode:7"},
        FailureCase{"obj_exec", Routine::kObjectDetails, Fault(WmiStep::kExecQuery), "ErrorNo:119\tCode:7"},
        FailureCase{"obj_reset", Routine::kObjectDetails, Fault(WmiStep::kReset), "ErrorNo:120\tCode:7"},
        FailureCase{"obj_next", Routine::kObjectDetails, Fault(WmiStep::kNext), "ErrorNo:0121\tCode:7  UserName"},
        FailureCase{"obj_get", Routine::kObjectDetails, Fault(WmiStep::kGet), "ErrorNo:122\tCode:7"},
        FailureCase{"mac_locator", Routine::kAdapterIndex, Fault(WmiStep::kLocator), "ErrorNo:117\tCode:7"},
        FailureCase{"mac_connect", Routine::kAdapterIndex, Fault(WmiStep::kConnect), "ErrorNo:W118\tCode:7"},
        FailureCase{"mac_exec", Routine::kAdapterIndex, Fault(WmiStep::kExecQuery), "ErrorNo:119\tCode:7"},
        FailureCase{"mac_reset", Routine::kAdapterIndex, Fault(WmiStep::kReset), "ErrorNo:120\tCode:7"},
        FailureCase{"mac_next", Routine::kAdapterIndex, Fault(WmiStep::kNext), "ErrorNo:00121\tCode:7"},
        FailureCase{"mac_get", Routine::kAdapterIndex, Fault(WmiStep::kGet), "ErrorNo:122\tCode:7"},
        FailureCase{"clk_locator", Routine::kClock, Fault(WmiStep::kLocator), "ErrorNo:117\tCode:7"},
        FailureCase{"clk_connect", Routine::kClock, Fault(WmiStep::kConnect), "ErrorNo:C118\tCode:7"},
        FailureCase{"clk_exec_first", Routine::kClock, Fault(WmiStep::kExecQuery), "ErrorNo:119\tCode:7"},
        FailureCase{"clk_exec_second", Routine::kClock, Fault(WmiStep::kExecQuery, {}, {}, 1), "ErrorNo:119\tCode:7"},
        FailureCase{"clk_reset", Routine::kClock, Fault(WmiStep::kReset), "ErrorNo:120\tCode:7"},
        FailureCase{"clk_next", Routine::kClock, Fault(WmiStep::kNext), "ErrorNo:1210\tCode:7"},
        FailureCase{"clk_current", Routine::kClock, Fault(WmiStep::kGet, {}, u"CurrentClockSpeed"),
                    "ErrorNo:122\tCode:7"},
        FailureCase{"clk_max", Routine::kClock, Fault(WmiStep::kGet, {}, u"MaxClockSpeed"), "ErrorNo:122\tCode:7"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What each routine fills, and what survives a failure

// What one run of wmiobiects fills, from cleared records.
struct InventoryRecords {
  // The tests unpack these members by position as cpu, os, printers, disks. Changing their order
  // would silently attach the names to other records.
  zlv::CPUInfo cpu;
  zlv::OSInfo os;
  zlv::PrinterNameTable printers;
  zlv::DiskInfo disks;
};

class Inventory : public MachineTest {
 protected:
  // The caller must keep the returned pointer in a variable: the tests bind references into the
  // records, and those would dangle if the pointer were a temporary destroyed at the end of the
  // statement.
  static std::unique_ptr<InventoryRecords> RunInventory() {
    auto records = std::make_unique<InventoryRecords>();
    zlv::wmiobiects(records->cpu, records->os, records->printers, records->disks);
    return records;
  }
};

TEST_F(Inventory, fills_processor_os_system_bios_printers_and_disks) {
  const auto inventory = RunInventory();
  const auto& [cpu, os, printers, disks] = *inventory;
  EXPECT_EQ(cpu.Processor_CurrentSpeed, u"2400");
  EXPECT_EQ(cpu.No_of_Cores, u"6");
  EXPECT_EQ(cpu.No_of_Logicalprocessors, u"12");
  EXPECT_EQ(os.OS, u"Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(cpu.System_Manufacturer, u"Fabrikam");
  EXPECT_EQ(cpu.System_Model, u"Desk 7");
  EXPECT_EQ(cpu.System_SerialNo, u"SN-4711");  // read as "Serialnumber": names ignore case
  EXPECT_EQ(printers.PrinterCount, 1);
  EXPECT_EQ(printers.PrinterNames[0], u"Laser");
  EXPECT_EQ(disks.LogicalDiskCount, 1);
  EXPECT_EQ(disks.Drive_Name[0], u"C:");
  EXPECT_EQ(disks.Total_Size[0], u"500000000000");
  EXPECT_EQ(disks.Free_Size[0], u"200000000000");
  EXPECT_EQ(disks.PhysicalDiskCount, 1);
  EXPECT_EQ(disks.Model[0], u"Samsung SSD 860");
  EXPECT_EQ(disks.SerialNumber[0], u"S3Z9NB0K");
  EXPECT_EQ(disks.Physical_Total_Size[0], u"500105249280");
  // No free size is filled for a physical disk, even when the run succeeds; only logical disks
  // have one.
  EXPECT_TRUE(disks.Physical_Free_Size[0].empty());
  EXPECT_TRUE(Errors().empty());
  // The processor query runs twice, 200 ms apart on the agent's clock.
  EXPECT_EQ(wmi.Calls(kProc), 2);
  // Two runs have a single gap between them, hence one entry. The list would also show a wait
  // added for any other query.
  EXPECT_EQ(clock.Sleeps(), std::vector<milliseconds>{milliseconds(200)});
}

// Two failures of different weight in one run. A query that cannot be executed leaves its own
// fields empty, while a failed reset still lets the caption be read; in both cases the queries
// that follow are not affected.
TEST_F(Inventory, a_failed_query_skips_only_itself) {
  platform::WmiFaultSwitches().Add(Fault(WmiStep::kExecQuery, kProc));
  platform::WmiFaultSwitches().Add(Fault(WmiStep::kReset, kOs));
  const auto inventory = RunInventory();
  const auto& [cpu, os, printers, disks] = *inventory;
  EXPECT_TRUE(cpu.Processor_CurrentSpeed.empty());
  EXPECT_EQ(os.OS, u"Debian GNU/Linux 12 (bookworm)");  // a failed reset is logged and the query goes on
  EXPECT_EQ(cpu.System_Manufacturer, u"Fabrikam");
  EXPECT_EQ(disks.PhysicalDiskCount, 1);
}

TEST_F(Inventory, no_connection_fills_nothing) {
  platform::WmiFaultSwitches().Add(Fault(WmiStep::kConnect));
  const auto inventory = RunInventory();
  const auto& [cpu, os, printers, disks] = *inventory;
  EXPECT_TRUE(os.OS.empty());
  EXPECT_EQ(disks.PhysicalDiskCount, 0);
  // Zero calls show that the routine gave up before sending a query, and not that a query was sent
  // and returned nothing.
  EXPECT_EQ(wmi.Calls(kProc), 0);
}

// A slot number is not a drive number. Drive 0 gets slot 0, and the others fill the slots from 1
// in the order they are listed, so drive 2 lands in slot 1 and drive 1 in slot 2. The card reader
// takes no slot at all.
TEST_F(Inventory, physical_drive_0_takes_slot_0_wherever_it_is_listed) {
  wmi.Load(kPhysical, "wmi/disk_drives_mixed.xml");
  const auto inventory = RunInventory();
  const auto& [cpu, os, printers, disks] = *inventory;
  // Listed: drive 2, a card reader, drive 1 (one-character serial), drive 0.
  EXPECT_EQ(disks.PhysicalDiskCount, 3);
  EXPECT_EQ(disks.Model[0], u"WDC WD10EZEX");
  EXPECT_EQ(disks.SerialNumber[0], u"WD-WCC6Y0");
  EXPECT_EQ(disks.Model[1], u"Crucial MX500");
  EXPECT_EQ(disks.Model[2], u"Toshiba DT01");
  EXPECT_TRUE(disks.SerialNumber[2].empty());  // "X" is too short to be a serial number
  // Only the short serial number is dropped; the rest of that disk's data is stored.
  EXPECT_EQ(disks.Physical_Total_Size[2], u"2000398934016");
  // Goes through the unused slots as well, so the card reader cannot hide behind the count.
  for (const auto& model : disks.Model) EXPECT_EQ(model.view().find(u"Card"), std::u16string_view::npos);
}

TEST_F(Inventory, physical_disks_stop_at_ten_slots) {
  std::vector<platform::WmiRecord> drives;
  // Eleven drives, none of them drive 0. They fill slots 1 to 9 with disks 1 to 9; slot 0 is held
  // free but counted, so the count is then 10 and the table is full. Disks 10 and 11 are dropped.
  for (int i = 1; i <= 11; ++i)
    drives.push_back(Rec({{u"DeviceID", Text(platform::FormatC16("\\\\.\\PHYSICALDRIVE%d", i))},
                          {u"Caption", Text(platform::FormatC16("Disk %d", i))}}));
  // Listed last on purpose: its reserved slot is still empty, yet the search has already ended.
  drives.push_back(Rec({{u"DeviceID", Text(u"\\\\.\\PHYSICALDRIVE0")}, {u"Caption", Text(u"Boot disk")}}));
  wmi.Set(kPhysical, drives);
  const auto inventory = RunInventory();
  const auto& [cpu, os, printers, disks] = *inventory;
  EXPECT_EQ(disks.PhysicalDiskCount, 10);
  EXPECT_EQ(disks.Model[9], u"Disk 9");
  EXPECT_TRUE(disks.Model[0].empty());  // drive 0 came after the table was full
}

TEST_F(Inventory, only_local_fixed_logical_disks_are_listed_at_most_ten) {
  // These come before the fixed disks, so one accepted by mistake would take slot 0 away from C:.
  // A null type and a missing type are both treated as not fixed.
  std::vector<platform::WmiRecord> logical = {
      Rec({{u"Caption", Text(u"A:")}, {u"DriveType", Int(2)}}),  // removable
      Rec({{u"Caption", Text(u"D:")}, {u"DriveType", Int(5)}}),  // CD
      Rec({{u"Caption", Text(u"Z:")}, {u"DriveType", Int(4)}}),  // network
      Rec({{u"Caption", Text(u"Q:")}, {u"DriveType", Null()}}),  // unknown type
      Rec({{u"Caption", Text(u"N:")}}),                          // type unreadable
  };
  // C to M are eleven letters, one more than fits: L takes slot 9 and M is left out. DriveType 3
  // is a local fixed disk.
  for (char16_t letter = u'C'; letter <= u'M'; ++letter)
    logical.push_back(Rec({{u"Caption", Text(std::u16string{letter, u':'})}, {u"DriveType", Int(3)},
                           {u"Size", Text(u"100")}}));
  wmi.Set(kLogical, logical);
  const auto inventory = RunInventory();
  const auto& [cpu, os, printers, disks] = *inventory;
  EXPECT_EQ(disks.LogicalDiskCount, 10);
  EXPECT_EQ(disks.Drive_Name[0], u"C:");
  EXPECT_EQ(disks.Drive_Name[9], u"L:");
  EXPECT_EQ(disks.Total_Size[9], u"100");
  EXPECT_TRUE(disks.Free_Size[9].empty());  // FreeSpace missing: skipped, the disk still counts
}

TEST_F(Inventory, printer_names_stop_at_ten) {
  std::vector<platform::WmiRecord> list;
  // P0 to P11 are twelve names; the table keeps P0 to P9 and drops the last two.
  for (int i = 0; i < 12; ++i) list.push_back(Rec({{u"Name", Text(platform::FormatC16("P%d", i))}}));
  wmi.Set(kPrinters, list);
  const auto inventory = RunInventory();
  const auto& [cpu, os, printers, disks] = *inventory;
  EXPECT_EQ(printers.PrinterCount, 10);
  EXPECT_EQ(printers.PrinterNames[9], u"P9");
}

using Serials = MachineTest;

// One call runs four queries. The BIOS gives the serial number, the processor its id, the computer
// system the manufacturer, model and domain, and the operating system the caption.
TEST_F(Serials, fill_the_identity_fields) {
  zlv::MachineDetails details;
  zlv::GettingSerialnoDetails(details);
  EXPECT_EQ(details.BiosSerial, u"SN-4711");
  EXPECT_EQ(details.ProcessorId, u"BFEBFBFF000906EA");
  EXPECT_EQ(details.Manufacturer, u"Fabrikam");
  EXPECT_EQ(details.Model, u"Desk 7");
  EXPECT_EQ(details.Domain, u"WORKGROUP");
  EXPECT_EQ(details.OsCaption, u"Debian GNU/Linux 12 (bookworm)");
}

// A virtual machine without a BIOS serial number must not lose the OS
// caption and manufacturer: without them the agent would not start.
TEST_F(Serials, a_null_bios_serial_counts_as_empty_and_the_routine_goes_on) {
  wmi.Set(kBios, {Rec({{u"SerialNumber", Null()}})});
  zlv::MachineDetails details;
  // Preloaded so that a null which merely left the field alone would be noticed.
  details.BiosSerial = u"old";
  zlv::GettingSerialnoDetails(details);
  EXPECT_TRUE(details.BiosSerial.empty());
  EXPECT_EQ(details.OsCaption, u"Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(details.Manufacturer, u"Fabrikam");
  // A null value is a successful read, so it writes no line; a failed read of the same property
  // gives ErrorNo:122.
  EXPECT_TRUE(Errors().empty());
}

// The scope of a failure is the single property: Model comes from the same object as Manufacturer
// and is still read, and the operating system query still runs.
TEST_F(Serials, a_failed_property_skips_only_that_property) {
  platform::WmiFaultSwitches().Add(Fault(WmiStep::kGet, kCsQ, u"Manufacturer"));
  zlv::MachineDetails details;
  zlv::GettingSerialnoDetails(details);
  EXPECT_TRUE(details.Manufacturer.empty());
  EXPECT_EQ(details.Model, u"Desk 7");
  EXPECT_EQ(details.OsCaption, u"Debian GNU/Linux 12 (bookworm)");
}

// ---------------------------------------------------------------------------
// Printers

struct PrinterCase {
  const char* name;
  platform::WmiRecord printer;
  int kept;             // PrinterCount
  // Holds 0 for online and -1 for switched off, because a VARIANT true is -1 and not 1.
  int workOffline = 0;  // when kept
};

void PrintTo(const PrinterCase& c, std::ostream* os) { *os << c.name; }

class LocalPrinters : public MachineTest, public ::testing::WithParamInterface<PrinterCase> {};

// Each case lists a single printer, so the count of 0 or 1 is the verdict of the filter. Turning a
// printer down is normal and writes no error line, even when the reason is a property that could
// not be read.
TEST_P(LocalPrinters, keeps_local_printers_on_com_lpt_or_usb_ports) {
  wmi.Set(kPrinters, {GetParam().printer});
  zlv::LocalPrinterTable table;
  zlv::ZLVPrinter(table);
  EXPECT_EQ(table.PrinterCount, GetParam().kept);
  // A rejected printer fills no slot, so there is no offline state to compare.
  if (GetParam().kept == 1) {
    EXPECT_EQ(table.WorkOffline[0], GetParam().workOffline);
  }
  EXPECT_TRUE(Errors().empty());
}

// The first three rows show one printer for each accepted kind of port. The rejected rows each
// break one condition: the name, the network flag, the port, the case of the port name, or a
// property that is missing. A missing Network value counts against the printer, and so does a
// missing WorkOffline, since its state could not be stored.
INSTANTIATE_TEST_SUITE_P(
    Filters, LocalPrinters,
    ::testing::Values(
        PrinterCase{"usb_online",
                    Rec({{u"Name", Text(u"Laser")}, {u"Network", Bool(false)}, {u"PortName", Text(u"USB001")},
                         {u"WorkOffline", Bool(false)}}),
                    1, 0},
        PrinterCase{"lpt_switched_off",
                    Rec({{u"Name", Text(u"Dot")}, {u"Network", Bool(false)}, {u"PortName", Text(u"LPT1:")},
                         {u"WorkOffline", Bool(true)}}),
                    1, -1},
        PrinterCase{"com_port",
                    Rec({{u"Name", Text(u"Label")}, {u"Network", Bool(false)}, {u"PortName", Text(u"COM3:")},
                         {u"WorkOffline", Bool(false)}}),
                    1, 0},
        PrinterCase{"microsoft_named",
                    Rec({{u"Name", Text(u"Microsoft Print to PDF")}, {u"Network", Bool(false)},
                         {u"PortName", Text(u"USB001")}, {u"WorkOffline", Bool(false)}}),
                    0},
        PrinterCase{"network_printer",
                    Rec({{u"Name", Text(u"Office")}, {u"Network", Bool(true)}, {u"PortName", Text(u"USB001")},
                         {u"WorkOffline", Bool(false)}}),
                    0},
        PrinterCase{"file_port",
                    Rec({{u"Name", Text(u"Writer")}, {u"Network", Bool(false)}, {u"PortName", Text(u"FILE:")},
                         {u"WorkOffline", Bool(false)}}),
                    0},
        PrinterCase{"port_case_matters",
                    Rec({{u"Name", Text(u"Writer")}, {u"Network", Bool(false)}, {u"PortName", Text(u"usb001")},
                         {u"WorkOffline", Bool(false)}}),
                    0},
        PrinterCase{"kind_unreadable_counts_as_network",
                    Rec({{u"Name", Text(u"Laser")}, {u"PortName", Text(u"USB001")}, {u"WorkOffline", Bool(false)}}),
                    0},
        PrinterCase{"offline_state_unreadable",
                    Rec({{u"Name", Text(u"Laser")}, {u"Network", Bool(false)}, {u"PortName", Text(u"USB001")}}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The names count from 1 and the slots from 0, so the last slot holds printer 10 and the eleventh
// is dropped.
TEST_F(MachineTest, eleven_local_printers_give_ten) {
  wmi.Load(kPrinters, "wmi/eleven_usb_printers.xml");
  zlv::LocalPrinterTable table;
  zlv::ZLVPrinter(table);
  EXPECT_EQ(table.PrinterCount, 10);
  EXPECT_EQ(table.PrinterNames[9], u"USB printer 10");
  EXPECT_EQ(table.WorkOffline[9], -1);
}

TEST_F(MachineTest, printers_found_before_a_failed_step_are_kept) {
  wmi.Load(kPrinters, "wmi/eleven_usb_printers.xml");
  // The 2 lets two steps succeed and fails the third, so exactly two printers have been stored
  // when the loop ends.
  platform::WmiFaultSwitches().Add(Fault(WmiStep::kNext, kPrinters, {}, 2));
  zlv::LocalPrinterTable table;
  zlv::ZLVPrinter(table);
  EXPECT_EQ(table.PrinterCount, 2);
}

// ---------------------------------------------------------------------------
// One property, the adapter index, the clock

using ObjectDetails = MachineTest;

TEST_F(ObjectDetails, copies_the_property_of_the_first_object) {
  platform::WideField<256> buffer(u"before");
  zlv::GettingWMIObjectDetails(kCs, u"UserName", buffer);
  EXPECT_EQ(buffer, u"DESK7\\alice");
}

// Finding nothing is reported with Code:1, the result of stepping past an empty list, and the
// property name follows the code so that the line shows which lookup came up empty. The old buffer
// content stays.
TEST_F(ObjectDetails, a_query_matching_nothing_names_the_property_and_leaves_the_buffer) {
  platform::WideField<256> buffer(u"before");
  zlv::GettingWMIObjectDetails(u"Select * from Win32_NetworkAdapterConfiguration Where MACAddress = 'none'",
                               u"Index", buffer);
  EXPECT_EQ(buffer, u"before");
  EXPECT_EQ(Errors(), std::vector<std::string>{"ErrorNo:0121\tCode:1  Index"});
}

// Here a failed reset ends the routine, whereas wmiobiects logs it and reads on. The two must not
// be merged without keeping that difference.
TEST_F(ObjectDetails, a_failed_reset_ends_it_with_the_buffer_unchanged) {
  platform::WmiFaultSwitches().Add(Fault(WmiStep::kReset));
  platform::WideField<256> buffer(u"before");
  zlv::GettingWMIObjectDetails(kCs, u"UserName", buffer);
  EXPECT_EQ(buffer, u"before");
}

// A null empties the buffer while a failure leaves it unchanged, so a caller that preloads the
// buffer can tell the two apart.
TEST_F(ObjectDetails, a_null_user_name_gives_an_empty_buffer_without_a_line) {
  wmi.Set(kCs, {Rec({{u"UserName", Null()}})});
  platform::WideField<256> buffer(u"before");
  zlv::GettingWMIObjectDetails(kCs, u"UserName", buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ObjectDetails, a_long_value_is_cut_to_the_buffer) {
  wmi.Set(kCs, {Rec({{u"UserName", Text(std::u16string(300, u'x'))}})});
  platform::WideField<256> buffer;
  zlv::GettingWMIObjectDetails(kCs, u"UserName", buffer);
  // 300 characters are cut to 255, one fewer than the 256 places of the field, and the overlong
  // value is not treated as an error.
  EXPECT_EQ(buffer.size(), 255u);
}

using AdapterIndex = MachineTest;

TEST_F(AdapterIndex, is_found_by_the_mac_without_regard_to_case) {
  zlv::MachineDetails details;
  details.MacColon = u"00:1a:2b:3c:4d:02";
  zlv::GettingWLANSettings(details);
  EXPECT_EQ(details.AdapterIndex, 9);
  // The address goes into the query exactly as it stands in MacColon, lower case included. The
  // match relies on WMI query comparisons ignoring case, so the routine has no conversion to do.
  EXPECT_EQ(wmi.Calls(u"Select * From Win32_NetworkAdapterConfiguration Where MACAddress = '00:1a:2b:3c:4d:02'"), 1);
}

TEST_F(AdapterIndex, stays_when_no_configuration_has_the_mac) {
  zlv::MachineDetails details;
  details.MacColon = u"00:de:ad:be:ef:00";
  // Any value other than the default would do; it shows that an empty result keeps the earlier
  // index instead of resetting it.
  details.AdapterIndex = 3;
  zlv::GettingWLANSettings(details);
  EXPECT_EQ(details.AdapterIndex, 3);
  EXPECT_EQ(Errors(), std::vector<std::string>{"ErrorNo:00121\tCode:1"});
}

using ClockSpeed = MachineTest;

TEST_F(ClockSpeed, reads_both_after_a_five_second_pause) {
  int maximum = 0, current = 0;
  zlv::GettingClockSpeed(maximum, current);
  EXPECT_EQ(current, 2400);
  EXPECT_EQ(maximum, 3600);
  EXPECT_EQ(wmi.Calls(kProc), 2);
  // The pause is taken on the fixture's clock, which records it, so the test does not really wait.
  // Two queries run with this one pause between them.
  EXPECT_EQ(clock.Sleeps(), std::vector<milliseconds>{milliseconds(5000)});
}

TEST_F(ClockSpeed, without_the_query_service_both_stay_zero) {
  platform::WmiFaultSwitches().Add(Fault(WmiStep::kConnect));
  int maximum = 0, current = 0;
  zlv::GettingClockSpeed(maximum, current);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(maximum, 0);
  // A failed connection ends the routine before the pause, so a caller is not held up for five
  // seconds for nothing.
  EXPECT_TRUE(clock.Sleeps().empty());
}

// The current speed is read and stored before the maximum, so a failure at the maximum cannot undo
// it. The fault names no query, only the property, which is enough to single out that read.
TEST_F(ClockSpeed, a_failed_maximum_keeps_the_current_already_read) {
  platform::WmiFaultSwitches().Add(Fault(WmiStep::kGet, {}, u"MaxClockSpeed"));
  int maximum = 0, current = 0;
  zlv::GettingClockSpeed(maximum, current);
  EXPECT_EQ(current, 2400);
  EXPECT_EQ(maximum, 0);
}

}  // namespace
