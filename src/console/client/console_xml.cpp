/*
 * Builds request documents as a DOM tree and turns them into UTF-16 text, and parses replies into
 * a tree that patterns can be run against. The constructor lays down the skeleton, the add methods
 * append at the end of a parent, and Finish writes the closing line breaks and serializes, so
 * calls must come in document order. They share ok_: once a step clears it nothing sets it again,
 * and later calls add nothing. Callers can therefore chain steps without checking each one and
 * look only at the result of Finish.
 */
#include "console/client/console_xml.h"

#include <array>
#include <cstdint>
#include <random>

#include "platform/text.h"

namespace zlv::console {
namespace {

// Indentation of a request: a line break and one tab per level.
constexpr std::string_view kLevel1 = kWsIndent1;
constexpr std::string_view kLevel2 = kWsIndent2;
constexpr std::string_view kLevel3 = kWsIndent3;
constexpr std::string_view kLevel4 = "\n\t\t\t\t";

}  // namespace

// Four 32-bit words fill the 16 bytes, low byte first. std::random_device may throw when it has no
// source to draw from, and the catch turns that into an empty id.
std::u16string NewMessageId() {
  std::array<std::uint8_t, 16> bytes{};
  try {
    std::random_device source;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const std::uint32_t word = source();
      for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  } catch (...) {
    return {};
  }
  // A random (version 4, variant 1) GUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::u16string id = u"{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; with the dashes
    // and braces that is 32 + 4 + 2 = 38 units.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back(u'-');
    id.push_back(static_cast<char16_t>(kHex[bytes[i] >> 4]));
    id.push_back(static_cast<char16_t>(kHex[bytes[i] & 0x0F]));
  }
  id.push_back(u'}');
  return id;
}

RequestDocument::RequestDocument(std::u16string_view operation, std::optional<std::u16string> messageId,
                                 std::string_view operationElement)
    : doc_(CreateDom()) {
  if (!doc_) return;
  if (!AddDeclaration(*doc_)) return;
  root_ = AppendChild(*doc_, "zlvp");
  if (!root_) return;
  if (!root_.append_attribute("version").set_value("1.0")) {
    ZLV_HRCALL_FAILED("", "pRootV->setAttributeNode(pAttribute, &pAttributeOut)");
    return;
  }
  AddWhiteSpaceToNode(root_, kLevel1);
  request_ = AppendChild(root_, "request");
  if (!request_) return;
  // Set only once request_ exists, because the add methods rely on that node; each return above
  // leaves the document failed.
  ok_ = true;
  AddWhiteSpaceToNode(request_, kLevel2);
  if (!AddTextElement(request_, "MessageId", messageId ? *messageId : NewMessageId())) ok_ = false;
  AddWhiteSpaceToNode(request_, kLevel2);
  if (!AddTextElement(request_, operationElement, operation)) ok_ = false;
}

void RequestDocument::AddParameter(std::string_view name, std::u16string_view value) {
  if (!ok_) return;
  AddWhiteSpaceToNode(request_, kLevel2);
  if (!AddTextElement(request_, name, value)) ok_ = false;
}

void RequestDocument::BeginDetails() {
  if (!ok_) return;
  AddWhiteSpaceToNode(request_, kLevel2);
  details_ = AppendChild(request_, "details");
  if (!details_) ok_ = false;
}

// A detail without an earlier successful BeginDetails fails the whole document instead of being
// dropped.
void RequestDocument::AddDetail(std::string_view name, std::u16string_view value) {
  if (!ok_ || !details_) {
    ok_ = false;
    return;
  }
  AddWhiteSpaceToNode(details_, kLevel3);
  if (!AddTextElement(details_, name, value)) ok_ = false;
}

