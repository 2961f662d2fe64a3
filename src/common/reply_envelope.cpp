#include "common/reply_envelope.h"

#include <algorithm>
#include <cstddef>

#include "common/log.h"

namespace zlv {

bool EchoesAgentId(const ConsoleRequest& request) { return request.AgentID.size() > 2; }

XmlNode BeginReply(XmlDoc& doc, const ConsoleRequest& request, std::string_view status,
                   std::string_view extraName, std::u16string_view extraText) {
  if (!AddDeclaration(doc)) return {};
  XmlNode root = doc.append_child("zlvp");
  if (!root) {
    ZLV_HRCALL_FAILED("createelement", "pXMLDom->createElement(L\"zlvp\", &ZLVMAIN)");
    return {};
  }
  root.append_attribute("version").set_value("1.0");
  AddWhiteSpaceToNode(root, kWsIndent1);
  XmlNode response = root.append_child("response");
  if (!response) {
    ZLV_HRCALL_FAILED("createelement", "pXMLDom->createElement(L\"response\", &ZLVRES)");
    return {};
  }
  AddWhiteSpaceToNode(response, kWsIndent1);
  AddTextElementNewline(response, "MessageId", request.MessageId.view());
  AddTextElementNewline(response, "status", status);
  if (!extraName.empty()) AddTextElementNewline(response, extraName, extraText);
  if (EchoesAgentId(request)) {
    AddTextElementNewline(response, "AgentID", request.AgentID.view());
    AddTextElementNewline(response, "reserve1", std::u16string_view());
  }
  return response;
}

XmlNode BeginDataReply(XmlDoc& doc, const ConsoleRequest& request) {
  XmlNode response = BeginReply(doc, request, "Success");
  if (!response) return {};
  XmlNode details = response.append_child("details");
  if (!details) {
    ZLV_HRCALL_FAILED("createelement", "pXMLDom->createElement(L\"details\", &pRoot)");
    return {};
  }
  AddWhiteSpaceToNode(details, kWsIndent1);
  return details;
}

std::optional<std::u16string> FinishStatusReply(XmlDoc& doc, XmlNode response) {
  AddWhiteSpaceToNode(response, kWsIndent1);
  AddWhiteSpaceToNode(response.parent(), kWsNewline);
  return SerializeXml(doc);
}

std::optional<std::u16string> FinishDataReply(XmlDoc& doc, XmlNode details) {
  XmlNode response = details.parent();
  AddWhiteSpaceToNode(response, kWsIndent1);
  AddWhiteSpaceToNode(response.parent(), kWsNewline);
  return SerializeXml(doc);
}

namespace {

// Whether `text` stands in a reply exactly as written: printable ASCII
// without the characters that markup escapes or quotes.
template <class Char>
bool Plain(std::basic_string_view<Char> text) {
  for (const Char c : text) {
    if (c < 0x20 || c > 0x7E || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') return false;
  }
  return true;
}

// Appends the units of `text` (ASCII or UTF-16) one for one, in place: an
// append from a range of another character type would build a string first.
template <class Char>
void AppendUnits(std::u16string& out, std::basic_string_view<Char> text) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

void AppendAscii(std::u16string& out, std::string_view text) { AppendUnits(out, text); }

// `<name>value</name>` (`<name/>` for an empty value) and the "\n\t" after it,
// as the serialised document writes an element of a plain text.
template <class Char>
void AppendPlainElement(std::u16string& out, std::string_view name, std::basic_string_view<Char> value) {
  out.push_back(u'<');
  AppendAscii(out, name);
  if (value.empty()) {
    out.append(u"/>\n\t");
    return;
  }
  out.push_back(u'>');
  AppendUnits(out, value);
  out.append(u"</");
  AppendAscii(out, name);
  out.append(u">\n\t");
}

// The status reply written directly, when every text in it is plain and no
// fault switch of the document steps is armed: the same text the document
// below serialises to, without building it (a status reply answers most
// console exchanges). False: the document builds it.
bool WritePlainStatusReply(std::u16string& text, const ConsoleRequest& request, std::string_view status,
                           std::string_view extraName, std::u16string_view extraText) {
  const XmlFaults& faults = XmlFaultSwitches();
  if (faults.createDom.load() != 0 || faults.serialize.load() != 0) return false;
  const bool echo = EchoesAgentId(request);
  if (!Plain(request.MessageId.view()) || status.empty() || !Plain(status) || !Plain(extraName) ||
      !Plain(extraText) || (echo && !Plain(request.AgentID.view())))
    return false;
  std::u16string out;
  out.reserve(160 + request.MessageId.size() + extraText.size() + (echo ? request.AgentID.size() : 0));
  out.append(u"<?xml version='1.0'?>\n<zlvp version=\"1.0\">\n\t<response>\n\t");
  AppendPlainElement(out, "MessageId", request.MessageId.view());
  AppendPlainElement(out, "status", status);
  if (!extraName.empty()) AppendPlainElement(out, extraName, extraText);
  if (echo) {
    AppendPlainElement(out, "AgentID", request.AgentID.view());
    AppendPlainElement(out, "reserve1", std::u16string_view());
  }
  out.append(u"\n\t</response>\n</zlvp>");
  text = std::move(out);
  return true;
}

void MakeStatusReply(std::u16string& text, const ConsoleRequest& request, std::string_view status,
                     std::string_view extraName, std::u16string_view extraText) {
  Guarded("#44\tCode:%s", [&] {
    if (WritePlainStatusReply(text, request, status, extraName, extraText)) return;
    auto doc = CreateDom();
    if (!doc) return;
    XmlNode response = BeginReply(*doc, request, status, extraName, extraText);
    if (!response) return;
    if (auto reply = FinishStatusReply(*doc, response)) text = std::move(*reply);
  });
}

}  // namespace

void CreateSuccessXml(std::u16string& text, int mode, const ConsoleRequest& request) {
  if (mode == 1) {
    MakeStatusReply(text, request, "Success", "systemstatus", u"Up");
  } else if (mode == 2) {
    const std::u16string pause = text;
    MakeStatusReply(text, request, "Success", "Pausestatus", pause);
  } else {
    MakeStatusReply(text, request, "Success", {}, {});
  }
}

void CreateFailureXml(std::u16string& text, const ConsoleRequest& request) {
  const std::u16string reason = text;
  MakeStatusReply(text, request, "Failure", "reason", reason);
}

}  // namespace zlv
