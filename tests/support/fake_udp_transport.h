// A datagram socket for tests that runs on a fake clock: datagrams arrive
// when a test (or a scripted peer answering a send) pushes them, each given
// with who sent it (the owner the test set for its sender, its socket, and
// whether that socket was named there before it came). Its reader's wait
// sleeps in real time until something arrives; a test's clock moves the
// fake time on while the reader is idle (Idle, NextDue), so a path without
// an answer costs no real time, and a push wakes that clock
// (FakeClock::Wake), so that it looks again at what is due before it moves.
// Records every send and the peers with a path; a peer's datagrams are
// taken before the others while it has one, as the host's paths are read
// first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

  // A callback that a test may set or clear while the link's threads call
  // it (the reader answering a datagram still sends): each call runs the
  // one that was set when it started, and a new one does not wait for it.
  template <class... Args>
  class Hook {
   public:
    Hook& operator=(std::function<void(Args...)> f) {
      auto next = f ? std::make_shared<const std::function<void(Args...)>>(std::move(f)) : nullptr;
      std::lock_guard lock(mutex_);
      f_ = std::move(next);
      return *this;
    }
    explicit operator bool() const { return Current() != nullptr; }
    void operator()(Args... args) const {
      if (const auto f = Current()) (*f)(args...);
    }

   private:
    std::shared_ptr<const std::function<void(Args...)>> Current() const {
      std::lock_guard lock(mutex_);
      return f_;
    }
    mutable std::mutex mutex_;
    std::shared_ptr<const std::function<void(Args...)>> f_;
  };

  // Called on every send, after it is recorded; a scripted peer pushes its answer here.
  Hook<const platform::Endpoint& /*to*/, const std::string& /*bytes*/> onSend;
  // Called after every receive that took datagrams, on the thread that
  // received them and before it handles them: a test holds a reader there.
  Hook<> afterReceive;

  // A datagram from `from` that arrives `after` from now on the fake clock;
  // `confirmed` false: its sender's socket was not named there before it
  // came (a program's first datagram, or a port that changed hands).
  void Push(const platform::Endpoint& from, std::string bytes,
            std::chrono::milliseconds after = std::chrono::milliseconds(0), bool confirmed = true);
  // The owner of the socket at `port` (of any address), or at `peer` (its
  // address and port, which wins over its port); senders not named belong
  // to `defaultOwner`.
  void SetOwner(std::uint16_t port, std::optional<std::uint32_t> uid);
  void SetOwner(const platform::Endpoint& peer, std::optional<std::uint32_t> uid);
  std::optional<std::uint32_t> defaultOwner = 0;
  // The owner of the socket at `peer` as the host's exact lookup names it
  // now (SetOwner's table).
  std::optional<std::uint32_t> OwnerNow(const platform::Endpoint& peer) const;
  // The socket at `peer` (its inode): one of its own for each address and
  // port unless set (a new socket that took the port has another).
  void SetInode(const platform::Endpoint& peer, std::uint64_t inode);
  std::uint64_t InodeOf(const platform::Endpoint& peer) const;
  // Who sent a datagram of `peer` that came now (confirmed as pushed).
  platform::SenderOwner SenderOf(const platform::Endpoint& peer, bool confirmed = true) const;
  // Another socket holds `port` beside the one at it (false: no longer):
  // its datagrams come as the host gives those of a shared port whose
  // socket is root's or the console user's, nobody's (SenderOwner::shared,
  // no socket, not confirmed), whatever owner is set.
  void SetShared(std::uint16_t port, bool shared = true);

  // Whether the reader sleeps in Wait with nothing due: a clock may move
  // the fake time on to NextDue (none: nothing is to come).
  bool Idle() const;
  std::optional<std::uint64_t> NextDue() const;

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
  platform::WaitResult Wait(std::chrono::milliseconds timeout, platform::ManualResetEvent* stop,
                            platform::ManualResetEvent* wake = nullptr) override;
  long ReceiveBatch(platform::DatagramBatch& batch) override;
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
    bool confirmed = true;
  };
  bool ReadyLocked() const;
  // Moves the due arrivals into `batch`: those of peers with a path first.
  void TakeArrivalsLocked(platform::DatagramBatch& batch);
  bool HasPathLocked(const platform::Endpoint& peer) const;
  std::optional<std::uint32_t> OwnerNowLocked(const platform::Endpoint& peer) const;
  platform::SenderOwner SenderOfLocked(const platform::Endpoint& peer, bool confirmed) const;

  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;  // in push order
  std::vector<Sent> sent_;
  std::map<std::uint16_t, std::optional<std::uint32_t>> owners_;
  std::map<std::uint64_t, std::optional<std::uint32_t>> peerOwners_;  // by address << 16 | port
  std::map<std::uint64_t, std::uint64_t> inodes_;                     // by address << 16 | port
  std::set<std::uint16_t> shared_;                                    // ports held by two sockets
  std::condition_variable arrived_;  // a push, a close
  bool readerIdle_ = false;
  platform::ManualResetEvent* readerWake_ = nullptr;  // the reader's wake while it waits
  std::vector<platform::Endpoint> paths_;  // in the order opened
  platform::Endpoint local_;
  bool closed_ = false;
};

}  // namespace testing_support
