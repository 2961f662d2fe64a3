// The inventory of installed software: the table, its file conf\Application.xml
// (the base the next scan is compared with for the upload to the enterprise
// console), the scan of the Uninstall key and the GetInstalledApplications
// request.
//
// The file carries the outer elements of a reply, without MessageId or status:
//
//   <zlvp version="1.0"><response><details>
//     <Application> Publisher_Name Application_Name Application_Version
//                   Installed_Date Status </Application> ...
//   </details></response></zlvp>
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv {

inline constexpr std::size_t kMaxInstalledApps = 512;
// The key the scan reads, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One inventory; more than half a megabyte, so it lives on the heap. Widths count UTF-16 units
// with the terminator.
struct InstalledAppTable {
  std::array<platform::WideField<256>, kMaxInstalledApps> Publisher;
  std::array<platform::WideField<256>, kMaxInstalledApps> Name;
  std::array<platform::WideField<20>, kMaxInstalledApps> Version;
  // "%02d-%02d-%04d %02d:%02d:%02d" (day, month, year, hour, minute, second)
  std::array<platform::WideField<20>, kMaxInstalledApps> Date;
  // Empty in a scan; "I" read from the file; "Y" found again or new; "U" gone.
  std::array<platform::WideField<2>, kMaxInstalledApps> Status;
  std::int32_t Count = 0;  // 0 to kMaxInstalledApps
};

// Reads conf\Application.xml into `table` (cleared by the caller): Count is
// the number of children of `details` (at most 512), row i the children of
// the i-th Application in document order, by position. Leaves the success
// reply, or "Query Message Mismatch" ("failed to load ApplicationXml") when
// the file does not parse (Count stays 0) or a list cannot be selected (rows
// from there stay empty); "#37\tCode:catch" on an exception.
ReadOutcome ZLVInstalledApplicationParse(std::u16string& reply, InstalledAppTable& table,
                                         const ConsoleRequest& request);

// Writes conf\Application.xml from the first Count rows whose status is not
// "U" (any case), each with status "I", replacing the file whole. False when
// it could not be written; "#X44\tCode:catch" on an exception.
bool ZLVInstalledApplicationSave(const InstalledAppTable& table);

// Fills `table` (cleared by the caller) from the subkeys of the open
// Uninstall key: the name from "DisplayName", else "ProductName", else the
// subkey's name; the version from "DisplayVersion", else "ProductVersion";
// the date from the subkey's last write (UTC). Subkeys named with "KB"
// (updates), names holding "{" and repeats of a name and version (any case)
// are left out; at most 512 rows.
void QueryAppKey(const platform::RegKey& key, InstalledAppTable& table);

// The upload to the enterprise console: with an empty stored table it sends
// the whole scan; otherwise the differences, marking the stored rows "Y"
// (found), appending new ones with "Y" and marking vanished ones "U". False
// when a post was not delivered: the stored inventory is then not replaced,
// so the next scan sends the changes again. Empty: no upload.
struct InstalledAppHooks {
  std::function<bool(const InstalledAppTable& scan, InstalledAppTable& stored)> SendInstalledApplication;
};
InstalledAppHooks& TheInstalledAppHooks();
void ResetInstalledAppHooks();

}  // namespace zlv
