#include "common/xmlutils.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "platform/fault_switch.h"
#include "platform/file_replace.h"
#include "platform/text.h"

namespace zlv {
namespace {

// A DebugPrint text is cut to fit a buffer of this many bytes, its NUL included.
constexpr std::size_t kDebugPrintLimit = 100'000;

// Keep whitespace-only text (the indentation the files carry), and the
// declaration; never expand a DTD.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration;

// pugixml accepts some texts that are not documents (several roots, text
// beside the root); they do not parse here, as they never did.
XmlLoad CheckWellFormed(const XmlDoc& doc, const pugi::xml_parse_result& result) {
  XmlLoad load;
  if (!result) {
    load.reason = result.description();
    return load;
  }
  int elements = 0;
  for (XmlNode child : doc.children()) {
    if (child.type() == pugi::node_element) {
      ++elements;
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      const std::string_view text = child.value();
      if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        load.reason = "text outside the root element";
        return load;
      }
    }
  }
  if (elements != 1) {
    load.reason = elements == 0 ? "no root element" : "more than one root element";
    return load;
  }
  load.status = XmlLoad::Status::kParsed;
  return load;
}

// pugixml drops text before the first or after the last markup; such a text
// is not a document. (8-bit encodings only: UTF-16 files have no stray text
// in practice, and their bytes would need decoding first.)
bool HasStrayText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const auto first = bytes.find_first_not_of(" \t\r\n");
  const auto last = bytes.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  return bytes[first] != '<' || bytes[last] != '>';
}

XmlLoad LoadBuffer(XmlDoc& doc, const void* data, std::size_t size, pugi::xml_encoding encoding) {
  if (XmlFault(XmlFaultSwitches().loadCall)) return XmlLoad{XmlLoad::Status::kCallFailed, "load failed"};
  doc.reset();
  const pugi::xml_parse_result result = doc.load_buffer(data, size, kParseOptions, encoding);
  XmlLoad load = CheckWellFormed(doc, result);
  if (load.parsed() && encoding != pugi::encoding_utf16_le && encoding != pugi::encoding_utf16_be) {
    const std::string_view bytes(static_cast<const char*>(data), size);
    const bool wide = size >= 2 && (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"));
    if (!wide && HasStrayText(bytes)) {
      load.status = XmlLoad::Status::kNotParsed;
      load.reason = "text outside the root element";
    }
  }
  if (!load.parsed()) doc.reset();
  return load;
}

void CollectText(XmlNode node, std::string& out) {
  for (XmlNode child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      CollectText(child, out);
    }
  }
}

// Old-style patterns count indexes from 0; XPath counts from 1. Only bare
// numeric predicates ("[0]") are shifted.
std::string ShiftIndexes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[') {
      std::size_t j = i + 1;
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
      if (j > i + 1 && j < pattern.size() && pattern[j] == ']') {
        const long index = std::strtol(std::string(pattern.substr(i + 1, j - i - 1)).c_str(), nullptr, 10);
        out += '[';
        out += std::to_string(index + 1);
        out += ']';
        i = j;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

struct StringWriter final : pugi::xml_writer {
  std::string text;
  void write(const void* data, std::size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

void XmlFaults::Clear() {
  createDom = 0;
  loadCall = 0;
  selectNodes = 0;
  getItem = 0;
  save = 0;
  serialize = 0;
}

XmlFaults& XmlFaultSwitches() {
  static XmlFaults faults;
  return faults;
}

bool XmlFault(std::atomic<int>& counter) { return platform::TakeFault(counter); }

void DebugPrint(const char* format, ...) {
  std::vector<char> buffer(kDebugPrintLimit);
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (n < 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(n), buffer.size() - 1);
  std::fwrite(buffer.data(), 1, length, stdout);
  std::fflush(stdout);
}

void HrCallFailed(const char* file, int line, const char* label, const char* expression, std::uint32_t code) {
  DebugPrint("%s:%d  HRCALL failed: %s\n  0x%.8x = %s\n", file, line, label, code, expression);
}

std::unique_ptr<XmlDoc> CreateDom() {
  if (XmlFault(XmlFaultSwitches().createDom)) {
    ZLV_HRCALL_FAILED("Create a new DOMDocument",
                      "CoCreateInstance(__uuidof(DOMDocument30),NULL,CLSCTX_INPROC_SERVER, "
                      "__uuidof(IXMLDOMDocument), (void**)&pxmldoc)");
    return nullptr;
  }
  return std::make_unique<XmlDoc>();
}

XmlLoad LoadXmlText(XmlDoc& doc, std::u16string_view text) {
  const std::string utf8 = platform::Utf16ToUtf8(text);
  return LoadXmlText(doc, std::string_view(utf8));
}

XmlLoad LoadXmlText(XmlDoc& doc, std::string_view utf8) {
  // A request may end with its terminating NUL; the text stops there.
  utf8 = utf8.substr(0, utf8.find('\0'));
  return LoadBuffer(doc, utf8.data(), utf8.size(), pugi::encoding_utf8);
}

XmlLoad LoadXmlFile(XmlDoc& doc, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (XmlFault(XmlFaultSwitches().loadCall)) return XmlLoad{XmlLoad::Status::kCallFailed, "load failed"};
    doc.reset();
    return XmlLoad{XmlLoad::Status::kNotParsed, "the file cannot be opened"};
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  return LoadBuffer(doc, data.data(), data.size(), pugi::encoding_auto);
}

void ReportParseError(const XmlLoad& load, const char* text) {
  if (load.status == XmlLoad::Status::kParsed) return;
  LogError("ErrorNo:123\tCode:%s", text);
}

XmlNode AddDeclaration(XmlDoc& doc, std::string_view data) {
  XmlNode pi = doc.prepend_child(pugi::node_pi);
  if (!pi) {
    ZLV_HRCALL_FAILED("createProcessingInstruction:",
                      "pXMLDom->createProcessingInstruction(L\"xml\",L\"version='1.0'\", &pi)");
    return pi;
  }
  pi.set_name("xml");
  pi.set_value(std::string(data).c_str());
  return pi;
}

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 sequence at `i`: its length (1 for a byte that starts none) and
// whether XML 1.0 may carry it.
struct Sequence {
  std::size_t length;
  bool allowed;
};

Sequence SequenceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r'};
  std::size_t length = 0;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {1, false};
  }
  if (i + length > s.size()) return {1, false};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {1, false};
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Over-long forms are no UTF-8: byte by byte.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return {1, false};
  // Surrogates, the two non-characters and beyond U+10FFFF: one character each.
  const bool allowed = !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF && code <= 0x10FFFF;
  return {length, allowed};
}

bool HoldsXmlForbidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence sequence = SequenceAt(s, i);
    if (!sequence.allowed) return true;
    i += sequence.length;
  }
  return false;
}

