/*
 * Finds a name in a list by trying ever looser matches, and sorts name lists without regard to
 * ASCII case.
 */
#include "console/client/name_choice.h"

#include <algorithm>

#include "platform/text.h"

namespace zlv::console {

std::optional<std::size_t> SelectNameIndex(std::span<const std::u16string> names, std::u16string_view name) {
  // An empty name begins every entry, so the last search would select index 0 of a list that has
  // entries.
  if (name.empty()) return std::nullopt;
  const auto first = [&](auto matches) -> std::optional<std::size_t> {
    const auto it = std::find_if(names.begin(), names.end(), matches);
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
  };
  // Each search covers the whole list before a looser one starts: for "Max" in {"MaxPowerSaver",
  // "Max"} the result is 1, not 0.
  if (auto exact = first([&](const std::u16string& entry) { return entry == name; })) return exact;
  if (auto folded = first([&](const std::u16string& entry) { return platform::EqualsNoCase(entry, name); }))
    return folded;
  return first([&](const std::u16string& entry) {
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
