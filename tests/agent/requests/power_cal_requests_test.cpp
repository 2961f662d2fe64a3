/*
 * Drives the handlers that apply and report power consumption figures, and checks the three places
 * where those figures show up: the live settings, the automatic or manual file, and the active
 * scheme file. Requests are built as XML and passed straight to the handlers, with no server
 * between. Tests tell the sources apart by giving each a different CPUMaxPower, so the number that
 * comes back names its origin. Agent state is shared by the whole process and is therefore reset
 * around each test.
 */
#include "agent/requests/power_cal_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/base/core_state.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/settings_records.h"
#include "support/replies.h"
#include "support/test_env.h"
#include "agent/app/agent_reset.h"

namespace {

using namespace zlv;
using testing_support::MakeRequest;
using testing_support::ReadReply;
using testing_support::RequestXml;
using testing_support::TestMachine;

constexpr char kAuto[] = "conf/PowerCalculations/AutoPowerCalSet.xml";
constexpr char kManual[] = "conf/PowerCalculations/ManualPowerCalSet.xml";
constexpr char kActiveScheme[] = "conf/schemes/ActiveScheme.xml";

// Only the flag, the maximum power and the model vary between tests. The other values are fixed,
// and some assertions rely on them, such as the CPUIdlePower of 30.
std::u16string Apply(std::string_view flag, std::string_view maxPower, std::string_view model = "Desk 1") {
  return RequestXml("ApplyPowerConsumptionData",
                    testing_support::Details({{"ManualSetFlag", std::string(flag)},
                                              {"MonitorType", "LED"},
                                              {"MonitorSize", "21"},
                                              {"MonitorONPower", "25"},
                                              {"MonitorOFFPower", "0.5"},
                                              {"CPUMaxPower", std::string(maxPower)},
                                              {"CPUIdlePower", "30"},
                                              {"CPUStandbyPower", "2"},
                                              {"CPUOffPower", "1"},
                                              {"System_Type", "Branded"},
                                              {"Processor_Type", "CPU"},
                                              {"System_Manufacturer", "Contoso"},
                                              {"System_Model", std::string(model)}}));
}

// Holds just the flag, the monitor figures and CPUMaxPower. Keep CPUIdlePower out of it: a test
// below needs a figure that the file cannot supply.
std::string AutoFileWithMax(std::string_view maxPower) {
  return "<?xml version='1.0'?>\n<PowerCalSettings>\n\t<ManualSetFlag>No</ManualSetFlag>\n\t<MonitorType>LCD"
         "</MonitorType>\n\t<MonitorSize>17.00</MonitorSize>\n\t<MonitorONPower>20.00</MonitorONPower>\n\t"
         "<MonitorOFFPower>1.00</MonitorOFFPower>\n\t<CPUMaxPower>" +
         std::string(maxPower) + "</CPUMaxPower>\n\t</PowerCalSettings>";
}

// The reset in the constructor runs after machine_ is built, and the one in the destructor before
// machine_ is destroyed, so both happen while the test machine exists.
class PowerCalRequests : public ::testing::Test {
 protected:
  PowerCalRequests() { Reset(); }
  ~PowerCalRequests() override { Reset(); }
  static void Reset() { ResetAgentState(); }
  std::string FileChild(const std::string& relative, const std::string& name) const {
    XmlDoc doc;
    if (!LoadXmlFile(doc, machine_.install() / relative).parsed()) return "<missing>";
    // The first child is the XML declaration and its next sibling the root element, so a file
    // written without a declaration would not be read correctly here.
    return NodeText(doc.first_child().next_sibling().child(name.c_str()));
  }
  TestMachine machine_;
};

struct ApplyCase {
  const char* flag;
  int flagBefore;
  // Also the value expected in the scheme file whenever that file is written.
  int flagAfter;
  const char* storedIn;  // nullptr: no file is written
  bool activeSchemeWritten;
};

class ApplyFlags : public PowerCalRequests, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyFlags, the_flag_chooses_the_figures_in_force_and_the_file_they_are_stored_in) {
  const ApplyCase& c = GetParam();
  // The flag and the scheme must be in place before the handler runs, since the outcome depends on
  // whether the request changes the flag.
  TheCoreState().PowerCalcFlag = c.flagBefore;
  Powersettings scheme;
  scheme.PowerScheme = u"Balanced";
  Settings().ActiveScheme.Replace(scheme);

  const std::u16string reply = HandleApplyPowerConsumptionData(MakeRequest(), Apply(c.flag, "95"));

  EXPECT_EQ(ReadReply(reply).status, "Success");
  EXPECT_EQ(TheCoreState().PowerCalcFlag.load(), c.flagAfter);
  // Both files are checked each time, so storing the figures in the wrong one, or in both, fails
  // the test.
  for (const char* file : {kAuto, kManual}) {
    const bool expected = c.storedIn != nullptr && std::string(file) == c.storedIn;
    EXPECT_EQ(machine_.InstallFileExists(file), expected) << file;
  }
  if (c.storedIn != nullptr) {
    EXPECT_EQ(FileChild(c.storedIn, "CPUMaxPower"), "95.00");
    // The flag is stored as it was sent: "YES" stays in capitals and is not turned into "Yes".
    EXPECT_EQ(FileChild(c.storedIn, "ManualSetFlag"), c.flag);
    EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().CPUMaxPower, 95.0f);
  }
  // The scheme file appears only when the flag really changes. "Yes" on 0 gives 1 and writes it;
  // "YES" on 1 leaves 1 and writes nothing.
  EXPECT_EQ(machine_.InstallFileExists(kActiveScheme), c.activeSchemeWritten);
  if (c.activeSchemeWritten) {
    EXPECT_EQ(FileChild(kActiveScheme, "PowerCalcflag"), std::to_string(c.flagAfter));
    EXPECT_EQ(FileChild(kActiveScheme, "Name"), "Balanced");
    EXPECT_EQ(Settings().ActiveScheme.Get().PowerCalcflag, c.flagAfter);
  }
}

