// Whether this machine can stand by or hibernate, as the idle policy, the
// idle stand-by (before it plans the hibernation that follows it), the
// console's power requests and the scheduler's power-off ask it. What each
// of them does when the answer is no is its own.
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

enum class Hibernation {
  kPossible,
  kNoHibernationFile,  // the capabilities show none
  kNoRoom,             // drive C: has no room for it (HibernationRoom)
};

// The capabilities read now first; drive C: is asked for room only when
// they show a hibernation file.
Hibernation MachineHibernation();

}  // namespace zlv
