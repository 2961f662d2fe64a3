/*
 * Turns a session program's event datagram into a ParsedEvent and judges whether its stamp is
 * recent enough to act on. UdpRecicvedataParsing clears the caller's event, has the eight numeric
 * fields read in order through one moving position, then the payload, and last compares the stamp
 * with the caller's time. LeadingKind reads just the first field with the same reader, so both
 * agree on the kind. Nothing is kept between calls.
 */
#include "agent/power/link_wire.h"

#include <cctype>

#include "common/log.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The payload token is read into 512 UTF-16 units at most.
constexpr std::size_t kPayloadTokenUnits = 512;

// The cast matters: isspace is undefined for negative values, which UTF-8 bytes above 0x7F become
// where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One "%0Nd" field as the C library reads it: white space skipped (not
// counted), then at most `width` characters of an optional sign and digits.
// False (nothing consumed) when no digit follows.
bool ReadNumberField(std::string_view text, std::size_t& at, std::size_t width, std::int32_t& value) {
  std::size_t p = at;
  while (p < text.size() && IsSpace(text[p])) ++p;
  // The width counts from here, sign included: at width 4, "-0012" gives -1 and leaves "2" for the
  // next field.
  const std::size_t start = p;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  std::int64_t n = 0;
  std::size_t digits = 0;
  while (p < text.size() && p - start < width && text[p] >= '0' && text[p] <= '9') {
    n = n * 10 + (text[p] - '0');
    ++p;
    ++digits;
  }
  if (digits == 0) return false;
  value = static_cast<std::int32_t>(negative ? -n : n);
  at = p;
  return true;
}

bool ValidStamp(const platform::LocalTime& t) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // File times count from 1601, so earlier years are refused before EventIsFresh converts the
  // stamp. The month check must also precede the kDays lookup.
  if (t.year < 1601 || t.month < 1 || t.month > 12 || t.day < 1) return false;
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  const int days = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  return t.day <= days && t.hour < 24 && t.minute < 60 && t.second < 60;
}

// One event datagram, field by field (UdpRecicvedataParsing's work).
ParsedEvent ParseEventDatagram(std::string_view datagram) {
  ParsedEvent event;
  const std::size_t nul = datagram.find('\0');
  if (nul != std::string_view::npos) datagram = datagram.substr(0, nul);
  std::size_t at = 0;
  std::int32_t fields[8] = {};
  static constexpr std::size_t kWidths[8] = {4, 4, 4, 2, 2, 2, 2, 2};
  std::size_t read = 0;
  while (read < 8 && ReadNumberField(datagram, at, kWidths[read], fields[read])) ++read;
  event.kind = fields[0];
  event.length = fields[1];
  event.stamp.year = static_cast<std::uint16_t>(fields[2]);
  event.stamp.month = static_cast<std::uint16_t>(fields[3]);
  event.stamp.day = static_cast<std::uint16_t>(fields[4]);
  event.stamp.hour = static_cast<std::uint16_t>(fields[5]);
  event.stamp.minute = static_cast<std::uint16_t>(fields[6]);
  event.stamp.second = static_cast<std::uint16_t>(fields[7]);
  // Tested on the signed values, because the casts above wrap: a year field of "-001" becomes
  // 65535, which ValidStamp alone would accept.
  bool inRange = true;
  for (std::size_t i = 2; i < 8; ++i) inRange = inRange && fields[i] >= 0 && fields[i] <= 65535;
  event.stampValid = read == 8 && inRange && ValidStamp(event.stamp);
  if (read < 8) return event;

  // The payload: one token of at most 512 units.
  while (at < datagram.size() && IsSpace(datagram[at])) ++at;
  std::size_t end = at;
  while (end < datagram.size() && !IsSpace(datagram[end])) ++end;
  // The cut counts UTF-16 units, so the token is converted before it is shortened; text kinds are
  // then cut again by bytes.
  const std::u16string token =
      platform::Utf8ToUtf16(datagram.substr(at, end - at)).substr(0, kPayloadTokenUnits);
  if (EventCarriesText(event.kind)) {
    platform::NarrowField<kEventTextBytes + 1> text(platform::Utf16ToUtf8(token));
    event.text = text.str();
  } else {
    event.number = platform::ParseInt32(token);
  }
  return event;
}

// Stamped at most kEventFreshFor before `now`; an unparseable stamp is stale.
bool EventIsFresh(const ParsedEvent& event, const platform::LocalTime& now) {
  if (!event.stampValid) return false;
  // The division drops part seconds, so an event 120.9 seconds old counts as 120 and is still
  // fresh, while 121 is stale. A future stamp gives a negative difference and passes.
  const std::int64_t seconds =
      (platform::ToFileTime(now) - platform::ToFileTime(event.stamp)) / platform::kFileTimePerSecond;
  return seconds <= kEventFreshFor.count();
}

}  // namespace

std::int32_t LeadingKind(std::string_view datagram) {
  std::size_t at = 0;
  std::int32_t kind = 0;
  return ReadNumberField(datagram, at, 4, kind) ? kind : 0;
}

int UdpRecicvedataParsing(ParsedEvent& event, std::string_view datagram, const platform::LocalTime& now) {
  event = ParsedEvent{};
  // The event is assigned only once parsing has returned, so a failure during parsing leaves the
  // cleared one and yields the fallback result 1.
  return Guarded("#115\tCode:%s", 1, [&] {
    event = ParseEventDatagram(datagram);
    return EventIsFresh(event, now) ? 1 : 0;
  });
}

}  // namespace zlv
