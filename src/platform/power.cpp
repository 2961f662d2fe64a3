/*
 * Emulates the machine's power functions with small text files and journal lines. Settings go
 * through a store object: the older calls read and rewrite policies.txt directly, while the newer
 * value writes gather in memory and reach settings.txt when a scheme is set active or the store is
 * released. Actions go through a manager object that takes a scripted suspend outcome, waits on
 * the given clock, posts power events, or ends the machine's programs on shutdown. Both share the
 * lock class and the key=value helpers, or the process-wide fault counters that tests set. A
 * change to a store file reads, edits and replaces it under one lock, so that changes by other
 * programs are kept.
 */
#include "platform/power.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/fault_switch.h"
#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/owned_files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/tasks.h"
#include "platform/text.h"

namespace platform {
namespace {

// The file names also name the locks: StoreLock adds ".lock", so this store is guarded by
// policies.txt.lock. The lock needs a file of its own because the data file is replaced whole on
// each write.
constexpr std::string_view kPoliciesFile = "policies.txt";
constexpr std::string_view kSettingsFile = "settings.txt";
constexpr std::string_view kScriptFile = "suspend-script";
// The machine's hibernation switch as the last "powercfg hibernate" left it:
// "on" or "off"; none before the first.
constexpr std::string_view kHibernationFile = "hibernation";
constexpr std::string_view kDesktopKey = "Control Panel\\Desktop";

std::filesystem::path PowerFolder() { return MachineFolder() / "power"; }

// One process-wide lock beside the flock: threads of one process share the
// descriptor table, and flock locks are per open file description.
std::mutex& StoreMutex() {
  static std::mutex mutex;
  return mutex;
}

// flock on <machine>/power/<name>.lock for the life of the object. The lock
// file is private to its owner (root), so no other user can hold it; a
// program that may not open it reads without it (every file here is
// replaced whole).
class StoreLock {
 public:
  // Takes the mutex first and the file lock second, following the order of the fields. When the
  // folder cannot be made, lock_ stays empty and only the threads of this process are kept apart.
  explicit StoreLock(std::string_view name) : guard_(StoreMutex()) {
    if (MakeOwnedFolder(PowerFolder())) lock_.emplace(PowerFolder() / (std::string(name) + ".lock"));
  }

