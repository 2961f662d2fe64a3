/*
 * Keeps the table of users with their registered session programs, inside one process-wide power
 * control state. Register adds or moves a user's entry, EndProgram clears its address but keeps
 * the name, and FindForConsole and AtPeer look it up by name or by address. The used entries are
 * the first UserCount slots, and port 0 marks one without a program. Registrations and ends carry
 * an order number, which tells late events from newer ones. One mutex guards the entries and the
 * current user's name.
 */
#include "agent/base/power_state.h"

#include <algorithm>

#include "agent/base/agent_events.h"

namespace zlv {

std::u16string SessionUsers::UserAt(std::int32_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return {};
  std::lock_guard lock(mutex_);
  return entries_[static_cast<std::size_t>(index)].name.str();
}

void SessionUsers::SetUserAt(std::int32_t index, std::u16string_view name) {
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return;
  std::lock_guard lock(mutex_);
  entries_[static_cast<std::size_t>(index)].name = name;
}

std::u16string SessionUsers::CurrentUser() const {
  std::lock_guard lock(mutex_);
  return CurrentUser_.str();
}

void SessionUsers::SetCurrentUser(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  CurrentUser_ = name;
}

// Reads and clears under one lock, so of two callers at once only one gets the name.
std::u16string SessionUsers::TakeCurrentUser() {
  std::lock_guard lock(mutex_);
  std::u16string name = CurrentUser_.str();
  CurrentUser_.clear();
  return name;
}

// The caller holds mutex_; CurrentUser_ is left for Clear to empty.
void SessionUsers::ClearEntriesLocked() {
  entries_.fill(Entry{});
  UserCount = 0;
}

void SessionUsers::Clear() {
  std::lock_guard lock(mutex_);
  ClearEntriesLocked();
  CurrentUser_.clear();
}

void SessionUsers::ClearEntries() {
  std::lock_guard lock(mutex_);
  ClearEntriesLocked();
}

std::u16string NormaliseLinkUserName(std::u16string_view name) {
  // Cuts at the last backslash: a domain, a backslash and "ann" give "ann", and a name ending in a
  // backslash becomes empty.
  const std::size_t slash = name.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? name : name.substr(slash + 1));
}

// The caller holds mutex_. The result is a copy, so it stays usable after the lock is released.
LinkUser SessionUsers::EntryLocked(std::size_t slot) const {
  const Entry& e = entries_[slot];
  return LinkUser{static_cast<std::int32_t>(slot), e.name.str(), e.peer, e.owner, e.order};
}

LinkRegistration SessionUsers::Register(std::u16string_view name, const LinkProgram& program,
                                        std::uint64_t seenTick, LinkRegister how) {
  LinkRegistration result;
  const std::u16string normalised = NormaliseLinkUserName(name);
  // Tested after the domain is cut off; a name of one character or none changes nothing in the
  // table.
  if (normalised.size() < 2) return result;
  std::lock_guard lock(mutex_);
  // Clamped, so that a count outside 0 to kLinkUserSlots cannot lead a loop past the table.
  const auto used = static_cast<std::size_t>(std::clamp<std::int32_t>(UserCount.load(), 0, kLinkUserSlots));
  // A slot equal to used means the name was not found, and is also the next free slot while the
  // table has room.
  std::size_t slot = used;
  for (std::size_t i = 0; i < used; ++i) {
    if (platform::EqualsNoCase(entries_[i].name.view(), normalised)) {
      slot = i;
      break;
    }
  }
  const bool found = slot < used;
  const bool hasProgram = found && entries_[slot].peer.port != 0;
  // With kOnlyWithout an entry that has a program keeps it, and even its lastSeen stays as it was.
  if (hasProgram && how == LinkRegister::kOnlyWithout) return result;
  // An event older than the user's registration, or than another user's
  // program at the same address and port, moves nothing: the actors act on
  // queued events of programs that may have ended since.
  const auto otherAtPeer = [&](std::size_t i) {
    return entries_[i].peer == program.peer && entries_[i].owner != program.owner;
  };
  // Equal orders are not stale: against an entry of order 7, an event of order 6 is dropped, while
  // 7 and 8 go on. Both tests come before the first write, so a stale event leaves the table
  // untouched.
  bool stale = found && entries_[slot].order > program.order;
  for (std::size_t i = 0; i < used && !stale; ++i) stale = otherAtPeer(i) && entries_[i].order > program.order;
  if (stale) {
    result.index = found ? static_cast<std::int32_t>(slot) : -1;
    result.stale = true;
    return result;
  }
  // Another user's socket holds the address and port: the program that held
  // it has ended, and its entries address nobody.
  for (std::size_t i = 0; i < used; ++i) {
    if (!otherAtPeer(i)) continue;
    entries_[i].peer = {};
    // Never lowers the order, since an entry with a higher one would have made the event stale.
    // Raising it keeps older events of the ended program from bringing its address back.
    entries_[i].order = program.order;
  }
  if (!found) {
    result.added = true;
    if (used < kLinkUserSlots) {
      UserCount = static_cast<std::int32_t>(used + 1);
    } else {
      // The table is full, so the entry seen longest ago gives way, the lowest slot on a tie:
      // lastSeen values 30, 10, 10 choose slot 1. UserCount stays the same.
      slot = 0;
      for (std::size_t i = 1; i < kLinkUserSlots; ++i)
        if (entries_[i].lastSeen < entries_[slot].lastSeen) slot = i;
      result.reused = true;
      result.dropped = entries_[slot].name.str();
    }
  } else if (!hasProgram) {
    result.added = true;  // its program had ended: this is a new one
  }
  Entry& entry = entries_[slot];
  // Must be read before the new address overwrites it below.
  if (entry.peer != program.peer) result.previous = entry.peer;
  entry.name = normalised;
  entry.peer = program.peer;
  entry.owner = program.owner;
  entry.order = program.order;
  entry.lastSeen = seenTick;
  result.index = static_cast<std::int32_t>(slot);
  return result;
}

