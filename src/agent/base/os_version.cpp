/*
 * Answers questions about the Windows version from the emulated machine's identity, with fault
 * switches that can make single steps fail. GetNativeOsBits reads the version, lets IsXpOrLater
 * decide whether the native view is asked for, and keeps 32 when either step fails.
 */
#include "agent/base/os_version.h"

#include "agent/base/utility_faults.h"
#include "common/log.h"
#include "platform/errors.h"
#include "platform/fault_switch.h"

namespace zlv {

bool IsXpOrLater(std::uint32_t major, std::uint32_t minor) {
  // The minor number counts only within major 5: 5.0 is false and 5.1 true, while 6.0 is true
  // although its minor is below kXpMinor.
  return major > kXpMajor || (major == kXpMajor && minor >= kXpMinor);
}

bool IsVistaOrLater(std::uint32_t major) { return major >= platform::kVistaMajor; }

bool IsWindows2000(std::u16string_view osName, std::uint32_t major, std::uint32_t minor) {
  return osName.find(u"2000") != std::u16string_view::npos && major == 5 && minor == 0;
}

bool GetOsVersionInfo(platform::OsVersionInfo& info) {
  if (platform::TakeFault(UtilityFaultSwitches().versionRead)) return false;
  info = platform::ReadOsIdentity().version;
  return true;
}

int GetNativeOsBits() {
  return Guarded("#C1\tCode:%s", 0, [] {
    MaybeRaiseUtilityFault();
    platform::OsVersionInfo version;
    // A failed read leaves the record alone, so these zeros remain, 0.0 fails the XP test and the
    // result is 32.
    version.majorVersion = 0;
    version.minorVersion = 0;
    if (!GetOsVersionInfo(version)) LogError("ErrorNo:78\tCode:%d", static_cast<int>(platform::kErrorInvalidParameter));
    // Before XP the agent reads its own (32-bit) system view.
    const bool xpOrLater = IsXpOrLater(version.majorVersion, version.minorVersion);
    // The system view: cleared, so an architecture that was never read is x86.
    int nativeBits = 32;
    if (xpOrLater) {
      if (platform::TakeFault(UtilityFaultSwitches().loadLibrary)) {
        LogError("ErrorN0:2\tCode:%d", static_cast<int>(kModuleNotFound));
      } else {
        nativeBits = platform::ReadOsIdentity().nativeBits;
        if (platform::TakeFault(UtilityFaultSwitches().freeLibrary))
          LogError("ErrorN0:21\tCode:%d", static_cast<int>(platform::kErrorInvalidHandle));
      }
    }
    return nativeBits == 32 || nativeBits == 64 ? nativeBits : 0;
  });
}

}  // namespace zlv
