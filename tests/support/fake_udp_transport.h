// A datagram socket for tests that runs on a fake clock: datagrams arrive
// when a test (or a scripted peer answering a send) pushes them, and a wait
// with nothing to come moves the fake time on by its whole time-out at once,
// so a path without an answer costs no real time. Records every send and
// the peers with a path; a peer's datagrams are taken before the others
// while it has one, as the host's paths are read first.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/udp_transport.h"
#include "support/fake_clock.h"

namespace testing_support {

class FakeUdpTransport final : public platform::UdpTransport {
 public:
  explicit FakeUdpTransport(FakeClock& clock) : clock_(clock) {}

  struct Sent {
    platform::Endpoint to;
    std::string bytes;
  };

  // Called on every send, after it is recorded; a scripted peer pushes its answer here.
  std::function<void(const platform::Endpoint& to, const std::string& bytes)> onSend;
  // Called after every receive that took datagrams, on the thread that
  // received them and before it handles them: a test holds a reader there.
  std::function<void()> afterReceive;

  // A datagram from `from` that arrives `after` from now on the fake clock.
  void Push(const platform::Endpoint& from, std::string bytes,
            std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // The owner of the socket at `port` (of any address), or at `peer` (its
  // address and port, which wins over its port); senders not named belong
  // to `defaultOwner`.
  void SetOwner(std::uint16_t port, std::optional<std::uint32_t> uid);
  void SetOwner(const platform::Endpoint& peer, std::optional<std::uint32_t> uid);
  std::optional<std::uint32_t> defaultOwner = 0;
  // The owner of the socket at `peer` as the host's exact lookup names it
  // now (SetOwner's table), whatever lookups were spent.
  std::optional<std::uint32_t> OwnerNow(const platform::Endpoint& peer) const;
  // This second's owner lookups are spent: a sender without a path is not asked.
  bool lookupsSpent = false;

  // Failures of the next calls: the error numbers to answer, in order.
  std::deque<long> createErrors;
  std::deque<long> bindErrors;
  std::deque<long> openPathErrors;
  long shutdownError = 0;
  long closeError = 0;

  std::vector<Sent> sent() const;
  void ClearSent();
  bool closed() const;

  long Create() override;
  long Bind(const platform::Endpoint& local) override;
  platform::Endpoint Local() const override;
  long Send(const platform::Endpoint& to, std::span<const char> data) override;
  platform::WaitResult Wait(std::chrono::milliseconds timeout, platform::ManualResetEvent* stop) override;
  long ReceiveBatch(platform::DatagramBatch& batch) override;
  platform::SenderOwner PeerOwner(const platform::Endpoint& peer) override;
  long OpenPath(const platform::Endpoint& peer) override;
  void ClosePath(const platform::Endpoint& peer) override;
  std::vector<platform::Endpoint> Paths() const override;
  long Shutdown() override;
  long Close() override;

 private:
  struct Arrival {
    std::uint64_t dueTick;
    platform::Endpoint from;
    std::string bytes;
  };
  bool ReadyLocked() const;
  // Moves the due arrivals into `batch`: those of peers with a path first.
  void TakeArrivalsLocked(platform::DatagramBatch& batch);
  bool HasPathLocked(const platform::Endpoint& peer) const;

  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;  // in push order
  std::vector<Sent> sent_;
  std::map<std::uint16_t, std::optional<std::uint32_t>> owners_;
  std::map<std::uint64_t, std::optional<std::uint32_t>> peerOwners_;  // by address << 16 | port
  std::vector<platform::Endpoint> paths_;  // in the order opened
  platform::Endpoint local_;
  bool closed_ = false;
};

}  // namespace testing_support