int SessionUsers::EndProgram(const platform::Endpoint& peer, std::uint32_t owner, std::uint64_t order) {
  if (peer.port == 0) return 0;
  std::lock_guard lock(mutex_);
  const auto used = static_cast<std::size_t>(std::clamp<std::int32_t>(UserCount.load(), 0, kLinkUserSlots));
  int ended = 0;
  for (std::size_t i = 0; i < used; ++i) {
    Entry& entry = entries_[i];
    // The owner must match too, so a late end event does not clear another user's program that has
    // since taken the same address and port.
    if (entry.peer != peer || entry.owner != owner) continue;
    entry.peer = {};
    // Remembers the end, so a registration queued before it but handled later is stale: after an
    // end of order 8, one of order 7 is refused. The maximum keeps a late end from lowering the
    // order.
    entry.order = std::max(entry.order, order);
    ++ended;
  }
  return ended;
}

std::optional<LinkUser> SessionUsers::FindForConsole(std::u16string_view consoleName) const {
  const std::u16string wanted = NormaliseLinkUserName(consoleName);
  // Nobody at the console is nobody's program: an empty name matches no entry.
  if (wanted.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto used = static_cast<std::size_t>(std::clamp<std::int32_t>(UserCount.load(), 0, kLinkUserSlots));
  for (std::size_t i = 0; i < used; ++i) {
    if (!platform::EqualsNoCase(entries_[i].name.view(), wanted)) continue;
    // One entry per user: one whose program has ended addresses nobody.
    if (entries_[i].peer.port == 0) return std::nullopt;
    return EntryLocked(i);
  }
  return std::nullopt;
}

std::optional<LinkUser> SessionUsers::AtPeer(const platform::Endpoint& peer) const {
  if (peer.port == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto used = static_cast<std::size_t>(std::clamp<std::int32_t>(UserCount.load(), 0, kLinkUserSlots));
  // The most recently seen entry wins when one program registered several names.
  std::optional<LinkUser> found;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < used; ++i) {
    // On equal lastSeen values the higher slot wins, because only a strictly older entry is
    // skipped.
    if (entries_[i].peer != peer || (found && entries_[i].lastSeen < seen)) continue;
    found = EntryLocked(i);
    seen = entries_[i].lastSeen;
  }
  return found;
}

PowerControlState& ThePowerControlState() {
  static PowerControlState state;
  return state;
}

void ResetPowerControlState() {
  PowerControlState& s = ThePowerControlState();
  s.PowerState = kPowerStateNormal;
  s.IdleState = kIdleStateUserActive;
  s.ShutdownState = kShutdownNotArmed;
  s.NotPaused = 1;
  s.SystemAwake = 1;
  s.RemoteDesktopSession = 0;
  s.JustResumed = 0;
  s.LastTransition.Set({});
  s.MinutesToMidnight = 0;
  for (auto& armed : s.IdleActionArmed) armed = 1;
  s.SuspendByAgent = 0;
  s.StandbyFailed = 0;
  s.HibernateFailed = 0;
  s.IdleMinutes = 0;
  s.Users.Clear();
}

std::int64_t MinutesToMidnightAt(const platform::LocalTime& now) {
  platform::LocalTime lastSecond = now;
  lastSecond.hour = 23;
  lastSecond.minute = 59;
  lastSecond.second = 59;
  lastSecond.milliseconds = 0;
  // Whole seconds, cut toward zero: 23:59:59.500 gives 0, not -1.
  const std::int64_t seconds =
      (platform::ToFileTime(lastSecond) - platform::ToFileTime(now)) / platform::kFileTimePerSecond;
  // The added second covers the step from 23:59:59 to midnight: 22:30:00 is 5399 seconds before
  // the last second, and 5400 / 60 gives 90. Part minutes are dropped, so 23:59:30 gives 0.
  return (seconds + 1) / 60;
}

void CalculateTimeRemain() {
  ThePowerControlState().MinutesToMidnight = MinutesToMidnightAt(AgentClock().Now());
}

}  // namespace zlv
