// The upload of the installed-software inventory to the enterprise console:
// the whole scan the first time, then what was installed or removed since.
#pragma once

#include <string>
#include <vector>

#include "agent/settings/installed_apps.h"
#include "common/proxy_settings.h"

namespace zlv {

// Records of a first inventory per post.
inline constexpr std::size_t kRecordsPerPost = 100;
// The longest body of one post, in characters (a 15,000-unit buffer with
// its terminator); a record that would not fit starts the next post.
inline constexpr std::size_t kMaxSoftwareBody = 14'999;

// One application's record: publisher, name, version and date, each with
// "|" after it, then "I$#" (installed) or "U$#" (gone).
std::string SoftwareRecord(const InstalledAppTable& table, std::size_t row, bool installed);

// The bodies "ZLVGUID=<id>&DATA=<records>" (values percent-encoded) that
// carry `records` in order: at most `perPost` records each (0: no limit)
// and never longer than kMaxSoftwareBody, split only between records.
std::vector<std::string> SoftwareBodies(std::string_view agentId, const std::vector<std::string>& records,
                                        std::size_t perPost);

// Compares the scan with the saved inventory (which it then marks: "Y"
// found, new rows appended with "Y" while fewer than 512, "U" gone) and
// returns the records to send. With an empty saved inventory, every
// application of the scan as installed, and the tables stay as they are.
std::vector<std::string> SoftwareChanges(const InstalledAppTable& scan, InstalledAppTable& saved);

// Uploads the changes when the console is configured and enabled. True when
// every post was delivered (or there was nothing to send, or no console):
// only then may the caller store the saved inventory.
bool SendInstalledApplication(const InstalledAppTable& scan, InstalledAppTable& saved, const ProxySettings& proxy);

}  // namespace zlv
