#include "agent/settings/power_cal_settings.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "agent/base/core_state.h"
#include "agent/machine/machine_identity.h"
#include "common/install_path.h"
#include "platform/registry.h"

namespace zlv {
namespace {

const SettingsFileLayout kAutoFileLayout{
    .relativePath = kAutoPowerCalFile.data(),
    .root = "PowerCalSettings",
    .loadMessage = "failed to load PowerCalXml",
    .readerCatch = "#36\tCode:%s",
};
const SettingsFileLayout kManualFileLayout{
    .relativePath = kManualPowerCalFile.data(),
    .root = "PowerCalSettings",
    .loadMessage = "failed to load PowerCalXml",
    .readerCatch = "#36\tCode:%s",
};

// The monitor size and the powers are written with two decimals; the widths
// 2 and 3 never pad, as the shortest text ("0.00") is already longer.
template <float PowerCalSettings::*Member>
constexpr FieldRule<PowerCalSettings> SizeFigure(const char* element) {
  return {element, [](PowerCalSettings& r, std::u16string_view t) { r.*Member = ReadPowerFigure(t); },
          [](const PowerCalSettings& r) { return platform::FormatC16("%02.02f", static_cast<double>(r.*Member)); }};
}

template <float PowerCalSettings::*Member>
constexpr FieldRule<PowerCalSettings> PowerFigure(const char* element) {
  return {element, [](PowerCalSettings& r, std::u16string_view t) { r.*Member = ReadPowerFigure(t); },
          [](const PowerCalSettings& r) { return platform::FormatC16("%03.02f", static_cast<double>(r.*Member)); }};
}

// The identity is taken only into a field that is still empty: the agent
// finds it on the machine, a console request cannot replace it.
template <auto Member>
constexpr FieldRule<PowerCalSettings> IdentityField(const char* element) {
  return {element,
          [](PowerCalSettings& r, std::u16string_view t) {
            if ((r.*Member).empty()) r.*Member = t;
          },
          [](const PowerCalSettings& r) { return (r.*Member).str(); }};
}

const std::array<FieldRule<PowerCalSettings>, 13> kPowerCalRules{
    TextField<&PowerCalSettings::ManualSetFlag>("ManualSetFlag"),
    TextField<&PowerCalSettings::MonitorType>("MonitorType"),
    SizeFigure<&PowerCalSettings::MonitorSize>("MonitorSize"),
    PowerFigure<&PowerCalSettings::MonitorONPower>("MonitorONPower"),
    PowerFigure<&PowerCalSettings::MonitorOFFPower>("MonitorOFFPower"),
    PowerFigure<&PowerCalSettings::CPUMaxPower>("CPUMaxPower"),
    PowerFigure<&PowerCalSettings::CPUIdlePower>("CPUIdlePower"),
    PowerFigure<&PowerCalSettings::CPUStandbyPower>("CPUStandbyPower"),
    PowerFigure<&PowerCalSettings::CPUOffPower>("CPUOffPower"),
    IdentityField<&PowerCalSettings::System_Type>("System_Type"),
    IdentityField<&PowerCalSettings::Processor_Type>("Processor_Type"),
    IdentityField<&PowerCalSettings::System_Manufacturer>("System_Manufacturer"),
    IdentityField<&PowerCalSettings::System_Model>("System_Model"),
};

bool IsCSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The processor's name as the registry holds it; the read is tried a second
// time when the first fails. nullopt when both fail.
std::optional<std::u16string> ReadProcessorName() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::RegKey key;
    if (platform::RegOpenKey(platform::Hive::kLocalMachine, kProcessorKey, platform::RegAccess::kRead, key) !=
        platform::kErrorSuccess)
      continue;
    std::u16string name;
    if (platform::RegQueryString(key, kProcessorNameValue, name, kProcessorNameBytes) == platform::kErrorSuccess)
      return name;
  }
  return std::nullopt;
}

