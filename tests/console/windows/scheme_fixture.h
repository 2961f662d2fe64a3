// What the scheme and policy window tests share: a shell with the scheme
// window built on a scripted agent that also keeps every request it was sent.
#pragma once

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "console/windows/console_shell.h"
#include "console/windows/policy_window.h"
#include "console/windows/scheme_window.h"
#include "shell_fixture.h"

namespace zlv::console::testing {

// The scripted agent, with every request kept whole.
class CapturingAgent final : public ExchangeLink {
 public:
  ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) override {
    requests.emplace_back(platform::Utf16ToUtf8(request));
    return script.Exchange(channel, request, wakeFd);
  }
  // The requests whose operation is `operation`.
  std::vector<std::string> Sent(const std::string& operation) const {
    std::vector<std::string> found;
    for (const std::string& r : requests)
      if (r.find("<operation>" + operation + "</operation>") != std::string::npos) found.push_back(r);
    return found;
  }
  ScriptedAgent script;
  std::vector<std::string> requests;
};

// The children of `details` of a request, as name and text, in order.
inline std::vector<std::pair<std::string, std::string>> DetailChildren(const std::string& request) {
  std::vector<std::pair<std::string, std::string>> children;
  const std::size_t start = request.find("<details>");
  const std::size_t end = request.find("</details>");
  if (start == std::string::npos || end == std::string::npos) return children;
  const std::string body = request.substr(start + 9, end - start - 9);
  static const std::regex element(R"(<([A-Za-z_0-9]+)>([^<]*)</\1>|<([A-Za-z_0-9]+)/>)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), element); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched)
      children.emplace_back((*it)[1].str(), (*it)[2].str());
    else
      children.emplace_back((*it)[3].str(), "");
  }
  return children;
}

inline std::u16string StatusReply(const std::string& status) {
  return platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>m</MessageId>"
                               "<status>" +
                               status + "</status><reason>r</reason></response></zlvp>");
}

// A scheme's 21 values in the agent's order, with the given ones changed.
inline SchemeSettingsTable Scheme(std::initializer_list<std::pair<int, const char16_t*>> changes = {}) {
  SchemeSettingsTable table;
  const char16_t* defaults[21] = {u"Mine", u"Adaptive", u"no", u"0",  u"105", u"0",  u"0",
                                  u"0",    u"0",        u"0",  u"0",  u"0",   u"0",  u"no",
                                  u"yes",  u"no",       u"(None)", u"no", u"10", u"no", u"no"};
  for (int i = 0; i < 21; ++i) table.slots[static_cast<std::size_t>(i)] = defaults[i];
  for (const auto& [slot, value] : changes) table.slots[static_cast<std::size_t>(slot)] = value;
  return table;
}

inline std::vector<std::u16string> Entries(const QComboBox* combo) {
  std::vector<std::u16string> entries;
  for (int i = 0; i < combo->count(); ++i) entries.push_back(combo->itemText(i).toStdU16String());
  return entries;
}

inline std::u16string Text(const QComboBox* combo) { return combo->currentText().toStdU16String(); }

// A shell with the scheme window over a scripted agent, the scheme window open.
struct SchemeFixture {
  SchemeFixture() {
    agent.script.AnswerEverything();
    shell.tables().battery.standbyAvailable = true;
    shell.tables().battery.hibernateAvailable = true;
    shell.tables().current.scheme = Scheme({{0, u"Balanced"}});
    NameTable schemes{{u"Balanced", u"Baseline", u"Mine"}};
    shell.tables().schemes = schemes;
    shell.fill.schemeCombos(schemes);
    window.FillPolicyCombo(NameTable{{u"Office"}});
  }
  bool app = (App(), true);  // before any widget
  CapturingAgent agent;
  RecordingPrompter prompter;
  ConsoleShell shell{{.link = &agent, .prompter = &prompter}};
  SchemeWindow window{shell, agent, prompter};
  PolicyWindow& policy = window.policyWindow();
};

}  // namespace zlv::console::testing
