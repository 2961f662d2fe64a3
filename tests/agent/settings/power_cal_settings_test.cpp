#include "agent/settings/power_cal_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/accounting/power_model.h"
#include "agent/base/core_state.h"
#include "agent/machine/machine_identity.h"
#include "platform/registry.h"
#include "support/replies.h"
#include "support/test_env.h"
#include "agent/app/agent_reset.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

const std::filesystem::path kDistConf = std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "dist" / "conf";

constexpr char kAuto[] = "conf/PowerCalculations/AutoPowerCalSet.xml";
constexpr char kManual[] = "conf/PowerCalculations/ManualPowerCalSet.xml";

// The thirteen children, each with its element name; numbers as texts.
struct FileRecord {
  std::string flag = "No";
  std::string monitorType = "LCD";
  std::string maxPower = "0.00";
  std::string idlePower = "0.00";
  std::string standbyPower = "0.00";
  std::string offPower = "0.00";
  std::string systemType;
  std::string processor;
  std::string manufacturer;
  std::string model;
};

std::string PowerCalFile(const FileRecord& r) {
  return "<?xml version='1.0'?>\n<PowerCalSettings>\n\t<ManualSetFlag>" + r.flag + "</ManualSetFlag>\n\t<MonitorType>" +
         r.monitorType +
         "</MonitorType>\n\t<MonitorSize>17.00</MonitorSize>\n\t<MonitorONPower>30.00</MonitorONPower>\n\t"
         "<MonitorOFFPower>1.00</MonitorOFFPower>\n\t<CPUMaxPower>" +
         r.maxPower + "</CPUMaxPower>\n\t<CPUIdlePower>" + r.idlePower + "</CPUIdlePower>\n\t<CPUStandbyPower>" +
         r.standbyPower + "</CPUStandbyPower>\n\t<CPUOffPower>" + r.offPower + "</CPUOffPower>\n\t<System_Type>" +
         r.systemType + "</System_Type>\n\t<Processor_Type>" + r.processor +
         "</Processor_Type>\n\t<System_Manufacturer>" + r.manufacturer + "</System_Manufacturer>\n\t<System_Model>" +
         r.model + "</System_Model>\n\t</PowerCalSettings>";
}

class PowerCalTest : public ::testing::Test {
 protected:
  PowerCalTest() {
    ResetAgentState();
    TheMachineDetails().Manufacturer = u"Contoso";
    TheMachineDetails().Model = u"Desk 1";
  }
  ~PowerCalTest() override { ResetAgentState(); }

  static void SetProcessorName(std::u16string_view name) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProcessorKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    ASSERT_EQ(platform::RegSetString(key, kProcessorNameValue, name), platform::kErrorSuccess);
  }

  // Child `name` of a file under the install folder, read as the console reads a reply.
  std::string FileChild(const std::string& relative, const std::string& name) const {
    XmlDoc doc;
    if (!LoadXmlFile(doc, machine_.install() / relative).parsed()) return "<missing>";
    return NodeText(doc.child("PowerCalSettings").child(name.c_str()));
  }

  TestMachine machine_;
};

// ---------------------------------------------------------------------------
// Numbers

struct FigureCase {
  const char* text;
  const char* written;
};

class FigureFormat : public PowerCalTest, public ::testing::WithParamInterface<FigureCase> {};

TEST_P(FigureFormat, a_figure_is_read_as_its_leading_decimal_number_and_written_with_two_decimals) {
  const FigureCase& c = GetParam();
  PowerCalSettings record;
  std::u16string reply;
  const std::string details = testing_support::Details(
      {{"ManualSetFlag", "No"}, {"MonitorType", "LCD"}, {"MonitorSize", c.text}, {"MonitorONPower", c.text},
       {"MonitorOFFPower", "0"}, {"CPUMaxPower", "0"}, {"CPUIdlePower", c.text}});
  ASSERT_EQ(XmlPowerParse(RequestXml("ApplyPowerConsumptionData", details), reply, record, 0, kModeRequest, {}),
            ReadOutcome::kRead);

  std::u16string data;
  ASSERT_TRUE(CreatePowerconsumtionXml(record, data, kModeRequest, {}));
  const auto view = ReadReply(data);
  ASSERT_EQ(view.details.size(), 13u);
  EXPECT_EQ(view.details[2].second, c.written) << "MonitorSize from \"" << c.text << "\"";
  EXPECT_EQ(view.details[3].second, c.written) << "MonitorONPower";
  EXPECT_EQ(view.details[6].second, c.written) << "CPUIdlePower";
}

