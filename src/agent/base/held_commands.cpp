#include "agent/base/held_commands.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/repeated_lines.h"
#include "common/agent_end.h"
#include "common/log.h"
#include "platform/text.h"

namespace zlv {
namespace {

// `count` (the text after the stamp) into the audit file that is open.
void WriteCountLine(const std::string& count) {
  const platform::LocalTime now = AgentClock().Now();
  std::lock_guard lock(LogLock());
  if (TheLogFiles().Closed) return;
  LogFile& audit = TheLogFiles().LogFiles[kAuditFile];
  if (!audit.IsOpen()) return;
  audit.Write(EventStamp(now) + "\t " + count + "\n");
}

// How a count line names the user of a window, or the tally of further users.
std::string HeldUser(const HeldBackLines& held) {
  if (!held.key) return "further users";
  return held.key->sender == kUnknownPeerUser ? std::string("unknown")
                                              : DescribeUser(static_cast<std::uint32_t>(held.key->sender));
}

// The count line of a window of commands.
void WriteHeldCommandsCount(const HeldBackLines& held, const std::string& since) {
  const std::string command = held.key ? " Command:" + held.about : std::string();
  WriteCountLine(platform::FormatC("RepeatedCommands:%llu%s Since:%s User:%s",
                                   static_cast<unsigned long long>(held.count), command.c_str(), since.c_str(),
                                   HeldUser(held).c_str()));
}

// The count line of a window of login lines.
void WriteHeldLoginsCount(const HeldBackLines& held, const std::string& since) {
  WriteCountLine(platform::FormatC("RepeatedLogins:%llu Since:%s User:%s", static_cast<unsigned long long>(held.count),
                                   since.c_str(), HeldUser(held).c_str()));
}

RepeatedLines& HeldCommands() {
  static RepeatedLines commands{RepeatedLines::WriteCount(WriteHeldCommandsCount), kRepeatWindow,
                                kHeldCommandWindows};
  return commands;
}

RepeatedLines& HeldLogins() {
  static RepeatedLines logins{RepeatedLines::WriteCount(WriteHeldLoginsCount), kRepeatWindow, kHeldLoginWindows};
  return logins;
}

// The key of a command of `peer` without a right: its user and its
// operation, without regard to case (the server finds operations so).
RepeatKey HeldCommandKey(const RequestPeer& peer, std::u16string_view operation) {
  std::u16string lower(operation);
  for (char16_t& c : lower) c = platform::AsciiLower(c);
  return RepeatKey{.line = 0,
                   .sender = PeerSender(peer.user()),
                   .detail = static_cast<std::int64_t>(std::hash<std::u16string>{}(lower))};
}

}  // namespace

bool FirstHeldCommand(const RequestPeer& peer, std::u16string_view operation, std::string_view named) {
  return HeldCommands().First(HeldCommandKey(peer, operation), kLogInfo, named);
}

bool FirstHeldLogin(std::uint32_t uid) {
  return HeldLogins().First(RepeatKey{.line = 0, .sender = uid, .detail = 0}, kLogInfo);
}

void WriteEndedHeldCommands() {
  Guarded("#21\tCode:%s", [] {
    HeldCommands().Prune();
    HeldLogins().Prune();
  });
}

void WriteAllHeldCommands() {
  Guarded("#21\tCode:%s", [] {
    HeldCommands().Flush();
    HeldLogins().Flush();
  });
}

void ForgetHeldCommands() {
  HeldCommands().Clear();
  HeldLogins().Clear();
}

}  // namespace zlv
