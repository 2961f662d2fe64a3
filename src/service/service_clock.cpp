/*
 * Hands out the system clock unless an atomic, unowned pointer names another, which must then
 * outlive its use.
 */
#include "service/service_clock.h"

#include <atomic>

namespace zlv::service {
namespace {

std::atomic<platform::Clock*> g_clock{nullptr};

}  // namespace

platform::Clock& ServiceClock() {
  platform::Clock* clock = g_clock.load();
  return clock != nullptr ? *clock : platform::SystemClock();
}

void SetServiceClock(platform::Clock* clock) { g_clock.store(clock); }

}  // namespace zlv::service
