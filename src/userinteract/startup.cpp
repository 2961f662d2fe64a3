#include "userinteract/startup.h"

#include <cstdio>
#include <pugixml.hpp>

#include "common/host_settings.h"
#include "common/log.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace zlv::userinteract {

CommandLine ParseCommandLine(std::u16string_view line) {
  CommandLine result;
  result.debug = line.find(u"ZELVANEDEBUG") != std::u16string_view::npos;
  const auto keyword = line.find(u"UDPPORT");
  result.portKeyword = keyword != std::u16string_view::npos;
  if (const auto colon = line.find(u"UDPPORT:"); colon != std::u16string_view::npos)
    result.portText = std::u16string(line.substr(colon + 8, kPortTextChars));
  return result;
}

std::optional<std::uint16_t> PortValue(std::u16string_view portText) {
  if (portText.empty()) return std::nullopt;
  return ReadHostPort("UDPPort", portText.substr(0, portText.find(u' ')));
}

bool ReadHostSettingsFile(const std::filesystem::path& file, std::u16string& portText, std::u16string& consoleHost) {
  pugi::xml_document doc;
  const pugi::xml_parse_result loaded = doc.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!loaded) {
    // A file that is not there is no failure worth a line: the next attempt follows.
    if (loaded.status != pugi::status_file_not_found) LogError("ErrorNo:1\tCode:%s", loaded.description());
    return false;
  }
  for (const pugi::xpath_node& found : doc.select_nodes("//Hostsettings/*")) {
    const pugi::xml_node node = found.node();
    const std::string_view name = node.name();
    if (name.find("UDPPort") != std::string_view::npos) {
      const std::u16string text = platform::Utf8ToUtf16(node.child_value());
      LogInfo("Getting Port No:%s", node.child_value());
      // A text that is no port counts as none: the next attempt follows.
      if (ReadHostPort("UDPPort", text)) portText = text;
    } else if (platform::EqualsNoCase(name, "ConsoleHost")) {
      consoleHost = platform::Utf8ToUtf16(node.child_value()).substr(0, 255);
      LogInfo("Getting Console Host:%s", node.child_value());
    }
  }
  return true;
}

bool ReadHostSettings(const ProgramContext& context, std::u16string& portText, AgentLink& link,
                      const std::atomic<bool>& stop) {
  auto attempt = [&](const std::filesystem::path& file) {
    LogInfo("%s", context.installPath.c_str());
    std::u16string host;
    ReadHostSettingsFile(file, portText, host);
    link.SetConsoleHost(host);
  };
  if (context.installSettings) attempt(*context.installSettings);
  while (portText.empty()) {
    if (stop) return false;
    context.platform.clock.Sleep(kHostSettingsRetry);
    attempt(context.publicSettings);
  }
  return true;
}

int RunProgram(std::u16string_view commandLine, ProgramContext& context) {
  platform::ManualResetEvent mainWaitEvent(context.platform.clock);
  UserLog log(context.platform.clock);
  AgentLink link(context.platform.clock, context.platform.session, log);
  Useriohandler handler(link, context.platform);

  const CommandLine line = ParseCommandLine(commandLine);
  if (context.showConsole) context.showConsole(line.debug);
  log.Open(context.userLog);
  zlv::LogSink* previous = zlv::CurrentLogSink();
  zlv::SetLogSink(&log);
  // A log-off or shutdown from here on is seen, also while the port is
  // looked for or the agent does not answer the login.
  handler.WatchConsoleEvents();

  std::u16string portText;
  if (line.portKeyword) {
    portText = line.portText;
    std::printf("Read From Commandline,Port No is:%s\n", platform::Utf16ToUtf8(portText).c_str());
  } else {
    const std::atomic<bool> never{false};
    ReadHostSettings(context, portText, link, never);
    std::printf("Read From File,Port No is:%s\n", platform::Utf16ToUtf8(portText).c_str());
  }
  const std::optional<std::uint16_t> port = PortValue(portText);
  std::printf("Port No:%d", port ? static_cast<int>(*port) : 0);
  std::fflush(stdout);
  // No port text, or one that is no port (its error line is written): the
  // program does not run toward a port the agent never bound.
  if (!port) {
    LogError("Not getting UDP Port Number");
    platform::ClearConsoleCtrlHandler();
    zlv::SetLogSink(previous);
    return 0;
  }
  link.Connect("127.0.0.1", *port);
  handler.Start(mainWaitEvent);
  mainWaitEvent.Wait();
  handler.StopAndJoin();
  platform::ClearConsoleCtrlHandler();
  zlv::SetLogSink(previous);
  return 0;
}

}  // namespace zlv::userinteract
