// The console's entry point: single instance, install folder, windows,
// workers, tray, the initial load and the message loop.
#pragma once

#include <filesystem>
#include <string>

namespace zlv::console {

// The environment variable of the screenshot mode: when it names a folder the
// console starts as usual, writes a PNG of every window and page there
// ("<class>.png") once the initial load is done, and ends.
inline constexpr const char* kScreenshotVariable = "ZELVANE_CONSOLE_SCREENSHOTS";
// In the screenshot mode, the day (YYYY-MM-DD) whose savings report is shown; today when unset.
inline constexpr const char* kReportDateVariable = "ZELVANE_CONSOLE_REPORT_DATE";

inline constexpr std::u16string_view kNoInstallCaption = u"Could not read Environment variable 'ZELVANE_HOME'";
inline constexpr std::u16string_view kNoInstallText =
    u"Hint : If you have newly installed Zelvane,\n          Please restart your machine once, for ZELVANE to work.";

// Runs the console; the message loop's exit code, or 0 when the start-up
// ends early (a second start, no install folder).
int RunConsole(int argc, char** argv);

class ConsoleShell;
// Writes a PNG of every window and page of `shell` into `folder`; the number written.
int WriteScreenshots(ConsoleShell& shell, const std::filesystem::path& folder);

}  // namespace zlv::console
