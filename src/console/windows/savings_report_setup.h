// The Power Savings Report and Power Consumption Settings windows put into the
// shell's frames: their clients in the frames' client areas, the report's
// pages in the shell's page widgets, their commands, the main window's report
// command, and the shell's fill, reset and connection-lost hooks.
#pragma once

#include <filesystem>

#include "console/windows/console_shell.h"
#include "console/windows/exchange_link.h"
#include "console/windows/power_consumption_window.h"
#include "console/windows/prompter.h"
#include "console/windows/savings_report_window.h"

namespace zlv::console {

struct SavingsReportWindows {
  SavingsReportWindow* report = nullptr;
  PowerConsumptionWindow* consumption = nullptr;
};

// Creates both windows' clients in `shell`'s frames and wires them; the
// widgets belong to the frames. Call once, on the user-interface thread.
SavingsReportWindows AttachSavingsReport(ConsoleShell& shell, ExchangeLink& link, Prompter& prompter,
                                         const std::filesystem::path& installFolder);

// The main window's report command: page 0, the report for the date in the
// picker, and the window shown over the disabled main window (not when the
// connection was lost).
void OpenSavingsReport(ConsoleShell& shell, SavingsReportWindow& report);

}  // namespace zlv::console
