// The surroundings of the machine-information tests: a temporary machine,
// a capturing log, fake system readers and query answers of a typical
// desktop, and a clock whose sleeps step fake time.
#pragma once

#include <gtest/gtest.h>

#include "agent/base/agent_events.h"
#include "agent/machine/machine_identity.h"
#include "common/machine_sources.h"
#include "platform/wmi.h"
#include "support/fake_sysinfo.h"
#include "support/fake_wmi.h"
#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace testing_support {

// A fault rule in a line: step, query, property, code 7 ("Code:7" in the lines).
inline platform::WmiFaultRule Fault(platform::WmiStep step, std::u16string query = {}, std::u16string property = {},
                                    int after = 0) {
  platform::WmiFaultRule rule;
  rule.step = step;
  rule.query = std::move(query);
  rule.property = std::move(property);
  rule.after = after;
  rule.code = 7;
  return rule;
}

// Stands fakes in for process-wide sources during one test. The code under test finds them through
// global pointers, so a test changes a fake's field or rows first and calls the code afterwards.
class MachineTest : public ::testing::Test {
 protected:
  // The fault rules and the identity state are process-wide and could hold what an earlier test
  // left, so both are cleared first. The members below are already built when this body runs, so
  // their addresses can be handed out.
  MachineTest() {
    platform::WmiFaultSwitches().Clear();
    zlv::ResetMachineIdentityState();
    zlv::SetMachineSources(&system, &wmi);
    zlv::SetAgentClock(&clock);
    wmi.Set(u"Select * from Win32_Processor",
            {Rec({{u"CurrentClockSpeed", Int(2400)}, {u"MaxClockSpeed", Int(3600)}, {u"NumberOfCores", Int(6)},
                  {u"NumberOfLogicalProcessors", Int(12)}, {u"ProcessorId", Text(u"BFEBFBFF000906EA")}})});
    wmi.Set(u"Select * from Win32_OperatingSystem", {Rec({{u"Caption", Text(u"Debian GNU/Linux 12 (bookworm)")}})});
    wmi.Set(u"Select * from Win32_ComputerSystem",
            {Rec({{u"Manufacturer", Text(u"Fabrikam")}, {u"Model", Text(u"Desk 7")}, {u"Domain", Text(u"WORKGROUP")},
                  {u"UserName", Text(u"DESK7\\alice")}})});
    wmi.Set(u"Select * from Win32_bios", {Rec({{u"SerialNumber", Text(u"SN-4711")}})});
    wmi.Set(u"Select * from Win32_Printer",
            {Rec({{u"Name", Text(u"Laser")}, {u"Network", Bool(false)}, {u"PortName", Text(u"USB001")},
                  {u"WorkOffline", Bool(false)}})});
    wmi.Set(u"Select * from Win32_LogicalDisk",
            {Rec({{u"Caption", Text(u"C:")}, {u"DriveType", Int(3)}, {u"Size", Text(u"500000000000")},
                  {u"FreeSpace", Text(u"200000000000")}})});
    wmi.Set(u"Select * from Win32_DiskDrive",
            {Rec({{u"DeviceID", Text(u"\\\\.\\PHYSICALDRIVE0")}, {u"Caption", Text(u"Samsung SSD 860")},
                  {u"Size", Text(u"500105249280")}, {u"SerialNumber", Text(u"S3Z9NB0K")}})});
    // Ties a MAC address to a configuration index: the one ending in 01 leads to index 7, the one
    // ending in 02 to index 9. Neither index equals its row's position, so mixing the two up
    // shows.
    wmi.SetClass(u"Win32_NetworkAdapterConfiguration",
                 {Rec({{u"Index", Int(7)}, {u"MACAddress", Text(u"00:1A:2B:3C:4D:01")}}),
                  Rec({{u"Index", Int(9)}, {u"MACAddress", Text(u"00:1A:2B:3C:4D:02")}})});
  }
  // Takes the pointers back while the fakes still exist: the members are destroyed only after this
  // body, and nothing global may point at them then.
  ~MachineTest() override {
    zlv::SetAgentClock(nullptr);
    zlv::SetMachineSources(nullptr, nullptr);
    zlv::ResetMachineIdentityState();
    platform::WmiFaultSwitches().Clear();
  }

  // The error lines written so far.
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    // Lines of other kinds are passed over. Tests compare the whole list, so an unexpected error
    // line fails them just as a missing one does.
    for (const auto& [kind, text] : log.Lines())
      if (kind == zlv::kLogError) errors.push_back(text);
    return errors;
  }

  TestMachine machine;
  CapturingLog log;
  FakeSystemInfo system;
  FakeWmi wmi;
  SteppingClock clock;
};

}  // namespace testing_support
