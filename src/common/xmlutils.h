// The XML helpers every program of the suite builds its files, requests and
// replies with. They keep the meanings the suite was written against:
// - "//X/*" selects the element children of every X anywhere (whitespace text
//   is never counted);
// - an element's text is all of its descendant text;
// - old-style indexes ("//Application[0]") count from 0;
// - whitespace text is kept as written (the files' "\n\t" indentation).
// No DTD is processed and no external entity is ever fetched.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace zlv {

using XmlDoc = pugi::xml_document;
using XmlNode = pugi::xml_node;

// The four indentation texts of the suite's files and replies.
inline constexpr std::string_view kWsNewline = "\n";
inline constexpr std::string_view kWsIndent1 = "\n\t";
inline constexpr std::string_view kWsIndent2 = "\n\t\t";
inline constexpr std::string_view kWsIndent3 = "\n\t\t\t";

// The result code printed for a failed DOM step (E_FAIL).
inline constexpr std::uint32_t kDomFailure = 0x80004005;

// ---------------------------------------------------------------------------
// Debug output

// Formats (at most 100,000 bytes, in a buffer of the call's own) and prints
// the text on standard output, whole.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line printed for a failed DOM step:
// "<file>:<line>  HRCALL failed: <label>\n  0x<code> = <expression>\n".
void HrCallFailed(const char* file, int line, const char* label, const char* expression,
                  std::uint32_t code = kDomFailure);
#define ZLV_HRCALL_FAILED(label, expression) ::zlv::HrCallFailed(__FILE__, __LINE__, label, expression)

// ---------------------------------------------------------------------------
// Fault switches: each counter makes that many of the next calls of its step
// fail, so tests reach every failure path. Zero in production.
struct XmlFaults {
  std::atomic<int> createDom{0};   // CreateDom gives none
  std::atomic<int> loadCall{0};    // the load call itself fails (not a parse error)
  std::atomic<int> selectNodes{0}; // the selection fails with a result code
  std::atomic<int> getItem{0};     // fetching a node of a list fails
  std::atomic<int> save{0};        // saving a file fails
  std::atomic<int> serialize{0};   // serialising a document fails
  void Clear();
};
XmlFaults& XmlFaultSwitches();
// True (and the counter is used up by one) when the switch says this call fails.
bool XmlFault(std::atomic<int>& counter);

// ---------------------------------------------------------------------------
// Documents

// A fresh document; none when the fault switch says so (then a HRCALL line is
// printed, as for a document that could not be created).
std::unique_ptr<XmlDoc> CreateDom();

// What a load reports.
struct XmlLoad {
  enum class Status { kParsed, kNotParsed, kCallFailed };
  Status status = Status::kNotParsed;
  std::string reason;  // why the text did not parse
  bool parsed() const { return status == Status::kParsed; }
};

// Loads request or reply text (UTF-16); an encoding declared inside is ignored.
XmlLoad LoadXmlText(XmlDoc& doc, std::u16string_view text);
XmlLoad LoadXmlText(XmlDoc& doc, std::string_view utf8);
// Loads a file; its encoding comes from its byte-order mark or declaration
// (UTF-8 when it has neither). A missing file does not parse.
XmlLoad LoadXmlFile(XmlDoc& doc, const std::filesystem::path& path);

// Writes "ErrorNo:123\tCode:%s" with `text` to the log when the load has a
// reason; the reason itself is not written.
void ReportParseError(const XmlLoad& load, const char* text);

// Appends the processing instruction <?xml data?> as the document's first child.
XmlNode AddDeclaration(XmlDoc& doc, std::string_view data = "version='1.0'");

// `utf8` with every character that XML 1.0 cannot carry (controls other than
// tab, line feed and carriage return; U+FFFE, U+FFFF; surrogates) and every
// byte that is no UTF-8 replaced by U+FFFD.
std::string ReplaceXmlForbidden(std::string_view utf8);

// The serialised document, as the reply text sent over the wire.
// Empty when the serialise fault switch fires. Both serialisers, and so every
// reply and every saved file, first replace in the document's texts and
// attribute values what XML 1.0 cannot carry (ReplaceXmlForbidden): a strict
// reader would refuse the whole document.
std::optional<std::u16string> SerializeXml(const XmlDoc& doc);
std::string SerializeXmlUtf8(const XmlDoc& doc);

// Saves the document as UTF-8, replacing the file whole (temporary file, then
// rename) so that no reader sees half a file. False on any failure; the old
// file then stays.
bool SaveXml(const XmlDoc& doc, const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Reading

// All descendant text of a node, in document order.
std::string NodeText(XmlNode node);
std::u16string NodeText16(XmlNode node);

// Selects nodes with the suite's patterns ("//Hostsettings/*",
// "//Application[0]/Name"). Numeric indexes count from 0. None when the
// pattern is not valid or the fault switch fires.
std::optional<pugi::xpath_node_set> SelectNodes(const XmlNode& context, std::string_view pattern);

// The element children of `node`, in order (whitespace and other text skipped).
std::vector<XmlNode> ElementChildren(XmlNode node);

// ---------------------------------------------------------------------------
// Building. Names are UTF-8; values are UTF-16 as the records hold them. An
// empty value gives an element without text content.

void AddWhiteSpaceToNode(XmlNode node, std::string_view whitespace);
// Appends a new element `name` as the last child of `parent`; none on failure.
XmlNode AppendChild(XmlNode parent, std::string_view name);
XmlNode AddTextElement(XmlNode parent, std::string_view name, std::u16string_view value);
XmlNode AddTextElement(XmlNode parent, std::string_view name, std::string_view value);
XmlNode AddTextSubElement(XmlNode parent, std::string_view name, std::u16string_view value);
// AddTextElement, then "\n\t" appended to the parent: every child of a flat
// file or reply is written this way.
XmlNode AddTextElementNewline(XmlNode parent, std::string_view name, std::u16string_view value);
XmlNode AddTextElementNewline(XmlNode parent, std::string_view name, std::string_view value);
// "\n\t\t" (or "\n\t\t\t") appended to the parent, then AddTextSubElement.
XmlNode AddSubElementIndent2(XmlNode parent, std::string_view name, std::u16string_view value);
XmlNode AddSubElementIndent3(XmlNode parent, std::string_view name, std::u16string_view value);

}  // namespace zlv
