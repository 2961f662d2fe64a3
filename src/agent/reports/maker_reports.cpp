/*
 * Builds and sends two form posts, one asking for an update archive and one reporting energy
 * savings. SendEventToUpdte posts the text from UpdateRequestBody and streams the answer through a
 * sink into a file replacement; flags set on the way decide its result. SendPowerSavingsData
 * refreshes the day's figures, ComputeSavingsReport turns them into numbers without any I/O, and
 * PostSavingsReport stamps and sends them. Both bodies take the agent id from ProductKeys.
 */
#include "agent/reports/maker_reports.h"

#include <cmath>
#include <cstdlib>

#include "agent/accounting/day_close.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/machine/machine_identity.h"
#include "agent/reports/report_post.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/file_replace.h"
#include "platform/outside_servers.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv {
namespace {

using platform::FormEncode;
using platform::Utf16ToUtf8;

// The product key's values are read into buffers of 255 units and a terminator.
constexpr std::size_t kProductValueBytes = 256 * 2;

// A registry text value, read a second time when the first read fails;
// empty when it cannot be read.
std::u16string ProductValue(std::string_view name) {
  platform::RegKey key;
  // Only the read below is repeated; a key that cannot be opened gives an empty text at once.
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kRead, key) !=
      platform::kErrorSuccess)
    return {};
  std::u16string text;
  for (int attempt = 0; attempt < 2; ++attempt)
    if (platform::RegQueryString(key, name, text, kProductValueBytes) == platform::kErrorSuccess) return text;
  return {};
}

// A figure as it reads back from "%.03f".
float ThreeDecimals(float value) {
  return static_cast<float>(std::strtod(platform::FormatC("%.03f", static_cast<double>(value)).c_str(), nullptr));
}

// The maker's services are reached over TLS only: an address of another
// scheme is refused before anything is sent.
bool IsHttpsAddress(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // The size must exceed the scheme's, so a bare scheme with no host after it is refused too.
  return url.size() > kScheme.size() && platform::EqualsNoCase(url.substr(0, kScheme.size()), kScheme);
}

}  // namespace

std::string UpdateRequestBody(const UpdateRequestFields& request) {
  const ProductKeyValues keys = ProductKeys();
  const std::string agentId(keys.ZelvaneAgentID.view());
  const bool ownProduct = request.productName.empty() || request.productName.find(u"Zelvane") != std::u16string::npos;
  if (ownProduct) {
    // Each value is encoded on its own, so an "&" or "=" inside one cannot start a new field.
    return "PRODUCT_NAME=" + FormEncode(Utf16ToUtf8(ProductValue("ProductName"))) +
           "&PRODUCT_VERSION=" + FormEncode(keys.ProductVersion.view()) + "&AGENT_ID=" + FormEncode(agentId) +
           "&PRODUCT_ID=" + FormEncode(kProductCode) + "&PATCH_ID=" + FormEncode(Utf16ToUtf8(ProductValue("var14")));
  }
  return "PRODUCT_NAME=" + FormEncode(Utf16ToUtf8(request.productName)) +
         "&PRODUCT_VERSION=" + FormEncode(Utf16ToUtf8(request.productVersion)) + "&AGENT_ID=" + FormEncode(agentId) +
         "&PRODUCT_ID=" + FormEncode(Utf16ToUtf8(request.productId)) +
         "&PATCH_ID=" + FormEncode(Utf16ToUtf8(request.patchId));
}

