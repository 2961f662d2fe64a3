#include "console/client/name_choice.h"

#include "platform/text.h"

namespace zlv::console {

std::optional<std::size_t> SelectNameIndex(std::span<const std::u16string> names, std::u16string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (platform::EqualsNoCase(names[i], name)) return i;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() >= name.size() && platform::EqualsNoCase(std::u16string_view(names[i]).substr(0, name.size()), name))
      return i;
  return std::nullopt;
}

}  // namespace zlv::console
