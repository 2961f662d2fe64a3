// The management classes the suite queries, answered from the Linux machine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/host_files.h"
#include "platform/machine.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/wmi.h"

namespace platform {
namespace {

// Names of the processor's feature flags (as /proc/cpuinfo lists them) for
// bits 0 to 31 of the feature word of the processor signature; empty: a
// reserved bit.
constexpr const char* kFeatureBits[32] = {
    "fpu",  "vme",  "de",    "pse",  "tsc",     "msr", "pae",  "mce",  "cx8",  "apic", "",
    "sep",  "mtrr", "pge",   "mca",  "cmov",    "pat", "pse36", "pn",  "clflush", "",  "dts",
    "acpi", "mmx",  "fxsr",  "sse",  "sse2",    "ss",  "ht",   "tm",   "ia64", "pbe"};

// The workgroup a machine outside any domain belongs to.
constexpr std::u16string_view kWorkgroup = u"WORKGROUP";

// Drive types of the logical disk class.
constexpr int kDriveRemovable = 2;
constexpr int kDriveFixed = 3;
constexpr int kDriveNetwork = 4;
constexpr int kDriveCd = 5;

// An absent value and one that is blank after trimming both become Null, so the line break at the
// end of a sysfs file does not reach a property.
WmiValue TextOrNull(const std::optional<std::string>& text) {
  if (!text) return WmiValue::Null();
  const std::string trimmed = TrimAscii(*text);
  if (trimmed.empty()) return WmiValue::Null();
  return WmiValue::Text(Utf8ToUtf16(trimmed));
}

std::u16string Wide(std::string_view text) { return Utf8ToUtf16(text); }

// "\040" and the like in /proc/mounts stand for the byte of that octal value.
std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash; a shorter tail is copied as it stands, so
    // the digits are not read past the end of the field.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 2])) && std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
      // Base 8 by hand: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Separates a missing or empty entry (nullopt) from a number. Text that does not start with digits
// still yields 0, since strtoll reports no error here.
std::optional<long long> Number(const std::map<std::string, std::string>& block, const char* key) {
  const auto it = block.find(key);
  if (it == block.end() || it->second.empty()) return std::nullopt;
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

// The processor signature as the platform's processor id shows it: the
// feature word, then the family/model/stepping word, 16 hexadecimal digits.
std::optional<std::string> ProcessorId(const std::map<std::string, std::string>& block) {
  const auto family = Number(block, "cpu family");
  const auto model = Number(block, "model");
  const auto stepping = Number(block, "stepping");
  // Family, model and stepping are all needed for the signature; without one of them the caller
  // shows Null instead of a partly filled id.
  if (!family || !model || !stepping) return std::nullopt;
  // The family field holds at most 15, and what exceeds it goes to the extended field: family 23
  // is stored as 15 and 8.
  const std::uint32_t baseFamily = static_cast<std::uint32_t>(std::min<long long>(*family, 15));
  const std::uint32_t extFamily = static_cast<std::uint32_t>(*family > 15 ? *family - 15 : 0);
  const std::uint32_t m = static_cast<std::uint32_t>(*model);
  // The model is split as well, its low four bits at bit 4 and its high four at bit 16. Family 6,
  // model 158 (0x9E), stepping 10 gives 000906EA; family 23, model 49 (0x31), stepping 0 gives
  // 00830F10.
  const std::uint32_t signature = (static_cast<std::uint32_t>(*stepping) & 0xF) | ((m & 0xF) << 4) |
                                  (baseFamily << 8) | (((m >> 4) & 0xF) << 16) | ((extFamily & 0xFF) << 20);
  std::uint32_t features = 0;
  const auto flags = block.find("flags");
  // A block without a "flags" line still gets an id, with a feature word of 00000000.
  if (flags != block.end()) {
    std::set<std::string> have;
    std::istringstream in(flags->second);
    std::string flag;
    while (in >> flag) have.insert(flag);
    // The position in the table is the bit number: "fpu" sets bit 0 and "pbe" bit 31. Reserved
    // positions have an empty name and stay 0.
    for (unsigned bit = 0; bit < 32; ++bit)
      if (*kFeatureBits[bit] != '\0' && have.count(kFeatureBits[bit]) != 0) features |= 1u << bit;
  }
  return FormatC("%08X%08X", features, signature);
}

// Answers a query by building the records of the whole class from the current files and filtering
// them afterwards. The processor load is the one answer that depends on earlier queries; its
// samples are kept in the object under a mutex.
class LinuxWmiProvider final : public WmiProvider {
 public:
  LinuxWmiProvider(SystemInfo& system, HostRoots roots) : system_(system), roots_(std::move(roots)) {}

  int Answer(std::u16string_view wql, std::vector<WmiRecord>& objects) override {
    // Cleared before anything can fail, so an error code comes with an empty list and not with the
    // objects of an earlier query.
    objects.clear();
    const auto query = ParseWql(wql);
    if (!query) return kWmiInvalidQuery;
    std::vector<WmiRecord> all;
    // The folder is asked before the class names are compared, so a file there can also answer for
    // a class that the chain below does not list. A file that parses to no objects is an answer
    // too: success with an empty result.
    if (!MachineFolderAnswer(query->className, all)) {
      const std::string name = Utf16ToUtf8(query->className);
      auto is = [&](std::string_view className) { return EqualsNoCase(name, className); };
      if (is("Win32_Processor")) all = Processors();
      else if (is("Win32_OperatingSystem")) all = {OperatingSystem()};
      else if (is("Win32_ComputerSystem")) all = {ComputerSystem()};
      else if (is("Win32_BIOS")) all = {Bios()};
      else if (is("Win32_Printer")) all = {};
      else if (is("Win32_LogicalDisk")) all = LogicalDisks();
      else if (is("Win32_DiskDrive")) all = DiskDrives();
      else if (is("Win32_NetworkAdapterConfiguration")) all = AdapterConfigurations();
      else if (is("Win32_PerfFormattedData_PerfOS_Processor")) all = ProcessorLoad();
      else return kWmiInvalidClass;
    }
    // The condition is applied here for replaced and built-in answers alike, so the builders below
    // need not know about it. The records can be moved because `all` is not used again.
    for (auto& record : all)
      if (WqlMatches(*query, record)) objects.push_back(std::move(record));
    return kWmiOk;
  }

 private:
  // <machine>/wmi/<class>.xml, the name found without regard to case.
  static bool MachineFolderAnswer(const std::u16string& className, std::vector<WmiRecord>& objects) {
    const std::filesystem::path folder = MachineFolder() / "wmi";
    std::error_code ec;
    const std::string wanted = Utf16ToUtf8(className) + ".xml";
    // With the error code overload a missing folder gives an empty range instead of an exception,
    // and the machine's own answer is used.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (!EqualsNoCase(entry.path().filename().string(), wanted)) continue;
      // A matching file that does not load is passed over; if no other name matches, the class
      // falls back to the built-in answer.
      if (auto loaded = LoadWmiObjects(entry.path())) {
        objects = std::move(*loaded);
        return true;
      }
    }
    return false;
  }

  std::optional<std::string> CpuFreqMhz(const std::string& processor, const char* file) const {
    // The cpufreq files hold kilohertz. Dividing by 1000 drops the rest: 2899951 becomes "2899".
    const auto khz = ReadHostFile(roots_.sys / "devices/system/cpu" / ("cpu" + processor) / "cpufreq" / file);
    if (!khz) return std::nullopt;
    const long long value = std::strtoll(khz->c_str(), nullptr, 10);
    // Zero, a negative number and unreadable text count as no value, which lets the caller fall
    // back to the clock in cpuinfo.
    if (value <= 0) return std::nullopt;
    return std::to_string(value / 1000);
  }

  std::vector<WmiRecord> Processors() const {
    const auto blocks = CpuinfoBlocks(ReadHostFile(roots_.proc / "cpuinfo").value_or(""));
    // One object per processor package (physical id), as the class lists sockets.
    std::map<std::string, std::vector<const std::map<std::string, std::string>*>> packages;
    // Keeps the packages in the order cpuinfo first names them. The map sorts its keys as text,
    // which would put "10" before "2" and change the DeviceID numbers.
    std::vector<std::string> order;
    for (const auto& block : blocks) {
      // Some architectures add a block about the board that describes no processor; it must not
      // count as a package member.
      if (block.count("processor") == 0) continue;
      const auto id = block.find("physical id");
      // Without a "physical id", as in many virtual machines, the processors all fall into one
      // package "0".
      const std::string key = id == block.end() ? "0" : id->second;
      if (packages.count(key) == 0) order.push_back(key);
      // Stores pointers into `blocks`, which therefore has to stay unchanged until the records are
      // built.
      packages[key].push_back(&block);
    }
    std::vector<WmiRecord> records;
    int index = 0;
    for (const std::string& key : order) {
      const auto& members = packages[key];
      const auto& first = *members.front();
      auto get = [&](const char* k) -> std::optional<std::string> {
        const auto it = first.find(k);
        if (it == first.end()) return std::nullopt;
        return it->second;
      };
      // A core with two threads appears in two blocks with the same core id, so the set counts it
      // once: eight blocks with ids 0 to 3, each twice, give four cores.
      std::set<std::string> coreIds;
      for (const auto* member : members)
        if (const auto it = member->find("core id"); it != member->end()) coreIds.insert(it->second);
      // The kernel's own count comes first, then the number of distinct core ids, and as a last
      // resort one core per logical processor.
      long long cores = Number(first, "cpu cores").value_or(0);
      if (cores <= 0) cores = coreIds.empty() ? static_cast<long long>(members.size()) : static_cast<long long>(coreIds.size());
      // "siblings" counts the threads of the whole package; where it is missing, the blocks
      // collected for the package are counted instead.
      const long long logical = Number(first, "siblings").value_or(static_cast<long long>(members.size()));

      std::optional<std::string> mhz;
      // Rounded to the nearest whole number, unlike the cpufreq values: "2899.951" becomes 2900.
      if (const auto text = get("cpu MHz")) mhz = std::to_string(std::llround(std::strtod(text->c_str(), nullptr)));
      const std::string processor = get("processor").value_or("0");
      // The clock speeds of a package are those of its first processor. Each falls back on its own
      // to the cpuinfo clock, and is Null when that is missing too.
      const auto current = CpuFreqMhz(processor, "scaling_cur_freq");
      const auto maximum = CpuFreqMhz(processor, "cpuinfo_max_freq");
      auto number = [](const std::optional<std::string>& text) {
        return text ? WmiValue::Integer(std::strtoll(text->c_str(), nullptr, 10)) : WmiValue::Null();
      };
      const auto id = ProcessorId(first);
      records.push_back({
          {u"DeviceID", WmiValue::Text(FormatC16("CPU%d", index++))},
          {u"Name", TextOrNull(get("model name"))},
          {u"Manufacturer", TextOrNull(get("vendor_id"))},
          {u"CurrentClockSpeed", number(current ? current : mhz)},
          {u"MaxClockSpeed", number(maximum ? maximum : mhz)},
          {u"NumberOfCores", WmiValue::Integer(cores)},
          {u"NumberOfLogicalProcessors", WmiValue::Integer(logical)},
          {u"ProcessorId", id ? WmiValue::Text(Wide(*id)) : WmiValue::Null()},
      });
    }
    return records;
  }

  WmiRecord OperatingSystem() const {
    const auto release = KeyValueLines(ReadHostFile(roots_.etc / "os-release").value_or(""));
    auto get = [&](const char* key) {
      const auto it = release.find(key);
      return it == release.end() ? std::string() : it->second;
    };
    std::string caption = get("PRETTY_NAME");
    // Trimming removes the joining space when NAME or VERSION is missing, and leaves an empty
    // string when both are.
    if (caption.empty()) caption = TrimAscii(get("NAME") + " " + get("VERSION"));
    // A machine always has a caption: the agent takes an empty one for a
    // broken query service.
    if (caption.empty()) caption = "Linux";
    return {{u"Caption", WmiValue::Text(Wide(caption))}};
  }

  WmiRecord ComputerSystem() const {
    const std::filesystem::path dmi = roots_.sys / "class/dmi/id";
    std::string dns, netbios, user;
    system_.DnsName(dns);
    system_.NetbiosName(netbios);
    // The domain is what follows the first dot: "pc1.corp.example" gives "corp.example". A name
    // without a dot means the workgroup.
    const auto dot = dns.find('.');
    const std::u16string domain = dot == std::string::npos ? std::u16string(kWorkgroup) : Wide(dns.substr(dot + 1));
    // Stays Null when the lookup fails or names nobody; otherwise the user is shown with the
    // machine name in front, as in PC1\anna.
    WmiValue userName = WmiValue::Null();
    if (system_.ConsoleUserName(user) == 0 && !user.empty()) userName = WmiValue::Text(Wide(netbios + "\\" + user));
    return {
        {u"Name", WmiValue::Text(Wide(netbios))},
        {u"Manufacturer", TextOrNull(ReadHostFile(dmi / "sys_vendor"))},
        {u"Model", TextOrNull(ReadHostFile(dmi / "product_name"))},
        {u"Domain", WmiValue::Text(domain)},
        {u"UserName", userName},
    };
  }

  // A file that is missing or blank makes just its own property Null; the record itself is
  // returned in every case.
  WmiRecord Bios() const {
    const std::filesystem::path dmi = roots_.sys / "class/dmi/id";
    // The serial number file is readable by root only: Null for others.
    return {
        {u"SerialNumber", TextOrNull(ReadHostFile(dmi / "product_serial"))},
        {u"Manufacturer", TextOrNull(ReadHostFile(dmi / "bios_vendor"))},
        {u"SMBIOSBIOSVersion", TextOrNull(ReadHostFile(dmi / "bios_version"))},
    };
  }

  // The file system type is tested before the device, because a disc mounted from /dev/sr0 also
  // has a /dev/ path and would otherwise be listed as a fixed or removable disk.
  int DriveType(const std::string& device, const std::string& fsType) const {
    static const std::set<std::string> kNetwork = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs",
                                                   "ceph", "glusterfs", "fuse.sshfs", "9p"};
    static const std::set<std::string> kCd = {"iso9660", "udf"};
    static const std::set<std::string> kLocalWithoutDevice = {"overlay", "zfs"};
    if (kNetwork.count(fsType) != 0) return kDriveNetwork;
    if (kCd.count(fsType) != 0) return kDriveCd;
    if (device.rfind("/dev/", 0) == 0) {
      const std::string name = device.substr(device.rfind('/') + 1);
      const auto removable = ReadHostFile(roots_.sys / "class/block" / name / "removable");
      // A partition has no "removable" file of its own. Its entry in class/block is a link into
      // the folder of the whole disk, so ".." from sdb1 leads to sdb, which has one.
      const auto parentRemovable = ReadHostFile(roots_.sys / "class/block" / name / ".." / "removable");
      if (TrimAscii(removable.value_or(parentRemovable.value_or("0"))) == "1") return kDriveRemovable;
      return kDriveFixed;
    }
    // These name no /dev/ path as their source but do hold local files, so they count as fixed
    // disks instead of being dropped with the pseudo file systems.
    if (kLocalWithoutDevice.count(fsType) != 0) return kDriveFixed;
    return 0;  // a pseudo file system: not a disk
  }

