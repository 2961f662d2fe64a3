#include "platform/held_datagrams.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/session.h"
#include "platform/sock_diag.h"

namespace platform {

UdpReceiverChoice ChooseUdpReceiver(std::span<const UdpSocketRecord> sockets, const Endpoint& peer,
                                    const Endpoint& local) {
  const auto first = std::lower_bound(sockets.begin(), sockets.end(), peer.port,
                                      [](const UdpSocketRecord& r, std::uint16_t port) { return r.local.port < port; });
  UdpReceiverChoice choice;
  for (auto it = first; it != sockets.end() && it->local.port == peer.port; ++it) {
    const UdpSocketRecord& r = *it;
    // As the kernel scores a receiver: every end the socket has set must be the datagram's.
    if (r.local.address != 0 && r.local.address != peer.address) continue;
    if (r.remote.address != 0 && r.remote.address != local.address) continue;
    if (r.remote.port != 0 && r.remote.port != local.port) continue;
    // A socket bound to a device takes the loopback's datagrams only when
    // that device is the loopback; two sockets could each be the sender.
    if (r.boundToDevice || choice.socket) return UdpReceiverChoice{std::nullopt, true};
    choice.socket = SocketOwner{r.uid, r.inode};
  }
  return choice;
}

HeldDatagrams::HeldDatagrams(Monotonic now, Lookup lookup, Dump dump, std::function<Endpoint()> local)
    : now_(std::move(now)),
      lookup_(std::move(lookup)),
      dump_(std::move(dump)),
      local_(std::move(local)),
      store_([this](std::uint32_t id) {
        // A sender forgotten: a sender given its id later starts afresh.
        if (id < runs_.size()) runs_[id] = NamingRun{};
      }) {}

NamingRun& HeldDatagrams::RunOf(const Sender& sender) {
  if (sender.id >= runs_.size()) runs_.resize(std::size_t{sender.id} + 1);
  return runs_[sender.id];
}

void HeldDatagrams::CheckSharing(Senders senders, Wildcards wildcards, Shareable shareable, ActingUsers acting) {
  portLookups_ = PortLookups{std::move(wildcards), std::move(senders), std::move(shareable)};
  acting_ = std::move(acting);
  actingNow_ = acting_ ? acting_() : std::vector<std::uint32_t>{};
}

bool HeldDatagrams::ActsFor(std::uint32_t uid) const {
  return portLookups_.dump && portLookups_.wildcards && portLookups_.shareable && std::find(actingNow_.begin(), actingNow_.end(), uid) != actingNow_.end();
}

bool HeldDatagrams::Shared(std::uint16_t port, std::chrono::nanoseconds now) {
  return shared_.Live(port, now) != nullptr;
}

void HeldDatagrams::NameAtStart(const SocketsOf& socketsOf) {
  if (!acting_) return;
  actingNow_ = acting_();
  std::optional<std::vector<UdpSocketRecord>> sockets = socketsOf(actingNow_);
  // The look ended before this mark: every datagram read from now on came after it.
  const std::uint64_t end = Mark();
  if (!sockets) return;
  std::erase_if(*sockets, [&](const UdpSocketRecord& r) {
    return std::find(actingNow_.begin(), actingNow_.end(), r.uid) == actingNow_.end();
  });
  std::sort(sockets->begin(), sockets->end(),
            [](const UdpSocketRecord& a, const UdpSocketRecord& b) { return a.local.port < b.local.port; });
  // No end of ours yet: a socket connected anywhere is passed over.
  const Endpoint unbound{};
  for (const UdpSocketRecord& r : *sockets) {
    const Endpoint peer{r.local.address != 0 ? r.local.address : kLoopbackAddress, r.local.port};
    if (peer.port == 0 || !IsLoopbackAddress(peer.address)) continue;
    const UdpReceiverChoice choice = ChooseUdpReceiver(*sockets, peer, unbound);
    if (!choice.socket || choice.ambiguous) continue;
    NamingRun& run = RunOf(store_.Know(peer));
    if (run.since != 0) continue;  // learnt already (two records of one sender)
    run = NamingRun{choice.socket, end};
    ++counts_.namedAtStart;
  }
}

std::uint64_t HeldDatagrams::Mark() { return ++marks_; }

void HeldDatagrams::Hold(const DatagramBatch& batch, std::size_t i, std::uint64_t read, std::uint64_t emptyBefore) {
  Sender* sender = store_.Hold(batch.from(i), batch.bytes(i), batch.truncated(i), read, emptyBefore);
  // Reads come in the order of their marks, so the line stays in that order.
  if (sender != nullptr && sender->ticket == 0 && !CheckWaits(*sender)) store_.LineUp(*sender, PlaceOf(*sender));
}

void HeldDatagrams::HoldAll(const DatagramBatch& batch, std::uint64_t read, std::uint64_t emptyBefore) {
  // Each datagram's sender is found through the index, then read and
  // written: the misses of the cache are begun for the whole batch first,
  // so that they overlap instead of coming one after another.
  const std::size_t n = batch.size();
  for (std::size_t i = 0; i < n; ++i) store_.PrefetchKey(EndpointKey(batch.from(i)));
  for (std::size_t i = 0; i < n; ++i) store_.PrefetchSender(EndpointKey(batch.from(i)));
  for (std::size_t i = 0; i < n; ++i) {
    // An empty datagram is no event: nothing to keep.
    if (batch.bytes(i).empty() && !batch.truncated(i)) continue;
    Hold(batch, i, read, emptyBefore);
  }
}

LinePlace HeldDatagrams::PlaceOf(const Sender& sender) const {
  const SlowPort* slowPort = slowPorts_.Find(sender.from.port);
  if (slowPort == nullptr || store_.Kept(sender.from)) return LinePlace::kLine;
  return slowPort->alone ? LinePlace::kSlowBack : LinePlace::kSlowFront;
}

std::vector<std::uint64_t> HeldDatagrams::Line(std::size_t count, std::size_t lookAtMost) {
  return store_.Front(count, lookAtMost, [this](const Sender& sender) { return PlaceOf(sender); });
}

void HeldDatagrams::Answer(std::uint64_t key, const OwnerAnswer& answer, std::uint64_t start, std::uint64_t end) {
  Sender& sender = store_.At(key);
  NamingRun& run = RunOf(sender);
  run = ContinueNamingRun(run, answer, end);
  if (answer.asked) NamePathsProgram(key, answer.socket, false);
  // A sender whose check waits is answered by it.
  if (sender.waiting == 0 || CheckWaits(sender)) return;
  if (answer.asked && answer.socket && ActsFor(answer.socket->uid)) {
    if (Shared(sender.from.port, now_())) {
      NamePathsProgram(key, answer.socket, true);
      GiveWaiting(key, start, [](const Datagram&) { return OwnerOfPort(PortSharing::kShared); });
      return;
    }
    // Out of line until its port's check: what it sends meanwhile waits
    // for a lookup after that. Pinned meanwhile: its check finds it.
    store_.Unline(sender);
    store_.Pin(sender);
    checks_.push_back(Check{key, *answer.socket, start, run.since});
    return;
  }
  const std::uint64_t namedSince = run.since;
  GiveWaiting(key, start,
              [&](const Datagram& d) { return AttributeDatagram(answer, namedSince, d.emptyBefore); });
}

template <class OwnerOf>
void HeldDatagrams::GiveWaiting(std::uint64_t key, std::uint64_t before, const OwnerOf& ownerOf) {
  Sender& sender = store_.At(key);
  if (store_.Release(sender, before, ownerOf) > 0 && sender.ticket == 0) store_.LineUp(sender, PlaceOf(sender));
}

void HeldDatagrams::RunCheck() {
  const Check check = checks_.front();
  checks_.pop_front();
  Sender* found = store_.Find(check.key);
  if (found == nullptr || !CheckWaits(*found)) return;
  Sender& sender = *found;
  const std::uint16_t port = sender.from.port;
  const std::chrono::nanoseconds now = now_();
  const std::uint64_t* lone = lonePorts_.Live(port, now);
  PortLook look{.named = check.named.inode,
                .sharedLately = Shared(port, now),
                .aloneLately = lone != nullptr && *lone == check.named.inode};
  // The sockets bound to every address there first, as the kernel's lookups
  // name them (a few microseconds: a walk of that port's slot only); then
  // every socket at the port, whatever its address; then the probe.
  const PortSharing verdict = CheckPortSharing(look, sender.from, portLookups_);
  if (look.wildcards.asked) ++counts_.wildcardChecks;
  if (look.dump.asked) ++counts_.shareChecks;
  if (look.dump.asked && verdict == PortSharing::kAlone) {
    lonePorts_.Remember(port, now + kUdpLonePortTime) = check.named.inode;
  }
  if (verdict == PortSharing::kShared) {
    if (!look.sharedLately) {
      ++counts_.sharedFound;
      shared_.Remember(port, now + kUdpSharedPortTime);
    }
    lonePorts_.Forget(port);
    NamePathsProgram(check.key, check.named, true);
  }
  store_.Unpin(sender);
  if (sender.waiting == 0) return;
  if (verdict != PortSharing::kAlone) {
    const SenderOwner owner = OwnerOfPort(verdict);
    GiveWaiting(check.key, check.before, [&](const Datagram&) { return owner; });
    return;
  }
  const OwnerAnswer named{true, check.named};
  GiveWaiting(check.key, check.before,
              [&](const Datagram& d) { return AttributeDatagram(named, check.namedSince, d.emptyBefore); });
}

void HeldDatagrams::Exact(std::span<const std::uint64_t> keys) {
  std::vector<Endpoint> peers;
  peers.reserve(keys.size());
  for (const std::uint64_t key : keys) peers.push_back(store_.At(key).from);
  const std::uint64_t start = Mark();
  const std::chrono::nanoseconds before = now_();
  const std::vector<OwnerAnswer> answers = lookup_(peers);
  const std::chrono::nanoseconds after = now_();
  counts_.lookups += keys.size();
  const std::uint64_t end = Mark();
  LearnCost(peers, after - before, after);
  for (std::size_t i = 0; i < keys.size(); ++i)
    Answer(keys[i], i < answers.size() ? answers[i] : OwnerAnswer{false, std::nullopt}, start, end);
}

void HeldDatagrams::LearnCost(std::span<const Endpoint> peers, std::chrono::nanoseconds took,
                              std::chrono::nanoseconds now) {
  if (peers.empty()) return;
  if (!SlowRequest(took, peers.size(), costs_.exactNs())) {
    // None of them was slow: none of their ports is (any longer).
    if (!slowPorts_.empty())
      for (const Endpoint& peer : peers) slowPorts_.Forget(peer.port);
    return;
  }
  // Asked together, the slow one is not known: each of their ports is
  // taken for slow until a lookup of its own, in the slow line, says.
  for (const Endpoint& peer : peers) {
    SlowPort& port = slowPorts_.Remember(peer.port, now + kUdpSlowPortTime);
    port.alone = port.alone || peers.size() == 1;
  }
}

bool HeldDatagrams::SlowIfDue() {
  if (store_.slowQueued() == 0) return false;
  const std::chrono::nanoseconds start = now_();
  if (start < nextSlow_) return false;
  const std::optional<std::uint64_t> front = store_.SlowFront();
  if (!front) return false;
  const std::uint64_t key = *front;
  // A port whose time as slow has passed is learnt again by this lookup.
  slowPorts_.ForgetEnded(store_.At(key).from.port, start);
  if (acting_) actingNow_ = acting_();
  ++counts_.slowLookups;
  Exact(std::span<const std::uint64_t>(&key, 1));
  // Its check at once, in the slow line's time.
  if (!checks_.empty() && checks_.back().key == key) {
    std::rotate(checks_.begin(), checks_.end() - 1, checks_.end());
    RunCheck();
  }
  const std::chrono::nanoseconds took = now_() - start;
  nextSlow_ = NextSlowAt(start, took);
  return true;
}

void HeldDatagrams::LookUpNow(const Endpoint& peer) {
  const std::uint64_t key = EndpointKey(peer);
  const Sender* sender = store_.Find(key);
  if (sender == nullptr || sender->waiting == 0 || CheckWaits(*sender)) return;
  const std::chrono::nanoseconds start = now_();
  if (start < nextRound_) {
    // The share is spent: first in the next round.
    if (std::find(urgent_.begin(), urgent_.end(), key) == urgent_.end()) urgent_.push_back(key);
    return;
  }
  if (acting_) actingNow_ = acting_();
  Exact(std::span<const std::uint64_t>(&key, 1));
  costs_.LearnLookup(now_() - start);
  // Its port's check at once, as its lookup was.
  if (!checks_.empty() && checks_.back().key == key) {
    std::rotate(checks_.begin(), checks_.end() - 1, checks_.end());
    RunCheck();
  }
  SpaceAfter(start, now_() - start);
}

void HeldDatagrams::SpaceAfter(std::chrono::nanoseconds start, std::chrono::nanoseconds took) {
  // More held than the rounds keep up with takes the larger share: what
  // waits is named soon, and before a newcomer pushes it out.
  const bool pressed = store_.bytes() > kUdpPressedHeldBytes;
  nextRound_ = NextRoundAt(nextRound_, start, took, pressed ? kUdpOwnerPressedShareDivisor : kUdpOwnerShareDivisor);
}

bool HeldDatagrams::Crowded(std::uint16_t port, std::chrono::nanoseconds now) {
  return crowded_.Live(port, now) != nullptr;
}

bool HeldDatagrams::DumpRound(const std::vector<std::uint64_t>& keys) {
  std::vector<Endpoint> senders;
  senders.reserve(keys.size());
  for (const std::uint64_t key : keys) senders.push_back(store_.At(key).from);
  const std::vector<std::uint16_t> ports = PortsToDump(senders);
  const std::size_t most = DumpRecordsAtMost(ports.size());
  const std::chrono::nanoseconds start = now_();
  const std::uint64_t startMark = Mark();
  std::optional<std::vector<UdpSocketRecord>> sockets = dump_(ports, most);
  const std::uint64_t end = Mark();
  const std::chrono::nanoseconds took = now_() - start;
  ++counts_.dumps;
  // A failed dump's senders stay in line for the next round, looked up one
  // by one until a dump is tried again.
  costs_.DumpTried(start, !sockets);
  if (!sockets) return false;
  if (sockets->size() > most) {
    // Broken off: the port that brought most of it crowds the dumps.
    ++counts_.brokenOff;
    const std::uint16_t crowded = CrowdedPortOf(*sockets);
    crowded_.Remember(crowded, now_() + kUdpCrowdedPortTime);
    return false;
  }
  costs_.LearnDump(took);
  std::sort(sockets->begin(), sockets->end(),
            [](const UdpSocketRecord& a, const UdpSocketRecord& b) { return a.local.port < b.local.port; });
  const Endpoint local = local_();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t key = keys[i];
    const UdpReceiverChoice choice = ChooseUdpReceiver(*sockets, senders[i], local);
    // Where two sockets could be the sender, neither is named.
    Answer(key, OwnerAnswer{true, choice.ambiguous ? std::nullopt : choice.socket}, startMark, end);
  }
  return true;
}

