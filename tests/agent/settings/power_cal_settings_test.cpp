/*
 * Checks the power figures of a computer: how they are read from requests and files, written back,
 * and settled when the agent starts. XmlPowerParse fills a record from thirteen children by
 * position, and CreatePowerconsumtionXml turns a record into a reply or a file.
 * RefreshPowerCalSettings reads the stored file, has a model compute figures that are missing or
 * belong to another machine, and publishes the result as the live record. An automatic and a
 * manual file exist side by side; PowerCalcFlag says which one is in force, and figures a user
 * entered are kept as they are.
 */
#include "agent/settings/power_cal_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/accounting/energy_counters.h"
#include "agent/accounting/power_model.h"
#include "agent/base/core_state.h"
#include "agent/machine/machine_identity.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/replies.h"
#include "support/test_env.h"
#include "agent/app/agent_reset.h"

namespace {

using namespace zlv;
using testing_support::CapturingLog;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

// The tests only read from here; they copy the shipped files into the install folder of a
// TestMachine before the agent code touches them.
const std::filesystem::path kDistConf = std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "dist" / "conf";

constexpr char kAuto[] = "conf/PowerCalculations/AutoPowerCalSet.xml";
constexpr char kManual[] = "conf/PowerCalculations/ManualPowerCalSet.xml";

// The thirteen children, each with its element name; numbers as texts.
struct FileRecord {
  // The defaults describe an automatic file without usable figures, so a test names just the
  // fields it depends on. The zeros matter: a zero figure makes a refresh of the automatic file
  // call the model.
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

// The texts are joined without escaping, so they must not contain XML special characters. The
// order of the children has to stay as it is because they are read by position. The monitor
// figures are fixed at 17, 30 and 1.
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
  // Manufacturer and model are set after the reset. They are the identity a refresh compares with
  // the one stored in the file, so "Contoso" and "Desk 1" decide in the tests below whether
  // figures fit.
  PowerCalTest() {
    ResetAgentState();
    TheMachineDetails().Manufacturer = u"Contoso";
    TheMachineDetails().Model = u"Desk 1";
  }
  // The body runs before the members are destroyed, so machine_ is still in place during the
  // reset.
  ~PowerCalTest() override { ResetAgentState(); }

  // The name belongs to the TestMachine in force, so call this after creating one: in the table of
  // starts, a case without a name finds none although the case before it set one. A failed ASSERT
  // ends this helper only.
  static void SetProcessorName(std::u16string_view name) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProcessorKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
    ASSERT_EQ(platform::RegSetString(key, kProcessorNameValue, name), platform::kErrorSuccess);
  }

  // Child `name` of a file under the install folder, read as the console reads a reply.
  std::string FileChild(const std::string& relative, const std::string& name) const {
    XmlDoc doc;
    // A marker of its own keeps a missing or unreadable file apart from a child that is merely
    // empty.
    if (!LoadXmlFile(doc, machine_.install() / relative).parsed()) return "<missing>";
    return NodeText(doc.child("PowerCalSettings").child(name.c_str()));
  }

  TestMachine machine_;
};

// ---------------------------------------------------------------------------
// Numbers

struct FigureCase {
  // Sent as the text of three different figures of one request.
  const char* text;
  // Expected after the text has passed through the record's float and the writer's two decimals.
  const char* written;
};

class FigureFormat : public PowerCalTest, public ::testing::WithParamInterface<FigureCase> {};

TEST_P(FigureFormat, a_figure_is_read_as_its_leading_decimal_number_and_written_with_two_decimals) {
  const FigureCase& c = GetParam();
  PowerCalSettings record;
  std::u16string reply;
  // The tested text goes to positions 3, 4 and 7, with plain values between them, so a mistake in
  // the positions shows up as well.
  const std::string details = testing_support::Details(
      {{"ManualSetFlag", "No"}, {"MonitorType", "LCD"}, {"MonitorSize", c.text}, {"MonitorONPower", c.text},
       {"MonitorOFFPower", "0"}, {"CPUMaxPower", "0"}, {"CPUIdlePower", c.text}});
  ASSERT_EQ(XmlPowerParse(RequestXml("ApplyPowerConsumptionData", details), reply, record, 0, kModeRequest, {}),
            ReadOutcome::kRead);

  std::u16string data;
  ASSERT_TRUE(CreatePowerconsumtionXml(record, data, kModeRequest, {}));
  const auto view = ReadReply(data);
  // The reply carries all thirteen children although the request had seven. The indices below
  // count from zero, so 2, 3 and 6 are positions 3, 4 and 7.
  ASSERT_EQ(view.details.size(), 13u);
  EXPECT_EQ(view.details[2].second, c.written) << "MonitorSize from \"" << c.text << "\"";
  EXPECT_EQ(view.details[3].second, c.written) << "MonitorONPower";
  EXPECT_EQ(view.details[6].second, c.written) << "CPUIdlePower";
}

