/*
 * Reads and writes one power scheme through shared settings-file helpers, which are driven by a
 * table of 21 field rules. The table's order is the children's order, and a parallel table says
 * which of them are numbers. A read sends texts straight to the caller's record but parks numbers
 * until it has succeeded. The scheme's name forms the file path, so it must pass the name check
 * before a file is read or saved.
 */
#include "agent/settings/scheme_files.h"

#include <array>

#include "common/install_path.h"
#include "common/log.h"

namespace zlv {
namespace {

constexpr std::size_t kSchemeChildren = 21;

using P = Powersettings;
// A rule's index is the child's position in the document, so inserting or moving one shifts those
// after it, and kIsNumber must follow.
const std::array<FieldRule<P>, kSchemeChildren> kSchemeRules{
    TextField<&P::PowerScheme>("PowerScheme"),
    TextField<&P::CPUSpeed>("CPUSpeed"),
    TextField<&P::Screensaver>("Screensaver"),
    IntField<&P::LockScreentime>("LockScreentime"),
    IntField<&P::Wbrightvalue>("Wbrightvalue"),
    IntField<&P::Ibrightvalue>("Ibrightvalue"),
    IntField<&P::Dimtime>("Dimtime"),
    IntField<&P::Monitortime>("Monitortime"),
    IntField<&P::StandBytime>("StandBytime"),
    IntField<&P::Hibernatetime>("Hibernatetime"),
    IntField<&P::HardDiskTimeOut>("HardDiskTimeOut"),
    IntField<&P::Logofftime>("Logofftime"),
    IntField<&P::Shutdowntime>("Shutdowntime"),
    TextField<&P::Shutdownflag>("Shutdownflag"),
    TextField<&P::DownloadsFlag>("DownloadsFlag"),
    TextField<&P::PPasswordprotected>("PPasswordprotected"),
    TextField<&P::Appsensorname>("Appsensorname"),
    TextField<&P::RunScriptBeforePowerOff>("RunScriptBeforePowerOff"),
    IntField<&P::IdleCPULoad>("IdleCPULoad"),
    TextField<&P::IdleCPULoadFlag>("IdleCPULoadFlag"),
    TextField<&P::TrackingPrinterFlag>("TrackingPrinterFlag"),
};

// True at 3 to 12 and at 18, matching the IntField rows above; a wrong entry would send a number
// past the holding record.
constexpr std::array<bool, kSchemeChildren> kIsNumber = {
    false, false, false, true, true, true, true, true, true, true, true,
    true,  true,  false, false, false, false, false, true, false, false};

// The eleven numbers, moved together once a read is complete.
constexpr std::array<std::int32_t P::*, 11> kNumbers = {
    &P::LockScreentime, &P::Wbrightvalue,    &P::Ibrightvalue, &P::Dimtime,      &P::Monitortime, &P::StandBytime,
    &P::Hibernatetime,  &P::HardDiskTimeOut, &P::Logofftime,   &P::Shutdowntime, &P::IdleCPULoad};

// Does no checking of the name itself; `Office` becomes `conf\schemes\Office.xml`.
std::string SchemeRelativePath(std::u16string_view name) {
  return "conf\\schemes\\" + platform::Utf16ToUtf8(name) + ".xml";
}

// The layout is given a pointer into `relativePath`, so the callers keep that string in a local
// for as long as they use the layout.
SettingsFileLayout SchemeFileLayout(const std::string& relativePath) {
  return {.relativePath = relativePath.c_str(),
          .root = "Powersettings",
          .loadMessage = "failed to load SchemeXml",
          .readerCatch = "#35\tCode:%s"};
}

}  // namespace

std::optional<std::filesystem::path> SchemeFilePath(std::u16string_view name, NameUse use) {
  if (!IsAcceptedSettingsName(name, use)) return std::nullopt;
  return InstallFile(SchemeRelativePath(name));
}

ReadOutcome xmlparsesettings(std::u16string_view requestText, std::u16string& reply, Powersettings& record, int mode,
                             std::u16string_view name, const ConsoleRequest& request) {
  TraceScope trace("xmlparsesettings");
  if (mode != kModeRequest && !IsAcceptedSettingsName(name, NameUse::kRead)) {
    // A refused name is answered as a scheme without a file.
    LogError("ErrorNo:123\tCode:%s", "failed to load SchemeXml");
    return MismatchReply(reply, request);
  }
  const std::string path = SchemeRelativePath(name);
  const SettingsFileLayout layout = SchemeFileLayout(path);
  Powersettings held;  // numbers wait here until the read is complete
  const ReadOutcome outcome =
      ReadSettingsNodes(layout, requestText, mode, reply, request, [&](std::size_t i, std::u16string_view text) {
        // Children past the twenty-first are ignored, which also keeps the index inside both
        // tables.
        if (i >= kSchemeChildren) return;
        // Child 7 with text `15` goes to `held.Monitortime`; child 0 goes straight into `record`,
        // where it stays even if a later step fails.
        kSchemeRules[i].read(kIsNumber[i] ? held : record, text);
      });
  // A failed read drops `held`, leaving the record's earlier numbers in place.
  if (outcome == ReadOutcome::kRead)
    for (auto member : kNumbers) record.*member = held.*member;
  return outcome;
}

bool SchemeComplete(const Powersettings& record) {
  return !record.PowerScheme.empty() && record.CPUSpeed.size() >= 2;
}

bool CreatePowerSchemeXml(const Powersettings& record, int mode, std::u16string& output,
                          const ConsoleRequest& request) {
  TraceScope trace("CreatePowerSchemeXml");
  const std::string path = SchemeRelativePath(record.PowerScheme.view());
  const SettingsFileLayout layout = SchemeFileLayout(path);
  // An empty name already fails at SchemeComplete, before the name check is run.
  const bool save =
      SchemeComplete(record) && IsAcceptedSettingsName(record.PowerScheme.view(), NameUse::kWrite);
  return WriteSettings<Powersettings>(layout, kSchemeRules, record, mode, output, request, save);
}

}  // namespace zlv
