/*
 * Carries the software inventory between the registry, memory and a file. QueryAppKey fills one
 * table from the registry, and the parser fills another from the file saved earlier. The upload
 * hook compares the two and marks rows with status letters, which the save then acts on by
 * dropping the vanished rows and resetting the others. Both fillers need a cleared table: the scan
 * appends at Count, and the parser leaves alone every field for which the file has no element.
 */
#include "agent/settings/installed_apps.h"

#include <algorithm>
#include <memory>

#include "agent/base/status_replies.h"
#include "common/install_path.h"
#include "common/log.h"
#include "common/xmlutils.h"
#include "platform/clock.h"

namespace zlv {
namespace {

constexpr const char* kFileName = "conf\\Application.xml";
constexpr const char* kLoadMessage = "failed to load ApplicationXml";
constexpr std::size_t kRowFields = 5;
// Registry texts are read into a buffer of this many bytes, then cut to their field.
constexpr std::size_t kValueBytes = 2048;

// Gives an empty text when both tries fail, which callers treat like a value that is too short, so
// a missing value and an unreadable one take the same fallback.
std::u16string ReadText(const platform::RegKey& key, std::string_view name) {
  std::u16string text;
  // Each query is made a second time when the first fails.
  if (platform::RegQueryString(key, name, text, kValueBytes) != platform::kErrorSuccess &&
      platform::RegQueryString(key, name, text, kValueBytes) != platform::kErrorSuccess)
    return {};
  return text;
}

// Name and version must both match, so two versions of one program keep separate rows. Only the
// first Count rows are compared, which is why the scan raises Count after a row is complete.
bool AlreadyListed(const InstalledAppTable& table, std::u16string_view name, std::u16string_view version) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(table.Count); ++i) {
    if (platform::EqualsNoCase(table.Name[i].view(), name) && platform::EqualsNoCase(table.Version[i].view(), version))
      return true;
  }
  return false;
}

}  // namespace

ReadOutcome ZLVInstalledApplicationParse(std::u16string& reply, InstalledAppTable& table,
                                         const ConsoleRequest& request) {
  TraceScope trace("ZLVInstalledApplicationParse");
  return Guarded("#37\tCode:%s", ReadOutcome::kException, [&] {
    auto doc = CreateDom();
    if (!doc) return ReadOutcome::kNoDocument;
    if (const auto failed =
            LoadSettingsDocument(*doc, u"", kModeFile, InstallFile(kFileName), kLoadMessage, reply, request))
      return *failed;
    const auto rows = SelectNodes(*doc, "//details/*");
    // The rows are the Application elements in document order (the old
    // pattern "//Application[i]/*" with i from 0).
    const auto applications = rows ? SelectNodes(*doc, "//Application") : std::nullopt;
    if (!rows || !applications) {
      LogError("ErrorNo:123\tCode:%s", "Error while calling selectNodes ");
      return MismatchReply(reply, request);
    }
    // Count comes from the children of details, whatever their element names, while the rows come
    // from the Application elements. With five children of which four are Application, Count is 5
    // and row 4 stays as the caller cleared it. The second loop condition keeps the index inside
    // the shorter list.
    table.Count = static_cast<std::int32_t>(std::min(rows->size(), kMaxInstalledApps));
    for (std::size_t i = 0; i < static_cast<std::size_t>(table.Count) && i < applications->size(); ++i) {
      // Leaving here keeps Count at its full value although the rows from i on have not been
      // filled, so a caller must look at the outcome before using the table.
      if (XmlFault(XmlFaultSwitches().getItem)) {
        ZLV_HRCALL_FAILED("get_item: ", "pNodes->get_item(i, &pNode)");
        return ReadOutcome::kStepFailed;
      }
      const std::vector<XmlNode> fields = ElementChildren((*applications)[i].node());
      // Publisher and Name share a field width and can be reached through one pointer array; the
      // narrower fields have other types and are assigned one by one. Fields go by position, so
      // the order of elements in the save must stay the same as here.
      platform::WideField<256>* const wide[] = {&table.Publisher[i], &table.Name[i]};
      for (std::size_t f = 0; f < fields.size() && f < kRowFields; ++f) {
        const std::u16string text = NodeText16(fields[f]);
        if (f < 2) *wide[f] = text;
        if (f == 2) table.Version[i] = text;
        if (f == 3) table.Date[i] = text;
        if (f == 4) table.Status[i] = text;
      }
    }
    CreateSuccessXml(reply, 0, request);
    return ReadOutcome::kRead;
  });
}

