// The rounds of lookups of the session link's held datagrams: when one may
// be taken (the schedule: a share of the reader's time) and how it names its
// senders (the plan: exact lookups, or one dump of their ports, whichever
// costs less as measured). Pure functions of what waits and what the kernel
// has cost; HeldDatagrams (held_datagrams.h) gathers those and carries the
// plan out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/endpoint.h"

namespace platform {

// ---------------------------------------------------------------------------
// Limits

// Lookups may take at most one part in this many of the reader's time: after
// a round of lookups, none for (divisor - 1) times what it took. The reader
// spends the rest reading, so another user's senders, however many and
// however slow to look up, cost the link no more than that share.
inline constexpr int kUdpOwnerShareDivisor = 8;
// While more than kUdpPressedHeldBytes are held, the rounds have named
// fewer senders than came: every datagram waits longer for its turn, and
// once the room is full a newcomer takes a held one's place.
// The lookups may then take one part in this many of the reader's time,
// what the reader does not need to read a spray it would otherwise drop
// from a full room. However many senders another user sends, and however
// slow their lookups, the rounds take at most half of the reader's thread.
inline constexpr int kUdpOwnerPressedShareDivisor = 2;
// A sixteenth of the held room (kUdpHeldBytes): a few thousand heartbeats,
// what a fast spray of new senders brings in tens of milliseconds.
inline constexpr std::size_t kUdpPressedHeldBytes = 256 * 1024;
// While more than kUdpPressedHeldBytes are held and a whole dump's worth of
// senders (kUdpDumpPortsAtMost) waits, a round dumps unless a dump has cost
// more than this many times their lookups at the measured mean. A lookup's
// mean is the time of requests of up to 32 senders each, as the round took
// them; what the host spends besides on a round of many such requests
// beside a spray is not in it, so lookups cost more than their mean says
// (measured in docs/performance.md, "New senders from many addresses").
// Beside another user's many sockets a dump costs many times the lookups,
// and lookups stay the choice.
inline constexpr int kUdpPressedDumpFactor = 4;
// A round ends once it has taken this long (the lookups under way end
// first): the reader goes back to the sockets, whose buffers fill meanwhile.
inline constexpr std::chrono::microseconds kUdpOwnerRoundTime{4000};
// Exact lookups asked of the kernel together at most: one request for
// many senders costs several times less a sender than one each
// (docs/performance.md, owner_lookup_bench); a round asks one sender first, then
// twice as many each time up to this, no more than its time left allows at
// what a lookup has cost.
inline constexpr std::size_t kUdpLookupsAtOnce = 32;
// However long a lookup took, the next round waits at most this long after
// it: one very slow lookup (a crowded kernel slot) slows the naming of new
// senders, never stops it.
inline constexpr std::chrono::seconds kUdpOwnerRoundWaitAtMost{1};
// A dump names at most this many senders' ports: the kernel's check of a
// filter grows with the square of its length, so a sender costs least in a
// dump of 64 to 128 (docs/performance.md, owner_lookup_bench); more senders
// are left for the round's next dump, or the next round.
inline constexpr std::size_t kUdpDumpPortsAtMost = 128;
// A dump that brings more sockets than this many for each port it names
// (and a few more) is broken off: a port where another user holds thousands
// of sockets brings every one of them, and the kernel walks them again for
// each part of its reply. That port is left out of
// the dumps for kUdpCrowdedPortTime; its senders are looked up one by one
// (one of them, bound at that crowded port, in microseconds).
inline constexpr std::size_t kUdpDumpSocketsPerPort = 8;
inline constexpr std::size_t kUdpDumpSocketsBeyond = 64;
inline constexpr std::chrono::seconds kUdpCrowdedPortTime{60};
// Crowded ports remembered at most (the oldest is forgotten first).
inline constexpr std::size_t kUdpCrowdedPortsAtMost = 64;
// Before either cost is known, a round of at least this many senders dumps
// once to learn what a dump costs; and while lookups stay cheaper, a dump is
// tried again now and then (kUdpDumpTryAgain), as its cost follows the
// sockets the host holds, which change.
inline constexpr std::size_t kUdpDumpFirstSenders = 16;
inline constexpr std::chrono::seconds kUdpDumpTryAgain{10};
// A lookup that takes longer than this is a slow one (one in a crowded
// kernel slot walks every socket there, thousands of times a lookup's usual
// cost; a reader kept off its core by a busy
// host takes a millisecond or two now and then, which is not the port's
// doing): its port is learnt as slow, and the
// senders at it wait in a line of their own (the slow line), looked up one
// at a time apart from the rounds, so that they delay only one another.
// Asked together with others (a request that took more than this beyond
// what the others cost at a lookup's mean), each of them is taken for slow
// until a lookup by itself says otherwise. A path's program never waits in
// the slow line: it is looked up first in its round (its lookups, slow or
// not, count in the rounds' share), so that a busy host's moment off the
// core never sends the console user's own program behind another user's
// slow senders.
inline constexpr std::chrono::microseconds kUdpSlowLookup{5000};
// The slow line takes at most one part in this many of the reader's time:
// after a slow lookup, none for (divisor - 1) times what it took. The rounds
// keep their own share meanwhile, so every other sender keeps its turn.
inline constexpr int kUdpSlowShareDivisor = 16;

// ---------------------------------------------------------------------------
// The schedule

// When the next round may begin, after lookups that began at `start` and
// took `took`, the next round having been due at `nextRound`: (divisor - 1)
// times what they took after their end (or after `nextRound`, when that is
// later: a path's program looked up out of turn spends the same share), but
// never more than kUdpOwnerRoundWaitAtMost after their end.
std::chrono::nanoseconds NextRoundAt(std::chrono::nanoseconds nextRound, std::chrono::nanoseconds start,
                                     std::chrono::nanoseconds took);
// The same with a share of one part in `divisor` (kUdpOwnerShareDivisor, or
// kUdpOwnerPressedShareDivisor while more than kUdpPressedHeldBytes are held).
std::chrono::nanoseconds NextRoundAt(std::chrono::nanoseconds nextRound, std::chrono::nanoseconds start,
                                     std::chrono::nanoseconds took, int divisor);
// When the slow line's next lookup may begin, after one that began at
// `start` and took `took`.
std::chrono::nanoseconds NextSlowAt(std::chrono::nanoseconds start, std::chrono::nanoseconds took);

// What waits for a turn, and when each turn is due.
struct TurnsDue {
  bool roundWaits = false;  // senders in line, checks or paths' programs wait for a round
  bool slowWaits = false;   // senders wait in the slow line
  std::chrono::nanoseconds nextRound{0};
  std::chrono::nanoseconds nextSlow{0};
};
// How long from `now` until a round or a slow lookup may be taken (0: one
// may now); none when nothing waits for either.
std::optional<std::chrono::nanoseconds> UntilTurn(const TurnsDue& turns, std::chrono::nanoseconds now);

// ---------------------------------------------------------------------------
// What the kernel costs

// A running mean that follows the latest costs: a host whose sockets change
// changes what a lookup or a dump costs.
double FollowMean(const std::optional<double>& mean, std::chrono::nanoseconds took);
// Whether a request of `count` lookups asked together that took `took` held
// a slow one: more than kUdpSlowLookup beyond what the others would have
// cost at a lookup's mean (`exactNs`; 10 us before one is known).
bool SlowRequest(std::chrono::nanoseconds took, std::size_t count, const std::optional<double>& exactNs);

// ---------------------------------------------------------------------------
// The plan of a round

// What the round has measured and tried, as its line is about to be named.
struct RoundCosts {
  std::optional<double> exactNs;  // mean of an exact lookup; none: never measured
  std::optional<double> dumpNs;   // mean of a dump; none: never measured
  bool dumpFailed = false;        // the last dump failed (the kernel could not be asked)
  std::chrono::nanoseconds sinceDump{0};   // since the last dump was tried
  std::chrono::nanoseconds sinceAlone{0};  // since a dumping round last looked its oldest up by itself
};
// What lookups and dumps have cost, as the rounds learn it, and when a dump
// and a dumping round's lone lookup were last tried: the costs a round is
// planned from (At). Running means (FollowMean), so that a host whose
// sockets change changes what a round chooses.
class RoundCostModel {
 public:
  // An exact lookup's mean; none before one was measured.
  const std::optional<double>& exactNs() const { return exactNs_; }
  // Lookups that took `each` apiece (one alone, or a request's mean).
  void LearnLookup(std::chrono::nanoseconds each) { exactNs_ = FollowMean(exactNs_, each); }
  // A dump tried at `at`; `failed`: the kernel could not be asked.
  void DumpTried(std::chrono::nanoseconds at, bool failed) {
    lastDumpAt_ = at;
    dumpFailed_ = failed;
  }
  // A dump that was answered whole took `took`.
  void LearnDump(std::chrono::nanoseconds took) { dumpNs_ = FollowMean(dumpNs_, took); }
  // A dumping round looked its oldest sender up by itself at `at`.
  void LookedAloneAt(std::chrono::nanoseconds at) { lastAloneAt_ = at; }
  // The costs as a round planned at `now` sees them.
  RoundCosts At(std::chrono::nanoseconds now) const {
    return RoundCosts{.exactNs = exactNs_, .dumpNs = dumpNs_, .dumpFailed = dumpFailed_,
                      .sinceDump = now - lastDumpAt_, .sinceAlone = now - lastAloneAt_};
  }

