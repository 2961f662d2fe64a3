/*
 * Binds the host settings record to its XML file, publishes a copy of that file and reads port
 * numbers from its text. Reading and saving go through the shared settings templates, driven by
 * one layout and one rule table, so the table's order decides which element fills which field.
 * Fields stay text until a port is needed; HostPortNumber then does the conversion, and
 * ReadHostPort adds the error line. ReadRequestPort goes to the file itself and does not use the
 * live record.
 */
#include "common/host_settings.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

#include "common/install_path.h"
#include "common/log.h"
#include "platform/file_replace.h"
#include "platform/host_files.h"
#include "platform/machine.h"
#include "platform/owned_files.h"
#include "platform/paths.h"

namespace zlv {
namespace {

// File order, which differs from the record's memory order.
const std::array<FieldRule<Hostsettings>, 12> kHostRules{
    TextField<&Hostsettings::Localhost>("Localhost"),
    TextField<&Hostsettings::TCPPort>("TCPPort"),
    TextField<&Hostsettings::UDPPort>("UDPPort"),
    TextField<&Hostsettings::MonitoringIP>("MonitoringIP"),
    TextField<&Hostsettings::MonitoringTCPPort>("MonitoringTCPPort"),
    TextField<&Hostsettings::RemoteManager1>("RemoteManager1"),
    TextField<&Hostsettings::RemoteManager1Enable>("RemoteManager1Enable"),
    TextField<&Hostsettings::RemoteManager2>("RemoteManager2"),
    TextField<&Hostsettings::RemoteManager2Enable>("RemoteManager2Enable"),
    TextField<&Hostsettings::ConsoleHost>("ConsoleHost"),
    TextField<&Hostsettings::ConsoleHostEnable>("ConsoleHostEnable"),
    TextField<&Hostsettings::MonitoringIPEnable>("MonitoringIPEnable"),
};

void LogNotAPort(std::string_view name, std::u16string_view text) {
  // A port is a few digits: a longer text is shown cut.
  constexpr std::size_t kShownUnits = 16;
  // The name is a view that need not end in a NUL, so its length is passed along with it.
  LogError("Hostsettings %.*s \"%s\" is not a port (1-65535)", static_cast<int>(name.size()), name.data(),
           platform::Utf16ToUtf8(text.substr(0, kShownUnits)).c_str());
}

}  // namespace

// Reading, saving and the public copy take the path from here, but ReadRequestPort spells it out
// itself, so a new path must be entered in both places.
const SettingsFileLayout kHostSettingsFile{
    .relativePath = "conf\\hconfig.xml",
    .root = "Hostsettings",
    .loadMessage = "failed to load HostXml",
    .readerCatch = "#37\tCode:%s",
};

ReadOutcome xmlhostparsesettings(std::u16string_view requestText, std::u16string& reply, Hostsettings& record,
                                 int mode, const ConsoleRequest& request) {
  return ReadSettings<Hostsettings>(kHostSettingsFile, kHostRules, requestText, reply, record, mode, request);
}

bool HostSettingsComplete(const Hostsettings& record) {
  return record.Localhost.size() >= 2 && record.TCPPort.size() >= 2;
}

// The completeness test runs for every mode, and its result is handed to the writer along with the
// mode.
bool CreateHostsettXml(const Hostsettings& record, int mode, std::u16string& output, const ConsoleRequest& request) {
  return WriteSettings<Hostsettings>(kHostSettingsFile, kHostRules, record, mode, output, request,
                                     HostSettingsComplete(record));
}

std::string PublicHostSettingsPath(unsigned windowsMajor) {
  return windowsMajor < platform::kVistaMajor ? "C:\\Documents and Settings\\hconfig.xml"
                                              : "C:\\Users\\Public\\Documents\\hconfig.xml";
}

bool CopyHostSettingsToPublic(unsigned windowsMajor) {
  const std::filesystem::path source = InstallFile(kHostSettingsFile.relativePath);
  const std::filesystem::path target = platform::HostPath(PublicHostSettingsPath(windowsMajor));
  std::error_code ec;
  // The emulated machine may lack the public folder that Windows always has.
  // Every user may write there: the copy only replaces the file whole.
  if (!platform::MakeSharedFolder(target.parent_path())) return false;
  // Copied aside and renamed over the old copy, so a reader never sees half a file.
  // The copy keeps the source's permissions, as a file copy does.
  const std::optional<std::string> bytes = platform::ReadHostFile(source);
  const std::filesystem::file_status status = std::filesystem::status(source, ec);
  // A failed status call reports unknown permissions, which the mask would turn into every
  // permission bit, so the error has to be checked before the mode is formed.
  if (!bytes || ec) return false;
  const auto mode = static_cast<mode_t>(status.permissions() & std::filesystem::perms::mask);
  return platform::ReplaceFileWhole(target, *bytes, mode).ok();
}

std::optional<std::uint16_t> HostPortNumber(std::u16string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - u'0');
    // Checking after each digit also rules out overflow, since the value is at most 65535 before
    // the next multiplication. "70000" fails at its last digit, while "00080" passes as 80.
    if (port > 65535) return std::nullopt;
  }
  // Zero is tested after the loop because leading zeros are allowed: "0" and "000" end here.
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> ReadHostPort(std::string_view name, std::u16string_view text) {
  const auto port = HostPortNumber(text);
  if (!port) LogNotAPort(name, text);
  return port;
}

std::optional<std::uint16_t> ReadRequestPort(std::string_view installPath, RequestPortElement element) {
  XmlDoc doc;
  // The path is built from the argument, so this works without a prior SetInstallPath.
  if (!LoadXmlFile(doc, platform::HostPath(installPath, "conf\\hconfig.xml")).parsed()) return std::nullopt;
  // The query selects elements only, so comments or blank text between them do not shift the
  // position used below.
  const auto children = SelectNodes(doc, "//Hostsettings/*");
  if (!children) return std::nullopt;
  std::optional<XmlNode> port;
  if (element == RequestPortElement::kSecondChild) {
    if (children->size() > 1) port = (*children)[1].node();
  } else {
    for (const auto& child : *children) {
      // "MonitoringTCPPort" contains the searched name too. In the file's order TCPPort comes
      // first, so stopping at the first match picks the right one.
      if (std::string_view(child.node().name()).find("TCPPort") == std::string_view::npos) continue;
      port = child.node();
      break;
    }
  }
  if (!port) return std::nullopt;
  const std::u16string text = NodeText16(*port);
  // The length is checked before the value, so ten characters such as "0000008080" are refused
  // although the digits alone would give 8080.
  if (text.size() > kPortTextMaxUnits) {
    LogNotAPort("TCPPort", text);
    return std::nullopt;
  }
  return ReadHostPort("TCPPort", text);
}

LiveRecord<Hostsettings>& LiveHostsettings() {
  // Created on the first call and shared by every later one, so all callers in the process see the
  // same record.
  static LiveRecord<Hostsettings> record;
  return record;
}

}  // namespace zlv
