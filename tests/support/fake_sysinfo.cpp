/*
 * Answers system queries from the object's own public members. Where a reader has a paired error
 * code, it returns that code and hands out the scripted value only when the code is 0. On an
 * error, outputs keep what the caller had in them, except the adapter list, which is emptied. No
 * lock guards the members, so a test must not change them while another thread reads.
 */
#include "support/fake_sysinfo.h"

namespace testing_support {

FakeSystemInfo::FakeSystemInfo() {
  memory.totalPhys = 8ull << 30;
  memory.availPhys = 5ull << 30;
  memory.memoryLoad = 37;
  disk.totalBytes = 250ull << 30;
  disk.totalFreeBytes = 100ull << 30;
  disk.freeBytesToCaller = 90ull << 30;
  adapters.push_back(Adapter("eth0", "Ethernet Adapter (eth0)", "192.168.1.20"));
  // The default disk answer is a failure, so a test that wants identify data has to replace
  // `identify`.
  identify.failure = platform::DiskIdentifyResult::Failure::kOpen;
  identify.error = 13;
}

int FakeSystemInfo::Memory(platform::MemoryStatus& status) {
  // The hook runs before the members are read, so a callback that changes `memory` or
  // `memoryError` affects this very reading.
  if (onCall) onCall("memory");
  if (memoryError == 0) status = memory;
  return memoryError;
}

int FakeSystemInfo::DiskFreeSpace(std::string_view windowsRoot, platform::DiskSpace& space) {
  if (onCall) onCall("disk " + std::string(windowsRoot));
  if (diskError == 0) space = disk;
  return diskError;
}

int FakeSystemInfo::VolumeSerial(std::string_view, std::uint32_t& serial) {
  if (volumeError == 0) serial = volumeSerial;
  return volumeError;
}

int FakeSystemInfo::NetworkAdapters(std::vector<platform::AdapterInfo>& list) {
  list = adaptersError == 0 ? adapters : std::vector<platform::AdapterInfo>{};
  return adaptersError;
}

int FakeSystemInfo::HostName(std::string& name) {
  if (hostNameError == 0) name = hostName;
  return hostNameError;
}

int FakeSystemInfo::ResolveHost(std::string_view, std::string& address) {
  if (resolveError == 0) address = hostAddress;
  return resolveError;
}

int FakeSystemInfo::DnsName(std::string& name) {
  if (dnsError == 0) name = dnsName;
  return dnsError;
}

int FakeSystemInfo::NetbiosName(std::string& name) {
  if (netbiosError == 0) name = netbiosName;
  return netbiosError;
}

int FakeSystemInfo::ConsoleUserName(std::string& name) {
  if (consoleUserError == 0) name = consoleUser;
  return consoleUserError;
}

// Mask and gateway stay fixed whatever `ip` is. `lastMacByte` also becomes the index, so adapters
// in one list need different values to be told apart: 2 gives an address ending in 02 and index 2.
platform::AdapterInfo Adapter(std::string name, std::string description, std::string ip, std::uint8_t lastMacByte) {
  platform::AdapterInfo a;
  a.AdapterName = std::move(name);
  a.Description = std::move(description);
  a.IpAddress = std::move(ip);
  a.IpMask = "255.255.255.0";
  a.Gateway = "192.168.1.1";
  a.Address = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, lastMacByte, 0, 0};
  a.AddressLength = 6;
  a.Index = lastMacByte;
  a.DhcpEnabled = true;
  return a;
}

}  // namespace testing_support