 private:
  // Declared before lock_ so that it is destroyed after it: the file lock is given up while the
  // mutex is still held. The mutex is shared by all lock names and is not recursive, so code that
  // holds one StoreLock must not create a second, not even for a different file.
  std::lock_guard<std::mutex> guard_;
  std::optional<FileLock> lock_;
};

// The state that `line` switches hibernation to ("powercfg hibernate on",
// "powercfg /hibernate off", "powercfg -h on", in any case); none for any
// other command line.
std::optional<bool> HibernationSwitchOf(std::string_view line) {
  // Splits at white space, so extra blanks do not matter: "PowerCfg  /H  ON" becomes "powercfg",
  // "/h", "on" and gives true. Exactly three words are needed, and "powercfg.exe -h on" is not
  // matched.
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) {
    for (char& c : word) c = AsciiLower(c);
    words.push_back(word);
  }
  if (words.size() != 3 || words[0] != "powercfg") return std::nullopt;
  if (words[1] != "hibernate" && words[1] != "/hibernate" && words[1] != "-hibernate" && words[1] != "-h" &&
      words[1] != "/h")
    return std::nullopt;
  if (words[2] == "on") return true;
  if (words[2] == "off") return false;
  return std::nullopt;
}

using ValueMap = std::map<std::string, std::string>;

// A file that cannot be opened gives an empty map, which callers treat as a fresh machine. The
// first '=' divides a line, so "a=b=c" gives key "a" and value "b=c". Lines without '=' are
// skipped, and of two lines with the same key the later one wins.
ValueMap ReadMap(std::string_view name) {
  ValueMap values;
  std::ifstream in(PowerFolder() / std::string(name));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Writes the whole map as the new file content, so any key the caller did not read first is lost.
// Callers therefore hold the StoreLock from ReadMap until this returns. A key must contain no '='
// and neither part a line break, or ReadMap would divide the line elsewhere.
bool WriteMap(std::string_view name, const ValueMap& values) {
  std::string text;
  for (const auto& [key, value] : values) text += key + "=" + value + "\n";
  return MakeOwnedFolder(PowerFolder()) && ReplaceFileWhole(PowerFolder() / std::string(name), text, 0644).ok();
}

// Falls back when the key is missing, the text does not start with a digit, or the number does not
// fit 32 bits: "", "-5" and "4294967296" give the fallback. Digits followed by other text count up
// to that text, so "12x" gives 12.
std::uint32_t Number(const ValueMap& values, const std::string& key, std::uint32_t fallback) {
  const auto it = values.find(key);
  if (it == values.end()) return fallback;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  return ec == std::errc() ? value : fallback;
}

// ---------------------------------------------------------------------------
// The older generation: scheme <n> fields "scheme.<n>.<field>", the active
// index "active", processor policies "processor.<n>.<field>".

// A fresh machine's scheme: display off after 10/5 minutes, stand-by after
// 20/10, disks after 20/10, no hibernate, adaptive throttling.
constexpr PowerPolicy kFreshPolicy{600, 300, 1200, 600, 1200, 600, 0, 0, kThrottleAdaptive, kThrottleAdaptive};

// For example "scheme", 2 and "IdleTimeoutAc" give "scheme.2.IdleTimeoutAc". Reader and writer
// build their keys here, so a change of the format makes values already stored unreachable.
std::string Key(const char* prefix, std::uint32_t index, const char* field) {
  return FormatC("%s.%u.%s", prefix, index, field);
}

// Each field falls back on its own, so a scheme with only some fields stored gets the rest from
// kFreshPolicy. An index that was never stored is not an error: it reads as a complete fresh
// policy.
PowerPolicy PolicyOf(const ValueMap& v, std::uint32_t index) {
  PowerPolicy p;
  p.VideoTimeoutAc = Number(v, Key("scheme", index, "VideoTimeoutAc"), kFreshPolicy.VideoTimeoutAc);
  p.VideoTimeoutDc = Number(v, Key("scheme", index, "VideoTimeoutDc"), kFreshPolicy.VideoTimeoutDc);
  p.IdleTimeoutAc = Number(v, Key("scheme", index, "IdleTimeoutAc"), kFreshPolicy.IdleTimeoutAc);
  p.IdleTimeoutDc = Number(v, Key("scheme", index, "IdleTimeoutDc"), kFreshPolicy.IdleTimeoutDc);
  p.SpindownTimeoutAc = Number(v, Key("scheme", index, "SpindownTimeoutAc"), kFreshPolicy.SpindownTimeoutAc);
  p.SpindownTimeoutDc = Number(v, Key("scheme", index, "SpindownTimeoutDc"), kFreshPolicy.SpindownTimeoutDc);
  p.DozeS4TimeoutAc = Number(v, Key("scheme", index, "DozeS4TimeoutAc"), kFreshPolicy.DozeS4TimeoutAc);
  p.DozeS4TimeoutDc = Number(v, Key("scheme", index, "DozeS4TimeoutDc"), kFreshPolicy.DozeS4TimeoutDc);
  // The narrowing loses nothing for values that StorePolicy wrote, since those came from a
  // uint8_t.
  p.ThrottlePolicyAc =
      static_cast<std::uint8_t>(Number(v, Key("scheme", index, "ThrottlePolicyAc"), kFreshPolicy.ThrottlePolicyAc));
  p.ThrottlePolicyDc =
      static_cast<std::uint8_t>(Number(v, Key("scheme", index, "ThrottlePolicyDc"), kFreshPolicy.ThrottlePolicyDc));
  return p;
}

// Changes only the map; the caller must still call WriteMap. The field names must match those in
// PolicyOf letter for letter, because a name that differs would read back as the fresh value.
// std::to_string widens the two uint8_t throttle values to int, so they are stored as digits and
// not as characters.
void StorePolicy(ValueMap& v, std::uint32_t index, const PowerPolicy& p) {
  v[Key("scheme", index, "VideoTimeoutAc")] = std::to_string(p.VideoTimeoutAc);
  v[Key("scheme", index, "VideoTimeoutDc")] = std::to_string(p.VideoTimeoutDc);
  v[Key("scheme", index, "IdleTimeoutAc")] = std::to_string(p.IdleTimeoutAc);
  v[Key("scheme", index, "IdleTimeoutDc")] = std::to_string(p.IdleTimeoutDc);
  v[Key("scheme", index, "SpindownTimeoutAc")] = std::to_string(p.SpindownTimeoutAc);
  v[Key("scheme", index, "SpindownTimeoutDc")] = std::to_string(p.SpindownTimeoutDc);
  v[Key("scheme", index, "DozeS4TimeoutAc")] = std::to_string(p.DozeS4TimeoutAc);
  v[Key("scheme", index, "DozeS4TimeoutDc")] = std::to_string(p.DozeS4TimeoutDc);
  v[Key("scheme", index, "ThrottlePolicyAc")] = std::to_string(p.ThrottlePolicyAc);
  v[Key("scheme", index, "ThrottlePolicyDc")] = std::to_string(p.ThrottlePolicyDc);
}

// ---------------------------------------------------------------------------
// The newer generation: "<scheme>/<subgroup>/<setting>/ac" and ".../dc",
// the active scheme "active".

std::string SettingKey(std::string_view scheme, std::string_view subgroup, std::string_view setting, bool ac) {
  // AC and DC values are separate entries that differ only in the ending, so writing one leaves
  // the other as it was.
  return std::string(scheme) + "/" + std::string(subgroup) + "/" + std::string(setting) + (ac ? "/ac" : "/dc");
}

// A fresh machine's values, AC and DC.
struct FreshSetting {
  std::string_view setting;
  std::uint32_t ac;
  std::uint32_t dc;
};
constexpr FreshSetting kFreshSettings[] = {
    {kGuidVideoPowerdown, 600, 300},  {kGuidStandbyTimeout, 1800, 900}, {kGuidHibernateTimeout, 0, 0},
    {kGuidAllowRtcWake, 1, 1},        {kGuidDiskPowerdown, 1200, 600},  {kGuidThrottleMaximum, 100, 100},
    {kGuidThrottleMinimum, 5, 5},
};

// The scheme and subgroup play no part here, so every scheme starts with the same values.
// kGuidStandbyTimeout gives 1800 on AC and 900 on DC; a setting that is not in the table starts at
// 0.
std::uint32_t FreshValue(std::string_view setting, bool ac) {
  for (const FreshSetting& f : kFreshSettings)
    if (f.setting == setting) return ac ? f.ac : f.dc;
  return 0;
}

// Each older or newer settings call asks Fail() first, before it touches a file or an output,
// which is what keeps outputs unchanged on an injected failure. pending_ and lastError_ are used
// outside the StoreLock, so one object is for one thread at a time; separate objects may work side
// by side.
class MachinePowerSettingsStore final : public PowerSettingsStore {
 public:
  bool GetActivePwrScheme(std::uint32_t& index) override {
    if (Fail()) return false;
    StoreLock lock(kPoliciesFile);
    index = Number(ReadMap(kPoliciesFile), "active", 0);
    return true;
  }
  // The active index and the policy come from the same reading of the file, so a scheme change by
  // another program cannot pair one scheme's index with another's values.
  bool GetCurrentPowerPolicies(GlobalPowerPolicy& global, PowerPolicy& policy) override {
    if (Fail()) return false;
    StoreLock lock(kPoliciesFile);
    const ValueMap v = ReadMap(kPoliciesFile);
    global.Revision = Number(v, "global.Revision", 1);
    policy = PolicyOf(v, Number(v, "active", 0));
    return true;
  }
  bool ReadPwrScheme(std::uint32_t index, PowerPolicy& policy) override {
    if (Fail()) return false;
    StoreLock lock(kPoliciesFile);
    policy = PolicyOf(ReadMap(kPoliciesFile), index);
    return true;
  }
  bool SetActivePwrScheme(std::uint32_t index, const GlobalPowerPolicy& global, const PowerPolicy& policy) override {
    if (Fail()) return false;
    StoreLock lock(kPoliciesFile);
    // Starts from the stored map so that the other schemes and the processor policies survive the
    // replace.
    ValueMap v = ReadMap(kPoliciesFile);
    v["active"] = std::to_string(index);
    v["global.Revision"] = std::to_string(global.Revision);
    StorePolicy(v, index, policy);
    // The journal line comes after this check, so a scheme that could not be stored is not
    // recorded as active.
    if (!WriteMap(kPoliciesFile, v)) return Failed(kPowerErrorGenFailure);
    Journal("power", FormatC("scheme %u active: video %u/%u s, stand-by %u/%u s, disk %u/%u s, hibernate after "
                             "stand-by %u/%u s, throttle %u/%u",
                             index, policy.VideoTimeoutAc, policy.VideoTimeoutDc, policy.IdleTimeoutAc,
                             policy.IdleTimeoutDc, policy.SpindownTimeoutAc, policy.SpindownTimeoutDc,
                             policy.DozeS4TimeoutAc, policy.DozeS4TimeoutDc, policy.ThrottlePolicyAc,
                             policy.ThrottlePolicyDc));
    return true;
  }
  // The fallback 3 is the value of kThrottleAdaptive, matching the defaults of
  // ProcessorPowerPolicy.
  bool ReadProcessorPwrScheme(std::uint32_t index, ProcessorPowerPolicy& policy) override {
    if (Fail()) return false;
    StoreLock lock(kPoliciesFile);
    const ValueMap v = ReadMap(kPoliciesFile);
    policy.Revision = Number(v, Key("processor", index, "Revision"), 1);
    policy.DynamicThrottleAc = static_cast<std::uint8_t>(Number(v, Key("processor", index, "DynamicThrottleAc"), 3));
    policy.DynamicThrottleDc = static_cast<std::uint8_t>(Number(v, Key("processor", index, "DynamicThrottleDc"), 3));
    return true;
  }
  // Stores the policy under its own index and leaves "active" alone, so it may be called for a
  // scheme that is not active.
  bool WriteProcessorPwrScheme(std::uint32_t index, const ProcessorPowerPolicy& policy) override {
    if (Fail()) return false;
    StoreLock lock(kPoliciesFile);
    ValueMap v = ReadMap(kPoliciesFile);
    v[Key("processor", index, "Revision")] = std::to_string(policy.Revision);
    v[Key("processor", index, "DynamicThrottleAc")] = std::to_string(policy.DynamicThrottleAc);
    v[Key("processor", index, "DynamicThrottleDc")] = std::to_string(policy.DynamicThrottleDc);
    if (!WriteMap(kPoliciesFile, v)) return Failed(kPowerErrorGenFailure);
    Journal("power", FormatC("processor policy of scheme %u: throttle %u/%u", index, policy.DynamicThrottleAc,
                             policy.DynamicThrottleDc));
    return true;
  }

  // This "active" stands in settings.txt and holds a GUID text. It is independent of the "active"
  // index in policies.txt, and setting one does not move the other.
  std::uint32_t PowerGetActiveScheme(std::string& scheme) override {
    if (Fail()) return lastError_;
    StoreLock lock(kSettingsFile);
    const ValueMap v = ReadMap(kSettingsFile);
    const auto it = v.find("active");
    scheme = it == v.end() ? std::string(kGuidBalancedScheme) : it->second;
    return 0;
  }
  std::uint32_t PowerReadACValueIndex(std::string_view scheme, std::string_view subgroup, std::string_view setting,
                                      std::uint32_t& value) override {
    return ReadValue(scheme, subgroup, setting, true, value);
  }
  std::uint32_t PowerReadDCValueIndex(std::string_view scheme, std::string_view subgroup, std::string_view setting,
                                      std::uint32_t& value) override {
    return ReadValue(scheme, subgroup, setting, false, value);
  }
  std::uint32_t PowerWriteACValueIndex(std::string_view scheme, std::string_view subgroup, std::string_view setting,
                                       std::uint32_t value) override {
    return WriteValue(scheme, subgroup, setting, true, value);
  }
  std::uint32_t PowerWriteDCValueIndex(std::string_view scheme, std::string_view subgroup, std::string_view setting,
                                       std::uint32_t value) override {
    return WriteValue(scheme, subgroup, setting, false, value);
  }
  std::uint32_t PowerSetActiveScheme(std::string_view scheme) override {
    if (Fail()) return lastError_;
    StoreLock lock(kSettingsFile);
    ValueMap v = ReadMap(kSettingsFile);
    // The pending values go into the same replace as the new active scheme, so a reader of the
    // file sees both changes or neither. All pending values are stored, including those written
    // for schemes other than the one being activated.
    for (const auto& [key, value] : pending_) v[key] = value;
    pending_.clear();
    v["active"] = std::string(scheme);
    // Failed() sets lastError_ and the comma operator then returns it, because the newer calls
    // answer with the error number itself and not with a bool.
    if (!WriteMap(kSettingsFile, v)) return Failed(kPowerErrorGenFailure), lastError_;
    Journal("power", "scheme " + std::string(scheme) + " active");
    return 0;
  }

  std::uint32_t LastError() const override { return lastError_; }
  // Flushes before asking the fault switch, so values are written out even when the release is
  // made to report failure.
  bool Release() override {
    Flush();
    return !TakeFault(PowerFaultSwitches().freeLibrary);
  }
  // Covers a store that is dropped without Release(). After a Release() pending_ is empty and this
  // second Flush does nothing.
  ~MachinePowerSettingsStore() override { Flush(); }

 private:
  // True means that the call must fail. Each true answer uses up one count of the storeCall
  // switch, so a method must ask only once per call; that is why the AC and DC wrappers leave the
  // question to ReadValue and WriteValue.
  bool Fail() {
    if (!TakeFault(PowerFaultSwitches().storeCall)) return false;
    lastError_ = kPowerErrorGenFailure;
    return true;
  }
  // Returns false in every case, so that a bool method can set the error and leave in one
  // statement.
  bool Failed(std::uint32_t error) {
    lastError_ = error;
    return false;
  }
  std::uint32_t ReadValue(std::string_view scheme, std::string_view subgroup, std::string_view setting, bool ac,
                          std::uint32_t& value) {
    if (Fail()) return lastError_;
    const std::string key = SettingKey(scheme, subgroup, setting, ac);
    // Looks at unsaved values first, so a caller reads back what it has just written. Other store
    // objects and programs go on seeing the file's value until the flush.
    if (const auto it = pending_.find(key); it != pending_.end()) {
      value = Number(pending_, key, 0);
      return 0;
    }
    StoreLock lock(kSettingsFile);
    // The file is read anew on each call, so a change by another program is seen at once. A value
    // that was never stored comes from the fresh table.
    value = Number(ReadMap(kSettingsFile), key, FreshValue(setting, ac));
    return 0;
  }
  // Written values are kept until the scheme is set active or the store is
  // released, then stored in one replace of the file.
  std::uint32_t WriteValue(std::string_view scheme, std::string_view subgroup, std::string_view setting, bool ac,
                           std::uint32_t value) {
    if (Fail()) return lastError_;
    // A second write of the same setting before the flush replaces the first. No scheme, subgroup
    // or setting is checked against a list here.
    pending_[SettingKey(scheme, subgroup, setting, ac)] = std::to_string(value);
    return 0;
  }
  void Flush() {
    // Leaves before taking the lock, so a store that was only read from does not rewrite
    // settings.txt.
    if (pending_.empty()) return;
    StoreLock lock(kSettingsFile);
    // Reads the file again instead of using an earlier copy. Only the pending keys are overlaid,
    // so settings stored by others in the meantime, and the active scheme, stay.
    ValueMap v = ReadMap(kSettingsFile);
    for (const auto& [key, value] : pending_) v[key] = value;
    pending_.clear();
    WriteMap(kSettingsFile, v);
  }

  // A success does not reset it, so it has meaning only straight after a call that reported
  // failure.
  std::uint32_t lastError_ = 0;
  // Values written but not yet stored, keyed as in settings.txt, so they can be laid over the
  // file's map without conversion.
  ValueMap pending_;
};

// ---------------------------------------------------------------------------
// Actions

// The first line of the suspend script, taken out of it; empty when none.
std::string TakeSuspendOutcome() {
  // Held over both the reading and the replace; ScriptSuspend takes the same lock, so a line
  // appended in between cannot be lost, nor can two suspends take the same line.
  StoreLock lock(kScriptFile);
  const std::filesystem::path path = PowerFolder() / std::string(kScriptFile);
  std::ifstream in(path);
  if (!in) return {};
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Empty lines are dropped here and so vanish from the file at the next replace. A script of
    // "fail", an empty line and "30" returns "fail" and leaves only "30".
    if (!line.empty()) lines.push_back(line);
  }
  in.close();
  if (lines.empty()) return {};
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) rest += lines[i] + "\n";
  ReplaceFileWhole(path, rest, 0644);
  return lines.front();
}