// The rows cover both flag values with and without a change, in mixed case, plus "Y", which
// matches neither word and so stores nothing.
INSTANTIATE_TEST_SUITE_P(
    Flags, ApplyFlags,
    ::testing::Values(ApplyCase{.flag = "No", .flagBefore = 0, .flagAfter = 0, .storedIn = kAuto, .activeSchemeWritten = false},
                      ApplyCase{.flag = "Yes", .flagBefore = 0, .flagAfter = 1, .storedIn = kManual, .activeSchemeWritten = true},
                      ApplyCase{.flag = "YES", .flagBefore = 1, .flagAfter = 1, .storedIn = kManual, .activeSchemeWritten = false},
                      ApplyCase{.flag = "no", .flagBefore = 1, .flagAfter = 0, .storedIn = kAuto, .activeSchemeWritten = true},
                      ApplyCase{.flag = "Y", .flagBefore = 0, .flagAfter = 0, .storedIn = nullptr, .activeSchemeWritten = false}));

TEST_F(PowerCalRequests, a_one_character_flag_is_answered_with_success_and_the_figures_are_read_back_from_the_file) {
  machine_.WriteInstallFile(kAuto, AutoFileWithMax("50.00"));
  // Kept to show afterwards that the file was read but not rewritten.
  const std::string before = machine_.ReadInstallFile(kAuto);
  const std::u16string reply = HandleApplyPowerConsumptionData(MakeRequest(), Apply("Y", "95"));
  EXPECT_EQ(ReadReply(reply).status, "Success");
  // CPUMaxPower goes from the request's 95 back to the file's 50, while figures absent from the
  // file keep what the request set.
  const PowerCalSettings live = LivePowerCalSettings().Get();
  EXPECT_FLOAT_EQ(live.CPUMaxPower, 50.0f) << "undone from the file";
  EXPECT_FLOAT_EQ(live.CPUIdlePower, 30.0f) << "the file has no such child: the request's value stays";
  EXPECT_EQ(machine_.ReadInstallFile(kAuto), before);
}

TEST_F(PowerCalRequests, a_request_that_does_not_parse_fails_and_the_figures_in_force_are_read_back) {
  machine_.WriteInstallFile(kAuto, AutoFileWithMax("50.00"));
  PowerCalSettings live;
  // Differs from the file's 50, so the final check can pass only if the file was read again.
  live.CPUMaxPower = 12.0f;
  LivePowerCalSettings().Replace(live);
  // Neither element is closed, which makes the text malformed XML.
  const auto view = ReadReply(HandleApplyPowerConsumptionData(MakeRequest(), u"<zlvp><request>"));
  EXPECT_EQ(view.status, "Failure");
  EXPECT_EQ(view.reason, "Query Message Mismatch");
  EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().CPUMaxPower, 50.0f);
}

TEST_F(PowerCalRequests, a_known_identity_is_not_changed_by_a_request) {
  PowerCalSettings live;
  // The model is what tells the two identities apart, because the request names the same
  // manufacturer.
  live.System_Model = u"Desk 1";
  live.System_Manufacturer = u"Contoso";
  LivePowerCalSettings().Replace(live);
  HandleApplyPowerConsumptionData(MakeRequest(), Apply("No", "95", "Another model"));
  EXPECT_EQ(LivePowerCalSettings().Get().System_Model.view(), u"Desk 1");
  // The stored file must agree with the live record, not with the model in the request.
  EXPECT_EQ(FileChild(kAuto, "System_Model"), "Desk 1");
}

TEST_F(PowerCalRequests, the_file_readers_answer_success_with_empty_figures_when_the_file_is_missing) {
  PowerCalSettings live;
  // A nonzero live figure shows that the 0.00 in the reply does not come from the live settings.
  live.CPUMaxPower = 77.0f;
  LivePowerCalSettings().Replace(live);
  const auto view = ReadReply(HandleGetManualPowerConsumptionData(MakeRequest(), u""));
  EXPECT_EQ(view.status, "Success");
  // Stops the test here on a wrong count, because the lines below index up to element 12.
  ASSERT_EQ(view.details.size(), 13u);
  EXPECT_EQ(view.details[0], (std::pair<std::string, std::string>{"ManualSetFlag", ""}));
  EXPECT_EQ(view.details[5], (std::pair<std::string, std::string>{"CPUMaxPower", "0.00"}));
  EXPECT_EQ(view.details[12].first, "System_Model");
  EXPECT_FLOAT_EQ(LivePowerCalSettings().Get().CPUMaxPower, 77.0f) << "the live figures are not touched";
}

TEST_F(PowerCalRequests, each_reader_answers_with_its_own_source) {
  machine_.WriteInstallFile(kAuto, AutoFileWithMax("50.00"));
  PowerCalSettings live;
  live.CPUMaxPower = 77.0f;
  LivePowerCalSettings().Replace(live);
  // Element 5 is CPUMaxPower. The file holds 50 and the live record 77, so swapped sources would
  // show at once.
  EXPECT_EQ(ReadReply(HandleGetAutoPowerConsumptionData(MakeRequest(), u"")).details[5].second, "50.00");
  EXPECT_EQ(ReadReply(HandleGetCurrentPowerConsumptionData(MakeRequest(), u"")).details[5].second, "77.00");
}

}  // namespace
