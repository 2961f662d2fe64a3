#include "console/windows/console_app.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <QApplication>
#include <QDate>
#include <QDateEdit>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSessionManager>
#include <QSocketNotifier>

#include "common/host_settings.h"
#include "common/install_path.h"
#include "console/client/agent_transport.h"
#include "console/client/numeric_locale.h"
#include "console/windows/about_box.h"
#include "console/windows/notice_link.h"
#include "console/windows/console_font.h"
#include "console/windows/exchange_gate.h"
#include "console/windows/console_shell.h"
#include "console/windows/info_window_set.h"
#include "console/windows/install_lookup.h"
#include "console/windows/job_window_set.h"
#include "console/windows/main_commands.h"
#include "console/windows/scheme_window.h"
#include "console/windows/savings_report_setup.h"
#include "console/windows/main_window.h"
#include "console/windows/single_instance.h"
#include "console/windows/timed_box.h"
#include "console/windows/update_window.h"
#include "platform/end_signal.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

// The screenshot mode's prompter: no one is there to answer, so every box is
// printed on standard error and answered with OK (or Yes).
class PrintingPrompter final : public Prompter {
 public:
  int Message(const MessageBox& box) override {
    std::fprintf(stderr, "[%s] %s\n", platform::Utf16ToUtf8(box.caption).c_str(),
                 platform::Utf16ToUtf8(box.text).c_str());
    return box.buttons == BoxButtons::kYesNo ? kIdYes : kIdOk;
  }
  std::optional<std::u16string> OpenFile(const OpenFileDialog&) override { return std::nullopt; }
  void ShowHelp(const std::filesystem::path&, std::u16string_view) override {}
};

}  // namespace

int WriteScreenshots(ConsoleShell& shell, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  int written = 0;
  for (const WindowClassEntry& windowClass : WindowClasses()) {
    QWidget* widget = shell.windows().Widget(windowClass.id);
    // A page shows as it would inside its window; a hidden window is laid out
    // for the picture as it would be when shown.
    widget->ensurePolished();
    const QPixmap picture = widget->grab();
    const std::filesystem::path file = folder / (std::string(windowClass.className) + ".png");
    if (picture.save(QString::fromStdString(file.string()), "PNG")) ++written;
  }
  return written;
}

static void WriteUpdateAndAboutScreenshots(ConsoleShell& shell, UpdateWindow& update,
                                           const std::filesystem::path& folder) {
  const auto save = [&folder](QWidget* widget, const char* name) {
    widget->ensurePolished();
    widget->grab().save(QString::fromStdString((folder / name).string()), "PNG");
  };
  QWidget* window = shell.windows().Widget(WindowId::kUpdate);
  update.firstLine()->setText(QString::fromStdU16String(std::u16string(kCheckingText)));
  update.secondLine()->clear();
  update.okButton()->hide();
  update.closeNowButton()->hide();
  update.progress()->setValue(ProgressPosition(std::chrono::milliseconds(2500)));
  update.progress()->show();
  save(window, "CheckUpdateWClass-checking.png");
  update.ShowOutcome(DecideUpdateOutcome(true, u"Success", u""));
  save(window, "CheckUpdateWClass-downloaded.png");
  AboutBox about(shell.windows().Main());
  about.Fill(shell.tables().patches);
  save(&about, "AboutDialog.png");
}

