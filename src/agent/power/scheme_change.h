// One change of the active power scheme, for every path that makes a scheme
// the active one: the console's ApplyPowerScheme, a scheduled job and a
// scheme pulled from the enterprise console. Each caller reads the scheme,
// checks it and keeps its own replies, audit and log lines; this routine
// records the scheme, makes it the live one and tells the machine and the
// session program, in one order for all of them:
//
//   under the scheme writers' lock (LockActiveSchemeChanges):
//     ActiveScheme.xml, ActiveSchemeName, the live scheme and its policy,
//     the machine's power settings (SetActScheme mode 2);
//   after the lock is let go:
//     the working brightness (command 4), then the screen saver (command
//     10 or 11, then the agent's own screen saver).
//
// The session program's commands wait up to 10 s each for a silent program;
// sent after the lock, they never hold up a request, the link or another
// change of the scheme.
#pragma once

#include <functional>
#include <memory>

#include "agent/settings/policy_files.h"
#include "agent/settings/scheme_files.h"

namespace zlv {

// When ActiveScheme.xml and ActiveSchemeName are written.
enum class SchemeRecording {
  // Always: the caller has found that the scheme is not the active one.
  kAlways,
  // Only when the scheme's name is not the active one (case ignored): a
  // pulled copy of the active scheme refreshes its values and is applied,
  // with nothing to record.
  kWhenNameChanges,
};

// How the session program hears of the change.
enum class SchemeCommands {
  // On the caller's thread once the lock is let go: the brightness command,
  // then the screen saver's (the scheduler, whose thread may wait).
  kSendNow,
  // kSchemeApplied, posted once the lock is let go: the event dispatch thread
  // sends the same two commands in the same order (a request answers first,
  // the pull's thread goes on).
  kPostToDispatch,
};

enum class SchemeChangeOutcome {
  // ActiveScheme.xml could not be written: nothing changed, the machine was
  // not touched and nothing was sent.
  kNotRecorded,
  // Applied; its name was already the active one (kWhenNameChanges).
  kApplied,
  // Applied, and recorded as the active scheme under its name.
  kAppliedUnderNewName,
};

// Makes `scheme` the active scheme. The active-scheme file's own values
// (LocalIP, Shutdownevntflag, PowerCalcflag) are taken from the live scheme
// under the lock, whatever `scheme` holds, so that no writer's value is
// undone. The policy: `policy` when given, else the scheme's policy read from
// its file when it names another policy than the live scheme (case ignored),
// else the live policy stays. `recorded`, when given, runs under the lock
// right after the scheme was recorded under its new name and before the
// machine is told (the pull's audit line goes there). Call without holding
// LockActiveSchemeChanges: the commands must go out with the lock free.
SchemeChangeOutcome MakeSchemeActive(Powersettings scheme, SchemeRecording recording, SchemeCommands commands,
                                     std::unique_ptr<Appctrlsettings> policy = nullptr,
                                     const std::function<void()>& recorded = {});

}  // namespace zlv
