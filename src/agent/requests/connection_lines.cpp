#include "agent/requests/connection_lines.h"

#include <string>

#include "platform/text.h"

namespace zlv {
namespace {

// The sender of lines whose peer's owner is unknown: above every uid.
constexpr std::uint64_t kUnknownPeerUser = std::uint64_t{1} << 32;

std::string DescribeConnectionLine(const RepeatKey& key) {
  const std::string user =
      key.sender == kUnknownPeerUser ? std::string("unknown") : std::to_string(key.sender);
  switch (static_cast<ConnectionLine>(key.line)) {
    case ConnectionLine::kRecvdata:
      return platform::FormatC("recvdata Code:%lld User:%s", static_cast<long long>(key.detail), user.c_str());
    case ConnectionLine::kReplyNotSent:
      return platform::FormatC("ErrorN0:37 Code:%lld User:%s", static_cast<long long>(key.detail), user.c_str());
    case ConnectionLine::kLateConfirmation:
      return "Confirmation answer dropped User:" + user;
  }
  return "connection line User:" + user;
}

RepeatedLines& TheConnectionLines() {
  static RepeatedLines lines(DescribeConnectionLine);
  return lines;
}

}  // namespace

bool FirstConnectionLine(ConnectionLine line, std::optional<std::uint32_t> user, long code, int kind) {
  return TheConnectionLines().First(RepeatKey{.line = static_cast<std::uint32_t>(line),
                                              .sender = user ? std::uint64_t{*user} : kUnknownPeerUser,
                                              .detail = code},
                                    kind);
}

void PruneConnectionLines() { TheConnectionLines().Prune(); }

void ResetConnectionLines() { TheConnectionLines().Clear(); }

}  // namespace zlv
