/*
 * Reports installed and removed applications to the console. SoftwareChanges compares a scan with
 * the saved table, updating that table as it goes, and returns text records; SoftwareBodies packs
 * them into form bodies, and SendInstalledApplication posts these one by one. The saved table is
 * changed before the first post, so a false result can come with it already updated.
 */
#include "agent/reports/software_upload.h"

#include <cstdio>

#include "agent/base/agent_identity.h"
#include "agent/reports/report_post.h"
#include "common/host_settings.h"
#include "common/log.h"
#include "platform/text.h"

namespace zlv {
namespace {

bool SameApplication(const InstalledAppTable& a, std::size_t i, const InstalledAppTable& b, std::size_t j) {
  // Publisher and date do not count. An upgrade from 1.0 to 1.1 therefore gives an install record
  // for 1.1 and a removal record for 1.0.
  return platform::EqualsNoCase(a.Name[i].view(), b.Name[j].view()) &&
         platform::EqualsNoCase(a.Version[i].view(), b.Version[j].view());
}

}  // namespace

std::string SoftwareRecord(const InstalledAppTable& table, std::size_t row, bool installed) {
  using platform::Utf16ToUtf8;
  return Utf16ToUtf8(table.Publisher[row].view()) + "|" + Utf16ToUtf8(table.Name[row].view()) + "|" +
         Utf16ToUtf8(table.Version[row].view()) + "|" + Utf16ToUtf8(table.Date[row].view()) + "|" +
         (installed ? "I$#" : "U$#");
}

std::vector<std::string> SoftwareBodies(std::string_view agentId, const std::vector<std::string>& records,
                                        std::size_t perPost) {
  const std::string head = "ZLVGUID=" + platform::FormEncode(agentId) + "&DATA=";
  std::vector<std::string> bodies;
  std::string body;
  std::size_t inBody = 0;
  for (const std::string& record : records) {
    const std::string encoded = platform::FormEncode(record);
    // Sizes are compared after encoding, and a record is never split. The inBody test lets a
    // record too large for the limit go out alone instead of pushing an empty body. With perPost
    // 2, five short records give bodies of 2, 2 and 1; with 0 only the size counts.
    const bool full =
        inBody != 0 && ((perPost != 0 && inBody == perPost) || body.size() + encoded.size() > kMaxSoftwareBody);
    if (full) {
      bodies.push_back(std::move(body));
      inBody = 0;
    }
    if (inBody == 0) body = head;
    body += encoded;
    ++inBody;
  }
  if (inBody != 0) bodies.push_back(std::move(body));
  return bodies;
}

std::vector<std::string> SoftwareChanges(const InstalledAppTable& scan, InstalledAppTable& saved) {
  std::vector<std::string> records;
  const auto scanCount = static_cast<std::size_t>(scan.Count);
  // With nothing saved, the whole scan is reported as installed and the saved table is left
  // untouched.
  if (saved.Count == 0) {
    for (std::size_t i = 0; i < scanCount; ++i) records.push_back(SoftwareRecord(scan, i, true));
    return records;
  }
  const auto savedBefore = static_cast<std::size_t>(saved.Count);
  // Old marks must go first, or a "Y" from an earlier scan would hide a removal.
  for (std::size_t j = 0; j < savedBefore; ++j) saved.Status[j].clear();
  for (std::size_t i = 0; i < scanCount; ++i) {
    bool found = false;
    // The count is read afresh, so rows appended during this scan are searched too and an
    // application listed twice in it is reported once.
    for (std::size_t j = 0; j < static_cast<std::size_t>(saved.Count); ++j) {
      if (!SameApplication(scan, i, saved, j)) continue;
      saved.Status[j] = u"Y";
      found = true;
      break;
    }
    if (found) continue;
    records.push_back(SoftwareRecord(scan, i, true));
    if (static_cast<std::size_t>(saved.Count) < kMaxInstalledApps) {
      const auto row = static_cast<std::size_t>(saved.Count);
      saved.Publisher[row] = scan.Publisher[i].view();
      saved.Name[row] = scan.Name[i].view();
      saved.Version[row] = scan.Version[i].view();
      saved.Date[row] = scan.Date[i].view();
      saved.Status[row] = u"Y";
      ++saved.Count;
    }
  }
  for (std::size_t j = 0; j < static_cast<std::size_t>(saved.Count); ++j) {
    if (saved.Status[j] == std::u16string_view(u"Y")) continue;
    records.push_back(SoftwareRecord(saved, j, false));
    saved.Status[j] = u"U";
  }
  return records;
}

bool SendInstalledApplication(const InstalledAppTable& scan, InstalledAppTable& saved, const ProxySettings& proxy) {
  TraceScope trace("SendInstalledApplication", TraceScope::Style::kSpacedColon);
  return Guarded("#107\tCode:%s", false, [&] {
    const Hostsettings host = *LiveHostsettings().Copy();
    // A console that is not set or not enabled counts as success, and the saved table is not
    // touched.
    if (host.ConsoleHost.size() <= 1 || !platform::EqualsNoCase(host.ConsoleHostEnable.view(), u"Yes")) return true;
    // An empty saved table means a full inventory, sent in posts of at most kRecordsPerPost
    // records; later changes are split by size alone.
    const bool first = saved.Count == 0;
    const std::vector<std::string> records = SoftwareChanges(scan, saved);
    if (records.empty()) {
      std::printf("No New Application insatalled...");
      return true;
    }
    const platform::HttpRequest request =
        FormPostRequest(ConsoleUrl(host.ConsoleHost.view(), kSoftwarePage), proxy, kShortReceiveTimeout);
    bool all = true;
    // A failed post does not stop the next one.
    for (const std::string& body :
         SoftwareBodies(ProductKeys().ZelvaneAgentID.view(), records, first ? kRecordsPerPost : 0)) {
      platform::HttpRequest post = request;
      post.body = body;
      std::string response;
      if (!SendFormPost(post, response)) {
        all = false;
        continue;
      }
      std::printf("Senbuffer:%s\n and Length is : %zu", body.c_str(), body.size());
    }
    return all;
  });
}

}  // namespace zlv
