// Runs a routine that could hang (a lock taken twice, a wait nobody ends) on
// a thread of its own and waits for it with a generous real-time deadline.
// A routine that misses the deadline cannot be taken back: its thread still
// holds what it holds, so the test program ends at once with the reason
// rather than hanging every test after it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace testing_support {

// Generous on two busy cores; a healthy run takes a fraction of a second.
inline constexpr std::chrono::minutes kHangDeadline{2};

template <class F>
auto FinishesWithin(std::chrono::milliseconds deadline, const std::string& what, F&& routine) {
  std::packaged_task<decltype(routine())()> task(std::forward<F>(routine));
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: %s did not finish within %lld ms\n", what.c_str(),
                 static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  runner.join();
  return result.get();
}

}  // namespace testing_support
