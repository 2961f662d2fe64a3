// Parsing a console request into its ConsoleRequest record, and reading the
// active-scheme file into the same record.
//
// Request children, taken by position (`details` is skipped but keeps its
// place; a name holding "AgentID" or "reserve1" goes to that field wherever
// it stands):
//   0 MessageId, 1 operation, 2 Parameter, 3 Parameter2, 4 AgentID, 5 reserve1,
//   6 only AgentID or reserve1 by name; later children are ignored.
// ActiveScheme.xml children, by the same positions:
//   0 Name, 1 Shutdownevntflag, 2 PowerCalcflag, 3 LocalIP.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/reply_envelope.h"

namespace zlv {

inline constexpr int kParseRequest = 1;

// How a parse ended.
enum class ParseOutcome {
  kNoDocument,  // no document could be made
  kLoadFailed,  // the load call failed (HRCALL line)
  kNotParsed,   // "ErrorNo:123\tCode:failed to load QueryXml"
  kNoNodeList,  // "ErrorNo:123\tCode:Error while calling selectNodes "
  kStepFailed,  // a child could not be fetched: fields taken so far stay
  kException,   // "#36\tCode:catch": fields taken so far stay
  kParsed,
};

// Mode 1 parses `text` as a request; any other mode ignores it and reads
// conf\schemes\ActiveScheme.xml. Makes no reply. Callers clear the record
// first. Texts longer than 255 characters are cut.
ParseOutcome xmlparse(std::u16string_view text, ConsoleRequest& record, int mode);

// The field that the child at `position` of a request, named `name`, fills
// by the rule above; none for `details`, for position 6 unless the name
// holds AgentID or reserve1, and for every later child.
platform::WideField<256>* RequestFieldOf(ConsoleRequest& record, std::size_t position, std::string_view name);

}  // namespace zlv
