/*
 * Formats messages and passes them to an installed sink, else to standard output, under one mutex
 * that also guards replacing the sink.
 */
#include "service/service_output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace zlv::service {
namespace {

struct Output {
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
};

Output& TheOutput() {
  static Output output;
  return output;
}

}  // namespace

void ServicePrint(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Output& output = TheOutput();
  std::lock_guard lock(output.mutex);
  if (output.sink) {
    // Runs with the mutex held, so a sink must not call ServicePrint or SetServiceOutput itself.
    output.sink(buffer);
  } else {
    std::fputs(buffer, stdout);
    std::fflush(stdout);
  }
}

void SetServiceOutput(std::function<void(std::string_view)> sink) {
  Output& output = TheOutput();
  std::lock_guard lock(output.mutex);
  output.sink = std::move(sink);
}

}  // namespace zlv::service
