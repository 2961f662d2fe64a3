/*
 * Checks the guards that keep an idle machine from standby or hibernation. The fixture points the
 * hooks of the object behind TheIdleSensors() at its own fields, so a test sets a field and then
 * asks a guard, which weighs the scheme's flag word against what the sensor reports. The printer,
 * processor and transfer guards are handed their log line by the caller, while the application
 * guard's line names the action and the blocking program. Answer and log are checked together.
 */
#include "agent/power/idle_sensors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/settings/settings_records.h"
#include "power_env.h"

namespace {

using testing_support::PowerTest;

// The hooks capture this fixture, so they must not be called after it is gone.
class IdleGuards : public PowerTest {
 public:
  IdleGuards() {
    OpenLogs();
    zlv::IdleSensors& sensors = zlv::TheIdleSensors();
    sensors.ProcessorLoad = [this] { return load; };
    // The hook answers true when nothing is being transferred, hence the negation.
    sensors.NoTransfer = [this](platform::WideField<255>&) { return !transfer; };
    sensors.Printers = [this](zlv::LocalPrinterTable& table) { table = printers; };
  }
  // Starts from a fresh table so that no flag of an earlier row survives. The count is set apart
  // from the list, which lets a row claim more or fewer printers than it has flags for.
  void Printers(std::int32_t count, std::vector<std::int32_t> offline) {
    printers = zlv::LocalPrinterTable{};
    printers.PrinterCount = count;
    for (std::size_t i = 0; i < offline.size() && i < printers.WorkOffline.size(); ++i) printers.WorkOffline[i] = offline[i];
  }

  std::int32_t load = 0;
  bool transfer = false;
  zlv::LocalPrinterTable printers;
};

TEST_F(IdleGuards, a_guard_holds_back_only_when_the_scheme_asks_and_its_sensor_objects) {
  enum class Guard { kPrinter, kProcessor, kTransfer };
  struct Case {
    const char* name;
    Guard guard;
    std::u16string word;
    std::function<void(IdleGuards&)> sensor;
    bool blocks;
  };
  // The rows share one fixture and run in order. "no load sensor" removes the hook and nothing
  // puts it back, so a processor row that expects a block has to stand before it.
  const std::vector<Case> cases = {
      {"an online printer", Guard::kPrinter, u"yes", [](IdleGuards& t) { t.Printers(2, {-1, 0}); }, true},
      {"printers switched off", Guard::kPrinter, u"YES", [](IdleGuards& t) { t.Printers(2, {-1, -1}); }, false},
      // Whatever is not "switched off" (-1) counts as on.
      {"a printer of unknown state", Guard::kPrinter, u"Yes", [](IdleGuards& t) { t.Printers(1, {1}); }, true},
      {"printers not tracked", Guard::kPrinter, u"no", [](IdleGuards& t) { t.Printers(1, {0}); }, false},
      {"only the listed printers count", Guard::kPrinter, u"yes", [](IdleGuards& t) { t.Printers(0, {0}); }, false},
      {"a count past the table", Guard::kPrinter, u"yes",
       [](IdleGuards& t) { t.Printers(11, std::vector<std::int32_t>(10, -1)); }, false},
      {"the load at the limit", Guard::kProcessor, u"YES", [](IdleGuards& t) { t.load = 50; }, true},
      {"the load below the limit", Guard::kProcessor, u"YES", [](IdleGuards& t) { t.load = 49; }, false},
      {"the load not tracked", Guard::kProcessor, u"No", [](IdleGuards& t) { t.load = 100; }, false},
      {"no load sensor", Guard::kProcessor, u"YES",
       [](IdleGuards&) { zlv::TheIdleSensors().ProcessorLoad = nullptr; }, false},
      {"a transfer", Guard::kTransfer, u"yes", [](IdleGuards& t) { t.transfer = true; }, true},
      {"no transfer", Guard::kTransfer, u"yes", [](IdleGuards& t) { t.transfer = false; }, false},
      {"transfers not tracked", Guard::kTransfer, u"", [](IdleGuards& t) { t.transfer = true; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.sensor(*this);
    zlv::Powersettings scheme;
    // With this limit a load of 50 blocks and 49 does not: reaching the limit is enough.
    scheme.IdleCPULoad = 50;
    // Each row gets its own number, so a line logged for an earlier row cannot be taken for this
    // one's.
    const std::string line = "guard line " + std::to_string(++n) + ".";
    bool blocked = false;
    switch (c.guard) {
      case Guard::kPrinter:
        scheme.TrackingPrinterFlag = c.word;
        blocked = zlv::PrinterBlocks(scheme, line.c_str());
        break;
      case Guard::kProcessor:
        scheme.IdleCPULoadFlag = c.word;
        blocked = zlv::ProcessorLoadBlocks(scheme, line.c_str());
        break;
      case Guard::kTransfer:
        scheme.DownloadsFlag = c.word;
        blocked = zlv::TransferBlocks(scheme, line.c_str());
        break;
    }
    EXPECT_EQ(blocked, c.blocks);
    EXPECT_EQ(LogHas(line), c.blocks);
  }
}

TEST_F(IdleGuards, the_first_running_enabled_application_that_says_no_blocks_with_its_sensor_line) {
  zlv::Appctrlsettings policy;
  policy.AppCount = 3;
  // Each of the first two is passed over for a different reason: the first is enabled but not
  // running, the second runs but its rule is disabled. The third also shows that the case of the
  // status word does not matter.
  const char16_t* names[] = {u"stopped.exe", u"disabled.exe", u"player.exe"};
  const char16_t* status[] = {u"Enabled", u"Disabled", u"enabled"};
  for (int i = 0; i < 3; ++i) {
    policy.Apps[i].Application_Name = names[i];
    policy.Apps[i].Rule_Status = status[i];
    policy.Apps[i].Standby = u"no";
    policy.Apps[i].Hibernate = u"Yes";
  }
  policy.AppRunning = {0, 1, 1};
  EXPECT_EQ(zlv::BlockingApplication(policy, zlv::IdleAction::kStandby), std::u16string(u"player.exe"));
  EXPECT_EQ(zlv::BlockingApplication(policy, zlv::IdleAction::kHibernate), std::nullopt);
  EXPECT_TRUE(zlv::ApplicationBlocks(policy, zlv::IdleAction::kStandby));
  EXPECT_TRUE(LogHas("InfoS:StandbyDisabled due to Sensor : player.exe"));
  EXPECT_FALSE(zlv::ApplicationBlocks(policy, zlv::IdleAction::kHibernate));
  EXPECT_FALSE(LogHas("InfoS:HibernateDisabled due to Sensor"));

  // The active policy's running flags are read by the sensor, cleared first.
  zlv::Settings().ActivePolicy.Replace(policy);
  // Marks just the first application as running, so the answer must move from player.exe to
  // stopped.exe, which the flags saved with the policy had ruled out.
  zlv::TheIdleSensors().RunningApplications = [](zlv::Appctrlsettings& p) {
    p.AppRunning.fill(0);
    p.AppRunning[0] = 1;
  };
  const auto read = zlv::PolicyWithRunningApplications();
  EXPECT_EQ(zlv::BlockingApplication(*read, zlv::IdleAction::kStandby), std::u16string(u"stopped.exe"));
}

}  // namespace