int RunConsole(int argc, char** argv) {
  QApplication application(argc, argv);
  // Before anything can be asked of the console: an end asked from outside
  // (SIGTERM, SIGHUP) waits for the message loop, which ends in order.
  const int endSignal = platform::EndSignalFd();
  bool endAsked = false;
  // Numbers keep their decimal point whatever the user's locale.
  UseCNumbers();
  application.setQuitOnLastWindowClosed(false);
  application.setFont(ArialFont(15, 400));
  const char* screenshots = std::getenv(kScreenshotVariable);
  const bool screenshotMode = screenshots != nullptr && *screenshots != '\0';
  std::unique_ptr<Prompter> prompter =
      screenshotMode ? std::make_unique<PrintingPrompter>() : CreateWidgetPrompter();

  SingleInstance instance;
  if (instance.AnotherIsRunning()) return 0;

  std::string installPath;
  if (!getenvname(installPath)) {
    prompter->Message({.text = std::u16string(kNoInstallText),
                       .caption = std::u16string(kNoInstallCaption),
                       .icon = BoxIcon::kExclamation});
    return 0;
  }
  SetInstallPath(installPath);

  AgentAddress address;
  // No port (none, or a text that is no port): the exchanges fail to connect.
  address.port = ReadRequestPort(installPath, RequestPortElement::kSecondChild).value_or(0);
  std::unique_ptr<ExchangeLink> socketLink = CreateSocketLink(address);
  // The few channels that show a message of their own when they fail.
  NoticeLink noticeLink(*socketLink, *prompter);
  // Every exchange passes the gate, which holds them while a force question is open.
  auto gate = std::make_unique<ExchangeGate>(noticeLink);
  ExchangeLink* link = gate.get();

  ConsoleShell shell({.link = link,
                      .prompter = prompter.get(),
                      .isAdministrator = platform::IsMachineAdministrator(::getuid())});
  shell.connection().port = address.port;
  JobWindowSet jobWindows(shell, *link, *prompter);
  SchemeWindow schemeWindow(shell, *link, *prompter);
  shell.actions().OnTriggered(action_ids::kPowerScheme, [&schemeWindow] { schemeWindow.Open(); });
  MainCommands commands({.shell = &shell, .gate = gate.get(), .prompter = prompter.get()});
  UpdateWindow updateWindow({.shell = &shell,
                             .link = link,
                             .prompter = prompter.get(),
                             .timedBox = [&prompter](const MessageBox& box, std::chrono::milliseconds time) {
                               return MessageBoxWithTimeout(*prompter, platform::SystemClock(), box, time);
                             }});
  AttachAboutBox(shell);
  const SavingsReportWindows report = AttachSavingsReport(shell, *link, *prompter, installPath);
  InfoWindowSet infoWindows(shell, *link, *prompter, platform::IsMachineAdministrator(::getuid()));
  instance.OnRestoreRequest([&shell] {
    ConsoleWindow* mainWindow = shell.windows().Main();
    mainWindow->showNormal();
    mainWindow->raise();
    mainWindow->activateWindow();
  });
  MainWindow mainView({.shell = &shell, .link = link, .prompter = prompter.get(), .gate = gate.get()});
  // The end of the console: the workers stop (status poll, refresh, update
  // check, progress animation), the tray icon goes, the message loop ends.
  auto end = [&shell, &application] {
    shell.StopWorkers();
    shell.tray().Remove();
    application.quit();
  };
  mainView.endConsole = end;
  updateWindow.endConsole = end;
  // The desktop session ends (its session manager, or a signal): the workers
  // stop in order, the tray icon goes, the message loop ends, as at "Close".
  const auto endOfSession = [&end, &endAsked] {
    if (endAsked) return;
    endAsked = true;
    end();
    // Also every loop a box of the load runs: they end at once.
    QCoreApplication::exit(0);
  };
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &application,
                   [endOfSession](QSessionManager&) { endOfSession(); });
  if (endSignal >= 0) {
    auto* endNotifier = new QSocketNotifier(endSignal, QSocketNotifier::Read, &application);
    QObject::connect(endNotifier, &QSocketNotifier::activated, &application, [endNotifier, endSignal, endOfSession] {
      char bytes[16];
      while (::read(endSignal, bytes, sizeof bytes) > 0) {
      }
      endNotifier->setEnabled(false);
      endOfSession();
    });
  }
  // The main window's buttons run the commands.
  mainView.commands.quickPower = [&commands](int id) { commands.QuickPower(id); };
  mainView.commands.setScheme = [&commands, &mainView] {
    commands.SetScheme(mainView.SelectedSchemeText(), mainView.schemeAtChange());
  };
  shell.StartWorkers();
  shell.AddTrayIcon();
  shell.ShowStartingLook();
  shell.connection().connected = false;
  shell.ConnectAndLoad();
  ConsoleWindow* mainWindow = shell.windows().Main();
  mainWindow->setEnabled(true);
  shell.connection().mainWindowActive = true;
  mainWindow->update();
  // An end asked during the load ended the loops the load ran in; the
  // message loop does not start.
  if (endAsked) return 0;

  if (screenshotMode) {
    std::fprintf(stderr, "console: %s\n", shell.connection().connected ? "connected" : "not connected");
    // The savings report of the day named (YYYY-MM-DD), else of today.
    if (const char* day = std::getenv(kReportDateVariable); day != nullptr && *day != '\0')
      report.report->datePicker()->setDate(QDate::fromString(QString::fromUtf8(day), Qt::ISODate));
    report.report->BuildSavingsReport();
    application.processEvents();
    // The update window with an outcome, and while it checks; the About box.
    updateWindow.ShowOutcome(DecideUpdateOutcome(true, u"Failure", u"You are already using the latest version of Zelvane."));
    // The windows that fetch when opened show the agent's data (they keep it
    // when closed again, and the main window is pictured enabled).
    for (const int opened : {action_ids::kSnooze, action_ids::kSystemSecurity}) {
      shell.actions().Trigger(opened);
      application.processEvents();
    }
    for (const WindowId opened : {WindowId::kSnooze, WindowId::kSystemSecurity})
      shell.windows().Widget(opened)->hide();
    shell.ReturnToMainWindow();
    WriteScreenshots(shell, screenshots);
    jobWindows.WriteScreenshots(screenshots);
    WriteUpdateAndAboutScreenshots(shell, updateWindow, screenshots);
    schemeWindow.WriteScreenshots(screenshots);
    end();
    return 0;
  }
  const int code = application.exec();
  shell.StopWorkers();
  return code;
}

}  // namespace zlv::console
