#include "console/client/name_choice.h"

#include <algorithm>

#include "platform/text.h"

namespace zlv::console {

std::optional<std::size_t> SelectNameIndex(std::span<const std::u16string> names, std::u16string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (platform::EqualsNoCase(names[i], name)) return i;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() >= name.size() && platform::EqualsNoCase(std::u16string_view(names[i]).substr(0, name.size()), name))
      return i;
  return std::nullopt;
}

void SortNamesNoCase(std::vector<std::u16string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
      return platform::AsciiLower(x) < platform::AsciiLower(y);
    });
  });
}

}  // namespace zlv::console
