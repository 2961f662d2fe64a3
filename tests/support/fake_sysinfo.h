// System readers that replay scripted facts: every answer and error code is a
// public member a test sets. Defaults describe a plain wired desktop with one
// adapter, 8 GiB of memory and 100 GiB free on C:, a user at the console.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysinfo.h"

namespace testing_support {

class FakeSystemInfo final : public platform::SystemInfo {
 public:
  FakeSystemInfo();

  int Memory(platform::MemoryStatus& status) override;
  int DiskFreeSpace(std::string_view windowsRoot, platform::DiskSpace& space) override;
  int VolumeSerial(std::string_view windowsRoot, std::uint32_t& serial) override;
  std::uint32_t ProcessorCount() override { return processors; }
  int NetworkAdapters(std::vector<platform::AdapterInfo>& list) override;
  int HostName(std::string& name) override;
  int ResolveHost(std::string_view name, std::string& address) override;
  int DnsName(std::string& name) override;
  int NetbiosName(std::string& name) override;
  platform::DiskIdentifyResult Disk0Identify() override { return identify; }
  platform::DescriptorTables ReadDescriptorTables() override { return tables; }
  int ConsoleUserName(std::string& name) override;

  platform::MemoryStatus memory;
  int memoryError = 0;
  platform::DiskSpace disk;
  int diskError = 0;
  std::uint32_t volumeSerial = 0x1234ABCD;
  int volumeError = 0;
  std::uint32_t processors = 4;
  std::vector<platform::AdapterInfo> adapters;
  int adaptersError = 0;
  std::string hostName = "desk7";
  int hostNameError = 0;
  std::string hostAddress = "192.168.1.20";
  int resolveError = 0;
  std::string dnsName = "desk7.example.org";
  int dnsError = 0;
  std::string netbiosName = "DESK7";
  int netbiosError = 0;
  platform::DiskIdentifyResult identify;
  platform::DescriptorTables tables = platform::DescriptorTablesFor(false);
  std::string consoleUser = "alice";
  int consoleUserError = 0;
  // Told of each memory and free-space reading as it comes: "memory", and
  // "disk <root>" ("disk C:\\").
  std::function<void(std::string_view call)> onCall;
};

// An adapter for a test's list.
platform::AdapterInfo Adapter(std::string name, std::string description, std::string ip,
                              std::uint8_t lastMacByte = 1);

}  // namespace testing_support
