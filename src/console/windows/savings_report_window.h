// The Power Savings Report window's client: three pages (the values, the
// details with the idle pattern, the bar graph of the day), the date picker,
// "OK". The report for a date is built when the date is chosen in the
// calendar; it asks the agent for the day's events, analyses them and shows
// the figures that the report functions compute.
#pragma once

#include <array>
#include <functional>
#include <string>

#include <QDate>
#include <QWidget>

#include "console/report/day_event_analysis.h"
#include "console/report/graph_layout.h"
#include "console/report/savings_figures.h"
#include "console/windows/exchange_link.h"
#include "console/windows/prompter.h"
#include "platform/clock.h"

class QDateEdit;
class QLabel;
class QPushButton;
class QTabBar;
class QTreeWidget;

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

inline constexpr int kReportOkCommand = 9031;
inline constexpr int kPowerConsumptionSettingsCommand = 1030;
inline constexpr int kReportHelpCommand = 1015;
inline constexpr std::u16string_view kReportHelpTopic = u"powercalculations.htm";

// The results of BuildSavingsReport.
inline constexpr int kReportNoData = 0;
inline constexpr int kReportDataError = 1;
inline constexpr int kReportShown = 2;
inline constexpr int kReportRequestFailed = 3;

// ---------------------------------------------------------------------------
// Records

// A report as the pages show it; `valid` false shows the invitation to pick a date.
struct SavingsReport {
  bool valid = false;
  std::u16string dateText;  // "March 05, 2024"
  DayEventSummary day;
  SavingsFigures figures;
  ReportLists lists;
  GraphLayout graph;
};

// What the window is given.
struct SavingsReportContext {
  ExchangeLink* link = nullptr;
  Prompter* prompter = nullptr;
  platform::Clock* clock = nullptr;  // the process's clock when null
  // The watts, system type and monitor type of the power consumption settings.
  std::function<SavingsInputs()> inputs;
  // The install folder (the help file lies under it).
  std::filesystem::path installFolder;
};

// ---------------------------------------------------------------------------
// The window

class SavingsReportWindow : public QWidget {
 public:
  // The pages are `hostPages` where given (the shell's page widgets, at their
  // place in the same parent), else pages of its own.
  explicit SavingsReportWindow(SavingsReportContext context, QWidget* parent = nullptr,
                               std::array<QWidget*, 3> hostPages = {});

  // Builds the report for the date in the picker: kReportNoData (the agent
  // has no data for it, or its reply cannot be read), kReportDataError (a
  // negative duration), kReportShown, kReportRequestFailed (the connection
  // was lost and onConnectionLost has run).
  int BuildSavingsReport();
  // The date was chosen in the calendar: builds the report and shows the
  // "No data" or "Data Error " message when it has none.
  void OnDateChosen(QDate date);
  // Shows page `index` (0 to 2) and hides the others.
  void SwitchReportTab(int index);
  // Menu items and "OK" (9031), by command id.
  void OnCommand(int command);
  // The picker back to today (when the window is closed).
  void ResetDate();

  // Fills the pages from a plain record.
  void ShowReport(const SavingsReport& report);
  const SavingsReport& report() const { return report_; }

  QDateEdit* datePicker() const { return date_; }
  QWidget* page(int index) const { return pages_[static_cast<std::size_t>(index)]; }
  int currentTab() const;
  // The lists: 0 values, 1 CO2, 2 details, 3 idle pattern, 4 states.
  QTreeWidget* list(int index) const { return lists_[static_cast<std::size_t>(index)]; }

  // OnReportConnectionLost of the shell.
  std::function<void()> onConnectionLost;
  // "OK" and the close box: the shell hides the window and returns to the main window.
  std::function<void()> onOk;
  // Command 1030: the shell shows the Power Consumption Settings window over this one.
  std::function<void()> onPowerConsumptionSettings;

 private:
  platform::LocalTime Now() const;
  void Clear(std::u16string_view dateText);

  SavingsReportContext context_;
  SavingsReport report_;
  std::u16string lastReason_;  // why the last report has no data, beyond the agent's failure
  QTabBar* tabs_ = nullptr;
  std::array<QWidget*, 3> pages_{};
  std::array<QTreeWidget*, 5> lists_{};
  QDateEdit* date_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace zlv::console
