/*
 * Answers questions about a Linux host (memory, volumes, processors, network adapters, names, disk
 * 0) from files under the HostRoots folders and from system calls. LinuxSystemInfo gathers the raw
 * text and hands much of it to free functions such as ParseMeminfo, DefaultGateway and
 * CpuinfoHasHypervisor, which work on their arguments alone. NetworkAdapters joins several sources
 * into one list, which AdaptersInfo checks against its limits and ResolveHost uses for the host's
 * own name. Disk 0 goes from PhysicalDisks through ReadDiskIdentity to IdentifyDataFor. The object
 * holds only its roots and reads anew on each call, so its methods need no order.
 */
#include "platform/sysinfo.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/host_files.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "platform/text.h"

namespace platform {
namespace {

// ARPHRD_LOOPBACK in /sys/class/net/<name>/type.
constexpr int kLoopbackType = 772;
// The NetBIOS name holds at most 15 characters.
constexpr std::size_t kNetbiosLength = 15;

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The first IPv4 address and mask of each interface, as getifaddrs lists them.
struct InterfaceAddress {
  std::string address;
  std::string mask;
};

// Keeps the order of the list and returns an empty vector when getifaddrs fails, so callers see
// interfaces without addresses rather than an error.
std::vector<std::pair<std::string, InterfaceAddress>> Ipv4Addresses() {
  std::vector<std::pair<std::string, InterfaceAddress>> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // ifa_addr is null for an interface that has no address, so the null test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const std::string name = entry->ifa_name;
    // The first address wins: a second IPv4 address of the same interface is dropped.
    if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == name; })) continue;
    InterfaceAddress a;
    a.address = Dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    if (entry->ifa_netmask != nullptr)
      a.mask = Dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr);
    else
      a.mask = "0.0.0.0";
    found.emplace_back(name, a);
  }
  // The entries belong to getifaddrs; names and addresses were copied into strings above, so
  // nothing in `found` points into the list.
  freeifaddrs(list);
  return found;
}

// Reads up to two hexadecimal digits a byte, separated by colons, until the text, the pattern or
// the room in Address ends. "00:1a:2b" gives the bytes 0, 26, 43 and a length of 3. AddressLength
// is set even when nothing was read; the result is then false.
bool ParseMac(std::string_view text, AdapterInfo& adapter) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size() && count < adapter.Address.size()) {
    unsigned value = 0;
    int digits = 0;
    while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) && digits < 2) {
      const char c = text[at++];
      // Setting bit 0x20 turns an upper-case letter into its lower-case one, so "A" and "a" both
      // give 10; "1a" becomes 1 * 16 + 10 = 26.
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
      ++digits;
    }
    if (digits == 0) break;
    adapter.Address[count++] = static_cast<std::uint8_t>(value);
    if (at < text.size() && text[at] == ':') ++at;
    else break;
  }
  adapter.AddressLength = static_cast<std::uint32_t>(count);
  return count > 0;
}

// Description of an adapter in the words the adapter choice looks for:
// "Wireless" for a wireless one, "VMware" for VMware's host adapters.
std::string AdapterDescription(const std::filesystem::path& netDir, const std::string& name) {
  // The order of the tests matters: a wireless adapter may have a "device" entry as well, and
  // would be called an Ethernet one if that were asked first. The error code keeps exists() from
  // throwing; a path that cannot be examined counts as absent.
  std::error_code ec;
  if (std::filesystem::exists(netDir / "wireless", ec) || std::filesystem::exists(netDir / "phy80211", ec))
    return "Wireless Network Adapter (" + name + ")";
  if (name.rfind("vmnet", 0) == 0) return "VMware Virtual Ethernet Adapter for " + name;
  if (std::filesystem::exists(netDir / "device", ec)) return "Ethernet Adapter (" + name + ")";
  return "Virtual Ethernet Adapter (" + name + ")";
}

// The methods that return int give 0 for success and otherwise an errno or one of the kError
// values. Only what is read through roots_ follows a substituted tree: addresses, host names, name
// lookups and the sysconf count come from the running host itself.
class LinuxSystemInfo final : public SystemInfo {
 public:
  explicit LinuxSystemInfo(HostRoots roots) : roots_(std::move(roots)) {}

  int Memory(MemoryStatus& status) override {
    const auto text = ReadHostFile(roots_.proc / "meminfo");
    // A failed read that left errno at 0 must not be returned as 0, which would mean success, so
    // ENOENT takes its place.
    if (!text) return errno != 0 ? errno : ENOENT;
    return ParseMeminfo(*text, status) ? 0 : EINVAL;
  }

