/*
 * Checks the replies that describe the machine and its power savings. Tables first test the
 * functions that turn plain inputs into state texts, user names and savings figures. The fixture's
 * tests then load answers into wmi_, let PrepareSystemDetails or a whole request through Run fill
 * the records behind TheSystemDetails, and read the records or the reply. A new inventory reading
 * depends on agentClock_, so tests that expect a second one move that clock first. Machine
 * identity, core state, idle actions and persisted totals are shared objects that the tests set
 * before asking.
 */
#include "agent/requests/info_requests.h"

#include <gtest/gtest.h>

#include <cmath>

#include "agent/accounting/energy_counters.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/base/core_state.h"
#include "agent/base/power_state.h"
#include "agent/requests/request_env.h"
#include "platform/journal.h"
#include "platform/session.h"
#include "support/replies.h"

namespace {

using namespace zlv;
using testing_support::RequestXml;
using testing_support::ReadReply;
using testing_support::Rec;
using testing_support::Text;
using testing_support::Int;
using testing_support::Bool;

std::array<std::int32_t, kIdleActions> Armed(std::initializer_list<std::size_t> fired) {
  // 1 means still armed and 0 means fired. The six ones are written out, so they must keep step
  // with kIdleActions: with a larger count the added entries would start at 0 and read as fired.
  std::array<std::int32_t, kIdleActions> armed{1, 1, 1, 1, 1, 1};
  for (const std::size_t i : fired) armed[i] = 0;
  return armed;
}

TEST(SystemStates, monitor_and_system_texts_follow_the_fired_idle_actions) {
  struct Case {
    std::array<std::int32_t, kIdleActions> armed;
    std::u16string idleSince;
    std::u16string monitor;
    std::u16string system;
  };
  // The monitor text is Off only where the monitor-off action has fired. The system text is Active
  // until dimming or monitor-off fires, and then it is the idle-since text passed on unchanged,
  // even a meaningless one such as ab. Where hibernate has fired, or shutdown and standby
  // together, it is NA whatever that text holds.
  const std::vector<Case> cases = {
      {.armed = Armed({}), .idleSince = u"Idlesince:2026/03/02 07:50:00", .monitor = u"On", .system = u"Active"},
      // The lock alone does not make the machine idle.
      {.armed = Armed({kIdleLock}), .idleSince = u"x", .monitor = u"On", .system = u"Active"},
      {.armed = Armed({kIdleDim}), .idleSince = u"Idlesince:2026/03/02 07:50:00", .monitor = u"On",
       .system = u"Idlesince:2026/03/02 07:50:00"},
      {.armed = Armed({kIdleMonitorOff}), .idleSince = u"ab", .monitor = u"Off", .system = u"ab"},
      {.armed = Armed({kIdleHibernate}), .idleSince = u"x", .monitor = u"On", .system = u"NA"},
      {.armed = Armed({kIdleShutdown, kIdleStandby}), .idleSince = u"", .monitor = u"On", .system = u"NA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MonitorStateText(c.armed), c.monitor);
    EXPECT_EQ(SystemStateText(c.armed, c.idleSince), c.system) << platform::Utf16ToUtf8(c.idleSince);
  }
}

TEST(LoggedOnUsers, names_of_more_than_one_character_else_the_console_user_else_null) {
  struct Case {
    std::vector<std::u16string> sessions;
    std::u16string current;
    std::u16string text;
  };
  // Each name kept from the sessions is followed by a space, the last one too, hence the space
  // ending "alice bob ". The console user counts only when no session name is left, and is written
  // without a space. With neither, the text is the word NULL and not an empty string.
  const std::vector<Case> cases = {
      {.sessions = {u"alice", u"bob"}, .current = u"carol", .text = u"alice bob "},
      {.sessions = {u"a", u"bob"}, .current = u"carol", .text = u"bob "},
      {.sessions = {u"a", u""}, .current = u"carol", .text = u"carol"},
      {.sessions = {}, .current = u"", .text = u"NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggedOnUsersText(c.sessions, c.current), c.text);

  // The record keeps 999 characters of a longer text.
  OSInfo os;
  // Joined, these make 600 + 1 + 600 + 1 = 1202 characters, so the assignment to the record has to
  // cut the text.
  const std::vector<std::u16string> long_names = {std::u16string(600, u'x'), std::u16string(600, u'y')};
  os.LoginUsers = LoggedOnUsersText(long_names, u"");
  EXPECT_EQ(os.LoginUsers.size(), 999u);
}

// ---------------------------------------------------------------------------
// Savings figures

struct SavingsCase {
  const char* name;
  // The same inputs go through both calculations, because they part when nothing was consumed
  // today: discovery still adds the lifetime totals, while till date uses today's figures alone.
  SavingsInputs inputs;
  SavingsFigures discovery;
  SavingsFigures tillDate;
};

void ExpectFigures(const SavingsFigures& got, const SavingsFigures& want, const std::string& what) {
  EXPECT_NEAR(got.saved, want.saved, 1e-9) << what;
  EXPECT_NEAR(got.actual, want.actual, 1e-9) << what;
  EXPECT_NEAR(got.percent, want.percent, 1e-9) << what;
  // CO2 is the saving times 700, so an error of 1e-9 in the saving grows to 7e-7 here; the wider
  // tolerance allows for that.
  EXPECT_NEAR(got.co2, want.co2, 1e-6) << what;
  // Dividing 0 by 0 gives NaN, which would happen if the share were taken while saved and actual
  // add up to nothing.
  EXPECT_FALSE(std::isnan(got.percent)) << what;
}

TEST(Savings, discovery_and_till_date_figures_over_the_lifetime_totals) {
  // The share is saved / (saved + actual): 11 / (11 + 41) is about 21.15 % on the ordinary day.
  // With nothing consumed today, discovery gets 3 + 0.5 = 3.5 saved and 9 - 0.5 = 8.5 actual, but
  // till date gets 0.5 saved and 2.5 - 0.5 = 2.0 actual, a share of 20 %. A lifetime total below
  // 0, either the saved or the consumed one, keeps the totals out of both results. The case with
  // -0.1 and -0.3 has such a total as well, so its zeros are today's figures after being counted
  // as nothing.
  const std::vector<SavingsCase> cases = {
      {.name = "an ordinary day",
       // actual = 0.2 + 0.1 + 1.5 - 0.8 + 40 = 41.0; saved = 10 + 0.8 + 0.2 = 11.0
       .inputs = {.today = {.saved = 0.8, .co2 = 560, .percent = 30, .actual = 2.0, .second = 0.1},
                  .dayConsumed = 1.5, .daySaved = 0.2, .lifetimeSaved = 10, .lifetimeConsumed = 40},
       .discovery = {.saved = 11.0, .co2 = 11.0 * 700, .percent = 11.0 * 100 / 52.0, .actual = 41.0, .second = 0.1},
       .tillDate = {.saved = 11.0, .co2 = 11.0 * 700, .percent = 11.0 * 100 / 52.0, .actual = 41.0, .second = 0.1}},
      {.name = "nothing consumed today yet: the till-date actual is today's less its saving",
       .inputs = {.today = {.saved = 0.5, .co2 = 350, .percent = 20, .actual = 2.5, .second = 0},
                  .dayConsumed = 0, .daySaved = 0, .lifetimeSaved = 3, .lifetimeConsumed = 9},
       .discovery = {.saved = 3.5, .co2 = 3.5 * 700, .percent = 3.5 * 100 / 12.0, .actual = 8.5, .second = 0},
       .tillDate = {.saved = 0.5, .co2 = 0.5 * 700, .percent = 0.5 * 100 / 2.5, .actual = 2.0, .second = 0}},
      {.name = "saved rounds to nothing: saved and percentage 0, never a division by zero",
       .inputs = {.today = {.saved = 0.0004, .co2 = 0, .percent = 0, .actual = 0.0004, .second = 0},
                  .dayConsumed = 0, .daySaved = 0, .lifetimeSaved = 0, .lifetimeConsumed = 0},
       .discovery = {.saved = 0.0004, .co2 = 0, .percent = 0, .actual = -0.0004, .second = 0},
       .tillDate = {.saved = 0, .co2 = 0, .percent = 0, .actual = 0, .second = 0}},
      {.name = "saved and actual cancel out: no share is taken; a till-date actual below 0 is 0",
       .inputs = {.today = {.saved = 2.0, .co2 = 0, .percent = 0, .actual = 1.0, .second = 0},
                  .dayConsumed = 0, .daySaved = 0, .lifetimeSaved = 0, .lifetimeConsumed = 0},
       .discovery = {.saved = 2.0, .co2 = 1400, .percent = 0, .actual = -2.0, .second = 0},
       .tillDate = {.saved = 0, .co2 = 1400, .percent = 0, .actual = 0, .second = 0}},
      {.name = "a day with nothing saved and less consumed counts as nothing",
       .inputs = {.today = {.saved = -0.1, .co2 = -70, .percent = -5, .actual = -0.3, .second = 0},
                  .dayConsumed = 0, .daySaved = 0, .lifetimeSaved = -1, .lifetimeConsumed = 5},
       .discovery = {.saved = 0, .co2 = 0, .percent = 0, .actual = 0, .second = 0},
       .tillDate = {.saved = 0, .co2 = 0, .percent = 0, .actual = 0, .second = 0}},
      {.name = "a lifetime total below 0: today's figures as they are",
       .inputs = {.today = {.saved = 0.8, .co2 = 560, .percent = 30, .actual = 2.0, .second = 0.1},
                  .dayConsumed = 1.5, .daySaved = 0.2, .lifetimeSaved = 10, .lifetimeConsumed = -1},
       .discovery = {.saved = 0.8, .co2 = 560, .percent = 30, .actual = 2.0, .second = 0.1},
       .tillDate = {.saved = 0.8, .co2 = 560, .percent = 30, .actual = 2.0, .second = 0.1}},
      {.name = "half saved",
       .inputs = {.today = {.saved = 1.0, .co2 = 0, .percent = 0, .actual = 0, .second = 0},
                  .dayConsumed = 2.0, .daySaved = 0, .lifetimeSaved = 0, .lifetimeConsumed = 0},
       // actual = 0 + 0 + 2 - 1 + 0 = 1; saved = 1: 50 %.
       .discovery = {.saved = 1.0, .co2 = 700, .percent = 50, .actual = 1.0, .second = 0},
       .tillDate = {.saved = 1.0, .co2 = 700, .percent = 50, .actual = 1.0, .second = 0}},
  };
  // The suffix in the message tells which of the two calculations failed, as both share the case
  // name.
  for (const SavingsCase& c : cases) {
    ExpectFigures(DiscoverySavings(c.inputs), c.discovery, std::string(c.name) + " (discovery)");
    ExpectFigures(TillDateSavings(c.inputs), c.tillDate, std::string(c.name) + " (till date)");
  }
}

TEST(Savings, the_till_date_text_is_the_iso_day) {
  // One second before midnight, so a shift or rounding forwards would show as 2026-03-03.
  EXPECT_EQ(TillDateText(testing_support::MakeTime(2026, 3, 2, 23, 59, 59)), u"2026-03-02");
}

// ---------------------------------------------------------------------------
// The operations, against fake machine facts

class InfoRequests : public testing_support::RequestServiceTest {
 protected:
  // Runs before each test and gives the inventory and the machine identity different values,
  // Fabrikam against Machine maker for instance, so that a test can tell from the text which
  // source a field came from. The fake answers by query text, so each string here has to match the
  // query the gathering code sends.
  InfoRequests() {
    wmi_.Set(u"Select * from Win32_Processor",
             {Rec({{u"CurrentClockSpeed", Int(2400)},
                   {u"NumberOfCores", Int(6)},
                   {u"NumberOfLogicalProcessors", Int(12)}})});
    wmi_.Set(u"Select * from Win32_OperatingSystem", {Rec({{u"Caption", Text(u"Debian GNU/Linux 12 (bookworm)")}})});
    wmi_.Set(u"Select * from Win32_ComputerSystem",
             {Rec({{u"Manufacturer", Text(u"Fabrikam")}, {u"Model", Text(u"Desk 7")}})});
    wmi_.Set(u"Select * from Win32_bios", {Rec({{u"SerialNumber", Text(u"SN-4711")}})});
    wmi_.Set(u"Select * from Win32_Printer",
             {Rec({{u"Name", Text(u"Laser")}, {u"Network", Bool(false)}, {u"PortName", Text(u"USB001")}})});
    // The sizes are text because WMI hands 64-bit integers over as strings; 500000000000 would not
    // fit into 32 bits anyway.
    wmi_.Set(u"Select * from Win32_LogicalDisk",
             {Rec({{u"Caption", Text(u"C:")}, {u"DriveType", Int(3)}, {u"Size", Text(u"500000000000")},
                   {u"FreeSpace", Text(u"200000000000")}})});
    // The serial number here is a marker that must not reach the records, since the disk serial is
    // taken from the identity below.
    wmi_.Set(u"Select * from Win32_DiskDrive",
             {Rec({{u"DeviceID", Text(u"\\\\.\\PHYSICALDRIVE0")}, {u"Caption", Text(u"Samsung SSD 860")},
                   {u"Size", Text(u"500105249280")}, {u"SerialNumber", Text(u"from-inventory")}})});
    MachineDetails& machine = TheMachineDetails();
    machine.DiskSerial = u"S3Z9NB0K";
    machine.Manufacturer = u"Machine maker";
    machine.Model = u"Machine model";
    machine.BiosSerial = u"MACHINE-SN";
    machine.OsCaption = u"Machine OS";
    machine.IpAddress = "192.168.1.20";
  }
};

TEST_F(InfoRequests, refresh_fills_the_inventory_and_without_it_the_last_one_stays) {
  // A reference to the shared records, so the checks below see what each later call writes without
  // fetching them again.
  SystemDetailsRecords& records = TheSystemDetails();
  // The lower-case spelling asks for a gathering just as Refresh does, and with no earlier
  // gathering in this test there is nothing to reuse.
  PrepareSystemDetails(u"refresh");
  ASSERT_EQ(records.printers.PrinterCount, 1);
  EXPECT_EQ(records.printers.PrinterNames[0].view(), u"Laser");
  EXPECT_EQ(records.disks.SerialNumber[0].view(), u"S3Z9NB0K");  // the identity's, not the inventory's
  EXPECT_EQ(records.cpu.System_Manufacturer.view(), u"Fabrikam");
  EXPECT_EQ(records.os.OS.view(), u"Debian GNU/Linux 12 (bookworm)");

  // The inventory changes, but a request without "Refresh" does not ask it.
  wmi_.Set(u"Select * from Win32_Printer", {});
  // A mark written by hand. A new gathering would overwrite it with the inventory's model, so its
  // survival, like the unchanged query count, shows that the records were not refilled.
  records.disks.Model[0] = u"kept";
  const int processorQueries = wmi_.Calls(u"Select * from Win32_Processor");
  PrepareSystemDetails(u"");
  EXPECT_EQ(records.printers.PrinterCount, 1);
  EXPECT_EQ(records.disks.Model[0].view(), u"kept");
  EXPECT_EQ(records.cpu.System_Manufacturer.view(), u"Fabrikam");
  EXPECT_EQ(wmi_.Calls(u"Select * from Win32_Processor"), processorQueries);

  // Empty inventory fields come from the machine's identity (a Refresh once
  // the last gathering's may no longer be reused).
  wmi_.Set(u"Select * from Win32_ComputerSystem", {});
  wmi_.Set(u"Select * from Win32_OperatingSystem", {});
  wmi_.Set(u"Select * from Win32_bios", {});
  agentClock_.fake.Advance(kSystemDetailsReuse);
  PrepareSystemDetails(u"Refresh");
  // The queries now return no rows at all, and each field falls back to the identity separately.
  // While the inventory had a value it won, as Fabrikam did above.
  EXPECT_EQ(records.cpu.System_Manufacturer.view(), u"Machine maker");
  EXPECT_EQ(records.cpu.System_Model.view(), u"Machine model");
  EXPECT_EQ(records.cpu.System_SerialNo.view(), u"MACHINE-SN");
  EXPECT_EQ(records.os.OS.view(), u"Machine OS");
}

// Any local user may ask for a Refresh as often as it likes: within
// kSystemDetailsReuse of the last gathering (the listener's start counts)
// the inventory is not read again, and the request is answered as one
// without Refresh is; once that time has passed on the agent clock, the
// next Refresh reads it whole.
TEST_F(InfoRequests, a_refresh_soon_after_the_last_gathering_reuses_the_inventory) {
  SystemDetailsRecords& records = TheSystemDetails();
  GatherSystemInformation();  // as the listener does before it listens
  // The baseline is taken after the first gathering, so only later readings count against it. The
  // printer changes only after that, which lets its name show which gathering the records hold.
  const int disks = wmi_.Calls(u"Select * from Win32_DiskDrive");
  wmi_.Set(u"Select * from Win32_Printer",
           {Rec({{u"Name", Text(u"Inkjet")}, {u"Network", Bool(false)}, {u"PortName", Text(u"USB002")}})});
  struct Step {
    // Applied before the request of the same step, so the times add up from one step to the next.
    std::chrono::milliseconds advance;
    const char16_t* type;
    bool gathers;
  };
  // The second step is one millisecond short of the limit, and the third reaches it exactly, so an
  // age equal to kSystemDetailsReuse already counts as run out. The fifth step lets the time pass
  // but asks for nothing. The last one gathers without any further advance, which shows that a
  // request without Refresh does not restart the count.
  const std::vector<Step> steps = {
      {std::chrono::milliseconds(0), u"Refresh", false},
      {kSystemDetailsReuse - std::chrono::milliseconds(1), u"REFRESH", false},
      {std::chrono::milliseconds(1), u"Refresh", true},   // the reuse has run out
      {std::chrono::milliseconds(10), u"Refresh", false},  // counted from that gathering
      {kSystemDetailsReuse, u"", false},                   // without Refresh: never
      {std::chrono::milliseconds(0), u"Refresh", true},
  };
  int expected = disks;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    agentClock_.fake.Advance(steps[i].advance);
    const auto prepared = PrepareSystemDetails(steps[i].type);
    // Raised before the checks, so expected equals disks only until the first new gathering; from
    // then on the printer must be Inkjet, also in the steps that reuse.
    if (steps[i].gathers) ++expected;
    EXPECT_EQ(wmi_.Calls(u"Select * from Win32_DiskDrive"), expected);
    // A reused Refresh still answers with the records and the request's own parts.
    EXPECT_EQ(records.printers.PrinterNames[0].view(), expected == disks ? u"Laser" : u"Inkjet");
    EXPECT_EQ(records.cpu.System_Manufacturer.view(), u"Fabrikam");
    EXPECT_EQ(records.os.IPAddress.view(), u"192.168.1.20");
  }
}

TEST_F(InfoRequests, users_boot_time_and_address_of_the_reply) {
  SystemDetailsRecords& records = TheSystemDetails();
  platform::WriteActiveConsoleSession({.sessionId = 1, .userName = "alice", .uid = 1000});
  TheCoreState().BootTime.Set({.year = 2026, .month = 3, .day = 2, .hour = 6, .minute = 5, .second = 9});
  // Users, boot time and address are filled in for this request although it names no Refresh; only
  // the inventory waits for one.
  PrepareSystemDetails(u"");
  // The space at the end comes from joining the session names. The boot time below pads each part
  // to two digits, so hour 6, minute 5, second 9 reads 06:05:09.
  EXPECT_EQ(records.os.LoginUsers.view(), u"alice ");
  EXPECT_EQ(records.os.UpSince.view(), u"2026-03-02 06:05:09");
  EXPECT_EQ(records.os.IPAddress.view(), u"192.168.1.20");

  // No session: the console user; an identity without an address: the host's, which the agent keeps.
  platform::WriteActiveConsoleSession({.sessionId = platform::kNoConsoleSession, .userName = "", .uid = {}});
  SetCurrentUser(u"carol");
  TheMachineDetails().IpAddress = "0.0.0.0";
  system_.hostAddress = "10.1.2.3";
  PrepareSystemDetails(u"");
  EXPECT_EQ(records.os.LoginUsers.view(), u"carol");
  EXPECT_EQ(records.os.IPAddress.view(), u"10.1.2.3");
  EXPECT_EQ(CurrentHost().HostIP.view(), "10.1.2.3");
  EXPECT_EQ(TheFrameState().LastLocalIP.Get().view(), "10.1.2.3");
}

TEST_F(InfoRequests, system_details_reply_carries_the_states_and_the_sections) {
  // The state texts as the handler finds them...
  ThePowerControlState().IdleActionArmed[kIdleMonitorOff] = 0;
  TheCoreState().IdleSince.Set(platform::WideField<50>(u"Idlesince:2026/03/02 07:50:00"));
  // Calling this directly skips the request lookup, so the fired action and the idle text are
  // still in place when the states are read.
  const auto prepared = PrepareSystemDetails(u"");
  EXPECT_EQ(prepared->monitorState, u"Off");
  EXPECT_EQ(prepared->systemState, u"Idlesince:2026/03/02 07:50:00");
  // ...but the request itself is console activity: the lookup re-arms the
  // idle actions before the handler runs, so the console always sees the
  // machine active.
  ThePowerControlState().IdleActionArmed[kIdleMonitorOff] = 0;
  // Set again so that the request certainly starts from an idle machine; the On and Active below
  // can then come only from the re-arming.
  TheCoreState().IdleSince.Set(platform::WideField<50>(u"Idlesince:2026/03/02 07:50:00"));
  const auto reply = Run(RequestXml("GetSystemDetails", "<type>Refresh</type>"));
  ASSERT_TRUE(reply);
  const auto view = ReadReply(*reply);
  EXPECT_EQ(view.status, "Success");
  std::vector<std::string> sections;
  // Only the names and their order are compared here. The two states sit inside a section, so they
  // are searched for in the raw XML.
  for (const auto& [name, text] : view.details) sections.push_back(name);
  EXPECT_EQ(sections, (std::vector<std::string>{"CPUInfo", "OSInfo", "PowerCapabilities", "NetworkInfo", "DiskInfo"}));
  const std::string text = platform::Utf16ToUtf8(*reply);
  EXPECT_NE(text.find("<MonitorState>On</MonitorState>"), std::string::npos);
  EXPECT_NE(text.find("<SystemState>Active</SystemState>"), std::string::npos);
  EXPECT_NE(Audit().find("Command:GetSystemDetails"), std::string::npos);
}

// Any local user may ask for the system details and the battery as often as
// they like; each reading switches hibernation on, which changes the machine
// only the first time: the machine's journal gets one line, not one a request.
TEST_F(InfoRequests, repeated_capability_readings_journal_the_hibernation_switch_once) {
  // Three rounds of three requests make nine in all, with and without Refresh, so neither a reused
  // nor a new gathering may add a journal line.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Run(RequestXml("GetSystemDetails")));
    ASSERT_TRUE(Run(RequestXml("GetSystemDetails", "<type>Refresh</type>")));
    ASSERT_TRUE(Run(RequestXml("GetBatteryInfo")));
  }
  // Whole lines are compared, so other journal entries do not count. A total of 0 fails as well:
  // the first switch has to be recorded.
  std::size_t switches = 0;
  for (const std::string& line : platform::ReadJournal())
    switches += line == "power: command line \"powercfg hibernate on\" recorded, not run" ? 1 : 0;
  EXPECT_EQ(switches, 1u);
}

TEST_F(InfoRequests, savings_replies_add_the_day_to_the_lifetime_totals) {
  // Nothing recorded today; the day's processor energy is in ZLVSaving.txt.
  PersistedTotals totals;
  totals.LifetimeSaved = 12.5f;
  totals.LifetimeConsumed = 30.0f;
  SetPersistedTotals(totals);
  // Asserted because the day's 1.25 and 0.5 reach the inputs only through this file; if it could
  // not be written, the figures below would fail for another reason.
  ASSERT_TRUE(WriteSavingFile({.consumed = 1.25f, .saved = 0.5f}));
  // Looking at the inputs first separates a wrong source from wrong arithmetic or formatting in
  // the replies.
  const SavingsInputs inputs = GatherSavingsInputs();
  EXPECT_FLOAT_EQ(static_cast<float>(inputs.dayConsumed), 1.25f);
  EXPECT_FLOAT_EQ(static_cast<float>(inputs.daySaved), 0.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(inputs.lifetimeSaved), 12.5f);

  // Nothing saved today by the day file: the lifetime 12.5 kWh plus the day's
  // 0.5 kWh saved; the actual is the day's 0.5 + 1.25 plus the lifetime 30;
  // the share is 13 / (13 + 31.75); 700 g of CO2 per kWh.
  const auto reply = Run(RequestXml("GetZelvaneSavingsTillDate"));
  ASSERT_TRUE(reply);
  const auto view = ReadReply(*reply);
  // The share is 13 / 44.75 = 0.2905, printed with two decimals. CO2 turns from grams to kilograms
  // on the way out: 13 * 700 = 9100 g, shown as 9.10 kg.
  EXPECT_EQ(view.details, (std::vector<std::pair<std::string, std::string>>{{"TillDate", "2026-03-02"},
                                                                           {"PowerSaved", "13.000 kWh"},
                                                                           {"PowerInPercentage", "29.05 %"},
                                                                           {"Co2", "9.10 kg"},
                                                                           {"ActualPower", "31.750 kWh"}}));

  const auto discovery = Run(RequestXml("GetDiscoveryinfo"));
  ASSERT_TRUE(discovery);
  const auto d = ReadReply(*discovery);
  ASSERT_EQ(d.details.size(), 9u);
  // The manufacturer is the identity's and not the inventory's Fabrikam.
  EXPECT_EQ(d.details[1].second, "Machine maker");
  EXPECT_EQ(d.details[6], (std::pair<std::string, std::string>{"PowerSaved", "13.000 kWh"}));
  // The same share as in the till-date reply, but printed with three decimals here, so the two
  // texts differ although the figure does not.
  EXPECT_EQ(d.details[7], (std::pair<std::string, std::string>{"PowerInPercentage", "29.050 %"}));
  EXPECT_EQ(d.details[8], (std::pair<std::string, std::string>{"ActualPower", "31.750 kWh"}));
}

}  // namespace
