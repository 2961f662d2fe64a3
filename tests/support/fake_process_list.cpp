/*
 * Plays the machine's process table from a list in memory, registered by the constructor; the
 * destructor passes nullptr instead. Add, AddOn and Start put processes in, Remove and End take
 * them out. Start records each attempt, End each success. Pids come from one rising counter, so a
 * removed pid is not given out again.
 */
#include "support/fake_process_list.h"

#include <unistd.h>

#include <algorithm>

#include "platform/text.h"

namespace testing_support {

FakeProcessTable::FakeProcessTable() { platform::SetMachineProcesses(this); }
FakeProcessTable::~FakeProcessTable() { platform::SetMachineProcesses(nullptr); }

std::uint32_t FakeProcessTable::Add(std::string imageName, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  const std::uint32_t pid = nextPid_++;
  table_.push_back(platform::ProcessEntry{pid, std::move(imageName), uid, {}});
  table_.back().imagePath = platform::ProcessImagePath(static_cast<std::uint32_t>(::getpid()));
  // The folder stays empty in the table; this mark tells List to fill it in.
  ofThisMachine_.insert(pid);
  return pid;
}

void FakeProcessTable::SetImagePath(std::uint32_t pid, std::filesystem::path imagePath) {
  std::lock_guard lock(mutex_);
  for (platform::ProcessEntry& entry : table_)
    if (entry.pid == pid) entry.imagePath = imagePath;
}

std::uint32_t FakeProcessTable::AddOn(std::string imageName, std::filesystem::path machineFolder, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  const std::uint32_t pid = nextPid_++;
  // The pid stays out of `ofThisMachine_`, so List hands the folder on as given, even an empty
  // one.
  table_.push_back(platform::ProcessEntry{pid, std::move(imageName), uid, std::move(machineFolder)});
  table_.back().imagePath = platform::ProcessImagePath(static_cast<std::uint32_t>(::getpid()));
  return pid;
}

void FakeProcessTable::Remove(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  // Adds nothing to Ends(), so a test can tell a process that went away by itself from one that
  // End ended.
  std::erase_if(table_, [&](const platform::ProcessEntry& e) { return e.pid == pid; });
  ofThisMachine_.erase(pid);
}

void FakeProcessTable::FailStarts(long error, int times) {
  std::lock_guard lock(mutex_);
  failError_ = error;
  failTimes_ = times;
}

std::vector<FakeProcessTable::Started> FakeProcessTable::Starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<std::pair<std::uint32_t, std::string>> FakeProcessTable::Ends() const {
  std::lock_guard lock(mutex_);
  return ends_;
}

std::size_t FakeProcessTable::ListCalls() const {
  std::lock_guard lock(mutex_);
  return listCalls_;
}

std::vector<platform::ProcessEntry> FakeProcessTable::List() {
  std::lock_guard lock(mutex_);
  ++listCalls_;
  // The folder is filled in on a copy, so a test that changes its machine folder between two calls
  // gets the new one in the second list.
  std::vector<platform::ProcessEntry> list = table_;
  const std::filesystem::path here = platform::ThisMachineFolder();
  for (platform::ProcessEntry& entry : list)
    if (ofThisMachine_.contains(entry.pid)) entry.machineFolder = here;
  return list;
}

long FakeProcessTable::Start(const platform::StartRequest& request, std::uint32_t& pid) {
  std::lock_guard lock(mutex_);
  // After FailStarts(5, 2) two starts return 5, are recorded with pid 0 and leave the caller's
  // `pid` and the counter alone; on a new table the third gets pid 1000.
  if (failTimes_ > 0) {
    --failTimes_;
    starts_.push_back(Started{request, 0});
    return failError_;
  }
  pid = nextPid_++;
  starts_.push_back(Started{request, pid});
  table_.push_back(platform::ProcessEntry{pid, platform::ImageNameOf(request.program), request.asUser.value_or(0), {}});
  ofThisMachine_.insert(pid);
  return platform::kErrorSuccess;
}

long FakeProcessTable::End(std::uint32_t pid, std::string_view expectedImage) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& e) { return e.pid == pid; });
  if (it == table_.end()) return platform::kErrorInvalidParameter;
  // A process running another image than the expected one, letter case aside, is refused: it stays
  // listed and no end is recorded.
  if (!platform::EqualsNoCase(it->imageName, expectedImage)) return platform::kErrorAccessDenied;
  // Recorded before the erase, which destroys the entry `it` points to. The name kept is the
  // table's spelling, not the caller's.
  ends_.emplace_back(pid, it->imageName);
  ofThisMachine_.erase(pid);
  table_.erase(it);
  return platform::kErrorSuccess;
}

}  // namespace testing_support