INSTANTIATE_TEST_SUITE_P(Texts, FigureFormat,
                         ::testing::Values(FigureCase{"17", "17.00"}, FigureCase{"123.456", "123.46"},
                                           FigureCase{"junk", "0.00"}, FigureCase{"0.5", "0.50"},
                                           FigureCase{"  -2.5 W", "-2.50"}, FigureCase{"1e2", "100.00"},
                                           FigureCase{"1e", "1.00"}, FigureCase{".5", "0.50"},
                                           FigureCase{"0x10", "0.00"}, FigureCase{"nan", "0.00"},
                                           FigureCase{"inf", "0.00"}, FigureCase{"1e39", "0.00"},
                                           FigureCase{"", "0.00"}));

// ---------------------------------------------------------------------------
// Reader and writer

TEST_F(PowerCalTest, request_children_reach_only_their_positions_and_the_identity_is_taken_only_into_empty_fields) {
  PowerCalSettings record;
  record.CPUOffPower = 3.5f;
  record.System_Model = u"Desk 1";
  std::u16string reply;
  const std::string all = testing_support::Details(
      {{"a", "Yes"}, {"b", "LED"}, {"c", "19"}, {"d", "25"}, {"e", "0.4"}, {"f", "90"}, {"g", "30"}, {"h", "2"},
       {"i", "1"}, {"j", "Branded"}, {"k", "CPU X"}, {"l", "Fabrikam"}, {"m", "Other model"}, {"n", "ignored"}});
  ASSERT_EQ(XmlPowerParse(RequestXml("ApplyPowerConsumptionData", all), reply, record, 0, kModeRequest, {}),
            ReadOutcome::kRead);
  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(record.ManualSetFlag.view(), u"Yes");
  EXPECT_EQ(record.MonitorType.view(), u"LED");
  EXPECT_FLOAT_EQ(record.MonitorSize, 19.0f);
  EXPECT_FLOAT_EQ(record.CPUOffPower, 1.0f);
  EXPECT_EQ(record.System_Type.view(), u"Branded");
  EXPECT_EQ(record.Processor_Type.view(), u"CPU X");
  EXPECT_EQ(record.System_Manufacturer.view(), u"Fabrikam");
  EXPECT_EQ(record.System_Model.view(), u"Desk 1") << "a known identity is not replaced";

  PowerCalSettings partial;
  partial.CPUOffPower = 3.5f;
  ASSERT_EQ(XmlPowerParse(RequestXml("ApplyPowerConsumptionData",
                                     testing_support::Details({{"a", "No"}, {"b", "CRT"}, {"c", "15"}})),
                          reply, partial, 0, kModeRequest, {}),
            ReadOutcome::kRead);
  EXPECT_FLOAT_EQ(partial.MonitorSize, 15.0f);
  EXPECT_FLOAT_EQ(partial.CPUOffPower, 3.5f) << "a field the request does not reach keeps its value";
}

TEST_F(PowerCalTest, a_missing_file_is_answered_with_the_failure_reply_and_leaves_the_record) {
  CapturingLog log;
  PowerCalSettings record;
  record.CPUMaxPower = 80.0f;
  std::u16string reply;
  EXPECT_EQ(XmlPowerParse(u"", reply, record, 1, kModeFile, {}), ReadOutcome::kNotParsed);
  const auto view = ReadReply(reply);
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Query Message Mismatch");
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load PowerCalXml"));
  EXPECT_FLOAT_EQ(record.CPUMaxPower, 80.0f);
}

struct FileChoiceCase {
  const char16_t* flag;
  const char* file;
};

class WriterFileChoice : public PowerCalTest, public ::testing::WithParamInterface<FileChoiceCase> {};

TEST_P(WriterFileChoice, the_record_is_stored_in_the_file_its_flag_chooses_without_regard_to_case) {
  PowerCalSettings record;
  record.ManualSetFlag = GetParam().flag;
  std::u16string unused;
  ASSERT_TRUE(CreatePowerconsumtionXml(record, unused, kModeFile, {}));
  const bool manual = std::string(GetParam().file) == kManual;
  EXPECT_TRUE(machine_.InstallFileExists(GetParam().file));
  EXPECT_FALSE(machine_.InstallFileExists(manual ? kAuto : kManual));
}

