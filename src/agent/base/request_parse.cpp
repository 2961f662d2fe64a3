/*
 * Turns the XML of a console request, or the active-scheme file on disk, into a ConsoleRequest
 * record. xmlparse loads the document, selects children by a path that depends on the mode, and
 * asks RequestFieldOf which field each child fills. Both sources go through the same field rule,
 * and a failure partway leaves the fields already written.
 */
#include "agent/base/request_parse.h"

#include <array>

#include "common/install_path.h"
#include "common/log.h"
#include "common/xmlutils.h"

namespace zlv {
namespace {

constexpr const char* kActiveSchemeFile = "conf\\schemes\\ActiveScheme.xml";

// Six fields take children by position; position 6 is looked at only for a
// child that names AgentID or reserve1.
constexpr std::size_t kPositionedFields = 6;
constexpr std::size_t kLastExamined = 6;

platform::WideField<256>* FieldAt(ConsoleRequest& r, std::size_t position) {
  const std::array<platform::WideField<256>*, kPositionedFields> fields = {
      &r.MessageId, &r.operation, &r.Parameter, &r.Parameter2, &r.AgentID, &r.reserve1};
  return position < fields.size() ? fields[position] : nullptr;
}

}  // namespace

ParseOutcome xmlparse(std::u16string_view text, ConsoleRequest& record, int mode) {
  TraceScope trace("xmlparse");
  return Guarded("#36\tCode:%s", ParseOutcome::kException, [&] {
    auto doc = CreateDom();
    if (!doc) return ParseOutcome::kNoDocument;

    const bool fromRequest = mode == kParseRequest;
    const XmlLoad load = fromRequest ? LoadXmlText(*doc, text) : LoadXmlFile(*doc, InstallFile(kActiveSchemeFile));
    if (load.status == XmlLoad::Status::kCallFailed) {
      if (fromRequest) {
        ZLV_HRCALL_FAILED("dom->load(): ", "pXMLDom->loadXML(xmldata, &status)");
      } else {
        ZLV_HRCALL_FAILED("dom->load(): ", "pXMLDom->load(var, &status)");
      }
      return ParseOutcome::kLoadFailed;
    }
    if (!load.parsed()) {
      ReportParseError(load, "failed to load QueryXml");
      return ParseOutcome::kNotParsed;
    }

    // The star matches elements only, so comments and blank text between children do not shift the
    // positions.
    const auto nodes = SelectNodes(*doc, fromRequest ? "//request/*" : "//Morva/*");
    if (!nodes) {
      LogError("ErrorNo:123\tCode:%s", "Error while calling selectNodes ");
      return ParseOutcome::kNoNodeList;
    }
    // The bound is inclusive: indexes 0 to 6, at most seven children, are visited.
    for (std::size_t i = 0; i < nodes->size() && i <= kLastExamined; ++i) {
      if (XmlFault(XmlFaultSwitches().getItem)) {
        ZLV_HRCALL_FAILED("get_item: ", "pNodes->get_item(i, &pNode)");
        return ParseOutcome::kStepFailed;
      }
      const XmlNode child = (*nodes)[i].node();
      // A later child can overwrite an earlier one: a child named AgentID at position 1 fills
      // AgentID, and an ordinary child at position 4 then replaces it.
      if (platform::WideField<256>* field = RequestFieldOf(record, i, child.name())) *field = NodeText16(child);
    }
    return ParseOutcome::kParsed;
  });
}

// Names are tested before the position, and AgentID wins when a name holds both words.
platform::WideField<256>* RequestFieldOf(ConsoleRequest& record, std::size_t position, std::string_view name) {
  if (position > kLastExamined) return nullptr;
  // Case-sensitive substrings: "xAgentIDx" is the agent id, "agentid" is not.
  if (name.find("AgentID") != std::string_view::npos) return &record.AgentID;
  if (name.find("reserve1") != std::string_view::npos) return &record.reserve1;
  // The operation's reader takes `details` from the same text.
  if (name.find("details") != std::string_view::npos) return nullptr;
  return FieldAt(record, position);
}

}  // namespace zlv
