// Where the service's administration and message lines go: standard output,
// or a test's sink.
#pragma once

#include <functional>
#include <string_view>

namespace zlv::service {

void ServicePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetServiceOutput(std::function<void(std::string_view)> sink);  // nullptr: standard output

}  // namespace zlv::service
