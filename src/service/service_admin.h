// The service program's administration words: "install", "start", "stop" and
// "uninstall" act on the service control manager and end; anything else hands
// the process to the service control dispatcher, and the service runs.
// Messages go to standard output (ServicePrint).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::service {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kServiceDescription =
    "Suite of Power Management solution for Desktops and Servers which helps one conserve power and indirectly "
    "helps save the environment and energy.";
// After "stop" sent ServiceStop, and after the uninstall notice: the pause
// before the manager is asked to act.
inline constexpr std::chrono::milliseconds kAdminPause{5'000};
// StopServiceAndWait gives up after this long.
inline constexpr std::chrono::milliseconds kStopTimeout{120'000};
// StopDependentServices gives up after this long.
inline constexpr std::chrono::milliseconds kDependentsTimeout{30'000};
// A status poll sleeps a tenth of the wait hint, within these bounds.
inline constexpr std::chrono::milliseconds kPollMin{1'000};
inline constexpr std::chrono::milliseconds kPollMax{10'000};
// The program's own path is held to this many characters.
inline constexpr std::size_t kModulePathMax = 260;

// ---------------------------------------------------------------------------
// Functions

// The program's entry with its arguments (without the program's own name).
// Returns 0 in every case.
int ServiceCommandLine(const std::vector<std::u16string>& arguments);

void CreateTheService(std::string_view computer);
void SetServiceDescription(std::string_view computer, std::string_view name);
void StartServiceAndWait(std::string_view computer, std::string_view name);
void StopServiceAndWait(std::string_view computer, std::string_view name);
// True when every active dependent stopped within kDependentsTimeout.
bool StopDependentServices(std::string_view name);
void DeleteTheService(std::string_view computer, std::string_view name);

// The poll pause for a wait hint: a tenth of it, within kPollMin..kPollMax.
std::chrono::milliseconds PollPause(std::uint32_t waitHintMs);

}  // namespace zlv::service
