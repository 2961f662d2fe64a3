#include "agent/base/peer_lines.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "agent/base/repeated_lines.h"
#include "platform/session.h"

namespace zlv {
namespace {

// The sender of lines whose peer's owner is unknown: above every uid.
constexpr std::uint64_t kUnknownPeerUser = std::uint64_t{1} << 32;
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

thread_local std::optional<PeerUser> t_served;
thread_local bool t_held = false;

std::string UserOfSender(std::uint64_t sender) {
  return sender == kUnknownPeerUser ? std::string("unknown") : std::to_string(sender);
}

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
    return text + " User:" + UserOfSender(key.sender);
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

// The gate of a thread that serves another user's request: a line passes
// when it is the first of its text from that user in the window.
class HeldLinesGate final : public LineGate {
 public:
  bool Pass(std::string_view text, int kind) override {
    const std::optional<PeerUser> peer = HeldPeer();
    if (!peer) return true;
    const RepeatKey key{.line = 0,
                        .sender = PeerSender(*peer),
                        .detail = static_cast<std::int64_t>(std::hash<std::string_view>{}(text))};
    if (!HeldLines().First(key, kind)) return false;
    Texts().Keep(key, text);
    return true;
  }
};

HeldLinesGate& TheGate() {
  static HeldLinesGate gate;
  return gate;
}

}  // namespace

bool IsRootOrConsoleUser(const PeerUser& user) {
  if (!user) return false;
  if (*user == 0) return true;
  const std::optional<std::uint32_t> console = platform::ConsoleSessionUser().uid;
  return console && *console == *user;
}

std::uint64_t PeerSender(const PeerUser& user) { return user ? std::uint64_t{*user} : kUnknownPeerUser; }

std::string PeerUserText(const PeerUser& user) { return UserOfSender(PeerSender(user)); }

PeerLinesScope::PeerLinesScope(const PeerUser& user)
    : previousUser_(t_served),
      previousHeld_(t_held),
      held_(!IsRootOrConsoleUser(user)),
      gate_(held_ ? &TheGate() : nullptr) {
  t_served = user;
  t_held = held_;
}

PeerLinesScope::~PeerLinesScope() {
  t_served = previousUser_;
  t_held = previousHeld_;
}

std::optional<PeerUser> ServedPeer() { return t_served; }

std::optional<PeerUser> HeldPeer() {
  if (!t_held || !t_served) return std::nullopt;
  return *t_served;
}

void PrunePeerLines() { HeldLines().Prune(); }

void ResetPeerLines() {
  HeldLines().Clear();
  Texts().Clear();
}

}  // namespace zlv