const char* ExitWord(ExitKind kind) {
  switch (kind) {
    case ExitKind::kLogoff:
      return "logoff";
    case ExitKind::kShutdown:
      return "shutdown";
    case ExitKind::kReboot:
      return "restart";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

class MachinePowerManager final : public PowerManager {
 public:
  explicit MachinePowerManager(Clock& clock) : clock_(clock) {}

  // The two switches stand for two different failures. The first sets `found` to false, and the
  // second leaves it true with a general error. The capabilities are read from the OS identity on
  // each call and not kept.
  bool GetPwrCapabilities(SystemPowerCapabilities& capabilities, bool& found) override {
    found = !TakeFault(PowerFaultSwitches().capabilitiesMissing);
    if (!found) return Failed(kPowerErrorProcNotFound);
    if (TakeFault(PowerFaultSwitches().capabilities)) return Failed(kPowerErrorGenFailure);
    capabilities = ReadOsIdentity().power;
    return true;
  }

  // Blocks the caller on the clock for the whole suspend. `force` changes only the journal text,
  // while `disableWakeEvents` also keeps tasks from shortening the wait.
  bool SetSuspendState(bool hibernate, bool force, bool disableWakeEvents) override {
    const char* what = hibernate ? "hibernate" : "stand-by";
    const std::string outcome = TakeSuspendOutcome();
    // The script line is already used up at this point, so the next call gets the next outcome. No
    // power event is posted for a failed suspend, as the machine never went down.
    if (outcome == "fail") {
      Journal("power", FormatC("%s failed", what));
      return Failed(kPowerErrorGenFailure);
    }
    std::int64_t seconds = kDefaultSuspendLength.count();
    if (!outcome.empty()) {
      std::int64_t parsed = 0;
      const auto [end, ec] = std::from_chars(outcome.data(), outcome.data() + outcome.size(), parsed);
      // Text without a leading number, a negative number or one too large leaves the default of 60
      // seconds. "0" is accepted and gives a suspend without a wait.
      if (ec == std::errc() && parsed >= 0) seconds = parsed;
    }
    Journal("power", FormatC("%s%s%s for %lld s", what, force ? " forced" : "", disableWakeEvents ? " no wake" : "",
                             static_cast<long long>(seconds)));
    PostPowerEvent(kPowerEventSuspend);
    // A stored task that may wake the machine ends the suspend at its time,
    // unless the caller turned wake events off.
    std::chrono::milliseconds length = std::chrono::seconds(seconds);
    std::optional<LocalTime> wake;
    if (!disableWakeEvents) {
      const LocalTime now = clock_.Now();
      wake = NextWakeTime(now);
      // Turns the distance to the wake time into milliseconds, the unit of `length`. With 60
      // seconds scripted and a task 25 seconds ahead, 25000 is below 60000, so the sleep lasts 25
      // seconds. With the task 60 seconds or more ahead, the script's length stands and `wake` is
      // cleared.
      const std::int64_t untilWake = wake ? (ToFileTime(*wake) - ToFileTime(now)) / kFileTimePerMs : 0;
      if (wake && untilWake < length.count())
        length = std::chrono::milliseconds(std::max<std::int64_t>(untilWake, 0));
      else
        wake.reset();
    }
    clock_.Sleep(length);
    // `wake` still holds a time only when the task cut the suspend short, so a suspend that ran
    // its full length gets no such line.
    if (wake)
      Journal("power", FormatC("woken by a task at %04d-%02d-%02d %02d:%02d:%02d", wake->year, wake->month, wake->day,
                               wake->hour, wake->minute, wake->second));
    Journal("power", FormatC("resume from %s", what));
    PostPowerEvent(kPowerEventResumeSuspend);
    PostPowerEvent(kPowerEventResumeAutomatic);
    return true;
  }

  // A log-off is only recorded. Shutdown and restart take the same path and differ only in the
  // recorded word; both can block for the service wait, and the signal at the end may reach this
  // very process.
  bool ExitWindows(ExitKind kind, bool force, std::uint32_t reason) override {
    if (TakeFault(PowerFaultSwitches().exitWindows)) return Failed(kPowerErrorGenFailure);
    Journal("power", FormatC("%s%s reason 0x%08x", ExitWord(kind), force ? " forced" : "", reason));
    // The machine goes down: its programs end as a real shutdown ends them.
    if (kind != ExitKind::kLogoff) EndMachinePrograms(clock_, MachinePrograms{});
    return true;
  }

  int RunCommandLine(std::string_view line) override {
    // The agent switches hibernation on at every reading of the power
    // capabilities, which any local user can ask for as often as they like.
    // Switching it to the state it is in changes nothing on the machine, so
    // only a change is recorded: the journal keeps the actions, not a line
    // per reading.
    if (const std::optional<bool> on = HibernationSwitchOf(line)) {
      // Held across the comparison and the write, so two programs asking for the same change at
      // once do not both find the old state and record it twice.
      StoreLock lock(kHibernationFile);
      const std::filesystem::path path = PowerFolder() / std::string(kHibernationFile);
      const std::string wanted = *on ? "on" : "off";
      // The content must match exactly, which is why the state is written without a line break.
      // When it matches, the call ends here, before the journal line.
      if (ReadRegularFile(path, 16) == wanted) return 0;
      if (MakeOwnedFolder(PowerFolder())) ReplaceFileWhole(path, wanted, 0644);
    }
    Journal("power", "command line \"" + std::string(line) + "\" recorded, not run");
    return 0;
  }

  bool ShellOpenHidden(const std::filesystem::path& file) override {
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as not found instead of
    // throwing. A folder is not a regular file and is refused as well.
    if (!std::filesystem::is_regular_file(file, ec)) {
      Journal("shell", "open " + file.string() + " hidden: file not found");
      return Failed(2);
    }
    Journal("shell", "open " + file.string() + " hidden");
    return true;
  }

  bool SetScreenSaverActive(bool active) override {
    if (TakeFault(PowerFaultSwitches().screenSaver)) return Failed(kPowerErrorGenFailure);
    // The setting is text, "1" or "0", under the current user's hive, so it belongs to that user
    // and not to the whole machine.
    RegKey key;
    if (RegCreateKey(Hive::kCurrentUser, kDesktopKey, RegAccess::kAll, key) == kErrorSuccess)
      RegSetString(key, "ScreenSaveActive", active ? u"1" : u"0");
    Journal("display", active ? "screen saver on" : "screen saver off");
    return true;
  }

  std::uint32_t LastError() const override { return lastError_; }

 private:
  bool Failed(std::uint32_t error) {
    lastError_ = error;
    return false;
  }

  // Held by reference and not owned: the clock given to CreatePowerManager must outlive the
  // manager.
  Clock& clock_;
  std::uint32_t lastError_ = 0;
};

}  // namespace

// Sets the counters one by one, so a counter added to PowerFaults must be added here too or it
// would carry over from one test to the next.
void PowerFaults::Clear() {
  loadLibrary = 0;
  freeLibrary = 0;
  storeCall = 0;
  capabilities = 0;
  capabilitiesMissing = 0;
  exitWindows = 0;
  screenSaver = 0;
}

// One set of counters for the whole process, built at the first call. Stores and managers draw on
// the same counts, whichever object makes the call.
PowerFaults& PowerFaultSwitches() {
  static PowerFaults faults;
  return faults;
}

// Creating the store opens no file; each call opens what it needs. `error` is set on both paths,
// to 0 on success.
std::unique_ptr<PowerSettingsStore> LoadPowerSettingsStore(std::uint32_t& error) {
  if (TakeFault(PowerFaultSwitches().loadLibrary)) {
    error = kPowerErrorModuleNotFound;
    return nullptr;
  }
  error = 0;
  return std::make_unique<MachinePowerSettingsStore>();
}

// `name` is a file name within the power folder, such as "settings.txt". Values still pending in a
// store object do not appear.
std::map<std::string, std::string> ReadPowerStoreFile(std::string_view name) {
  StoreLock lock(name);
  return ReadMap(name);
}

void EndMachinePrograms(Clock& clock, const MachinePrograms& programs) {
  Processes& processes = programs.processes ? *programs.processes : MachineProcesses();
  const SignalSender send = programs.send ? programs.send
                                          : SignalSender([](std::uint32_t pid, int signal) {
                                              ::kill(static_cast<pid_t>(pid), signal);
                                            });
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Asks for a new process list at each call, so a service that ends during the wait is noticed at
  // the next poll.
  auto running = [&](std::uint32_t pid) {
    for (const ProcessEntry& p : processes.List())
      if (p.pid == pid) return true;
    return false;
  };
  // The services first: their SHUTDOWN lets them tell the agent in order.
  std::vector<std::uint32_t> services = programs.services ? programs.services() : RunningServiceProcesses();
  // This process may itself be a service. It is taken out here because a signal now could end it
  // before the others are told, and because waiting for itself would use up the whole wait.
  std::erase(services, self);
  for (const std::uint32_t pid : services) {
    Journal("power", FormatC("shutdown: service process %u told", pid));
    send(pid, SIGTERM);
  }
  constexpr std::chrono::milliseconds kPoll{500};
  // Sleeps at most 40 times, 20 seconds in steps of 500 ms, and stops as soon as none of the
  // services is listed any more. Without services the first check already ends the loop and
  // nothing is slept.
  for (auto waited = std::chrono::milliseconds(0); waited < kServiceShutdownWait; waited += kPoll) {
    if (std::none_of(services.begin(), services.end(), running)) break;
    clock.Sleep(kPoll);
  }
  bool selfOnMachine = false;
  // Lists the processes anew after the wait, so services that have ended are not signalled again,
  // while one that outlasted the wait gets a second SIGTERM here.
  for (const ProcessEntry& p : processes.List()) {
    if (!OnThisMachine(p)) continue;
    // Only noted here and signalled after the loop, so that the rest of the list is dealt with
    // before this process may end.
    if (p.pid == self) {
      selfOnMachine = true;
      continue;
    }
    Journal("power", FormatC("shutdown: %s (%u) ended", p.imageName.c_str(), p.pid));
    send(p.pid, SIGTERM);
  }
  if (selfOnMachine) send(self, SIGTERM);
}

std::unique_ptr<PowerManager> CreatePowerManager(Clock& clock) { return std::make_unique<MachinePowerManager>(clock); }

bool ScriptSuspend(std::string_view outcome) {
  StoreLock lock(kScriptFile);
  // StoreLock tries to make the folder too but goes on without it, so the result is checked again
  // here before anything is opened in it.
  if (!MakeOwnedFolder(PowerFolder())) return false;
  const int fd = OpenOwnedFile(PowerFolder() / std::string(kScriptFile), O_APPEND, 0644);
  if (fd < 0) return false;
  const std::string line = std::string(outcome) + "\n";
  // The line goes out in a single write, and a short write counts as failure. The result is kept
  // so that the descriptor is closed on either outcome.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

}  // namespace platform