  std::vector<WmiRecord> LogicalDisks() const {
    std::vector<WmiRecord> records;
    std::set<dev_t> seen;
    std::istringstream mounts(ReadHostFile(roots_.proc / "mounts").value_or(""));
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string device, mountPoint, fsType;
      if (!(fields >> device >> mountPoint >> fsType)) continue;
      // Decoding has to wait until the line is split: a mount point with a space is written with
      // \040 so that it stays one field.
      device = UnescapeMountField(device);
      mountPoint = UnescapeMountField(mountPoint);
      const int type = DriveType(device, fsType);
      // Pseudo file systems are left out before their mount points are touched by stat and
      // statvfs.
      if (type == 0) continue;
      struct stat st{};
      struct statvfs fs{};
      // A mount that is gone by now or may not be examined is left out, and the rest of the list
      // still gets answered.
      if (stat(mountPoint.c_str(), &st) != 0 || statvfs(mountPoint.c_str(), &fs) != 0) continue;
      // A file system mounted again elsewhere (bind mounts) is one disk.
      if (!seen.insert(st.st_dev).second) continue;
      // Block counts are in units of f_frsize and are widened before multiplying: 2621440 blocks
      // of 4096 bytes are 10737418240 bytes, too many for 32 bits.
      const std::uint64_t size = std::uint64_t{fs.f_blocks} * fs.f_frsize;
      // f_bavail leaves out the blocks reserved for root, so FreeSpace is what ordinary users can
      // still fill.
      const std::uint64_t available = std::uint64_t{fs.f_bavail} * fs.f_frsize;
      // Sizes are 64-bit numbers, which the class hands over as text.
      records.push_back({
          {u"Caption", WmiValue::Text(Wide(mountPoint))},
          {u"DeviceID", WmiValue::Text(Wide(mountPoint))},
          {u"DriveType", WmiValue::Integer(type)},
          {u"FileSystem", WmiValue::Text(Wide(fsType))},
          {u"Size", WmiValue::Text(FormatC16("%llu", static_cast<unsigned long long>(size)))},
          {u"FreeSpace", WmiValue::Text(FormatC16("%llu", static_cast<unsigned long long>(available)))},
      });
    }
    return records;
  }

