// Process-wide state of the power control: the power level in effect, the
// idle phase, the shutdown record, the end of the last suspend phase and the
// users known over the session link. The day-file writers read and change it;
// the idle policy, the power actions and the session link own it.
// Flags are atomics; times and texts are swapped whole.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/live_record.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/text.h"

namespace zlv {

// The idle actions, as indexes of IdleActionArmed.
inline constexpr std::size_t kIdleDim = 0;
inline constexpr std::size_t kIdleMonitorOff = 1;
inline constexpr std::size_t kIdleLock = 2;
inline constexpr std::size_t kIdleStandby = 3;
inline constexpr std::size_t kIdleShutdown = 4;
inline constexpr std::size_t kIdleHibernate = 5;
inline constexpr std::size_t kIdleActions = 6;

// Entries of the users table, each with a name of 256 UTF-16 units.
inline constexpr std::size_t kMaxSessionUsers = 100;
// Entries that can be registered (the first ones): the entries beyond are
// never used by the link.
inline constexpr std::size_t kLinkUserSlots = 52;
using UserName = platform::WideField<256>;

// A user name as the link stores it: a "DOMAIN\" prefix (up to the last
// backslash) is dropped. The users table compares such names without regard
// to case.
std::u16string NormaliseLinkUserName(std::u16string_view name);

// A session program as the users table knows it: the address and port it
// sends from, the user owning its socket, and the order of the datagram that
// registered it (a number the link takes as each datagram is received, so a
// later datagram has a higher one).
struct LinkProgram {
  platform::Endpoint peer;
  std::uint32_t owner = 0;
  std::uint64_t order = 0;
};

// The outcome of a registration in the users table.
struct LinkRegistration {
  std::int32_t index = -1;
  bool added = false;     // a new entry, a reused one or one whose program had ended: write its login line
  bool reused = false;    // the table was full; the least recently seen entry was taken
  bool stale = false;     // older than what the table holds for the user or the address: nothing changed
  std::u16string dropped; // the name of the entry that was reused
  // The sender the entry held before, when it was another (a program
  // replaced, or the reused entry's); port 0 when there was none.
  platform::Endpoint previous;
};

// How a registration treats a user that has an entry with a program.
enum class LinkRegister {
  kMove,         // the entry takes the new program (a login, a heartbeat)
  kOnlyWithout,  // nothing changes (a program registered by its owner's name)
};

// A registered entry: its index, normalised name and its program.
struct LinkUser {
  std::int32_t index = -1;
  std::u16string name;
  platform::Endpoint peer;
  std::uint32_t owner = 0;  // the user owning the program's socket when it registered
  std::uint64_t order = 0;  // of the datagram that registered it, or of its program's end
};

// The users of the session programs (name, the program: the address and port
// it sends from, its socket's owner, the order of its registration; when it
// was last heard) and the console user. A program is its address and port:
// two programs may hold one port on two loopback addresses. An entry whose
// program has ended keeps its name and its order, and has no program (port
// 0): it addresses nobody until a newer datagram of its user registers a
// program again. One mutex guards the table and CurrentUser.
class SessionUsers {
 public:
  // The name of entry `index`; empty when the index is outside the table.
  std::u16string UserAt(std::int32_t index) const;
  // Sets entry `index` (tests; the agent fills the table through its own writers).
  void SetUserAt(std::int32_t index, std::u16string_view name);
  std::u16string CurrentUser() const;
  void SetCurrentUser(std::u16string_view name);
  // Returns CurrentUser and clears it in the same step (the logoff line).
  std::u16string TakeCurrentUser();
  // Forgets every entry and CurrentUser (a reset of the agent's state).
  void Clear();

  // Registers `name` (normalised; at least 2 characters, else nothing) with
  // `program` at tick `seenTick`: an entry of the same user is updated (name,
  // program, seen); otherwise the next free entry is taken and counted; with
  // all kLinkUserSlots used, the least recently seen entry is taken over.
  // Nothing changes (stale) when the user's entry, or an entry of another
  // user's program at the same address and port, was registered (or its
  // program ended) by a later datagram than `program.order`: an old event
  // never moves an entry. Otherwise every entry of another owner's program
  // at that address and port loses its program (that program has ended).
  // With kOnlyWithout, a user whose entry has a program keeps it as it is
  // (index -1).
  LinkRegistration Register(std::u16string_view name, const LinkProgram& program, std::uint64_t seenTick,
                            LinkRegister how = LinkRegister::kMove);
  // The program at `peer` that `owner`'s socket held has ended: every entry
  // holding it keeps its name, has no program and takes `order`, so that no
  // datagram received before the end registers it again. The entries ended.
  int EndProgram(const platform::Endpoint& peer, std::uint32_t owner, std::uint64_t order);
  // The entry that addresses the console user: the first whose name is the
  // same user as `consoleName`. None when no entry matches or its program
  // has ended, and always for an empty name (nobody at the console).
  std::optional<LinkUser> FindForConsole(std::u16string_view consoleName) const;
  // The entry last registered from `peer` (address and port); none when no
  // entry holds it, and always for port 0.
  std::optional<LinkUser> AtPeer(const platform::Endpoint& peer) const;
  // Forgets every entry (the UDP endpoint's start); CurrentUser stays.
  void ClearEntries();

