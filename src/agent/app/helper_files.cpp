#include "agent/app/helper_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/base/agent_events.h"
#include "agent/base/agent_identity.h"
#include "agent/base/agent_log.h"
#include "agent/machine/machine_identity.h"
#include "common/install_path.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The rule above and below the title of DebugInfo.txt.
constexpr std::size_t kDebugInfoRuleWidth = 93;

// The five lines of Schedule.bat as printed (the "%%" of the formats prints "%").
constexpr std::string_view kScheduleBatchLines[] = {
    "REM Wake up The System from Scheduler\n",
    "@echo off\n",
    "echo %DATE%\n",
    "echo %TIME%\n",
    "ping -n 5 127.0.0.1 > nul\n",
};

// The eight lines of Zelvane.vbs. Argument 0 is the folder, argument 1 the
// archive: it is created as an empty ZIP archive (the end-of-central-directory
// signature and 18 zero bytes), the folder's items are copied into it, and
// the script waits for the copy to finish.
constexpr std::string_view kZipScriptLines[] = {
    "Set Ag=Wscript.Arguments\n",
    "CreateObject(\"Scripting.FileSystemObject\").CreateTextFile(Ag(1), True).Write \"PK\" & Chr(5) & "
    "Chr(6) & String(18, vbNullChar)\n",
    "Set objShell = CreateObject(\"Shell.Application\" )\n",
    "Set DestFldr=objShell.NameSpace(Ag(1))\n",
    "Set SrcFldr=objShell.NameSpace(Ag(0))\n",
    "Set FldrItems=SrcFldr.Items\n",
    "DestFldr.CopyHere FldrItems, &H214\n",
    "WScript.Sleep 10000\n",
};

template <std::size_t N>
std::string Joined(const std::string_view (&lines)[N]) {
  std::string text;
  for (const std::string_view line : lines) text.append(line);
  return text;
}

}  // namespace

bool CanOpenForReading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string DebugInfoText(const DebugInfoValues& v) {
  const std::string rule(kDebugInfoRuleWidth, '-');
  std::string text = rule + "\n";
  text += platform::FormatC("ZelvaneDebugInfo          Date: %04d/%02d/%02d  Time: %02d:%02d:%02d\n", v.now.year,
                            v.now.month, v.now.day, v.now.hour, v.now.minute, v.now.second);
  text += rule + "\n\n";
  text += "I.Product Information\n\n";
  text += platform::FormatC("\t1.ProductName    : %s\n", v.ProductName.c_str());
  text += platform::FormatC("\t2.ProductVersion : %s\n", v.ProductVersion.c_str());
  text += platform::FormatC("\t3.ProductEdition : %s\n", v.ProductEdition.c_str());
  text += platform::FormatC("\t4.InstallDate      : %s\n", v.InstallDate.c_str());
  text += platform::FormatC("\t5.OS Name   : %s\n", platform::Utf16ToUtf8(v.OsName).c_str());
  return text;
}

std::string ScheduleBatchText() { return Joined(kScheduleBatchLines); }
std::string ZipScriptText() { return Joined(kZipScriptLines); }

bool WriteHelperFileIfMissing(std::string_view windowsRelative, std::string_view text) {
  const std::filesystem::path path = InstallFile(windowsRelative);
  if (CanOpenForReading(path)) return false;
  // Created only when absent: a file that exists but cannot be read keeps
  // its content, and a link planted in its place is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool written = WriteTextMode(fd, text);
  ::close(fd);
  return written;
}

void WriteHelperFiles() {
  const ProductKeyValues product = ProductKeys();
  DebugInfoValues values;
  values.now = AgentClock().Now();
  values.ProductName = product.ProductName.str();
  values.ProductVersion = product.ProductVersion.str();
  values.ProductEdition = product.ProductEdition.str();
  values.InstallDate = product.InstallDate.str();
  values.OsName = TheMachineDetails().OsCaption.str();
  WriteHelperFileIfMissing(kDebugInfoFile, DebugInfoText(values));
  WriteHelperFileIfMissing(kScheduleBatchFile, ScheduleBatchText());
  WriteHelperFileIfMissing(kZipScriptFile, ZipScriptText());
}

}  // namespace zlv