  int DiskFreeSpace(std::string_view windowsRoot, DiskSpace& space) override {
    struct statvfs fs{};
    if (statvfs(HostPath(windowsRoot).c_str(), &fs) != 0) return errno;
    // statvfs counts its blocks in units of f_frsize, not f_bsize. The counts are widened to 64
    // bits before the multiplication, so that a large volume cannot overflow a narrower type.
    space.totalBytes = std::uint64_t{fs.f_blocks} * fs.f_frsize;
    space.totalFreeBytes = std::uint64_t{fs.f_bfree} * fs.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, which f_bfree includes, so
    // this figure can be the smaller of the two.
    space.freeBytesToCaller = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    return 0;
  }

  int VolumeSerial(std::string_view windowsRoot, std::uint32_t& serial) override {
    struct stat st{};
    if (stat(HostPath(windowsRoot).c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Drive C in either case takes its serial from the system's identity, but only after its
    // folder was found above; a missing folder is an error for every drive.
    if (!windowsRoot.empty() && AsciiLower(windowsRoot[0]) == 'c') {
      serial = ReadOsIdentity().volumeSerialC;
    } else {
      // Other drives: a serial that stays the same while the folder does.
      serial = static_cast<std::uint32_t>(st.st_ino * 2654435761u) ^ static_cast<std::uint32_t>(st.st_dev);
    }
    return 0;
  }

  // Counts the cpuinfo blocks that have a "processor" key, since a block may describe something
  // else. With none, the count of online processors is used, and 1 if that fails too, so the
  // result is never 0.
  std::uint32_t ProcessorCount() override {
    std::uint32_t count = 0;
    if (const auto text = ReadHostFile(roots_.proc / "cpuinfo")) {
      for (const auto& block : CpuinfoBlocks(*text))
        if (block.count("processor") != 0) ++count;
    }
    if (count == 0) {
      const long online = sysconf(_SC_NPROCESSORS_ONLN);
      count = online > 0 ? static_cast<std::uint32_t>(online) : 1;
    }
    return count;
  }

  // Lists the names first, then reads the address list and the route table once for all of them.
  // The loopback interface is left out by name and by type. Details that cannot be read do not
  // fail the call; only an unreadable class/net folder does.
  int NetworkAdapters(std::vector<AdapterInfo>& adapters) override {
    adapters.clear();
    const std::filesystem::path classNet = roots_.sys / "class" / "net";
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(classNet, ec)) names.push_back(entry.path().filename());
    // A folder that cannot be opened gives an end iterator, so the loop above runs zero times and
    // the error is seen here.
    if (ec) return ec.value();
    const auto addresses = Ipv4Addresses();
    const auto route = ReadHostFile(roots_.proc / "net" / "route").value_or("");
    for (const std::string& name : names) {
      const std::filesystem::path dir = classNet / name;
      if (name == "lo" || ParseInt32(ReadHostFile(dir / "type").value_or("")) == kLoopbackType) continue;
      AdapterInfo a;
      a.AdapterName = name;
      a.Description = AdapterDescription(dir, name);
      // An unreadable index becomes 0; such an adapter sorts ahead of those with positive indexes.
      a.Index = static_cast<std::uint32_t>(ParseInt32(ReadHostFile(dir / "ifindex").value_or("0")));
      ParseMac(TrimAscii(ReadHostFile(dir / "address").value_or("")), a);
      for (const auto& [ifName, address] : addresses) {
        // An adapter without an IPv4 address matches nothing here and keeps AdapterInfo's initial
        // address and mask.
        if (ifName != name) continue;
        a.IpAddress = address.address;
        a.IpMask = address.mask;
      }
      const std::string gateway = DefaultGateway(route, name);
      if (!gateway.empty()) a.Gateway = gateway;
      a.DhcpEnabled = HasDhcpLease(name, a.Index);
      adapters.push_back(std::move(a));
    }
    // Directory order is arbitrary, so the list is put in order of interface index; OwnAddress
    // relies on this order when several adapters qualify equally.
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const AdapterInfo& x, const AdapterInfo& y) { return x.Index < y.Index; });
    return 0;
  }

  int HostName(std::string& name) override {
    // The last byte is kept out of the call and stays 0, so a name that gethostname cuts off is
    // still terminated.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return errno;
    name = buffer;
    return 0;
  }

  int ResolveHost(std::string_view name, std::string& address) override {
    std::string own;
    // The host's own name is answered from its adapters, without asking the resolver, which may
    // map that name to a loopback address in /etc/hosts.
    if (HostName(own) == 0 && EqualsNoCase(own, name)) return OwnAddress(address);
    addrinfo hints{};
    // The hint limits results to IPv4, which makes the cast to sockaddr_in below valid. Only the
    // first result is used, and every resolver failure becomes kErrorHostNotFound.
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    const std::string host(name);
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return kErrorHostNotFound;
    address = Dotted(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr);
    freeaddrinfo(result);
    return 0;
  }

  int DnsName(std::string& name) override {
    std::string host;
    if (const int error = HostName(host); error != 0) return error;
    // The plain host name is the answer unless a better one is found below, so a failed lookup
    // still returns 0.
    name = host;
    if (host.find('.') != std::string::npos) return 0;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
      const std::string canonical = result->ai_canonname != nullptr ? result->ai_canonname : "";
      // Only a longer form of the same name counts as its DNS name.
      if (canonical.size() > host.size() + 1 && canonical[host.size()] == '.' &&
          EqualsNoCase(std::string_view(canonical).substr(0, host.size()), host))
        name = canonical;
      freeaddrinfo(result);
    }
    return 0;
  }

  // Takes the first label, cuts it to the limit and puts it in upper case: "workstation-alpha.lan"
  // becomes "WORKSTATION-ALP". A name without a dot is taken whole, since find then gives npos.
  int NetbiosName(std::string& name) override {
    std::string host;
    if (const int error = HostName(host); error != 0) return error;
    host = host.substr(0, host.find('.'));
    if (host.size() > kNetbiosLength) host.resize(kNetbiosLength);
    for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    name = host;
    return 0;
  }

  // Disk 0 is the first name in PhysicalDisks' sorted list. The failure kind tells callers which
  // step failed: kOpen when there is no disk, kCommand when the disk is there but its identity
  // cannot be read.
  DiskIdentifyResult Disk0Identify() override {
    DiskIdentifyResult result;
    const auto disks = PhysicalDisks(roots_);
    if (disks.empty()) {
      // No disk 0 at all: the platform's open of the first drive fails so.
      result.failure = DiskIdentifyResult::Failure::kOpen;
      result.error = ENOENT;
      return result;
    }
    DiskIdentity identity;
    if (const int error = ReadDiskIdentity(roots_, disks.front(), identity); error != 0) {
      result.failure = DiskIdentifyResult::Failure::kCommand;
      result.error = error;
      return result;
    }
    result.words = IdentifyDataFor(identity.serial, identity.model);
    return result;
  }

  DescriptorTables ReadDescriptorTables() override {
    // A file in the machine folder, three hexadecimal numbers in the order selector, IDT, GDT,
    // takes precedence over the values chosen from cpuinfo.
    if (const auto text = ReadHostFile(MachineFolder() / "descriptor-tables.txt")) {
      std::istringstream in(*text);
      unsigned long selector = 0, idt = 0, gdt = 0;
      in >> std::hex >> selector >> idt >> gdt;
      if (in || in.eof()) {
        return {static_cast<std::uint16_t>(selector), static_cast<std::uint32_t>(idt),
                static_cast<std::uint32_t>(gdt)};
      }
    }
    return DescriptorTablesFor(CpuinfoHasHypervisor(ReadHostFile(roots_.proc / "cpuinfo").value_or("")));
  }

  int ConsoleUserName(std::string& name) override {
    name = ConsoleSessionUser(roots_.run).name;
    return 0;
  }

 private:
  int OwnAddress(std::string& address) {
    std::vector<AdapterInfo> adapters;
    NetworkAdapters(adapters);
    // The adapter that carries the default route first, as the name's own
    // first address would be on the machine the suite was written for.
    const AdapterInfo* pick = nullptr;
    for (const auto& a : adapters) {
      if (a.IpAddress == "0.0.0.0") continue;
      // The first adapter with an address is taken, then replaced at most once, by the first later
      // one with a gateway. `pick` points into `adapters`, which must not change while it is used.
      if (pick == nullptr || (pick->Gateway == "0.0.0.0" && a.Gateway != "0.0.0.0")) pick = &a;
    }
    address = pick != nullptr ? pick->IpAddress : "127.0.0.1";
    return 0;
  }

  // systemd-networkd names its lease files by interface index, while dhclient's process files
  // carry the interface name. Only the presence of a file is tested, not its content.
  bool HasDhcpLease(const std::string& name, std::uint32_t index) const {
    std::error_code ec;
    return std::filesystem::exists(roots_.run / "systemd" / "netif" / "leases" / std::to_string(index), ec) ||
           std::filesystem::exists(roots_.run / ("dhclient." + name + ".pid"), ec) ||
           std::filesystem::exists(roots_.run / ("dhclient-" + name + ".pid"), ec);
  }

  HostRoots roots_;
};

}  // namespace

