// A clock whose sleeps pass at once and note how many lines the machine's
// journal held when each began: a test reads which journalled steps came
// before and after each pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "platform/journal.h"
#include "support/stepping_clock.h"

namespace testing_support {

class JournalClock final : public platform::Clock {
 public:
  platform::LocalTime Now() const override { return inner.Now(); }
  std::uint64_t TickCount64() const override { return inner.TickCount64(); }
  void Sleep(std::chrono::milliseconds d) override {
    sleeps.emplace_back(platform::ReadJournal().size(), d);
    inner.Sleep(d);
  }
  bool WaitFor(std::chrono::milliseconds t, const std::function<bool()>& ready) override { return inner.WaitFor(t, ready); }
  void Wake() override { inner.Wake(); }

  SteppingClock inner;
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> sleeps;
};

}  // namespace testing_support
