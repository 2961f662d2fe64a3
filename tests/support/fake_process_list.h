// A process table for tests: it lists the processes a test puts in, records
// every start and end, and can be told to fail starts. While it lives it is
// the machine's process table (platform::MachineProcesses()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace testing_support {

class FakeProcessTable final : public platform::Processes {
 public:
  struct Started {
    platform::StartRequest request;
    std::uint32_t pid = 0;
  };

  FakeProcessTable();
  ~FakeProcessTable() override;
  FakeProcessTable(const FakeProcessTable&) = delete;
  FakeProcessTable& operator=(const FakeProcessTable&) = delete;

  // Adds a running process of this machine (its machine folder is the
  // test's at the time of List); returns its pid (from 1000 up, in order).
  // Its executable is this test program's own (SetImagePath changes it).
  std::uint32_t Add(std::string imageName, std::uint32_t uid = 0);
  // Adds a running process of the machine folder `machineFolder`, listed as
  // given; an empty one stands for a process whose environment cannot be read.
  std::uint32_t AddOn(std::string imageName, std::filesystem::path machineFolder, std::uint32_t uid = 0);
  void Remove(std::uint32_t pid);
  // The executable `pid` runs; empty: one that cannot be read.
  void SetImagePath(std::uint32_t pid, std::filesystem::path imagePath);
  // The next `times` starts fail with `error`.
  void FailStarts(long error, int times = 1);

  std::vector<Started> Starts() const;
  std::vector<std::pair<std::uint32_t, std::string>> Ends() const;  // pid and the image it was ended as
  std::size_t ListCalls() const;

  std::vector<platform::ProcessEntry> List() override;
  // Records the start; a start that succeeds adds a process with the
  // program's image name, owned by `asUser` or 0.
  long Start(const platform::StartRequest& request, std::uint32_t& pid) override;
  long End(std::uint32_t pid, std::string_view expectedImage) override;

 private:
  mutable std::mutex mutex_;
  std::vector<platform::ProcessEntry> table_;
  std::set<std::uint32_t> ofThisMachine_;  // pids whose machine folder is the test's
  std::vector<Started> starts_;
  std::vector<std::pair<std::uint32_t, std::string>> ends_;
  std::uint32_t nextPid_ = 1000;
  long failError_ = 0;
  int failTimes_ = 0;
  std::size_t listCalls_ = 0;
};

}  // namespace testing_support
