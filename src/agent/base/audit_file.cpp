#include "agent/base/audit_file.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "agent/base/console_user.h"
#include "agent/base/day_files.h"
#include "agent/base/held_commands.h"
#include "agent/base/peer_lines.h"
#include "agent/base/power_state.h"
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

// The date (year * 10000 + month * 100 + day) of the held windows' commands:
// a held command of another date switches the day files first, which writes
// the windows of the day before into its own file. 0: none noted yet.
std::atomic<std::uint32_t>& HeldCommandsDate() {
  static std::atomic<std::uint32_t> date{0};
  return date;
}

std::uint32_t DateNumber(const platform::LocalTime& t) {
  return static_cast<std::uint32_t>(t.year) * 10'000 + static_cast<std::uint32_t>(t.month) * 100 + t.day;
}

// The operation of a command's text: up to its first ':'.
std::u16string_view OperationOf(std::u16string_view text) { return text.substr(0, text.find(u':')); }

// A line that may be held back belongs to the day it came: the first of a
// new date switches the day files before it is noted (the switch writes the
// windows of the day before into that day's file). The date is compared
// without LogLock; only a new one takes it.
void SwitchDayFilesBeforeHeldLine() {
  const platform::LocalTime now = AgentClock().Now();
  const std::uint32_t date = DateNumber(now);
  if (HeldCommandsDate().load() != date) {
    SwitchDayFilesIfNewDate(now);
    HeldCommandsDate() = date;
  }
}

// Who caused an audit line. Neither: the agent's own line.
struct LineCause {
  const RequestPeer* peer = nullptr;    // the request of a command
  std::optional<std::uint32_t> login;  // the owner of a login's session program
};

// Whether the line of `kind` and `text` that `cause` caused is written:
// always for the agent's own, for a peer with a right and for the logins of
// root and the console user; for another user's, the first of its window.
// Taken before LogLock (the counts it writes take it).
bool LineWritten(std::u16string_view text, int kind, const LineCause& cause) {
  if (kind == 1 && text.size() > 1 && cause.peer != nullptr && !cause.peer->HasAnyRight()) {
    SwitchDayFilesBeforeHeldLine();
    const std::u16string_view operation = OperationOf(text);
    const std::string named =
        CutTo(platform::Utf16ToUtf8(WithoutControlCharacters(operation)), kAuditCommandFieldBytes);
    return FirstHeldCommand(*cause.peer, operation, named.c_str());
  }
  if (kind == 2 && cause.login && !IsRootOrConsoleUser(*cause.login)) {
    SwitchDayFilesBeforeHeldLine();
    return FirstHeldLogin(*cause.login);
  }
  // Any line of the file brings the counts of the windows that ended.
  WriteEndedHeldCommands();
  return true;
}

void WriteAuditLine(std::u16string_view text, int kind, const LineCause& cause) {
  Guarded("#21\tCode:%s", [&] {
    if (!LineWritten(text, kind, cause)) return;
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
        // request's peer (none for the agent's own commands), put together
        // directly (one line for every console exchange).
        const std::string_view client =
            cause.peer != nullptr ? std::string_view(cause.peer->address()) : std::string_view();
        const std::string_view commandText(command.c_str());  // as %s reads it: up to a NUL
        std::string line;
        line.reserve(stamp.size() + 2 + std::max<std::size_t>(40, commandText.size()) + 9 + client.size() + 1);
        line.append(stamp.c_str()).append("  ");
        if (commandText.size() < 40) line.append(40 - commandText.size(), ' ');
        line.append(commandText).append("  Client:").append(client).push_back('\n');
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

}  // namespace

void ResetHeldAuditCommands() {
  ForgetHeldCommands();
  HeldCommandsDate() = 0;
}

void WriteAuditEntry(std::u16string_view text, int kind) { WriteAuditLine(text, kind, LineCause{}); }

void WriteAuditCommand(std::u16string_view text, const RequestPeer& peer) {
  WriteAuditLine(text, 1, LineCause{.peer = &peer});
}

void WriteAuditLogin(std::u16string_view name, std::uint32_t uid) {
  WriteAuditLine(name, 2, LineCause{.login = uid});
}

}  // namespace zlv
