// The machine's processes: the list of what runs, starting a program hidden
// (in the caller's session or as the session user), ending a process after
// checking what it is, and the end of this process.
//
// Image names are what the suite compares process names with: the file name
// of the executable (/proc/<pid>/exe, else argv[0]; never the 15-character
// comm), with ".exe" added to a name without an extension, so that rules such
// as "firefox.exe" match host programs and our own "ZelvaneAgentSe.exe"
// binaries match as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

// ---------------------------------------------------------------------------
// Records

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string imageName;  // empty when it cannot be read
  std::uint32_t uid = 0;  // the owner, which stands for the user of the process's token
  // The machine folder the process works on (ZELVANE_MACHINE in the
  // environment it started with, resolved against its working folder and made
  // canonical); empty when the variable is unset or empty, or when that
  // environment cannot be read, as another user's process's cannot.
  std::filesystem::path machineFolder;
  // False when the listing left machineFolder unread: reading a process's
  // environment waits on its memory map, which a busy process holds, so the
  // listing leaves it to MachineFolderOf, for the processes that matter.
  bool machineFolderRead = true;
  // The full host path of its executable (/proc/<pid>/exe, " (deleted)" left
  // off); empty when it cannot be read and the image name came from argv[0].
  std::filesystem::path imagePath;
};

struct StartRequest {
  std::string program;          // the suite's path text: a Windows path ("C:\...") or a host path
  std::u16string commandLine;   // Windows form; split by the Windows rules (SplitCommandLine)
  // Run as this user, as a start under a session user's token does; applied
  // only when this process runs as root (otherwise the program runs as us).
  std::optional<std::uint32_t> asUser;
  std::vector<std::string> environment;  // "NAME=value", set over this process's environment
};

// ---------------------------------------------------------------------------
// The interface (the Linux one below; tests install a fake table)

class Processes {
 public:
  virtual ~Processes() = default;

  // What runs now. Kernel threads and exited processes are left out.
  virtual std::vector<ProcessEntry> List() = 0;

  // Starts the program hidden (own session, no terminal, standard streams on
  // /dev/null, no inherited descriptors, ZELVANE_MACHINE set to this
  // process's machine folder) and does not wait for it. kErrorSuccess
  // with its `pid`, else kErrorFileNotFound, kErrorAccessDenied, kErrorBadExeFormat, ...
  virtual long Start(const StartRequest& request, std::uint32_t& pid) = 0;

  // Ends `pid` at once, only when its image name equals `expectedImage`
  // (without regard to case). kErrorInvalidParameter when no such process
  // runs; kErrorAccessDenied when it is another program or may not be ended.
  virtual long End(std::uint32_t pid, std::string_view expectedImage) = 0;
};

std::unique_ptr<Processes> CreateLinuxProcesses();

// The processes every routine of the suite uses: the installed table, else
// the Linux one.
Processes& MachineProcesses();
// Installs `processes` (tests); nullptr returns to the Linux one.
void SetMachineProcesses(Processes* processes);

// ---------------------------------------------------------------------------
// This machine
//
// Several emulated machines share one host, each a machine folder of its
// own; "is the agent (the service, the session program) running" asks about
// the processes of this machine only. A process is counted by the machine
// folder it started with, not by a lock it holds: the watched programs are
// found by name and folder alone, whether or not they take part.

// `folder` in the form ProcessEntry::machineFolder has: a relative folder
// resolved against `workingFolder`, links resolved, no trailing separator.
std::filesystem::path CanonicalMachineFolder(const std::filesystem::path& folder,
                                             const std::filesystem::path& workingFolder);

// This process's machine folder (MachineFolder()) in that form.
std::filesystem::path ThisMachineFolder();

// The machine folder of `process`: the listed one, or read now when the
// listing left it unread.
std::filesystem::path MachineFolderOf(const ProcessEntry& process);

// True when `process` works on this process's machine folder: the one
// decision of every caller that signals, counts or watches the machine's
// programs. A process whose machine folder is unknown, or whose environment
// names none, is not one of this machine's and is never signalled.
bool OnThisMachine(const ProcessEntry& process);

// ---------------------------------------------------------------------------
// Command lines and names

// The words of a Windows command line as the programs' runtime splits it:
// blanks and tabs separate words; "..." groups; 2n backslashes before a quote
// give n backslashes and the quote delimits, 2n+1 give n and a literal quote;
// "" inside quotes is a literal quote. The first word (the program) is taken
// to the next blank, or between quotes, without escapes.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// One word as a later word of a command line, so that SplitCommandLine gives
// it back exactly: as it is when it holds no blank, tab or quote, else in
// quotes with backslashes doubled before a quote and at the end, and each
// quote escaped. The empty word becomes "".
std::u16string QuoteCommandLineArgument(std::u16string_view word);

// The argument vector a program starts with on the host: argv[0] is its host
// path, then the words of the command line, of which a first word naming the
// program itself ("HwSwitch64.exe", "\"C:\\...\\HwSwitch64.exe\"") is dropped.
std::vector<std::string> HostArguments(const std::filesystem::path& program, std::u16string_view commandLine);

// The image name of an executable path: its file name, ".exe" added when it
// has no extension ("/usr/bin/firefox" -> "firefox.exe").
std::string ImageNameOf(std::string_view path);

// The full host path of a running process's executable; empty when it
// cannot be read (another user's process without root, a process that has ended).
std::filesystem::path ProcessImagePath(std::uint32_t pid);

// True when the process belongs to this machine folder: the ZELVANE_MACHINE
// of its environment (/proc/<pid>/environ, readable as root or as its user)
// names the same folder as MachineFolder(), decided by OnThisMachine. False
// without the variable, and when the environment cannot be read.
bool ProcessOfThisMachine(std::uint32_t pid);

// ---------------------------------------------------------------------------
// Children and the end of this process

// Waits until a child started by the Linux Start ends; its exit code (128 +
// signal for a killed one), or -1 when `pid` is not such a child. Children
// nobody waits for are reaped at the next List or Start.
int WaitForChild(std::uint32_t pid);

// Ends this process with `code` at once (no static destructors run, as the
// platform's process exit). With a hook installed (tests) the hook is called
// instead and the call returns, so callers return right after it.
void ExitProcess(int code);
void SetExitHook(std::function<void(int)> hook);

}  // namespace platform
