// The patch details reply: when the product was last updated (or installed)
// and each program file under the install folder's "bin" with its version.
//
//   details: LastUpdate, then Patch_1 ... Patch_n as "<file name> : <version>"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/reply_envelope.h"
#include "platform/text.h"

namespace zlv {

inline constexpr std::size_t kPatchFileSlots = 20;

// The files found under "bin", in listing order; filled by the update folder
// scan and the version reader, cleared by the caller.
struct PatchFileTable {
  std::array<platform::WideField<256>, kPatchFileSlots> FileName;
  std::int32_t FileCount = 0;  // 0 to kPatchFileSlots
  // "%d.%d.%d.%d"; empty for a file without a version.
  std::array<platform::WideField<100>, kPatchFileSlots> FileVersion;
};

// The LastUpdate text (at most 255 characters): "LastUpdated : " with the
// upgrade date when there is one (or when the key could not be opened),
// else "InstalledDate : " with the install date; " (<patch id>)" after it
// when the patch id is not empty.
std::u16string LastUpdateText(bool keyOpened, std::string_view upgradeDate, std::string_view installDate,
                              std::string_view patchId);
// The same from the product key's values "UpgradeDate", "InstallDate" and
// "var14" (each read tried twice).
std::u16string ReadLastUpdate();

// The reply; `reply` is left as it was when the document cannot be made;
// "#44\tCode:catch" on an exception.
void UpdatePatchdetailsDatainformation(std::u16string& reply, const PatchFileTable& files,
                                       std::u16string_view lastUpdate, const ConsoleRequest& request);

}  // namespace zlv