INSTANTIATE_TEST_SUITE_P(Flags, WriterFileChoice,
                         ::testing::Values(FileChoiceCase{u"No", kAuto}, FileChoiceCase{u"no", kAuto},
                                           FileChoiceCase{u"NO", kAuto}, FileChoiceCase{u"", kAuto},
                                           FileChoiceCase{u"Yes", kManual}, FileChoiceCase{u"YES", kManual},
                                           FileChoiceCase{u"yes", kManual}));

TEST_F(PowerCalTest, the_shipped_files_read_without_failure_and_are_written_back_byte_for_byte) {
  for (const char* name : {"AutoPowerCalSet.xml", "ManualPowerCalSet.xml"}) {
    const std::string shipped = testing_support::ReadFileBytes(kDistConf / "PowerCalculations" / name);
    ASSERT_FALSE(shipped.empty()) << name;
    machine_.WriteInstallFile(std::string("conf/PowerCalculations/") + name, shipped);
    const bool manual = std::string(name) == "ManualPowerCalSet.xml";
    PowerCalSettings record;
    std::u16string reply;
    ASSERT_EQ(XmlPowerParse(u"", reply, record, manual ? 1 : 0, kModeFile, {}), ReadOutcome::kRead);
    EXPECT_EQ(HoldsManualFigures(record), manual) << name;
    EXPECT_EQ(record.MonitorType.view(), u"LCD");

    std::filesystem::remove(machine_.install() / "conf/PowerCalculations" / name);
    std::u16string unused;
    ASSERT_TRUE(CreatePowerconsumtionXml(record, unused, kModeFile, {}));
    EXPECT_EQ(machine_.ReadInstallFile(std::string("conf/PowerCalculations/") + name), shipped) << name;
  }
}

// ---------------------------------------------------------------------------
// Start-up refresh

struct FakeModel {
  int calls = 0;
  int lastBattery = -1;
  PowerFigureModel fn() {
    return [this](PowerCalSettings& r, int battery) {
      ++calls;
      lastBattery = battery;
      r.CPUMaxPower = 90.0f;
      r.CPUIdlePower = 40.0f;
      r.CPUStandbyPower = 3.0f;
      r.CPUOffPower = 1.5f;
      r.System_Type = u"Branded";
    };
  }
};

TEST_F(PowerCalTest, three_starts_take_the_identity_then_compute_the_figures_then_leave_the_files_alone) {
  SetProcessorName(u"Intel(R) Core(TM)2 Duo CPU E8400");
  FakeModel model;

  // First start, no files: the identity is filled, the figures stay 0.
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_EQ(model.calls, 0);
  PowerCalSettings live = LivePowerCalSettings().Get();
  EXPECT_EQ(live.Processor_Type.view(), u"Intel(R) Core(TM)2 Duo CPU E8400");
  EXPECT_EQ(live.System_Manufacturer.view(), u"Contoso");
  EXPECT_EQ(live.System_Model.view(), u"Desk 1");
  EXPECT_FLOAT_EQ(live.CPUMaxPower, 0.0f);
  EXPECT_EQ(FileChild(kAuto, "ManualSetFlag"), "No");
  EXPECT_EQ(FileChild(kManual, "ManualSetFlag"), "Yes");
  for (const char* file : {kAuto, kManual}) {
    EXPECT_EQ(FileChild(file, "CPUMaxPower"), "0.00") << file;
    EXPECT_EQ(FileChild(file, "System_Type"), "") << file;
    EXPECT_EQ(FileChild(file, "System_Model"), "Desk 1") << file;
  }

  // Second start: the same machine with zero figures; the model fills them.
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_EQ(model.calls, 1);
  EXPECT_EQ(model.lastBattery, 0);
  EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().CPUMaxPower, 90.0f);
  for (const char* file : {kAuto, kManual}) {
    EXPECT_EQ(FileChild(file, "CPUMaxPower"), "90.00") << file;
    EXPECT_EQ(FileChild(file, "CPUOffPower"), "1.50") << file;
    EXPECT_EQ(FileChild(file, "System_Type"), "Branded") << file;
  }
  EXPECT_EQ(FileChild(kAuto, "ManualSetFlag"), "No");
  EXPECT_EQ(FileChild(kManual, "ManualSetFlag"), "Yes");

  // Third start: complete figures; nothing is computed or written.
  const std::string marker = PowerCalFile({.flag = "Yes", .maxPower = "1.00"});
  machine_.WriteInstallFile(kManual, marker);
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_EQ(model.calls, 1);
  EXPECT_EQ(machine_.ReadInstallFile(kManual), marker);
  EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().CPUMaxPower, 90.0f);
}