  std::vector<WmiRecord> DiskDrives() const {
    std::vector<WmiRecord> records;
    const auto disks = PhysicalDisks(roots_);
    // The position in the list becomes both Index and the number in DeviceID, so the two agree
    // within one answer.
    for (std::size_t i = 0; i < disks.size(); ++i) {
      const std::filesystem::path dir = roots_.sys / "block" / disks[i];
      std::string model = TrimAscii(ReadHostFile(dir / "device" / "model").value_or(""));
      // Virtual disks often have no model file; the block device name keeps the caption from being
      // empty, as in "Disk Device (vda)".
      if (model.empty()) model = "Disk Device (" + disks[i] + ")";
      const long long sectors = std::strtoll(ReadHostFile(dir / "size").value_or("0").c_str(), nullptr, 10);
      auto serial = ReadHostFile(dir / "serial");
      // Drivers differ in where they put the serial number. The second place is tried when the
      // first file cannot be read, not when it is blank.
      if (!serial) serial = ReadHostFile(dir / "device" / "serial");
      const bool removable = TrimAscii(ReadHostFile(dir / "removable").value_or("0")) == "1";
      records.push_back({
          {u"DeviceID", WmiValue::Text(FormatC16("\\\\.\\PHYSICALDRIVE%zu", i))},
          {u"Index", WmiValue::Integer(static_cast<std::int64_t>(i))},
          {u"Caption", WmiValue::Text(Wide(model))},
          {u"Model", WmiValue::Text(Wide(model))},
          // The block layer counts 512-byte sectors whatever the disk's own size.
          {u"Size", WmiValue::Text(FormatC16("%llu", static_cast<unsigned long long>(sectors) * 512ull))},
          {u"SerialNumber", TextOrNull(serial)},
          {u"MediaType", WmiValue::Text(removable ? u"Removable Media" : u"Fixed hard disk media")},
      });
    }
    return records;
  }

