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

// The count line of a window, into the audit file that is open.
void WriteHeldCommandsCount(const HeldBackLines& held, const std::string& since) {
  std::string user = "further users";
  std::string command;
  if (held.key) {
    user = held.key->sender == kUnknownPeerUser ? std::string("unknown")
                                                : DescribeUser(static_cast<std::uint32_t>(held.key->sender));
    command = " Command:" + held.about;
  }
  const platform::LocalTime now = AgentClock().Now();
  std::lock_guard lock(LogLock());
  if (TheLogFiles().Closed) return;
  LogFile& audit = TheLogFiles().LogFiles[kAuditFile];
  if (!audit.IsOpen()) return;
  audit.Write(platform::FormatC("%s\t RepeatedCommands:%llu%s Since:%s User:%s\n", EventStamp(now).c_str(),
                                static_cast<unsigned long long>(held.count), command.c_str(), since.c_str(),
                                user.c_str()));
}

RepeatedLines& HeldCommands() {
  static RepeatedLines commands{RepeatedLines::WriteCount(WriteHeldCommandsCount), kRepeatWindow,
                                kHeldCommandWindows};
  return commands;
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

void WriteEndedHeldCommands() {
  Guarded("#21\tCode:%s", [] { HeldCommands().Prune(); });
}

void WriteAllHeldCommands() {
  Guarded("#21\tCode:%s", [] { HeldCommands().Flush(); });
}

void ForgetHeldCommands() { HeldCommands().Clear(); }

}  // namespace zlv
