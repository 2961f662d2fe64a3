// Waits of a test in real time, for what it checks, with a generous deadline:
// on two busy cores a step of a healthy run may take seconds.
//
// FinishesWithin runs a routine that could hang (a lock taken twice, a wait
// nobody ends) on a thread of its own and waits for it. A routine that misses
// the deadline cannot be taken back: its thread still holds what it holds, so
// the test program ends at once with the reason rather than hanging every
// test after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testing_support {

// Generous on two busy cores; a healthy run takes a fraction of a second.
inline constexpr std::chrono::minutes kHangDeadline{2};

// Looks at `ready` every few milliseconds until it holds: true then; false
// when it still does not once `limit` has passed.
template <class F>
bool Eventually(F&& ready, std::chrono::milliseconds limit = kHangDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Watches the thread that makes it, for a call that could hang but must run
// there (a GUI thread's): the test program ends at once with the reason when
// the watch is still alive `deadline` after it was made.
class HangWatch {
 public:
  HangWatch(std::chrono::milliseconds deadline, std::string what)
      : what_(std::move(what)), watcher_([this, deadline] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, deadline, [this] { return done_; })) {
            std::fprintf(stderr, "HANG: %s did not finish within %lld ms\n", what_.c_str(),
                         static_cast<long long>(deadline.count()));
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
          }
        }) {}
  ~HangWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    watcher_.join();
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watcher_;  // last: it reads the members above
};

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
