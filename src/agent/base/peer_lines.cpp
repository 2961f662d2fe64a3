#include "agent/base/peer_lines.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "agent/base/console_user.h"
#include "agent/base/repeated_lines.h"
#include "platform/session.h"

namespace zlv {
namespace {

// A count line names the text of the lines it counts, cut to this many
// bytes: enough to tell one line from another, and a count line stays short
// whatever a peer put into the line.
constexpr std::size_t kDescribedTextBytes = 120;
// First lines whose texts are kept for their count lines. A record holds at
// most kMaxRepeatSenders windows and they end in the order they began, so
// the windows still held are among the last kMaxRepeatSenders first lines;
// twice that leaves room for the two server threads keeping theirs in
// another order than they began.
constexpr std::size_t kKeptTexts = 2 * kMaxRepeatSenders;

// The texts of the windows' first lines, for their count lines.
class FirstLineTexts {
 public:
  void Keep(const RepeatKey& key, std::string_view text) {
    std::string described(text.substr(0, kDescribedTextBytes));
    // One line of the log each: the count line's fields are set apart by tabs.
    for (char& c : described)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    std::lock_guard lock(mutex_);
    if (texts_.size() == kKeptTexts) texts_.pop_front();
    texts_.emplace_back(key, std::move(described));
  }
  std::string Describe(const RepeatKey& key) const {
    std::string text = "a line";
    {
      std::lock_guard lock(mutex_);
      for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
        if (it->first == key) {
          text = it->second;
          break;
        }
      }
    }
    return text + " User:" + PeerSenderText(key.sender);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<RepeatKey, std::string>> texts_;
};

FirstLineTexts& Texts() {
  static FirstLineTexts texts;
  return texts;
}

RepeatedLines& HeldLines() {
  static RepeatedLines lines([](const RepeatKey& key) { return Texts().Describe(key); });
  return lines;
}

}  // namespace

bool RequestPeer::RootOrConsoleUser() const {
  if (!user_) return false;
  if (!rootOrConsoleUser_) rootOrConsoleUser_ = IsRootOrConsoleUser(*user_);
  return *rootOrConsoleUser_;
}

bool RequestPeer::Administrator() const {
  if (!user_) return false;
  // Root is one without a look at the machine.
  if (!administrator_) administrator_ = platform::IsMachineAdministrator(*user_);
  return *administrator_;
}

bool RequestPeer::HasAnyRight() const { return RootOrConsoleUser() || Administrator(); }

std::uint64_t PeerSender(const PeerUser& user) { return user ? std::uint64_t{*user} : kUnknownPeerUser; }

std::string PeerSenderText(std::uint64_t sender) {
  return sender == kUnknownPeerUser ? std::string("unknown") : std::to_string(sender);
}

bool PeerLineGate::Pass(std::string_view text, int kind) {
  if (peer_.HasAnyRight()) return true;
  const RepeatKey key{.line = 0,
                      .sender = PeerSender(peer_.user()),
                      .detail = static_cast<std::int64_t>(std::hash<std::string_view>{}(text))};
  if (!HeldLines().First(key, kind)) return false;
  Texts().Keep(key, text);
  return true;
}

PeerLinesScope::PeerLinesScope(const RequestPeer& peer)
    : gate_(peer), scoped_(peer.user() == std::optional<std::uint32_t>(0) ? nullptr : &gate_) {}

void PrunePeerLines() { HeldLines().Prune(); }

void ResetPeerLines() {
  HeldLines().Clear();
  Texts().Clear();
}

}  // namespace zlv
