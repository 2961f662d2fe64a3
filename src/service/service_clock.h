// The clock of the service's routines: the machine's clock, or a test's.
#pragma once

#include "platform/clock.h"

namespace zlv::service {

platform::Clock& ServiceClock();
// Installs `clock` (tests); nullptr returns to the machine's clock.
void SetServiceClock(platform::Clock* clock);

}  // namespace zlv::service