// Leading blanks and trailing text are allowed, as in "  -2.5 W". In "1e" no digit follows the
// exponent sign, so just the 1 counts, and "0x10" ends at the x, which leaves 0. Words such as nan
// and inf are not numbers here, and 1e39 is beyond the range of a float, so these give 0 as well.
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
  // Only the model is known beforehand. Processor and manufacturer start empty, so the same
  // request can fill those two while its model is turned away.
  record.System_Model = u"Desk 1";
  std::u16string reply;
  // The letters mark the positions. The fourteenth child, n, lies past the last field and must be
  // ignored.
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
  // This field is position 9, while the request below ends at position 3, MonitorSize.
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
  // In file mode the fourth argument picks the file, 1 for the manual and 0 for the automatic one.
  // Neither exists here.
  EXPECT_EQ(XmlPowerParse(u"", reply, record, 1, kModeFile, {}), ReadOutcome::kNotParsed);
  const auto view = ReadReply(reply);
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Query Message Mismatch");
  EXPECT_TRUE(log.Has("ErrorNo:123\tCode:failed to load PowerCalXml"));
  // The failure reply does not touch the record, so the caller goes on with the figures it had.
  EXPECT_FLOAT_EQ(record.CPUMaxPower, 80.0f);
}

struct FileChoiceCase {
  // Put into ManualSetFlag; in file mode this field alone tells the writer where to store the
  // record.
  const char16_t* flag;
  const char* file;
};

class WriterFileChoice : public PowerCalTest, public ::testing::WithParamInterface<FileChoiceCase> {};

TEST_P(WriterFileChoice, the_record_is_stored_in_the_file_its_flag_chooses_without_regard_to_case) {
  PowerCalSettings record;
  record.ManualSetFlag = GetParam().flag;
  std::u16string unused;
  ASSERT_TRUE(CreatePowerconsumtionXml(record, unused, kModeFile, {}));
  // The conversion to std::string makes this compare the texts; two plain char pointers would be
  // compared by address.
  const bool manual = std::string(GetParam().file) == kManual;
  EXPECT_TRUE(machine_.InstallFileExists(GetParam().file));
  // The other file must not appear, as the writer stores a record in one place only.
  EXPECT_FALSE(machine_.InstallFileExists(manual ? kAuto : kManual));
}

// An empty flag counts as automatic, so a record that was never given a flag cannot land in the
// manual file.
INSTANTIATE_TEST_SUITE_P(Flags, WriterFileChoice,
                         ::testing::Values(FileChoiceCase{u"No", kAuto}, FileChoiceCase{u"no", kAuto},
                                           FileChoiceCase{u"NO", kAuto}, FileChoiceCase{u"", kAuto},
                                           FileChoiceCase{u"Yes", kManual}, FileChoiceCase{u"YES", kManual},
                                           FileChoiceCase{u"yes", kManual}));

