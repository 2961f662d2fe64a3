/*
 * Checks how a UDP datagram is given to the socket that sent it, and when that must be refused.
 * Successive lookups of a sender build a naming run, whose start is compared with the last step at
 * which the receiving socket was empty. A port is then judged by up to three looks, at the
 * wildcard sockets, a dump of the port and a bind probe, each needed only while the verdict is
 * open. The kernel's answers are made up here, so the tests open no sockets.
 */
#include "platform/sender_attribution.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::KernelAnswer;
using platform::NamingRun;
using platform::OwnerAnswer;
using platform::PortLook;
using platform::PortSharing;
using platform::SenderOwner;
using platform::SocketOwner;
using platform::UdpSocketRecord;

constexpr std::uint32_t kConsole = 1000, kOther = 65534;
// Sockets are told apart by user id and inode together; these two differ in both.
const SocketOwner kMine{kConsole, 7};
const SocketOwner kTheirs{kOther, 8};

OwnerAnswer Named(SocketOwner owner) { return OwnerAnswer{true, owner}; }
// The first value says whether the kernel could be asked, so an empty owner here is a real
// finding, while in the next constant it means nothing was learnt.
const OwnerAnswer kNobodyThere{true, std::nullopt};
const OwnerAnswer kCouldNotAsk{false, std::nullopt};

