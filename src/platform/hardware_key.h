// The HARDWARE key of the emulated registry. Windows builds
// HKEY_LOCAL_MACHINE\HARDWARE afresh at every boot from what it finds in the
// machine; here the same values come from the real machine's /proc/cpuinfo
// and are written into the machine folder's registry only, as volatile keys.
//
//   HARDWARE\DESCRIPTION\System\CentralProcessor\0
//     "ProcessorNameString"  REG_SZ     "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"
//     "~MHz"                 REG_DWORD  3192
//     "Identifier"           REG_SZ     "Intel64 Family 6 Model 158 Stepping 10"
//     "VendorIdentifier"     REG_SZ     "GenuineIntel"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sysinfo.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kCentralProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// ---------------------------------------------------------------------------
// Records

// The values of the first processor's key.
struct ProcessorDescription {
  std::string name;        // "ProcessorNameString"; empty when cpuinfo names none
  std::uint32_t mhz = 0;   // "~MHz"; 0 when cpuinfo gives no clock
  std::string identifier;  // "Identifier"
  std::string vendor;      // "VendorIdentifier"
};

// ---------------------------------------------------------------------------
// Functions

// The first processor block of a /proc/cpuinfo text, in the registry's terms.
// x86: the identifier is "<arch> Family <f> Model <m> Stepping <s>" with
// <arch> "Intel64" (GenuineIntel with long mode), "AMD64" (another vendor
// with long mode) or "x86". ARM: "ARMv<a> (64-bit) Family <a> Model <part>
// Revision <r>", the vendor the implementer code. Fields cpuinfo lacks stay
// empty or 0.
ProcessorDescription ParseProcessorDescription(std::string_view cpuinfo);

// Writes the processor key from <roots.proc>/cpuinfo (the clock falls back to
// cpufreq's cpuinfo_max_freq under roots.sys when cpuinfo has none). The keys
// it creates are volatile, as the HARDWARE key is on Windows; values already
// there are replaced. 0, or the errno of an unreadable cpuinfo (nothing is
// written then), or the registry's error.
long BuildHardwareKey(const HostRoots& roots = {});

}  // namespace platform
