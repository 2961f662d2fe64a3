/*
 * Drives a real PowerConsumptionWindow against a scripted agent and a prompter that records boxes
 * instead of showing them. A test parses an agent reply into the page, usually switches to edit
 * mode, then saves, cancels or clicks a radio button. The results are read from the widgets, the
 * names of the requests sent, the recorded boxes and the callback counters. Replies must be queued
 * before the action that asks for them, because a request without one counts as a lost connection.
 */
#include "console/windows/power_consumption_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <string>

#include "console/windows/shell_fixture.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

using testing::App;
using testing::DetailsReply;
using testing::RecordingPrompter;
using testing::ResponseReply;
using testing::ScriptedAgent;

// Command ids under which button() finds the window's push buttons; they have to match the ids the
// window gives them.
constexpr int kEditSettings = 1031, kSave = 1032, kCancel = 1033, kOk = 1034;

// Builds a details reply in which the monitor part varies and the CPU part is fixed at 95.00,
// 60.00, 3.12 and 1.00, so a test that edits a CPU field knows what a later fetch puts back.
// Arguments go into the XML unescaped and must hold no markup characters.
std::u16string Figures(const std::string& flag, const std::string& type, const std::string& size,
                       const std::string& on, const std::string& off, const std::string& systemType) {
  return DetailsReply("<ManualSetFlag>" + flag + "</ManualSetFlag><MonitorType>" + type + "</MonitorType><MonitorSize>" +
                      size + "</MonitorSize><MonitorONPower>" + on + "</MonitorONPower><MonitorOFFPower>" + off +
                      "</MonitorOFFPower><CPUMaxPower>95.00</CPUMaxPower><CPUIdlePower>60.00</CPUIdlePower>"
                      "<CPUStandbyPower>3.12</CPUStandbyPower><CPUOffPower>1.00</CPUOffPower><System_Type>" +
                      systemType +
                      "</System_Type><Processor_Type>Core</Processor_Type><System_Manufacturer>Maker"
                      "</System_Manufacturer><System_Model>Model</System_Model>");
}
// A reply with a status and no details, as an apply gets; the test chooses the status, which
// decides whether the window takes the save as applied.
std::u16string Status(const std::string& status) {
  return platform::Utf8ToUtf16("<zlvp><response><MessageId>m</MessageId><status>" + status +
                               "</status><reason>r</reason></response></zlvp>");
}

// The window keeps pointers to the agent and the prompter, so both are declared before window_ and
// are destroyed after it.
class ConsumptionWindow : public ::testing::Test {
 protected:
  ConsumptionWindow() {
    // Qt needs its application object before the first widget, so this comes before the window is
    // made.
    App();
    PowerConsumptionContext context;
    context.link = &agent_;
    context.prompter = &prompter_;
    // Adds up the requested pauses instead of sleeping, which keeps the tests fast and lets them
    // check the length asked for.
    context.pause = [this](std::chrono::milliseconds d) { paused_ += d; };
    window_ = std::make_unique<PowerConsumptionWindow>(std::move(context));
    window_->resize(494, 480);
    window_->onConnectionLost = [this] { ++lost_; };
    window_->onDone = [this] { ++done_; };
    window_->onApplied = [this] { ++applied_; };
  }
  // The parse result is dereferenced without a check, so the reply passed in must be one that
  // parses.
  void Fill(std::u16string reply) { window_->FillPowerConsumptionPage(*ParsePowerConsumptionData(reply)); }
  QString Field(WattsField f) const { return window_->field(f)->text(); }

  ScriptedAgent agent_;
  RecordingPrompter prompter_;
  std::unique_ptr<PowerConsumptionWindow> window_;
  std::chrono::milliseconds paused_{0};
  int lost_ = 0, done_ = 0, applied_ = 0;
};

