// The status replies every request flow answers with, as whole texts: the
// plain success, a failure with its reason, and the rule that a reader or
// writer that made no reply (a failed DOM step, an exception) is answered as
// a request that could not be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/reply_envelope.h"

namespace zlv {

// The reason of a change whose record lacks what it needs to be stored.
inline constexpr std::u16string_view kReasonNotFullFilled = u"XML is not full filled";
// The agent's reason for "not now": a request that finds the work it asks
// for already running, or its user's queue of requests full.
inline constexpr std::u16string_view kReasonTryLater = u"Please try after some time.";

// The failure reply with `reason`; the bare reason when no document could be made.
std::u16string FailureReply(std::u16string_view reason, const ConsoleRequest& request);
// The plain success reply; the failure "Query Message Mismatch" when it could not be made.
std::u16string SuccessReply(const ConsoleRequest& request);
// `reply`, or the failure "Query Message Mismatch" when it is empty.
std::u16string ReplyOrMismatch(std::u16string reply, const ConsoleRequest& request);

// One child of a data reply's `details`.
struct ReplyChild {
  std::string name;
  std::u16string text;
};

// The success reply whose `details` holds `children` in order, each followed
// by "\n\t"; with `extraIndent` `details` gets one more "\n\t" after the last
// child (the layout of the savings, events and patch replies). None when a
// step failed (its HRCALL line was printed).
std::optional<std::u16string> DataReply(const ConsoleRequest& request, const std::vector<ReplyChild>& children,
                                        bool extraIndent = false);

}  // namespace zlv
