// What the job scheduler's windows share: the answers of a message box, the
// services they reach the world through (the agent exchange, message boxes,
// the Open-file dialog, the clock, the way back to the main window), so that
// tests answer them, and the console's copy of the jobs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QDateTime>

#include "console/client/agent_transport.h"
#include "console/client/job_table.h"

namespace zlv::console {

// The answers of a box, as the windows compare them.
inline constexpr int kJobAnswerOk = 1;
inline constexpr int kJobAnswerYes = 6;
inline constexpr int kJobAnswerNo = 7;

enum class JobPromptIcon { kInformation, kWarning, kQuestion, kError };

// One message box.
struct JobPrompt {
  std::u16string text;
  std::u16string caption;
  JobPromptIcon icon = JobPromptIcon::kWarning;
  bool yesNo = false;  // Yes and No; else OK
};

struct JobWindowServices {
  // One exchange with the agent.
  std::function<ExchangeResult(const AgentChannel&, std::u16string_view request)> send;
  // A message box; its answer (kJobAnswerYes, ...).
  std::function<int(const JobPrompt&)> prompt;
  // The Open-file dialog of a job's program; none when cancelled.
  std::function<std::optional<std::u16string>()> chooseProgram;
  // A failed exchange of the Job Scheduler window: the main window's
  // connection-lost treatment (the window has hidden itself already).
  std::function<void()> connectionLost;
  // The Job Scheduler window closed: enable and activate the main window.
  std::function<void()> backToMain;
  // The local time the pickers start at.
  std::function<QDateTime()> now;
  // The host name the Job Scheduler window names.
  std::function<std::u16string()> hostName;
};

// The console's copy of the jobs and whether it matches the agent's.
struct JobSchedulerState {
  JobTable table;
  bool loaded = false;    // fetched from the agent
  bool added = false;     // a job stored or deleted since
  bool modified = false;  // a job updated or deleted, or all removed, since
};

}  // namespace zlv::console
