// Threads that take the session link's datagrams off its sockets and hand
// them to the link's reader in batches: one thread for each socket (a lane).
//
// The lanes' sockets are one group at one address and port (SO_REUSEPORT):
// the host gives each sender's datagrams to one of them, chosen by a hash of
// the sender's address and port, so a sender's datagrams stay in the order
// they came within its lane. The host's receive of a datagram is most of
// what the reader spends on it; read on threads of their own, a spray of new
// senders is taken off the sockets at the pace it comes instead of filling
// their buffers, where the host would drop a program's login with it. The
// reader keeps the rest of a datagram's work (holding it until its sender
// is named), so nothing of that is shared between threads.
//
// Empty looks. A socket found empty at mark E (a mark taken before the
// receive that found nothing, or before the reader's look of LookEmpty)
// gives every datagram read off it later to a sender that sent it after E.
// Each batch carries its socket's last such mark taken before the receive
// that read it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace platform {

class ReceiveLanes {
 public:
  // The next mark: after every mark taken before it, on any thread.
  using Marks = std::function<std::uint64_t()>;
  // What the reader does with one batch a lane read: `emptyBefore` is its
  // socket's last empty look taken before the receive that read it.
  using Hold = std::function<void(const DatagramBatch& batch, std::uint64_t emptyBefore)>;

  // Each lane reads into `batchesEach` batches of `datagramsEach` datagrams
  // of up to `bytesEach` bytes: once all of them wait for the reader, the
  // lane waits too, and the host holds what comes meanwhile in its socket.
  ReceiveLanes(std::size_t batchesEach, std::size_t datagramsEach, std::size_t bytesEach);
  ~ReceiveLanes();
  ReceiveLanes(const ReceiveLanes&) = delete;
  ReceiveLanes& operator=(const ReceiveLanes&) = delete;

  // Readable while a lane has batches waiting for the reader, or after Wake;
  // the reader waits on it beside its other descriptors. It lives as long
  // as the lanes do (-1 when the host gave none: the lanes then never start).
  int ReadyFd() const { return ready_; }
  // Makes ReadyFd readable once (a waiting reader wakes, and finds nothing
  // to take).
  void Wake();

  // A thread for each of `sockets`, each of which must stay open until
  // Stop, and was last found empty at `emptySince`'s mark of the same place.
  // Lanes that run are stopped first. False when a thread could not start
  // (those that did are stopped).
  bool Start(std::vector<Socket*> sockets, std::vector<std::uint64_t> emptySince, Marks marks);
  // Stops the threads and waits for them. What they read and the reader has
  // not taken is dropped, as the host drops what a closed socket held.
  void Stop();
  // How many lanes run.
  std::size_t size() const {
    std::lock_guard lock(running_);
    return lanes_.size();
  }

  // Hands the waiting batches to `hold`, each lane's in the order it read
  // them, up to `most` datagrams of each lane (one batch at least). The
  // datagrams handed; or, when none was, minus the error number of a
  // receive that failed since the last call, else 0.
  long Take(std::size_t most, const Hold& hold);

  // Looks whether each lane's socket holds a datagram, reading none: one
  // that holds none was empty after a mark taken just before the look.
  void LookEmpty();

 private:
  struct Lane {
    Socket* socket = nullptr;
    std::atomic<std::uint64_t> empty{0};  // the last empty look's mark
    std::mutex mutex;                     // the batches' queues
    std::condition_variable freed;        // a batch came back from the reader
    std::vector<DatagramBatch> batches;
    std::vector<std::uint64_t> emptyBefore;  // by batch: its receive's empty look
    std::deque<std::size_t> free;            // batches the lane may read into
    std::deque<std::size_t> full;            // batches waiting for the reader, in order
    std::thread thread;
  };

  void StopLocked();
  void Run(Lane& lane);
  // Sleeps until the lane's socket is readable: false once the lanes stop.
  bool WaitReadable(const Lane& lane);
  // Sleeps a moment after a receive that failed: false once the lanes stop.
  bool Pause();
  static void RaiseMark(std::atomic<std::uint64_t>& mark, std::uint64_t to);

  const std::size_t batchesEach_;
  const std::size_t datagramsEach_;
  const std::size_t bytesEach_;
  int ready_ = -1;  // eventfd: batches wait
  int stop_ = -1;   // eventfd: the lanes stop
  std::atomic<bool> stopping_{false};
  std::atomic<long> error_{0};  // a failed receive's error number, not yet told
  // The lanes that run: started and stopped under it, and taken from and
  // looked at under it, so that any thread may stop them while the reader
  // takes. The lanes' own threads never take it.
  mutable std::mutex running_;
  Marks marks_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace platform
