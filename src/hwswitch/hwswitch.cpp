/*
 * Runs one device command and ends each path in Finish, which writes the journal line and hands
 * back the exit code. Run checks the argument count and picks the branch: an adapter restart for
 * WLAN, else a row of the class table. Both branches list devices first, filter them, then call
 * ChangeDeviceState by instance id. A class switch goes on past a device that fails, whereas a
 * restart deals with a single adapter and tries more than once to enable it.
 */
#include "hwswitch/hwswitch.h"

#include <string_view>

#include "platform/devices.h"
#include "platform/journal.h"
#include "platform/text.h"

namespace hwswitch {
namespace {

struct ClassWord {
  std::string_view word;
  std::string_view classGuid;  // empty: every class, by description
};

constexpr ClassWord kClassWords[] = {
    {"CD", platform::kClassCdrom},
    {"BlueTooth", platform::kClassBluetooth},
    {"WebCam", platform::kClassImage},
    {"USB", ""},
};

constexpr std::string_view kUsbStorageWords = "USB Mass Storage";

// One journal line, whatever the command line held.
int Finish(std::string what, int code) {
  // Line breaks and other control bytes become spaces, so an argument cannot split the journal
  // line. The cast keeps bytes of 0x80 and up, as in UTF-8 text, from counting as negative and
  // being blanked too.
  for (char& c : what)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  platform::Journal("hwswitch", what + platform::FormatC(" (exit %d)", code));
  return code;
}

int SwitchClass(const ClassWord& c, const std::string& request) {
  const std::string head = std::string(c.word) + " " + request;
  // Only "1" and "0" are requests; anything else changes nothing.
  if (request != "1" && request != "0") return Finish(head + ": request must be 1 or 0", kExitUsage);
  const bool disable = request == "1";
  std::vector<platform::DeviceEntry> devices;
  if (const long error = platform::ListDevices(c.classGuid, devices); error != platform::kErrorSuccess)
    return Finish(head + platform::FormatC(": devices cannot be listed (%ld)", error), kExitFailed);
  int changed = 0;
  int failed = 0;
  for (const platform::DeviceEntry& device : devices) {
    if (c.classGuid.empty()) {
      std::string description;
      if (platform::DeviceDescription(device, description) != platform::kErrorSuccess) continue;
      if (description.find(kUsbStorageWords) == std::string::npos) continue;
    }
    platform::DevicePowerState power;
    // A device whose power data cannot be read is left alone and counts neither as changed nor as
    // failed.
    if (platform::DevicePowerData(device, power) != platform::kErrorSuccess) continue;
    // The enabled state decides, as it does in the agent.
    if (device.enabled != disable) continue;
    platform::DeviceChangeStep step;
    if (platform::ChangeDeviceState(device.instanceId, !disable, step) == platform::kErrorSuccess)
      ++changed;
    else
      ++failed;
  }
  return Finish(head + platform::FormatC(": %d changed, %d failed", changed, failed),
                failed > 0 ? kExitFailed : kExitDone);
}

int RestartAdapter(const std::string& text, platform::Clock& clock) {
  const std::string head = "WLAN " + text;
  std::vector<platform::DeviceEntry> devices;
  if (const long error = platform::ListDevices(platform::kClassNet, devices); error != platform::kErrorSuccess)
    return Finish(head + platform::FormatC(": devices cannot be listed (%ld)", error), kExitFailed);
  std::vector<platform::DeviceEntry> readable;
  for (platform::DeviceEntry& device : devices) {
    std::string description;
    if (platform::DeviceDescription(device, description) != platform::kErrorSuccess) continue;
    device.description = platform::Utf16ToUtf8(
        std::u16string_view(platform::Utf8ToUtf16(description)).substr(0, kDescriptionChars));
    // FindAdapterByDescription gets only these copies, so its index belongs to `readable`, not to
    // `devices`.
    readable.push_back(device);
  }
  const std::size_t at = platform::FindAdapterByDescription(readable, text);
  if (at == std::string::npos) return Finish(head + ": no matching adapter", kExitFailed);
  const platform::DeviceEntry& adapter = readable[at];
  platform::DeviceChangeStep step;
  // Only a failure at kParams ends the run here. After a failure at another step the enable loop
  // still runs.
  if (platform::ChangeDeviceState(adapter.instanceId, false, step) != platform::kErrorSuccess &&
      step == platform::DeviceChangeStep::kParams)
    return Finish(head + ": " + adapter.instanceId + " cannot be disabled", kExitFailed);
  // The adapter may be disabled now: it is not left so while an enable can succeed.
  for (int attempt = 1; attempt <= kEnableAttempts; ++attempt) {
    // The pause comes before each try, the first included: three failed tries take at least 300 ms
    // of sleep.
    clock.Sleep(kRestartPause);
    if (platform::ChangeDeviceState(adapter.instanceId, true, step) == platform::kErrorSuccess)
      return Finish(head + ": restarted " + adapter.instanceId, kExitDone);
  }
  return Finish(head + platform::FormatC(": %s left disabled after %d enable attempts", adapter.instanceId.c_str(),
                                         kEnableAttempts),
                kExitFailed);
}

}  // namespace

int Run(const std::vector<std::string>& arguments, platform::Clock& clock) {
  if (arguments.size() < 2) return Finish("no device word", kExitUsage);
  const std::string& word = arguments[1];
  // The count is checked before the word, so an unknown word without an argument is reported as a
  // missing argument.
  if (arguments.size() != 3) return Finish(word + ": one argument expected", kExitUsage);
  // WLAN stands apart from the table because its argument is a description, not 1 or 0.
  if (word == "WLAN") return RestartAdapter(arguments[2], clock);
  for (const ClassWord& c : kClassWords)
    if (word == c.word) return SwitchClass(c, arguments[2]);
  return Finish("unknown device word " + word, kExitUsage);
}

}  // namespace hwswitch