std::unique_ptr<SystemInfo> CreateLinuxSystemInfo(const HostRoots& roots) {
  return std::make_unique<LinuxSystemInfo>(roots);
}

// Turns an empty list and one longer than kMaxAdapters into errors of their own. The list is empty
// whenever the result is not 0, so callers never see a partial one.
int AdaptersInfo(SystemInfo& system, std::vector<AdapterInfo>& adapters) {
  adapters.clear();
  if (const int error = system.NetworkAdapters(adapters); error != 0) {
    adapters.clear();
    return error;
  }
  if (adapters.empty()) return kErrorNoData;
  if (adapters.size() > kMaxAdapters) {
    adapters.clear();
    return kErrorBufferOverflow;
  }
  return 0;
}

bool ParseMeminfo(std::string_view text, MemoryStatus& status) {
  std::uint64_t total = 0, available = 0, freeKb = 0, buffers = 0, cached = 0;
  bool haveTotal = false, haveAvailable = false;
  for (const auto& [key, value] : KeyValueLines(text, ':')) {
    // strtoull skips leading blanks and stops at the unit, so "16384 kB" gives 16384.
    const std::uint64_t kb = std::strtoull(value.c_str(), nullptr, 10);
    if (key == "MemTotal") total = kb, haveTotal = true;
    else if (key == "MemAvailable") available = kb, haveAvailable = true;
    else if (key == "MemFree") freeKb = kb;
    else if (key == "Buffers") buffers = kb;
    else if (key == "Cached") cached = kb;
  }
  if (!haveTotal) return false;
  // Without a MemAvailable line, the sum of free memory, buffers and page cache stands in as an
  // estimate.
  if (!haveAvailable) available = freeKb + buffers + cached;
  // Keeps `total - available` below from wrapping round in unsigned arithmetic. With a total of
  // 8000 and 2000 available the load is 6000 * 100 / 8000 = 75.
  available = std::min(available, total);
  status.totalPhys = total * 1024;
  status.availPhys = available * 1024;
  status.memoryLoad = total == 0 ? 0 : static_cast<std::uint32_t>((total - available) * 100 / total);
  return true;
}

