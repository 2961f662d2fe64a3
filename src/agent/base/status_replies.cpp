/*
 * Builds whole reply texts on top of the envelope helpers. An empty text is the sign that no reply
 * was made, and it is replaced by the mismatch failure, while DataReply reports a failed step as
 * nullopt and leaves the fallback to its caller.
 */
#include "agent/base/status_replies.h"

namespace zlv {

std::u16string FailureReply(std::u16string_view reason, const ConsoleRequest& request) {
  // The same string carries the reason in and the reply out.
  std::u16string text(reason);
  CreateFailureXml(text, request);
  return text;
}

std::u16string SuccessReply(const ConsoleRequest& request) {
  std::u16string text;
  CreateSuccessXml(text, 0, request);
  return text.empty() ? FailureReply(kReasonMismatch, request) : text;
}

std::u16string ReplyOrMismatch(std::u16string reply, const ConsoleRequest& request) {
  return reply.empty() ? FailureReply(kReasonMismatch, request) : reply;
}

std::optional<std::u16string> DataReply(const ConsoleRequest& request, const std::vector<ReplyChild>& children,
                                        bool extraIndent) {
  auto doc = CreateDom();
  if (!doc) return std::nullopt;
  XmlNode details = BeginDataReply(*doc, request);
  if (!details) return std::nullopt;
  for (const ReplyChild& child : children) AddTextElementNewline(details, child.name, child.text);
  if (extraIndent) AddWhiteSpaceToNode(details, kWsIndent1);
  return FinishDataReply(*doc, details);
}

}  // namespace zlv