TEST_F(PowerCalTest, figures_made_for_another_machine_are_kept_and_only_the_identity_is_refreshed) {
  SetProcessorName(u"AMD Athlon(tm) 64 X2 Dual Core");
  machine_.WriteInstallFile(kAuto, PowerCalFile({.maxPower = "120.00",
                                                 .idlePower = "45.00",
                                                 .standbyPower = "2.50",
                                                 .offPower = "1.25",
                                                 .systemType = "Branded",
                                                 .processor = "Old CPU",
                                                 .manufacturer = "OtherCo",
                                                 .model = "Model X"}));
  FakeModel model;
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_EQ(model.calls, 0);
  const PowerCalSettings live = LivePowerCalSettings().Get();
  EXPECT_EQ(live.Processor_Type.view(), u"AMD Athlon(tm) 64 X2 Dual Core");
  EXPECT_EQ(live.System_Manufacturer.view(), u"Contoso");
  EXPECT_FLOAT_EQ(live.CPUMaxPower, 120.0f);
  for (const char* file : {kAuto, kManual}) {
    EXPECT_EQ(FileChild(file, "CPUMaxPower"), "120.00") << file;
    EXPECT_EQ(FileChild(file, "System_Manufacturer"), "Contoso") << file;
  }

  const std::string written = machine_.ReadInstallFile(kAuto);
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_EQ(model.calls, 0);
  EXPECT_EQ(machine_.ReadInstallFile(kAuto), written);
}

TEST_F(PowerCalTest, a_users_figures_with_a_zero_among_them_stay_as_entered) {
  TheCoreState().PowerCalcFlag = 1;
  const std::string entered = PowerCalFile({.flag = "Yes",
                                            .maxPower = "65.00",
                                            .idlePower = "20.00",
                                            .standbyPower = "1.00",
                                            .offPower = "0.00",
                                            .processor = "CPU",
                                            .manufacturer = "CONTOSO",
                                            .model = "desk 1"});
  machine_.WriteInstallFile(kManual, entered);
  FakeModel model;
  RefreshPowerCalSettings(true, model.fn());
  EXPECT_EQ(model.calls, 0);
  const PowerCalSettings live = LivePowerCalSettings().Get();
  EXPECT_FLOAT_EQ(live.CPUMaxPower, 65.0f);
  EXPECT_FLOAT_EQ(live.CPUOffPower, 0.0f);
  EXPECT_FLOAT_EQ(live.MonitorONPower, 30.0f);
  EXPECT_EQ(machine_.ReadInstallFile(kManual), entered);
  EXPECT_FALSE(machine_.InstallFileExists(kAuto));
}

TEST_F(PowerCalTest, the_automatic_figures_of_a_portable_are_computed_with_the_battery_flag) {
  machine_.WriteInstallFile(kAuto, PowerCalFile({.processor = "CPU", .manufacturer = "Contoso", .model = "Desk 1"}));
  FakeModel model;
  RefreshPowerCalSettings(true, model.fn());
  EXPECT_EQ(model.calls, 1);
  EXPECT_EQ(model.lastBattery, 1);
}

TEST_F(PowerCalTest, an_unreadable_processor_name_leaves_the_field_and_both_files_are_still_written) {
  FakeModel model;
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_TRUE(LivePowerCalSettings().Get().Processor_Type.empty());
  EXPECT_EQ(FileChild(kAuto, "System_Manufacturer"), "Contoso");
  EXPECT_EQ(FileChild(kManual, "System_Manufacturer"), "Contoso");
}

TEST_F(PowerCalTest, the_default_model_takes_the_family_of_the_processor) {
  SetProcessorName(u"Intel(R) Core(TM)2 Duo CPU T7500");
  machine_.WriteInstallFile(kAuto, PowerCalFile({.processor = "Intel(R) Core(TM)2 Duo CPU T7500",
                                                 .manufacturer = "Contoso",
                                                 .model = "Desk 1"}));
  RefreshPowerCalSettings(true);
  const PowerCalSettings live = LivePowerCalSettings().Get();
  EXPECT_EQ(live.System_Type.view(), u"Inbuilt");
  EXPECT_FLOAT_EQ(live.CPUStandbyPower, 1.37f);
  EXPECT_FLOAT_EQ(live.MonitorONPower, 0.0f);
}

}  // namespace
