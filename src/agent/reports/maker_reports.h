// The two reports to the maker's services (HTTPS form posts to the
// endpoints of the machine folder's servers.xml): the update check with its
// archive download, and the daily savings report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/accounting/day_analysis.h"
#include "agent/accounting/energy_counters.h"
#include "agent/reports/archive_unpack.h"
#include "common/proxy_settings.h"

namespace zlv {

// The build's product code for the maker's services.
inline constexpr std::string_view kProductCode = "ZLV-AGENT-LINUX";
// The reply that says there is no newer version.
inline constexpr std::string_view kNoUpdateAnswer = "Failure";
// The update's reply is handed on in pieces of at most this many bytes.
inline constexpr std::size_t kUpdateReadChunk = 500'000;

// SendEventToUpdte's results.
inline constexpr int kUpdateFailed = 0;
inline constexpr int kUpdateStored = 1;
inline constexpr int kUpdateNone = 2;
inline constexpr int kUpdateNotSent = 3;

// What the console's CheckForUpdates sends: the product name, its version,
// the product id and the patch id (each may be empty).
struct UpdateRequestFields {
  std::u16string productName;
  std::u16string productVersion;
  std::u16string productId;
  std::u16string patchId;
};

// The update request's body: with an empty product name, or one holding
// "Zelvane" (exact case), the product key's "ProductName" and "var14", the
// agent's version and the build's product code; otherwise the request's
// four fields. The agent id goes with either. Values percent-encoded.
std::string UpdateRequestBody(const UpdateRequestFields& request);

// Asks the update service at `endpoint`; the archive it answers with is
// stored at `archive` (replaced whole; nothing is left on failure).
// kUpdateStored, kUpdateNone ("Failure" answered, no file written),
// kUpdateNotSent (the post could not be sent; with a proxy a URL that cannot
// be used gives kUpdateFailed), or kUpdateFailed. An address that is not
// https is refused before anything is sent: kUpdateFailed and "Update address
// refused, https only: <address>". An answer longer than `maxBytes` (the
// bound of what the update may unpack, UpdateUnpackBound) is not read on: the
// download stops there, nothing is stored, "Update download refused: more
// than <maxBytes> bytes" is logged and the result is kUpdateFailed.
int SendEventToUpdte(const std::filesystem::path& archive, const ProxySettings& proxy, std::string_view endpoint,
                     const UpdateRequestFields& request, std::uint64_t maxBytes = kUpdateUnpackedBound);

// The four figures of a savings report.
struct SavingsReportFigures {
  double saved = 0;  // kWh, three decimals
  double percentage = 0;
  double co2 = 0;       // grams
  double consumed = 0;  // kWh, three decimals
};

// The figures from today's savings, the lifetime totals and today's
// processor energy (the counters plus ZLVSaving.txt). Pure.
SavingsReportFigures ComputeSavingsReport(const DaySavings& today, float lifetimeSaved, float lifetimeConsumed,
                                          const DayEnergy& dayEnergy);

// The savings body (values percent-encoded).
std::string SavingsReportBody(const SavingsReportFigures& figures, std::string_view timeStamp, std::string_view date,
                              std::u16string_view loginUser);

// Posts `figures` (with the time and date of now and CurrentUser) to the
// savings service of servers.xml. 1 when the post was delivered, else 0
// ("Failed to send to Power saving" when it was sent but not delivered;
// "Savings address refused, https only: <address>" for an address that is
// not https, which is never sent to).
int PostSavingsReport(const SavingsReportFigures& figures, const ProxySettings& proxy);

// Closes a finished day, computes today's figures and posts them to the
// savings service of servers.xml. 1 when the post was delivered, else 0
// ("Failed to send to Power saving" when it was not).
int SendPowerSavingsData(const ProxySettings& proxy);

}  // namespace zlv