// This ties the shipped files to the writer's exact layout. Whoever edits one has to keep the
// order, the white space and the two decimals.
TEST_F(PowerCalTest, the_shipped_files_read_without_failure_and_are_written_back_byte_for_byte) {
  for (const char* name : {"AutoPowerCalSet.xml", "ManualPowerCalSet.xml"}) {
    const std::string shipped = testing_support::ReadFileBytes(kDistConf / "PowerCalculations" / name);
    ASSERT_FALSE(shipped.empty()) << name;
    machine_.WriteInstallFile(std::string("conf/PowerCalculations/") + name, shipped);
    const bool manual = std::string(name) == "ManualPowerCalSet.xml";
    PowerCalSettings record;
    std::u16string reply;
    ASSERT_EQ(XmlPowerParse(u"", reply, record, manual ? 1 : 0, kModeFile, {}), ReadOutcome::kRead);
    // The flag inside each file has to agree with the file's name, because the writer below goes
    // by the flag.
    EXPECT_EQ(HoldsManualFigures(record), manual) << name;
    EXPECT_EQ(record.MonitorType.view(), u"LCD");

    // Without this removal the final comparison could succeed on the copy made above even if
    // nothing had been written.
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
  // -1 means not called yet, which cannot be mistaken for the battery values 0 and 1.
  int lastBattery = -1;
  // The returned function holds a pointer to this object, so the FakeModel must outlive the
  // refresh that uses it. Its figures fit two decimals, so they read back from a file unchanged,
  // and it leaves monitor and identity fields alone.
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

// The figures in force after the start, with the real family tables.
struct StartCase {
  const char* name;
  // 0 puts the automatic file in force, 1 the manual one.
  std::int32_t powerCalcFlag = 0;
  const char16_t* processorName = nullptr;  // nullptr: the registry names none
  std::string autoFile;                      // empty: the shipped file
  std::string manualFile;                    // empty: the shipped file
  // Expected
  float maxPower, idlePower, standbyPower, offPower;
  // Known families give "Branded" without a battery, and a processor that is not recognised gives
  // "Others".
  const char* systemType;
  const char16_t* processor;
  const char16_t* manufacturer;
  bool autoWritten;
};

TEST_F(PowerCalTest, figures_at_start_come_from_the_family_table_unless_they_fit_or_a_user_entered_them) {
  // Its four figures are complete and none is zero, so the foreign manufacturer and model are the
  // one reason to compute them again.
  const std::string otherMachine = PowerCalFile({.maxPower = "120.00",
                                                 .idlePower = "45.00",
                                                 .standbyPower = "2.50",
                                                 .offPower = "1.25",
                                                 .systemType = "Branded",
                                                 .processor = "Old CPU",
                                                 .manufacturer = "OtherCo",
                                                 .model = "Model X"});
  // The identity is just as foreign here, but the flag is "Yes", so the figures must stay when
  // this file is in force.
  const std::string usersFigures = PowerCalFile({.flag = "Yes",
                                                 .maxPower = "65.00",
                                                 .idlePower = "20.00",
                                                 .standbyPower = "1.00",
                                                 .offPower = "0.50",
                                                 .processor = "Old CPU",
                                                 .manufacturer = "OtherCo",
                                                 .model = "Model X"});
  // Manufacturer and model differ from the machine's in case only, which still counts as the same
  // machine. The processor differs from the one in the registry and is kept, so it plays no part
  // in whether figures fit.
  const std::string fitting = PowerCalFile({.maxPower = "99.00",
                                            .idlePower = "33.00",
                                            .standbyPower = "2.00",
                                            .offPower = "1.00",
                                            .systemType = "Branded",
                                            .processor = "Some CPU",
                                            .manufacturer = "CONTOSO",
                                            .model = "desk 1"});
  // Desktop "Core 2 Duo": 100.8 x 0.7, 47.87 x 0.8, 3.08, 1.81; "Others":
  // 209 x 0.7, 44.33 x 0.8, 1.78, 0.75.
  const std::vector<StartCase> cases = {
      {.name = "fresh_install_known_family",
       .processorName = u"Intel(R) Core(TM)2 Duo CPU E8400",
       .maxPower = 70.56f, .idlePower = 38.296f, .standbyPower = 3.08f, .offPower = 1.81f,
       .systemType = "Branded", .processor = u"Intel(R) Core(TM)2 Duo CPU E8400", .manufacturer = u"Contoso",
       .autoWritten = true},
      {.name = "fresh_install_without_a_processor_name",
       .maxPower = 146.3f, .idlePower = 35.464f, .standbyPower = 1.78f, .offPower = 0.75f,
       .systemType = "Others", .processor = u"", .manufacturer = u"Contoso", .autoWritten = true},
      {.name = "figures_of_another_machine",
       .processorName = u"Intel(R) Core(TM)2 Duo CPU E8400", .autoFile = otherMachine,
       .maxPower = 70.56f, .idlePower = 38.296f, .standbyPower = 3.08f, .offPower = 1.81f,
       .systemType = "Branded", .processor = u"Intel(R) Core(TM)2 Duo CPU E8400", .manufacturer = u"Contoso",
       .autoWritten = true},
      // The automatic figures are recomputed; the user's manual file beside them stays.
      {.name = "another_machine_with_a_users_manual_file_beside",
       .processorName = u"Intel(R) Core(TM)2 Duo CPU E8400", .autoFile = otherMachine, .manualFile = usersFigures,
       .maxPower = 70.56f, .idlePower = 38.296f, .standbyPower = 3.08f, .offPower = 1.81f,
       .systemType = "Branded", .processor = u"Intel(R) Core(TM)2 Duo CPU E8400", .manufacturer = u"Contoso",
       .autoWritten = true},
      {.name = "users_figures_for_another_machine_stay",
       .powerCalcFlag = 1, .processorName = u"Intel(R) Core(TM)2 Duo CPU E8400", .manualFile = usersFigures,
       .maxPower = 65.0f, .idlePower = 20.0f, .standbyPower = 1.0f, .offPower = 0.5f,
       .systemType = "", .processor = u"Old CPU", .manufacturer = u"OtherCo", .autoWritten = false},
      {.name = "fitting_figures_stay",
       .processorName = u"Intel(R) Core(TM)2 Duo CPU E8400", .autoFile = fitting,
       .maxPower = 99.0f, .idlePower = 33.0f, .standbyPower = 2.0f, .offPower = 1.0f,
       .systemType = "Branded", .processor = u"Some CPU", .manufacturer = u"CONTOSO", .autoWritten = false},
  };
  // The shipped files stand for a fresh install: a case that names no file of its own starts from
  // them.
  const std::string shippedAuto = testing_support::ReadFileBytes(kDistConf / "PowerCalculations/AutoPowerCalSet.xml");
  const std::string shippedManual =
      testing_support::ReadFileBytes(kDistConf / "PowerCalculations/ManualPowerCalSet.xml");
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case hides the fixture's own, so files and the processor name from
    // one case do not reach the next.
    TestMachine machine;
    // This comes before the flag is set, so the case starts from a clean core state. The identity
    // set by the fixture has to outlast it, since the cases expect Contoso.
    ResetCoreState();
    TheCoreState().PowerCalcFlag = c.powerCalcFlag;
    if (c.processorName != nullptr) SetProcessorName(c.processorName);
    const std::string autoBefore = c.autoFile.empty() ? shippedAuto : c.autoFile;
    const std::string manualBefore = c.manualFile.empty() ? shippedManual : c.manualFile;
    machine.WriteInstallFile(kAuto, autoBefore);
    machine.WriteInstallFile(kManual, manualBefore);

    // Without a second argument the real family tables are used; false says that the machine has
    // no battery.
    RefreshPowerCalSettings(false);

    const PowerCalSettings live = LivePowerCalSettings().Get();
    // The live record keeps the figures as computed, before any rounding to two decimals, which
    // allows the narrow tolerance.
    EXPECT_NEAR(live.CPUMaxPower, c.maxPower, 1e-3);
    EXPECT_NEAR(live.CPUIdlePower, c.idlePower, 1e-3);
    EXPECT_NEAR(live.CPUStandbyPower, c.standbyPower, 1e-3);
    EXPECT_NEAR(live.CPUOffPower, c.offPower, 1e-3);
    EXPECT_EQ(platform::Utf16ToUtf8(live.System_Type.view()), c.systemType);
    EXPECT_EQ(live.Processor_Type.view(), c.processor);
    EXPECT_EQ(live.System_Manufacturer.view(), c.manufacturer);
    // Whatever a user entered in the manual file is never replaced.
    EXPECT_EQ(machine.ReadInstallFile(kManual), manualBefore);
    // Figures that fit, or a manual file in force, leave the automatic file alone down to the last
    // byte.
    if (!c.autoWritten) {
      EXPECT_EQ(machine.ReadInstallFile(kAuto), autoBefore);
      continue;
    }
    // The next start reads what this one wrote: the figures with two decimals.
    PowerCalSettings reread;
    std::u16string reply;
    ASSERT_EQ(XmlPowerParse(u"", reply, reread, 0, kModeFile, {}), ReadOutcome::kRead);
    EXPECT_EQ(platform::Utf16ToUtf8(reread.ManualSetFlag.view()), "No");
    // The file holds two decimals: 38.296 is stored as 38.30, which is off by 0.004. Rounding can
    // cost up to 0.005, hence the wider tolerance.
    EXPECT_NEAR(reread.CPUMaxPower, c.maxPower, 0.006);
    EXPECT_NEAR(reread.CPUIdlePower, c.idlePower, 0.006);
    EXPECT_EQ(reread.System_Model.view(), u"Desk 1");
    EXPECT_EQ(platform::Utf16ToUtf8(reread.System_Type.view()), c.systemType);
  }
}

// Joins the refresh to the energy accounting: if the start left the figures at zero, the samples
// would have nothing to book.
TEST_F(PowerCalTest, a_fresh_install_books_energy_from_its_first_sample_pair) {
  for (const char* name : {"AutoPowerCalSet.xml", "ManualPowerCalSet.xml"})
    machine_.WriteInstallFile(std::string("conf/PowerCalculations/") + name,
                              testing_support::ReadFileBytes(kDistConf / "PowerCalculations" / name));
  // The name must be in the registry before the refresh, which picks the family by it.
  SetProcessorName(u"Intel(R) Core(TM)2 Duo CPU E8400");
  RefreshPowerCalSettings(false);

  ResetEnergyState();
  ThePowerModelHooks().ProcessorLoad = [] { return 50; };
  // The clock runs at half speed. With a load of 50 the expected draw is a quarter of the way from
  // idle to maximum: 38.296 + 0.25 x 32.264 = 46.362 W. At full clock the same load would take
  // 54.428 W, and the difference is the 8.066 W saved.
  ThePowerModelHooks().ClockSpeed = [](int& maximum, int& current) {
    maximum = 3000;
    current = 1500;
  };
  // One interval needs two samples, so the counters are looked at after the second call.
  RunEnergySampling();
  RunEnergySampling();
  const EnergyCounters counters = TheEnergyState().Counters.Get();
  // The counters were copied just before, so clearing the shared hooks and the energy state does
  // not affect the checks.
  ResetPowerModelHooks();
  ResetEnergyState();
  // Idle 38.296 W, maximum 70.56 W: 46.362 W drawn and 8.066 W saved, for ten minutes.
  EXPECT_NEAR(counters.DayConsumed, 0.0077285, 1e-6);
  // 8.066 x 0.1667 / 1000 gives 0.0013446, and 46.362 x 0.1667 / 1000 gives the 0.0077285 above.
  // The expected values take ten minutes as 0.1667 hours; an exact sixth would give 0.0077270 and
  // miss the tolerance of 1e-6.
  EXPECT_NEAR(counters.DaySaved, 0.0013446, 1e-6);
}

TEST_F(PowerCalTest, the_first_start_computes_the_figures_once_and_the_second_leaves_the_files_alone) {
  SetProcessorName(u"Intel(R) Core(TM)2 Duo CPU E8400");
  FakeModel model;

  // No files at all: both are created, the manual one with "Yes".
  RefreshPowerCalSettings(false, model.fn());
  // One computation serves both files.
  EXPECT_EQ(model.calls, 1);
  EXPECT_EQ(model.lastBattery, 0);
  EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().CPUMaxPower, 90.0f);
  // The figures come from the model, the processor name from the registry and the model name from
  // the machine's identity. Both files get the same values and are told apart by the flag.
  for (const char* file : {kAuto, kManual}) {
    EXPECT_EQ(FileChild(file, "CPUMaxPower"), "90.00") << file;
    EXPECT_EQ(FileChild(file, "CPUOffPower"), "1.50") << file;
    EXPECT_EQ(FileChild(file, "System_Type"), "Branded") << file;
    EXPECT_EQ(FileChild(file, "Processor_Type"), "Intel(R) Core(TM)2 Duo CPU E8400") << file;
    EXPECT_EQ(FileChild(file, "System_Model"), "Desk 1") << file;
  }
  EXPECT_EQ(FileChild(kAuto, "ManualSetFlag"), "No");
  EXPECT_EQ(FileChild(kManual, "ManualSetFlag"), "Yes");

  // Second start: the figures fit the machine; nothing is computed or written.
  const std::string written = machine_.ReadInstallFile(kAuto);
  // A maximum of 1.00 would give away a second start that took its live figures from the manual
  // file, and the marker would be gone if that file were written again.
  const std::string marker = PowerCalFile({.flag = "Yes", .maxPower = "1.00"});
  machine_.WriteInstallFile(kManual, marker);
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_EQ(model.calls, 1);
  EXPECT_EQ(machine_.ReadInstallFile(kAuto), written);
  EXPECT_EQ(machine_.ReadInstallFile(kManual), marker);
  EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().CPUMaxPower, 90.0f);
}

