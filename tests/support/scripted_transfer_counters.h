// Transfer counters for tests: each sample's values are scripted, and the
// opening, a collection or a counter's read can be made to fail. A sample
// is taken from the script at every second collection (the one that closes
// its span); the last sample repeats when the script runs out.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "agent/power/activity_guards.h"
#include "platform/transfer_counters.h"

namespace testing_support {

struct ScriptedCounterRun {
  std::vector<zlv::TransferSample> samples;
  long openError = platform::kCountersOk;
  int failCollection = -1;  // index of the collection (from 0) that fails
  std::set<std::pair<int, platform::TransferCounter>> failReads;  // (sample, counter)
  int collections = 0;
  int opens = 0;
};

class ScriptedTransferCounters final : public platform::TransferCounters {
 public:
  explicit ScriptedTransferCounters(std::shared_ptr<ScriptedCounterRun> run) : run_(std::move(run)) {}

  long Open(std::unique_ptr<platform::TransferCounterQuery>& query) override {
    ++run_->opens;
    if (run_->openError != platform::kCountersOk) return run_->openError;
    query = std::make_unique<Query>(run_);
    return platform::kCountersOk;
  }

 private:
  class Query final : public platform::TransferCounterQuery {
   public:
    explicit Query(std::shared_ptr<ScriptedCounterRun> run) : run_(std::move(run)) {}
    long Collect() override {
      const int index = run_->collections++;
      if (index == run_->failCollection) return platform::kCountersNoData;
      if (index % 2 == 1) sample_ = index / 2;
      return platform::kCountersOk;
    }
    long Value(platform::TransferCounter counter, double& value) override {
      value = 0;
      if (run_->failReads.count({sample_, counter}) != 0) return platform::kCountersNoData;
      if (run_->samples.empty()) return platform::kCountersOk;
      const zlv::TransferSample& s =
          run_->samples[std::min<std::size_t>(static_cast<std::size_t>(sample_), run_->samples.size() - 1)];
      switch (counter) {
        case platform::TransferCounter::kDiskReadTime: value = s.diskReadTime; break;
        case platform::TransferCounter::kDiskWriteTime: value = s.diskWriteTime; break;
        case platform::TransferCounter::kDiskReads: value = s.diskReads; break;
        case platform::TransferCounter::kDiskWrites: value = s.diskWrites; break;
        case platform::TransferCounter::kSegmentsSent: value = s.segmentsSent; break;
        case platform::TransferCounter::kSegmentsReceived: value = s.segmentsReceived; break;
      }
      return platform::kCountersOk;
    }

   private:
    std::shared_ptr<ScriptedCounterRun> run_;
    int sample_ = 0;
  };

  std::shared_ptr<ScriptedCounterRun> run_;
};

}  // namespace testing_support
