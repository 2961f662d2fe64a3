/*
 * Turns application policies into XML and back, for files and for console messages alike. A policy
 * name becomes a path only through one helper, and the name check decides whether that path may be
 * used. The reader finds applications by number and their fields by position, while the writer
 * produces both from the same field table, so what is saved reads back into the same slots.
 */
#include "agent/settings/policy_files.h"

#include <algorithm>

#include "common/install_path.h"
#include "common/log.h"
#include "common/xmlutils.h"

namespace zlv {
namespace {

constexpr const char* kLoadMessage = "failed to load PolicyXml";

struct RuleField {
  const char* element;
  platform::WideField<256> AppRule::*member;
};

// The row index is the child position for the reader and the output order for the writer. The row
// count must stay equal to kAppRuleFields: a missing row would be filled with null pointers, which
// both loops would then use.
constexpr std::array<RuleField, kAppRuleFields> kRuleFields = {{
    {"Application_Name", &AppRule::Application_Name},
    {"Rule_Status", &AppRule::Rule_Status},
    {"Dim_Monitor", &AppRule::Dim_Monitor},
    {"TO_Monitor", &AppRule::TO_Monitor},
    {"Lock_Screen", &AppRule::Lock_Screen},
    {"TO_Harddisk", &AppRule::TO_Harddisk},
    {"Logoff", &AppRule::Logoff},
    {"Standby", &AppRule::Standby},
    {"Hibernate", &AppRule::Hibernate},
    {"Shutdown", &AppRule::Shutdown},
    {"Description", &AppRule::Description},
}};

// Inserts the name as it stands, so "Office" gives "conf\policies\Office.xml". Nothing is checked
// here; PolicyFilePath and CreateAppsettings each apply the name check themselves.
std::string PolicyRelativePath(std::u16string_view name) {
  return "conf\\policies\\" + platform::Utf16ToUtf8(name) + ".xml";
}

// Keeps only a pointer into `relativePath`, so the caller's string must outlive the layout.
SettingsFileLayout PolicyFileLayout(const std::string& relativePath) {
  return {.relativePath = relativePath.c_str(),
          .root = "Appctrlsettings",
          .loadMessage = kLoadMessage,
          .readerCatch = "#36\tCode:%s"};
}

// The file a scheme's policy name reads: "none" is the empty policy.
std::u16string_view PolicyFileName(const Powersettings& scheme) {
  const std::u16string_view name = scheme.Appsensorname.view();
  return platform::EqualsNoCase(name, u"none") ? std::u16string_view(u"(None)") : name;
}

}  // namespace

std::optional<std::filesystem::path> PolicyFilePath(std::u16string_view name, NameUse use) {
  if (!IsAcceptedSettingsName(name, use)) return std::nullopt;
  return InstallFile(PolicyRelativePath(name));
}

ReadOutcome xmlappparse(std::u16string_view requestText, std::u16string& reply, Appctrlsettings& record, int mode,
                        const Powersettings& scheme, const ConsoleRequest& request) {
  TraceScope trace("xmlappparse");
  return Guarded("#36\tCode:%s", ReadOutcome::kException, [&] {
    auto doc = CreateDom();
    if (!doc) return ReadOutcome::kNoDocument;

    const bool fromRequest = mode == kModeRequest;
    std::filesystem::path file;
    if (!fromRequest) {
      const auto path = PolicyFilePath(PolicyFileName(scheme), NameUse::kRead);
      if (!path) {
        // A refused name is answered as a policy without a file.
        LogError("ErrorNo:123\tCode:%s", kLoadMessage);
        return MismatchReply(reply, request);
      }
      file = *path;
    }
    if (const auto failed = LoadSettingsDocument(*doc, requestText, mode, file, kLoadMessage, reply, request))
      return *failed;

    const auto nodes = SelectNodes(*doc, fromRequest ? "//details/*" : "//Appctrlsettings/*");
    if (!nodes) {
      LogError("ErrorNo:123\tCode:%s", "Error while calling selectNodes ");
      return MismatchReply(reply, request);
    }
    if (!nodes->empty()) {
      // Comes before the first assignment, so a failure here leaves the record untouched.
      if (XmlFault(XmlFaultSwitches().getItem)) {
        ZLV_HRCALL_FAILED("get_item: ", "pNodes->get_item(i, &pNode)");
        return ReadOutcome::kStepFailed;
      }
      record.PolicyName = NodeText16((*nodes)[0].node());
      // The first child is the name, so four children mean three applications and 75 are cut to
      // 60. The subtraction cannot wrap because the list is known not to be empty.
      record.AppCount = static_cast<std::int32_t>(std::min(nodes->size() - 1, kMaxApps));
      // AppCount is already set and rows are replaced one at a time: a failure at number 3 leaves
      // the first two applications overwritten, so the record is usable only after kRead.
      for (std::int32_t n = 1; n <= record.AppCount; ++n) {
        // Every element of that number anywhere in the document, wherever
        // the file puts it.
        const auto fields = SelectNodes(*doc, platform::FormatC("//AppNo_%d/*", n));
        if (!fields) {
          LogError("ErrorNo:123\tCode:%s", "Error while calling selectNodes ");
          return ReadOutcome::kStepFailed;
        }
        AppRule& app = record.Apps[static_cast<std::size_t>(n - 1)];
        // Child names are not compared: the third child goes to Dim_Monitor whatever it is called.
        // A shorter row leaves the remaining fields as they were.
        for (std::size_t i = 0; i < fields->size() && i < kAppRuleFields; ++i)
          app.*kRuleFields[i].member = NodeText16((*fields)[i].node());
      }
    }
    // Also for a policy without children: the caller always gets an answer.
    CreateSuccessXml(reply, 0, request);
    return ReadOutcome::kRead;
  });
}

bool CreateAppsettings(const Appctrlsettings& record, int mode, std::u16string& output,
                       const ConsoleRequest& request) {
  TraceScope trace("CreateAppsettings");
  const std::string path = PolicyRelativePath(record.PolicyName.view());
  const SettingsFileLayout layout = PolicyFileLayout(path);
  // A refused name does not stop the document from being built; the verdict is handed to Finish at
  // the end.
  const bool save = IsAcceptedSettingsName(record.PolicyName.view(), NameUse::kWrite);
  return Guarded(layout.writerCatch, false, [&] {
    SettingsWriter writer(layout, mode, request);
    if (!writer.parent()) return false;
    AddTextElementNewline(writer.parent(), "PolicyName", record.PolicyName.view());
    // The clamp keeps the index inside Apps and turns a negative count into 0, which would
    // otherwise become a huge unsigned number.
    const std::size_t count = static_cast<std::size_t>(std::clamp<std::int32_t>(record.AppCount, 0, kMaxApps));
    for (std::size_t i = 0; i < count; ++i) {
      // Slot 0 is written as AppNo_1, matching the n - 1 of the reader.
      XmlNode app = AppendChild(writer.parent(), platform::FormatC("AppNo_%d", static_cast<int>(i + 1)));
      if (!app) return false;
      for (const RuleField& field : kRuleFields)
        AddSubElementIndent2(app, field.element, (record.Apps[i].*field.member).view());
      // The first white space goes before the application's end tag, the second after the element,
      // which is why the root's end tag is indented too.
      AddWhiteSpaceToNode(app, kWsIndent1);
      AddWhiteSpaceToNode(writer.parent(), kWsIndent1);
    }
    return writer.Finish(output, save);
  });
}

}  // namespace zlv
