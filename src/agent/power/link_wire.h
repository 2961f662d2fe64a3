// The wire format of the session link: the command datagrams the agent
// sends the session programs, its 4-byte acknowledgement, and the parser of
// the event datagrams they send it (their kinds and encoder are in
// common/event_datagram.h, shared with the companion). Every datagram but the
// acknowledgement is 8-bit text sent with its terminating NUL.
//
//   event:   kind "%04d", length "%04d", stamp "%04d%02d%02d%02d%02d%02d", payload
//   command: command "%02d", idle and working brightness "%03d" each, stamp, extras
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/event_datagram.h"
#include "common/link_commands.h"
#include "platform/clock.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Commands, agent to session program

// The command numbers are in common/link_commands.h, shared with the companion.

// The modes of sendtouser.
inline constexpr int kSendToLastPeer = 1;     // answer the last peer, up to three sends
inline constexpr int kSendToConsoleUser = 2;  // the console user's program, once

// What a command's datagram carries after its stamp.
enum class CommandExtras {
  kNone,
  kFlagsAndPassword,  // 3, 5: the two flags and PPasswordprotected
  kFlags,             // 6, 7, 17: the two flags
  kNotice,            // 16: minutes "%04d" and the notice text
};
CommandExtras ExtrasOf(int command);

// The values a command's extras are made of.
struct CommandValues {
  std::int32_t idleBrightness = 0;     // Ibrightvalue of the active scheme
  std::int32_t workingBrightness = 0;  // Wbrightvalue
  std::int32_t checkActivities = 0;    // CheckActivitiesFlag
  std::int32_t adminNotice = 0;        // AdminNoticeFlag
  std::string passwordProtected;       // PPasswordprotected, 8-bit
  std::int32_t noticeMinutes = 0;      // below 1 is sent as 1
  std::string noticeText;
};

// The whole command datagram is formatted into this many bytes, its NUL
// included; a longer text (a long notice) is cut.
inline constexpr std::size_t kCommandDatagramBytes = 256;

// The command's text (without its NUL), at most kCommandDatagramBytes - 1 bytes.
std::string FormatCommandDatagram(int command, const platform::LocalTime& stamp, const CommandValues& values);

// The question a notice asks, as the session program reads it: the number
// of the two digits right after the first "||" of the notice text (the
// scheduler's notices end with "||" and the job index); none when the text
// holds no "||" followed by a digit.
std::optional<std::int32_t> NoticeAnswerCode(std::string_view noticeText);

// The agent's acknowledgement: 25 in network byte order.
inline constexpr std::int32_t kAckNumber = 25;
inline constexpr std::int32_t kAckChangedNumber = 26;
inline constexpr std::array<char, 4> kAckDatagram{0, 0, 0, 25};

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