TEST_F(ConsumptionWindow, opens_read_only_with_the_received_figures) {
  // A CRT of 19.00 with both monitor figures at 0.00 is not shown as received: the page falls back
  // to LCD, 17.00 and 21.23 watts, while the CPU figures stay those of the reply.
  Fill(Figures("Yes", "CRT", "19.00", "0.00", "0.00", "others"));
  EXPECT_EQ(window_->typeList()->currentText(), QStringLiteral("LCD"));
  EXPECT_EQ(window_->sizeList()->currentText(), QStringLiteral("17.00"));
  EXPECT_EQ(Field(kMonitorOnField), QStringLiteral("21.23"));
  EXPECT_EQ(Field(kCpuStandbyField), QStringLiteral("3.12"));
  EXPECT_TRUE(window_->manualButton()->isChecked());
  EXPECT_FALSE(window_->field(kCpuMaxField)->isEnabled());
  EXPECT_FALSE(window_->button(kEditSettings)->isHidden());
  EXPECT_TRUE(window_->button(kSave)->isHidden());
  // Inputs() must agree with what the page shows, so it gives the fallback monitor and not the CRT
  // of the reply.
  const SavingsInputs inputs = window_->Inputs();
  EXPECT_FLOAT_EQ(inputs.watts.MonOn, 21.23f);
  EXPECT_FLOAT_EQ(inputs.watts.CpuMax, 95.0f);
  EXPECT_EQ(inputs.monitorType, u"LCD");
}

TEST_F(ConsumptionWindow, automatic_figures_of_an_inbuilt_monitor_hide_the_monitor_and_show_the_note) {
  Fill(Figures("No", "LCD", "15.60", "14.10", "0.45", "Inbuilt"));
  EXPECT_TRUE(window_->monitorGroup()->isHidden());
  EXPECT_FALSE(window_->inbuiltNote()->isHidden());
  EXPECT_EQ(window_->inbuiltNote()->text(), QStringLiteral("Monitor Power Consumption included in CPU Power Values ."));
  // Under automatic figures, edit mode opens the choice between automatic and manual but leaves
  // the CPU fields locked and the monitor group hidden.
  window_->EditSettings();
  EXPECT_TRUE(window_->monitorGroup()->isHidden());
  EXPECT_FALSE(window_->field(kCpuMaxField)->isEnabled());
  EXPECT_TRUE(window_->autoButton()->isEnabled());
  EXPECT_FALSE(window_->button(kSave)->isHidden());
  EXPECT_TRUE(window_->button(kOk)->isHidden());
}

TEST_F(ConsumptionWindow, a_typed_letter_or_a_long_number_empties_the_field_after_a_message) {
  Fill(Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->show();
  // The fields are disabled outside edit mode, and a disabled widget takes no typed keys.
  window_->EditSettings();
  QLineEdit* on = window_->field(kMonitorOnField);
  on->clear();
  QTest::keyClicks(on, "2x");
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text, kInvalidDecimalText);
  EXPECT_EQ(prompter_.boxes[0].caption, u"Invalid Input");
  EXPECT_TRUE(on->text().isEmpty());
  // The field ends empty after just one more box, so it is the fourth digit that is refused: had
  // "123" been refused, the "4" would have been left in the field.
  QTest::keyClicks(on, "1234");
  ASSERT_EQ(prompter_.boxes.size(), 2u);
  EXPECT_EQ(prompter_.boxes[1].text, kTooHighText);
  EXPECT_TRUE(on->text().isEmpty());
  // Six characters pass, so the limit is on the size of the number and not on the length of the
  // text.
  QTest::keyClicks(on, "999.99");
  EXPECT_EQ(prompter_.boxes.size(), 2u);
  EXPECT_EQ(on->text(), QStringLiteral("999.99"));
}

