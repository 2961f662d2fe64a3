// The console's session with the agent: the reachability check and the
// initial load on the user-interface thread, the watch of the machine's power
// source, and the refresh and status poll workers, which exchange and parse on their own threads and post the parsed
// tables to the user-interface thread.
//
// Each exchange returns its reply by value, so a refresh, a poll and a window
// never share a buffer; tables are replaced only on the user-interface thread.

#include "console/client/request_builders.h"
#include "console/windows/console_shell.h"
#include "console/windows/pause_state.h"
#include "platform/power_status.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

using namespace action_ids;

// An unset hook is skipped, so the callers below need no test of their own.
template <class Hook, class... Args>
void Call(const Hook& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

}  // namespace

// The workers pass their stop descriptor as wakeFd, so a stop can cut the exchange short with
// kCancelled, which they take as the order to leave. The load on the user-interface thread passes
// none.
ExchangeResult ConsoleShell::Ask(const AgentChannel& channel, std::u16string_view operation, int wakeFd) {
  std::u16string request;
  BuildOperationRequest(request, operation);
  return context_.link->Exchange(channel, request, wakeFd);
}

void ConsoleShell::SetProgress(int position) { Call(main.setProgress, position); }

void ConsoleShell::FillSystemDetails(const SystemDetailsTables& details) {
  tables_.systemDetails = details;
  Call(fill.systemInfoLists, tables_.systemDetails);
}

// The table and the noBattery flag change together, because the status poll reads the flag to
// decide whether to ask for the battery at all.
void ConsoleShell::ApplyBattery(const BatteryInfoTable& battery) {
  tables_.battery = battery;
  connection_.noBattery = IsNoBattery(battery);
}

void ConsoleShell::SelectActiveScheme() { Call(fill.selectActiveScheme, tables_.current.scheme.slots[0]); }

// ---------------------------------------------------------------------------
// Reachability check and initial load

void ConsoleShell::ConnectAndLoad() {
  Call(main.showLoadProgress);
  SetProgress(10);
  for (int attempt = 1; attempt <= kReachTries; ++attempt) {
    if (Ask(channels::SendGetSystemStatus, u"GetSystemstatus").ok()) {
      LoadAllFromAgent();
      return;
    }
    // The last failed try goes straight to the message, without a pause.
    if (attempt < kReachTries) clock_.Sleep(kReachRetryPause);
  }
  connection_.detailsLoaded = false;
  context_.prompter->Message({.owner = windows_.Main(),
                              .text = std::u16string(kNotRespondingAtStartText),
                              .caption = std::u16string(kConnectionIssueCaption),
                              .icon = BoxIcon::kExclamation});
  Call(main.hideLoadProgress);
  ApplyDisconnectedLook();
}

void ConsoleShell::Reinitialize() {
  // Cleared first so that both workers start no new exchanges while the load runs.
  // LoadAllFromAgent sets it again once its main tables are in; a failed load leaves it false.
  connection_.connected = false;
  ConsoleWindow* mainWindow = windows_.Main();
  mainWindow->setEnabled(false);
  connection_.mainWindowActive = false;
  ConnectAndLoad();
  mainWindow->setEnabled(true);
  connection_.mainWindowActive = true;
  Call(main.repaint);
}

