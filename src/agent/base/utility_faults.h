// Fault switches of the agent's small platform services (the OS version,
// the emulated library and token steps of a program start, the process
// scan), so that each of their error lines can be reached in a test.
#pragma once

#include <atomic>

namespace zlv {

// Fault switches (tests): each counter makes that many of the next uses of
// the step fail.
struct UtilityFaults {
  std::atomic<int> versionRead{0};   // the OS version cannot be read (87)
  std::atomic<int> loadLibrary{0};   // "Kernel32.dll" does not load (126)
  std::atomic<int> freeLibrary{0};   // it cannot be freed (6)
  std::atomic<int> openToken{0};     // the session shell's token cannot be opened (5)
  std::atomic<int> raise{0};         // the routine throws (its catch line)
  void Clear();
};
UtilityFaults& UtilityFaultSwitches();

// The platform's error number of a library that does not load.
inline constexpr long kModuleNotFound = 126;

// Throws when the switch `raise` is set, so a routine's catch-all line shows.
void MaybeRaiseUtilityFault();

}  // namespace zlv
