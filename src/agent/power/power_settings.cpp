/*
 * Changes the active Windows power scheme through a PowerSettingsStore and keeps the machine's own
 * values in a text file, so that they can be put back later. Every operation on the scheme follows
 * one path under one lock: find the platform generation, load the store, read the active scheme,
 * change it, set it active again (a save skips this), release the store. Before Vista the changes
 * are made in working copies held in memory; from Vista on they are written value by value under
 * the scheme's GUID. A save has to come before the first apply, because apply and the two timeout
 * routines do nothing while the defaults file is missing. The screen saver switch shares none of
 * this: it goes to the console user's program and the power manager.
 */
#include "agent/power/power_settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "agent/base/agent_events.h"
#include "agent/base/machine_power.h"
#include "agent/base/os_version.h"
#include "agent/power/link_wire.h"
#include "agent/power/session_sender.h"
#include "common/install_path.h"
#include "common/log.h"
#include "platform/errors.h"
#include "platform/file_replace.h"
#include "platform/text.h"

namespace zlv {
namespace {

// Timeouts are kept in the file in whole minutes.
constexpr std::uint32_t kSecondsPerMinute = 60;

// One operation at a time: they share the store and the older generation's
// working copies.
std::mutex& OperationLock() {
  // The mutex is not recursive. SetActScheme and ChangeActiveScheme both hold it to their end, so
  // neither may be called from inside the other or from a callback passed to ChangeActiveScheme.
  static std::mutex mutex;
  return mutex;
}

// The platform kind: before Vista (false) or Vista and later (true). A
// failed version read leaves the major version 0: the older path.
bool VistaOrLater() {
  // Asked anew for each operation and not cached, so a replaced OsVersion hook takes effect at the
  // next call.
  platform::OsVersionInfo version;
  version.majorVersion = 0;
  const auto& read = ThePowerSettingsHooks().OsVersion;
  if (!read || !read(version)) {
    LogError("ErrorNo:78\tCode:%d", static_cast<int>(platform::kErrorInvalidParameter));
    // Cleared again because a read that reports failure may already have written part of the
    // structure.
    version.majorVersion = 0;
  }
  return IsVistaOrLater(version.majorVersion);
}

// Only ProcessorStatesFor needs this answer. productType is preset so that the comparison has a
// defined value even with no hook installed.
bool ClientWindows() {
  platform::OsVersionInfo version;
  version.productType = 0;
  const auto& read = ThePowerSettingsHooks().OsVersion;
  if (read) read(version);
  return version.productType == kWorkstationProductType;
}

// The caller owns the store. A null result has already been logged here, so callers just return;
// the error is preset so that a missing hook also logs a meaningful code.
std::unique_ptr<platform::PowerSettingsStore> LoadStore() {
  std::uint32_t error = platform::kPowerErrorModuleNotFound;
  const auto& load = ThePowerSettingsHooks().LoadStore;
  std::unique_ptr<platform::PowerSettingsStore> store = load ? load(error) : nullptr;
  if (!store) LogError("ErrorN0:2\tCode:%d", static_cast<int>(error));
  return store;
}

// Called explicitly at the end of an operation because a failed release is to be logged; the store
// object itself is destroyed later by its unique_ptr.
void ReleaseStore(platform::PowerSettingsStore& store) {
  if (!store.Release()) LogError("ErrorN0:21\tCode:%d", static_cast<int>(store.LastError()));
}

// One signed decimal per line. A value above the signed range is written as a negative number and
// comes back unchanged through the casts of the restore: 4294967295 is written as -1 and read back
// as 4294967295.
std::string Lines(const std::vector<std::uint32_t>& values) {
  std::string text;
  for (const std::uint32_t v : values) text += platform::FormatC("%d\n", static_cast<int>(v));
  return text;
}

// No result is returned to the save. If no file exists afterwards, MachineDefaultsSaved notices it
// at the next apply, which then leaves the settings alone.
void WriteDefaults(const std::string& text) {
  // A file that cannot be written is passed over silently, as a save always was.
  platform::ReplaceFileWhole(MachineDefaultsPath(), text, 0644);
}

// Whether the machine's own values are saved. The machine's settings are
// changed only while they are: a change made without the copy would be read
// by the next start's save as the machine's own, and the machine's values
// would be lost for good. A save that failed is tried again at the next start.
// Its line is written once per run: every apply asks, and without the copy
// every apply would repeat it.
std::atomic<bool> gMissingDefaultsLogged{false};

// The test is that the file can be opened for reading; its lines are looked at only by the
// restore.
bool MachineDefaultsSaved() {
  std::FILE* file = std::fopen(MachineDefaultsPath().c_str(), "r");
  if (!file) {
    // exchange returns the earlier value, so exactly one caller sees false and writes the line,
    // even if two threads get here together.
    if (!gMissingDefaultsLogged.exchange(true))
      LogInfo("MachineDefaultsettings not saved: the power settings are left as they are");
    return false;
  }
  std::fclose(file);
  return true;
}

// The value of line `n` (1-based) when the file holds it.
std::optional<std::int32_t> Line(const std::optional<std::vector<std::int32_t>>& lines, std::size_t n) {
  // n must be at least 1, since n - 1 is the index. A missing file and a file that is too short
  // give the same empty answer, so the restore needs no separate check for either.
  if (!lines || lines->size() < n) return std::nullopt;
  return (*lines)[n - 1];
}

// ---------------------------------------------------------------------------
// The older generation

struct OlderCopies {
  // The older interface takes a scheme as a whole, so everything read is kept here, changed in
  // place and handed back by SetOlderActive. readOk only ever goes from true to false; a new
  // attempt starts from a fresh object.
  std::uint32_t index = 0;
  platform::GlobalPowerPolicy global;
  platform::PowerPolicy policy;
  bool readOk = true;
};

// getcurrentpowerpolices and readmyscheme with their failure numbers.
void ReadOlderCopies(platform::PowerSettingsStore& store, OlderCopies& c, const char* currentFailure,
                     const char* schemeFailure) {
  // c.index must be set before this call. The first read fills the global policy and the policy in
  // force, then ReadPwrScheme overwrites the latter with the stored scheme of that index, so the
  // order matters. Both reads are tried even if the first fails, and each logs its own number.
  if (!store.GetCurrentPowerPolicies(c.global, c.policy)) {
    LogError(currentFailure, static_cast<int>(store.LastError()));
    c.readOk = false;
  }
  if (!store.ReadPwrScheme(c.index, c.policy)) {
    LogError(schemeFailure, static_cast<int>(store.LastError()));
    c.readOk = false;
  }
}

// Changes to the working copies reach the machine only here. The whole policy is passed, so fields
// that were not touched go back as they were read.
void SetOlderActive(platform::PowerSettingsStore& store, const OlderCopies& c) {
  if (!store.SetActivePwrScheme(c.index, c.global, c.policy))
    LogError("ErrorNo:93\tCode:%d", static_cast<int>(store.LastError()));
}

// What SelectCpuSpeed does with the throttle policy: set it from the scheme, append it to the save
// text, or set it from the saved value.
enum class CpuOperation { kApply, kSave, kRestore };

// SelectCpuSpeed: the older processor policy.
void SelectCpuSpeed(const Powersettings& scheme, OlderCopies& c, platform::PowerSettingsStore& store,
                    CpuOperation operation, std::uint8_t restoreValue, std::string* saveText) {
  TraceScope trace("SelectCpuSpeed");
  Guarded("#126\tCode:%s", [&] {
    platform::ProcessorPowerPolicy processor;
    if (!store.ReadProcessorPwrScheme(c.index, processor))
      LogError("ErrorNo:91\tCode:%d", static_cast<int>(store.LastError()));
    std::optional<std::uint8_t> value;
    switch (operation) {
      case CpuOperation::kSave:
        if (saveText) *saveText += platform::FormatC("%d\n", static_cast<int>(c.policy.ThrottlePolicyAc));
        return;
      case CpuOperation::kApply:
        value = ThrottlePolicyFor(scheme.CPUSpeed.view());
        break;
      case CpuOperation::kRestore:
        value = restoreValue;
        break;
    }
    // Empty when CPUSpeed is none of the three known names; the policies then keep their throttle
    // values.
    if (value) {
      // The throttle policy lives in two places. The copy in c.policy takes effect when the caller
      // sets the scheme active, while the processor policy is written to the store just below.
      c.policy.ThrottlePolicyAc = *value;
      c.policy.ThrottlePolicyDc = *value;
      processor.DynamicThrottleAc = *value;
      processor.DynamicThrottleDc = *value;
      processor.Revision = 1;
    }
    if (!store.WriteProcessorPwrScheme(c.index, processor))
      LogError("ErrorNo:92\tCode:%d", static_cast<int>(store.LastError()));
  });
}

// The processor policy applies when not on Windows 2000 and the machine
// throttles its processor below 100 percent.
bool ProcessorPolicyApplies(std::int32_t windows2000Mode) {
  // Any nonzero mode counts as Windows 2000 and skips the capability query.
  if (windows2000Mode != 0) return false;
  platform::SystemPowerCapabilities capabilities{};
  // Preset to 0 so that a query that fills nothing in reads as a processor that cannot be
  // throttled.
  capabilities.ProcessorThrottle = 0;
  ZLVPowercapbilities(capabilities);
  return capabilities.ProcessorThrottle == 1 && capabilities.ProcessorMinThrottle != 100;
}

// The active scheme index and the working copies; a save that cannot read
// them tries again, up to kSaveReadAttempts reads (each failure logged).
void ReadOlderForMode(platform::PowerSettingsStore& store, OlderCopies& c, int mode) {
  // Only a save repeats its reads, because its result is kept as the machine's own values; the
  // other modes read once and go on.
  const int attempts = mode == kSchemeSave ? kSaveReadAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt starts with fresh copies, so nothing half read remains and readOk is true
    // again.
    c = OlderCopies{};
    if (!store.GetActivePwrScheme(c.index)) {
      LogError("ErrorNo:88\tCode:%d", static_cast<int>(store.LastError()));
      c.readOk = false;
    }
    ReadOlderCopies(store, c, "ErrorNo:89\tCode:%d", "ErrorNo:90\tCode:%d");
    if (c.readOk) return;
  }
}

void OlderSetActScheme(const Powersettings& scheme, std::int32_t windows2000Mode, int mode,
                       platform::PowerSettingsStore& store, OlderCopies& c) {
  // A reference into c, so the changes made here are what the caller passes to SetOlderActive.
  platform::PowerPolicy& p = c.policy;
  std::string saveText;
  std::optional<std::uint8_t> restorePolicy;
  if (mode == kSchemeSave) {
    // The order has to match the fields array of the restore below. It differs from the newer
    // generation's file, which has stand-by before hibernate. Division drops part minutes: 90
    // seconds are saved as 1 and restored as 60.
    saveText = Lines({p.VideoTimeoutAc / kSecondsPerMinute, p.VideoTimeoutDc / kSecondsPerMinute,
                      p.DozeS4TimeoutAc / kSecondsPerMinute, p.DozeS4TimeoutDc / kSecondsPerMinute,
                      p.IdleTimeoutAc / kSecondsPerMinute, p.IdleTimeoutDc / kSecondsPerMinute,
                      p.SpindownTimeoutAc / kSecondsPerMinute, p.SpindownTimeoutDc / kSecondsPerMinute});
  } else if (mode == kSchemeApply) {
    // A timeout of 0 means never: Windows itself no longer turns the monitor off, hibernates or
    // stands by on idle. Only the disk keeps a timeout, in minutes in the scheme: 20 becomes 1200
    // seconds.
    p.VideoTimeoutAc = p.VideoTimeoutDc = 0;
    p.DozeS4TimeoutAc = p.DozeS4TimeoutDc = 0;
    p.IdleTimeoutAc = p.IdleTimeoutDc = 0;
    p.SpindownTimeoutAc = p.SpindownTimeoutDc = static_cast<std::uint32_t>(scheme.HardDiskTimeOut) * kSecondsPerMinute;
  } else if (mode == kSchemeRestore) {
    const auto lines = ReadMachineDefaults(MachineDefaultsPath());
    // Line n of the file belongs to fields[n - 1]. A line that is not there leaves its field as it
    // was read.
    std::uint32_t* fields[] = {&p.VideoTimeoutAc,  &p.VideoTimeoutDc,    &p.DozeS4TimeoutAc,  &p.DozeS4TimeoutDc,
                               &p.IdleTimeoutAc,   &p.IdleTimeoutDc,     &p.SpindownTimeoutAc, &p.SpindownTimeoutDc};
    for (std::size_t n = 1; n <= 8; ++n)
      if (const auto v = Line(lines, n)) *fields[n - 1] = static_cast<std::uint32_t>(*v) * kSecondsPerMinute;
    // The ninth line exists only if the processor policy applied at the time of the save; without
    // it the throttle policy is left alone.
    if (const auto v = Line(lines, 9)) restorePolicy = static_cast<std::uint8_t>(*v);
  }

  const bool processorPolicy = ProcessorPolicyApplies(windows2000Mode);
  if (processorPolicy) {
    if (mode == kSchemeSave) SelectCpuSpeed(scheme, c, store, CpuOperation::kSave, 0, &saveText);
    if (mode == kSchemeApply) SelectCpuSpeed(scheme, c, store, CpuOperation::kApply, 0, nullptr);
    if (mode == kSchemeRestore && restorePolicy)
      SelectCpuSpeed(scheme, c, store, CpuOperation::kRestore, *restorePolicy, nullptr);
  }
  if (mode != kSchemeSave) return;
  // Without this check the preset values of a failed read would be stored as the machine's own.
  // With no file written, later applies are held back and the next save can try again.
  if (!c.readOk) {
    LogError("MachineDefaultsettings not saved: the power settings could not be read");
    return;
  }
  WriteDefaults(saveText);
}

// ---------------------------------------------------------------------------
// The newer generation

struct Setting {
  // Describes one line of the newer generation's file. Save and restore both go by the position in
  // the table below, so reordering it changes the meaning of files already written.
  std::string_view subgroup;
  std::string_view setting;
  bool ac;
  bool timeout;  // seconds, kept in minutes in the file
};

// The twelve lines of the file, in order.
constexpr Setting kDefaultLines[] = {
    {platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, true, true},
    {platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, false, true},
    {platform::kGuidSleepSubgroup, platform::kGuidStandbyTimeout, true, true},
    {platform::kGuidSleepSubgroup, platform::kGuidStandbyTimeout, false, true},
    {platform::kGuidSleepSubgroup, platform::kGuidHibernateTimeout, true, true},
    {platform::kGuidSleepSubgroup, platform::kGuidHibernateTimeout, false, true},
    {platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, true, true},
    {platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, false, true},
    {platform::kGuidProcessorSubgroup, platform::kGuidThrottleMaximum, true, false},
    {platform::kGuidProcessorSubgroup, platform::kGuidThrottleMinimum, true, false},
    {platform::kGuidProcessorSubgroup, platform::kGuidThrottleMaximum, false, false},
    {platform::kGuidProcessorSubgroup, platform::kGuidThrottleMinimum, false, false},
};

// ok is only ever set to false here, so one flag collects the outcome of a whole pass; the caller
// sets it to true beforehand. The store's functions return 0 on success.
std::uint32_t Read(platform::PowerSettingsStore& store, const std::string& scheme, std::string_view subgroup,
                   std::string_view setting, bool ac, bool& ok) {
  std::uint32_t value = 0;
  const std::uint32_t result = ac ? store.PowerReadACValueIndex(scheme, subgroup, setting, value)
                                  : store.PowerReadDCValueIndex(scheme, subgroup, setting, value);
  if (result != 0) ok = false;
  return value;
}

// Sets the mains and the battery value of one setting. The change takes effect once the scheme is
// set active again.
void Write(platform::PowerSettingsStore& store, const std::string& scheme, std::string_view subgroup,
           std::string_view setting, std::uint32_t ac, std::uint32_t dc) {
  // The results are not examined: a value that did not take stays as it was.
  store.PowerWriteACValueIndex(scheme, subgroup, setting, ac);
  store.PowerWriteDCValueIndex(scheme, subgroup, setting, dc);
}

void NewerSetActScheme(const Powersettings& scheme, int mode, platform::PowerSettingsStore& store,
                       const std::string& guid) {
  if (mode == kSchemeSave) {
    // The values as read, in the order of the file; a read that fails is
    // logged and the whole reading tried again.
    std::vector<std::uint32_t> read;
    // Starts false so that the loop is entered, and stays false if no attempt succeeds, which the
    // check after the loop relies on.
    bool ok = false;
    for (int attempt = 0; attempt < kSaveReadAttempts && !ok; ++attempt) {
      ok = true;
      // Each pass adds one value per table line. Values left from a failed pass would shift all
      // later lines, so the list is emptied first.
      read.clear();
      for (const Setting& s : kDefaultLines) read.push_back(Read(store, guid, s.subgroup, s.setting, s.ac, ok));
      if (!ok) LogError("ErrorNo:88\tCode:%d", static_cast<int>(store.LastError()));
    }
    if (!ok) {
      LogError("MachineDefaultsettings not saved: the power settings could not be read");
      return;
    }
    std::vector<std::uint32_t> values;
    // Only timeouts are turned into minutes; processor states are percentages and stay as read. So
    // 600 seconds become 10, while a maximum state of 100 stays 100.
    for (std::size_t i = 0; i < read.size(); ++i)
      values.push_back(kDefaultLines[i].timeout ? read[i] / kSecondsPerMinute : read[i]);
    WriteDefaults(Lines(values));
  } else if (mode == kSchemeApply) {
    const auto disk = static_cast<std::uint32_t>(scheme.HardDiskTimeOut) * kSecondsPerMinute;
    Write(store, guid, platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, 0, 0);
    Write(store, guid, platform::kGuidSleepSubgroup, platform::kGuidStandbyTimeout, 0, 0);
    Write(store, guid, platform::kGuidSleepSubgroup, platform::kGuidHibernateTimeout, 0, 0);
    // Wake timers are allowed on mains power (1) and not on battery (0).
    Write(store, guid, platform::kGuidSleepSubgroup, platform::kGuidAllowRtcWake, 1, 0);
    Write(store, guid, platform::kGuidDiskSubgroup, platform::kGuidDiskPowerdown, disk, disk);
    // An unknown CPUSpeed gives no states, and the processor settings are then not written at all.
    if (const auto states = ProcessorStatesFor(scheme.CPUSpeed.view(), ClientWindows())) {
      store.PowerWriteACValueIndex(guid, platform::kGuidProcessorSubgroup, platform::kGuidThrottleMaximum,
                                   states->maximum);
      store.PowerWriteACValueIndex(guid, platform::kGuidProcessorSubgroup, platform::kGuidThrottleMinimum,
                                   states->minimum);
      store.PowerWriteDCValueIndex(guid, platform::kGuidProcessorSubgroup, platform::kGuidThrottleMaximum,
                                   states->maximum);
      store.PowerWriteDCValueIndex(guid, platform::kGuidProcessorSubgroup, platform::kGuidThrottleMinimum,
                                   states->minimum);
    }
  } else if (mode == kSchemeRestore) {
    const auto lines = ReadMachineDefaults(MachineDefaultsPath());
    for (std::size_t n = 1; n <= std::size(kDefaultLines); ++n) {
      const auto v = Line(lines, n);
      // Line depends only on the number of lines, so once one is missing all later ones are too.
      // Settings without a line keep their present values.
      if (!v) break;
      const Setting& s = kDefaultLines[n - 1];
      // The reverse of the save: 10 minutes become 600 seconds, percentages are multiplied by 1.
      const auto value = static_cast<std::uint32_t>(*v) * (s.timeout ? kSecondsPerMinute : 1);
      if (s.ac)
        store.PowerWriteACValueIndex(guid, s.subgroup, s.setting, value);
      else
        store.PowerWriteDCValueIndex(guid, s.subgroup, s.setting, value);
    }
  }
}

// Windows applies changed values of the active scheme only when the scheme is set active again, so
// this must come after the writes even though the GUID is the same.
void SetNewerActive(platform::PowerSettingsStore& store, const std::string& guid) {
  if (store.PowerSetActiveScheme(guid) != 0) LogError("ErrorNo:93\tCode:%d", static_cast<int>(store.LastError()));
}

// The frame of Settinghibernatetime and MonitoroffSettingsAfterLogout: the
// store, the active scheme, the change, the scheme set active.
void ChangeActiveScheme(const std::function<void(platform::PowerPolicy&)>& older,
                        const std::function<void(platform::PowerSettingsStore&, const std::string&)>& newer) {
  // Held until the store is released, and so also while the callbacks run. Exactly one of the two
  // is called, depending on the generation.
  std::lock_guard lock(OperationLock());
  // Asked before the store is loaded, so a refused change does not touch the power settings at
  // all.
  if (!MachineDefaultsSaved()) return;
  const bool vista = VistaOrLater();
  auto store = LoadStore();
  if (!store) return;
  if (vista) {
    std::string guid;
    if (store->PowerGetActiveScheme(guid) != 0) LogError("ErrorNo:96\tCode:%d", static_cast<int>(store->LastError()));
    newer(*store, guid);
    SetNewerActive(*store, guid);
  } else {
    OlderCopies c;
    if (!store->GetActivePwrScheme(c.index)) LogError("ErrorNo:96\tCode:%d", static_cast<int>(store->LastError()));
    ReadOlderCopies(*store, c, "ErrorNo:97\tCode:%d", "ErrorNo:98\tCode:%d");
    // The callback only edits the policy in memory; the next call hands it to the machine. In the
    // newer branch the callback writes to the store itself.
    older(c.policy);
    SetOlderActive(*store, c);
  }
  ReleaseStore(*store);
}

// Used for the first construction and for every reset, so both give the same defaults.
PowerSettingsHooks DefaultHooks() {
  PowerSettingsHooks h;
  h.LoadStore = platform::LoadPowerSettingsStore;
  h.OsVersion = GetOsVersionInfo;
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts

std::optional<std::vector<std::int32_t>> ReadMachineDefaults(const std::string& path) {
  // A file that cannot be opened gives nullopt, an empty one an empty list; Line treats both as
  // having no value.
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return std::nullopt;
  std::vector<std::int32_t> values;
  // Each read takes at most kMachineDefaultsLineChars characters (a longer
  // line goes on in the next read): a long line gives several values.
  char buffer[kMachineDefaultsLineChars + 1];
  // The count is tested first, so nothing is read beyond the limit. A line without a leading
  // number gives 0 and still takes its place, which keeps the later lines at their numbers.
  while (values.size() < kMachineDefaultsMaxLines && std::fgets(buffer, sizeof buffer, file))
    values.push_back(static_cast<std::int32_t>(std::strtol(buffer, nullptr, 10)));
  std::fclose(file);
  return values;
}

// Names are compared without regard to case. Client and server Windows differ for Adaptive and
// Minimum only; any other name gives nothing, so the caller leaves the processor as it is.
std::optional<ProcessorStates> ProcessorStatesFor(std::u16string_view cpuSpeed, bool client) {
  if (platform::EqualsNoCase(cpuSpeed, u"Adaptive")) return client ? ProcessorStates{100, 5} : ProcessorStates{90, 0};
  if (platform::EqualsNoCase(cpuSpeed, u"Minimum")) return client ? ProcessorStates{70, 5} : ProcessorStates{50, 1};
  if (platform::EqualsNoCase(cpuSpeed, u"Maximum")) return ProcessorStates{100, 50};
  return std::nullopt;
}

// The older generation's counterpart of ProcessorStatesFor, with the same three names. In Windows'
// terms no throttling means the highest performance state and constant the lowest, hence Maximum
// maps to kThrottleNone and Minimum to kThrottleConstant.
std::optional<std::uint8_t> ThrottlePolicyFor(std::u16string_view cpuSpeed) {
  if (platform::EqualsNoCase(cpuSpeed, u"Adaptive")) return platform::kThrottleAdaptive;
  if (platform::EqualsNoCase(cpuSpeed, u"Minimum")) return platform::kThrottleConstant;
  if (platform::EqualsNoCase(cpuSpeed, u"Maximum")) return platform::kThrottleNone;
  return std::nullopt;
}

std::optional<std::uint32_t> HibernateAfterStandbySeconds(const Powersettings& scheme) {
  // Equal times give nothing as well: hibernate 30 with stand-by 30 sets no timeout.
  if (scheme.Hibernatetime == 0 || scheme.Hibernatetime <= scheme.StandBytime) return std::nullopt;
  // Widened before subtracting, and positive after the check above. Hibernate at 45 and stand-by
  // at 30 minutes leave 15 minutes, so 900 seconds are returned.
  const std::int64_t minutes = static_cast<std::int64_t>(scheme.Hibernatetime) - scheme.StandBytime;
  return static_cast<std::uint32_t>(minutes * kSecondsPerMinute);
}

// ---------------------------------------------------------------------------
// Surroundings

PowerSettingsHooks& ThePowerSettingsHooks() {
  // Operations read the hooks without a lock of their own, and a reset does not take
  // OperationLock, so replace hooks only while no operation runs.
  static PowerSettingsHooks hooks = DefaultHooks();
  return hooks;
}

void ResetPowerSettingsHooks() { ThePowerSettingsHooks() = DefaultHooks(); }

// Lets the line about the missing defaults file be logged once more; the file itself is not
// touched.
void ResetPowerSettingsState() { gMissingDefaultsLogged = false; }

std::string MachineDefaultsPath() { return InstallFile(kMachineDefaultsFile).string(); }

// ---------------------------------------------------------------------------
// Routines

void SetActScheme(const Powersettings& scheme, std::int32_t windows2000Mode, int mode) {
  // The scheme argument matters only for an apply: a save reads the store and a restore reads the
  // defaults file.
  TraceScope trace("SetActScheme");
  Guarded("#38\tCode:%s", [&] {
    std::lock_guard lock(OperationLock());
    // Only an apply is held back. A save is what creates the file, and a restore without one finds
    // no lines and changes no values.
    if (mode == kSchemeApply && !MachineDefaultsSaved()) return;
    const bool vista = VistaOrLater();
    auto store = LoadStore();
    if (!store) return;
    if (vista) {
      std::string guid;
      if (store->PowerGetActiveScheme(guid) != 0)
        LogError("ErrorNo:88\tCode:%d", static_cast<int>(store->LastError()));
      NewerSetActScheme(scheme, mode, *store, guid);
      // A save has only read, so there is nothing to put into force.
      if (mode != kSchemeSave) SetNewerActive(*store, guid);
    } else {
      OlderCopies c;
      ReadOlderForMode(*store, c, mode);
      OlderSetActScheme(scheme, windows2000Mode, mode, *store, c);
      if (mode != kSchemeSave) SetOlderActive(*store, c);
    }
    ReleaseStore(*store);
  });
}

void Settinghibernatetime(const Powersettings& scheme) {
  TraceScope trace("Settinghibernatetime");
  Guarded("#39\tCode:%s", [&] {
    // A hibernate time not above the stand-by time would have the machine
    // hibernate a negative time after entering stand-by: nothing is set then.
    const auto seconds = HibernateAfterStandbySeconds(scheme);
    // Leaves before the lock and the store are touched, so the timeouts already in force stay.
    if (!seconds) return;
    // One change in two forms, for the older and the newer generation. The callbacks run before
    // ChangeActiveScheme returns, so capturing the local value by reference is sound.
    ChangeActiveScheme(
        [&](platform::PowerPolicy& p) {
          // Windows' own idle stand-by stays off, as an apply leaves it; only the hibernate
          // timeout gets a value, the same on mains and battery.
          p.IdleTimeoutAc = p.IdleTimeoutDc = 0;
          p.DozeS4TimeoutAc = p.DozeS4TimeoutDc = *seconds;
        },
        [&](platform::PowerSettingsStore& store, const std::string& guid) {
          Write(store, guid, platform::kGuidSleepSubgroup, platform::kGuidStandbyTimeout, 0, 0);
          Write(store, guid, platform::kGuidSleepSubgroup, platform::kGuidHibernateTimeout, *seconds, *seconds);
        });
  });
}

void MonitoroffSettingsAfterLogout(std::uint32_t seconds) {
  TraceScope trace("MonitoroffSettingsAfterLogout");
  Guarded("#39\tCode:%s", [&] {
    // The value is already in seconds and is not multiplied, unlike the scheme's disk timeout.
    // Only the monitor timeout changes; 0 means the monitor is never turned off.
    ChangeActiveScheme([&](platform::PowerPolicy& p) { p.VideoTimeoutAc = p.VideoTimeoutDc = seconds; },
                       [&](platform::PowerSettingsStore& store, const std::string& guid) {
                         Write(store, guid, platform::kGuidVideoSubgroup, platform::kGuidVideoPowerdown, seconds,
                               seconds);
                       });
  });
}

void screensaver(const Powersettings& scheme) {
  TraceScope trace("screensaver");
  Guarded("#114\tCode:%s", [&] {
    bool active = false;
    int command = 0;
    // The setting works in reverse to what its name suggests: "yes" turns the screen saver off and
    // "no" turns it on.
    if (platform::EqualsNoCase(scheme.Screensaver.view(), u"yes")) {
      command = ScreenSaverOffCommand;
      active = false;
    } else if (platform::EqualsNoCase(scheme.Screensaver.view(), u"no")) {
      command = ScreenSaverOnCommand;
      active = true;
    } else {
      // Any other text, an empty one included, sends no command and leaves the screen saver as it
      // is.
      return;
    }
    // Sent once, whatever its answer.
    SendToUser(command, kSendToConsoleUser);
    // The switch is made here too, whether or not the session program took the command. The call
    // reports only success or failure, so a fixed code is logged.
    if (!AgentPowerManager().SetScreenSaverActive(active))
      LogError("ErrorNo:102\tCode:%d", static_cast<int>(platform::kPowerErrorGenFailure));
  });
}

}  // namespace zlv
