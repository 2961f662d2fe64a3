#include "console/client/name_choice.h"

#include "platform/text.h"

namespace zlv::console {

int SelectNameIndex(const std::vector<std::u16string>& names, std::u16string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (platform::EqualsNoCase(names[i], name)) return static_cast<int>(i);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() >= name.size() &&
        platform::EqualsNoCase(std::u16string_view(names[i]).substr(0, name.size()), name))
      return static_cast<int>(i);
  return -1;
}

}  // namespace zlv::console
