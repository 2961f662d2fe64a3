/*
 * Turns savings figures, machine details and power events into reply documents. Each builder lists
 * its children in order, has DataReply make the document, and hands the text over only once it is
 * complete, so an exception midway leaves the caller's string alone. The monitor message must also
 * fit a fixed length, so it is built, measured, shortened and built again until it does.
 */
#include "agent/requests/savings_replies.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "agent/base/status_replies.h"
#include "common/log.h"
#include "common/machine_sources.h"

namespace zlv {
namespace {

constexpr const char* kWriterCatch = "#44\tCode:%s";
constexpr float kGramsPerKg = 1000.0f;

std::u16string Kwh(float value) { return platform::FormatC16("%.03f kWh", static_cast<double>(value)); }

// Units a text takes in the serialised document.
std::size_t EscapedUnits(char16_t c) {
  // Lengths must be compared as the document spends them: "A&B" is three units in the field but
  // seven once serialised.
  switch (c) {
    case u'&':
      return 5;  // &amp;
    case u'<':
    case u'>':
      return 4;  // &lt; &gt;
    default:
      return 1;
  }
}

std::size_t EscapedSize(std::u16string_view text) {
  std::size_t size = 0;
  for (char16_t c : text) size += EscapedUnits(c);
  return size;
}

// `text` without its last characters worth at least `units` serialised
// units; a surrogate pair goes whole.
std::u16string CutEscaped(std::u16string_view text, std::size_t units) {
  // Works backwards and stops once enough is removed, so it may take more than asked: cutting 2
  // units from "a&b" drops "b" (1) and "&" (5) and leaves "a".
  std::size_t end = text.size();
  std::size_t removed = 0;
  while (end > 0 && removed < units) {
    removed += EscapedUnits(text[--end]);
    // The high half goes uncounted, so the cut can only err towards removing more.
    if (end > 0 && text[end] >= 0xDC00 && text[end] <= 0xDFFF) --end;
  }
  return std::u16string(text.substr(0, end));
}

std::optional<std::u16string> MonitorMessage(const MonitorEvent& event) {
  // The envelope of a reply to nobody: no request, so no AgentID either.
  ConsoleRequest none;
  none.MessageId = kMonitorMessageId;
  const std::vector<ReplyChild> children{
      {"ZLVGUID", event.ZLVGUID.str()},     {"PowerEvent", event.PowerEvent.str()},
      {"HostName", event.HostName.str()},   {"IP", event.IP.str()},
      {"LoginUser", event.LoginUser.str()}, {"TimeStamp", event.TimeStamp.str()},
  };
  return DataReply(none, children, true);
}

}  // namespace

std::u16string Co2Text(float grams) {
  // The unit is chosen before rounding: 1500 gives "1.50 kg", while 999.996 still prints as
  // "1000.00 grams".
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
    // Zero means success; otherwise `host` stays empty and the reply still goes out.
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
    // Shortening works on a copy, as the caller's event is const; `texts` points into it, so each
    // cut shows in the next build.
    MonitorEvent fitted = event;
    std::array<platform::WideField<256>*, 6> texts{&fitted.ZLVGUID, &fitted.PowerEvent, &fitted.HostName,
                                                   &fitted.IP,      &fitted.LoginUser,  &fitted.TimeStamp};
    for (;;) {
      auto text = MonitorMessage(fitted);
      if (!text) return;
      // Strictly less keeps a unit for the terminator: 499 units pass, 500 give an excess of 1.
      if (text->size() < kMonitorMessageUnits) {
        message = std::move(*text);
        return;
      }
      // Take what is too much from the longest text, down to the next
      // longest at first, so that long names share the cut.
      const std::size_t excess = text->size() - (kMonitorMessageUnits - 1);
      // Measured anew on each pass, since the previous cut may have changed which text is longest.
      std::array<std::size_t, 6> sizes{};
      for (std::size_t i = 0; i < texts.size(); ++i) sizes[i] = EscapedSize(texts[i]->view());
      const std::size_t longest = static_cast<std::size_t>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
      std::size_t next = 0;
      std::size_t ties = 0;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] == sizes[longest]) ++ties;
        else next = std::max(next, sizes[i]);
      }
      // A single longest text drops at most to the next length; tied texts share the excess,
      // rounded up, one text per pass. With lengths 200 and 150 and an excess of 120, the first
      // pass cuts 50, leaving two at 150 and an excess of 70; the next cuts 35 from one, the last
      // 35 from the other. The cut is at least 1 while any text remains, so the loop ends.
      const std::size_t cut = ties > 1 ? (excess + ties - 1) / ties : std::min(excess, sizes[longest] - next);
      if (sizes[longest] == 0) return;  // cannot happen: the frame alone is far shorter
      *texts[longest] = CutEscaped(texts[longest]->view(), cut);
    }
  });
}

}  // namespace zlv