TEST_F(ConsumptionWindow, choosing_a_type_takes_its_first_size_and_figures) {
  Fill(Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->EditSettings();
  // Picking the type alone must move the size list to the first CRT size, 15.00, and replace the
  // received 21.23 and 0.49 with 65.20 and 4.20.
  window_->typeList()->setCurrentText(QStringLiteral("CRT"));
  EXPECT_EQ(window_->sizeList()->currentText(), QStringLiteral("15.00"));
  EXPECT_EQ(Field(kMonitorOnField), QStringLiteral("65.20"));
  EXPECT_EQ(Field(kMonitorOffField), QStringLiteral("4.20"));
}

TEST_F(ConsumptionWindow, a_save_sends_the_figures_and_fetches_them_again) {
  Fill(Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->EditSettings();
  window_->field(kCpuMaxField)->setText(QStringLiteral("100"));
  agent_.Queue("ApplyPowerConsumptionData", Status("Success"));
  // This reply still says 95.00 although 100 was typed, which lets the last check tell a refilled
  // field from one that kept the typed text.
  agent_.Queue("GetManualPowerConsumptionData", Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->Save();
  EXPECT_EQ(agent_.Asked(), (std::vector<std::string>{"ApplyPowerConsumptionData", "GetManualPowerConsumptionData"}));
  EXPECT_TRUE(prompter_.boxes.empty());
  // The sum equals a single pause, so the save waits exactly once.
  EXPECT_EQ(paused_, kAfterSavePause);
  EXPECT_EQ(applied_, 1);
  EXPECT_TRUE(window_->button(kSave)->isHidden());
  EXPECT_FALSE(window_->field(kCpuMaxField)->isEnabled());
  EXPECT_EQ(Field(kCpuMaxField), QStringLiteral("95.00"));  // as the agent holds it
}

TEST_F(ConsumptionWindow, a_save_not_applied_says_so_and_shows_the_agents_figures) {
  Fill(Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->EditSettings();
  window_->field(kMonitorOnField)->setText(QStringLiteral("30"));
  agent_.Queue("ApplyPowerConsumptionData", Status("Failure"));
  // The fetch follows a failed apply as well; it overwrites the typed 30 with the agent's 21.23,
  // so the page does not go on showing a figure the agent never took.
  agent_.Queue("GetManualPowerConsumptionData", Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->Save();
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text, u"Unable to Set");
  EXPECT_EQ(prompter_.boxes[0].caption, u"Error");
  EXPECT_EQ(agent_.Count("GetManualPowerConsumptionData"), 1);
  EXPECT_EQ(Field(kMonitorOnField), QStringLiteral("21.23"));
  EXPECT_EQ(applied_, 0);
  EXPECT_FALSE(window_->button(kEditSettings)->isHidden());
}

TEST_F(ConsumptionWindow, a_refused_save_sends_nothing) {
  Fill(Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->EditSettings();
  // Maximum 60 against idle 100 breaks the rule that the maximum may not be below idle. Save()
  // checks this before it sends anything and stays in edit mode, so the user can correct the
  // figures.
  window_->field(kCpuMaxField)->setText(QStringLiteral("60"));
  window_->field(kCpuIdleField)->setText(QStringLiteral("100"));
  window_->Save();
  EXPECT_TRUE(agent_.Asked().empty());
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_TRUE(prompter_.boxes[0].text.starts_with(u"Power consumption value for CPU MAX cannot be less"));
  EXPECT_FALSE(window_->button(kSave)->isHidden());
}

TEST_F(ConsumptionWindow, a_lost_connection_on_cancel_or_apply_goes_to_the_handler) {
  Fill(Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->EditSettings();
  window_->Save();  // no answer to the apply
  EXPECT_EQ(lost_, 1);
  window_->EditSettings();
  window_->Cancel();  // no answer to the fetch
  EXPECT_EQ(lost_, 2);
  // Cancel() fetches the agent's figures first and reports done only when they arrive; the failed
  // fetch above raised lost_ instead.
  EXPECT_EQ(done_, 0);
  agent_.Queue("GetManualPowerConsumptionData", Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->EditSettings();
  window_->Cancel();
  EXPECT_EQ(done_, 1);
  EXPECT_TRUE(window_->button(kCancel)->isHidden());
}

TEST_F(ConsumptionWindow, the_radio_buttons_fetch_their_figures) {
  Fill(Figures("Yes", "LCD", "17.00", "21.23", "0.49", "others"));
  window_->EditSettings();
  agent_.Queue("GetAutoPowerConsumptionData", Figures("No", "LED", "24.00", "50.00", "5.00", "others"));
  window_->autoButton()->click();
  EXPECT_EQ(agent_.Asked(), (std::vector<std::string>{"GetAutoPowerConsumptionData"}));
  // The reply says 50.00, yet the field shows 18.9: with automatic figures the window does not
  // take the monitor watts from the agent. The type list stays open, but the watts fields are
  // locked.
  EXPECT_EQ(Field(kMonitorOnField), QStringLiteral("18.9"));
  EXPECT_FALSE(window_->field(kMonitorOnField)->isEnabled());
  EXPECT_FALSE(window_->field(kCpuIdleField)->isEnabled());
  EXPECT_TRUE(window_->typeList()->isEnabled());
  agent_.Queue("GetManualPowerConsumptionData", Figures("Yes", "CRT", "19.00", "80.00", "2.00", "others"));
  window_->manualButton()->click();
  // Manual figures that are not zero are taken as received, here 80.00 for a CRT of 19.00.
  EXPECT_EQ(Field(kMonitorOnField), QStringLiteral("80.00"));
  EXPECT_TRUE(window_->field(kMonitorOnField)->isEnabled());
  EXPECT_TRUE(window_->field(kCpuIdleField)->isEnabled());
  window_->autoButton()->click();  // no answer
  EXPECT_EQ(lost_, 1);
}

}  // namespace
}  // namespace zlv::console