// The automatic file is written with ManualSetFlag "No". The manual file
// receives the same record with "Yes" only while it does not exist: once
// there, it may hold figures a user entered, and those are never replaced.
void WriteDerivedFigures(PowerCalSettings record) {
  std::u16string unused;
  record.ManualSetFlag = u"No";
  CreatePowerconsumtionXml(record, unused, kModeFile, ConsoleRequest{});
  std::error_code ec;
  if (std::filesystem::exists(InstallFile(kManualPowerCalFile), ec)) return;
  record.ManualSetFlag = u"Yes";
  CreatePowerconsumtionXml(record, unused, kModeFile, ConsoleRequest{});
}

}  // namespace

bool ManualFiguresChosen(std::u16string_view flag) { return platform::EqualsNoCase(flag, u"YES"); }

bool HoldsManualFigures(const PowerCalSettings& record) { return ManualFiguresChosen(record.ManualSetFlag.view()); }

bool CpuFiguresComplete(const PowerCalSettings& record) {
  return record.CPUMaxPower != 0.0f && record.CPUIdlePower != 0.0f && record.CPUStandbyPower != 0.0f &&
         record.CPUOffPower != 0.0f;
}

float ReadPowerFigure(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  const std::size_t start = i;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == u'.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0f;
  // An exponent counts only when at least one digit follows its sign.
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == u'+' || text[j] == u'-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  const double value = platform::ParseDouble(text.substr(start, i - start));
  if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
    return 0.0f;
  return static_cast<float>(value);
}

ReadOutcome XmlPowerParse(std::u16string_view requestText, std::u16string& reply, PowerCalSettings& record,
                          std::int32_t manualFlag, int mode, const ConsoleRequest& request) {
  const SettingsFileLayout& layout = manualFlag == 0 ? kAutoFileLayout : kManualFileLayout;
  return ReadSettings<PowerCalSettings>(layout, kPowerCalRules, requestText, reply, record, mode, request);
}

bool CreatePowerconsumtionXml(const PowerCalSettings& record, std::u16string& output, int mode,
                              const ConsoleRequest& request) {
  const SettingsFileLayout& layout = HoldsManualFigures(record) ? kManualFileLayout : kAutoFileLayout;
  return WriteSettings<PowerCalSettings>(layout, kPowerCalRules, record, mode, output, request);
}

LiveRecord<PowerCalSettings>& LivePowerCalSettings() {
  static LiveRecord<PowerCalSettings> record;
  return record;
}

void RefreshPowerCalSettings(bool hasBattery, const PowerFigureModel& model) {
  LivePowerCalSettings().Clear();
  auto record = std::make_unique<PowerCalSettings>();
  const std::int32_t powerCalcFlag = TheCoreState().PowerCalcFlag;
  std::u16string unused;
  XmlPowerParse(u"", unused, *record, powerCalcFlag, kModeFile, ConsoleRequest{});

  const MachineDetails& machine = TheMachineDetails();
  const bool sameMachine = !record->Processor_Type.empty() &&
                           platform::EqualsNoCase(record->System_Manufacturer.view(), machine.Manufacturer.view()) &&
                           platform::EqualsNoCase(record->System_Model.view(), machine.Model.view());
  // A user's figures stay as entered, a 0 among them and another machine's
  // identity included: the processor table never replaces what someone typed in.
  if ((sameMachine && CpuFiguresComplete(*record)) || powerCalcFlag != 0) {
    LivePowerCalSettings().Replace(std::move(record));
    return;
  }
  // Figures that do not fit this machine: its identity, then the figures of
  // its processor family.
  if (!sameMachine) {
    if (auto name = ReadProcessorName()) record->Processor_Type = *name;
    record->System_Manufacturer = machine.Manufacturer.view();
    record->System_Model = machine.Model.view();
  }
  model(*record, hasBattery ? 1 : 0);
  WriteDerivedFigures(*record);
  LivePowerCalSettings().Replace(std::move(record));
}

}  // namespace zlv
