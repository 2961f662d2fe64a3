// The wire format of the session link, as the agent uses it: the modes of its
// sends and the parser of the event datagrams the session programs send it.
// The event kinds and their encoder are in common/event_datagram.h, the
// command datagrams and the acknowledgement in common/command_datagram.h,
// both shared with the companion. Every datagram but the acknowledgement is
// 8-bit text sent with its terminating NUL.
//
//   event:   kind "%04d", length "%04d", stamp "%04d%02d%02d%02d%02d%02d", payload
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_datagram.h"
#include "common/event_datagram.h"
#include "common/link_commands.h"
#include "platform/clock.h"
#include "platform/endpoint.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Commands, agent to session program

// The command numbers are in common/link_commands.h and the command
// datagram's encoder and the acknowledgement in common/command_datagram.h,
// shared with the companion.

// The modes of sendtouser.
// Up to three sends, to the program whose event is acted on
// (SendExtras::replyTo), else to the console user's program.
inline constexpr int kSendAsReply = 1;
inline constexpr int kSendToConsoleUser = 2;  // the console user's program, once

// The program whose event the agent acts on, where its mode-1 commands go:
// its address and port, and the user owning its socket.
struct ReplyTo {
  platform::Endpoint peer;
  std::uint32_t owner = 0;
  friend bool operator==(const ReplyTo&, const ReplyTo&) = default;
};

// What one command carries of its caller's own, handed in with that call
// alone and built into that command's datagram only: a command never goes
// out with the flags, the text or the brightness another caller meant for
// its own, nor to the program another caller answers. A command that has
// no such extras (common/command_datagram.h) ignores the flags and the
// notice.
struct SendExtras {
  // Stand-by, hibernate, logoff, shutdown and restart (CheckActivitiesFlag,
  // AdminNoticeFlag): 1 when the program is to look for transfers first
  // (0 only for a command the console's person confirmed, or the agent's own
  // stop); 1 when the console asked for the action and the program shows
  // its notice of it.
  std::int32_t checkActivities = 0;
  std::int32_t adminNotice = 0;
  // The notice command (NoticeMinutes, NoticeText): how long the notice is
  // shown (below 1 goes as 1) and its text (the datagram cuts a long one).
  std::int32_t noticeMinutes = 0;
  std::string noticeText;
  // The working brightness the datagram carries in place of the active
  // scheme's (the brightness refresh's lowered step); none: the scheme's.
  // The shared scheme record is never changed for it.
  std::optional<std::int32_t> workingBrightness;
  // A mode-1 command in answer to a program's event goes to that program
  // (ReplyTo); none: to the console user's program.
  std::optional<ReplyTo> replyTo;
  // The working brightness of a login whose program is not yet confirmed,
  // sent to that program (`replyTo`) to draw the answer that confirms it:
  // it goes out in the after-logout phase too, which that login ends once
  // confirmed. Nothing else passes that phase's gate.
  bool forLoginNotYetConfirmed = false;
};

// What one command's exchange ended with, handed to its own caller alone: a
// caller decides from its own answer, whatever other commands run meanwhile.
struct SendOutcome {
  // 1 when the exchange ended with an accepted answer dated today, else 0.
  int result = 0;
  // A stand-by, hibernate, logoff, shutdown, restart or transfer-scan
  // command was answered with a transfer in progress; `refusal` is the
  // activity the program reported (one token of at most kEventTextBytes
  // bytes, possibly empty).
  bool refused = false;
  std::string refusal;

  // Refused, and the refusal names its activity (more than one character):
  // what the callers that hold their action back for a transfer ask.
  bool RefusedWithReason() const { return refused && refusal.size() > 1; }
};

// ---------------------------------------------------------------------------
// Parsing

// Events stamped at most this long ago are acted on (login and snooze
// answers at any age).
inline constexpr std::chrono::seconds kEventFreshFor{120};

// The text payload is cut to this many bytes (the callers' buffers of 256).
inline constexpr std::size_t kEventTextBytes = 255;

struct ParsedEvent {
  std::int32_t kind = 0;
  std::int32_t length = 0;  // parsed, never used
  std::int32_t number = 0;
  std::string text;
  platform::LocalTime stamp;  // day of week and milliseconds stay 0
  bool stampValid = false;    // all six stamp fields read and a real date and time
};

// The link's one parser, for the endpoint and the command sender alike:
// reads one event datagram into `event` and returns 1 when its stamp is at
// most kEventFreshFor before `now` (a stamp in the future is fresh), else 0;
// an unparseable stamp (stampValid false) is stale. The fields that are
// missing keep 0; the payload is one token (it ends at the first white
// space), text for the text kinds and a decimal number for the others. The
// datagram ends at its first NUL or at its received length. A failure
// inside logs "#115\tCode:%s", leaves `event` cleared and counts as fresh.
int UdpRecicvedataParsing(ParsedEvent& event, std::string_view datagram, const platform::LocalTime& now);

// The kind a datagram names in its first field, read as the parser reads it
// (white space, a sign and at most four characters); 0 when no digit comes.
// For the line of a datagram that is dropped unread.
std::int32_t LeadingKind(std::string_view datagram);

}  // namespace zlv
