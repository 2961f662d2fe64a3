/*
 * Builds the patch details reply from a file table the caller has filled and from the product
 * key's registry values. ReadLastUpdate reads the values and leaves the wording to LastUpdateText,
 * which touches no registry. UpdatePatchdetailsDatainformation takes that text and the table and
 * turns them into the reply's children. Texts are shortened through Cut at both stages.
 */
#include "agent/requests/patch_details_reply.h"

#include <algorithm>
#include <vector>

#include "agent/base/status_replies.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/registry.h"

namespace zlv {
namespace {

constexpr const char* kWriterCatch = "#44\tCode:%s";
// The texts of the reply's children are cut to this many characters.
constexpr std::size_t kChildTextMax = 199;
constexpr std::size_t kLastUpdateMax = 255;
// The product key's 8-bit texts are read into buffers of this many bytes.
constexpr std::size_t kValueBytes = 256;

// Cuts `text` to `max` units, never between the halves of a surrogate pair.
std::u16string Cut(std::u16string text, std::size_t max) {
  // With max 199, a high surrogate at index 198 would lose its other half, so the text is cut to
  // 198 units instead.
  if (text.size() <= max) return text;
  const bool splitsPair = max > 0 && text[max - 1] >= 0xD800 && text[max - 1] <= 0xDBFF;
  text.resize(splitsPair ? max - 1 : max);
  return text;
}

std::string ReadValue(const platform::RegKey& key, std::string_view name) {
  std::string text;
  // The second result is not checked: callers get only the text and cannot tell a failed read from
  // an empty value.
  if (platform::RegQueryStringA(key, name, text, kValueBytes) != platform::kErrorSuccess)
    platform::RegQueryStringA(key, name, text, kValueBytes);
  return text;
}

}  // namespace

std::u16string LastUpdateText(bool keyOpened, std::string_view upgradeDate, std::string_view installDate,
                              std::string_view patchId) {
  // An empty upgrade date with the key open selects the install date: "", "20200105" and patch id
  // "7" give "InstalledDate : 20200105 (7)".
  const bool installed = keyOpened && upgradeDate.empty();
  const std::string date(installed ? installDate : upgradeDate);
  std::string text = (installed ? "InstalledDate : " : "LastUpdated : ") + date;
  if (!patchId.empty()) text += " (" + std::string(patchId) + ")";
  return Cut(platform::Utf8ToUtf16(text), kLastUpdateMax);
}

std::u16string ReadLastUpdate() {
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kRead, key) !=
      platform::kErrorSuccess)
    return LastUpdateText(false, "", "", "");
  const std::string upgrade = ReadValue(key, "UpgradeDate");
  // Read only when it will be used, since LastUpdateText ignores the install date once an upgrade
  // date exists.
  const std::string install = upgrade.empty() ? ReadValue(key, "InstallDate") : std::string();
  return LastUpdateText(true, upgrade, install, ReadValue(key, "var14"));
}

void UpdatePatchdetailsDatainformation(std::u16string& reply, const PatchFileTable& files,
                                       std::u16string_view lastUpdate, const ConsoleRequest& request) {
  TraceScope trace("UpdatePatchdetailsDatainformation");
  Guarded(kWriterCatch, [&] {
    std::vector<ReplyChild> children{{"LastUpdate", Cut(std::u16string(lastUpdate), kChildTextMax)}};
    // Keeps the index within the table's fixed arrays, whatever count the caller left.
    const int count = std::clamp<int>(files.FileCount, 0, static_cast<int>(kPatchFileSlots));
    for (int i = 0; i < count; ++i) {
      const auto slot = static_cast<std::size_t>(i);
      // Numbering starts at 1 for slot 0. The cut applies to the joined text, so a name of 196
      // units plus the separator fills all 199 and the version is lost.
      children.push_back({platform::FormatC("Patch_%d", i + 1),
                          Cut(files.FileName[slot].str() + u" : " + files.FileVersion[slot].str(), kChildTextMax)});
    }
    if (auto text = DataReply(request, children, true)) reply = std::move(*text);
  });
}

}  // namespace zlv
