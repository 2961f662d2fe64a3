// The one way every shared piece reports: error and information lines go to
// the log of the program that runs it (the agent's log writer, the service's,
// the user-session program's), or nowhere when the program has none. Also the
// catch-all guard and the entry/exit trace lines.
#pragma once

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

namespace zlv {

inline constexpr int kLogError = 1;  // "Error ..." line
inline constexpr int kLogInfo = 2;   // "Infor ..." line

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One line of `kind` (kLogError or kLogInfo; other kinds write nothing).
  virtual void WriteLogLine(std::string_view text, int kind) = 0;
};

// Installs the process's log; nullptr (the default) drops every line.
void SetLogSink(LogSink* sink);
LogSink* CurrentLogSink();

// A gate that one thread's lines pass before they reach the log: the agent
// sets one while it serves another user's request, so that what that user
// can make it write is bounded whatever routine writes it. Pass is false
// for a line held back. Lines that Pass writes itself are not gated.
class LineGate {
 public:
  virtual ~LineGate() = default;
  virtual bool Pass(std::string_view text, int kind) = 0;
};

// Sets `gate` (nullptr: none) for this thread's lines until the scope ends,
// when the gate it replaced comes back.
class ScopedLineGate {
 public:
  explicit ScopedLineGate(LineGate* gate);
  ~ScopedLineGate();
  ScopedLineGate(const ScopedLineGate&) = delete;
  ScopedLineGate& operator=(const ScopedLineGate&) = delete;

 private:
  LineGate* previous_;
};

// One line to the process's log (through this thread's gate, if any).
void WriteLogLine(std::string_view text, int kind);
// printf-formatted (C locale) error and information lines.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The catch-all line of a routine: `format` is the routine's own, such as
// "#37\tCode:%s", filled with "catch". nullptr: the routine's handler writes
// no line.
void LogCatch(const char* format);

// Runs `body`; an exception it raises is logged with the routine's catch-all
// line and `failure` is returned instead.
template <class R, class F>
R Guarded(const char* catchFormat, R failure, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    LogCatch(catchFormat);
    return failure;
  }
}

template <class F>
void Guarded(const char* catchFormat, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    LogCatch(catchFormat);
  }
}

// Entry and exit traces on standard output ("\n ES: name", "\n EE: name"),
// printed only while tracing is on (the agent's "ZELVANEDEBUG" with "TRACKING").
void SetTracing(bool on);
bool Tracing();

class TraceScope {
 public:
  // kColon "ES:"/"EE:", kSpacedColon "ES :"/"EE :", kSpacedEntry "ES :"/"EE:",
  // kExecutionStart "Execution Start:"/"EE:".
  enum class Style { kColon, kSpacedColon, kSpacedEntry, kExecutionStart };
  explicit TraceScope(const char* name, Style style = Style::kColon);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char* name_;
  Style style_;
};

}  // namespace zlv