// Returns the gateway of the interface's first default route (destination 00000000) that names
// one, or an empty string. Lines with fewer than three fields are skipped.
std::string DefaultGateway(std::string_view routeText, std::string_view interfaceName) {
  std::istringstream in{std::string(routeText)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway;
    if (!(fields >> name >> destination >> gateway)) continue;
    if (name != interfaceName || destination != "00000000") continue;
    // The kernel writes the address as the hexadecimal of its 32 bits in
    // memory order.
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    if (address.s_addr == 0) continue;
    return Dotted(address);
  }
  return {};
}

// Compares whole words of the flags line, so a longer flag that merely contains "hypervisor" does
// not count. Blocks without a flags line are passed over.
bool CpuinfoHasHypervisor(std::string_view cpuinfo) {
  for (const auto& block : CpuinfoBlocks(cpuinfo)) {
    const auto it = block.find("flags");
    if (it == block.end()) continue;
    std::istringstream flags(it->second);
    std::string flag;
    while (flags >> flag)
      if (flag == "hypervisor") return true;
  }
  return false;
}

DescriptorTables DescriptorTablesFor(bool virtualMachine) {
  // Values as the two kinds of machine show them: a hypervisor's relocated
  // tables sit high in the address space and its LDT selector is set.
  if (virtualMachine) return {0x4060, 0xFFC18000u, 0xFFC07C00u};
  return {0x0000, 0x8003F400u, 0x8003F000u};
}

std::vector<std::string> PhysicalDisks(const HostRoots& roots) {
  std::vector<std::string> disks;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(roots.sys / "block", ec)) {
    const std::string name = entry.path().filename();
    // Optical drives (sr) and floppy drives (fd) are not counted as disks.
    if (name.rfind("sr", 0) == 0 || name.rfind("fd", 0) == 0) continue;
    std::error_code exists;
    // Purely virtual block devices, such as loop devices, have no "device" entry and are left out.
    if (std::filesystem::exists(entry.path() / "device", exists)) disks.push_back(name);
  }
  // Sorting makes the choice of disk 0 independent of directory order. Names compare as text, so
  // "nvme0n1" comes before "sda".
  std::sort(disks.begin(), disks.end());
  return disks;
}

