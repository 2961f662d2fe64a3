/*
 * Lists, starts and ends Linux processes behind the Processes interface, using Windows-style image
 * names, command lines and error codes. Start prepares all the child needs, forks, and learns over
 * a pipe whether the exec worked; a started child then stays in a shared pending set until
 * WaitForChild claims it or a later List or Start reaps it. A second shared record, under its own
 * mutex, holds the replacement for the host's processes and the exit hook. Machine folders are
 * brought to one canonical form so that comparing paths tells whether a process belongs to this
 * machine.
 */
#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

extern char** environ;

namespace platform {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Accepts both separators: "C:\bin\tool.exe" and "/bin/tool.exe" both give "tool.exe", and a path
// ending in a separator gives an empty name. The result points into `path` and must not outlive
// it.
std::string_view FileNamePart(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Reading /proc

std::optional<std::string> ReadLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating NUL, so the length has to come from its result.
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The image name of a running process; empty when neither its executable nor
// its argv[0] can be read (a kernel thread, a process that has exited). The
// executable's path goes to `imagePath` when it can be read.
std::string ReadImageName(std::uint32_t pid, std::filesystem::path& imagePath) {
  const std::string base = "/proc/" + std::to_string(pid);
  if (auto exe = ReadLink(base + "/exe")) {
    constexpr std::string_view kDeleted = " (deleted)";  // the binary was replaced while it runs
    if (exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
    imagePath = *exe;
    return ImageNameOf(*exe);
  }
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  std::string argv0;
  // The arguments in cmdline are separated by NULs, so this stops after argv[0]. If nothing can be
  // read the text stays empty, and so does the image name.
  std::getline(cmdline, argv0, '\0');
  return ImageNameOf(argv0);
}

// The machine folder a process started with: ZELVANE_MACHINE in its
// environment, resolved against its working folder. Empty when the variable
// is unset or empty (a process that names no machine folder belongs to none,
// whatever its working folder holds), or when the environment or, for a
// relative folder, the working folder cannot be read.
std::filesystem::path ReadMachineFolder(std::uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream in(base + "/environ", std::ios::binary);
  if (!in) return {};
  constexpr std::string_view kName = "ZELVANE_MACHINE=";
  std::string folder;
  bool readable = false;
  for (std::string entry; std::getline(in, entry, '\0');) {
    readable = true;
    // The name includes its "=", so a variable whose name is merely longer does not match.
    if (entry.starts_with(kName)) folder = entry.substr(kName.size());
  }
  // An environment that cannot be read opens but yields nothing; a process
  // with no environment at all cannot be told apart from it.
  if (!readable || folder.empty()) return {};
  std::filesystem::path working;
  if (std::filesystem::path(folder).is_relative()) {
    const auto cwd = ReadLink(base + "/cwd");
    if (!cwd) return {};
    working = *cwd;
  }
  return CanonicalMachineFolder(folder, working);
}

// ---------------------------------------------------------------------------
// Children we started and nobody waits for yet.

struct Children {
  std::mutex mutex;
  // A pid in here cannot be reused by the kernel, even after the child has ended, because nobody
  // has waited for it yet.
  std::set<pid_t> pending;

  void Track(pid_t pid) {
    std::lock_guard lock(mutex);
    pending.insert(pid);
  }
  // Reaps the children that have ended, so they leave no zombie behind.
  void ReapEnded() {
    std::lock_guard lock(mutex);
    for (auto it = pending.begin(); it != pending.end();) {
      int status = 0;
      const pid_t r = ::waitpid(*it, &status, WNOHANG);
      // A result of 0 means still running, so the child stays. ECHILD means it is no longer ours
      // to wait for, so keeping it would leave the entry here for good.
      it = (r == *it || (r < 0 && errno == ECHILD)) ? pending.erase(it) : std::next(it);
    }
  }
  // Hands the duty to wait over to one caller. Once removed, the pid is out of ReapEnded's reach,
  // so the exit status cannot be consumed there.
  bool Claim(pid_t pid) {
    std::lock_guard lock(mutex);
    return pending.erase(pid) == 1;
  }
};

Children& StartedChildren() {
  static Children children;
  return children;
}

// What the child needs, prepared before the fork: after it only
// async-signal-safe calls may run.
struct ChildPlan {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // When false, the child keeps the identity of this process and the three fields below are not
  // used.
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Replaces the entry of the same name or appends a new one, so the later of two calls wins. An
// entry without "=" is ignored.
void SetEnv(std::vector<std::string>& env, const std::string& entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string::npos) return;
  // Keeps the "=" in the comparison, so that "HOME=" does not replace "HOMEPAGE=".
  const std::string_view name(entry.data(), eq + 1);
  for (auto& existing : env) {
    if (std::string_view(existing).starts_with(name)) {
      existing = entry;
      return;
    }
  }
  env.push_back(entry);
}

// Looks the account up in the parent, since these library calls are not async-signal-safe. An
// unknown uid returns an error before the plan is touched.
long PlanUser(std::uint32_t uid, ChildPlan& plan) {
  passwd entry{};
  passwd* found = nullptr;
  // The strings of `found` point into this buffer, so they are copied into the plan before
  // returning.
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return kErrorInvalidParameter;
  plan.switchUser = true;
  plan.uid = found->pw_uid;
  plan.gid = found->pw_gid;
  int count = 32;
  plan.groups.resize(static_cast<std::size_t>(count));
  // When the array is too small, the call fails and sets `count` to the number needed. With 40
  // groups the first call fails at 32, and the second fills 40.
  if (::getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count) < 0) {
    plan.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count);
  }
  plan.groups.resize(static_cast<std::size_t>(count));
  // The environment block of the user, merged over the system's.
  SetEnv(plan.env, std::string("HOME=") + found->pw_dir);
  SetEnv(plan.env, std::string("USER=") + found->pw_name);
  SetEnv(plan.env, std::string("LOGNAME=") + found->pw_name);
  SetEnv(plan.env, std::string("SHELL=") + found->pw_shell);
  return kErrorSuccess;
}

// Runs in the forked child and does not return: either execve replaces the process, or the errno
// goes up the pipe and _exit ends it without running the parent's exit handlers or flushing its
// copied stdio buffers.
[[noreturn]] void RunChild(const ChildPlan& plan, char* const* argv, char* const* envp, int reportFd) {
  // Blocked signals and ignored ones survive an exec, so both are reset here; otherwise the
  // program would inherit whatever this process had set. The calls for signals that cannot be
  // changed simply fail.
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // If 0, 1 or 2 was closed, open may have returned that very number, which must then stay open.
    if (null > 2) ::close(null);
  }
  int error = 0;
  if (plan.switchUser) {
    // The order matters: setgroups and setgid need the privilege that setuid gives up, so setuid
    // comes last.
    if (::setgroups(plan.groups.size(), plan.groups.data()) != 0 || ::setgid(plan.gid) != 0 ||
        ::setuid(plan.uid) != 0)
      error = errno;
  }
  // After a failed switch the program must not run, or it would do so with the wrong identity.
  // With the report on 5, the ranges closed are 3 to 4 and 6 upwards; with it on 3 the lower range
  // is empty and skipped.
  if (error == 0) {
    // No descriptor of ours is inherited but the one that reports a failed exec.
    if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
    ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
    ::execve(plan.path.c_str(), argv, envp);
    // Reached only when execve failed, as on success it does not return.
    error = errno;
  }
  [[maybe_unused]] const ssize_t n = ::write(reportFd, &error, sizeof error);
  ::_exit(127);
}