bool HeldDatagrams::RoundIfDue() {
  // The slow line's turn apart from the rounds': its time is spaced by its
  // own share, and the rounds are not spaced by it.
  const bool slow = SlowIfDue();
  return Round() || slow;
}

bool HeldDatagrams::Round() {
  if (store_.queued() == 0 && checks_.empty() && urgent_.empty()) return false;
  const std::chrono::nanoseconds start = now_();
  if (start < nextRound_) return false;
  ++counts_.rounds;
  if (acting_) actingNow_ = acting_();
  // The paths' programs that sent while the share was spent, together.
  std::vector<std::uint64_t> urgent;
  for (const std::uint64_t key : std::exchange(urgent_, {})) {
    const Sender* sender = store_.Find(key);
    if (sender != nullptr && sender->waiting > 0 && !CheckWaits(*sender)) urgent.push_back(key);
  }
  if (!urgent.empty()) {
    Exact(urgent);
    // Their checks at once, as after a lookup of a path's program.
    while (!checks_.empty() &&
           std::find(urgent.begin(), urgent.end(), checks_.back().key) != urgent.end()) {
      std::rotate(checks_.begin(), checks_.end() - 1, checks_.end());
      RunCheck();
    }
  }
  // The checks that wait, oldest first, in the round's time (one at
  // least): their senders were named in an earlier round.
  do {
    if (!checks_.empty()) RunCheck();
  } while (!checks_.empty() && now_() - start < kUdpOwnerRoundTime);
  if (store_.queued() == 0) {
    SpaceAfter(start, now_() - start);
    return true;
  }
  // What the round's exact lookups took, learnt as one mean: a rare slow
  // lookup (a closed sender in a crowded slot) weighs as one of the many
  // the round made, not as the cost of every lookup to come.
  std::chrono::nanoseconds exactTook{0};
  std::size_t exactCount = 0;
  const auto exact = [&](std::span<const std::uint64_t> keys) {
    const std::chrono::nanoseconds before = now_();
    Exact(keys);
    const std::chrono::nanoseconds took = now_() - before;
    // A request found slow taught the slow line its ports: what the rounds'
    // lookups cost is learnt of the others.
    if (SlowRequest(took, keys.size(), costs_.exactNs())) return;
    exactTook += took;
    exactCount += keys.size();
  };
  // The oldest sender first, whatever the round: every round moves the line on.
  const std::vector<std::uint64_t> front = Line(1, store_.lineLength());
  if (front.empty()) {
    // Every one in line went to the slow line.
    SpaceAfter(start, now_() - start);
    return true;
  }
  const std::uint64_t oldest = front.front();
  if (Crowded(store_.At(oldest).from.port, start)) exact(std::span<const std::uint64_t>(&oldest, 1));
  // The senders a dump may name: the oldest ones not at a crowded port,
  // among the first of the line only, so that however many senders another
  // user has waiting at a crowded port the round does not walk them all
  // (they are looked up one by one, oldest first, below).
  // Those named already in this round (a sender that sent again since) are
  // passed over by a round's later dumps.
  std::unordered_set<std::uint64_t> dumped;
  const auto dumpableNow = [&] {
    std::vector<std::uint64_t> keys = Line(4 * kUdpDumpPortsAtMost, 8 * kUdpDumpPortsAtMost);
    // (A crowded port is looked for only while one is remembered.)
    std::erase_if(keys, [&](std::uint64_t key) {
      return (!crowded_.empty() && Crowded(store_.At(key).from.port, start)) || dumped.contains(key);
    });
    if (keys.size() > kUdpDumpPortsAtMost) keys.resize(kUdpDumpPortsAtMost);
    return keys;
  };
  const auto dumpAndKeep = [&](const std::vector<std::uint64_t>& keys) {
    if (!DumpRound(keys)) return false;
    dumped.insert(keys.begin(), keys.end());
    return true;
  };
  std::vector<std::uint64_t> dumpable = dumpableNow();
  const RoundPlan plan = PlanRound(
      RoundLine{.dumpable = dumpable.size(), .oldestLookedUp = exactCount > 0,
                .pressed = store_.bytes() > kUdpPressedHeldBytes},
      costs_.At(start));
  if (plan.oldestAloneFirst) {
    costs_.LookedAloneAt(start);
    exact(std::span<const std::uint64_t>(dumpable.data(), 1));
    dumpable.erase(dumpable.begin());
  }
  if (plan.dump && !dumpable.empty() && dumpAndKeep(dumpable)) {
    // The round dumps the next senders in line too, until its time is
    // spent, as long as a dump costs less than their lookups: a spray's
    // senders are named in few wakes of the reader, and each wake's round
    // as long as the share allows.
    while (store_.queued() > 0 && now_() - start < kUdpOwnerRoundTime) {
      const std::vector<std::uint64_t> next = dumpableNow();
      const std::chrono::nanoseconds at = now_();
      const RoundPlan more = PlanRound(
          RoundLine{.dumpable = next.size(), .oldestLookedUp = true, .pressed = store_.bytes() > kUdpPressedHeldBytes},
          costs_.At(at));
      if (!more.dump || next.empty() || !dumpAndKeep(next)) break;
    }
  } else {
    // Oldest first, until the round has had its time: asked together in
    // growing numbers (one, two, four, ...), each time as many as the time
    // left allows at what a lookup has cost (this round's, else the mean),
    // so that the round ends near its time, and a line of senders whose
    // lookups are slow (a crowded kernel slot) costs it one such lookup,
    // not a request full of them.
    // Whatever the paths' programs and the checks took, every round looks
    // up the oldest sender in line at least.
    bool lineMoved = exactCount > 0;
    std::size_t together = 1;
    for (std::chrono::nanoseconds spent = now_() - start;
         (store_.queued() > 0 || !checks_.empty()) &&
         (spent < kUdpOwnerRoundTime || (!lineMoved && store_.queued() > 0));
         spent = now_() - start) {
      // The checks its lookups left come first, in the time the round has left.
      if (!checks_.empty() && (lineMoved || store_.queued() == 0)) {
        RunCheck();
        continue;
      }
      lineMoved = true;
      const std::size_t most = LookupsToAsk(together, kUdpOwnerRoundTime - spent, exactTook, exactCount, costs_.exactNs());
      const std::vector<std::uint64_t> next = Line(most, store_.lineLength());
      if (next.empty()) continue;  // those at its front went to the slow line
      exact(next);
      together = NextTogether(together);
    }
  }
  // The checks its dump left, in the time the round has left.
  while (!checks_.empty() && now_() - start < kUdpOwnerRoundTime) RunCheck();
  if (exactCount > 0) costs_.LearnLookup(exactTook / static_cast<std::int64_t>(exactCount));
  SpaceAfter(start, now_() - start);
  return true;
}