int SendEventToUpdte(const std::filesystem::path& archive, const ProxySettings& proxy, std::string_view endpoint,
                     const UpdateRequestFields& fields, std::uint64_t maxBytes) {
  TraceScope trace("SendEventToUpdte", TraceScope::Style::kSpacedColon);
  return Guarded("#107\tCode:%s", kUpdateFailed, [&] {
    // An empty endpoint is not refused here: it goes on to the send, whose error code then picks
    // the result.
    if (!endpoint.empty() && !IsHttpsAddress(endpoint)) {
      LogError("Update address refused, https only: %s", std::string(endpoint).c_str());
      return kUpdateFailed;
    }
    platform::HttpRequest request = FormPostRequest(std::string(endpoint), proxy, kLongReceiveTimeout);
    request.body = UpdateRequestBody(fields);
    const bool viaProxy = !request.proxy.empty();

    // The replacement callback can only answer keep or drop, so the reason for a drop is carried
    // out in these variables and read after it ends.
    long error = platform::kErrorSuccess;
    long status = 0;
    bool noUpdate = false;
    bool writeFailed = false;
    bool tooLong = false;
    std::uint64_t bytes = 0;
    // The download goes to a temporary file beside the archive and replaces
    // it only when whole: a failed transfer or write leaves no partial archive.
    const platform::ReplaceResult replaced =
        platform::ReplaceFileStreamed(archive, [&](const platform::ReplaceWriter& write) {
          std::string head;  // the first bytes, held until the "Failure" answer is ruled out
          bool decided = false;
          // The count never passes maxBytes, so the subtraction cannot wrap. With a bound of 10
          // and 8 bytes written, a piece of 3 is refused whole (3 > 2), while a piece of 2 still
          // fits.
          const auto put = [&](std::string_view piece) {
            // What could never be unpacked is not downloaded either: the
            // transfer stops at the bound, not when the disk is full.
            if (piece.size() > maxBytes - bytes) {
              LogError("Update download refused: more than %llu bytes", static_cast<unsigned long long>(maxBytes));
              tooLong = true;
              return false;
            }
            while (!piece.empty()) {
              // A piece of 1,200,000 bytes is written as 500,000, 500,000 and 200,000; the count
              // grows only after a write succeeds.
              const std::string_view chunk = piece.substr(0, kUpdateReadChunk);
              if (!write(chunk)) {
                LogError("ErrorN0:337\tCode:%d", errno);
                writeFailed = true;
                return false;
              }
              bytes += chunk.size();
              piece.remove_prefix(chunk.size());
            }
            return true;
          };
          // The answer may arrive split anywhere: "Fai" is held back, and "lure" completes the
          // seven characters that settle the question. From then on pieces go straight to put, the
          // held bytes having gone first.
          request.responseSink = [&](std::string_view piece) {
            if (decided) return put(piece);
            head.append(piece);
            if (head.size() < kNoUpdateAnswer.size()) return true;
            decided = true;
            if (std::string_view(head).substr(0, kNoUpdateAnswer.size()) == kNoUpdateAnswer) {
              noUpdate = true;
              return false;
            }
            return put(head);
          };
          platform::HttpResponse response;
          error = platform::SendHttpRequest(request, response);
          status = response.status;
          if (noUpdate || writeFailed || tooLong || error != platform::kErrorSuccess) return false;
          // An answer shorter than seven bytes never settles the question in the sink, so its held
          // bytes are written here, once the transfer has ended.
          if (!decided) {
            if (head == kNoUpdateAnswer) noUpdate = true;
            if (noUpdate || !put(head)) return false;
          }
          // An error page of the service is not an archive.
          return status >= 200 && status < 300 && bytes > 0;
        });
    // The flags are tested before the error code, so a transfer the sink stopped on purpose is not
    // reported as kUpdateNotSent, whatever code the send gave.
    if (noUpdate) return kUpdateNone;
    if (replaced.ok()) return kUpdateStored;
    if (writeFailed || tooLong) return kUpdateFailed;
    if (error == platform::kErrorHttpInvalidUrl) return viaProxy ? kUpdateFailed : kUpdateNotSent;
    if (error != platform::kErrorSuccess) return kUpdateNotSent;
    return kUpdateFailed;
  });
}

