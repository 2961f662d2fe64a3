#include "agent/power/power_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/machine.h"
#include "platform/power.h"
#include "power_env.h"

namespace {

using testing_support::PowerTest;

std::string NewerKey(std::string_view subgroup, std::string_view setting, bool ac) {
  return std::string(platform::kGuidBalancedScheme) + "/" + std::string(subgroup) + "/" + std::string(setting) +
         (ac ? "/ac" : "/dc");
}

// ---------------------------------------------------------------------------
// Pure parts

TEST(PowerSettingsRules, the_processor_states_follow_the_speed_word_and_the_kind_of_windows) {
  struct Case {
    std::u16string speed;
    bool client;
    std::optional<zlv::ProcessorStates> states;
  };
  const std::vector<Case> cases = {
      {u"Adaptive", true, zlv::ProcessorStates{100, 5}}, {u"Adaptive", false, zlv::ProcessorStates{90, 0}},
      {u"minimum", true, zlv::ProcessorStates{70, 5}},   {u"MINIMUM", false, zlv::ProcessorStates{50, 1}},
      {u"MaXiMuM", true, zlv::ProcessorStates{100, 50}}, {u"Maximum", false, zlv::ProcessorStates{100, 50}},
      {u"", true, std::nullopt},                         {u"Fast", false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zlv::ProcessorStatesFor(c.speed, c.client), c.states) << platform::Utf16ToUtf8(c.speed) << c.client;
  EXPECT_EQ(zlv::ThrottlePolicyFor(u"adaptive"), platform::kThrottleAdaptive);
  EXPECT_EQ(zlv::ThrottlePolicyFor(u"Minimum"), platform::kThrottleConstant);
  EXPECT_EQ(zlv::ThrottlePolicyFor(u"MAXIMUM"), platform::kThrottleNone);
  EXPECT_EQ(zlv::ThrottlePolicyFor(u"NA"), std::nullopt);
}

TEST(PowerSettingsRules, hibernate_after_stand_by_needs_a_hibernate_time_above_the_stand_by_time) {
  struct Case {
    std::int32_t standby, hibernate;
    std::optional<std::uint32_t> seconds;
  };
  const std::vector<Case> cases = {
      {30, 120, 5400}, {30, 90, 3600}, {0, 0, std::nullopt}, {30, 0, std::nullopt},
      {30, 30, std::nullopt}, {60, 20, std::nullopt},
  };
  for (const Case& c : cases) {
    zlv::Powersettings s;
    s.StandBytime = c.standby;
    s.Hibernatetime = c.hibernate;
    EXPECT_EQ(zlv::HibernateAfterStandbySeconds(s), c.seconds) << c.standby << "/" << c.hibernate;
  }
}

TEST(PowerSettingsRules, the_defaults_reader_takes_short_reads_and_gives_zero_for_no_number) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "defaults.txt").string();
  {
    std::ofstream out(path);
    out << "10\nabc\n1234567890123\n-5\n";  // the long line is read in two parts
  }
  const auto lines = zlv::ReadMachineDefaults(path);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (std::vector<std::int32_t>{10, 0, 123456789, 123, -5}));
  EXPECT_FALSE(zlv::ReadMachineDefaults((dir.path() / "missing.txt").string()).has_value());
}

// ---------------------------------------------------------------------------
// SetActScheme on both OS generations

class SchemeSettings : public PowerTest {
 protected:
  SchemeSettings() {
    OpenLogs();
    power.fillCapabilities = [this](platform::SystemPowerCapabilities& c) {
      c.ProcessorThrottle = throttles ? 1 : 0;
      c.ProcessorMinThrottle = 5;
    };
    std::filesystem::create_directories(machine.install() / "conf" / "schemes");
    scheme.CPUSpeed = u"Maximum";
    scheme.HardDiskTimeOut = 15;
  }
  void Os(std::uint32_t major, std::uint8_t productType = 1) {
    platform::OsIdentity identity;
    identity.version.majorVersion = major;
    identity.version.minorVersion = major == 5 ? 1 : 0;
    identity.version.productType = productType;
    platform::WriteOsIdentity(identity);
  }
  std::string Defaults() const { return machine.ReadInstallFile(kMachineDefaults); }
  bool DefaultsSaved() const { return machine.InstallFileExists(kMachineDefaults); }
  void RemoveDefaults() const { std::filesystem::remove(machine.install() / kMachineDefaults); }
  std::map<std::string, std::string> Policies() const { return platform::ReadPowerStoreFile("policies.txt"); }
  std::map<std::string, std::string> Values() const { return platform::ReadPowerStoreFile("settings.txt"); }

