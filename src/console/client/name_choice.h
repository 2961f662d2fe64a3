// Picking a name out of a list of names the agent gave (schemes, policies):
// the same name in any letter case first, so that a name that is the
// beginning of another never picks that other one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zlv::console {

// The index of `name` in `names`: an exact match ignoring case first, then
// the first name that begins with `name` (ignoring case); -1 when neither.
int SelectNameIndex(const std::vector<std::u16string>& names, std::u16string_view name);

}  // namespace zlv::console