TEST_F(PowerCalTest, a_missing_figure_on_the_same_machine_is_computed) {
  // The identity matches and three figures are present, so the single zero in CPUStandbyPower is
  // what calls for the model.
  machine_.WriteInstallFile(kAuto, PowerCalFile({.maxPower = "99.00",
                                                 .idlePower = "33.00",
                                                 .standbyPower = "0.00",
                                                 .offPower = "1.00",
                                                 .processor = "CPU",
                                                 .manufacturer = "Contoso",
                                                 .model = "Desk 1"}));
  FakeModel model;
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_EQ(model.calls, 1);
  // The 0.00 of the file has been replaced by the figure of the model.
  EXPECT_EQ(FileChild(kAuto, "CPUStandbyPower"), "3.00");
  // The identity of the same machine is kept as the file names it.
  EXPECT_EQ(FileChild(kAuto, "Processor_Type"), "CPU");
}

TEST_F(PowerCalTest, a_users_figures_with_a_zero_among_them_stay_as_entered) {
  // Puts the manual file in force. There a zero is taken as the user's own entry and, unlike in
  // the automatic file, does not lead to a computation.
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
  // Even the battery flag does not bring the model in while the user's figures are in force.
  RefreshPowerCalSettings(true, model.fn());
  EXPECT_EQ(model.calls, 0);
  const PowerCalSettings live = LivePowerCalSettings().Get();
  EXPECT_FLOAT_EQ(live.CPUMaxPower, 65.0f);
  EXPECT_FLOAT_EQ(live.CPUOffPower, 0.0f);
  // The monitor figures come from the file as well and are not cleared, although the machine is
  // said to have a battery.
  EXPECT_FLOAT_EQ(live.MonitorONPower, 30.0f);
  EXPECT_EQ(machine_.ReadInstallFile(kManual), entered);
  // The refresh does not create the missing automatic file while the manual one is in force.
  EXPECT_FALSE(machine_.InstallFileExists(kAuto));
}

