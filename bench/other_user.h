// The other user of the host whom the benchmarks play beside the agent:
// children of a root run drop to "nobody" and flood, spray or hold sockets.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace bench {

// The account "nobody"; none, and the benchmark skipped with the reason,
// when the run is not root's (only root can play another user) or the host
// has no such account.
inline const passwd* NobodyOrSkip(benchmark::State& state) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    state.SkipWithError("needs root and the user nobody");
    return nullptr;
  }
  return nobody;
}

}  // namespace bench
