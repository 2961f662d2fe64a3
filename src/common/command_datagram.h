// The datagrams the agent sends the session programs over the session link:
// its commands, with their one encoder and one decoder, and the 4-byte
// numbers that acknowledge an event. The agent encodes (agent/power), the
// companion decodes (userinteract), and each side's tests send the same bytes.
//
//   command: command "%02d", idle and working brightness "%03d" each,
//            stamp "%04d%02d%02d%02d%02d%02d", extras
//   number:  4 bytes, the number in network byte order (25 or 26)
//
// A command goes out with its terminating NUL (not part of the text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/link_commands.h"
#include "platform/clock.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Acknowledgements

// The answer to an event or a command that was taken; the companion answers
// a registry-editing command that changed the setting with kAckChangedNumber.
inline constexpr int kAckNumber = 25;
inline constexpr int kAckChangedNumber = 26;

// A number datagram: `number` in 4 bytes, network byte order.
inline constexpr std::size_t kNumberDatagramBytes = 4;
constexpr std::array<char, kNumberDatagramBytes> NumberDatagram(std::uint32_t number) {
  return {static_cast<char>(number >> 24), static_cast<char>((number >> 16) & 0xFF),
          static_cast<char>((number >> 8) & 0xFF), static_cast<char>(number & 0xFF)};
}
// The agent's acknowledgement of an event.
inline constexpr std::array<char, kNumberDatagramBytes> kAckDatagram = NumberDatagram(kAckNumber);

// The number of a number datagram; none when `bytes` is not 4 bytes long.
std::optional<std::uint32_t> NumberOfDatagram(std::string_view bytes);

// ---------------------------------------------------------------------------
// Commands, agent to session program

// Every command begins with its number, the two levels and the stamp: this
// many characters, all digits but for a sign that may begin either level
// ("%03d" of a level below 0 is "-02").
inline constexpr std::size_t kCommandHeadBytes = 22;
// Where the two levels begin in the head.
inline constexpr std::size_t kIdleLevelAt = 2;
inline constexpr std::size_t kWorkingLevelAt = 5;

// The whole command datagram is formatted into this many bytes, its NUL
// included; a longer text (a long notice) is cut.
inline constexpr std::size_t kCommandDatagramBytes = 256;
// The decoder reads a notice's message up to this many characters.
inline constexpr std::size_t kNoticeTextChars = 254;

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

// The command's text (without its NUL), at most kCommandDatagramBytes - 1 bytes.
std::string FormatCommandDatagram(int command, const platform::LocalTime& stamp, const CommandValues& values);

// The question a notice asks, as the session program reads it: the number
// of the two digits right after the first "||" of the notice text (the
// scheduler's notices end with "||" and the job index); none when the text
// holds no "||" followed by a digit.
std::optional<std::int32_t> NoticeAnswerCode(std::string_view noticeText);

// One command datagram as the session program reads it.
struct ParsedCommand {
  int number = 0;
  int ibright = 0;
  int wbright = 0;
  platform::LocalTime stamp;
  int checkActivities = 0;
  int adminNotice = 0;
  std::string lockWord;       // stand-by and hibernate: up to 9 characters up to a blank
  int minutes = 0;            // notice
  std::string noticeMessage;  // notice: from "Current" to the next "|", else the first word
  int answerCode = -1;        // notice: NoticeAnswerCode, 0 after "||" without digits, -1 without "||"
};

// Reads a command datagram field by field; the fields missing from a cut
// datagram stay 0 or empty (the extras are read only after a whole head).
ParsedCommand ParseCommandDatagram(std::string_view datagram);

}  // namespace zlv
