/*
 * Fetches settings documents from the console with a form post and cuts them out of the reply.
 * Both senders take the same path: check that the console is enabled, stamp the time, refresh the
 * identity, build the body, post it through Pull, then hand the reply to the matching parser.
 * Failure at one of these steps gives 0 and leaves the caller's output as it was. The parsers work
 * on the reply's text alone and keep no state.
 */
#include "agent/reports/console_pulls.h"

#include "agent/base/agent_events.h"
#include "agent/reports/report_post.h"
#include "common/host_settings.h"
#include "common/log.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The part of a reply that a pull looks at (a work text of 50,000 units).
constexpr std::size_t kReplyUnits = 50'000;

// A text over the limit loses its end and still counts as found; substr copies a shorter one
// whole.
std::u16string Cut(std::u16string_view text) { return std::u16string(text.substr(0, kPulledDocumentUnits)); }

// The reply of a form post to the console page; none when the console is
// not enabled or the post was not delivered.
std::optional<std::u16string> Pull(std::string_view page, const ProxySettings& proxy, std::string body) {
  // One copy serves the enable check, the URL and the host name, so a settings change during the
  // pull cannot mix old and new values.
  const Hostsettings host = *LiveHostsettings().Copy();
  if (!platform::EqualsNoCase(host.ConsoleHostEnable.view(), u"Yes")) return std::nullopt;
  platform::HttpRequest request =
      FormPostRequest(ConsoleUrl(host.ConsoleHost.view(), page), proxy, kLongReceiveTimeout);
  request.body = std::move(body);
  std::string response;
  if (!SendFormPost(request, response, platform::Utf16ToUtf8(host.ConsoleHost.view()))) return std::nullopt;
  std::u16string text = platform::Utf8ToUtf16(response);
  // The cut also removes the reply's end, so the parsers then accept it only if the unit now last
  // happens to be "|".
  if (text.size() > kReplyUnits) text.resize(kReplyUnits);
  return text;
}

std::string PullBody(const ReportIdentity& id, const std::string& timeStamp) {
  using platform::FormEncode;
  return "ZLVGUID=" + FormEncode(id.agentId) + "&HostName=" + FormEncode(id.hostName) + "&IP=" + FormEncode(id.hostIp) +
         "&LoginUser=" + FormEncode(platform::Utf16ToUtf8(id.loginUser)) + "&TimeStamp=" + FormEncode(timeStamp);
}

}  // namespace

std::optional<std::u16string> SchedulerDocumentOfReply(std::u16string_view reply) {
  static constexpr std::u16string_view kMarker = u"kzorScheduler#";
  const std::size_t at = reply.find(kMarker);
  if (at == std::u16string_view::npos || reply.empty() || reply.back() != u'|') return std::nullopt;
  const std::size_t from = at + kMarker.size();
  if (from > reply.size() - 1) return std::nullopt;
  // The length leaves out the final "|". For "kzorScheduler#AB|", from is 14 and the size 17, so
  // 17 - 1 - 14 = 2 units, "AB", are taken. With nothing between marker and "|" the document is
  // empty but still returned.
  return Cut(reply.substr(from, reply.size() - 1 - from));
}

std::optional<PulledScheme> SchemeDocumentsOfReply(std::u16string_view reply) {
  static constexpr std::u16string_view kScheme = u"kzorScheme:";
  static constexpr std::u16string_view kPolicy = u"|kzorPolicy:";
  const std::size_t scheme = reply.find(kScheme);
  if (scheme == std::u16string_view::npos) return std::nullopt;
  const std::size_t policy = reply.find(kPolicy);
  if (policy == std::u16string_view::npos || reply.back() != u'|') return std::nullopt;
  const std::size_t schemeFrom = scheme + kScheme.size();
  const std::size_t policyFrom = policy + kPolicy.size();
  // Both searches start at the reply's beginning, so a policy marker standing before the scheme's
  // text is refused here; otherwise policy - schemeFrom would wrap around. In
  // "kzorScheme:A|kzorPolicy:B|", schemeFrom is 11, policy 12 and policyFrom 24, giving "A" and
  // "B".
  if (policy < schemeFrom || policyFrom > reply.size() - 1) return std::nullopt;
  return PulledScheme{Cut(reply.substr(schemeFrom, policy - schemeFrom)),
                      Cut(reply.substr(policyFrom, reply.size() - 1 - policyFrom))};
}

int SendEventToGetSchedulerDetails(const ProxySettings& proxy, std::u16string& document) {
  TraceScope trace("SendEventToGetSchedulerDetails", TraceScope::Style::kSpacedColon);
  return Guarded("#&107\tCode:%s", 0, [&] {
    // Checked ahead of the identity refresh, so a disabled console costs no refresh.
    if (!platform::EqualsNoCase(LiveHostsettings().Copy()->ConsoleHostEnable.view(), u"Yes")) return 0;
    const std::string timeStamp = ReportTimeStamp(AgentClock().Now());
    const ReportIdentity id = RefreshReportIdentity(AddressRule::kPull);
    const auto reply = Pull(kSchedulerPage, proxy, PullBody(id, timeStamp));
    if (!reply) return 0;
    auto found = SchedulerDocumentOfReply(*reply);
    if (!found) return 0;
    document = std::move(*found);
    return 1;
  });
}

int SendEventToGetPowerSchemeDetails(std::u16string_view schemeName, const ProxySettings& proxy,
                                     PulledScheme& documents) {
  TraceScope trace("SendEventToGetPowerSchemeDetails", TraceScope::Style::kSpacedColon);
  return Guarded("#&107\tCode:%s", 0, [&] {
    if (!platform::EqualsNoCase(LiveHostsettings().Copy()->ConsoleHostEnable.view(), u"Yes")) return 0;
    const std::string timeStamp = ReportTimeStamp(AgentClock().Now());
    const ReportIdentity id = RefreshReportIdentity(AddressRule::kPull);
    const std::string body =
        PullBody(id, timeStamp) + "&SchemeName=" + platform::FormEncode(platform::Utf16ToUtf8(schemeName));
    const auto reply = Pull(kSchemePage, proxy, body);
    if (!reply) return 0;
    auto found = SchemeDocumentsOfReply(*reply);
    if (!found) return 0;
    documents = std::move(*found);
    return 1;
  });
}

}  // namespace zlv