// Replaces in place, in every text and attribute value of a document; the
// walk is iterative, so no depth of nesting can exhaust the stack.
struct XmlSafeWalker : pugi::xml_tree_walker {
  bool for_each(pugi::xml_node& node) override {
    const pugi::xml_node_type type = node.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata || type == pugi::node_comment) {
      if (HoldsXmlForbidden(node.value())) node.set_value(ReplaceXmlForbidden(node.value()).c_str());
    } else if (type == pugi::node_element) {
      for (pugi::xml_attribute attribute : node.attributes())
        if (HoldsXmlForbidden(attribute.value())) attribute.set_value(ReplaceXmlForbidden(attribute.value()).c_str());
    }
    return true;
  }
};

void MakeXmlSafe(const XmlDoc& doc) {
  XmlSafeWalker walker;
  const_cast<XmlDoc&>(doc).traverse(walker);
}

}  // namespace

std::string ReplaceXmlForbidden(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Sequence sequence = SequenceAt(utf8, i);
    if (sequence.allowed) {
      out.append(utf8.substr(i, sequence.length));
    } else {
      out += kReplacementUtf8;
    }
    i += sequence.length;
  }
  return out;
}

std::string SerializeXmlUtf8(const XmlDoc& doc) {
  // The handles of a document do not carry its constness: the texts are
  // mended in the document itself, which is only ever serialised to be sent
  // or saved.
  MakeXmlSafe(doc);
  StringWriter writer;
  for (XmlNode child : doc.children()) {
    if (child.type() == pugi::node_pi || child.type() == pugi::node_declaration) {
      // The declaration as it was created, on a line of its own.
      if (child.type() == pugi::node_pi) {
        writer.text += "<?";
        writer.text += child.name();
        writer.text += ' ';
        writer.text += child.value();
        writer.text += "?>\n";
      } else {
        child.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
        writer.text += '\n';
      }
    } else {
      child.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    }
  }
  return std::move(writer.text);
}

std::optional<std::u16string> SerializeXml(const XmlDoc& doc) {
  if (XmlFault(XmlFaultSwitches().serialize)) {
    ZLV_HRCALL_FAILED("dom->get_xml", "pXMLDom->get_xml(&bstr)");
    return std::nullopt;
  }
  return platform::Utf8ToUtf16(SerializeXmlUtf8(doc));
}

bool SaveXml(const XmlDoc& doc, const std::filesystem::path& path) {
  if (XmlFault(XmlFaultSwitches().save)) return false;
  const std::string text = SerializeXmlUtf8(doc);
  return platform::ReplaceFileWhole(path, text, 0644).ok();
}