  std::vector<WmiRecord> AdapterConfigurations() const {
    std::vector<WmiRecord> records;
    std::vector<AdapterInfo> adapters;
    // A failed listing looks like a machine without adapters: the query succeeds with no objects.
    if (system_.NetworkAdapters(adapters) != 0) return records;
    for (const auto& a : adapters) {
      WmiValue mac = WmiValue::Null();
      // Six bytes are read below, so a shorter hardware address, such as that of some tunnels,
      // gives Null. A longer one is cut to its first six bytes.
      if (a.AddressLength >= 6) {
        mac = WmiValue::Text(FormatC16("%02X:%02X:%02X:%02X:%02X:%02X", a.Address[0], a.Address[1], a.Address[2],
                                       a.Address[3], a.Address[4], a.Address[5]));
      }
      records.push_back({
          {u"Index", WmiValue::Integer(a.Index)},
          {u"Description", WmiValue::Text(Wide(a.Description))},
          {u"SettingID", WmiValue::Text(Wide(a.AdapterName))},
          {u"MACAddress", mac},
          {u"IPEnabled", WmiValue::Boolean(a.IpAddress != "0.0.0.0")},
          {u"DHCPEnabled", WmiValue::Boolean(a.DhcpEnabled)},
      });
    }
    return records;
  }

