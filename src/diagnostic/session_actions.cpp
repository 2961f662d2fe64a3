/*
 * Maps an action number to calls into the platform layer. Registry work goes through two helpers
 * that open the keys and write their values, while locking, monitor power and log-off are direct
 * platform calls. RunSessionAction returns nothing, so a step that fails is not reported to the
 * caller.
 */
#include "diagnostic/session_actions.h"

#include <cstdint>

#include "common/system_policies_key.h"
#include "platform/display.h"
#include "platform/registry.h"
#include "platform/session.h"

namespace zlv::diagnostic {
namespace {

// Actions 1 and 2: DisableRegistryTools from `from` to `to`. The value starts
// at `to` so that a key that cannot be read (a fresh volatile one) gets `to`.
void SwitchRegistryTools(std::uint32_t from, std::uint32_t to) {
  platform::RegKey key;
  if (OpenRegistryToolsKey(key) != platform::kErrorSuccess) return;
  std::uint32_t value = to;
  // A query that fails is tried once more before the fallback value applies.
  if (platform::RegQueryDword(key, kDisableRegistryToolsValue, value) != platform::kErrorSuccess &&
      platform::RegQueryDword(key, kDisableRegistryToolsValue, value) != platform::kErrorSuccess)
    value = to;
  // Only `from` is replaced: when switching 1 to 0, a stored 1 is written as 0, while a stored 2
  // is written back as 2.
  if (value == from) value = to;
  if (platform::RegSetDword(key, kDisableRegistryToolsValue, value) != platform::kErrorSuccess)
    platform::RegSetDword(key, kDisableRegistryToolsValue, value);
}

void SetScreenSaver(std::u16string_view active) {
  for (const auto& [hive, path] : {std::pair{platform::Hive::kCurrentUser, kDesktopKey},
                                   std::pair{platform::Hive::kUsers, kDefaultDesktopKey}}) {
    platform::RegKey key;
    // A hive whose key does not open is passed over, so the other one still gets the value.
    if (platform::RegOpenKey(hive, path, platform::RegAccess::kAll, key) != platform::kErrorSuccess) continue;
    platform::RegSetString(key, "ScreenSaveActive", active);
  }
}

}  // namespace

void RunSessionAction(int action, platform::Clock& clock) {
  switch (action) {
    case 1:
      SwitchRegistryTools(1, 0);
      break;
    case 2:
      SwitchRegistryTools(0, 1);
      break;
    case 3:
      platform::LockWorkStation();
      clock.Sleep(kLockToMonitorOff);
      platform::CreateDisplay()->BroadcastMonitorOff(kBroadcastTimeout);
      break;
    case 4:
      platform::LockWorkStation();
      break;
    case 5:
      SetScreenSaver(u"0");
      break;
    case 6:
      SetScreenSaver(u"1");
      break;
    case 7:
      platform::LogOffUser(true);
      break;
    default:
      break;
  }
}

}  // namespace zlv::diagnostic
