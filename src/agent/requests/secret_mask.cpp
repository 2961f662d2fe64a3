#include "agent/requests/secret_mask.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "agent/base/request_parse.h"
#include "agent/settings/device_settings.h"
#include "common/proxy_settings.h"
#include "common/xmlutils.h"
#include "platform/text.h"

namespace zlv {
namespace {

constexpr std::size_t kNone = std::u16string_view::npos;

// The readers that take a secret by its place among the children of
// `details`, whatever that child is called.
struct PlacedSecret {
  std::u16string_view operation;
  std::size_t position;
};
constexpr std::array<PlacedSecret, 2> kPlacedSecrets{{
    {u"ApplyProxySettings", kProxyPasswordPosition},
    {u"ApplyDeviceSettings", kBiosPasswordPosition},
}};

// The UTF-16 index of the character that starts at byte `offset` of `utf8`,
// the UTF-8 form of that text (each sequence is one unit, but four bytes are
// a surrogate pair).
std::size_t Utf16IndexOf(std::string_view utf8, std::size_t offset) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < offset && i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte & 0xC0) != 0x80) ++index;
    if (byte >= 0xF0) ++index;
  }
  return index;
}

// Where the start tag ("<") of the element begins that the request's own
// reader takes as a secret by its place: the text parsed as the readers parse
// it, the operation found as the request parser finds it, and the child of
// `details` at the reader's place. None when the text does not parse (no
// reader takes anything then) or names no such operation.
std::optional<std::size_t> PlacedSecretStart(std::u16string_view xml) {
  // Without a `details` element no reader takes anything (most replies).
  if (xml.find(u"details") == kNone) return std::nullopt;
  XmlDoc doc;
  const std::string utf8 = platform::Utf16ToUtf8(xml);
  if (!LoadXmlText(doc, std::string_view(utf8)).parsed()) return std::nullopt;
  const auto fields = SelectNodes(doc, "//request/*");
  if (!fields) return std::nullopt;
  ConsoleRequest request;
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const XmlNode child = (*fields)[i].node();
    if (platform::WideField<256>* field = RequestFieldOf(request, i, child.name())) *field = NodeText16(child);
  }
  const auto secret = std::find_if(kPlacedSecrets.begin(), kPlacedSecrets.end(), [&](const PlacedSecret& s) {
    return platform::EqualsNoCase(request.operation.view(), s.operation);
  });
  if (secret == kPlacedSecrets.end()) return std::nullopt;
  const auto children = SelectNodes(doc, "//details/*");
  if (!children || children->size() <= secret->position) return std::nullopt;
  // The offset of the element's name, just past its "<".
  const std::ptrdiff_t name = (*children)[secret->position].node().offset_debug();
  if (name < 1) return std::nullopt;
  return Utf16IndexOf(utf8, static_cast<std::size_t>(name) - 1);
}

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
  const std::optional<std::size_t> placed = PlacedSecretStart(xml);
  // What reads as a comment, section or declaration is skipped, but never
  // past the placed secret's tag, which the parser found there: a text can
  // hide a real tag from this scan (say "<!--" within a declaration's quotes)
  // but never from the reader.
  const auto skipTo = [&](std::size_t from, std::size_t end) {
    return placed && *placed > from && *placed < end ? *placed : end;
  };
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
      at = skipTo(at, Past(xml, at + 4, u"-->"));
    } else if (rest.starts_with(u"<![CDATA[")) {
      at = skipTo(at, Past(xml, at + 9, u"]]>"));
    } else if (rest.starts_with(u"<?")) {
      at = skipTo(at, Past(xml, at + 2, u"?>"));
    } else if (rest.starts_with(u"<!")) {
      at = skipTo(at, Past(xml, at + 2, u">"));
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
        } else if (at == placed || IsSecret(NameAt(xml, at + 1))) {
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