  zlv::Powersettings scheme;
  bool throttles = true;
};

TEST_F(SchemeSettings, newer_windows_save_apply_restore_gives_the_machine_its_values_back) {
  Os(10);
  // The machine's own values: a 90-second display timeout is kept as 1 minute.
  {
    auto store = [] {
      std::uint32_t error = 0;
      return platform::LoadPowerSettingsStore(error);
    }();
    const std::string guid(platform::kGuidBalancedScheme);
    store->PowerWriteACValueIndex(guid, platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, 90);
    store->PowerWriteDCValueIndex(guid, platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, 300);
  }
  zlv::SetActScheme(scheme, 0, zlv::kSchemeSave);
  EXPECT_EQ(Defaults(), "1\n5\n30\n15\n0\n0\n20\n5\n100\n5\n100\n5\n");  // twelve lines

  zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
  std::map<std::string, std::string> v = Values();
  struct Expect {
    std::string_view subgroup, setting;
    bool ac;
    std::string value;
  };
  const std::vector<Expect> applied = {
      {platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, true, "0"},
      {platform::kGuidSleepSubgroup, platform::kGuidStandbyTimeout, false, "0"},
      {platform::kGuidSleepSubgroup, platform::kGuidHibernateTimeout, true, "0"},
      {platform::kGuidSleepSubgroup, platform::kGuidAllowRtcWake, true, "1"},
      {platform::kGuidSleepSubgroup, platform::kGuidAllowRtcWake, false, "0"},
      {platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, true, "900"},
      {platform::kGuidProcessorSubgroup, platform::kGuidThrottleMaximum, true, "100"},
      {platform::kGuidProcessorSubgroup, platform::kGuidThrottleMinimum, false, "50"},
  };
  for (const Expect& e : applied) EXPECT_EQ(v[NewerKey(e.subgroup, e.setting, e.ac)], e.value) << e.setting << e.ac;
  EXPECT_EQ(v["active"], std::string(platform::kGuidBalancedScheme));

  zlv::SetActScheme(scheme, 0, zlv::kSchemeRestore);
  v = Values();
  EXPECT_EQ(v[NewerKey(platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, true)], "60");
  EXPECT_EQ(v[NewerKey(platform::kGuidSleepSubgroup, platform::kGuidStandbyTimeout, true)], "1800");
  EXPECT_EQ(v[NewerKey(platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, true)], "1200");
  EXPECT_EQ(v[NewerKey(platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, false)], "300");
  EXPECT_EQ(v[NewerKey(platform::kGuidProcessorSubgroup, platform::kGuidThrottleMinimum, true)], "5");
  // Wake timers are not restored.
  EXPECT_EQ(v[NewerKey(platform::kGuidSleepSubgroup, platform::kGuidAllowRtcWake, false)], "0");
}

TEST_F(SchemeSettings, a_server_windows_takes_its_own_processor_states_and_an_unknown_speed_writes_none) {
  Os(10, 3);
  scheme.CPUSpeed = u"adaptive";
  zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
  std::map<std::string, std::string> v = Values();
  EXPECT_EQ(v[NewerKey(platform::kGuidProcessorSubgroup, platform::kGuidThrottleMaximum, true)], "90");
  EXPECT_EQ(v[NewerKey(platform::kGuidProcessorSubgroup, platform::kGuidThrottleMinimum, false)], "0");

  std::filesystem::remove(platform::MachineFolder() / "power" / "settings.txt");
  scheme.CPUSpeed = u"";
  zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
  v = Values();
  EXPECT_EQ(v.count(NewerKey(platform::kGuidProcessorSubgroup, platform::kGuidThrottleMaximum, true)), 0u);
  EXPECT_EQ(v[NewerKey(platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, false)], "900");
  EXPECT_EQ(v[NewerKey(platform::kGuidSleepSubgroup, platform::kGuidAllowRtcWake, true)], "1");
}