SavingsReportFigures ComputeSavingsReport(const DaySavings& todayIn, float lifetimeSaved, float lifetimeConsumed,
                                          const DayEnergy& dayEnergy) {
  DaySavings today = todayIn;
  const float s = today.SavedKWh;
  const float b = today.BaselineKWh;
  // Clears a day whose baseline lies below a saving that is itself not positive: saved -1 with
  // baseline -2 becomes all zeros, while saved -2 with baseline -1 stays as it is.
  if (s <= 0 && b <= 0 && b < s) {
    today.SavedKWh = 0;
    today.Co2Grams = 0;
    today.SavedPercent = 0;
    today.BaselineKWh = 0;
  }
  SavingsReportFigures figures;
  // A negative lifetime total switches the report to today's figures alone, passed on without the
  // rounding below.
  if (lifetimeSaved < 0 || lifetimeConsumed < 0) {
    figures.saved = today.SavedKWh;
    figures.percentage = today.SavedPercent;
    figures.co2 = today.Co2Grams;
    figures.consumed = today.BaselineKWh;
    return figures;
  }
  const float dc = dayEnergy.consumed;
  const float ds = dayEnergy.saved;
  float consumed = 0;
  float saved = 0;
  if (dc > 0) {
    // With off-baseline 1, processor energy 2 consumed and 0.5 saved, 0.5 saved today and lifetime
    // totals of 7 consumed and 4 saved, consumed is (1 + 2 + 0.5 - 0.5) + 7 = 10 and saved is 4 +
    // 0.5 + 0.5 = 5.
    consumed = (today.OffBaselineKWh + dc + ds - today.SavedKWh) + lifetimeConsumed;
    saved = lifetimeSaved + today.SavedKWh + ds;
  } else {
    consumed = today.BaselineKWh - today.SavedKWh;
    saved = today.SavedKWh;
  }
  // Rounding comes before the percentage, so that the share is worked out from the same
  // three-decimal figures the report prints.
  const float y = ThreeDecimals(saved);
  const float x = ThreeDecimals(consumed);
  // Both must be positive, which also keeps the divisor above zero. Saved 5 and consumed 10 give
  // 500 / 15, sent as "33.33".
  if (y > 0 && x > 0) {
    figures.percentage = static_cast<double>(y) * 100.0 / (static_cast<double>(y) + x);
    figures.saved = y;
  } else {
    figures.percentage = 0;
    figures.saved = 0;
  }
  figures.consumed = x < 0 ? 0 : x;
  figures.co2 = static_cast<double>(y) * kCo2GramsPerKWh;
  return figures;
}

std::string SavingsReportBody(const SavingsReportFigures& f, std::string_view timeStamp, std::string_view date,
                              std::u16string_view loginUser) {
  const ProductKeyValues keys = ProductKeys();
  return "ZLVCustomerId=" + FormEncode(keys.CustomerID.view()) + "&PRODUCTID=" + FormEncode(kProductCode) +
         "&ZLVOrderNo=" + FormEncode(keys.Orderno.view()) + "&EmailID=" + FormEncode(keys.EmailID.view()) +
         "&ZLVGUID=" + FormEncode(keys.ZelvaneAgentID.view()) + "&LoginUser=" + FormEncode(Utf16ToUtf8(loginUser)) +
         "&TimeStamp=" + FormEncode(timeStamp) + "&Date=" + FormEncode(date) +
         "&PowerSaved=" + FormEncode(platform::FormatC("%.03f", f.saved)) +
         "&Percentage=" + FormEncode(platform::FormatC("%3.02f", f.percentage)) +
         "&Co2=" + FormEncode(platform::FormatC("%.02f", f.co2)) +
         "&PowerConsumed=" + FormEncode(platform::FormatC("%.03f", f.consumed));
}

int PostSavingsReport(const SavingsReportFigures& figures, const ProxySettings& proxy) {
  // The clock is read once, so the date and the time stamp cannot fall on different sides of
  // midnight.
  const platform::LocalTime now = AgentClock().Now();
  const std::string date = platform::FormatC("%04d-%02d-%02d", now.year, now.month, now.day);
  if (CurrentUserName().empty()) {
    platform::WideField<256> name;
    Findusername(name);
  }
  const std::string url = platform::ReadOutsideServers().savingsUrl;
  if (url.empty()) return 0;  // no service configured: nothing can be opened
  if (!IsHttpsAddress(url)) {
    LogError("Savings address refused, https only: %s", url.c_str());
    return 0;
  }
  platform::HttpRequest request = FormPostRequest(url, proxy, kShortReceiveTimeout);
  request.body = SavingsReportBody(figures, ReportTimeStamp(now), date, CurrentUserName());
  std::string response;
  // Delivery is judged by the transport alone, so an answer with an error status still leads to 1.
  if (!SendFormPost(request, response)) {
    LogError("Failed to send to Power saving");
    return 0;
  }
  return 1;
}

int SendPowerSavingsData(const ProxySettings& proxy) {
  TraceScope trace("SendPowerSavingsData", TraceScope::Style::kSpacedColon);
  return Guarded("#107\tCode:%s", 0, [&] {
    // This must run before the reads below, which pick up the day's figures and totals it brings
    // up to date.
    GettingEstimatedPowerInformation(0);
    const DaySavings today = TodaysSaving();
    const PersistedTotals totals = CurrentPersistedTotals();
    return PostSavingsReport(
        ComputeSavingsReport(today, totals.LifetimeSaved, totals.LifetimeConsumed, TodaysProcessorEnergy()), proxy);
  });
}

}  // namespace zlv
