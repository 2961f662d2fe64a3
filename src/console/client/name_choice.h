// Choosing a name in a list of names (schemes, policies, jobs) as the
// console's selectors do: the list is kept in case-insensitive order, and a
// name chosen by text selects the exact name first and a name that merely
// begins with it only as a fall-back, so "Max" never selects "MaxPowerSaver"
// while a scheme called "Max" exists.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::console {

// The index of `name` in `names`: the entry equal to it (first with the same
// case, else without regard to case), else the first entry that begins with
// it without regard to case; none when none does or `name` is empty.
std::optional<std::size_t> SelectNameIndex(std::span<const std::u16string> names, std::u16string_view name);

// Sorts `names` without regard to ASCII case; names equal but for case keep
// their order.
void SortNamesNoCase(std::vector<std::u16string>& names);

}  // namespace zlv::console
