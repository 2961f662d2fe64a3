/*
 * Passes a formatted or ready-made line through the calling thread's gate to one process-wide
 * sink, and prints entry and exit traces separately on standard output. LogError and LogInfo share
 * WriteFormatted, while LogCatch goes through WriteLogLine. With no sink set, both routes drop the
 * line before a gate is asked. The sink is a plain pointer that this code never deletes, so it
 * must outlive every call that may have loaded it.
 */
#include "common/log.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "platform/text.h"

namespace zlv {
namespace {

std::atomic<LogSink*> g_sink{nullptr};
std::atomic<bool> g_tracing{false};
thread_local LineGate* t_gate = nullptr;

// Whether this thread's gate lets the line through. The gate is lifted while
// it decides: the lines it writes itself (counts of what it held back) go
// straight to the sink.
bool Passes(std::string_view text, int kind) {
  LineGate* gate = t_gate;
  // Lines of other kinds are written nowhere: nothing to hold back.
  if (gate == nullptr || (kind != kLogError && kind != kLogInfo)) return true;
  struct Lifted {
    LineGate* gate;
    explicit Lifted(LineGate* g) : gate(g) { t_gate = nullptr; }
    // Restoring in a destructor puts the gate back even when Pass throws; otherwise the rest of
    // this thread's lines would go ungated.
    ~Lifted() { t_gate = gate; }
    Lifted(const Lifted&) = delete;
    Lifted& operator=(const Lifted&) = delete;
  } lifted(gate);
  return gate->Pass(text, kind);
}

void WriteFormatted(int kind, const char* format, va_list args) {
  LogSink* sink = g_sink.load();
  if (sink == nullptr) return;
  char buffer[1024];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and `args` stays usable
  // for the second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) return;
  // `n` leaves out the terminator: 1023 characters still fit the buffer, while 1024 take the heap
  // path, which allocates 1025 and trims the terminator off again.
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    if (Passes(text, kind)) sink->WriteLogLine(text, kind);
    return;
  }
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  if (Passes(text, kind)) sink->WriteLogLine(text, kind);
}

}  // namespace

void SetLogSink(LogSink* sink) { g_sink.store(sink); }
LogSink* CurrentLogSink() { return g_sink.load(); }

// Scopes on one thread must end in reverse order of creation, since each puts back the gate it
// found.
ScopedLineGate::ScopedLineGate(LineGate* gate) : previous_(t_gate) { t_gate = gate; }
ScopedLineGate::~ScopedLineGate() { t_gate = previous_; }

void WriteLogLine(std::string_view text, int kind) {
  LogSink* sink = g_sink.load();
  if (sink != nullptr && Passes(text, kind)) sink->WriteLogLine(text, kind);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kLogError, format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kLogInfo, format, args);
  va_end(args);
}

void LogCatch(const char* format) {
  if (format == nullptr) return;
  // The catch formats hold one %s and nothing else to fill.
  std::string text(format);
  // Plain text replacement, not formatting: "#37\tCode:%s" becomes "#37\tCode:catch", and a text
  // without %s is logged unchanged.
  const auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, "catch");
  WriteLogLine(text, kLogError);
}

void SetTracing(bool on) { g_tracing.store(on); }
bool Tracing() { return g_tracing.load(); }

TraceScope::TraceScope(const char* name, Style style) : name_(name), style_(style) {
  if (!Tracing()) return;
  switch (style_) {
    case Style::kColon:
      std::printf("\n ES: %s", name_);
      break;
    case Style::kSpacedColon:
    case Style::kSpacedEntry:
      std::printf("\n ES : %s", name_);
      break;
    case Style::kExecutionStart:
      std::printf("\n Execution Start: %s", name_);
      break;
  }
}

TraceScope::~TraceScope() {
  // The switch is read again here, so a scope that straddles a SetTracing call prints only one of
  // its two lines.
  if (Tracing()) std::printf(style_ == Style::kSpacedColon ? "\n EE : %s" : "\n EE: %s", name_);
}

}  // namespace zlv
