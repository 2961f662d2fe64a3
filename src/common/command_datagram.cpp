/*
 * Turns the agent's commands into fixed-width text and back, and reads the 4-byte acknowledgement
 * numbers. FormatCommandDatagram writes the head and then the extras ExtrasOf assigns to the
 * command; ParseCommandDatagram asks the same ExtrasOf, so both directions agree on the layout. No
 * separators stand between the numeric fields, so widths and order in the two functions must
 * change together. Decoding moves one position forward through small readers that leave it where
 * it was when they fail.
 */
#include "common/command_datagram.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace zlv {
namespace {

// Reads up to `width` decimal digits at `at`; false (nothing taken) when none.
bool ReadDigits(std::string_view text, std::size_t& at, std::size_t width, int& value) {
  std::size_t n = 0;
  // Callers ask for at most 4 digits, so the int cannot overflow; a much wider field would need a
  // bound here.
  int result = 0;
  while (n < width && at + n < text.size() && std::isdigit(static_cast<unsigned char>(text[at + n]))) {
    result = result * 10 + (text[at + n] - '0');
    ++n;
  }
  if (n == 0) return false;
  value = result;
  at += n;
  return true;
}

// A brightness level: three characters as the agent's "%03d" writes them,
// the first of which may be the sign of a level below 0 ("-02" is -2).
bool ReadLevel(std::string_view text, std::size_t& at, int& value) {
  if (at >= text.size() || text[at] != '-') return ReadDigits(text, at, 3, value);
  // A copy of the position advances, so a sign without a digit after it consumes nothing.
  std::size_t digits = at + 1;
  int magnitude = 0;
  if (!ReadDigits(text, digits, 2, magnitude)) return false;
  value = -magnitude;
  at = digits;
  return true;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<std::uint32_t> NumberOfDatagram(std::string_view bytes) {
  if (bytes.size() != kNumberDatagramBytes) return std::nullopt;
  std::uint32_t number = 0;
  // The first byte ends up highest: bytes 0, 0, 1, 2 give 258. Without the cast a byte above 127
  // could be sign-extended and overwrite the higher bits.
  for (const char byte : bytes) number = (number << 8) | static_cast<unsigned char>(byte);
  return number;
}

CommandExtras ExtrasOf(int command) {
  switch (command) {
    case StandbyCommand:
    case HibernateCommand:
      return CommandExtras::kFlagsAndPassword;
    case LogoffCommand:
    case ShutdownCommand:
    case RestartCommand:
      return CommandExtras::kFlags;
    case NoticeCommand:
      return CommandExtras::kNotice;
    default:
      return CommandExtras::kNone;
  }
}

std::string FormatCommandDatagram(int command, const platform::LocalTime& stamp, const CommandValues& values) {
  // Command 6 with levels -2 and 100 starts "06-02100"; the 14 stamp digits complete the head.
  std::string text = platform::FormatC("%02d%03d%03d", command, values.idleBrightness, values.workingBrightness) +
                     platform::FormatC("%04d%02d%02d%02d%02d%02d", stamp.year, stamp.month, stamp.day, stamp.hour,
                                       stamp.minute, stamp.second);
  switch (ExtrasOf(command)) {
    case CommandExtras::kFlagsAndPassword:
      // The flags have no padding, so each must be a single digit: the decoder takes one character
      // per flag, and a longer value would shift the password word.
      text += platform::FormatC("%d%d", values.checkActivities, values.adminNotice) + values.passwordProtected;
      break;
    case CommandExtras::kFlags:
      text += platform::FormatC("%d%d", values.checkActivities, values.adminNotice);
      break;
    case CommandExtras::kNotice:
      // The padding keeps the minutes apart from a text that itself starts with a digit: 5 and "3
      // jobs" become "00053 jobs", from which the decoder takes 0005 as minutes.
      text += platform::FormatC("%04d", values.noticeMinutes < 1 ? 1 : values.noticeMinutes) + values.noticeText;
      break;
    case CommandExtras::kNone:
      break;
  }
  // Bounded like the datagram buffer: the notice text is cut, never overruns.
  platform::NarrowField<kCommandDatagramBytes> bounded(text);
  return bounded.str();
}

std::optional<std::int32_t> NoticeAnswerCode(std::string_view noticeText) {
  const std::size_t bars = noticeText.find("||");
  if (bars == std::string_view::npos) return std::nullopt;
  std::size_t at = bars + 2;
  int code = 0;
  // One digit is enough and a third is ignored: "||7" gives 7, "||123" gives 12.
  if (!ReadDigits(noticeText, at, 2, code)) return std::nullopt;
  return code;
}

ParsedCommand ParseCommandDatagram(std::string_view datagram) {
  ParsedCommand c;
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first field that fails, because later fields would be read from the
  // wrong position. Fields read before that point keep their values, even in a cut datagram.
  const bool head = ReadDigits(datagram, at, 2, c.number) && ReadLevel(datagram, at, c.ibright) &&
                    ReadLevel(datagram, at, c.wbright) && ReadDigits(datagram, at, 4, year) &&
                    ReadDigits(datagram, at, 2, month) && ReadDigits(datagram, at, 2, day) &&
                    ReadDigits(datagram, at, 2, hour) && ReadDigits(datagram, at, 2, minute) &&
                    ReadDigits(datagram, at, 2, second);
  c.stamp.year = static_cast<std::uint16_t>(year);
  c.stamp.month = static_cast<std::uint16_t>(month);
  c.stamp.day = static_cast<std::uint16_t>(day);
  c.stamp.hour = static_cast<std::uint16_t>(hour);
  c.stamp.minute = static_cast<std::uint16_t>(minute);
  c.stamp.second = static_cast<std::uint16_t>(second);
  if (!head) return c;
  switch (ExtrasOf(c.number)) {
    case CommandExtras::kFlagsAndPassword: {
      if (ReadDigits(datagram, at, 1, c.checkActivities) && ReadDigits(datagram, at, 1, c.adminNotice)) {
        // The password word: up to 9 characters, up to a blank.
        constexpr std::size_t kLockWordChars = 9;
        // The word starts right after the flags, so a blank there yields an empty word.
        std::size_t end = at;
        while (end < datagram.size() && end - at < kLockWordChars && !IsBlank(datagram[end])) ++end;
        c.lockWord = std::string(datagram.substr(at, end - at));
      }
      break;
    }
    case CommandExtras::kFlags:
      // The second flag is tried only after the first, otherwise it could be stored under the
      // wrong name.
      if (ReadDigits(datagram, at, 1, c.checkActivities)) ReadDigits(datagram, at, 1, c.adminNotice);
      break;
    case CommandExtras::kNotice: {
      ReadDigits(datagram, at, 4, c.minutes);
      const std::string_view rest = datagram.substr(std::min(at, datagram.size()));
      // A message starting with "Current" may contain blanks and runs to the next bar, or to the
      // end when there is none.
      if (const auto current = datagram.find("Current"); current != std::string_view::npos) {
        std::string_view message = datagram.substr(current);
        message = message.substr(0, message.find('|'));
        c.noticeMessage = std::string(message.substr(0, kNoticeTextChars));
      } else {
        // Other texts yield their first word only: " Save work" gives "Save".
        std::size_t start = 0;
        while (start < rest.size() && IsBlank(rest[start])) ++start;
        std::size_t end = start;
        while (end < rest.size() && !IsBlank(rest[end])) ++end;
        c.noticeMessage = std::string(rest.substr(start, std::min(end - start, kNoticeTextChars)));
      }
      // The check for the bars separates two cases NoticeAnswerCode reports alike: no bars keeps
      // -1, bars without digits give 0.
      if (datagram.find("||") != std::string_view::npos) c.answerCode = NoticeAnswerCode(datagram).value_or(0);
      break;
    }
    case CommandExtras::kNone:
      break;
  }
  return c;
}

}  // namespace zlv