// A datagram's owner after a run of lookups of its sender, each (answer, end
// mark) in order, the last one made after the datagram was read; the
// datagram's socket was last found empty at `emptyBefore`. The marks are
// the reader's steps in order, so a lookup that ended at a mark below
// `emptyBefore` ended before the datagram came.
TEST(AttributeDatagram, a_datagram_is_its_sockets_only_when_the_same_socket_was_named_before_it_came) {
  struct Case {
    const char* name;
    std::vector<std::pair<OwnerAnswer, std::uint64_t>> lookups;
    std::uint64_t emptyBefore;
    SenderOwner owner;
  };
  // The second value is true only for a datagram whose socket was already named before it came;
  // left out, it is false.
  const SenderOwner confirmed{{true, kMine}, true};
  const SenderOwner unconfirmed{{true, kMine}};
  const SenderOwner noSocket{{true, std::nullopt}};
  const SenderOwner notAsked{{false, std::nullopt}};
  // The run's start must be strictly below emptyBefore: with 5, a start at 4 confirms and a start
  // at 5 does not. When the socket is named at 2, missing at 4 and named again at 10, the run
  // starts anew at 10, so the early naming no longer helps. A failed lookup at 4 leaves the start
  // at 3, which still confirms.
  const std::vector<Case> cases = {
      {"named before it came, and after", {{Named(kMine), 3}, {Named(kMine), 10}}, 5, confirmed},
      {"named only after it came (a program's first datagram)", {{Named(kMine), 10}}, 5, unconfirmed},
      {"named by a lookup that ended at the very step it was found empty", {{Named(kMine), 5}, {Named(kMine), 10}},
       5, unconfirmed},
      {"named just before the step it was found empty", {{Named(kMine), 4}, {Named(kMine), 10}}, 5, confirmed},
      {"never named: no socket at the port", {{kNobodyThere, 10}}, 5, noSocket},
      {"no socket there now, though one was named before", {{Named(kMine), 3}, {kNobodyThere, 10}}, 5, noSocket},
      {"named earlier by another inode: the port changed hands", {{Named(kTheirs), 3}, {Named(kMine), 10}}, 5,
       unconfirmed},
      {"named before, gone a moment, named again: a new run", {{Named(kMine), 2}, {kNobodyThere, 4}, {Named(kMine), 10}},
       5, unconfirmed},
      {"the lookup after it could not ask", {{Named(kMine), 3}, {kCouldNotAsk, 10}}, 5, notAsked},
      {"a lookup that could not ask breaks no run", {{Named(kMine), 3}, {kCouldNotAsk, 4}, {Named(kMine), 10}}, 5,
       confirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamingRun run;
    // Each step takes the run left by the one before, so the lookups must be listed in the order
    // they were made.
    for (const auto& [answer, end] : c.lookups) run = platform::ContinueNamingRun(run, answer, end);
    // The owner comes from the last lookup alone; the earlier ones count only through the start of
    // the run.
    EXPECT_EQ(platform::AttributeDatagram(c.lookups.back().first, run.since, c.emptyBefore), c.owner);
  }
}

TEST(ContinueNamingRun, the_same_socket_keeps_the_runs_start_and_another_or_none_ends_it) {
  struct Case {
    const char* name;
    NamingRun run;
    OwnerAnswer answer;
    NamingRun after;
  };
  // Each lookup here ends at mark 9, so a 9 in the result means a new run began and a 3 means the
  // old one went on. A failed question changes nothing, while a clear answer of no socket empties
  // the run.
  const std::vector<Case> cases = {
      {"first named", {}, Named(kMine), {kMine, 9}},
      {"named again", {kMine, 3}, Named(kMine), {kMine, 3}},
      {"another inode", {kMine, 3}, Named(kTheirs), {kTheirs, 9}},
      {"no socket", {kMine, 3}, kNobodyThere, {}},
      {"could not ask", {kMine, 3}, kCouldNotAsk, {kMine, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ContinueNamingRun(c.run, c.answer, 9), c.after);
  }
}

// ---------------------------------------------------------------------------
// A port shared

template <class T>
KernelAnswer<T> Said(T value) {
  // The flag says the look was made. A look left at its default was not made yet, which leads to a
  // request for it and not to a verdict.
  return KernelAnswer<T>{true, std::move(value)};
}
// Asked but without a value: the kernel gave no answer. This must stay distinct from an empty
// list, which is an answer and leads to kShared or kGone.
template <class T>
KernelAnswer<T> Unanswered() {
  return KernelAnswer<T>{true, std::nullopt};
}

// Each record is at port 50001, and address 0 is the wildcard, meaning every local address.
UdpSocketRecord At(std::uint32_t address, std::uint64_t inode, std::uint32_t uid = kConsole) {
  return UdpSocketRecord{.local = {address, 50001}, .uid = uid, .inode = inode};
}

// The verdict on the port of a datagram whose lookup named socket 7, from
// what has been looked at so far: each look is asked only while the ones
// before it leave the verdict open.
TEST(SharedPortVerdict, a_port_is_its_named_sockets_only_when_every_look_shows_it_alone_there) {
  using W = std::vector<SocketOwner>;
  using D = std::vector<UdpSocketRecord>;
  const W aloneOnEvery{kMine};
  const D aloneInDump{At(0, 7)};
  struct Case {
    const char* name;
    PortLook look;
    PortSharing verdict;
  };
  // The order of the checks matters. A port lately found shared ends the matter at once, but one
  // lately found alone only spares the dump and the probe: the wildcards are still asked, and a
  // second socket there gives kShared. In the dump the named inode 7 is looked for: 7 with 8
  // beside it is shared, while an empty dump or inode 9 alone means 7 has gone. A look that was
  // made without an answer gives kCannotTell, never kAlone.
  const std::vector<Case> cases = {
      {"nothing looked at yet", {.named = 7}, PortSharing::kAskWildcards},
      {"found shared lately: nothing more is asked", {.named = 7, .sharedLately = true}, PortSharing::kShared},
      {"alone on every address: the dump is asked next", {.named = 7, .wildcards = Said(aloneOnEvery)},
       PortSharing::kAskDump},
      {"alone on every address, and a dump lately found it alone",
       {.named = 7, .aloneLately = true, .wildcards = Said(aloneOnEvery)}, PortSharing::kAlone},
      {"alone in the dump: the probe is asked next",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Said(aloneInDump)}, PortSharing::kAskProbe},
      {"alone everywhere, and nobody may bind beside it",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Said(aloneInDump), .shareable = Said(false)},
       PortSharing::kAlone},
      {"another on every address beside it",
       {.named = 7, .wildcards = Said(W{kMine, kTheirs})}, PortSharing::kShared},
      {"another on every address, even when a dump lately found it alone",
       {.named = 7, .aloneLately = true, .wildcards = Said(W{kMine, kTheirs})}, PortSharing::kShared},
      {"another on every address, the named one on its own address",
       {.named = 7, .wildcards = Said(W{kTheirs})}, PortSharing::kShared},
      {"the named socket not among the wildcards (bound to one address, or connected)",
       {.named = 7, .wildcards = Said(W{})}, PortSharing::kShared},
      {"a dump with a second socket on another address",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Said(D{At(0, 7), At(0x7F000002, 8, kOther)})},
       PortSharing::kShared},
      {"a dump with a second socket at the same address (both SO_REUSEADDR)",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Said(D{At(0, 7), At(0, 8, kOther)})},
       PortSharing::kShared},
      {"the probe says another may bind beside it (SO_REUSEADDR)",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Said(aloneInDump), .shareable = Said(true)},
       PortSharing::kShared},
      {"the dump finds nobody at the port: the named socket has gone",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Said(D{})}, PortSharing::kGone},
      {"the dump finds another socket alone there",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Said(D{At(0, 9, kOther)})}, PortSharing::kGone},
      {"the kernel could not answer the wildcards' lookups",
       {.named = 7, .wildcards = Unanswered<W>()}, PortSharing::kCannotTell},
      {"the kernel could not answer the dump",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Unanswered<D>()}, PortSharing::kCannotTell},
      {"the probe could not tell",
       {.named = 7, .wildcards = Said(aloneOnEvery), .dump = Said(aloneInDump), .shareable = Unanswered<bool>()},
       PortSharing::kCannotTell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::SharedPortVerdict(c.look), c.verdict);
  }
}