TEST_F(SchemeSettings, older_windows_save_apply_restore_round_trip_with_the_processor_policy) {
  Os(5);
  zlv::SetActScheme(scheme, 0, zlv::kSchemeSave);
  // Video 600/300, hibernate after stand-by 0/0, stand-by 1200/600, disk
  // 1200/600, and the throttle policy (adaptive) as line 9.
  EXPECT_EQ(Defaults(), "10\n5\n0\n0\n20\n10\n20\n10\n3\n");

  zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
  std::map<std::string, std::string> p = Policies();
  EXPECT_EQ(p["scheme.0.VideoTimeoutAc"], "0");
  EXPECT_EQ(p["scheme.0.IdleTimeoutDc"], "0");
  EXPECT_EQ(p["scheme.0.SpindownTimeoutAc"], "900");
  EXPECT_EQ(p["scheme.0.SpindownTimeoutDc"], "900");
  EXPECT_EQ(p["scheme.0.ThrottlePolicyAc"], "0");  // "Maximum": no throttling
  EXPECT_EQ(p["processor.0.DynamicThrottleDc"], "0");

  zlv::SetActScheme(scheme, 0, zlv::kSchemeRestore);
  p = Policies();
  EXPECT_EQ(p["scheme.0.VideoTimeoutAc"], "600");
  EXPECT_EQ(p["scheme.0.VideoTimeoutDc"], "300");
  EXPECT_EQ(p["scheme.0.IdleTimeoutAc"], "1200");
  EXPECT_EQ(p["scheme.0.SpindownTimeoutAc"], "1200");
  EXPECT_EQ(p["scheme.0.SpindownTimeoutDc"], "600");
  EXPECT_EQ(p["scheme.0.ThrottlePolicyAc"], "3");
  EXPECT_EQ(p["processor.0.DynamicThrottleAc"], "3");
}

TEST_F(SchemeSettings, windows_2000_or_no_throttling_saves_eight_lines) {
  Os(5);
  zlv::SetActScheme(scheme, 1, zlv::kSchemeSave);
  EXPECT_EQ(Defaults(), "10\n5\n0\n0\n20\n10\n20\n10\n");
  throttles = false;
  zlv::SetActScheme(scheme, 0, zlv::kSchemeSave);
  EXPECT_EQ(Defaults(), "10\n5\n0\n0\n20\n10\n20\n10\n");
}

TEST_F(SchemeSettings, a_short_file_restores_only_its_values_and_a_missing_one_nothing) {
  Os(5);
  zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
  machine.WriteInstallFile(kMachineDefaults, "7\n");
  zlv::SetActScheme(scheme, 0, zlv::kSchemeRestore);
  std::map<std::string, std::string> p = Policies();
  EXPECT_EQ(p["scheme.0.VideoTimeoutAc"], "420");
  EXPECT_EQ(p["scheme.0.VideoTimeoutDc"], "0");       // not in the file: as applied
  EXPECT_EQ(p["scheme.0.ThrottlePolicyAc"], "0");     // no line 9: the policy stays as applied
  EXPECT_EQ(p["scheme.0.SpindownTimeoutAc"], "900");

  RemoveDefaults();
  zlv::SetActScheme(scheme, 0, zlv::kSchemeRestore);
  EXPECT_EQ(Policies(), p);
}

