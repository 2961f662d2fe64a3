/*
 * Turns the text of /proc/cpuinfo into the processor values of the emulated registry. Parsing is
 * kept apart from writing: the parser picks the first processor block and hands it to an x86 or
 * ARM formatter, and the builder reads the host files, fills in a missing clock and stores the
 * result. The builder stops at the first registry error, so values written before it stay.
 */
#include "platform/hardware_key.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/host_files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform {
namespace {

// cpuinfo_max_freq is in kHz, the registry's clock in MHz.
constexpr std::uint32_t kKhzPerMhz = 1000;

std::string Field(const std::map<std::string, std::string>& block, const char* key) {
  const auto it = block.find(key);
  return it == block.end() ? std::string() : it->second;
}

// Compares whole space-separated words, so looking for "lm" is not satisfied by "lahf_lm", as a
// plain substring search would be.
bool HasFlag(const std::string& flags, std::string_view flag) {
  std::size_t at = 0;
  while (at < flags.size()) {
    std::size_t end = flags.find(' ', at);
    if (end == std::string::npos) end = flags.size();
    if (std::string_view(flags).substr(at, end - at) == flag) return true;
    at = end + 1;
  }
  return false;
}

// "0xd03" -> "D03": the way Windows writes an ARM part number.
std::string HexDigitsUpper(std::string text) {
  // The prefix goes only when something follows it; a bare "0x" stays as it is.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

ProcessorDescription DescribeX86(const std::map<std::string, std::string>& block) {
  ProcessorDescription d;
  d.name = Field(block, "model name");
  d.vendor = Field(block, "vendor_id");
  const bool longMode = HasFlag(Field(block, "flags"), "lm");
  // Long mode is decided before the vendor: a GenuineIntel block without the "lm" flag is "x86",
  // not "Intel64".
  const char* arch = !longMode ? "x86" : d.vendor == "GenuineIntel" ? "Intel64" : "AMD64";
  d.identifier = FormatC("%s Family %s Model %s Stepping %s", arch, Field(block, "cpu family").c_str(),
                         Field(block, "model").c_str(), Field(block, "stepping").c_str());
  return d;
}

ProcessorDescription DescribeArm(const std::map<std::string, std::string>& block) {
  ProcessorDescription d;
  d.name = Field(block, "model name");
  d.vendor = Field(block, "CPU implementer");
  const std::string arch = Field(block, "CPU architecture");
  // The architecture number is used twice: architecture 8, part 0xd03 and revision 4 give "ARMv8
  // (64-bit) Family 8 Model D03 Revision 4".
  d.identifier = FormatC("ARMv%s (64-bit) Family %s Model %s Revision %s", arch.c_str(), arch.c_str(),
                         HexDigitsUpper(Field(block, "CPU part")).c_str(), Field(block, "CPU revision").c_str());
  return d;
}

}  // namespace

ProcessorDescription ParseProcessorDescription(std::string_view cpuinfo) {
  const auto blocks = CpuinfoBlocks(cpuinfo);
  for (const auto& block : blocks) {
    // A block without a "processor" line describes no processor and is passed over; the first one
    // that has it ends the search.
    if (block.count("processor") == 0) continue;
    ProcessorDescription d = block.count("vendor_id") != 0 || block.count("cpu family") != 0 ? DescribeX86(block)
                             : block.count("CPU implementer") != 0                          ? DescribeArm(block)
                                                                                            : ProcessorDescription{};
    // Matters for a block that neither formatter took: it still gets its name and clock, while
    // identifier and vendor stay empty.
    if (d.name.empty()) d.name = Field(block, "model name");
    const std::string mhz = Field(block, "cpu MHz");
    if (!mhz.empty()) {
      const double value = std::strtod(mhz.c_str(), nullptr);
      // The bounds keep the rounded value within 32 bits and drop NaN, infinity and text that is
      // no number, leaving 0: "3192.123" gives 3192, "unknown" gives 0.
      if (std::isfinite(value) && value > 0 && value < 4.0e9) d.mhz = static_cast<std::uint32_t>(std::lround(value));
    }
    return d;
  }
  return {};
}

long BuildHardwareKey(const HostRoots& roots) {
  const auto cpuinfo = ReadHostFile(roots.proc / "cpuinfo");
  if (!cpuinfo) return errno != 0 ? errno : ENOENT;
  ProcessorDescription d = ParseProcessorDescription(*cpuinfo);
  if (d.mhz == 0) {
    const auto khz = ReadHostFile(roots.sys / "devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    // 4600000 kHz gives 4600 MHz. Text without leading digits parses as 0, so the clock stays
    // unknown.
    if (khz) d.mhz = static_cast<std::uint32_t>(std::strtoul(khz->c_str(), nullptr, 10) / kKhzPerMhz);
  }

  // HARDWARE is volatile as a whole; the keys below it follow their parent.
  RegKey key;
  if (const long error = RegCreateKey(Hive::kLocalMachine, "HARDWARE", RegAccess::kAll, key, true);
      error != kErrorSuccess)
    return error;
  // Reuses `key`, which from here on is the processor's key that the values below go to.
  if (const long error = RegCreateKey(Hive::kLocalMachine, kCentralProcessorKey, RegAccess::kAll, key, true);
      error != kErrorSuccess)
    return error;
  // The pairs refer to the strings in `d` without copying them. Empty ones are written too, so a
  // value from an earlier run does not linger.
  for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"ProcessorNameString", d.name},
                                   {"Identifier", d.identifier},
                                   {"VendorIdentifier", d.vendor}}) {
    if (const long error = RegSetStringA(key, name, text); error != kErrorSuccess) return error;
  }
  return RegSetDword(key, "~MHz", d.mhz);
}

}  // namespace platform