  // Busy share of each processor since the previous query (since start-up
  // for the first one), in percent.
  std::vector<WmiRecord> ProcessorLoad() {
    std::vector<WmiRecord> records;
    std::istringstream stat(ReadHostFile(roots_.proc / "stat").value_or(""));
    std::string line;
    // Held while the old samples are read and replaced, so that two queries at once cannot mix
    // their differences.
    std::lock_guard lock(loadMutex_);
    std::vector<std::pair<std::u16string, std::int64_t>> rows;
    while (std::getline(stat, line)) {
      if (line.rfind("cpu", 0) != 0) continue;
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      // Columns that the line does not have keep the 0 set here.
      unsigned long long v[8] = {};
      for (auto& value : v) fields >> value;
      // user nice system idle iowait irq softirq steal
      const unsigned long long idle = v[3] + v[4];
      const unsigned long long total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
      // A processor seen for the first time gets a sample of zeros, which makes its first
      // difference the whole time since start-up.
      Sample& previous = samples_[name];
      // Limiting the old value to the new one gives 0 when a counter has gone back; plain unsigned
      // subtraction would wrap to a huge number.
      const unsigned long long dTotal = total - std::min(total, previous.total);
      const unsigned long long dIdle = idle - std::min(idle, previous.idle);
      previous = {total, idle};
      // With 400 ticks passed, 300 of them idle, the result is (400 - 300) * 100 / 400 = 25. No
      // ticks between two queries gives 0 instead of a division by zero, and the inner limit keeps
      // the busy part from wrapping.
      const std::int64_t percent =
          dTotal == 0 ? 0 : static_cast<std::int64_t>((dTotal - std::min(dTotal, dIdle)) * 100 / dTotal);
      // The line "cpu" is the sum over the processors and becomes "_Total"; "cpu0" becomes "0".
      rows.emplace_back(name == "cpu" ? u"_Total" : Wide(name.substr(3)), percent);
    }
    for (const auto& [name, percent] : rows) {
      records.push_back({
          {u"Name", WmiValue::Text(name)},
          {u"PercentProcessorTime", WmiValue::Text(FormatC16("%lld", static_cast<long long>(percent)))},
      });
    }
    return records;
  }

  struct Sample {
    unsigned long long total = 0;
    unsigned long long idle = 0;
  };

  SystemInfo& system_;
  HostRoots roots_;
  std::mutex loadMutex_;
  // Last counters by the name in /proc/stat. The baseline belongs to the provider, not to a
  // caller: each load query answered from /proc/stat moves it for the next one, even if a
  // condition filters the result.
  std::map<std::string, Sample> samples_;
};

}  // namespace

std::unique_ptr<WmiProvider> CreateLinuxWmiProvider(SystemInfo& system, const HostRoots& roots) {
  // The roots are copied into the provider while `system` is kept as a reference. Each provider
  // starts with no load samples.
  return std::make_unique<LinuxWmiProvider>(system, roots);
}

}  // namespace platform