TEST_F(SchemeSettings, a_save_retries_a_failed_read_and_one_that_keeps_failing_writes_nothing) {
  Os(10);
  RemoveDefaults();
  // Reads that keep failing: logged, nothing written, so the next start saves.
  platform::PowerFaultSwitches().storeCall = 100;
  zlv::SetActScheme(scheme, 0, zlv::kSchemeSave);
  platform::PowerFaultSwitches().storeCall = 0;
  EXPECT_FALSE(DefaultsSaved());
  EXPECT_TRUE(LogHas("ErrorNo:88\tCode:31"));
  EXPECT_TRUE(LogHas("MachineDefaultsettings not saved: the power settings could not be read"));

  // One failed read is tried again and the machine's values are saved.
  platform::PowerFaultSwitches().storeCall = 2;  // the active scheme and the first value
  zlv::SetActScheme(scheme, 0, zlv::kSchemeSave);
  EXPECT_EQ(Defaults(), "10\n5\n30\n15\n0\n0\n20\n10\n100\n5\n100\n5\n");
}

TEST_F(SchemeSettings, a_first_save_writes_the_machines_values_even_when_they_equal_the_schemes) {
  struct Case {
    unsigned major;
    std::string saved;
  };
  // The scheme turns every timer off, the disk after 15 minutes and the
  // processor to its maximum; the machine already holds exactly that.
  const std::vector<Case> cases = {
      {.major = 10, .saved = "0\n0\n0\n0\n0\n0\n15\n15\n100\n50\n100\n50\n"},
      {.major = 5, .saved = "0\n0\n0\n0\n0\n0\n15\n15\n0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.major);
    Os(c.major);
    zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
    RemoveDefaults();
    zlv::SetActScheme(scheme, 0, zlv::kSchemeSave);
    EXPECT_EQ(Defaults(), c.saved);
  }
}

TEST_F(SchemeSettings, without_a_saved_copy_the_machines_settings_are_left_as_they_are) {
  scheme.StandBytime = 30;
  scheme.Hibernatetime = 120;
  for (const unsigned major : {10u, 5u}) {
    SCOPED_TRACE(major);
    Os(major);
    RemoveDefaults();
    const auto values = Values();
    const auto policies = Policies();
    zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
    zlv::Settinghibernatetime(scheme);
    zlv::MonitoroffSettingsAfterLogout(10);
    EXPECT_EQ(Values(), values);
    EXPECT_EQ(Policies(), policies);
    EXPECT_TRUE(LogHas("MachineDefaultsettings not saved: the power settings are left as they are"));
    EXPECT_FALSE(DefaultsSaved());
  }
  // Every apply asked; the line came once in the run, and comes again in the next.
  const std::string line = "MachineDefaultsettings not saved: the power settings are left as they are";
  const auto count = [&] {
    const std::string log = AgentLog();
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(), 1u);
  zlv::ResetPowerSettingsState();
  zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
  EXPECT_EQ(count(), 2u);
}

TEST_F(SchemeSettings, timers_the_machine_keeps_at_never_survive_an_apply_and_a_stop) {
  // The machine's own: display, stand-by and hibernate "never", the disk
  // after 300 seconds; the agent's scheme turns the disk off after 20 minutes.
  scheme.HardDiskTimeOut = 20;
  struct Case {
    unsigned major;
    std::function<std::string()> disk;  // the disk timeout the machine holds (AC)
    std::function<std::string()> display;
  };
  const std::string guid(platform::kGuidBalancedScheme);
  const std::vector<Case> cases = {
      {10, [&] { return Values()[NewerKey(platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, true)]; },
       [&] { return Values()[NewerKey(platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, true)]; }},
      {5, [&] { return Policies()["scheme.0.SpindownTimeoutAc"]; },
       [&] { return Policies()["scheme.0.VideoTimeoutAc"]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.major);
    RemoveDefaults();
    Os(c.major);
    {
      std::uint32_t error = 0;
      auto store = platform::LoadPowerSettingsStore(error);
      ASSERT_TRUE(store);
      if (c.major >= 6) {
        for (const auto& [subgroup, setting] :
             {std::pair{platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown},
              std::pair{platform::kGuidSleepSubgroup, platform::kGuidStandbyTimeout},
              std::pair{platform::kGuidSleepSubgroup, platform::kGuidHibernateTimeout}}) {
          store->PowerWriteACValueIndex(guid, subgroup, setting, 0);
          store->PowerWriteDCValueIndex(guid, subgroup, setting, 0);
        }
        store->PowerWriteACValueIndex(guid, platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, 300);
        store->PowerWriteDCValueIndex(guid, platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, 300);
        store->PowerSetActiveScheme(guid);
      } else {
        std::uint32_t index = 0;
        platform::GlobalPowerPolicy global;
        platform::PowerPolicy policy;
        ASSERT_TRUE(store->GetActivePwrScheme(index));
        ASSERT_TRUE(store->GetCurrentPowerPolicies(global, policy));
        policy.VideoTimeoutAc = policy.VideoTimeoutDc = policy.IdleTimeoutAc = policy.IdleTimeoutDc = 0;
        policy.DozeS4TimeoutAc = policy.DozeS4TimeoutDc = 0;
        policy.SpindownTimeoutAc = policy.SpindownTimeoutDc = 300;
        ASSERT_TRUE(store->SetActivePwrScheme(index, global, policy));
      }
      store->Release();
    }
    zlv::SetActScheme(scheme, 0, zlv::kSchemeSave);  // start-up
    zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
    EXPECT_EQ(c.disk(), "1200");
    zlv::SetActScheme(scheme, 0, zlv::kSchemeRestore);  // stop
    EXPECT_EQ(c.disk(), "300");
    EXPECT_EQ(c.display(), "0");
  }
}

TEST_F(SchemeSettings, a_library_that_does_not_load_changes_nothing) {
  Os(10);
  platform::PowerFaultSwitches().loadLibrary = 1;
  zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
  EXPECT_TRUE(LogHas("ErrorN0:2\tCode:126"));
  EXPECT_TRUE(Values().empty());
  platform::PowerFaultSwitches().freeLibrary = 1;
  zlv::SetActScheme(scheme, 0, zlv::kSchemeApply);
  EXPECT_TRUE(LogHas("ErrorN0:21\tCode:"));
}

TEST_F(SchemeSettings, hibernate_time_and_after_logout_display_timeout_on_both_generations) {
  scheme.StandBytime = 30;
  scheme.Hibernatetime = 120;
  Os(10);
  zlv::Settinghibernatetime(scheme);
  zlv::MonitoroffSettingsAfterLogout(10);
  std::map<std::string, std::string> v = Values();
  EXPECT_EQ(v[NewerKey(platform::kGuidSleepSubgroup, platform::kGuidHibernateTimeout, true)], "5400");
  EXPECT_EQ(v[NewerKey(platform::kGuidSleepSubgroup, platform::kGuidStandbyTimeout, false)], "0");
  EXPECT_EQ(v[NewerKey(platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, false)], "10");

  Os(5);
  zlv::Settinghibernatetime(scheme);
  zlv::MonitoroffSettingsAfterLogout(30);
  std::map<std::string, std::string> p = Policies();
  EXPECT_EQ(p["scheme.0.DozeS4TimeoutAc"], "5400");
  EXPECT_EQ(p["scheme.0.IdleTimeoutAc"], "0");
  EXPECT_EQ(p["scheme.0.VideoTimeoutDc"], "30");

  // No hibernate time: the store is not even opened.
  scheme.Hibernatetime = 0;
  platform::PowerFaultSwitches().loadLibrary = 1;
  zlv::Settinghibernatetime(scheme);
  EXPECT_EQ(platform::PowerFaultSwitches().loadLibrary, 1);
}

TEST_F(SchemeSettings, the_screen_saver_follows_the_scheme_word) {
  scheme.Screensaver = u"YES";
  zlv::screensaver(scheme);
  scheme.Screensaver = u"no";
  zlv::screensaver(scheme);
  scheme.Screensaver = u"NA";
  zlv::screensaver(scheme);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"10/2", "11/2"}));
  EXPECT_EQ(power.Calls(), (std::vector<std::string>{"screen saver off", "screen saver on"}));

  power.screenSaverFails = true;
  scheme.Screensaver = u"yes";
  zlv::screensaver(scheme);
  EXPECT_TRUE(LogHas("ErrorNo:102\tCode:"));
}

}  // namespace