  // The count of registered entries (at most kLinkUserSlots); Register sets
  // it under the table's lock.
  std::atomic<std::int32_t> UserCount{0};

 private:
  // One entry: its user's name and that user's program.
  struct Entry {
    UserName name;
    platform::Endpoint peer;     // port 0: no program (none yet, or it ended)
    std::uint32_t owner = 0;     // the user owning the program's socket when it registered
    std::uint64_t order = 0;     // of the datagram that registered it, or of its program's end
    std::uint64_t lastSeen = 0;  // the tick of its last registration
  };

  LinkUser EntryLocked(std::size_t slot) const;
  void ClearEntriesLocked();

  mutable std::mutex mutex_;
  std::array<Entry, kMaxSessionUsers> entries_{};
  UserName CurrentUser_;
};

// The power levels, the values of PowerControlState::PowerState. Ending a
// level writes the end line of its kind (IdleEndTag); the numbers are those
// the day files and their readers have always used.
inline constexpr std::int32_t kPowerStateNormal = 0;
inline constexpr std::int32_t kPowerStateDimmed = 1;
inline constexpr std::int32_t kPowerStateIdleStandby = 2;
inline constexpr std::int32_t kPowerStateMonitorOff = 3;
inline constexpr std::int32_t kPowerStateIdleHibernate = 4;
inline constexpr std::int32_t kPowerStateStandby = 5;    // a stand-by on request (console, scheduler)
inline constexpr std::int32_t kPowerStateHibernate = 6;  // a hibernate on request

// The values of PowerControlState::IdleState.
inline constexpr std::int32_t kIdleStateUserActive = 1;
inline constexpr std::int32_t kIdleStatePhaseRunning = 2;

// The values of PowerControlState::ShutdownState.
inline constexpr std::int32_t kShutdownNotArmed = 0;
inline constexpr std::int32_t kShutdownRecorded = 1;
inline constexpr std::int32_t kShutdownArmed = 2;

struct PowerControlState {
  // The power level in effect (kPowerState*). The idle policy and the power
  // actions set it; ending a level (IdleEndTag) sets it back to normal.
  std::atomic<std::int32_t> PowerState{kPowerStateNormal};
  // kIdleStateUserActive or kIdleStatePhaseRunning. The agent starts with the
  // user active.
  std::atomic<std::int32_t> IdleState{kIdleStateUserActive};
  // kShutdownArmed while a shutdown's line is still to be written (the
  // session link's endpoint arms it), kShutdownRecorded once it is written.
  std::atomic<std::int32_t> ShutdownState{kShutdownNotArmed};
  // 0 while a console pause runs; the agent starts unpaused.
  std::atomic<std::int32_t> NotPaused{1};
  // 1 unless a stand-by or hibernate is in effect.
  std::atomic<std::int32_t> SystemAwake{1};
  // 1 while a remote desktop session is connected.
  std::atomic<std::int32_t> RemoteDesktopSession{0};

  // Set to 1 when a stand-by or hibernate phase ends, with the local time of
  // that end; the idle tracking clears it.
  std::atomic<std::int32_t> JustResumed{0};
  LiveRecord<platform::LocalTime> LastTransition;
  // Whole minutes from the start of an idle stand-by to the end of that day
  // (CalculateTimeRemain).
  std::atomic<std::int64_t> MinutesToMidnight{0};

  // One flag per idle action (kIdleDim ... kIdleHibernate): 1 while the
  // action may still fire, 0 once it has fired since the user was last
  // active. The system-details reply reports the monitor and system state
  // from them.
  std::array<std::atomic<std::int32_t>, kIdleActions> IdleActionArmed{{1, 1, 1, 1, 1, 1}};
  // 1 while a suspend that the agent itself started runs.
  std::atomic<std::int32_t> SuspendByAgent{0};
  // 1 once an idle stand-by or hibernate failed (for the rest of the run).
  std::atomic<std::int32_t> StandbyFailed{0};
  std::atomic<std::int32_t> HibernateFailed{0};
  // The idle time last handed to the idle policy, in minutes.
  std::atomic<std::int64_t> IdleMinutes{0};

  SessionUsers Users;
};

PowerControlState& ThePowerControlState();
// Back to the values of a fresh process (tests, and a simulated restart).
void ResetPowerControlState();

// Whole minutes from `now` to 23:59:59 of its day: the seconds between them,
// cut toward zero, plus 1, divided by 60 and cut. 0 in the last second.
std::int64_t MinutesToMidnightAt(const platform::LocalTime& now);
// Sets MinutesToMidnight from the agent clock's local time.
void CalculateTimeRemain();

}  // namespace zlv