// A failed details exchange ends the load as disconnected; a failure of a later one does not stop
// it, and the console still counts as connected. When a reply cannot be parsed, the battery,
// schemes and policies keep their old tables, while the others are emptied.
void ConsoleShell::LoadAllFromAgent() {
  const ExchangeResult details = Ask(channels::SendGetSystemDetails, u"GetSystemDetails");
  SetProgress(20);
  if (!details.ok()) {
    connection_.connected = false;
    Call(main.hideLoadProgress);
    ApplyDisconnectedLook();
    SetProgress(0);
    return;
  }
  connection_.detailsLoaded = true;
  Call(main.repaint);
  SetProgress(30);
  if (auto parsed = ParseSystemDetails(details.reply)) {
    FillSystemDetails(*parsed);
  } else {
    // The six lists are emptied; the host name stays until a reply names another.
    SystemDetailsTables emptied;
    emptied.hostName = tables_.systemDetails.hostName;
    FillSystemDetails(emptied);
  }

  SetProgress(40);
  const ExchangeResult battery = Ask(channels::SendGetBatteryInfo, u"GetBatteryInfo");
  // Parsed without a test of ok(). When nothing comes of it the earlier table stays, and the list,
  // the menu item and the gauge are set from that one.
  if (auto parsed = ParseBatteryInfo(battery.reply)) ApplyBattery(*parsed);
  Call(fill.batteryList, tables_.battery);
  const bool noBattery = IsNoBattery(tables_.battery);
  actions_->SetEnabled(kBatteryInfo, !noBattery);
  Call(main.showBatteryGauge, !noBattery);

  SetProgress(50);
  const ExchangeResult schemes = Ask(channels::SendGetPowerSchemes, u"GetPowerSchemes");
  if (schemes.ok()) {
    if (auto parsed = ParsePowerSchemes(schemes.reply)) tables_.schemes = *parsed;
    Call(fill.schemeCombos, tables_.schemes);
  } else {
    context_.prompter->Message({.owner = windows_.Main(),
                                .text = u"Zelvane Agent not responding ",
                                .caption = u"Failed to communicate with Zelvane Agent",
                                .icon = BoxIcon::kExclamation});
  }

  SetProgress(55);
  const ExchangeResult policies = Ask(channels::SendGetPolicies, u"GetPolicies");
  if (policies.ok()) {
    if (auto parsed = ParsePolicies(policies.reply)) tables_.policies = *parsed;
    Call(fill.policyCombo, tables_.policies);
  }

  SetProgress(60);
  const ExchangeResult current = Ask(channels::SendGetCurrentPowerSettings, u"GetCurrentpowersettings");
  if (current.ok()) {
    tables_.current = ParsedOrEmpty(ParseCurrentPowerSettings(current.reply));
    Call(fill.schemeWindow, tables_.current);
  }
  SetProgress(65);
  // Needs the combos and the current settings filled first. If the settings exchange failed, it
  // selects by the table held from before.
  SelectActiveScheme();

  const ExchangeResult host = Ask(channels::SendGetCurrentHostSettings, u"GetCurrenthostsettings");
  if (host.ok()) {
    tables_.host = ParsedOrEmpty(ParseHostSettings(host.reply));
    Call(fill.hostControls, tables_.host);
  }
  SetProgress(70);
  const ExchangeResult proxy = Ask(channels::SendGetCurrentProxySettings, u"GetCurrentProxySettings");
  if (proxy.ok()) {
    tables_.proxy = ParsedOrEmpty(ParseProxySettings(proxy.reply));
    Call(fill.proxyControls, tables_.proxy);
  }
  SetProgress(80);
  const ExchangeResult savings = Ask(channels::SendGetSavingsTillDate, u"GetZelvaneSavingsTillDate");
  if (savings.ok()) tables_.savings = ParsedOrEmpty(ParseSavingsTillDate(savings.reply));
  Call(fill.savingsList, tables_.savings);
  Call(fill.systemInfoFirstPage);
  SetProgress(85);

  ConsoleWindow* mainWindow = windows_.Main();
  mainWindow->setEnabled(true);
  connection_.mainWindowActive = true;
  mainWindow->showNormal();
  Call(main.repaint);
  actions_->SetEnabled(kCommunicationPorts, context_.isAdministrator);
  SetTrayResumed();
  // Set after the tables above, so that neither worker begins an exchange while those load. From
  // here they may, though three reads are still to come.
  connection_.connected = true;
  connection_.trayRestore = true;
  ApplyConnectedLook();
  SetProgress(90);

  // The last three are read whatever the exchange gave: a failed one leaves
  // its table empty, so an old pause text cannot hide the windows again.
  const ExchangeResult pause = Ask(channels::SendPauseStatus, u"PauseStatus");
  tables_.pause = ParsedOrEmpty(ParsePauseStatus(pause.reply));
  ApplyPauseStatus();
  SetProgress(95);

  const ExchangeResult power = Ask(channels::SendGetPowerConsumptionData, u"GetCurrentPowerConsumptionData");
  tables_.powerConsumption = ParsedOrEmpty(ParsePowerConsumptionData(power.reply));
  Call(fill.powerConsumptionPage, tables_.powerConsumption);

  const ExchangeResult patches = Ask(channels::SendGetPatchDetails, u"GetPatchDetails");
  tables_.patches = ParsedOrEmpty(ParsePatchDetails(patches.reply));
  SetProgress(100);
  Call(main.hideLoadProgress);
}

