#include "common/reply_envelope.h"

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

void MakeStatusReply(std::u16string& text, const ConsoleRequest& request, std::string_view status,
                     std::string_view extraName, std::u16string_view extraText) {
  Guarded("#44\tCode:%s", [&] {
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
