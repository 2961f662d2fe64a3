/*
 * Hands out the installed readers, or real Linux ones built on first use and kept until the
 * process exits.
 */
#include "common/machine_sources.h"

#include <atomic>
#include <memory>

namespace zlv {
namespace {

std::atomic<platform::SystemInfo*> g_system{nullptr};
std::atomic<platform::WmiProvider*> g_wmi{nullptr};

platform::SystemInfo& RealSystem() {
  static const std::unique_ptr<platform::SystemInfo> system = platform::CreateLinuxSystemInfo();
  return *system;
}

platform::WmiProvider& RealWmi() {
  // Built on RealSystem rather than SystemFacts, so an installed system reader never reaches the
  // real provider. The call also completes that static first, so it is destroyed after this one.
  static const std::unique_ptr<platform::WmiProvider> wmi =
      platform::CreateLinuxWmiProvider(RealSystem(), platform::HostRoots{});
  return *wmi;
}

}  // namespace

platform::SystemInfo& SystemFacts() {
  platform::SystemInfo* system = g_system.load();
  return system != nullptr ? *system : RealSystem();
}

platform::WmiProvider& WmiFacts() {
  platform::WmiProvider* wmi = g_wmi.load();
  return wmi != nullptr ? *wmi : RealWmi();
}

void SetMachineSources(platform::SystemInfo* system, platform::WmiProvider* wmi) {
  g_system.store(system);
  g_wmi.store(wmi);
}

}  // namespace zlv
