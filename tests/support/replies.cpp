/*
 * Builds console requests, as a struct or as XML text, and flattens an agent's XML reply into
 * strings a test can compare. The text builders paste their arguments in unescaped: markup passes
 * through, and a literal < or & must come already escaped.
 */
#include "support/replies.h"

#include "common/xmlutils.h"
#include "platform/text.h"

namespace testing_support {

zlv::ConsoleRequest MakeRequest(std::u16string_view agent) {
  zlv::ConsoleRequest r;
  r.MessageId = u"m-1";
  r.AgentID = agent;
  return r;
}

ReplyView ReadReply(const std::u16string& reply) {
  ReplyView view;
  zlv::XmlDoc doc;
  if (!zlv::LoadXmlText(doc, reply).parsed()) return view;
  // Set before any element is looked up, so it vouches for well-formed XML only, not for a zlvp
  // response in it.
  view.parsed = true;
  const zlv::XmlNode response = doc.child("zlvp").child("response");
  view.messageId = zlv::NodeText(response.child("MessageId"));
  view.status = zlv::NodeText(response.child("status"));
  view.reason = zlv::NodeText(response.child("reason"));
  // Repeated names are kept, so a test can notice a doubled element.
  for (zlv::XmlNode child : zlv::ElementChildren(response)) view.response.emplace_back(child.name());
  for (zlv::XmlNode child : zlv::ElementChildren(response.child("details")))
    view.details.emplace_back(child.name(), zlv::NodeText(child));
  return view;
}

std::u16string RequestXml(std::string_view operation, std::string_view body, std::string_view messageId) {
  std::string text = "<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>";
  text += messageId;
  text += "</MessageId><operation>";
  text += operation;
  text += "</operation>";
  text += body;
  text += "</request></zlvp>";
  return platform::Utf8ToUtf16(text);
}

// {{"a", "1"}} gives <details><a>1</a></details>, which fits RequestXml's body.
std::string Details(const std::vector<std::pair<std::string, std::string>>& children) {
  std::string text = "<details>";
  for (const auto& [name, value] : children) text += "<" + name + ">" + value + "</" + name + ">";
  return text + "</details>";
}

}  // namespace testing_support