std::string NodeText(XmlNode node) {
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
  std::string out;
  CollectText(node, out);
  return out;
}

std::u16string NodeText16(XmlNode node) { return platform::Utf8ToUtf16(NodeText(node)); }

namespace {

// The X of a pattern "//X/*" whose X is a plain element name (letters,
// digits, '_', '-', '.'; no prefix, index or step); none for any other pattern.
std::optional<std::string_view> ChildrenOfEveryName(std::string_view pattern) {
  if (pattern.size() < 5 || !pattern.starts_with("//") || !pattern.ends_with("/*")) return std::nullopt;
  const std::string_view name = pattern.substr(2, pattern.size() - 4);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return std::nullopt;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return std::nullopt;
  }
  return name;
}

// What the query "//X/*" selects, without compiling it: every element whose
// parent is an element named X, in document order (a walk of the whole
// document in order; each node has one parent, so none comes twice).
pugi::xpath_node_set ChildrenOfEvery(const XmlNode& context, std::string_view name) {
  std::vector<pugi::xpath_node> found;
  const XmlNode root = context.root();
  XmlNode node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      const XmlNode parent = node.parent();
      if (parent.type() == pugi::node_element && name == parent.name()) found.emplace_back(node);
    }
    if (const XmlNode child = node.first_child()) {
      node = child;
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
  return pugi::xpath_node_set(found.data(), found.data() + found.size(), pugi::xpath_node_set::type_sorted);
}

}  // namespace

std::optional<pugi::xpath_node_set> SelectNodes(const XmlNode& context, std::string_view pattern) {
  if (XmlFault(XmlFaultSwitches().selectNodes)) return std::nullopt;
  // The suite's most common pattern (every request and settings file is read
  // with it) is walked directly: an XPath query is compiled on every call.
  if (const auto name = ChildrenOfEveryName(pattern)) return ChildrenOfEvery(context, *name);
  pugi::xpath_query query(ShiftIndexes(pattern).c_str());
  if (!query) return std::nullopt;
  pugi::xpath_node_set nodes = query.evaluate_node_set(context);
  nodes.sort();  // document order
  return nodes;
}

std::vector<XmlNode> ElementChildren(XmlNode node) {
  std::vector<XmlNode> out;
  for (XmlNode child : node.children())
    if (child.type() == pugi::node_element) out.push_back(child);
  return out;
}

void AddWhiteSpaceToNode(XmlNode node, std::string_view whitespace) {
  XmlNode text = node.append_child(pugi::node_pcdata);
  if (!text) {
    ZLV_HRCALL_FAILED("appendchildtonode", "pNode->appendChild(pws,&pBuf)");
    return;
  }
  text.set_value(std::string(whitespace).c_str());
}

XmlNode AppendChild(XmlNode parent, std::string_view name) {
  XmlNode child = parent.append_child(std::string(name).c_str());
  if (!child) ZLV_HRCALL_FAILED("appendchildtoparent", "pParent->appendChild(pChild, &pNode)");
  return child;
}

XmlNode AddTextElement(XmlNode parent, std::string_view name, std::string_view value) {
  XmlNode element = parent.append_child(std::string(name).c_str());
  if (!element) {
    ZLV_HRCALL_FAILED("createelement", "pXMLDom->createElement(node,&pe)");
    return element;
  }
  if (!value.empty()) element.append_child(pugi::node_pcdata).set_value(std::string(value).c_str());
  return element;
}

XmlNode AddTextElement(XmlNode parent, std::string_view name, std::u16string_view value) {
  return AddTextElement(parent, name, std::string_view(platform::Utf16ToUtf8(value)));
}

XmlNode AddTextSubElement(XmlNode parent, std::string_view name, std::u16string_view value) {
  return AddTextElement(parent, name, value);
}

XmlNode AddTextElementNewline(XmlNode parent, std::string_view name, std::u16string_view value) {
  XmlNode element = AddTextElement(parent, name, value);
  AddWhiteSpaceToNode(parent, kWsIndent1);
  return element;
}

XmlNode AddTextElementNewline(XmlNode parent, std::string_view name, std::string_view value) {
  XmlNode element = AddTextElement(parent, name, value);
  AddWhiteSpaceToNode(parent, kWsIndent1);
  return element;
}

XmlNode AddSubElementIndent2(XmlNode parent, std::string_view name, std::u16string_view value) {
  AddWhiteSpaceToNode(parent, kWsIndent2);
  return AddTextSubElement(parent, name, value);
}

XmlNode AddSubElementIndent3(XmlNode parent, std::string_view name, std::u16string_view value) {
  AddWhiteSpaceToNode(parent, kWsIndent3);
  return AddTextSubElement(parent, name, value);
}

}  // namespace zlv
