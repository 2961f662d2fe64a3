/*
 * Gets a handle on one per-user registry key by opening it or, failing that, creating it.
 */
#include "common/system_policies_key.h"

namespace zlv {

long OpenRegistryToolsKey(platform::RegKey& key) {
  // Any open error, not just a missing key, leads on to the creation.
  if (platform::RegOpenKey(platform::Hive::kCurrentUser, kSystemPoliciesKey, platform::RegAccess::kAll, key) ==
      platform::kErrorSuccess)
    return platform::kErrorSuccess;
  return platform::RegCreateKey(platform::Hive::kCurrentUser, kSystemPoliciesKey, platform::RegAccess::kWrite, key,
                                true);
}

}  // namespace zlv
