// The reader's own bookkeeping of held datagrams (platform::HeldDatagrams),
// apart from the kernel: the lookups and dumps are answered at once by the
// benchmark, on a monotonic time that only they move, so what is measured
// is the CPU the reader spends a datagram and a round.
//
// - Hold/spray: every datagram from a new sender (a new port each), the
//   room full after the first ~64,000: each newcomer takes the place of a
//   sender chosen at random. The reader under such a spray runs at a whole
//   core, so this is the cost that bounds what it can take.
// - Hold/flood: one sender's datagrams fill the room; each newcomer takes
//   the place of that sender's oldest. Hold/flood_1000: the same with
//   datagrams of 1000 bytes, the longest the link keeps whole.
// - Hold/mixed_senders: 4,096 senders in turn, none evicted (the room is
//   emptied by rounds now and then, outside the timing).
// - Reader/spray: the reader under six processes' spray, as the link reads
//   it: each time four receives of 64 datagrams of 29 bytes (a heartbeat),
//   each from a port drawn at random among the host's 28,232 ephemeral
//   ones (a spray's new socket a datagram), 2.2 us of monotonic time apart
//   (460,000 a second), then a round when one is due and 64 given (the
//   link's batch). A dump costs 1.5 ms, so that rounds come about 70 times
//   a second, as they did beside the spray, and most datagrams make way
//   for others before they are named. Per datagram read: what the reader's
//   own bookkeeping costs it beside the kernel's receive.
// - Round/exact: a round of exact lookups over 10,000 waiting senders (a
//   lookup costs 10 us on the monotonic time, so a round asks ~400; a dump
//   50 ms, so none is chosen but the first), then its datagrams given: the
//   time of one round.
// - Round/dump: the same, with lookups dear (1 ms) and a dump cheap: each
//   round dumps the ports of up to 256 senders.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/udp_transport.h"

namespace {

using platform::Endpoint;
using std::chrono::nanoseconds;

constexpr Endpoint kOurs{platform::kLoopbackAddress, 4000};

// The host as the held datagrams ask it: every sender alive at its port,
// a socket of one user; lookups and dumps cost what they are set to, on
// the monotonic time.
struct InstantHost {
  InstantHost()
      : held([this] { return now; },
             [this](std::span<const Endpoint> peers) {
               std::vector<platform::OwnerAnswer> answers;
               answers.reserve(peers.size());
               for (const Endpoint& peer : peers) {
                 now += exactCost;
                 answers.push_back(platform::OwnerAnswer{true, platform::SocketOwner{65534, peer.port}});
               }
               return answers;
             },
             [this](std::span<const std::uint16_t> ports,
                    std::size_t) -> std::optional<std::vector<platform::UdpSocketRecord>> {
               now += dumpCost;
               std::vector<platform::UdpSocketRecord> records;
               records.reserve(ports.size());
               for (const std::uint16_t port : ports)
                 records.push_back(platform::UdpSocketRecord{.local = {0, port}, .uid = 65534, .inode = port});
               return records;
             },
             [] { return kOurs; }) {}

  void Read(const Endpoint& from) {
    batch.Clear();
    const std::span<char> to = batch.BufferAt(0);
    std::fill_n(to.begin(), bytes, 'x');
    batch.Add(from, bytes, false);
    held.Hold(batch, 0, held.Mark(), empty);
  }
  // Every round that is due, until none waits; what they answered is given.
  void Drain() {
    for (int i = 0; i < 100'000; ++i) {
      const std::optional<nanoseconds> until = held.UntilRound();
      if (!until) break;
      now += *until;
      held.RoundIfDue();
      Give();
    }
    Give();
  }
  void Give() {
    do {
      given.Clear();
      held.Give(given);
    } while (given.size() > 0);
  }

