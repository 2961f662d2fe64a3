// Two agents, each on a machine folder of its own (two emulated machines on
// one host), under the traffic of several consoles at once: reads, scheme
// and policy changes, and at the end a stop while the traffic goes on. Every
// reply is well formed and answers its own request, the settings files agree
// with one another afterwards, and each agent stops in order.
//
// The consoles' requests overlap: one is received while another runs, and
// the agent's main loop passes beside them. A race in those paths shows under
// the thread checker here, where a test of one request at a time would meet
// it only by chance.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "agent/settings_files.h"
#include "common/xmlutils.h"
#include "platform/text.h"
#include "support/loopback.h"
#include "support/replies.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::Exchange;
using testing_support::HeldTime;
using testing_support::PolicyDetails;
using testing_support::ReplyView;
using testing_support::RequestXml;
using testing_support::SchemeDetails;

constexpr int kAgents = 2;
// Consoles of each agent. Every console here is the same user, and the agent
// answers a user's ninth waiting request busy: with fewer consoles, each
// waiting for its reply before it sends again, every request is served.
constexpr int kConsoles = 5;
// The traffic before the stop comes in phases: in each, every console
// sends this many requests, one after the other. Between two phases, while
// no request is on its way, the agents' time moves on by one pass of their
// main loops, which then run beside the next phase's requests. Within a
// phase time stands still, so that no request's deadline passes however
// slowly the machine serves it.
constexpr int kPhaseRequests = 4;
// 64 requests of each console before the stop: about four of its rounds.
constexpr int kPhases = 16;
constexpr std::chrono::milliseconds kMainLoopPass{60'000};
// Requests each console has answered after the last phase when the stop
// comes.
constexpr int kAnsweredBeforeStop = 3;

// Balanced as it is shipped and as the consoles apply it (its Dimtime).
constexpr int kShippedBalancedDim = 5;
constexpr int kAppliedBalancedDim = 4;

std::string SchemeOf(int console) { return "Load" + std::to_string(console); }
std::string PolicyOf(int console) { return "LoadPolicy" + std::to_string(console); }
// The Dimtime of a console's own scheme, which tells its file from the others'.
int DimOf(int console) { return 10 + console; }

// ---------------------------------------------------------------------------
// What a reply must say

// Empty when the reply says it; else what it said instead.
using Check = std::function<std::string(const ReplyView&)>;

std::string DetailOf(const ReplyView& reply, const std::string& name) {
  for (const auto& [child, text] : reply.details)
    if (child == name) return text;
  return {};
}

bool Lists(const ReplyView& reply, const std::string& name) {
  return std::any_of(reply.details.begin(), reply.details.end(), [&](const auto& d) { return d.second == name; });
}

std::string Succeeded(const ReplyView& reply) {
  return reply.status == "Success" ? std::string() : "status " + reply.status + " (" + reply.reason + ")";
}

// The active scheme's Dimtime agrees with the scheme it names: the reply is
// one scheme's record, never parts of two.
std::string ActiveSchemeWhole(const ReplyView& reply) {
  if (reply.details.size() != 21 || reply.details[0].first != "PowerScheme")
    return "a scheme record of " + std::to_string(reply.details.size()) + " fields";
  const std::string name = reply.details[0].second;
  const std::string dim = DetailOf(reply, "Dimtime");
  for (int console = 0; console < kConsoles; ++console)
    if (name == SchemeOf(console)) return dim == std::to_string(DimOf(console)) ? "" : name + " with Dimtime " + dim;
  if (name == "Balanced" &&
      (dim == std::to_string(kShippedBalancedDim) || dim == std::to_string(kAppliedBalancedDim)))
    return {};
  return "active scheme " + name + " with Dimtime " + dim;
}

struct Step {
  std::string operation;
  std::string body;
  Check check;  // besides the envelope and its MessageId
};

// One round of a console: its own scheme and policy made, read, applied,
// changed and deleted, among reads of the agent's state. Each step's answer
// follows from the console's own earlier steps, whatever the other consoles
// do meanwhile: only this console touches its scheme and policy, and it makes
// Balanced active again before it deletes its scheme.
std::vector<Step> Round(int console) {
  const std::string scheme = SchemeOf(console);
  const std::string policy = PolicyOf(console);
  const int dim = DimOf(console);
  const int apps = 1 + console;
  const auto both = [](Check first, Check second) {
    return [first, second](const ReplyView& r) { return first(r) + second(r); };
  };
  const auto expect = [](bool holds, std::string what) { return holds ? std::string() : what; };
  return {
      {"GetSystemstatus", "",
       both(Succeeded,
            [=](const ReplyView& r) {
              return expect(std::find(r.response.begin(), r.response.end(), "systemstatus") != r.response.end(),
                            "no systemstatus");
            })},
      {"CreateScheme", SchemeDetails(scheme, dim), Succeeded},
      {"QueryPowerScheme", "<scheme>" + scheme + "</scheme>",
       both(Succeeded,
            [=](const ReplyView& r) {
              return expect(DetailOf(r, "PowerScheme") == scheme && DetailOf(r, "Dimtime") == std::to_string(dim),
                            "scheme " + DetailOf(r, "PowerScheme") + " with Dimtime " + DetailOf(r, "Dimtime"));
            })},
      {"GetPowerSchemes", "",
       both(Succeeded,
            [=](const ReplyView& r) { return expect(Lists(r, scheme) && Lists(r, "Balanced"), scheme + " not listed"); })},
      {"ApplyPowerScheme", "<scheme>" + scheme + "</scheme>", Succeeded},
      {"GetCurrentpowersettings", "", both(Succeeded, ActiveSchemeWhole)},
      {"CreatePolicy", PolicyDetails(policy, apps), Succeeded},
      {"SetPolicySettings", PolicyDetails(policy, apps + 1), Succeeded},
      {"QueryPolicy", "<policy>" + policy + "</policy>",
       both(Succeeded,
            [=](const ReplyView& r) {
              const auto listed = std::count_if(r.details.begin(), r.details.end(),
                                                [](const auto& d) { return d.first.starts_with("AppNo_"); });
              return expect(DetailOf(r, "PolicyName") == policy && listed == apps + 1,
                            "policy " + DetailOf(r, "PolicyName") + " with " + std::to_string(listed) + " applications");
            })},
      {"GetPolicies", "",
       both(Succeeded, [=](const ReplyView& r) { return expect(Lists(r, policy), policy + " not listed"); })},
      {"ApplyPowerSettings", SchemeDetails("Balanced", kAppliedBalancedDim), Succeeded},
      {"GetCurrenthostsettings", "", Succeeded},
      {"PauseStatus", "", Succeeded},
      {"DeleteScheme", "<scheme>" + scheme + "</scheme>", Succeeded},
      {"DeletePolicy", "<policy>" + policy + "</policy>", Succeeded},
      {"GetPowerSchemes", "",
       both(Succeeded, [=](const ReplyView& r) { return expect(!Lists(r, scheme), scheme + " still listed"); })},
  };
}

// ---------------------------------------------------------------------------
// The consoles

// The phases' gate: a console that has finished a phase waits until the
// test has moved the agents' time on and lets the next one begin. After the
// last phase the consoles go on without a gate until their agent stops.
class Phases {
 public:
  explicit Phases(int consoles) : consoles_(consoles) {}

  // A console finished phase `phase`; returns once the next may begin.
  void Finished(int phase) {
    std::unique_lock lock(mutex_);
    ++finished_[static_cast<std::size_t>(phase)];
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > phase; });
  }
  // A console ended (its agent stopped, or a request went unanswered).
  void Ended() {
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
  }
  // Waits (in real time, at most the patience) until every console still
  // running has finished `phase`.
  bool WaitFinished(int phase) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing_support::kPatience,
                             [&] { return finished_[static_cast<std::size_t>(phase)] + ended_ >= consoles_; });
  }
  void Release(int phase) {
    std::lock_guard lock(mutex_);
    released_ = phase + 1;
    changed_.notify_all();
  }

 private:
  const int consoles_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<int, kPhases> finished_{};
  int ended_ = 0;
  int released_ = 0;
};

