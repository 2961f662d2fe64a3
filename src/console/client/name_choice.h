// Choosing a name from a list the way every window of the console does it:
// the scheme selector of the main window, the scheme of a job, the policy of
// a scheme.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zlv::console {

// The index of the entry of `names` equal to `name` without regard to case;
// else the first that begins with it (a prefix only as a fall-back, so a
// longer name that starts like another never hides the exact one); none when
// neither, or `name` is empty.
std::optional<std::size_t> SelectNameIndex(std::span<const std::u16string> names, std::u16string_view name);

}  // namespace zlv::console