TEST_F(PowerCalTest, the_automatic_figures_of_a_portable_are_computed_with_the_battery_flag) {
  // The identity fits, and the four figures keep their default of 0.00, so the model has to run.
  machine_.WriteInstallFile(kAuto, PowerCalFile({.processor = "CPU", .manufacturer = "Contoso", .model = "Desk 1"}));
  FakeModel model;
  RefreshPowerCalSettings(true, model.fn());
  EXPECT_EQ(model.calls, 1);
  // The true of the refresh reaches the model as 1; the first start above, without a battery,
  // passed 0.
  EXPECT_EQ(model.lastBattery, 1);
}

TEST_F(PowerCalTest, an_unreadable_processor_name_leaves_the_field_and_the_figures_are_still_computed) {
  FakeModel model;
  // No processor name was set and there are no files. The empty name must not stop the computation
  // or the writing of both files.
  RefreshPowerCalSettings(false, model.fn());
  EXPECT_TRUE(LivePowerCalSettings().Get().Processor_Type.empty());
  EXPECT_EQ(model.calls, 1);
  EXPECT_EQ(FileChild(kAuto, "System_Manufacturer"), "Contoso");
  EXPECT_EQ(FileChild(kManual, "System_Manufacturer"), "Contoso");
}

TEST_F(PowerCalTest, the_default_model_takes_the_family_of_the_processor) {
  SetProcessorName(u"Intel(R) Core(TM)2 Duo CPU T7500");
  // Identity and processor agree with the machine, so the zero figures alone cause the
  // computation.
  machine_.WriteInstallFile(kAuto, PowerCalFile({.processor = "Intel(R) Core(TM)2 Duo CPU T7500",
                                                 .manufacturer = "Contoso",
                                                 .model = "Desk 1"}));
  // No model is passed, so the real tables are used, this time with the battery flag.
  RefreshPowerCalSettings(true);
  const PowerCalSettings live = LivePowerCalSettings().Get();
  // With a battery the type becomes "Inbuilt", where the same family on a desktop gives "Branded".
  EXPECT_EQ(live.System_Type.view(), u"Inbuilt");
  // The portable table differs from the desktop one, which has 3.08 as the standby figure of this
  // family.
  EXPECT_FLOAT_EQ(live.CPUStandbyPower, 1.37f);
  // The file says 30.00, so the 0 comes from the refresh: the figures computed for a portable book
  // no separate power for a monitor.
  EXPECT_FLOAT_EQ(live.MonitorONPower, 0.0f);
}

}  // namespace