 private:
  std::optional<double> exactNs_;
  std::optional<double> dumpNs_;
  std::chrono::nanoseconds lastDumpAt_{0};
  std::chrono::nanoseconds lastAloneAt_{0};
  bool dumpFailed_ = false;
};

// The line as the round is about to name it.
struct RoundLine {
  // Senders a dump may name: the oldest in line not at a crowded port, at
  // most kUdpDumpPortsAtMost.
  std::size_t dumpable = 0;
  // The oldest sender (at a crowded port) was already looked up by itself
  // in this round, and was not slow.
  bool oldestLookedUp = false;
  // More than kUdpPressedHeldBytes are held.
  bool pressed = false;
};
struct RoundPlan {
  // One dump of the dumpable senders' ports; else exact lookups in growing
  // numbers until the round's time is spent.
  bool dump = false;
  // Before the dump, the oldest dumpable sender looked up by itself, so that
  // what a lookup costs goes on being learnt while dumps are chosen (while a
  // lookup has cost more than a whole dump, only every kUdpDumpTryAgain).
  bool oldestAloneFirst = false;
  friend bool operator==(const RoundPlan&, const RoundPlan&) = default;
};
// A dump when its senders' lookups would cost more than a dump at the
// measured means (while pressed with a whole dump's worth waiting, more
// than a kUdpPressedDumpFactor-th of a dump); before a dump's cost is known, when kUdpDumpFirstSenders
// wait; while lookups cost less, again every kUdpDumpTryAgain to learn its
// cost anew. Never for fewer than two senders, nor within kUdpDumpTryAgain
// of a dump that failed.
RoundPlan PlanRound(const RoundLine& line, const RoundCosts& costs);

// How many exact lookups to ask together next: `together` (one at a round's
// start, doubling each request up to kUdpLookupsAtOnce), no more than the
// round's time `left` allows at what a lookup has cost (this round's mean,
// `roundTook` over `roundCount`, else the running mean `exactNs`), and one at
// least (past the round's time, the one lookup that moves the line).
std::size_t LookupsToAsk(std::size_t together, std::chrono::nanoseconds left, std::chrono::nanoseconds roundTook,
                         std::size_t roundCount, const std::optional<double>& exactNs);
// The number asked together after a request of `together`.
std::size_t NextTogether(std::size_t together);

// The ports a dump of `senders` names, sorted, each once.
std::vector<std::uint16_t> PortsToDump(std::span<const Endpoint> senders);
// The records past which a dump of `ports` ports is broken off (a crowded port).
std::size_t DumpRecordsAtMost(std::size_t ports);
// The port that brought most of a dump broken off (0 when it brought none).
std::uint16_t CrowdedPortOf(std::span<const UdpSocketRecord> records);

}  // namespace platform
