/*
 * Reads and writes the snooze settings and parses wake-up target requests. One rule table serves
 * both directions for the snooze record, so a position means the same field in file, request and
 * reply. The live record is refreshed by parsing into a copy and swapping that in whole, while
 * wake-up targets go into the caller's record. Both parsers report through their outcome whether
 * the read finished.
 */
#include "agent/settings/snooze_settings.h"

#include "agent/base/status_replies.h"
#include "common/log.h"
#include "common/xmlutils.h"

namespace zlv {
namespace {

constexpr const char* kReaderCatch = "#35\tCode:%s";

// Rule i reads child i, so this order is the file format: moving an entry would load existing
// files into the wrong fields. The switches must stay first, because kSwitches splits the table by
// index.
const std::array<FieldRule<SnoozePwrSettings>, 5> kSnoozeRules{
    TextField<&SnoozePwrSettings::SnoozeForIdlePwrAction>("SnoozeForIdlePwrAction"),
    TextField<&SnoozePwrSettings::SnoozeForSchedulerPwrAction>("SnoozeForSchedulerPwrAction"),
    IntField<&SnoozePwrSettings::SnoozeNotifiTimeoutForIdlePwrAction>("SnoozeNotifiTimeoutForIdlePwrAction"),
    IntField<&SnoozePwrSettings::SnoozeNotifiTimeoutForSchedulerPwrAction>("SnoozeNotifiTimeoutForSchedulerPwrAction"),
    IntField<&SnoozePwrSettings::SnoozeTimeout>("SnoozeTimeout"),
};
constexpr std::size_t kSwitches = 2;

}  // namespace

const SettingsFileLayout kSnoozeSettingsFile{
    .relativePath = "conf\\SnoozeSettings.xml",
    .root = "SnoozePwrSettings",
    .loadMessage = "failed to load SnoozeXml",
    .readerCatch = kReaderCatch,
};

ReadOutcome XMLPwrSnoozeParseSettings(std::u16string_view requestText, std::u16string& reply,
                                      SnoozePwrSettings& record, int mode, const ConsoleRequest& request) {
  TraceScope trace("XMLPwrSnoozeParseSettings");
  // The numbers are held aside until the whole record has been read.
  SnoozePwrSettings numbers;
  const ReadOutcome outcome = ReadSettingsNodes(
      kSnoozeSettingsFile, requestText, mode, reply, request, [&](std::size_t i, std::u16string_view text) {
        // Children 0 and 1 go straight into the record, 2 to 4 into the copy held aside, and later
        // ones are ignored. After a failed read the record may thus hold new switches beside its
        // old numbers.
        if (i < kSwitches) {
          kSnoozeRules[i].read(record, text);
        } else if (i < kSnoozeRules.size()) {
          kSnoozeRules[i].read(numbers, text);
        }
      });
  if (outcome == ReadOutcome::kRead) {
    record.SnoozeNotifiTimeoutForIdlePwrAction = numbers.SnoozeNotifiTimeoutForIdlePwrAction;
    record.SnoozeNotifiTimeoutForSchedulerPwrAction = numbers.SnoozeNotifiTimeoutForSchedulerPwrAction;
    record.SnoozeTimeout = numbers.SnoozeTimeout;
  }
  return outcome;
}

bool SnoozeSettingsComplete(const SnoozePwrSettings& record) {
  // "No" and "Yes" pass, while an empty or one-letter switch fails.
  return record.SnoozeForIdlePwrAction.size() >= 2 && record.SnoozeForSchedulerPwrAction.size() >= 2;
}

bool CreatePwrSnoozeSettXml(const SnoozePwrSettings& record, int mode, std::u16string& output,
                            const ConsoleRequest& request) {
  TraceScope trace("CreatePwrSnoozeSettXml");
  return WriteSettings<SnoozePwrSettings>(kSnoozeSettingsFile, kSnoozeRules, record, mode, output, request,
                                          SnoozeSettingsComplete(record));
}

ReadOutcome XMLWakeUPMonitorParse(std::u16string_view requestText, std::u16string& reply,
                                  WakeUPCtrlsettings& record, int, const ConsoleRequest& request) {
  TraceScope trace("XMLWakeUPMonitorParse");
  return Guarded(kReaderCatch, ReadOutcome::kException, [&] {
    auto doc = CreateDom();
    if (!doc) return ReadOutcome::kNoDocument;
    // Only ever a request: the targets are never stored.
    if (const auto failed =
            LoadSettingsDocument(*doc, requestText, kModeRequest, {}, "failed to load WakeUpXml", reply, request))
      return *failed;
    const auto fields = SelectNodes(*doc, "//details/*");
    const auto targets = fields ? SelectNodes(*doc, "//WakeAddress/*") : std::nullopt;
    if (!fields || !targets) {
      LogError("ErrorNo:123\tCode:%s", "Error while calling selectNodes ");
      return MismatchReply(reply, request);
    }
    // A list the record cannot hold is refused whole rather than cut.
    if (targets->size() > kMaxWakeTargets) return MismatchReply(reply, request);

    // The last child is the target list, never a field.
    for (std::size_t i = 0; i + 1 < fields->size(); ++i) {
      if (XmlFault(XmlFaultSwitches().getItem)) {
        ZLV_HRCALL_FAILED("get_item: ", "pNodes->get_item(i, &pNode)");
        return ReadOutcome::kStepFailed;
      }
      const std::u16string text = NodeText16((*fields)[i].node());
      if (i == 0) record.Multi_Broad_Cast = text;
      if (i == 1) record.UDPPortNumber = text;
      if (i == 2) record.StatusUpdate = text;
    }
    for (std::size_t i = 0; i < targets->size(); ++i) {
      if (XmlFault(XmlFaultSwitches().getItem)) {
        ZLV_HRCALL_FAILED("get_item: ", "pNodes->get_item(i, &pNode)");
        return ReadOutcome::kStepFailed;
      }
      record.WakeAddress[i] = NodeText16((*targets)[i].node());
      // The count moves with each stored target, so it matches the filled slots even after a
      // failure midway: stopping at i = 3 leaves 3, for slots 0 to 2.
      record.WakeAddressCount = static_cast<std::int32_t>(i + 1);
    }
    CreateSuccessXml(reply, 0, request);
    return ReadOutcome::kRead;
  });
}

// ---------------------------------------------------------------------------
// The live settings and the requests

LiveRecord<SnoozePwrSettings>& LiveSnoozeSettings() {
  static LiveRecord<SnoozePwrSettings> record;
  return record;
}

WakeUpHooks& TheWakeUpHooks() {
  static WakeUpHooks hooks;
  return hooks;
}

void ResetSnoozeSettings() {
  LiveSnoozeSettings().Clear();
  TheWakeUpHooks() = WakeUpHooks{};
}

void ReadSnoozeSettingsBack() {
  // Starting from the live values lets a failed read keep them, since the copy is swapped in
  // whatever the outcome.
  auto record = LiveSnoozeSettings().Copy();
  std::u16string unused;
  XMLPwrSnoozeParseSettings(u"", unused, *record, kModeFile, ConsoleRequest{});
  LiveSnoozeSettings().Replace(std::move(record));
}

void LoadSnoozeSettings() {
  // Clearing first means an unreadable file leaves cleared values, not those of an earlier load.
  LiveSnoozeSettings().Clear();
  ReadSnoozeSettingsBack();
}

}  // namespace zlv