  nanoseconds now{std::chrono::seconds(100)};
  nanoseconds exactCost = std::chrono::microseconds(10);
  nanoseconds dumpCost = std::chrono::microseconds(500);
  std::size_t bytes = 40;  // a heartbeat's size
  std::uint64_t empty = 0;
  platform::DatagramBatch batch{1, 2048};
  platform::DatagramBatch given{256, 2048};
  platform::HeldDatagrams held;
};

Endpoint Sender(std::uint64_t n) {
  return Endpoint{0x7F000001u + static_cast<std::uint32_t>(n / 60000), static_cast<std::uint16_t>(1024 + n % 60000)};
}

void BM_HoldSpray(benchmark::State& state) {
  InstantHost host;
  std::uint64_t n = 0;
  // The room full first: every timed datagram evicts one.
  while (host.held.counts().evicted == 0) host.Read(Sender(n++));
  for (auto _ : state) host.Read(Sender(n++));
  state.SetItemsProcessed(state.iterations());
  state.counters["evicted"] = static_cast<double>(host.held.counts().evicted);
}
BENCHMARK(BM_HoldSpray)->Name("Hold/spray");

void BM_HoldFlood(benchmark::State& state) {
  InstantHost host;
  const Endpoint flooder = Sender(7);
  while (host.held.counts().evicted == 0) host.Read(flooder);
  for (auto _ : state) host.Read(flooder);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HoldFlood)->Name("Hold/flood");

// The same with the longest datagrams the link keeps whole (1000 bytes).
void BM_HoldFloodLong(benchmark::State& state) {
  InstantHost host;
  host.bytes = 1000;
  const Endpoint flooder = Sender(7);
  while (host.held.counts().evicted == 0) host.Read(flooder);
  for (auto _ : state) host.Read(flooder);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HoldFloodLong)->Name("Hold/flood_1000");

void BM_HoldMixedSenders(benchmark::State& state) {
  InstantHost host;
  std::uint64_t n = 0;
  for (auto _ : state) {
    host.Read(Sender(n++ % 4096));
    if (n % 50'000 == 0) {
      state.PauseTiming();
      host.Drain();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HoldMixedSenders)->Name("Hold/mixed_senders");

void BM_ReaderSpray(benchmark::State& state) {
  InstantHost host;
  host.bytes = 29;
  host.exactCost = std::chrono::microseconds(10);
  host.dumpCost = std::chrono::microseconds(1500);
  constexpr std::uint64_t kEphemeralPorts = 60999 - 32768 + 1;
  std::uint64_t random = 0x2545F4914F6CDD1Dull;
  platform::DatagramBatch link(64, 1000);  // the link's batch
  platform::DatagramBatch read(64, 2048);  // the reader's, as one receive fills it
  const auto look = [&] {
    for (int receive = 0; receive < 4; ++receive) {
      read.Clear();
      for (std::size_t i = 0; i < read.capacity(); ++i) {
        const std::span<char> to = read.BufferAt(i);
        std::fill_n(to.begin(), host.bytes, 'x');
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        read.Add(Endpoint{platform::kLoopbackAddress, static_cast<std::uint16_t>(32768 + random % kEphemeralPorts)},
                 host.bytes, false);
      }
      host.held.HoldAll(read, host.held.Mark(), host.empty);
      host.now += std::chrono::nanoseconds(2200) * static_cast<long>(read.size());
    }
    host.held.RoundIfDue();
    link.Clear();
    host.held.Give(link);
  };
  // The room full and the rounds under way first.
  while (host.held.counts().evicted == 0) look();
  for (int i = 0; i < 1000; ++i) look();
  const auto before = host.held.counts();
  for (auto _ : state) look();
  const auto after = host.held.counts();
  state.SetItemsProcessed(state.iterations() * 256);
  state.counters["evicted_share"] =
      static_cast<double>(after.evicted - before.evicted) / static_cast<double>(state.iterations() * 256);
  state.counters["dumps_per_look"] =
      static_cast<double>(after.dumps - before.dumps) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReaderSpray)->Name("Reader/spray");

void Rounds(benchmark::State& state, nanoseconds exactCost, nanoseconds dumpCost) {
  InstantHost host;
  host.exactCost = exactCost;
  host.dumpCost = dumpCost;
  std::uint64_t lookups = 0, dumps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t i = 0; i < 10'000; ++i) host.Read(Sender(i));
    host.now += host.held.UntilRound().value_or(nanoseconds(0));
    const auto before = host.held.counts();
    state.ResumeTiming();
    host.held.RoundIfDue();
    host.Give();
    state.PauseTiming();
    lookups += host.held.counts().lookups - before.lookups;
    dumps += host.held.counts().dumps - before.dumps;
    host.Drain();
    state.ResumeTiming();
  }
  state.counters["lookups_per_round"] = static_cast<double>(lookups) / static_cast<double>(state.iterations());
  state.counters["dumps_per_round"] = static_cast<double>(dumps) / static_cast<double>(state.iterations());
}

void BM_RoundExact(benchmark::State& state) { Rounds(state, std::chrono::microseconds(10), std::chrono::milliseconds(50)); }
BENCHMARK(BM_RoundExact)->Name("Round/exact")->Iterations(200);

void BM_RoundDump(benchmark::State& state) { Rounds(state, std::chrono::milliseconds(1), std::chrono::microseconds(500)); }
BENCHMARK(BM_RoundDump)->Name("Round/dump")->Iterations(200);

}  // namespace