// The agent's port as the session program judges it: socket 7 (named, the
// one that takes the program's datagrams) is one of a group of the agent's
// user, which holds the port on every address by another of its sockets.
TEST(SharedPortVerdict, a_group_of_one_user_counts_as_its_named_socket_and_no_more) {
  using W = std::vector<SocketOwner>;
  using D = std::vector<UdpSocketRecord>;
  // User id 0 is a real group here, so a look without a group must not be treated as one with
  // group 0; the third case depends on that difference.
  constexpr std::uint32_t kAgent = 0;
  const SocketOwner lane{kAgent, 5};
  // Both lanes share the wildcard address and the port, which without a group would already count
  // as sharing.
  const UdpSocketRecord laneRecord = At(0, 5, kAgent), otherLane = At(0, 6, kAgent);
  // Connected to the program: its address is the loopback one.
  const UdpSocketRecord path = At(0x7F000001, 7, kAgent);
  const D group{laneRecord, otherLane, path};
  struct Case {
    const char* name;
    PortLook look;
    PortSharing verdict;
  };
  // With a group, sockets are matched by user id, so lane 5 on every address speaks for socket 7.
  // The dump must still hold inode 7 itself: lanes 5 and 6 without it give kGone. One foreign user
  // id among the wildcards or in the dump gives kShared. The oversized dump holds only copies of
  // the group's own record, so nothing but their number, one above the limit, can make it shared.
  const std::vector<Case> cases = {
      {"its sockets alone everywhere, nobody may bind beside them",
       {.named = 7, .group = kAgent, .wildcards = Said(W{lane}), .dump = Said(group), .shareable = Said(false)},
       PortSharing::kAlone},
      {"the named socket itself on every address",
       {.named = 5, .group = kAgent, .wildcards = Said(W{lane}), .dump = Said(D{laneRecord}), .shareable = Said(false)},
       PortSharing::kAlone},
      {"the same without the group: the named socket is bound to one address",
       {.named = 7, .wildcards = Said(W{lane}), .dump = Said(group), .shareable = Said(false)}, PortSharing::kShared},
      {"none of the group on every address: the port is free on the others",
       {.named = 7, .group = kAgent, .wildcards = Said(W{})}, PortSharing::kShared},
      {"another user's socket on every address beside the group",
       {.named = 7, .group = kAgent, .wildcards = Said(W{lane, kTheirs})}, PortSharing::kShared},
      {"another user's socket on another address (bound before the group, both SO_REUSEADDR)",
       {.named = 7, .group = kAgent, .wildcards = Said(W{lane}), .dump = Said(D{laneRecord, path, At(0x7F000002, 8, kOther)})},
       PortSharing::kShared},
      {"the named socket not in the dump: gone",
       {.named = 7, .group = kAgent, .wildcards = Said(W{lane}), .dump = Said(D{laneRecord, otherLane})},
       PortSharing::kGone},
      {"more sockets than a group holds: broken off, shared",
       {.named = 7,
        .group = kAgent,
        .wildcards = Said(W{lane}),
        .dump = Said(D(platform::kUdpGroupSocketsAtMost + 1, path))},
       PortSharing::kShared},
      {"the probe binds beside the group (SO_REUSEADDR)",
       {.named = 7, .group = kAgent, .wildcards = Said(W{lane}), .dump = Said(group), .shareable = Said(true)},
       PortSharing::kShared},
      {"a dump lately found the group alone",
       {.named = 7, .group = kAgent, .aloneLately = true, .wildcards = Said(W{lane})}, PortSharing::kAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::SharedPortVerdict(c.look), c.verdict);
  }
}