// ---------------------------------------------------------------------------
// Refresh worker

std::optional<std::uint8_t> ConsoleShell::PowerSource() {
  // Without a reading the result is empty. Two empty results compare equal, so a source that stays
  // unreadable is no change to PowerWatchLoop.
  const auto status = platform::GetSystemPowerStatus();
  return status ? std::optional<std::uint8_t>(status->ACLineStatus) : std::nullopt;
}

void ConsoleShell::PowerWatchLoop(std::unique_ptr<platform::PowerSupplyWatch> watch,
                                  std::optional<std::uint8_t> last) {
  while (watch->Wait(stop_.PollFd())) {
    const std::optional<std::uint8_t> now = PowerSource();
    // Wake-ups that leave the line status as it was are dropped: with last at 1, the readings 1,
    // 0, 0 post once, at the first 0.
    if (now == last) continue;
    last = now;
    PostToGui([this] {
      if (connection_.connected) Call(main.powerSourceChanged);
    });
  }
}

// A pass serves at most one command, and the first pass runs before any wait, so a command stored
// before the thread started is not missed. Parsed tables are copied into the posted calls; this
// thread does not touch tables_ itself.
void ConsoleShell::RefreshThread() {
  const int wake = stop_.PollFd();
  for (;;) {
    // Must come before the command is taken. A command asked after the take sets the event again
    // and ends the wait below at once; a later reset could wipe that signal and leave the command
    // unserved. One that slips in between is served now and costs only an empty pass. This relies
    // on the asker storing the command before setting the event.
    refreshEvent_.Reset();
    // The word is taken, not read: a command asked while this one runs stays
    // for the next pass (its event is set again too).
    const int command = refreshCommand_.exchange(kRefreshNothing);
    refreshRunning_ = command;
    if (connection_.connected && command == kRefreshSystemDetails) {
      std::u16string request;
      BuildOperationRequestWithParam(request, u"GetSystemDetails", u"Refresh", "operation", "type");
      const ExchangeResult details = context_.link->Exchange(channels::SendGetSystemDetails, request, wake);
      // Tested before ok(), because a cancelled exchange means the console is stopping and must
      // not be reported as a lost connection.
      if (details.status == ExchangeStatus::kCancelled) return;
      if (!details.ok()) {
        PostToGui([this] { OnSysInfoConnectionLost(); });
      } else if (auto parsed = ParseSystemDetails(details.reply)) {
        // A reply that cannot be parsed posts nothing, so the lists keep their rows here, where
        // the load would empty them.
        PostToGui([this, table = *parsed] { FillSystemDetails(table); });
      }
    } else if (connection_.connected && command == kRefreshSchemes) {
      const ExchangeResult schemes = Ask(channels::SendGetPowerSchemes, u"GetPowerSchemes", wake);
      if (schemes.status == ExchangeStatus::kCancelled) return;
      if (!schemes.ok()) {
        PostToGui([this] { OnSchemeConnectionLost(); });
      } else {
        if (auto parsed = ParsePowerSchemes(schemes.reply))
          PostToGui([this, table = *parsed] {
            tables_.schemes = table;
            Call(fill.schemeCombos, tables_.schemes);
          });
        // The policies and current settings are asked for only once the schemes came through. A
        // failed policies exchange does not stop the settings from being tried, so one pass can
        // post two losses.
        const ExchangeResult policies = Ask(channels::SendGetPolicies, u"GetPolicies", wake);
        if (policies.status == ExchangeStatus::kCancelled) return;
        if (!policies.ok()) {
          PostToGui([this] { OnSchemeConnectionLost(); });
        } else if (auto parsed = ParsePolicies(policies.reply)) {
          PostToGui([this, table = *parsed] {
            tables_.policies = table;
            Call(fill.policyCombo, tables_.policies);
          });
        }
        const ExchangeResult current = Ask(channels::SendGetCurrentPowerSettings, u"GetCurrentpowersettings", wake);
        if (current.status == ExchangeStatus::kCancelled) return;
        if (!current.ok()) {
          PostToGui([this] { OnSchemeConnectionLost(); });
        } else {
          PostToGui([this, table = ParsedOrEmpty(ParseCurrentPowerSettings(current.reply))] {
            tables_.current = table;
            Call(fill.schemeWindow, tables_.current);
          });
        }
      }
      // Posted after the tables, because it selects by the current settings. After a failure it
      // selects by the table already held.
      PostToGui([this] { SelectActiveScheme(); });
    }
    refreshRunning_ = kRefreshNothing;
    // Index 0 is refreshEvent_ and starts the next pass; any other result ends the thread.
    if (platform::WaitAny({&refreshEvent_, &stop_}, platform::kInfinite) != 0) return;
  }
}