// An agent, its consoles' traffic and what they saw.
struct Machine {
  AgentProcess process;
  HeldTime* time = nullptr;
  std::atomic<bool> stopSent{false};
};

// Waits until the agent answers a status request, its time running
// meanwhile: before its listener takes a request it gathers the system's
// details, on the agent's time. False when it never answers.
bool Answers(Machine& machine) {
  const std::uint16_t port = machine.process.port();
  std::future<std::optional<std::u16string>> reply;
  const bool answered = machine.time->RunUntil([&] {
    if (!reply.valid())
      reply = std::async(std::launch::async, [port] { return Exchange(port, RequestXml("GetSystemstatus")); });
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready && reply.get().has_value();
  });
  // An agent that never answered ends, and with it a request it holds.
  if (!answered) machine.process.Signal(SIGKILL);
  return answered;
}

struct Console {
  int agent = 0;
  int index = 0;
  std::atomic<int> answered{0};
  std::vector<std::string> problems;  // written by its own thread until it is joined
};

// A console's traffic: its rounds, in gated phases, then more of them until
// its agent no longer answers. Console c first asks for the agent's status c
// times, so that within a phase the consoles are at different steps of their
// rounds. A request left unanswered before the stop was sent is a problem;
// after it, it ends the console. Every reply that comes is checked.
void RunConsole(Console& console, Machine& machine, Phases& phases) {
  const std::vector<Step> round = Round(console.index);
  const std::uint16_t port = machine.process.port();
  const std::size_t lead = static_cast<std::size_t>(console.index);
  for (std::size_t sent = 0;; ++sent) {
    const Step& step = sent < lead ? round.front() : round[(sent - lead) % round.size()];
    const std::string id = "a" + std::to_string(console.agent) + "c" + std::to_string(console.index) + "n" +
                           std::to_string(sent);
    const std::string where = id + " " + step.operation + ": ";
    const auto reply = Exchange(port, RequestXml(step.operation, step.body, id));
    if (!reply) {
      if (!machine.stopSent) console.problems.push_back(where + "no reply");
      phases.Ended();
      return;
    }
    ++console.answered;
    const ReplyView view = testing_support::ReadReply(*reply);
    if (!view.parsed || view.response.size() < 2 || view.response[0] != "MessageId" || view.response[1] != "status") {
      console.problems.push_back(where + "not a reply: " + platform::Utf16ToUtf8(*reply));
    } else if (view.messageId != id) {
      console.problems.push_back(where + "the reply of " + view.messageId);
    } else if (const std::string wrong = step.check(view); !wrong.empty()) {
      console.problems.push_back(where + wrong);
    }
    const std::size_t done = sent + 1;
    if (done % kPhaseRequests == 0 && done / kPhaseRequests <= kPhases)
      phases.Finished(static_cast<int>(done / kPhaseRequests) - 1);
  }
}

