/*
 * Turns one process listing into the report's rows and the running flags of the suite's programs,
 * and on a separate path ends a program by name. Both paths accept a suite program only from this
 * machine folder and, for the service and the agent, only under the expected user. They match
 * names differently: the snapshot looks for a case-sensitive part of the image name, the kill path
 * for the whole name in any case.
 */
#include "diagnostic/process_snapshot.h"

#include "common/agent_end.h"
#include "platform/errors.h"

namespace zlv::diagnostic {

void PrintWinError(std::ostream& out, std::string_view function, long code, std::string_view message) {
  // The message without trailing periods, blanks and control characters.
  std::size_t end = message.size();
  while (end > 0 && (message[end - 1] == '.' || static_cast<unsigned char>(message[end - 1]) <= ' ')) --end;
  out << "\n  WARNING: " << function << " failed with error " << code << " (" << message.substr(0, end) << ")"
      << std::flush;
}

int SnapshotProcesses(DiagnosticContext& context, ProcessTable& table, RunningFlags& running) {
  table.rows.clear();
  running.fill(false);
  const std::vector<platform::ProcessEntry> processes = context.processes->List();
  if (processes.empty()) {
    PrintWinError(*context.out, "Process32First", platform::kErrorNoMoreItems, "No more data is available.");
    return 0;
  }
  for (const platform::ProcessEntry& process : processes) {
    const std::u16string image = platform::Utf8ToUtf16(process.imageName);
    // The cap limits only the rows; the loop goes on, because a suite program past the hundredth
    // process must still set its flag. The match below uses the full `image`, not the shortened
    // row name.
    if (table.rows.size() < kMaxListedProcesses) {
      ProcessRow row;
      row.name = image;
      row.path = platform::Utf8ToUtf16(context.imagePath(process.pid));
      table.rows.push_back(row);
    }
    // Another emulated machine's programs on the same host are not ours.
    if (!platform::OnThisMachine(process)) continue;
    for (std::size_t program = 0; program < kSuitePrograms; ++program) {
      if (image.find(kSuiteProgramNames[program]) == std::u16string::npos) continue;
      if (kRunsAsAgentUser[program] && !IsAgentUser(process.uid)) continue;
      running[program] = true;
    }
  }
  return 1;
}

bool KillProcessIfNamed(DiagnosticContext& context, const platform::ProcessEntry& entry, std::string_view name) {
  const std::string_view image = entry.imageName.empty() ? std::string_view("<unknown>") : entry.imageName;
  if (!platform::EqualsNoCase(image, name)) return false;
  if (!platform::OnThisMachine(entry)) return false;
  // Another user's program under the service's or the agent's name is not
  // that program: ending it would leave the real one running.
  for (std::size_t program = 0; program < kSuitePrograms; ++program) {
    // Case is ignored here as in the name test above; an exact comparison would let a differently
    // cased name skip the user check.
    if (kRunsAsAgentUser[program] && platform::EqualsNoCase(platform::Utf8ToUtf16(image), kSuiteProgramNames[program]) &&
        !IsAgentUser(entry.uid))
      return false;
  }
  const long error = context.processes->End(entry.pid, image);
  if (error != platform::kErrorSuccess) {
    *context.out << error << std::flush;
    return false;
  }
  return true;
}

void KillProcessByName(DiagnosticContext& context, std::string_view name) {
  if (name.empty()) return;
  std::vector<platform::ProcessEntry> processes = context.processes->List();
  if (processes.size() > kMaxKillCandidates) processes.resize(kMaxKillCandidates);
  // A match that cannot be ended does not stop the search: with two instances, the second is then
  // tried. The first success ends the loop.
  for (const platform::ProcessEntry& process : processes)
    if (KillProcessIfNamed(context, process, name)) return;
}

}  // namespace zlv::diagnostic
