#include "agent/requests/secret_mask.h"

#include "platform/text.h"

namespace zlv {
namespace {

constexpr std::size_t kNone = std::u16string_view::npos;

// The position just past `close`, looked for from `at`; the end of `xml`
// when markup is left open.
std::size_t Past(std::u16string_view xml, std::size_t at, std::u16string_view close) {
  const std::size_t end = xml.find(close, at);
  return end == kNone ? xml.size() : end + close.size();
}

bool EndsName(char16_t c) {
  return c == u'>' || c == u'/' || c == u'<' || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// The tag name that starts at `at` (just after "<" or "</").
std::u16string_view NameAt(std::u16string_view xml, std::size_t at) {
  std::size_t end = at;
  while (end < xml.size() && !EndsName(xml[end])) ++end;
  return xml.substr(at, end - at);
}

bool IsSecret(std::u16string_view name) {
  if (const std::size_t colon = name.rfind(u':'); colon != kNone) name.remove_prefix(colon + 1);
  for (const std::u16string_view secret : kSecretElements)
    if (platform::EqualsNoCase(name, secret)) return true;
  return false;
}

// The tag that starts with the "<" at `at`: where it ends (just past its
// ">"), and whether it is whole and closes itself. A ">" within quotes is an
// attribute's text. A "<" before the end, which no tag may hold, cuts the
// tag short there, so that a broken tag never hides the tags after it.
struct Tag {
  std::size_t end;
  bool whole;
  bool selfClosing;
};
Tag TagAt(std::u16string_view xml, std::size_t at) {
  char16_t quote = 0;
  for (std::size_t i = at + 1; i < xml.size(); ++i) {
    const char16_t c = xml[i];
    if (c == u'<') return {i, false, false};
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'>') {
      return {i + 1, true, xml[i - 1] == u'/'};
    }
  }
  return {xml.size(), false, false};
}

}  // namespace

std::u16string MaskSecretElements(std::u16string_view xml) {
  std::u16string out;
  out.reserve(xml.size());
  std::size_t copied = 0;         // what comes before is in `out`
  std::size_t secretAt = kNone;   // where the open secret element's content starts
  std::u16string_view secretName; // its name, which its end tag must bear
  int depth = 0;                  // elements open from the secret one inward
  const auto maskTo = [&](std::size_t end) {
    out.append(xml.substr(copied, secretAt - copied));
    if (end > secretAt) out.append(kSecretMask);
    copied = end;
    secretAt = kNone;
  };
  std::size_t at = 0;
  while ((at = xml.find(u'<', at)) != kNone) {
    const std::u16string_view rest = xml.substr(at);
    // Comments, CDATA sections, declarations and instructions hold no tags.
    if (rest.starts_with(u"<!--")) {
      at = Past(xml, at + 4, u"-->");
    } else if (rest.starts_with(u"<![CDATA[")) {
      at = Past(xml, at + 9, u"]]>");
    } else if (rest.starts_with(u"<?")) {
      at = Past(xml, at + 2, u"?>");
    } else if (rest.starts_with(u"<!")) {
      at = Past(xml, at + 2, u">");
    } else {
      const Tag tag = TagAt(xml, at);
      if (rest.starts_with(u"</")) {
        // Only the secret's own end tag ends it: in a text that is not
        // well-formed, a stray end tag never lets the rest of the secret out.
        if (secretAt != kNone && depth > 1) {
          --depth;
        } else if (secretAt != kNone && platform::EqualsNoCase(NameAt(xml, at + 2), secretName)) {
          maskTo(at);
        }
      } else if (tag.whole && !tag.selfClosing) {
        if (secretAt != kNone) {
          ++depth;
        } else if (IsSecret(NameAt(xml, at + 1))) {
          secretAt = tag.end;
          secretName = NameAt(xml, at + 1);
          depth = 1;
        }
      }
      at = tag.end;
    }
  }
  if (secretAt != kNone) maskTo(xml.size());
  out.append(xml.substr(copied));
  return out;
}

}  // namespace zlv
