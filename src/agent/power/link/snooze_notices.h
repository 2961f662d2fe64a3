// The snooze questions the link awaits an answer to: for each scheduler
// job, the program its last notice went to (its address and port) and the
// user whose socket that was. A job's answer (yes or no) counts only from
// that program, once, while its socket is that user's or root's. Each job's
// notice is two atomics: no lock, so the reader and the senders never wait
// on each other for it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "agent/power/link_state.h"
#include "platform/endpoint.h"

namespace zlv {

class SnoozeNotices {
 public:
  // `job`'s notice went to `peer`, of `owner`'s socket: its answer is
  // awaited from that program alone. A job beyond kSnoozeJobs asks nothing.
  void Await(std::size_t job, const platform::Endpoint& peer, std::uint32_t owner);
  // Takes the answer of the program at `from`, whose socket `owner` owns, to
  // `job`'s notice: true once, while that notice awaits it from that very
  // program, and `owner` is the user it went to, or root; false for any
  // other (another program, another user, a second answer, a job that asked
  // nothing).
  bool TakeAnswer(std::size_t job, const platform::Endpoint& from, std::uint32_t owner);
  // No answer is awaited for `job` any more (End), or for any job (EndAll).
  void End(std::size_t job);
  void EndAll();

 private:
  struct Notice {
    std::atomic<std::uint64_t> peer{0};  // its EndpointKey; 0: no answer awaited
    std::atomic<std::uint32_t> owner{0};
  };
  std::array<Notice, kSnoozeJobs> notices_;
};

}  // namespace zlv
