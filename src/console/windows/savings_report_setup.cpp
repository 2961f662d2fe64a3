/*
 * Places the savings report and its consumption settings in the shell's frames and joins the two
 * through callbacks. After AttachSavingsReport has run, the shell's report action builds the
 * report and, unless the connection was lost, shows it and covers the main window. Opening the
 * settings disables the report frame, finishing with them enables it again, and applying them
 * rebuilds the report beneath. The report's OK, or closing its frame, hides it and returns to the
 * main window.
 */
#include "console/windows/savings_report_setup.h"

#include "console/windows/action_registry.h"
#include "console/windows/window_table.h"

namespace zlv::console {
namespace {

void Bring(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
  window->update();
}

}  // namespace

void OpenSavingsReport(ConsoleShell& shell, SavingsReportWindow& report) {
  report.SwitchReportTab(0);
  // Only a lost connection stops the opening. A day without data, or with faulty data, still shows
  // the window, and without a message box, since the boxes come from OnDateChosen.
  if (report.BuildSavingsReport() == kReportRequestFailed) return;
  Bring(shell.windows().Window(WindowId::kSavingsReport));
  shell.CoverMainWindow();
}

SavingsReportWindows AttachSavingsReport(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter,
                                         const std::filesystem::path& installFolder) {
  ConsoleWindowTable& windows = shell.windows();
  ConsoleWindow* reportFrame = windows.Window(WindowId::kSavingsReport);
  ConsoleWindow* consumptionFrame = windows.Window(WindowId::kPowerConsumption);

  PowerConsumptionContext consumptionContext;
  consumptionContext.link = &link;
  consumptionContext.prompter = &prompter;
  consumptionContext.pause = [](std::chrono::milliseconds pause) { platform::SystemClock().Sleep(pause); };
  auto* consumption = new PowerConsumptionWindow(std::move(consumptionContext), consumptionFrame->client());
  consumption->setGeometry(consumptionFrame->client()->rect());

  SavingsReportContext reportContext;
  reportContext.link = &link;
  reportContext.prompter = &prompter;
  reportContext.installFolder = installFolder;
  // Called at each build, not here, so the report uses the settings as they stand at that moment.
  // The settings window is created first because this captures its pointer.
  reportContext.inputs = [consumption] { return consumption->Inputs(); };
  auto* report = new SavingsReportWindow(std::move(reportContext), reportFrame->client(),
                                         {windows.Widget(WindowId::kReportValuesTab),
                                          windows.Widget(WindowId::kReportDetailsTab),
                                          windows.Widget(WindowId::kReportGraphTab)});
  report->setGeometry(reportFrame->client()->rect());
  // Below the pages, which sit in the same client area.
  report->lower();

  // The report window.
  reportFrame->onCommand = [report](int command) { report->OnCommand(command); };
  // Closing the frame takes the same path as OK, so the date picker is reset as well.
  reportFrame->onClose = [report] { report->OnCommand(kReportOkCommand); };
  report->onOk = [&shell, reportFrame] {
    reportFrame->hide();
    shell.ReturnToMainWindow();
  };
  report->onConnectionLost = [&shell] { shell.OnReportConnectionLost(); };
  report->onPowerConsumptionSettings = [consumption, consumptionFrame, reportFrame] {
    consumption->ShowReadOnly();
    // Makes the settings behave as a modal window: the report takes no input until onDone enables
    // its frame again.
    reportFrame->setEnabled(false);
    Bring(consumptionFrame);
  };
  shell.actions().OnTriggered(action_ids::kSavingsReport, [&shell, report] { OpenSavingsReport(shell, *report); });

  // The power consumption window.
  consumptionFrame->onClose = [consumption] { consumption->Cancel(); };
  consumption->onDone = [consumptionFrame, reportFrame] {
    consumptionFrame->hide();
    reportFrame->setEnabled(true);
    Bring(reportFrame);
  };
  consumption->onApplied = [report, reportFrame, consumptionFrame] {
    report->BuildSavingsReport();
    // The report stays disabled under the settings window.
    reportFrame->setEnabled(false);
    Bring(consumptionFrame);
  };
  consumption->onConnectionLost = [&shell] { shell.OnPowerConsumptionConnectionLost(); };
  shell.fill.powerConsumptionPage = [consumption](const PowerConsumptionTable& table) {
    consumption->FillPowerConsumptionPage(table);
  };
  shell.reset.powerConsumptionResting = [consumption] { consumption->ShowReadOnly(); };
  return {report, consumption};
}

}  // namespace zlv::console