// ---------------------------------------------------------------------------
// The settings files afterwards

// Each list names every entry once, each listed file is there and names
// itself, the active scheme is listed, and the schemes the consoles wrote
// hold what they sent. What is wrong, one text each.
std::vector<std::string> SettingsProblems(const fs::path& install) {
  const fs::path conf = install / "conf";
  std::vector<std::string> problems = testing_support::Unparsed(conf);
  for (const std::string& file : testing_support::TempFiles(install)) problems.push_back("left behind: " + file);
  const auto recordText = [](const fs::path& file, const char* element) {
    zlv::XmlDoc doc;
    if (!zlv::LoadXmlFile(doc, file).parsed()) return std::string("(no file)");
    return zlv::NodeText(doc.document_element().child(element));
  };
  const auto checkList = [&](const fs::path& list, const char* folder, const char* nameElement) {
    const std::vector<std::string> names = testing_support::Listed(conf / list);
    std::set<std::string> seen;
    for (const std::string& name : names) {
      if (!seen.insert(name).second) problems.push_back(name + " listed twice in " + list.string());
      const std::string named = recordText(conf / folder / (name + ".xml"), nameElement);
      if (named != name) problems.push_back(name + " listed, its file names " + named);
    }
    return names;
  };
  const std::vector<std::string> schemes = checkList("schemes/PowerSchemes.xml", "schemes", "PowerScheme");
  checkList("policies/ASPolicies.xml", "policies", "PolicyName");

  for (const char* shipped : {"Balanced", "MaxPowerSaver", "Minimum", "Baseline"})
    if (std::find(schemes.begin(), schemes.end(), shipped) == schemes.end())
      problems.push_back(std::string(shipped) + " no longer listed");
  const std::string active = recordText(conf / "schemes" / "ActiveScheme.xml", "Name");
  if (std::find(schemes.begin(), schemes.end(), active) == schemes.end())
    problems.push_back("the active scheme " + active + " is not listed");
  const std::string balancedDim = recordText(conf / "schemes" / "Balanced.xml", "Dimtime");
  if (balancedDim != std::to_string(kShippedBalancedDim) && balancedDim != std::to_string(kAppliedBalancedDim))
    problems.push_back("Balanced has Dimtime " + balancedDim);
  for (int console = 0; console < kConsoles; ++console) {
    const fs::path file = conf / "schemes" / (SchemeOf(console) + ".xml");
    if (fs::exists(file) && recordText(file, "Dimtime") != std::to_string(DimOf(console)))
      problems.push_back(SchemeOf(console) + " has Dimtime " + recordText(file, "Dimtime"));
  }
  return problems;
}

