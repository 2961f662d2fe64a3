// When a costly gathering of the machine's facts was last taken, on the agent
// clock. Requests that any local user may send as often as it likes (a
// refresh of the system details, the patch details) take the last gathering
// as it is while it is recent, instead of reading the machine again for each
// request and holding the request server meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zlv {

// Not locked: each stamp belongs to the one thread that gathers and reads
// its record (the request server's).
class GatheringStamp {
 public:
  // True when a gathering was marked less than `reuse` ago on the agent
  // clock. False before the first mark, after Clear, and when the tick count
  // went back (a clock that was set back proves nothing about the age).
  bool Within(std::chrono::milliseconds reuse) const;
  // A gathering was taken now.
  void Mark();
  // What was gathered is known to be out of date: the next request gathers.
  void Clear() { at_.reset(); }

 private:
  std::optional<std::uint64_t> at_;
};

}  // namespace zlv