class LinuxProcesses final : public Processes {
 public:
  std::vector<ProcessEntry> List() override {
    // Reaping first keeps our own ended children from lingering as zombie entries under /proc.
    StartedChildren().ReapEnded();
    std::vector<ProcessEntry> entries;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = dir.path().filename().string();
      // Process folders have names made of digits only; the rest of /proc is skipped.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      ProcessEntry entry;
      entry.pid = static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
      entry.imageName = ReadImageName(entry.pid, entry.imagePath);
      if (entry.imageName.empty()) continue;
      struct stat info {};
      if (::stat(dir.path().c_str(), &info) != 0) continue;  // gone meanwhile
      entry.uid = info.st_uid;
      // Left unread here, which spares a look at each environment; MachineFolderOf reads it when
      // asked.
      entry.machineFolderRead = false;
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  long Start(const StartRequest& request, std::uint32_t& pid) override {
    StartedChildren().ReapEnded();
    ChildPlan plan;
    plan.path = HostPath(request.program).string();
    plan.args = HostArguments(plan.path, request.commandLine);
    // The environment is built in layers, each overriding the one before: ours, the machine
    // folder, the user's variables, then those of the request.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) plan.env.emplace_back(*e);
    // What we start works on our machine folder, also when it was set in
    // this process rather than in its environment.
    if (const std::filesystem::path machine = ThisMachineFolder(); !machine.empty())
      SetEnv(plan.env, "ZELVANE_MACHINE=" + machine.string());
    // The switch takes place only when this process is root and the user asked for is not;
    // otherwise the child runs as we do.
    if (request.asUser && ::geteuid() == 0 && *request.asUser != 0) {
      if (const long error = PlanUser(*request.asUser, plan); error != kErrorSuccess) return error;
      // The user's programs keep their own hive, in a folder only root can
      // make for them. Without it they still run; their registry writes are
      // refused.
      RegPrepareUserHive(*request.asUser);
    }
    for (const auto& entry : request.environment) SetEnv(plan.env, entry);

    // Both arrays point into the plan's strings, so the plan must not change from here until the
    // fork. execve needs the null at their ends.
    std::vector<char*> argv;
    for (auto& a : plan.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : plan.env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec makes the pipe tell success from failure: a successful exec closes the child's
    // end and the read below gets 0 bytes, while a failed one sends an errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
    // The child puts /dev/null on 0 to 2: the report pipe must lie above them.
    for (int& fd : report) {
      if (fd > 2) continue;
      // Takes the lowest free descriptor from 3 upwards. A failure leaves -1 in the array, which
      // the check after the loop catches.
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
    if (report[0] < 0 || report[1] < 0) {
      for (const int fd : report)
        if (fd >= 0) ::close(fd);
      return kErrorGenFailure;
    }
    const pid_t child = ::fork();
    if (child < 0) {
      // Saved first, because the two closes may overwrite errno.
      const int error = errno;
      ::close(report[0]);
      ::close(report[1]);
      return ErrorFromErrno(error);
    }
    if (child == 0) RunChild(plan, argv.data(), envp.data(), report[1]);
    ::close(report[1]);
    // Our copy of the write end is closed by now; while it was open, the read could not see the
    // end of the pipe.
    int error = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof error) {  // the exec failed: the child has ended
      // Waited for at once, since this child does not enter the pending set.
      int status = 0;
      ::waitpid(child, &status, 0);
      return ErrorFromErrno(error);
    }
    StartedChildren().Track(child);
    pid = static_cast<std::uint32_t>(child);
    return kErrorSuccess;
  }

  long End(std::uint32_t pid, std::string_view expectedImage) override {
    // kill treats 0 and negative numbers as process groups, and a pid above INT_MAX would turn
    // negative in the cast.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return kErrorInvalidParameter;
    std::filesystem::path imagePath;
    const std::string image = ReadImageName(pid, imagePath);
    if (image.empty()) return kErrorInvalidParameter;
    // Pids are reused, so the caller names the image it expects, and a mismatch ends nothing.
    if (!EqualsNoCase(image, expectedImage)) return kErrorAccessDenied;
    // Success means that the signal was sent, not that the process is already gone.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return ErrorFromErrno(errno);
    Journal("process", "end " + std::to_string(pid) + " " + image);
    return kErrorSuccess;
  }
};

struct Installed {
  std::mutex mutex;
  // Not owned. Null selects the host's own processes.
  Processes* processes = nullptr;
  std::function<void(int)> exitHook;
};

Installed& TheInstalled() {
  static Installed installed;
  return installed;
}

}  // namespace

// ---------------------------------------------------------------------------

std::unique_ptr<Processes> CreateLinuxProcesses() { return std::make_unique<LinuxProcesses>(); }

// The lock covers only the choice. The reference is used after it is released, so an installed
// object must outlive its users.
Processes& MachineProcesses() {
  static LinuxProcesses host;
  Installed& installed = TheInstalled();
  std::lock_guard lock(installed.mutex);
  return installed.processes != nullptr ? *installed.processes : host;
}

void SetMachineProcesses(Processes* processes) {
  Installed& installed = TheInstalled();
  std::lock_guard lock(installed.mutex);
  installed.processes = processes;
}

std::filesystem::path CanonicalMachineFolder(const std::filesystem::path& folder,
                                             const std::filesystem::path& workingFolder) {
  if (folder.empty()) return {};
  std::filesystem::path path = folder.is_absolute() ? folder : workingFolder / folder;
  // Still relative when the working folder is empty or relative itself; such a folder cannot be
  // placed, so the result is empty.
  if (!path.is_absolute()) return {};
  std::error_code ec;
  // Resolves links in the part of the path that exists, so two spellings of one folder compare
  // equal. If that fails, the path is only tidied as text.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) canonical = path.lexically_normal();
  // Drops a trailing separator: "/data/m/" becomes "/data/m". The root "/" has no relative part
  // and stays as it is.
  if (canonical.has_relative_path() && canonical.filename().empty()) canonical = canonical.parent_path();
  return canonical;
}

std::filesystem::path ThisMachineFolder() {
  std::error_code ec;
  const std::filesystem::path working = std::filesystem::current_path(ec);
  // Without a readable working folder, only an absolute machine folder gives a result.
  return CanonicalMachineFolder(MachineFolder(), ec ? std::filesystem::path() : working);
}

std::filesystem::path MachineFolderOf(const ProcessEntry& process) {
  return process.machineFolderRead ? process.machineFolder : ReadMachineFolder(process.pid);
}

bool OnThisMachine(const ProcessEntry& process) {
  const std::filesystem::path folder = MachineFolderOf(process);
  // An empty folder matches nothing, even when this process has none either.
  return !folder.empty() && folder == ThisMachineFolder();
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return words;

  // The program: quotes group, backslashes are path separators.
  std::u16string program;
  // In the program word a quote is dropped and backslashes stay as they are: "C:\My App\a.exe" in
  // quotes gives one word with its blank inside.
  bool inQuotes = false;
  for (; i < n && (inQuotes || !IsBlank(line[i])); ++i) {
    if (line[i] == u'"')
      inQuotes = !inQuotes;
    else
      program.push_back(line[i]);
  }
  words.push_back(std::move(program));

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    std::u16string word;
    inQuotes = false;
    while (i < n && (inQuotes || !IsBlank(line[i]))) {
      // A run of backslashes is special only before a quote. Two and a quote give one backslash,
      // and the quote is left for the next pass to open or close a group; three and a quote give
      // one backslash and a literal quote.
      if (line[i] == u'\\') {
        std::size_t j = i;
        while (j < n && line[j] == u'\\') ++j;
        const std::size_t count = j - i;
        if (j < n && line[j] == u'"') {
          word.append(count / 2, u'\\');
          if (count % 2 == 1) {
            word.push_back(u'"');
            ++j;
          }
        } else {
          word.append(count, u'\\');
        }
        i = j;
      } else if (line[i] == u'"') {
        // Inside quotes a doubled quote stands for one literal quote, and the group stays open:
        // "a""b" gives a"b.
        if (inQuotes && i + 1 < n && line[i + 1] == u'"') {
          word.push_back(u'"');
          i += 2;
        } else {
          inQuotes = !inQuotes;
          ++i;
        }
      } else {
        word.push_back(line[i++]);
      }
    }
    // Stored even when empty, so a bare pair of quotes gives an empty argument. An unclosed quote
    // runs to the end of the line.
    words.push_back(std::move(word));
  }
  return words;
}

