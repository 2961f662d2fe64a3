// The agent's commands: the receive thread, the handler of the 21 commands,
// the brightness ramp, the transfer-window scan, the timed notices and the
// registry switches.
#include <algorithm>
#include <cstdio>

#include "common/command_datagram.h"
#include "common/link_commands.h"
#include "common/system_policies_key.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "userinteract/useriohandler.h"

namespace zlv::userinteract {
namespace {

// The paths leave out the hive, so whoever opens a key must name the right one: the .DEFAULT path
// belongs under kUsers, the other two under kCurrentUser.
constexpr std::string_view kDesktopKey = "Control Panel\\Desktop";
constexpr std::string_view kDefaultDesktopKey = ".DEFAULT\\Control Panel\\Desktop";
constexpr std::string_view kInternetSettingsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// "ProxyOverride" is read into 255 wide characters and "ProxyServer" into 1,000 bytes.
constexpr std::size_t kProxyOverrideBytes = 256 * 2;
constexpr std::size_t kProxyServerBytes = 1000;
// The system's message text of an error is cut to this many characters.
constexpr std::size_t kSystemMessageChars = 99;

// Three errors have fixed texts; another, say 87, becomes "Error 87.".
std::string SystemMessage(long error) {
  std::string text;
  switch (error) {
    case platform::kErrorFileNotFound: text = "The system cannot find the file specified."; break;
    case platform::kErrorAccessDenied: text = "Access is denied."; break;
    case platform::kErrorInvalidHandle: text = "The handle is invalid."; break;
    default: text = platform::FormatC("Error %ld.", error); break;
  }
  if (text.size() > kSystemMessageChars) text.resize(kSystemMessageChars);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts

bool IsFreshCommand(const platform::LocalTime& stamp, const platform::LocalTime& now) {
  // The ranges are checked before the stamp is converted, as file time begins in 1601 and a month
  // of 13 has no meaning there.
  const bool valid = stamp.year >= 1601 && stamp.month >= 1 && stamp.month <= 12 && stamp.day >= 1 &&
                     stamp.day <= 31 && stamp.hour < 24 && stamp.minute < 60 && stamp.second < 60;
  if (!valid) return false;
  // A day past the month's end is no date either.
  const platform::LocalTime roundTrip = platform::FromFileTime(platform::ToFileTime(stamp));
  // To pass, 30 February would have to come back from the conversion as day 30 of month 2.
  if (roundTrip.day != stamp.day || roundTrip.month != stamp.month) return false;
  // The age is in whole seconds. A stamp ahead of this machine's clock gives a negative age and so
  // counts as fresh.
  const std::int64_t age =
      (platform::ToFileTime(now) - platform::ToFileTime(stamp)) / platform::kFileTimePerSecond;
  return age <= kCommandFreshSeconds;
}

// Each entry is (level + 128) * i, cut to 16 bits, and the same for all colour tables. Level 128
// gives 256 * i, up to 65280 at i = 255; level 0 gives half of that, 32640. Level 255 reaches the
// ceiling of 65535 from i = 172 on, and a level of -128 or lower makes the ramp all zero.
platform::GammaRamp BuildGammaRamp(int level) {
  platform::GammaRamp ramp{};
  for (std::size_t i = 0; i < 256; ++i) {
    const std::int64_t value = static_cast<std::int64_t>(level + 128) * static_cast<std::int64_t>(i);
    const auto entry = static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
    for (auto& table : ramp) table[i] = entry;
  }
  return ramp;
}

// The test minds upper and lower case. "45% Completed" matches but "Completed" alone does not,
// while "Copying 3 items" needs no percent sign.
bool IsTransferTitle(std::string_view title) {
  auto has = [&](std::string_view part) { return title.find(part) != std::string_view::npos; };
  if (has("%") && (has("Downloads") || has("Completed"))) return true;
  for (std::string_view word : {"Moving", "Copying", "Deleting", "remaining", "Cancelling", "File Download"})
    if (has(word)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Receiving

void Useriohandler::ReceiveThread() {
  while (ReceiveTurn()) {
  }
}

bool Useriohandler::ReceiveTurn() {
  // The link calls this while it holds its inbox lock, so it must not call anything that takes
  // that lock. Both flags count: the handler can be stopped by itself, or with the whole link.
  auto stopped = [this] { return handlerStopEvent_.IsSet() || link_.stopping.load(); };
  if (stopped()) return false;
  // The link's reader queues the agent's commands (and only its commands:
  // answers go to the events that wait for them); this thread sleeps until
  // one comes or the handler stops.
  const platform::ManualResetEvent::ClockWaiter stopWakes(&handlerStopEvent_);
  const std::optional<std::string> command = link_.TakeCommand(platform::kInfinite, stopped);
  // Once a stop holds, TakeCommand gives nothing even if commands are queued, so those stay
  // unhandled. Coming back empty without a stop just means another turn.
  if (!command) return !stopped();
  std::string text = *command;
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::printf("Recived Buffer : %s\n", text.c_str());
  // The command runs on this thread, so the next one waits in the link's queue until it is done,
  // including any wait for the agent's answer to an event.
  HandleCommand(text);
  return true;
}

// ---------------------------------------------------------------------------
// Commands

void Useriohandler::HandleCommand(std::string_view datagram) {
  const platform::LocalTime now = platform_.clock.Now();
  const ParsedCommand c = ParseCommandDatagram(datagram);
  // These fields are set before the stamp is judged, so a command dropped as stale still leaves
  // its number and its two levels behind, and a later Restore works with that Wbrightvalue.
  NoticeDuration = 0;
  LastCommand = c.number;
  Ibrightvalue = c.ibright;
  Wbrightvalue = c.wbright;
  if (c.number == NoticeCommand) {
    NoticeDuration = c.minutes;
    AnswerCode = c.answerCode;
  }
  LogInfo("Recived Command : %d", c.number);
  // A stale command gets no answer. Time spent in the link's queue counts toward its age, since
  // the clock is read here and not on arrival.
  if (!IsFreshCommand(c.stamp, now)) return;

  // An Ack is sent once and not waited for, so answering first does not hold up the command
  // itself.
  auto answer = [&](std::uint32_t number) { link_.SendEvent(LinkEvent::Ack, static_cast<int>(number)); };
  switch (c.number) {
    case DimCommand:
      answer(kAckNumber);
      {
        // The lock spans both the test and the dimming, so that nobody who changes
        // displayReleased_ under it can come between them and find the screen dimmed after the
        // release.
        std::lock_guard display(displayMutex_);
        if (!displayReleased_) {
          Dimmed = 1;
          SetBrightness(Ibrightvalue);
        }
      }
      IdleReported = 1;
      break;
    case MonitorOffCommand:
      answer(kAckNumber);
      Restore();
      IdleReported = 1;
      platform_.actions.MonitorOff();
      break;
    // No suspend call is made for this command or the next: PowerCommand reports, restores the
    // brightness and, if asked, shows the notice and locks. The session commands further down do
    // call Suspend.
    case StandbyCommand:
      PowerCommand(c, "Zelvane Admin has initiated Standby for this system. System will goto Standby in 20 seconds.",
                   false, kAdminNoticeTime);
      break;
    case HibernateCommand:
      PowerCommand(c,
                   "Zelvane Admin has initiated Hibernate for this system. System will goto Hibernate in 20 seconds.",
                   false, kAdminNoticeTime);
      break;
    case BrightnessCommand:
      SetBrightness(Wbrightvalue);
      answer(kAckNumber);
      break;
    case LogoffCommand:
      // The activity report takes the place of an Ack here and must go out before CloseSocket,
      // after which the link has nothing to send on. A transfer found leaves the session as it is.
      Report(c.checkActivities);
      if (TransferFound == 1) break;
      if (c.adminNotice == 1)
        ShowTimedNotice("Zelvane Admin has initiated Logoff for this system. You will Logged off in 20 seconds.",
                        kAdminNoticeTime);
      SessionEnding = 1;
      // Restore comes before the modules are freed because SetBrightness does nothing unless
      // Gdi32Loaded is set.
      Restore();
      FreeModules();
      link_.CloseSocket();
      platform_.actions.Logoff(true);
      break;
    case ShutdownCommand:
      PowerCommand(c, "Zelvane Admin has initiated Shutdown for this system. System will Shutdown in 20 seconds.",
                   true, kEndNoticeTime);
      break;
    case RestartCommand:
      PowerCommand(c, "Zelvane Admin has initiated Restart for this system. System will Restart in 20 seconds.", true,
                   kEndNoticeTime);
      break;
    case LockCommand:
      answer(kAckNumber);
      Restore();
      Lock();
      break;
    case TrackingPausedCommand:
      answer(kAckNumber);
      IdleReported = 1;
      break;
    case ScreenSaverOffCommand:
      answer(kAckNumber);
      ScreenSaverSwitch("0");
      break;
    case ScreenSaverOnCommand:
      answer(kAckNumber);
      ScreenSaverSwitch("1");
      break;
    case LockAndMonitorOffCommand:
      answer(kAckNumber);
      Restore();
      // Lock makes this check itself; it is repeated here so that the pause and the monitor switch
      // are skipped too.
      if (User32Loaded) {
        Lock();
        platform_.clock.Sleep(kLockMonitorPause);
        platform_.actions.MonitorOff();
      }
      break;
    case SessionStandbyCommand:
    case SessionHibernateCommand:
      answer(kAckNumber);
      Restore();
      LongIdleMinutes = 0;
      LongIdle = 1;
      platform_.actions.Suspend(c.number == SessionHibernateCommand);
      break;
    case TransferScanCommand:
      // The scan is made whatever the command's own checkActivities says, and the report is the
      // answer.
      Report(1);
      break;
    case NoticeCommand: {
      answer(kAckNumber);
      ReapNotices();
      // The flag is shared because the entry is moved into the list while the thread may already
      // be running: the thread and the list each keep it alive.
      NoticeThreadEntry entry{.finished = std::make_shared<std::atomic<bool>>(false)};
      // The message and numbers are captured by value, since the parsed command is gone when this
      // method returns and the notice may stay up for minutes.
      const bool started = StartThread(
          entry.thread,
          [this, finished = entry.finished, message = c.noticeMessage, minutes = c.minutes, code = c.answerCode] {
            NoticeThread(message, minutes, code);
            *finished = true;
          },
          17, HandlerFaultSwitches().noticeThread);
      // The entry is kept only for a thread that runs; the lock is taken just for the list, not
      // while the thread starts.
      if (started) {
        std::lock_guard lock(noticeMutex_);
        noticeThreads_.push_back(std::move(entry));
      }
      break;
    }
    // There is no Ack at this point: RegistryToolsSwitch sends its own, whose number depends on
    // the value it finds.
    case DisableRegistryToolsCommand:
      RegistryToolsSwitch(1);
      break;
    case EnableRegistryToolsCommand:
      RegistryToolsSwitch(0);
      break;
    case ProxyQueryCommand:
      ProxyReport();
      break;
    case ResetIdleCommand:
      LongIdleMinutes = 0;
      LongIdle = 0;
      answer(kAckNumber);
      break;
    default:
      break;  // no such command: no answer
  }
}

// The level is the newest command's Wbrightvalue, not the one that came with the dimming, and 0
// means there is none to go back to. Dimmed stays set, so a second call sets the level again.
void Useriohandler::Restore() {
  if (Dimmed == 1 && Wbrightvalue != 0) SetBrightness(Wbrightvalue);
}

void Useriohandler::Lock() {
  if (!User32Loaded) return;
  if (const long error = platform_.actions.LockWorkstation(); error != platform::kErrorSuccess)
    LogError("ErrorNo:33\tCode:%d", static_cast<int>(error));
}

// The result is left in TransferFound, which callers read next; it is cleared first so that an
// earlier scan cannot decide. With a silent agent the event is sent three times with ten seconds
// of waiting each, so this can hold the caller for about 30 seconds.
void Useriohandler::Report(int checkActivities) {
  TransferFound = 0;
  if (checkActivities == 1) ScanTransferWindows();
  link_.SendEvent(TransferFound == 1 ? LinkEvent::ActivityReportTransfer : LinkEvent::ActivityReport, 0);
}

// The report always goes first, and a transfer found ends the command before anything changes.
// After that, endsProgram decides between leaving the program running in the long-idle state and
// going through EndSequence.
void Useriohandler::PowerCommand(const ParsedCommand& c, const char* noticeText, bool endsProgram,
                                 std::chrono::milliseconds noticeTime) {
  Report(c.checkActivities);
  if (TransferFound == 1) return;  // the agent will not go on
  if (!endsProgram) {
    Restore();
    LongIdleMinutes = 0;
    LongIdle = 1;
    if (c.adminNotice == 1) ShowTimedNotice(noticeText, noticeTime);
    // "yes" in any case locks; another word, or an empty one, does not.
    if (platform::EqualsNoCase(std::string_view(c.lockWord), "YES")) Lock();
    return;
  }
  if (c.adminNotice == 1) ShowTimedNotice(noticeText, noticeTime);
  EndSequence();
}

void Useriohandler::EndSequence() {
  SessionEnding = 1;
  Restore();
  CloseDown();
  // Where no exitProcess is set, control returns to the command handler.
  if (platform_.exitProcess) platform_.exitProcess(0);
}

// Returns 0 only when the system refuses the ramp. Without the graphics module nothing is tried
// and the result is 1, as on success.
int Useriohandler::SetBrightness(int level) {
  const platform::GammaRamp ramp = BuildGammaRamp(level);
  if (!Gdi32Loaded) return 1;
  if (const long error = platform_.gamma.SetGammaRamp(ramp); error != platform::kErrorSuccess) {
    LogError("ErrorNo:32\tCode:%d", static_cast<int>(error));
    return 0;
  }
  LogInfo("Working Brightness:%d", level);
  return 1;
}

void Useriohandler::ScanTransferWindows() {
  // The payload text is shared with the proxy report, so what that left must go before the scan.
  link_.SetPayloadText("");
  for (const std::string& full : platform_.windows.Titles()) {
    // The title is cut before it is tested, so a telling word beyond the cut is not seen.
    const std::string title = full.substr(0, kNoticeTextChars);
    if (!IsTransferTitle(title)) continue;
    link_.SetPayloadText(kTransferText);
    TransferFound = 1;
    // The loop goes on after a match, so that each matching title gets its log line.
    LogInfo("%s", title.c_str());
  }
}

int Useriohandler::ShowTimedNotice(const std::string& text, std::chrono::milliseconds time) {
  return platform_.notices.Show(std::string(kNoticeCaption), text.substr(0, kNoticeTextChars), time, false);
}

int Useriohandler::AskTimedQuestion(const std::string& text, std::chrono::milliseconds time) {
  return platform_.notices.Show(std::string(kNoticeCaption), text.substr(0, kNoticeTextChars), time, true);
}

void Useriohandler::NoticeThread(std::string message, int minutes, int answerCode) {
  const std::chrono::milliseconds full = std::chrono::minutes(minutes);
  // A code of -1 marks a plain notice: nothing is asked and no event is sent.
  if (answerCode == -1) {
    ShowTimedNotice(message, full);
    return;
  }
  // The question closes a minute before the announced time; a time-out is a No.
  const std::chrono::milliseconds shorter = std::max(full - std::chrono::minutes(1), std::chrono::milliseconds(0));
  // A notice of 5 minutes is asked for 4; one of 1 minute or less gets 0 instead of a negative
  // time.
  const int result = AskTimedQuestion(message, shorter);
  // The code goes back as the event's number, tying the answer to its notice. The wait for the
  // agent falls on this notice's thread, so commands are still handled meanwhile.
  link_.SendEvent(result == platform::kNoticeYes ? LinkEvent::SnoozeYes : LinkEvent::SnoozeNo, answerCode);
}

// ---------------------------------------------------------------------------
// Registry

void Useriohandler::ScreenSaverSwitch(const char* value) {
  const std::pair<platform::Hive, std::string_view> keys[] = {{platform::Hive::kCurrentUser, kDesktopKey},
                                                              {platform::Hive::kUsers, kDefaultDesktopKey}};
  for (const auto& [hive, path] : keys) {
    platform::RegKey key;
    // A key that cannot be opened is passed over without a log line, and the other one is still
    // tried.
    if (platform::RegOpenKey(hive, path, platform::RegAccess::kAll, key) != platform::kErrorSuccess) continue;
    if (const long error = platform::RegSetStringA(key, "ScreenSaveActive", value); error != platform::kErrorSuccess)
      LogError("%s", SystemMessage(error).c_str());
  }
}

void Useriohandler::RegistryToolsSwitch(std::uint32_t value) {
  platform::RegKey key;
  if (OpenRegistryToolsKey(key) != platform::kErrorSuccess) return;  // no answer at all
  // Starting from the wanted value makes an unreadable entry count as unchanged.
  std::uint32_t current = value;
  if (platform::RegQueryDword(key, kDisableRegistryToolsValue, current) != platform::kErrorSuccess &&
      platform::RegQueryDword(key, kDisableRegistryToolsValue, current) != platform::kErrorSuccess)
    current = value;
  const std::uint32_t opposite = value == 1 ? 0 : 1;
  // With value 1, a stored 0 is answered with kAckChangedNumber and a stored 1 with kAckNumber.
  // The answer must follow the read and goes out before the write, so it tells what was stored,
  // not how the write went.
  link_.SendEvent(LinkEvent::Ack, current == opposite ? kAckChangedNumber : kAckNumber);
  if (platform::RegSetDword(key, kDisableRegistryToolsValue, value) != platform::kErrorSuccess)
    platform::RegSetDword(key, kDisableRegistryToolsValue, value);
}

void Useriohandler::ProxyReport() {
  // SendEvent takes the payload text for this kind of event, so it has to be settled before the
  // call. If the key cannot be opened, the report is this empty text with the number 0.
  link_.SetPayloadText("");
  std::uint32_t enabled = 0;
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kCurrentUser, kInternetSettingsKey, platform::RegAccess::kAll, key) ==
      platform::kErrorSuccess) {
    if (platform::RegQueryDword(key, "ProxyEnable", enabled) != platform::kErrorSuccess)
      platform::RegQueryDword(key, "ProxyEnable", enabled);
    std::u16string override;
    if (platform::RegQueryString(key, "ProxyOverride", override, kProxyOverrideBytes) != platform::kErrorSuccess)
      platform::RegQueryString(key, "ProxyOverride", override, kProxyOverrideBytes);
    const std::u16string host = link_.ConsoleHost();
    // An empty host is found in any text, as a substring test finds it.
    const bool hostListed = host.empty() || override.find(host) != std::u16string::npos;
    const bool wildcard = override.find(u'*') != std::u16string::npos;
    // The server is reported only if the proxy is on and the exceptions neither name the console's
    // host nor hold a '*'. With ProxyEnable 1 and the exceptions "10.0.*", the report is therefore
    // 0 with an empty text.
    if (enabled == 1 && !hostListed && !wildcard) {
      std::string server;
      if (platform::RegQueryStringA(key, "ProxyServer", server, kProxyServerBytes) != platform::kErrorSuccess)
        platform::RegQueryStringA(key, "ProxyServer", server, kProxyServerBytes);
      link_.SetPayloadText(server);
    } else {
      link_.SetPayloadText("");
      enabled = 0;
    }
  }
  // This kind is sent once, with no wait for an answer.
  link_.SendEvent(LinkEvent::ProxyReport, static_cast<int>(enabled));
}

}  // namespace zlv::userinteract
