// The settings a console sends in the agent's process tests, and what those
// tests read back from the install's conf\ folder afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/xmlutils.h"
#include "platform/file_replace.h"

namespace testing_support {

// A whole scheme record as the console sends it; `dimMinutes` tells one
// scheme's file from another's.
inline std::string SchemeDetails(const std::string& name, int dimMinutes = 3) {
  return "<details><PowerScheme>" + name + "</PowerScheme><CPUSpeed>Adaptive</CPUSpeed><Screensaver>no</Screensaver>"
         "<LockScreentime>0</LockScreentime><Wbrightvalue>90</Wbrightvalue><Ibrightvalue>30</Ibrightvalue>"
         "<Dimtime>" + std::to_string(dimMinutes) + "</Dimtime><Monitortime>6</Monitortime><StandBytime>0</StandBytime>"
         "<Hibernatetime>0</Hibernatetime><HardDiskTimeOut>0</HardDiskTimeOut><Logofftime>0</Logofftime>"
         "<Shutdowntime>0</Shutdowntime><Shutdownflag>no</Shutdownflag><DownloadsFlag>YES</DownloadsFlag>"
         "<PPasswordprotected>NO</PPasswordprotected><Appsensorname>(None)</Appsensorname></details>";
}

// A policy record with `apps` applications, app1.exe to app<apps>.exe.
inline std::string PolicyDetails(const std::string& name, int apps) {
  std::string text = "<details><PolicyName>" + name + "</PolicyName>";
  for (int n = 1; n <= apps; ++n)
    text += "<AppNo_" + std::to_string(n) + "><a>app" + std::to_string(n) + ".exe</a><b>Enabled</b><c>NO</c></AppNo_" +
            std::to_string(n) + ">";
  return text + "</details>";
}

// The names a list file (schemes\PowerSchemes.xml, policies\ASPolicies.xml)
// holds, in order; none when it does not parse.
inline std::vector<std::string> Listed(const std::filesystem::path& listFile) {
  zlv::XmlDoc doc;
  std::vector<std::string> names;
  if (!zlv::LoadXmlFile(doc, listFile).parsed()) return names;
  for (const zlv::XmlNode child : zlv::ElementChildren(doc.document_element())) names.push_back(zlv::NodeText(child));
  return names;
}

// The XML files under `conf` that do not parse.
inline std::vector<std::string> Unparsed(const std::filesystem::path& conf) {
  std::vector<std::string> broken;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(conf)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".xml") continue;
    zlv::XmlDoc doc;
    if (!zlv::LoadXmlFile(doc, entry.path()).parsed()) broken.push_back(entry.path().string());
  }
  return broken;
}

// The temporary files of whole-file saves left in the install's conf\ and logs\.
inline std::vector<std::string> TempFiles(const std::filesystem::path& install) {
  std::vector<std::string> found;
  for (const char* folder : {"conf", "logs"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(install / folder))
      if (platform::IsReplaceTempName(entry.path().filename().string())) found.push_back(entry.path().string());
  return found;
}

}  // namespace testing_support