namespace {

// A sysfs attribute without its line end and the blanks that pad it on the
// right; leading blanks stay, as in the disk's own identify data.
std::string SysfsText(const std::filesystem::path& file) {
  std::string text = ReadHostFile(file).value_or("");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// udev writes "\x20" for the characters it escapes in *_ENC values.
std::string DecodeUdevText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits are checked before std::stoi, which would throw on text that is no number. An
    // incomplete escape is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) && std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      // With the loop's own step this passes the four characters of the escape: "A\x20B" becomes
      // "A B".
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The "E:" properties of the disk's record in the udev database.
std::map<std::string, std::string> UdevProperties(const HostRoots& roots, const std::string& disk) {
  std::map<std::string, std::string> properties;
  // The record is named after the device numbers: "8:0" leads to the file "b8:0". A missing number
  // or record gives an empty map.
  const std::string numbers = TrimAscii(ReadHostFile(roots.sys / "block" / disk / "dev").value_or(""));
  if (numbers.empty()) return properties;
  const auto text = ReadHostFile(roots.run / "udev" / "data" / ("b" + numbers));
  if (!text) return properties;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = std::string_view(*text).substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("E:")) continue;
    const auto split = line.find('=');
    if (split == std::string_view::npos) continue;
    // For "E:ID_MODEL=X" the split is at 10, so the key is the 8 characters from 2. Only the first
    // "=" splits, so a value may hold more of them; a repeated key keeps its last value.
    properties[std::string(line.substr(2, split - 2))] = std::string(line.substr(split + 1));
  }
  return properties;
}

// Puts `text` into `count` identify words from `first`: two characters a
// word, the first in the high byte; what the text leaves is 0.
void PutIdentifyText(IdentifyWords& words, std::size_t first, std::size_t count, std::string_view text) {
  // "AB1" gives 0x4142 and 0x3100: an odd last character gets a zero low byte. Text beyond 2 *
  // count characters is cut, so the neighbouring words stay untouched.
  for (std::size_t i = 0; i < count && 2 * i < text.size(); ++i) {
    const auto high = static_cast<unsigned char>(text[2 * i]);
    const auto low = 2 * i + 1 < text.size() ? static_cast<unsigned char>(text[2 * i + 1]) : 0;
    words[first + i] = static_cast<std::uint16_t>(high << 8 | low);
  }
}

}  // namespace

// Tries sysfs first and the udev record after it, for serial and model separately. Only an
// unreadable "device" folder is an error; a serial or model that no source gives is left empty and
// the result is still 0.
int ReadDiskIdentity(const HostRoots& roots, const std::string& disk, DiskIdentity& identity) {
  const std::filesystem::path folder = roots.sys / "block" / disk;
  std::error_code ec;
  // Opened only for its error code, which tells a missing or unreadable disk from one that merely
  // lacks a serial.
  std::filesystem::directory_iterator device(folder / "device", ec);
  if (ec) return ec.value();
  const auto udev = UdevProperties(roots, disk);
  const auto property = [&](const char* name) {
    const auto it = udev.find(name);
    return it == udev.end() ? std::string() : it->second;
  };
  identity.serial = SysfsText(folder / "device" / "serial");
  if (identity.serial.empty()) identity.serial = SysfsText(folder / "serial");
  if (identity.serial.empty()) identity.serial = property("ID_SERIAL_SHORT");
  identity.model = SysfsText(folder / "device" / "model");
  // The encoded value keeps the model's blanks as escapes, so it is preferred to ID_MODEL. Its
  // padding appears only after decoding, which is why trailing blanks are removed once more below.
  if (identity.model.empty()) identity.model = DecodeUdevText(property("ID_MODEL_ENC"));
  if (identity.model.empty()) identity.model = property("ID_MODEL");
  while (!identity.model.empty() && identity.model.back() == ' ') identity.model.pop_back();
  return 0;
}

IdentifyWords IdentifyDataFor(std::string_view serial, std::string_view model) {
  // Starts with every word at 0, so words outside the serial and model ranges read as 0.
  IdentifyWords words{};
  PutIdentifyText(words, kIdentifySerialWord, kIdentifySerialWords, serial);
  PutIdentifyText(words, kIdentifyModelWord, kIdentifyModelWords, model);
  return words;
}

}  // namespace platform
