// Where this process reads the machine's facts: the system readers and the
// management query provider. The real Linux readers unless a test installs
// fakes; the routines that report on the machine go through these and never
// create readers of their own.
#pragma once

#include "platform/sysinfo.h"
#include "platform/wmi.h"

namespace zlv {

platform::SystemInfo& SystemFacts();
platform::WmiProvider& WmiFacts();

// Installs `system` and `wmi` (nullptr: the real readers again; tests install
// fakes); both must outlive their use. Only while no thread reads them.
void SetMachineSources(platform::SystemInfo* system, platform::WmiProvider* wmi);

}  // namespace zlv
