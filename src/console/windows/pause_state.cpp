/*
 * Accepts a digit only as the whole text: "3" gives u'3' - u'0' = 3 hours, while "12" stays
 * kUnknown.
 */
#include "console/windows/pause_state.h"

#include "platform/text.h"

namespace zlv::console {

PauseStatusDecision DecidePauseStatus(std::u16string_view text) {
  using Kind = PauseStatusDecision::Kind;
  if (platform::EqualsNoCase(text, u"Resumed")) return {Kind::kResumed, 0};
  if (text.size() == 1 && text[0] >= u'1' && text[0] <= u'5') return {Kind::kPaused, text[0] - u'0'};
  return {};
}

}  // namespace zlv::console
