// Pictures of the main window in states the agent of a screenshot run does
// not show by itself: paused for two hours, on battery at 64 and at 19
// percent, and disconnected (the load's first request failed). The console
// loads from the real agent (ZELVANE_HOME names its install, whose
// hconfig.xml gives the port); only the pause state or the battery reply is
// replaced by a fixed reply, or the system details fail. Used by
// scripts/screenshots:
//
//   main_window_shots <folder>
//
// writes ZLVConsoleMainWClass-paused.png, -battery.png, -battery-low.png and
// -disconnected.png, and the tray menu while paused, ZLVConsoleTrayMenu-paused.png.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include <QApplication>
#include <QMenu>
#include <QPixmap>

#include "common/host_settings.h"
#include "console/client/agent_transport.h"
#include "console/client/numeric_locale.h"
#include "console/windows/console_font.h"
#include "console/windows/console_shell.h"
#include "console/windows/exchange_link.h"
#include "console/windows/main_window.h"
#include "platform/text.h"

namespace {

using namespace zlv::console;

std::u16string Reply(const std::string& body) {
  return platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>1</MessageId>"
                               "<status>Success</status>" +
                               body + "</response></zlvp>");
}

std::u16string BatteryReply(const std::string& life, const std::string& charge) {
  return Reply("<details><PowerMode>On DC</PowerMode><BatteryLife>" + life +
               "</BatteryLife><BatteryRemainingLifeTime>2:10:00</BatteryRemainingLifeTime>"
               "<StandByButton>YES</StandByButton><HibernateButton>YES</HibernateButton>"
               "<SystemBatteriesPresent>YES</SystemBatteriesPresent><ChargeStatus>" +
               charge + "</ChargeStatus></details>");
}

// Fixed outcomes by operation: a reply, or none for a failed exchange.
using FixedReplies = std::map<std::string, std::optional<std::u16string>>;

// The agent's link with some operations answered by fixed outcomes.
class OverridingLink final : public ExchangeLink {
 public:
  OverridingLink(ExchangeLink& agent, FixedReplies fixed) : agent_(agent), fixed_(std::move(fixed)) {}
  ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) override {
    const std::string text = platform::Utf16ToUtf8(request);
    for (const auto& [operation, reply] : fixed_) {
      if (text.find("<operation>" + operation + "</operation>") == std::string::npos) continue;
      if (!reply) return {ExchangeStatus::kConnectFailed, {}};
      return {ExchangeStatus::kSuccess, *reply};
    }
    return agent_.Exchange(channel, request, wakeFd);
  }

 private:
  ExchangeLink& agent_;
  FixedReplies fixed_;
};

class PrintingPrompter final : public Prompter {
 public:
  int Message(const MessageBox& box) override {
    std::fprintf(stderr, "[%s] %s\n", platform::Utf16ToUtf8(box.caption).c_str(),
                 platform::Utf16ToUtf8(box.text).c_str());
    return kIdOk;
  }
  std::optional<std::u16string> OpenFile(const OpenFileDialog&) override { return std::nullopt; }
  void ShowHelp(const std::filesystem::path&, std::u16string_view) override {}
};

// Also pictures the tray menu into `trayMenuFile` when one is named.
bool Shoot(ExchangeLink& agent, FixedReplies fixed, const std::filesystem::path& file, bool connected = true,
           const std::filesystem::path& trayMenuFile = {}) {
  OverridingLink link(agent, std::move(fixed));
  PrintingPrompter prompter;
  ConsoleShell shell({.link = &link, .prompter = &prompter});
  MainWindow view({.shell = &shell, .link = &link, .prompter = &prompter});
  shell.ShowStartingLook();
  shell.ConnectAndLoad();
  if (shell.connection().connected != connected) {
    std::fprintf(stderr, "main_window_shots: the load did not end as expected for %s\n", file.string().c_str());
    return false;
  }
  // As the console does after its load, connected or not.
  ConsoleWindow* window = shell.windows().Main();
  window->setEnabled(true);
  shell.connection().mainWindowActive = true;
  view.UpdateView();
  QApplication::processEvents();
  window->ensurePolished();
  bool saved = window->grab().save(QString::fromStdString(file.string()), "PNG");
  if (!trayMenuFile.empty()) {
    QMenu* menu = shell.trayMenu();
    menu->ensurePolished();
    menu->adjustSize();
    saved = menu->grab().save(QString::fromStdString(trayMenuFile.string()), "PNG") && saved;
  }
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: main_window_shots <folder>\n");
    return 2;
  }
  QApplication application(argc, argv);
  UseCNumbers();
  application.setFont(ArialFont(15, 400));
  const char* home = std::getenv("ZELVANE_HOME");
  if (home == nullptr) {
    std::fprintf(stderr, "main_window_shots: ZELVANE_HOME is not set\n");
    return 2;
  }
  AgentAddress address;
  address.port = zlv::ReadRequestPort(home, zlv::RequestPortElement::kSecondChild).value_or(0);
  std::unique_ptr<ExchangeLink> agent = CreateSocketLink(address);
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  bool ok = Shoot(*agent, {{"PauseStatus", Reply("<Pausestatus>2</Pausestatus>")}},
                  folder / "ZLVConsoleMainWClass-paused.png", true, folder / "ZLVConsoleTrayMenu-paused.png");
  ok = Shoot(*agent, {{"GetBatteryInfo", BatteryReply("64 %", "High")}}, folder / "ZLVConsoleMainWClass-battery.png") &&
       ok;
  ok = Shoot(*agent, {{"GetBatteryInfo", BatteryReply("19 %", "Low")}},
             folder / "ZLVConsoleMainWClass-battery-low.png") &&
       ok;
  ok = Shoot(*agent, {{"GetSystemDetails", std::nullopt}}, folder / "ZLVConsoleMainWClass-disconnected.png", false) &&
       ok;
  return ok ? 0 : 1;
}