// ---------------------------------------------------------------------------
// Status poll worker

bool ConsoleShell::PollExchange(const AgentChannel& channel, std::u16string_view operation, ExchangeResult& result,
                                bool& stopped) {
  // Makes up to three tries: at once, after kPollFirstRetry and after kPollSecondRetry. False with
  // stopped set means the console is ending; false without it means that every try failed.
  const int wake = stop_.PollFd();
  for (const std::chrono::milliseconds pause :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(kPollFirstRetry),
        std::chrono::milliseconds(kPollSecondRetry)}) {
    // The pause is a wait on the stop event, so an end asked between tries need not sit it out.
    if (pause.count() > 0 && stop_.Wait(pause)) {
      stopped = true;
      return false;
    }
    result = Ask(channel, operation, wake);
    if (result.ok()) return true;
    if (result.status == ExchangeStatus::kCancelled) {
      stopped = true;
      return false;
    }
  }
  return false;
}

// Each pass waits first, so the first poll comes one interval after the start. A lost connection
// ends the thread, not just the pass; polling goes on only if the thread is started again.
void ConsoleShell::StatusPollThread() {
  // Clears pollRunning_ on every return, so the flag cannot outlive the loop.
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{pollRunning_};
  for (;;) {
    // Nothing but the stop sets this event: the wait ends at the interval.
    if (stop_.Wait(kPollInterval)) return;
    // Being disconnected does not end the thread: it tests again after another interval, and so
    // resumes polling after a successful Reinitialize.
    if (!connection_.connected) continue;
    bool stopped = false;
    ExchangeResult pause;
    if (!PollExchange(channels::SendPauseStatus, u"PauseStatus", pause, stopped)) {
      if (!stopped) PostToGui([this] { OnBatteryConnectionLost(); });
      return;
    }
    // Whether the agent runs, decided here from the reply itself: the flag is
    // written when the user-interface thread applies the table.
    bool resumed = connection_.resumed;
    {
      const PauseStatusTable parsed = ParsedOrEmpty(ParsePauseStatus(pause.reply));
      const PauseStatusDecision decision = DecidePauseStatus(parsed.third());
      // An unknown status keeps the flag's value. If the flag is still false but the reply says
      // resumed, the battery is asked for in this pass, not one interval later.
      if (decision.kind != PauseStatusDecision::Kind::kUnknown)
        resumed = decision.kind == PauseStatusDecision::Kind::kResumed;
      PostToGui([this, table = parsed] {
        tables_.pause = table;
        ApplyPauseStatus();
      });
    }
    // Once a table shows no battery, this poll stops asking, until a table applied elsewhere, such
    // as by the load, clears noBattery.
    if (resumed && !connection_.noBattery) {
      ExchangeResult battery;
      if (!PollExchange(channels::SendGetBatteryInfo, u"GetBatteryInfo", battery, stopped)) {
        if (!stopped) PostToGui([this] { OnBatteryConnectionLost(); });
        return;
      }
      if (auto parsed = ParseBatteryInfo(battery.reply))
        PostToGui([this, table = *parsed] {
          ApplyBattery(table);
          Call(fill.batteryPolled, tables_.battery);
        });
    }
    PostToGui([this] { Call(main.repaint); });
  }
}

}  // namespace zlv::console