void RequestDocument::AddEntry(std::string_view name,
                               const std::vector<std::pair<std::string_view, std::u16string>>& fields) {
  if (!ok_ || !details_) {
    ok_ = false;
    return;
  }
  AddWhiteSpaceToNode(details_, kLevel3);
  XmlNode entry = AppendChild(details_, name);
  if (!entry) {
    ZLV_HRCALL_FAILED("", "pXMLDom->createElement(bstr,&pe)");
    ok_ = false;
    return;
  }
  for (const auto& [field, value] : fields) {
    AddWhiteSpaceToNode(entry, kLevel4);
    if (!AddTextSubElement(entry, field, value)) ok_ = false;
  }
  AddWhiteSpaceToNode(entry, kLevel3);
}

namespace {
std::string LevelBreak(int level) { return "\n" + std::string(static_cast<std::size_t>(level < 0 ? 0 : level), '\t'); }
}  // namespace

// An empty parent fails the document, so a node returned by a failed call can be passed on to
// nested calls without a check.
XmlNode RequestDocument::AddElement(XmlNode parent, std::string_view name, int level) {
  if (!ok_ || !parent) {
    ok_ = false;
    return {};
  }
  AddWhiteSpaceToNode(parent, LevelBreak(level));
  XmlNode element = AppendChild(parent, name);
  if (!element) ok_ = false;
  return element;
}

void RequestDocument::AddText(XmlNode parent, std::string_view name, std::u16string_view value, int level) {
  if (!ok_ || !parent) {
    ok_ = false;
    return;
  }
  AddWhiteSpaceToNode(parent, LevelBreak(level));
  if (!AddTextElement(parent, name, value)) ok_ = false;
}

void RequestDocument::CloseElement(XmlNode element, int level) {
  if (ok_ && element) AddWhiteSpaceToNode(element, LevelBreak(level));
}

// The line breaks go in last because each must follow all children of its element to stand before
// the end tag. Clearing ok_ makes a second call return nothing and turns later additions into
// no-ops, so ok() is false even after success. With a capacityUnits of 100, a text of 99 units
// still passes.
std::optional<std::u16string> RequestDocument::Finish(std::size_t capacityUnits) {
  if (!ok_) return std::nullopt;
  ok_ = false;  // a document is finished once
  if (details_) AddWhiteSpaceToNode(details_, kLevel2);
  AddWhiteSpaceToNode(request_, kLevel1);
  AddWhiteSpaceToNode(root_, kWsNewline);
  std::optional<std::u16string> text = SerializeXml(*doc_);  // prints its own failure line
  if (!text) return std::nullopt;
  // The NUL that ends the request must fit as well.
  if (text->size() + 1 > capacityUnits) return std::nullopt;
  return text;
}

std::unique_ptr<XmlDoc> LoadReply(std::u16string_view reply) {
  std::unique_ptr<XmlDoc> doc = CreateDom();
  if (!doc) return nullptr;
  const XmlLoad load = LoadXmlText(*doc, reply);
  if (load.status == XmlLoad::Status::kCallFailed) {
    ZLV_HRCALL_FAILED("", "pXMLDom->loadXML(bstr, &status)");
    return nullptr;
  }
  if (!load.parsed()) return nullptr;
  return doc;
}

std::vector<XmlNode> Selected(const XmlDoc& doc, std::string_view pattern) {
  std::vector<XmlNode> nodes;
  const auto set = SelectNodes(doc, pattern);
  if (!set) {
    ZLV_HRCALL_FAILED("selectNodes ", "pXMLDom->selectNodes(bstr, &pNodes)");
    return nodes;
  }
  nodes.reserve(set->size());
  for (const auto& node : *set) nodes.push_back(node.node());
  return nodes;
}

// For five units made of three letters and a surrogate pair, a maxUnits of 4 would end on the high
// half, so n drops to 3 and only the letters remain.
std::u16string Cut(std::u16string_view text, std::size_t maxUnits) {
  if (text.size() <= maxUnits) return std::u16string(text);
  std::size_t n = maxUnits;
  // Keep a surrogate pair whole: drop a high half that would lose its low half.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return std::u16string(text.substr(0, n));
}

}  // namespace zlv::console
