// The user's system policies key (Policies\System under HKEY_CURRENT_USER),
// which holds the registry-tools switch: shared by the session companion and
// the diagnostic program so that both follow one rule for it.
#pragma once

#include <string_view>

#include "platform/registry.h"

namespace zlv {

// The switch's key under HKEY_CURRENT_USER and its value (a DWORD, 1 when
// the registry tools are disabled).
inline constexpr std::string_view kSystemPoliciesKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kDisableRegistryToolsValue = "DisableRegistryTools";

// Opens the key with full access; when it does not exist, creates it as a
// volatile key with set-value access only, so that a key made just for the
// switch is gone at the next start of the machine and a value that cannot
// be read back counts as the one being set. kErrorSuccess, or the error of
// the creation (nothing opened).
long OpenRegistryToolsKey(platform::RegKey& key);

}  // namespace zlv
