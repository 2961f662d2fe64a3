/*
 * Decides whether a log line caused by a connecting peer is written now or only counted. All three
 * public functions work on one shared RepeatedLines, which uses DescribeConnectionLine to turn a
 * key back into text.
 */
#include "agent/requests/connection_lines.h"

#include <string>

#include "agent/base/peer_lines.h"
#include "platform/text.h"

namespace zlv {
namespace {

std::string DescribeConnectionLine(const RepeatKey& key) {
  const std::string user = PeerSenderText(key.sender);
  switch (static_cast<ConnectionLine>(key.line)) {
    case ConnectionLine::kRecvdata:
      return platform::FormatC("recvdata Code:%lld User:%s", static_cast<long long>(key.detail), user.c_str());
    case ConnectionLine::kReplyNotSent:
      return platform::FormatC("ErrorN0:37 Code:%lld User:%s", static_cast<long long>(key.detail), user.c_str());
    case ConnectionLine::kLateConfirmation:
      return "Confirmation answer dropped User:" + user;
  }
  // Reached only when the key's number matches no enumerator, so such a key still gets a text.
  return "connection line User:" + user;
}

// Built on first use, once even when several threads arrive together.
RepeatedLines& TheConnectionLines() {
  static RepeatedLines lines(DescribeConnectionLine);
  return lines;
}

}  // namespace

// The code is part of the key, so two codes from one user are counted apart; `kind` is not, so it
// opens no window of its own.
bool FirstConnectionLine(ConnectionLine line, std::optional<std::uint32_t> user, long code, int kind) {
  return TheConnectionLines().First(RepeatKey{.line = static_cast<std::uint32_t>(line),
                                              .sender = PeerSender(user),
                                              .detail = code},
                                    kind);
}

void PruneConnectionLines() { TheConnectionLines().Prune(); }

void ResetConnectionLines() { TheConnectionLines().Clear(); }

}  // namespace zlv
