/*
 * Lets a line that a sender can provoke again and again be written once per window, and words the
 * line that counts the rest. First packs the once-line, its sender and its kind into a RepeatKey
 * for the record of windows; DescribeOnceLine, handed to that record at construction, turns such a
 * key back into text.
 */
#include "agent/power/link/link_lines.h"

#include <string>

#include "common/log.h"
#include "platform/endpoint.h"
#include "platform/text.h"

namespace zlv {

using link_records::OnceLine;

namespace {

// What a count line names: the once-line's own name, its kind and sender.
std::string DescribeOnceLine(const RepeatKey& key) {
  // Stands only for a number outside OnceLine, as the switch names every enumerator.
  const char* name = "UdpLine";
  const char* sender = "Sender";
  switch (static_cast<OnceLine>(key.line)) {
    case OnceLine::kMalformed: name = "UdpDatagramDropped"; break;
    case OnceLine::kRefused: name = "UdpPeerRefused"; break;
    case OnceLine::kQueueFull: name = "UdpReportDropped"; break;
    case OnceLine::kNotConsoleUser:
      name = "UdpReportNotConsoleUser";
      sender = "Uid";
      break;
    case OnceLine::kSnoozeNotAsked: name = "UdpSnoozeNotAsked"; break;
    case OnceLine::kUnconfirmed: name = "UdpSenderNotConfirmed"; break;
    case OnceLine::kPathFailed: name = "UdpPathFailed"; break;
    // This one and the next return at once: they cover every command, so their key holds no sender
    // to print.
    case OnceLine::kNoProgram: return "UdpNoProgramOfConsoleUser";
    case OnceLine::kOwnerNotKnown: return "UdpOwnerNotKnown";
  }
  if (static_cast<OnceLine>(key.line) == OnceLine::kNotConsoleUser)
    return platform::FormatC("%s Kind:%lld %s:%llu", name, static_cast<long long>(key.detail), sender,
                             static_cast<unsigned long long>(key.sender));
  // Every other line's sender is a program's address and port (EndpointKey).
  const platform::Endpoint from = platform::EndpointOfKey(key.sender);
  // The address is in host order, highest byte first: 0x7F000001 prints as 127.0.0.1.
  return platform::FormatC("%s Kind:%lld %s:%u.%u.%u.%u:%u", name, static_cast<long long>(key.detail), sender,
                           from.address >> 24, (from.address >> 16) & 0xFF, (from.address >> 8) & 0xFF,
                           from.address & 0xFF, static_cast<unsigned>(from.port));
}

}  // namespace

LinkLines::LinkLines() : lines_(DescribeOnceLine) {}

bool LinkLines::First(OnceLine line, std::uint64_t who, std::int32_t kind) {
  return lines_.First(RepeatKey{.line = static_cast<std::uint32_t>(line), .sender = who, .detail = kind}, kLogInfo);
}

void LinkLines::OtherUsersReport(std::int32_t kind, std::uint32_t owner) {
  // Keyed by uid, not by port, so one user's programs share a line per kind.
  if (First(OnceLine::kNotConsoleUser, owner, kind))
    LogInfo("InfoS:UdpReportNotConsoleUser\tKind:%d\tUid:%u", kind, owner);
}

}  // namespace zlv
