/*
 * Builds the XML texts of the savings reply, the discovery reply and the monitor message. The two
 * replies format their figures into name and value children and pass them to DataReply; the
 * monitor message answers no request, so its nodes are added one by one. Each writer assigns its
 * output string only once a whole text exists, so a build that yields none leaves the caller's
 * string as it was.
 */
#include "agent/core/savings_replies.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "agent/core/status_replies.h"
#include "common/log.h"
#include "common/machine_sources.h"

namespace zlv {
namespace {

constexpr const char* kWriterCatch = "#44\tCode:%s";
constexpr float kGramsPerKg = 1000.0f;

std::u16string Kwh(float value) { return platform::FormatC16("%.03f kWh", static_cast<double>(value)); }

// Builds the message at whatever length its fields give; nullopt means the document or its details
// node could not be made. CreateMonitorXml does the measuring and shortening.
std::optional<std::u16string> MonitorMessage(const MonitorEvent& event) {
  auto doc = CreateDom();
  if (!doc) return std::nullopt;
  // The envelope of a reply to nobody: no request, so no AgentID either.
  ConsoleRequest none;
  none.MessageId = kMonitorMessageId;
  XmlNode details = BeginDataReply(*doc, none);
  if (!details) return std::nullopt;
  AddTextElementNewline(details, "ZLVGUID", event.ZLVGUID.view());
  AddTextElementNewline(details, "PowerEvent", event.PowerEvent.view());
  AddTextElementNewline(details, "HostName", event.HostName.view());
  AddTextElementNewline(details, "IP", event.IP.view());
  AddTextElementNewline(details, "LoginUser", event.LoginUser.view());
  AddTextElementNewline(details, "TimeStamp", event.TimeStamp.view());
  AddWhiteSpaceToNode(details, kWsIndent1);
  return FinishDataReply(*doc, details);
}

}  // namespace

// The unit is chosen before rounding: 1500 gives "1.50 kg", while 999.996 is still below the limit
// and prints as "1000.00 grams".
std::u16string Co2Text(float grams) {
  if (grams >= kGramsPerKg) return platform::FormatC16("%.02f kg", static_cast<double>(grams / kGramsPerKg));
  return platform::FormatC16("%.02f grams", static_cast<double>(grams));
}

void ZelvanePowerSaveInformation(const SavingsTillDate& figures, std::u16string& reply,
                                 const ConsoleRequest& request) {
  TraceScope trace("ZelvanePowerSaveInformation");
  Guarded(kWriterCatch, [&] {
    const std::vector<ReplyChild> children{
        {"TillDate", figures.TillDate.str()},
        {"PowerSaved", Kwh(figures.Saved)},
        {"PowerInPercentage", platform::FormatC16("%3.02f %%", static_cast<double>(figures.Percent))},
        {"Co2", Co2Text(figures.Co2)},
        {"ActualPower", Kwh(figures.Consumed)},
    };
    if (auto text = DataReply(request, children, true)) reply = std::move(*text);
  });
}

void DiscoveryInformation(std::u16string& reply, const MachineDetails& machine, const ConsoleRequest& request,
                          const SavingsTillDate& figures) {
  TraceScope trace("DiscoveryInformation");
  Guarded(kWriterCatch, [&] {
    platform::WideField<256> host;
    std::string dns;
    // The host name stays empty when the DNS name cannot be read; the reply is still built.
    if (SystemFacts().DnsName(dns) == 0) host = platform::Utf8ToUtf16(dns);
    platform::WideField<256> user;
    Findusername(user);
    const std::vector<ReplyChild> children{
        {"HostName", host.str()},
        {"Vendor", machine.Manufacturer.str()},
        {"Model", machine.Model.str()},
        {"SerialNo", machine.BiosSerial.str()},
        {"OsName", machine.OsCaption.str()},
        {"LoginUserName", user.str()},
        {"PowerSaved", Kwh(figures.Saved)},
        {"PowerInPercentage", platform::FormatC16("%3.03f %%", static_cast<double>(figures.Percent))},
        {"ActualPower", Kwh(figures.Consumed)},
    };
    if (auto text = DataReply(request, children, true)) reply = std::move(*text);
  });
}

void CreateMonitorXml(const MonitorEvent& event, std::u16string& message) {
  TraceScope trace("CreateMonitorXml");
  Guarded(kWriterCatch, [&] {
    MonitorEvent fitted = event;
    // These point into the copy, so shortening a text through them changes what the next
    // MonitorMessage call builds, and the caller's event stays whole.
    std::array<platform::WideField<256>*, 6> texts{&fitted.ZLVGUID, &fitted.PowerEvent, &fitted.HostName,
                                                   &fitted.IP,      &fitted.LoginUser,  &fitted.TimeStamp};
    for (;;) {
      auto text = MonitorMessage(fitted);
      if (!text) return;
      // The limit itself is already too long: a text of exactly kMonitorMessageUnits has an excess
      // of 1.
      if (text->size() < kMonitorMessageUnits) {
        message = std::move(*text);
        return;
      }
      // Shorten the longest text by what is too much (escaped characters
      // count more than one unit, so measure again).
      const std::size_t excess = text->size() - (kMonitorMessageUnits - 1);
      // Among equally long texts the first in `texts` is taken.
      auto* longest = *std::max_element(texts.begin(), texts.end(),
                                        [](const auto* a, const auto* b) { return a->size() < b->size(); });
      const std::u16string_view view = longest->view();
      if (view.empty()) return;  // cannot happen: the frame alone is far shorter
      // The cut is capped at the text's own length, so the subtraction cannot wrap: 10 units with
      // an excess of 30 become empty, and the next pass shortens another text. At least one unit
      // goes per pass, which ends the loop. The new text is a separate string because `view` looks
      // into the field about to be overwritten.
      const std::u16string shorter(view.substr(0, view.size() - std::min(excess, view.size())));
      *longest = shorter;
    }
  });
}

}  // namespace zlv