// The inverse of how SplitCommandLine reads an argument. It does not suit the program word, where
// backslashes are not unescaped.
std::u16string QuoteCommandLineArgument(std::u16string_view word) {
  // An empty word needs its quotes, or it would vanish between the blanks.
  if (!word.empty() && word.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(word);
  std::u16string quoted = u"\"";
  // Counts backslashes held back until the next character shows what they mean. One before a quote
  // is written as 2 * 1 + 1 = 3 and then the quote.
  std::size_t backslashes = 0;
  for (const char16_t c : word) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere
    // they stand for themselves.
    quoted.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // A word ending in one backslash gets two here; a single one would escape the closing quote.
  quoted.append(2 * backslashes, u'\\');  // before the closing quote
  quoted.push_back(u'"');
  return quoted;
}

std::vector<std::string> HostArguments(const std::filesystem::path& program, std::u16string_view commandLine) {
  std::vector<std::string> args{program.string()};
  const std::vector<std::u16string> words = SplitCommandLine(commandLine);
  std::size_t first = 0;
  if (!words.empty()) {
    const std::string word = Utf16ToUtf8(words[0]);
    const std::string_view wordName = FileNamePart(word);
    const std::string programName = program.filename().string();
    // The first word is dropped if it names the program, with or without ".exe": "tool" matches
    // "tool.exe". Otherwise the command line holds arguments only, and the word is kept.
    if (EqualsNoCase(wordName, programName) || EqualsNoCase(std::string(wordName) + ".exe", programName)) first = 1;
  }
  for (std::size_t i = first; i < words.size(); ++i) args.push_back(Utf16ToUtf8(words[i]));
  return args;
}

std::string ImageNameOf(std::string_view path) {
  std::string name(FileNamePart(path));
  // A name without a dot gets the extension, so "/usr/bin/bash" gives "bash.exe", while
  // "python3.11" stays unchanged.
  if (!name.empty() && name.find('.') == std::string::npos) name += ".exe";
  return name;
}

std::filesystem::path ProcessImagePath(std::uint32_t pid) {
  auto exe = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (!exe) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
  return *exe;
}

bool ProcessOfThisMachine(std::uint32_t pid) {
  return OnThisMachine(ProcessEntry{.pid = pid, .machineFolder = ReadMachineFolder(pid)});
}

int WaitForChild(std::uint32_t pid) {
  const auto child = static_cast<pid_t>(pid);
  // Gives -1 for a pid that is not pending: not started here, claimed before, or already reaped.
  if (!StartedChildren().Claim(child)) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != child) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal gives 128 plus its number, so SIGKILL, which is 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ExitProcess(int code) {
  // Copied so that it runs after the lock is released; a hook that calls SetExitHook or
  // MachineProcesses would otherwise deadlock.
  std::function<void(int)> hook;
  {
    Installed& installed = TheInstalled();
    std::lock_guard lock(installed.mutex);
    hook = installed.exitHook;
  }
  if (hook) {
    hook(code);
    // With a hook installed, this function returns to its caller once the hook does.
    return;
  }
  // _Exit runs no exit handlers or static destructors and need not flush, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

void SetExitHook(std::function<void(int)> hook) {
  Installed& installed = TheInstalled();
  std::lock_guard lock(installed.mutex);
  installed.exitHook = std::move(hook);
}

}  // namespace platform