TEST(AgentsUnderTraffic, two_machines_answer_concurrent_consoles_each_its_own_reply_and_stop_in_order_under_traffic) {
  ASSERT_TRUE(fs::exists(testing_support::kAgent));
  std::array<Machine, kAgents> machines;
  for (Machine& machine : machines) {
    machine.time = &machine.process.HoldTime();
    ASSERT_TRUE(machine.process.Start({"ZELVANEDEBUG"})) << machine.process.Log();
  }
  for (Machine& machine : machines) ASSERT_TRUE(Answers(machine)) << machine.process.Log();

  Phases phases(kAgents * kConsoles);
  std::vector<std::unique_ptr<Console>> consoles;
  std::vector<std::thread> threads;
  for (int a = 0; a < kAgents; ++a) {
    for (int c = 0; c < kConsoles; ++c) {
      consoles.push_back(std::make_unique<Console>());
      consoles.back()->agent = a;
      consoles.back()->index = c;
      threads.emplace_back(RunConsole, std::ref(*consoles.back()), std::ref(machines[static_cast<std::size_t>(a)]),
                           std::ref(phases));
    }
  }
  for (int phase = 0; phase < kPhases; ++phase) {
    EXPECT_TRUE(phases.WaitFinished(phase)) << "phase " << phase;
    for (Machine& machine : machines) machine.time->Jump(kMainLoopPass);
    phases.Release(phase);
  }

  // The stop, while every console is still sending.
  std::vector<int> before;
  for (const auto& console : consoles) before.push_back(console->answered);
  EXPECT_TRUE(AgentProcess::Eventually([&] {
    for (std::size_t i = 0; i < consoles.size(); ++i)
      if (consoles[i]->answered < before[i] + kAnsweredBeforeStop) return false;
    return true;
  }));
  for (Machine& machine : machines) {
    machine.stopSent = true;
    machine.process.Signal(SIGTERM);
  }
  std::vector<int> exits;
  for (Machine& machine : machines) {
    exits.push_back(machine.process.WaitForEnd());
    // An agent that did not end would hold its consoles' reads.
    if (exits.back() == -1) {
      machine.process.Signal(SIGKILL);
      machine.process.WaitForEnd();
    }
  }
  for (std::thread& thread : threads) thread.join();

  for (const auto& console : consoles) {
    SCOPED_TRACE("agent " + std::to_string(console->agent) + ", console " + std::to_string(console->index));
    EXPECT_EQ(console->problems, std::vector<std::string>{});
  }
  for (int a = 0; a < kAgents; ++a) {
    SCOPED_TRACE("agent " + std::to_string(a));
    const AgentProcess& process = machines[static_cast<std::size_t>(a)].process;
    const int exit = exits[static_cast<std::size_t>(a)];
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
    const std::vector<std::string> texts = process.LogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Out of Main Wait-Sleep"), texts.end()) << process.Log();
    EXPECT_FALSE(texts.empty() || texts.back() != "InfoSs:Main") << process.Log();
    EXPECT_EQ(SettingsProblems(process.install()), std::vector<std::string>{});
  }
}

}  // namespace
