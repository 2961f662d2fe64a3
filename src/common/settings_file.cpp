/*
 * Moves settings between XML and the program, the other end being a file under the install folder
 * or the text of a request. A read loads a document, selects nodes and hands their texts to a
 * callback one by one. A write is split in three: the constructor prepares a parent node, the
 * caller appends children to it, and Finish saves or serialises the result.
 */
#include "common/settings_file.h"

#include <string>

#include "common/install_path.h"
#include "common/log.h"

namespace zlv {

// `reply` carries the reason into CreateFailureXml, so it must be set before the call; whatever it
// held is lost.
ReadOutcome MismatchReply(std::u16string& reply, const ConsoleRequest& request, ReadOutcome outcome) {
  reply = kReasonMismatch;
  CreateFailureXml(reply, request);
  return outcome;
}

std::optional<ReadOutcome> LoadSettingsDocument(XmlDoc& doc, std::u16string_view requestXml, int mode,
                                                const std::filesystem::path& file, const char* loadMessage,
                                                std::u16string& reply, const ConsoleRequest& request) {
  const bool fromRequest = mode == kModeRequest;
  const XmlLoad load = fromRequest ? LoadXmlText(doc, requestXml) : LoadXmlFile(doc, file);
  if (load.status == XmlLoad::Status::kCallFailed) {
    if (fromRequest) {
      ZLV_HRCALL_FAILED("dom->load(): ", "pXMLDom->loadXML(xmldata, &status)");
    } else {
      ZLV_HRCALL_FAILED("dom->load(): ", "pXMLDom->load(var, &status)");
    }
    return ReadOutcome::kLoadFailed;
  }
  if (!load.parsed()) {
    ReportParseError(load, loadMessage);
    return MismatchReply(reply, request);
  }
  return std::nullopt;
}

ReadOutcome ReadSettingsNodes(const SettingsFileLayout& layout, std::u16string_view requestXml, int mode,
                              std::u16string& reply, const ConsoleRequest& request,
                              const std::function<void(std::size_t, std::u16string_view)>& take) {
  return Guarded(layout.readerCatch, ReadOutcome::kException, [&] {
    auto doc = CreateDom();
    if (!doc) return ReadOutcome::kNoDocument;

    const bool fromRequest = mode == kModeRequest;
    const std::filesystem::path file = fromRequest ? std::filesystem::path() : InstallFile(layout.relativePath);
    if (const auto failed = LoadSettingsDocument(*doc, requestXml, mode, file, layout.loadMessage, reply, request))
      return *failed;

    const std::string path = fromRequest ? std::string("//details/*") : "//" + std::string(layout.root) + "/*";
    const auto nodes = SelectNodes(*doc, path);
    if (!nodes) {
      LogError("ErrorNo:123\tCode:%s", "Error while calling selectNodes ");
      return MismatchReply(reply, request, ReadOutcome::kNoNodeList);
    }
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      if (XmlFault(XmlFaultSwitches().getItem)) {
        ZLV_HRCALL_FAILED("get_item: ", "pNodes->get_item(i, &pNode)");
        return ReadOutcome::kStepFailed;
      }
      take(i, NodeText16((*nodes)[i].node()));
    }
    // Reached only after the last node, so a stop inside the loop leaves `reply` untouched even
    // though `take` has already had the earlier texts.
    CreateSuccessXml(reply, 0, request);
    return ReadOutcome::kRead;
  });
}

// `layout_` is a reference, so the layout must outlive the writer. Each early return leaves
// `parent_` null, which WriteSettings tests before adding children and Finish tests again.
SettingsWriter::SettingsWriter(const SettingsFileLayout& layout, int mode, const ConsoleRequest& request)
    : layout_(layout), mode_(mode), doc_(CreateDom()) {
  if (!doc_) return;
  if (mode_ == kModeFile) {
    if (!AddDeclaration(*doc_)) return;
    XmlNode root = doc_->append_child(layout_.root);
    if (!root) {
      ZLV_HRCALL_FAILED("", "pXMLDom->createElement(root, &pRoot)");
      return;
    }
    // Puts the first child on a line of its own; later children rely on the whitespace added after
    // the one before.
    AddWhiteSpaceToNode(root, kWsIndent1);
    parent_ = root;
  } else {
    parent_ = BeginDataReply(*doc_, request);
  }
}

bool SettingsWriter::Finish(std::u16string& output, bool saveCondition) {
  if (!doc_ || !parent_) return false;
  if (mode_ == kModeFile) {
    // The condition counts in file mode only; otherwise a reply is made even when it is false.
    if (!saveCondition) return false;
    if (!SaveXml(*doc_, InstallFile(layout_.relativePath))) {
      ZLV_HRCALL_FAILED("save", "pXMLDom->save(var)");
      return false;
    }
    return true;
  }
  auto reply = FinishDataReply(*doc_, parent_);
  if (!reply) return false;
  output = std::move(*reply);
  return true;
}

}  // namespace zlv
