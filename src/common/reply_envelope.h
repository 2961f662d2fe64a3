// The parsed request record and the envelope of every reply the agent sends:
//
//   <?xml version='1.0'?>
//   <zlvp version="1.0">
//   	<response>
//   	<MessageId>..</MessageId>
//   	<status>Success</status>
//   	[<reason>|<systemstatus>|<Pausestatus>]
//   	[<AgentID>..</AgentID> <reserve1/>]     when the request's AgentID has more than 2 characters
//   	[<details> payload </details>]           data replies
//   	</response>
//   </zlvp>
//
// each element followed by "\n\t"; status replies end `response` with one more "\n\t".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/xmlutils.h"
#include "platform/text.h"

namespace zlv {

// A parsed request: six wide texts of 256 units, filled by position from the
// children of `request` (AgentID and reserve1 also by name).
struct ConsoleRequest {
  platform::WideField<256> MessageId;
  platform::WideField<256> operation;
  platform::WideField<256> Parameter;
  platform::WideField<256> Parameter2;
  platform::WideField<256> AgentID;
  platform::WideField<256> reserve1;

  void Clear() { *this = ConsoleRequest{}; }
};

// The echo rule: a reply carries AgentID and an empty reserve1 when the
// request's AgentID holds more than 2 characters.
bool EchoesAgentId(const ConsoleRequest& request);

// Builds the envelope up to and including the status elements and the echo:
// the declaration, `zlvp`, `response` with MessageId, status, then
// `extraName` with `extraText` when extraName is not empty. Returns `response`,
// or none when a step failed (a HRCALL line was printed).
XmlNode BeginReply(XmlDoc& doc, const ConsoleRequest& request, std::string_view status,
                   std::string_view extraName = {}, std::u16string_view extraText = {});

// The success envelope of a data reply; returns its `details` (content "\n\t"),
// the parent of the payload's children, or none on failure.
XmlNode BeginDataReply(XmlDoc& doc, const ConsoleRequest& request);

// Closes a status reply ("\n\t" in `response`, "\n" in `zlvp`) and serialises it.
std::optional<std::u16string> FinishStatusReply(XmlDoc& doc, XmlNode response);
// Closes a data reply ("\n\t" in `response` after `details`, "\n" in `zlvp`) and serialises it.
std::optional<std::u16string> FinishDataReply(XmlDoc& doc, XmlNode details);

// Mode 0: the plain success reply; mode 1 adds `systemstatus` "Up"; mode 2
// adds `Pausestatus` with the text passed in. The reply replaces `text`; on a
// failed step `text` stays as it was.
void CreateSuccessXml(std::u16string& text, int mode, const ConsoleRequest& request);
// The failure reply whose `reason` is the text passed in; it replaces `text`.
void CreateFailureXml(std::u16string& text, const ConsoleRequest& request);

// Reasons that several operations answer with.
inline constexpr std::u16string_view kReasonMismatch = u"Query Message Mismatch";

}  // namespace zlv
