// The report and power consumption windows in the shell's frames: the main
// window's command opens the report over the disabled main window, the menu
// opens the settings over the disabled report, the shell's hooks reach them.

#include "console/windows/savings_report_setup.h"

#include <gtest/gtest.h>

#include <QDateEdit>
#include <QLineEdit>
#include <QTreeWidget>

#include "console/windows/action_registry.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

std::u16string Figures() {
  return testing::DetailsReply(
      "<ManualSetFlag>Yes</ManualSetFlag><MonitorType>LCD</MonitorType><MonitorSize>19.00</MonitorSize>"
      "<MonitorONPower>21.90</MonitorONPower><MonitorOFFPower>0.74</MonitorOFFPower><CPUMaxPower>95.00</CPUMaxPower>"
      "<CPUIdlePower>60.00</CPUIdlePower><CPUStandbyPower>3.12</CPUStandbyPower><CPUOffPower>1.00</CPUOffPower>"
      "<System_Type>others</System_Type>");
}

class ReportInShell : public ::testing::Test {
 protected:
  ReportInShell() : shell_({.link = &agent_, .prompter = &prompter_}) {
    testing::App();
    windows_ = AttachSavingsReport(shell_, agent_, prompter_, "/install");
    agent_.Always("GetZLVEvents", testing::DetailsReply("<line_1>Dstime # 2026/03/02 10:00:00</line_1>"
                                                        "<line_2>Detime # 2026/03/02 10:30:00</line_2>"));
  }
  ConsoleWindow* Frame(WindowId id) { return shell_.windows().Window(id); }

  testing::ScriptedAgent agent_;
  testing::RecordingPrompter prompter_;
  ConsoleShell shell_;
  SavingsReportWindows windows_;
};

TEST_F(ReportInShell, the_report_command_builds_the_report_and_shows_it_over_the_main_window) {
  windows_.report->datePicker()->setDate(QDate(2026, 3, 2));
  shell_.actions().Trigger(action_ids::kSavingsReport);
  EXPECT_EQ(agent_.Count("GetZLVEvents"), 1);
  EXPECT_TRUE(windows_.report->report().valid);
  EXPECT_TRUE(Frame(WindowId::kSavingsReport)->isVisible());
  EXPECT_FALSE(shell_.windows().Main()->isEnabled());
  // The shell's page widgets carry the report's lists.
  EXPECT_EQ(windows_.report->page(0), shell_.windows().Widget(WindowId::kReportValuesTab));
  EXPECT_EQ(windows_.report->list(0)->parentWidget(), shell_.windows().Widget(WindowId::kReportValuesTab));
  // "OK" hides it and gives the main window back.
  Frame(WindowId::kSavingsReport)->onClose();
  EXPECT_FALSE(Frame(WindowId::kSavingsReport)->isVisible());
  EXPECT_TRUE(shell_.windows().Main()->isEnabled());
}

TEST_F(ReportInShell, the_menu_opens_the_settings_over_the_disabled_report_and_ok_gives_it_back) {
  ASSERT_NE(Frame(WindowId::kSavingsReport)->MenuAction(kPowerConsumptionSettingsCommand), nullptr);
  Frame(WindowId::kSavingsReport)->onCommand(kPowerConsumptionSettingsCommand);
  EXPECT_TRUE(Frame(WindowId::kPowerConsumption)->isVisible());
  EXPECT_FALSE(Frame(WindowId::kSavingsReport)->isEnabled());
  windows_.consumption->Ok();
  EXPECT_FALSE(Frame(WindowId::kPowerConsumption)->isVisible());
  EXPECT_TRUE(Frame(WindowId::kSavingsReport)->isEnabled());
}

TEST_F(ReportInShell, the_initial_load_fills_the_settings_the_report_computes_with) {
  shell_.fill.powerConsumptionPage(*ParsePowerConsumptionData(Figures()));
  EXPECT_EQ(windows_.consumption->field(kMonitorOnField)->text(), QStringLiteral("21.90"));
  EXPECT_FLOAT_EQ(windows_.consumption->Inputs().watts.CpuIdle, 60.0f);
  // A failed apply goes through the shell's handler, which puts the window at rest.
  windows_.consumption->EditSettings();
  windows_.consumption->Save();
  EXPECT_FALSE(windows_.consumption->editing());
  EXPECT_EQ(prompter_.Captions(), (std::vector<std::string>{"Connection Issue"}));
}

}  // namespace
}  // namespace zlv::console
