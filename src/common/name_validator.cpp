#include "common/name_validator.h"

#include <array>

#include "platform/text.h"

namespace zlv {
namespace {

// The files that live beside the schemes and policies and hold their lists
// and the active-scheme state; a scheme or policy of these names would
// overwrite or delete them.
constexpr std::array<std::u16string_view, 3> kFolderOwnFiles = {u"ActiveScheme", u"PowerSchemes", u"ASPolicies"};

// The empty policy that schemes without a policy name.
constexpr std::u16string_view kEmptyPolicy = u"(None)";

constexpr std::array<std::u16string_view, 4> kDeviceNames = {u"CON", u"PRN", u"AUX", u"NUL"};
constexpr std::array<std::u16string_view, 2> kNumberedDevices = {u"COM", u"LPT"};

bool IsForbiddenCharacter(char16_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      return false;
  }
}

// Windows takes "CON.txt" and "CON .xml" for the device as well: the part
// before the first dot, without trailing blanks, decides.
bool IsDeviceName(std::u16string_view name) {
  std::u16string_view stem = name.substr(0, name.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  for (auto device : kDeviceNames)
    if (platform::EqualsNoCase(stem, device)) return true;
  if (stem.size() == 4 && stem[3] >= u'1' && stem[3] <= u'9') {
    for (auto device : kNumberedDevices)
      if (platform::EqualsNoCase(stem.substr(0, 3), device)) return true;
  }
  return false;
}

}  // namespace

bool IsPlainFileName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t c : name)
    if (IsForbiddenCharacter(c)) return false;
  // Also covers "." and "..": Windows drops a trailing dot or blank, so such a
  // name would reach another file than the one it spells.
  if (name.back() == u'.' || name.back() == u' ') return false;
  // Harmless without separators, but never part of a name the console offers.
  if (name.find(u"..") != std::u16string_view::npos) return false;
  return !IsDeviceName(name);
}

bool IsAcceptedSettingsName(std::u16string_view name, NameUse use) {
  if (!IsPlainFileName(name)) return false;
  for (auto own : kFolderOwnFiles)
    if (platform::EqualsNoCase(name, own)) return false;
  if (use == NameUse::kDelete && platform::EqualsNoCase(name, kEmptyPolicy)) return false;
  // A longer name could not be held whole by the records and lists it travels
  // through, and a cut name would reach another file than the one it spells.
  // Deleting takes any listed name, so that entries of older lists can go.
  if (use != NameUse::kDelete && name.size() > kMaxSettingsNameUnits) return false;
  return true;
}

}  // namespace zlv
