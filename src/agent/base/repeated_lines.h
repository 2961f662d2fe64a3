// Lines that a sender can cause over and over (a connection dropped before
// its request was whole, a refused datagram) are logged once per sender and
// window: the first line of a sender's window is written as it reads, the
// further ones of that window are only counted, and the count is written in
// a line of its own once the window has ended:
//
//   "Repeated\tCount:%llu\tSince:%s\tLine:%s"
//
// with the number of lines held back, the stamp of the window's first line
// ("%04d/%02d/%02d %02d:%02d:%02d") and what the lines were about (the
// caller's description of the key). The count line has the kind of the
// lines it counts.
//
// A window ends kRepeatWindow after its first line; the record forgets it
// then, so a sender seen again later gets its first line again. Ended
// windows are forgotten, and their counts written, at the record's next use
// (any sender's line, or Prune): a flood's count shows when the record is
// next used, with the stamp of when it began. Flush writes the count of
// every window at once, ended or not, for an owner whose counts must not
// wait for the window's end (the end of a day's file, the end of the run).
//
// The record holds at most kMaxRepeatSenders windows at once. A line of a
// further sender while it is full is counted in one tally of further
// senders, written as one count line ("Line:further senders") when its own
// window ends. So whatever the churn, a record writes at most
// kMaxRepeatSenders first lines and kMaxRepeatSenders + 1 count lines a
// window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// One line per sender and minute: a flood from one sender costs two lines a
// minute (its first and its count), and a reader of the log still sees to the
// minute when it began and ended.
inline constexpr std::chrono::seconds kRepeatWindow{60};
// Windows one record holds at once. The senders the suite expects at once
// (the console's programs, the service, the diagnostic, a session program
// or two) are a handful; the bound keeps what a churn of new senders writes
// to at most 32 first lines and 33 count lines a minute (about 6 KB), so the
// 500,000-byte agent log holds more than an hour of the worst of it.
inline constexpr std::size_t kMaxRepeatSenders = 32;

// ---------------------------------------------------------------------------
// Records

// What a line is about and who caused it.
struct RepeatKey {
  std::uint32_t line = 0;    // the caller's own number for the line's text
  std::uint64_t sender = 0;  // who caused it (a user id, a port, an address and port)
  std::int64_t detail = 0;   // what else tells its lines apart (a code, a datagram kind)
  friend bool operator==(const RepeatKey&, const RepeatKey&) = default;
};

// A window that ended with lines held back.
struct HeldBackLines {
  std::optional<RepeatKey> key;  // none: the tally of further senders
  int kind = 0;                  // kLogError or kLogInfo; an error when any line counted was one
  std::uint64_t count = 0;       // lines held back
  std::uint64_t since = 0;       // tick count (ms) of the window's first line
  std::string about;             // what the window's first line was noted with (none for the tally)
};

// ---------------------------------------------------------------------------
// The record, on tick counts (no clock, no log: a pure piece)

class RepeatRecord {
 public:
  explicit RepeatRecord(std::chrono::milliseconds window = kRepeatWindow,
                        std::size_t maxSenders = kMaxRepeatSenders);

  // Notes a line of `key` and `kind` at tick count `now` (ms). True when it
  // is the first of its sender's window: the caller writes it, and the
  // window keeps `about` for its count. False when it is counted instead.
  // The windows that ended by `now` are forgotten first; those that held
  // lines back are appended to `ended`, oldest first.
  bool Note(const RepeatKey& key, int kind, std::uint64_t now, std::vector<HeldBackLines>& ended,
            std::string_view about = {});
  // Forgets the windows that ended by `now`, as Note does.
  void Prune(std::uint64_t now, std::vector<HeldBackLines>& ended);
  // Forgets every window, ended or not; those that held lines back are
  // appended to `ended`, oldest first.
  void TakeAll(std::vector<HeldBackLines>& ended);

  // Windows held (the tally of further senders not counted).
  std::size_t size() const { return windows_.size(); }
  void Clear();

 private:
  struct Window {
    RepeatKey key;
    int kind = 0;
    std::uint64_t since = 0;
    std::uint64_t count = 0;
    std::string about;
  };
  bool Ended(const Window& w, std::uint64_t now) const;
  static void Keep(const Window& w, bool tally, std::vector<HeldBackLines>& ended);

  std::uint64_t window_;
  std::size_t maxSenders_;
  std::deque<Window> windows_;   // by their first line, oldest first
  std::optional<Window> others_; // lines of senders that found the record full
};

// ---------------------------------------------------------------------------
// A record of the agent's: on the agent clock, count lines to the agent's log
// (or wherever the record's lines go)

class RepeatedLines {
 public:
  // What the count line names after "Line:": the line and its sender, such
  // as "recvdata Code:0 User:unknown". Called for keys with lines held back.
  using Describe = std::function<std::string(const RepeatKey&)>;
  // Writes the count of a window that ended with lines held back; `since` is
  // the stamp ("%04d/%02d/%02d %02d:%02d:%02d", local time) of its first line.
  using WriteCount = std::function<void(const HeldBackLines& held, const std::string& since)>;

  // Count lines to the agent's log, as the header describes. No gate of the
  // writing thread's (common/log.h) holds them back: they are the record's.
  explicit RepeatedLines(Describe describe, std::chrono::milliseconds window = kRepeatWindow,
                         std::size_t maxSenders = kMaxRepeatSenders);
  // Count lines of a record whose lines go elsewhere (the audit file).
  explicit RepeatedLines(WriteCount writeCount, std::chrono::milliseconds window = kRepeatWindow,
                         std::size_t maxSenders = kMaxRepeatSenders);

  // True when the line of `key` is to be written now: the first of its
  // sender's window, which keeps `about` for its count line (HeldBackLines).
  // The count lines of the windows that ended are written before it
  // returns. Any thread may call.
  bool First(const RepeatKey& key, int kind, std::string_view about = {});
  // Writes the count lines of the windows that ended, and forgets them.
  void Prune();
  // Writes the count lines of every window, ended or not, and forgets them
  // all: a sender's next line is the first of a new window.
  void Flush();
  // Forgets every window without writing their counts (a reset).
  void Clear();

 private:
  void WriteCounts(const std::vector<HeldBackLines>& ended, std::uint64_t now) const;

  WriteCount writeCount_;
  std::mutex mutex_;
  RepeatRecord record_;
};

}  // namespace zlv
