/*
 * Holds back repeated log lines: the first line of a key goes out, and later ones only raise a
 * count that is reported afterwards. RepeatRecord counts on tick values passed in, hands ended
 * windows back in a vector and has no lock of its own. RepeatedLines adds the agent clock and a
 * mutex, fills that vector under the lock, then releases it and passes each entry with its start
 * stamp to the WriteCount callback.
 */
#include "agent/base/repeated_lines.h"

#include <algorithm>
#include <utility>

#include "agent/base/agent_events.h"
#include "agent/base/agent_log.h"
#include "common/log.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// RepeatRecord

RepeatRecord::RepeatRecord(std::chrono::milliseconds window, std::size_t maxSenders)
    : window_(static_cast<std::uint64_t>(std::max<std::int64_t>(window.count(), 1))),
      maxSenders_(std::max<std::size_t>(maxSenders, 1)) {}

// With a window of 60000 ms, one begun at 1000 ends at 61000, not at 60999. The first comparison
// also keeps the unsigned subtraction from wrapping.
bool RepeatRecord::Ended(const Window& w, std::uint64_t now) const {
  // A tick count that went back (a test's clock set anew) ends nothing.
  return now >= w.since && now - w.since >= window_;
}

void RepeatRecord::Keep(const Window& w, bool tally, std::vector<HeldBackLines>& ended) {
  // A count of 0 means the window's only line was already written, so nothing is left to report.
  if (w.count == 0) return;
  ended.push_back(HeldBackLines{.key = tally ? std::nullopt : std::optional<RepeatKey>(w.key),
                                .kind = w.kind,
                                .count = w.count,
                                .since = w.since,
                                .about = tally ? std::string() : w.about});
}

void RepeatRecord::Prune(std::uint64_t now, std::vector<HeldBackLines>& ended) {
  // Windows all last as long, so they end in the order they began.
  while (!windows_.empty() && Ended(windows_.front(), now)) {
    // The tally can be older than the front window. With room for one sender, A starts at 0, the
    // tally at 30000 and B at 60000; a prune at 120000 must report the tally before B.
    if (others_ && Ended(*others_, now) && others_->since < windows_.front().since) {
      Keep(*others_, true, ended);
      others_.reset();
    }
    Keep(windows_.front(), false, ended);
    windows_.pop_front();
  }
  if (others_ && Ended(*others_, now)) {
    Keep(*others_, true, ended);
    others_.reset();
  }
}

void RepeatRecord::TakeAll(std::vector<HeldBackLines>& ended) {
  for (const Window& w : windows_) {
    if (others_ && others_->since < w.since) {
      Keep(*others_, true, ended);
      others_.reset();
    }
    Keep(w, false, ended);
  }
  // Still set only if no window began after the tally, so it comes last.
  if (others_) Keep(*others_, true, ended);
  Clear();
}

bool RepeatRecord::Note(const RepeatKey& key, int kind, std::uint64_t now, std::vector<HeldBackLines>& ended,
                        std::string_view about) {
  Prune(now, ended);
  for (Window& w : windows_) {
    if (w.key == key) {
      // The first line is not counted: three lines in one window give a count of 2. The start
      // stays put, so a steady flood cannot prolong its window.
      ++w.count;
      return false;
    }
  }
  if (windows_.size() < maxSenders_) {
    windows_.push_back(Window{.key = key, .kind = kind, .since = now, .count = 0, .about = std::string(about)});
    return true;
  }
  if (!others_) others_ = Window{.key = {}, .kind = kind, .since = now, .count = 0};
  // Unlike a sender's own window, the tally counts its first line too, because that line is also
  // held back.
  ++others_->count;
  if (kind == kLogError) others_->kind = kLogError;
  return false;
}

void RepeatRecord::Clear() {
  windows_.clear();
  others_.reset();
}

// ---------------------------------------------------------------------------
// RepeatedLines

RepeatedLines::RepeatedLines(Describe describe, std::chrono::milliseconds window, std::size_t maxSenders)
    : RepeatedLines(
          WriteCount([describe = std::move(describe)](const HeldBackLines& held, const std::string& since) {
            const std::string what = held.key ? describe(*held.key) : std::string("further senders");
            const std::string line =
                platform::FormatC("Repeated\tCount:%llu\tSince:%s\tLine:%s",
                                  static_cast<unsigned long long>(held.count), since.c_str(), what.c_str());
            // The count of what a gate held back is the record's own line.
            ScopedLineGate ungated(nullptr);
            WriteLogLine(line, held.kind);
          }),
          window, maxSenders) {}

RepeatedLines::RepeatedLines(WriteCount writeCount, std::chrono::milliseconds window, std::size_t maxSenders)
    : writeCount_(std::move(writeCount)), record_(window, maxSenders) {}

bool RepeatedLines::First(const RepeatKey& key, int kind, std::string_view about) {
  platform::Clock& clock = AgentClock();
  const std::uint64_t now = clock.TickCount64();
  std::vector<HeldBackLines> ended;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = record_.Note(key, kind, now, ended, about);
  }
  // Outside the record's lock: the log takes its own.
  if (!ended.empty()) WriteCounts(ended, now);
  return first;
}

void RepeatedLines::Prune() {
  const std::uint64_t now = AgentClock().TickCount64();
  std::vector<HeldBackLines> ended;
  {
    std::lock_guard lock(mutex_);
    record_.Prune(now, ended);
  }
  if (!ended.empty()) WriteCounts(ended, now);
}

void RepeatedLines::Flush() {
  const std::uint64_t now = AgentClock().TickCount64();
  std::vector<HeldBackLines> ended;
  {
    std::lock_guard lock(mutex_);
    // Taking and clearing under one lock means a line noted by another thread falls either in
    // these counts or in a new window.
    record_.TakeAll(ended);
  }
  if (!ended.empty()) WriteCounts(ended, now);
}

void RepeatedLines::Clear() {
  std::lock_guard lock(mutex_);
  record_.Clear();
}

void RepeatedLines::WriteCounts(const std::vector<HeldBackLines>& ended, std::uint64_t now) const {
  // The window's start in local time: now less the ticks since.
  const std::int64_t nowFileTime = platform::ToFileTime(AgentClock().Now());
  for (const HeldBackLines& held : ended) {
    // Only Flush can pass a window that starts after now, since Prune leaves such windows alone;
    // it is stamped with the current time.
    const std::uint64_t ago = now >= held.since ? now - held.since : 0;
    const platform::LocalTime since =
        platform::FromFileTime(nowFileTime - static_cast<std::int64_t>(ago) * platform::kFileTimePerMs);
    // Runs without the mutex, so the callback may be entered by several threads at once.
    writeCount_(held, EventStamp(since));
  }
}

}  // namespace zlv