// The check asks each look in turn and no more than the verdict needs: the
// wildcards, then the dump (two records for one socket, one past a group's
// most), then the probe at the sender's own address and port.
TEST(CheckPortSharing, asks_each_look_in_turn_until_a_verdict) {
  std::vector<std::string> asked;
  const platform::Endpoint at{0x7F000001, 50001};
  const auto lookups = [&](std::vector<SocketOwner> wildcards, std::vector<UdpSocketRecord> dump) {
    // The answers are captured by copy because these functions outlive the parameters they come
    // from; the log is captured by reference so that all of them write to the same list.
    return platform::PortLookups{
        [&asked, wildcards](std::uint16_t port) {
          asked.push_back("wildcards " + std::to_string(port));
          return std::optional(wildcards);
        },
        [&asked, dump](std::uint16_t port, std::size_t most) {
          asked.push_back("dump " + std::to_string(port) + " " + std::to_string(most));
          return std::optional(dump);
        },
        [&asked](const platform::Endpoint& probe) {
          asked.push_back("probe " + std::to_string(probe.address) + ":" + std::to_string(probe.port));
          // This is an answer of no, not a missing answer: the optional holds false, so nobody may
          // bind beside the socket.
          return std::optional(false);
        },
    };
  };
  PortLook alone{.named = 7};
  EXPECT_EQ(platform::CheckPortSharing(alone, at, lookups({kMine}, {At(0, 7)})), PortSharing::kAlone);
  // Without a group the dump's limit is 1, as one socket is all that may be there. The probe's
  // address is 0x7F000001 written in decimal.
  EXPECT_EQ(asked, (std::vector<std::string>{"wildcards 50001", "dump 50001 1", "probe 2130706433:50001"}));
  // The answers are stored in the caller's look, which therefore shows afterwards how far the
  // check went.
  EXPECT_TRUE(alone.wildcards.asked && alone.dump.asked && alone.shareable.asked);

  // The log is shared by the three checks, so it is emptied before each new one; otherwise the
  // positions and the full comparison below would include older entries.
  asked.clear();
  PortLook group{.named = 7, .group = kConsole};
  EXPECT_EQ(platform::CheckPortSharing(group, at, lookups({kMine}, {At(0, 7)})), PortSharing::kAlone);
  // A group may hold several sockets at the port, so the limit passed to the dump rises to the
  // group's most. The dump is the second entry because the wildcards come first.
  EXPECT_EQ(asked[1], "dump 50001 " + std::to_string(platform::kUdpGroupSocketsAtMost));

  asked.clear();
  PortLook shared{.named = 7};
  // The second wildcard owner settles it. Had the dump been asked, its empty list would have
  // lacked socket 7, so the untouched dump shows that the check stopped in time.
  EXPECT_EQ(platform::CheckPortSharing(shared, at, lookups({kMine, kTheirs}, {})), PortSharing::kShared);
  EXPECT_EQ(asked, (std::vector<std::string>{"wildcards 50001"}));
  EXPECT_FALSE(shared.dump.asked);
}

TEST(OwnerOfPort, a_port_not_alone_gives_its_datagrams_to_nobody) {
  // None of the three verdicts names an owner, but they stay distinguishable: only a shared port
  // sets the last flag, and only kCannotTell marks the question as not answered. A socket that has
  // gone looks the same as a port where no socket was found.
  EXPECT_EQ(platform::OwnerOfPort(PortSharing::kShared), (SenderOwner{{true, std::nullopt}, false, true}));
  EXPECT_EQ(platform::OwnerOfPort(PortSharing::kCannotTell), (SenderOwner{{false, std::nullopt}}));
  EXPECT_EQ(platform::OwnerOfPort(PortSharing::kGone), (SenderOwner{{true, std::nullopt}}));
}

}  // namespace
