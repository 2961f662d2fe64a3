// The session link's sockets read on the reader's thread while it keeps up,
// and by threads of their own (lanes) while it does not: one thread for each
// socket, which takes its datagrams off in batches and hands them to the
// reader.
//
// The sockets are one group at one address and port (SO_REUSEPORT): the
// host gives each sender's datagrams to one of them, chosen by a hash of the
// sender's address and port, so a sender's datagrams stay in the order they
// came within one socket. The host's receive of a datagram is most of what
// the reader spends on it under a spray of new senders; read on threads of
// their own, the spray is taken off the sockets at the pace it comes instead
// of filling their buffers, where the host would drop a program's login with
// it. The reader keeps the rest of a datagram's work (holding it until its
// sender is named), so nothing of that is shared between threads.
//
// A lane costs a thread's wake for each datagram it hands on, which a reader
// that keeps up does not need: so a socket rests with the reader, which
// reads it itself (Take), until a read of the reader's finds more waiting
// than it takes in one go; its lane then takes it over, and hands it back
// once it has read fewer than kLaneRestBelow datagrams in kLaneRestWindow.
// A socket is read by one of the two at a time, and the reader reads a
// handed-back socket only once it has taken every batch its lane read, so a
// sender's datagrams reach the reader in the order they came.
//
// Empty looks. A socket found empty at mark E (a mark taken before the
// receive that found nothing, or before the reader's look of LookEmpty)
// gives every datagram read off it later to a sender that sent it after E.
// Each batch carries its socket's last such mark taken before the receive
// that read it.
#pragma once

#include <atomic>
#include <chrono>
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

// A lane that reads fewer than this many datagrams in this time hands its
// socket back to the reader: 50,000 a second, far more than the session
// programs send, far fewer than a spray that outruns the reader.
inline constexpr std::chrono::milliseconds kLaneRestWindow{100};
inline constexpr std::size_t kLaneRestBelow = 5'000;

class ReceiveLanes {
 public:
  // The next mark: after every mark taken before it, on any thread.
  using Marks = std::function<std::uint64_t()>;
  // What the reader does with one batch: `emptyBefore` is its socket's last
  // empty look taken before the receive that read it.
  using Hold = std::function<void(const DatagramBatch& batch, std::uint64_t emptyBefore)>;

  // Each lane reads into `batchesEach` batches of `datagramsEach` datagrams
  // of up to `bytesEach` bytes: once all of them wait for the reader, the
  // lane waits too, and the host holds what comes meanwhile in its socket.
  ReceiveLanes(std::size_t batchesEach, std::size_t datagramsEach, std::size_t bytesEach);
  ~ReceiveLanes();
  ReceiveLanes(const ReceiveLanes&) = delete;
  ReceiveLanes& operator=(const ReceiveLanes&) = delete;

  // Readable while a socket that rests with the reader holds a datagram, a
  // lane has batches waiting, or after Wake: the reader waits on it beside
  // its other descriptors. It lives as long as the lanes do (-1 when the
  // host gave none: the lanes then never start).
  int ReadyFd() const { return watched_.fd(); }
  // Makes ReadyFd readable once (a waiting reader wakes, and finds nothing
  // to take).
  void Wake();

  // A lane for each of `sockets`, each of which must stay open until Stop,
  // and was last found empty at `emptySince`'s mark of the same place. Each
  // socket rests with the reader at first. Lanes that run are stopped first.
  // False when a thread could not start (those that did are stopped).
  bool Start(std::vector<Socket*> sockets, std::vector<std::uint64_t> emptySince, Marks marks);
  // Stops the threads and waits for them. What they read and the reader has
  // not taken is dropped, as the host drops what a closed socket held.
  void Stop();
  // How many lanes run, and how many of them read their socket now.
  std::size_t size() const;
  std::size_t reading() const;

  // Hands what waits to `hold`, up to `most` datagrams of each socket (one
  // batch at least): a lane's batches in the order it read them, and what
  // a socket that rests with the reader holds, read here; such a socket
  // that holds more than that is its lane's from then on. The datagrams
  // handed; or, when none was, minus the error number of a receive that
  // failed since the last call, else 0.
  long Take(std::size_t most, const Hold& hold);

  // Looks whether each socket holds a datagram, reading none: one that
  // holds none was empty after a mark taken just before the look. A socket
  // the last Take read to its end is passed over: that read was its look.
  void LookEmpty();

 private:
  struct Lane {
    Socket* socket = nullptr;
    std::atomic<std::uint64_t> empty{0};  // the last empty look's mark
    std::mutex mutex;                     // what follows
    std::condition_variable wake;         // the lane reads again, a batch came back, or the lanes stop
    bool reads = false;                   // the lane reads the socket (else it rests with the reader)
    bool drainedHere = false;             // the reader's last take read it to its end (the reader's)
    std::vector<DatagramBatch> batches;
    std::vector<std::uint64_t> emptyBefore;  // by batch: its receive's empty look
    std::deque<std::size_t> free;            // batches the lane may read into
    std::deque<std::size_t> full;            // batches waiting for the reader, in order
    std::thread thread;
  };

  void StopLocked();
  void Run(Lane& lane);
  // Reads the lane's socket until it rests again (false: the lanes stop).
  bool ReadWhileBusy(Lane& lane);
  // Sleeps until the lane's socket is readable or `timeoutMs` passed (-1:
  // without limit): false once the lanes stop, `readable` whether it is.
  bool WaitReadable(const Lane& lane, int timeoutMs, bool& readable);
  // Sleeps a moment after a receive that failed: false once the lanes stop.
  bool Pause();
  // Reads a resting socket on the reader's thread, up to `most`: the count,
  // or minus the error number of a receive that failed with none read.
  long ReadHere(Lane& lane, std::size_t most, const Hold& hold);
  // Hands a resting socket to its lane, or takes it back from it.
  void Hand(Lane& lane, bool toLane);
  // Posts the event the reader waits on.
  void Signal();

  const std::size_t batchesEach_;
  const std::size_t datagramsEach_;
  const std::size_t bytesEach_;
  ReadableSet watched_;  // the posted event and every socket that rests with the reader
  int posted_ = -1;      // eventfd: a lane's batches wait, or a socket came back
  std::atomic<bool> postedSet_{false};  // set after each post, until the reader reads it
  int stop_ = -1;        // eventfd: the lanes stop
  std::atomic<bool> stopping_{false};
  std::atomic<long> error_{0};  // a failed receive's error number, not yet told
  DatagramBatch here_;          // the reader's, for a resting socket
  // The lanes that run: started and stopped under it, and taken from and
  // looked at under it, so that any thread may stop them while the reader
  // takes. The lanes' own threads never take it.
  mutable std::mutex running_;
  Marks marks_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

// Reads what waits on `socket` into `into`, `chunk` datagrams a receive,
// and hands each receive's datagrams to `hold` with the socket's last empty
// look made before it (`empty`), until a receive finds the socket empty
// (`*drained` set when given; `empty` raised to a mark taken before that
// receive) or `most` were read. The count read, or minus the error number of a receive that
// failed with none read. The reader reads a resting socket and a path so;
// one thread reads a socket at a time.
long ReadUntilEmpty(Socket& socket, std::atomic<std::uint64_t>& empty, DatagramBatch& into, std::size_t chunk,
                    std::size_t most, const ReceiveLanes::Marks& marks, const ReceiveLanes::Hold& hold,
                    bool* drained = nullptr);

}  // namespace platform
