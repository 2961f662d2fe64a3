#include "console/client/name_choice.h"

#include <algorithm>

#include "platform/text.h"

namespace zlv::console {

int SelectNameIndex(const std::vector<std::u16string>& names, std::u16string_view name) {
  if (name.empty()) return -1;
  const auto at = [&](auto matches) -> int {
    const auto it = std::find_if(names.begin(), names.end(), matches);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  };
  if (const int exact = at([&](const std::u16string& entry) { return entry == name; }); exact >= 0) return exact;
  if (const int folded = at([&](const std::u16string& entry) { return platform::EqualsNoCase(entry, name); });
      folded >= 0)
    return folded;
  return at([&](const std::u16string& entry) {
    return entry.size() >= name.size() && platform::EqualsNoCase(std::u16string_view(entry).substr(0, name.size()), name);
  });
}

void SortNamesNoCase(std::vector<std::u16string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
      return platform::AsciiLower(x) < platform::AsciiLower(y);
    });
  });
}

}  // namespace zlv::console