std::optional<std::chrono::nanoseconds> HeldDatagrams::UntilRound() {
  const TurnsDue turns{.roundWaits = store_.queued() > 0 || !checks_.empty() || !urgent_.empty(),
                       .slowWaits = store_.slowQueued() > 0,
                       .nextRound = nextRound_,
                       .nextSlow = nextSlow_};
  if (!turns.roundWaits && !turns.slowWaits) return std::nullopt;
  return UntilTurn(turns, now_());
}

void HeldDatagrams::Give(DatagramBatch& batch) { store_.Give(batch); }

void HeldDatagrams::Keep(std::vector<Endpoint> peers) {
  std::map<std::uint64_t, std::optional<SocketOwner>> owners;
  for (const Endpoint& peer : peers) {
    const std::uint64_t key = EndpointKey(peer);
    if (const auto it = pathOwners_.find(key); it != pathOwners_.end()) {
      owners.insert(*it);
    } else {
      const Sender* sender = store_.Find(key);
      owners.emplace(key, sender != nullptr ? RunOf(*sender).named : std::nullopt);
    }
  }
  pathOwners_ = std::move(owners);
  store_.Keep(std::move(peers));
}

void HeldDatagrams::NamePathsProgram(std::uint64_t key, const std::optional<SocketOwner>& owner, bool shared) {
  const auto it = pathOwners_.find(key);
  if (it == pathOwners_.end()) return;
  if (!shared && owner && (!it->second || it->second->inode == owner->inode)) {
    it->second = owner;
    return;
  }
  // Another socket, none, or a port another socket shares: not its program.
  const Endpoint peer = EndpointOfKey(key);
  closedPaths_.push_back(peer);
  pathOwners_.erase(it);
  store_.Unkeep(peer);
}

std::vector<Endpoint> HeldDatagrams::TakeClosedPaths() { return std::exchange(closedPaths_, {}); }

void HeldDatagrams::Clear() {
  store_.Clear();
  // Every id let go: the senders given them from now on start afresh.
  runs_.clear();
  runs_.shrink_to_fit();
  checks_.clear();
  pathOwners_.clear();
  closedPaths_.clear();
  urgent_.clear();
  nextRound_ = std::chrono::nanoseconds(0);
}

HeldDatagrams::Counts HeldDatagrams::counts() const {
  Counts counts = counts_;
  counts.evicted = store_.evicted();
  counts.heldBytes = store_.bytes();
  counts.senders = store_.senders();
  return counts;
}

}  // namespace platform
