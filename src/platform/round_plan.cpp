/*
 * Decides when lookups of datagram senders may run and how each round of them is done. PlanRound
 * chooses between one dump and exact lookups; the port and record helpers bound a dump, while
 * LookupsToAsk and NextTogether size the lookup requests. The time taken then feeds the running
 * means and the next due times. Nothing is kept here between calls: means and times come in as
 * arguments.
 */
#include "platform/round_plan.h"

#include <algorithm>
#include <map>

namespace platform {

std::chrono::nanoseconds NextRoundAt(std::chrono::nanoseconds nextRound, std::chrono::nanoseconds start,
                                     std::chrono::nanoseconds took) {
  return NextRoundAt(nextRound, start, took, kUdpOwnerShareDivisor);
}

std::chrono::nanoseconds NextRoundAt(std::chrono::nanoseconds nextRound, std::chrono::nanoseconds start,
                                     std::chrono::nanoseconds took, int divisor) {
  const std::chrono::nanoseconds end = start + took;
  // With divisor 8, a round from 10 ms to 12 ms and an earlier nextRound, the next is due at 26
  // ms. The cap counts from the end, so a 200 ms round waits 1 s, not 1.4 s. A divisor below 1
  // counts as 1.
  return std::min(std::max(nextRound, end) + took * (std::max(divisor, 1) - 1),
                  end + std::chrono::nanoseconds(kUdpOwnerRoundWaitAtMost));
}

std::chrono::nanoseconds NextSlowAt(std::chrono::nanoseconds start, std::chrono::nanoseconds took) {
  // Counted from the start, so 5 ms of work leaves 75 ms free after it; unlike the rounds, this
  // wait has no cap.
  return start + took * kUdpSlowShareDivisor;
}

std::optional<std::chrono::nanoseconds> UntilTurn(const TurnsDue& turns, std::chrono::nanoseconds now) {
  if (!turns.roundWaits && !turns.slowWaits) return std::nullopt;
  std::chrono::nanoseconds due = turns.roundWaits ? turns.nextRound : turns.nextSlow;
  if (turns.roundWaits && turns.slowWaits) due = std::min(due, turns.nextSlow);
  return now >= due ? std::chrono::nanoseconds(0) : due - now;
}

double FollowMean(const std::optional<double>& mean, std::chrono::nanoseconds took) {
  const auto sample = static_cast<double>(took.count());
  return mean ? *mean * 0.75 + sample * 0.25 : sample;
}

bool SlowRequest(std::chrono::nanoseconds took, std::size_t count, const std::optional<double>& exactNs) {
  // What the others would have cost at a lookup's mean: what is left over
  // a slow lookup's time was one of them.
  const auto quick = std::chrono::nanoseconds(static_cast<std::int64_t>(exactNs.value_or(10'000.0)));
  // For 32 lookups at a 10 us mean the limit is 5.31 ms; for one it is 5 ms whatever the mean.
  // Count must be at least 1.
  return took > kUdpSlowLookup + quick * static_cast<std::int64_t>(count - 1);
}

RoundPlan PlanRound(const RoundLine& line, const RoundCosts& costs) {
  const bool mayDump = !costs.dumpFailed || costs.sinceDump >= kUdpDumpTryAgain;
  RoundPlan plan;
  if (mayDump && line.dumpable >= 2) {
    const auto waiting = static_cast<double>(line.dumpable);
    if (!costs.dumpNs) {
      plan.dump = line.dumpable >= kUdpDumpFirstSenders;
    } else if (costs.exactNs && waiting * *costs.exactNs > *costs.dumpNs) {
      // 40 senders at 10 us cost 400 us, so a 300 us dump wins.
      plan.dump = true;
    } else if (costs.exactNs && line.pressed && line.dumpable >= kUdpDumpPortsAtMost &&
               kUdpPressedDumpFactor * waiting * *costs.exactNs > *costs.dumpNs) {
      // 128 senders at 10 us make 1.28 ms; times four, that still justifies a 5 ms dump.
      plan.dump = true;
    } else {
      // Lookups looked cheaper: a dump's cost is learnt again now and then.
      plan.dump = line.dumpable >= kUdpDumpFirstSenders && costs.sinceDump >= kUdpDumpTryAgain;
    }
  }
  // While a lookup has cost more than a whole dump, the line is of senders
  // in a crowded kernel slot: one of them by itself only now and then.
  const bool lookupsCostMoreThanADump = costs.exactNs && costs.dumpNs && *costs.exactNs > *costs.dumpNs;
  plan.oldestAloneFirst = plan.dump && !line.oldestLookedUp &&
                          (!lookupsCostMoreThanADump || costs.sinceAlone >= kUdpDumpTryAgain);
  return plan;
}

std::size_t LookupsToAsk(std::size_t together, std::chrono::nanoseconds left, std::chrono::nanoseconds roundTook,
                         std::size_t roundCount, const std::optional<double>& exactNs) {
  const std::optional<double> each =
      roundCount > 0 ? std::optional<double>(static_cast<double>(roundTook.count()) / static_cast<double>(roundCount))
                     : exactNs;
  left = std::max(left, std::chrono::nanoseconds(0));
  // Without a positive cost there is nothing to divide by, so the full number is asked.
  if (!each || *each <= 0) return together;
  // With 1 ms left at 50 us each, 32 becomes 20. The clamp needs together to be at least 1.
  return std::clamp<std::size_t>(static_cast<std::size_t>(static_cast<double>(left.count()) / *each), 1, together);
}

std::size_t NextTogether(std::size_t together) { return std::min(2 * together, kUdpLookupsAtOnce); }

std::vector<std::uint16_t> PortsToDump(std::span<const Endpoint> senders) {
  std::vector<std::uint16_t> ports;
  ports.reserve(senders.size());
  for (const Endpoint& sender : senders) ports.push_back(sender.port);
  std::sort(ports.begin(), ports.end());
  // unique drops only neighbouring duplicates, hence the sort first.
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::size_t DumpRecordsAtMost(std::size_t ports) { return ports * kUdpDumpSocketsPerPort + kUdpDumpSocketsBeyond; }

std::uint16_t CrowdedPortOf(std::span<const UdpSocketRecord> records) {
  std::map<std::uint16_t, std::size_t> perPort;
  for (const UdpSocketRecord& r : records) ++perPort[r.local.port];
  // On a tie the lowest port wins, as the map is ordered and max_element keeps the first.
  const auto crowd = std::max_element(perPort.begin(), perPort.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
  return crowd == perPort.end() ? 0 : crowd->first;
}

}  // namespace platform
