/*
 * Keeps the emulated machine's identity in an XML file: a read starts from the record's defaults
 * and overlays the elements the file has, a write puts the whole record out and swaps the file in
 * at once. Both directions walk one table of power fields, so an element's name and its member
 * cannot drift apart between them. Both find the file through the machine folder, which an
 * override held in this process under a mutex can redirect. The folder is worked out anew for each
 * call and nothing read is cached, so a changed file shows at the next read.
 */
#include "platform/machine.h"
#include "platform/owned_files.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <unistd.h>

#include "platform/file_replace.h"
#include "platform/text.h"

namespace platform {
namespace {

// Guards g_override, which one thread may replace while another works the folder out.
std::mutex g_mutex;
std::filesystem::path g_override;

// Ties the name of an element under <power> to the byte it stands for; the pointer to member lets
// one loop serve any OsIdentity, read or written.
struct PowerField {
  const char* name;
  std::uint8_t SystemPowerCapabilities::*member;
};

// A field added to SystemPowerCapabilities needs a row here, or it is neither read nor written and
// keeps its default.
constexpr PowerField kPowerFields[] = {
    {"PowerButtonPresent", &SystemPowerCapabilities::PowerButtonPresent},
    {"SleepButtonPresent", &SystemPowerCapabilities::SleepButtonPresent},
    {"LidPresent", &SystemPowerCapabilities::LidPresent},
    {"SystemS1", &SystemPowerCapabilities::SystemS1},
    {"SystemS2", &SystemPowerCapabilities::SystemS2},
    {"SystemS3", &SystemPowerCapabilities::SystemS3},
    {"SystemS4", &SystemPowerCapabilities::SystemS4},
    {"SystemS5", &SystemPowerCapabilities::SystemS5},
    {"HiberFilePresent", &SystemPowerCapabilities::HiberFilePresent},
    {"FullWake", &SystemPowerCapabilities::FullWake},
    {"VideoDimPresent", &SystemPowerCapabilities::VideoDimPresent},
    {"ApmPresent", &SystemPowerCapabilities::ApmPresent},
    {"UpsPresent", &SystemPowerCapabilities::UpsPresent},
    {"ThermalControl", &SystemPowerCapabilities::ThermalControl},
    {"ProcessorThrottle", &SystemPowerCapabilities::ProcessorThrottle},
    {"ProcessorMinThrottle", &SystemPowerCapabilities::ProcessorMinThrottle},
    {"ProcessorMaxThrottle", &SystemPowerCapabilities::ProcessorMaxThrottle},
    {"FastSystemS4", &SystemPowerCapabilities::FastSystemS4},
    {"DiskSpinDown", &SystemPowerCapabilities::DiskSpinDown},
    {"SystemBatteriesPresent", &SystemPowerCapabilities::SystemBatteriesPresent},
    {"BatteriesAreShortTerm", &SystemPowerCapabilities::BatteriesAreShortTerm},
};

// Overlays one element on `out`. A missing element leaves `out` as it was, which is how the
// defaults survive; the text goes through ParseInt32 and a cast, so a value has to fit T.
template <class T>
void ReadNumber(const pugi::xml_node& parent, const char* name, T& out) {
  const pugi::xml_node node = parent.child(name);
  if (node) out = static_cast<T>(ParseInt32(std::string_view(node.text().get())));
}

std::filesystem::path OsFile() { return MachineFolder() / "os.xml"; }

}  // namespace

// Gives a copy made under the lock, so the caller's path stays whole if SetMachineFolder runs
// meanwhile. A ZELVANE_MACHINE that is set but empty counts as not set.
std::filesystem::path MachineFolder() {
  std::lock_guard lock(g_mutex);
  if (!g_override.empty()) return g_override;
  if (const char* env = std::getenv("ZELVANE_MACHINE"); env != nullptr && *env != '\0') return env;
  return "machine";
}

// An empty `folder` removes the override, and the environment decides again.
void SetMachineFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mutex);
  g_override = folder;
}

OsIdentity ReadOsIdentity() {
  OsIdentity id;
  pugi::xml_document doc;
  if (!doc.load_file(OsFile().c_str())) return id;
  // Without an <os> element this is a null node; its children are null nodes too, so the reads
  // below change nothing.
  const pugi::xml_node os = doc.child("os");
  OsVersionInfo& v = id.version;
  ReadNumber(os, "major", v.majorVersion);
  ReadNumber(os, "minor", v.minorVersion);
  ReadNumber(os, "build", v.buildNumber);
  ReadNumber(os, "platformId", v.platformId);
  if (const auto sp = os.child("servicePack")) v.csdVersion = sp.text().get();
  ReadNumber(os, "servicePackMajor", v.servicePackMajor);
  ReadNumber(os, "servicePackMinor", v.servicePackMinor);
  ReadNumber(os, "suiteMask", v.suiteMask);
  ReadNumber(os, "productType", v.productType);
  ReadNumber(os, "nativeBits", id.nativeBits);
  // Base 16, to match the %08X of WriteOsIdentity: "1234ABCD" is read as 0x1234ABCD.
  if (const auto serial = os.child("volumeSerial")) {
    id.volumeSerialC = static_cast<std::uint32_t>(std::strtoul(serial.text().get(), nullptr, 16));
  }
  const pugi::xml_node power = os.child("power");
  for (const auto& field : kPowerFields) ReadNumber(power, field.name, id.power.*field.member);
  // Read through an int so that 1 alone turns real sending on; 0, 2 or a missing element gives
  // false.
  int realBroadcasts = 0;
  ReadNumber(os, "realBroadcasts", realBroadcasts);
  id.realBroadcasts = realBroadcasts == 1;
  return id;
}

bool WriteOsIdentity(const OsIdentity& id) {
  pugi::xml_document doc;
  pugi::xml_node os = doc.append_child("os");
  const OsVersionInfo& v = id.version;
  auto number = [&](pugi::xml_node parent, const char* name, unsigned long value) {
    parent.append_child(name).text().set(std::to_string(value).c_str());
  };
  number(os, "major", v.majorVersion);
  number(os, "minor", v.minorVersion);
  number(os, "build", v.buildNumber);
  number(os, "platformId", v.platformId);
  os.append_child("servicePack").text().set(v.csdVersion.c_str());
  number(os, "servicePackMajor", v.servicePackMajor);
  number(os, "servicePackMinor", v.servicePackMinor);
  number(os, "suiteMask", v.suiteMask);
  number(os, "productType", v.productType);
  number(os, "nativeBits", static_cast<unsigned long>(id.nativeBits));
  char serial[16];
  // Eight digits and the terminator take 9 of the 16 bytes; the padding keeps leading zeros, so
  // 0x1A is written as 0000001A.
  std::snprintf(serial, sizeof serial, "%08X", id.volumeSerialC);
  os.append_child("volumeSerial").text().set(serial);
  pugi::xml_node power = os.append_child("power");
  for (const auto& field : kPowerFields) number(power, field.name, id.power.*field.member);
  number(os, "realBroadcasts", id.realBroadcasts ? 1 : 0);

  if (!MakeOwnedFolder(MachineFolder())) return false;
  const std::filesystem::path target = OsFile();
  // Rendered in memory first, so that ReplaceFileWhole is given the finished text.
  std::ostringstream text;
  doc.save(text);
  return ReplaceFileWhole(target, text.str()).ok();
}

}  // namespace platform