bool ZLVInstalledApplicationSave(const InstalledAppTable& table) {
  TraceScope trace("ZLVInstalledApplicationSave");
  return Guarded("#X44\tCode:%s", false, [&] {
    auto doc = CreateDom();
    if (!doc || !AddDeclaration(*doc)) return false;
    XmlNode root = AppendChild(*doc, "zlvp");
    if (!root) return false;
    root.append_attribute("version").set_value("1.0");
    AddWhiteSpaceToNode(root, kWsIndent1);
    XmlNode response = AppendChild(root, "response");
    if (!response) return false;
    AddWhiteSpaceToNode(response, kWsIndent1);
    XmlNode details = AppendChild(response, "details");
    if (!details) return false;
    AddWhiteSpaceToNode(details, kWsIndent1);
    // Count is brought into 0 to 512 before it is used as an index limit; a negative count writes
    // a file with an empty details element.
    const std::size_t count = static_cast<std::size_t>(std::clamp<std::int32_t>(table.Count, 0, kMaxInstalledApps));
    for (std::size_t i = 0; i < count; ++i) {
      // Rows the upload found gone are dropped from the base.
      if (platform::EqualsNoCase(table.Status[i].view(), u"U")) continue;
      XmlNode app = AppendChild(details, "Application");
      if (!app) return false;
      AddWhiteSpaceToNode(app, kWsIndent1);
      AddSubElementIndent2(app, "Publisher_Name", table.Publisher[i].view());
      AddSubElementIndent2(app, "Application_Name", table.Name[i].view());
      AddSubElementIndent2(app, "Application_Version", table.Version[i].view());
      AddSubElementIndent2(app, "Installed_Date", table.Date[i].view());
      // The table's own letter is not written. A row marked "Y" by the upload, or one with no mark
      // from a scan, goes back to "I", so the next comparison starts with no row marked as found.
      AddSubElementIndent2(app, "Status", u"I");
      AddWhiteSpaceToNode(app, kWsIndent1);
      AddWhiteSpaceToNode(details, kWsIndent1);
    }
    AddWhiteSpaceToNode(details, kWsIndent1);
    AddWhiteSpaceToNode(response, kWsIndent1);
    AddWhiteSpaceToNode(root, kWsNewline);
    if (!SaveXml(*doc, InstallFile(kFileName))) {
      ZLV_HRCALL_FAILED("save", "pXMLDom->save(var)");
      return false;
    }
    return true;
  });
}

void QueryAppKey(const platform::RegKey& key, InstalledAppTable& table) {
  TraceScope trace("QueryAppKey");
  std::string subKey;
  std::int64_t lastWrite = 0;
  // The index goes up on every `continue` as well, so a skipped subkey is not read again. Any
  // result other than success ends the scan, whether it means the end of the list or an error, and
  // the rows gathered so far stay.
  for (std::uint32_t index = 0;
       platform::RegEnumKey(key, index, subKey, &lastWrite) == platform::kErrorSuccess; ++index) {
    // The test is case-sensitive and matches anywhere in the subkey's name, not just at its start.
    if (subKey.find("KB") != std::string::npos) continue;  // an update, not an application
    platform::RegKey app;
    if (platform::RegOpenKey(key.hive(), key.path() + "\\" + subKey, platform::RegAccess::kRead, app) !=
        platform::kErrorSuccess)
      continue;
    std::u16string name = ReadText(app, "DisplayName");
    // A text of fewer than two units counts as missing, so a one-letter DisplayName also falls
    // through to ProductName and then to the subkey's name.
    if (name.size() < 2) name = ReadText(app, "ProductName");
    if (name.size() < 2) name = platform::Utf8ToUtf16(subKey);
    std::u16string version = ReadText(app, "DisplayVersion");
    if (version.size() < 2) version = ReadText(app, "ProductVersion");
    // Compared as they will be stored.
    const platform::WideField<256> storedName(name);
    // A version of 25 units is cut to 19 here. Two entries that differ only beyond that point
    // would look the same in the table, so they have to count as repeats; comparing the uncut
    // texts would list both.
    const platform::WideField<20> storedVersion(version);
    if (name.find(u'{') != std::u16string::npos) continue;
    if (AlreadyListed(table, storedName.view(), storedVersion.view())) continue;
    // Tested after the filters, so a full table ends the scan only when a further row would really
    // be added. It also keeps `row` below the array size.
    if (static_cast<std::size_t>(table.Count) >= kMaxInstalledApps) break;

    const auto row = static_cast<std::size_t>(table.Count);
    table.Publisher[row] = ReadText(app, "Publisher");
    table.Name[row] = storedName.view();
    table.Version[row] = storedVersion.view();
    // The pattern gives 10 units of date, a space and 8 of time, 19 in all, which with the
    // terminator exactly fills the field of 20. A longer pattern would be cut.
    const platform::LocalTime t = platform::FromFileTime(lastWrite);
    table.Date[row] =
        platform::FormatC16("%02d-%02d-%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour, t.minute, t.second);
    // An empty status tells a freshly scanned row from one read from the file.
    table.Status[row].clear();
    ++table.Count;
  }
}

InstalledAppHooks& TheInstalledAppHooks() {
  static InstalledAppHooks hooks;
  return hooks;
}

void ResetInstalledAppHooks() { TheInstalledAppHooks() = InstalledAppHooks{}; }

}  // namespace zlv
