// Whether this machine can stand by or has a hibernation file, as the idle
// policy, the idle stand-by (before it plans the hibernation that follows
// it), the console's power requests and the scheduler's power-off ask it.
// Whether drive C: has room for a hibernation (Checksufficentspace) is a
// question of its own: each caller asks the two in its own order (the idle
// stand-by asks for room first and both always; the others ask for room only
// of a machine with a hibernation file), and what it does when an answer is
// no is its own.
//
// The power capabilities are read into a cleared record (ZLVPowercapbilities,
// which switches hibernation on first), so a machine whose capabilities
// cannot be read can do neither. A capability counts when its flag is 1, as
// the machine's own reports (system information, the battery reply) read the
// same record.
#pragma once

namespace zlv {

// CanStandBy (base/machine_power.h) of the capabilities read now.
bool MachineCanStandBy();

// The capabilities read now show a hibernation file.
bool MachineHasHibernationFile();

}  // namespace zlv
