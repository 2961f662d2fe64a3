#include "agent/base/os_version.h"

namespace zlv {

bool IsXpOrLater(std::uint32_t major, std::uint32_t minor) {
  return major > kXpMajor || (major == kXpMajor && minor >= kXpMinor);
}

bool IsWindows2000(std::u16string_view osName, std::uint32_t major, std::uint32_t minor) {
  return osName.find(u"2000") != std::u16string_view::npos && major == 5 && minor == 0;
}

}  // namespace zlv
