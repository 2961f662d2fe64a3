// Reading the agent's replies and building console requests in tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/reply_envelope.h"

namespace testing_support {

// A parsed request as the console's requests fill it: MessageId "m-1" and,
// when given, the agent id.
zlv::ConsoleRequest MakeRequest(std::u16string_view agent = u"");

// What a reply says, element by element.
struct ReplyView {
  bool parsed = false;
  std::string messageId;                        // text of `MessageId`
  std::string status;                           // "Success", "Failure"
  std::string reason;                           // text of `reason`, if any
  std::vector<std::string> response;            // names of the children of `response`
  std::vector<std::pair<std::string, std::string>> details;  // children of `details`: name, text
};
ReplyView ReadReply(const std::u16string& reply);

// <?xml version='1.0'?><zlvp version="1.0"><request><MessageId>`messageId`</MessageId>
// <operation>`operation`</operation>`body`</request></zlvp>
std::u16string RequestXml(std::string_view operation, std::string_view body = {}, std::string_view messageId = "m-1");

// <details>`children`</details> around flat children given as name, text.
std::string Details(const std::vector<std::pair<std::string, std::string>>& children);

}  // namespace testing_support
