#include "agent/base/audit_file.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/console_peer.h"
#include "agent/base/day_files.h"
#include "agent/base/peer_lines.h"
#include "agent/base/power_state.h"
#include "agent/base/repeated_lines.h"
#include "common/agent_end.h"
#include "common/log.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The audit line's command field ("Command:" and the text) is cut to this
// many bytes before it is right-aligned in 40 columns.
constexpr std::size_t kAuditCommandFieldBytes = 99;

// Texts from requests and session programs become audit lines: a control
// character among them (a line end above all) would let a sender forge a
// line, so each is written as a blank.
std::u16string WithoutControlCharacters(std::u16string_view text) {
  std::u16string clean(text);
  for (char16_t& c : clean)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) c = u' ';
  return clean;
}

std::string CutTo(std::string_view text, std::size_t maxBytes) {
  std::string buffer(maxBytes + 1, '\0');
  buffer.resize(platform::BoundedCopy(buffer.data(), buffer.size(), text));
  return buffer;
}

// The count line of another user's commands held back in a window.
void WriteHeldCommandsCount(const HeldBackLines& held, const std::string& since) {
  std::string user = "further users";
  if (held.key) {
    user = held.key->sender == PeerSender(std::nullopt) ? std::string("unknown")
                                                         : DescribeUser(static_cast<std::uint32_t>(held.key->sender));
  }
  const platform::LocalTime now = AgentClock().Now();
  std::lock_guard lock(LogLock());
  if (TheLogFiles().Closed) return;
  SwitchDayFilesIfNewDate(now);
  LogFile& audit = TheLogFiles().LogFiles[kAuditFile];
  if (!audit.IsOpen()) return;
  audit.Write(platform::FormatC("%s\t RepeatedCommands:%llu Since:%s User:%s\n", EventStamp(now).c_str(),
                                static_cast<unsigned long long>(held.count), since.c_str(), user.c_str()));
}

RepeatedLines& HeldCommands() {
  static RepeatedLines commands{RepeatedLines::WriteCount(WriteHeldCommandsCount)};
  return commands;
}

// Whether a command line is written: always for root's and the console
// user's, and the agent's own; for another user's, the first of its window.
// Taken before LogLock (the counts it writes take it).
bool CommandLineWritten() {
  const std::optional<PeerUser> peer = HeldPeer();
  if (!peer) {
    // The counts of floods that have ended come out with the next command.
    HeldCommands().Prune();
    return true;
  }
  return HeldCommands().First(RepeatKey{.line = 0, .sender = PeerSender(*peer), .detail = 0}, kLogInfo);
}

}  // namespace

void ResetHeldAuditCommands() { HeldCommands().Clear(); }

void WriteAuditEntry(std::u16string_view text, int kind) {
  Guarded("#21\tCode:%s", [&] {
    if (kind == 1 && text.size() > 1 && !CommandLineWritten()) return;
    const platform::LocalTime now = AgentClock().Now();
    const std::string stamp = EventStamp(now);
    std::lock_guard lock(LogLock());
    if (TheLogFiles().Closed) return;
    SwitchDayFilesIfNewDate(now);
    PowerControlState& power = ThePowerControlState();
    // The logoff clears the console user whether or not its line can be written.
    const std::u16string loggedOff = kind == 3 ? power.Users.TakeCurrentUser() : std::u16string();
    LogFile& audit = TheLogFiles().LogFiles[kAuditFile];
    if (!audit.IsOpen()) return;
    switch (kind) {
      case 1: {
        if (text.size() <= 1) return;
        const std::string command =
            CutTo("Command:" + platform::Utf16ToUtf8(WithoutControlCharacters(text)), kAuditCommandFieldBytes);
        // "%s  %40s  %s\n" of the stamp, the command and "Client:" with the
        // peer, put together directly (one line for every console exchange).
        const std::string peer = ConsolePeer().Get();
        const std::string_view commandText(command.c_str());  // as %s reads it: up to a NUL
        std::string line;
        line.reserve(stamp.size() + 2 + std::max<std::size_t>(40, commandText.size()) + 9 + peer.size() + 1);
        line.append(stamp.c_str()).append("  ");
        if (commandText.size() < 40) line.append(40 - commandText.size(), ' ');
        line.append(commandText).append("  Client:").append(peer.c_str()).push_back('\n');
        audit.Write(line);
        return;
      }
      case 2: {
        // The session link names the entry it registered; without a name
        // the entry at UserCount is taken.
        const std::u16string name =
            !text.empty() ? std::u16string(text) : power.Users.UserAt(power.Users.UserCount.load());
        if (name.size() <= 1) return;
        audit.Write(stamp + "\t LoginUserName:" + platform::Utf16ToUtf8(WithoutControlCharacters(name)) + "\n");
        return;
      }
      case 3:
        audit.Write(stamp + "\t LogOffUserName:" + platform::Utf16ToUtf8(WithoutControlCharacters(loggedOff)) + "\n");
        return;
      default:
        return;
    }
  });
}

}  // namespace zlv
