// What the console window tests share: the application object, a prompter
// that records and answers, and a scripted agent behind the console's link.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/windows/exchange_link.h"
#include "console/windows/prompter.h"
#include "platform/text.h"

namespace zlv::console::testing {

// The one application object of the test program (offscreen).
inline QApplication& App() {
  static int argc = 1;
  static char name[] = "console_windows_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs what the workers posted to the user-interface thread.
inline void RunPosted() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Records every box and answers with `answer`; `log` (when set) gets
// "box:<caption>" in the order of events.
class RecordingPrompter final : public Prompter {
 public:
  int Message(const MessageBox& box) override {
    std::lock_guard lock(mutex_);
    boxes.push_back(box);
    if (log != nullptr) log->push_back("box:" + platform::Utf16ToUtf8(box.caption));
    return answer;
  }
  std::optional<std::u16string> OpenFile(const OpenFileDialog&) override { return std::nullopt; }
  void ShowHelp(const std::filesystem::path&, std::u16string_view) override {}

  std::vector<std::string> Captions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> captions;
    for (const MessageBox& box : boxes) captions.push_back(platform::Utf16ToUtf8(box.caption));
    return captions;
  }

  std::vector<MessageBox> boxes;
  std::vector<std::string>* log = nullptr;
  int answer = kIdOk;

 private:
  mutable std::mutex mutex_;
};

// A success reply with `details` children, or with `response` children after the status.
inline std::u16string DetailsReply(const std::string& children) {
  return platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>m</MessageId>"
                               "<status>Success</status><details>" +
                               children + "</details></response></zlvp>");
}
inline std::u16string ResponseReply(const std::string& children) {
  return platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>m</MessageId>"
                               "<status>Success</status>" +
                               children + "</response></zlvp>");
}
inline std::u16string BatteryReply(const std::string& chargeStatus) {
  return DetailsReply("<PowerMode>On DC</PowerMode><BatteryLife>45 %</BatteryLife>"
                      "<BatteryRemainingLifeTime>1:00:00</BatteryRemainingLifeTime><StandByButton>YES</StandByButton>"
                      "<HibernateButton>YES</HibernateButton><SystemBatteriesPresent>YES</SystemBatteriesPresent>"
                      "<ChargeStatus>" +
                      chargeStatus + "</ChargeStatus>");
}
inline std::u16string PauseReply(const std::string& status) {
  return ResponseReply("<Pausestatus>" + status + "</Pausestatus>");
}

// An agent that answers by operation: each operation has a queue of outcomes
// (a reply, or none for a failed exchange); when the queue is empty the
// operation's standing answer is used, and without one the exchange fails.
class ScriptedAgent final : public ExchangeLink {
 public:
  ExchangeResult Exchange(const AgentChannel&, std::u16string_view request, int) override {
    const std::string operation = OperationOf(request);
    std::optional<std::u16string> outcome;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(operation);
      auto& queue = queued_[operation];
      if (!queue.empty()) {
        outcome = queue.front();
        queue.pop_front();
      } else if (const auto it = standing_.find(operation); it != standing_.end()) {
        outcome = it->second;
      }
    }
    if (!outcome) return {ExchangeStatus::kConnectFailed, {}};
    return {ExchangeStatus::kSuccess, *outcome};
  }

  void Queue(const std::string& operation, std::optional<std::u16string> outcome) {
    std::lock_guard lock(mutex_);
    queued_[operation].push_back(std::move(outcome));
  }
  void Always(const std::string& operation, std::u16string reply) {
    std::lock_guard lock(mutex_);
    standing_[operation] = std::move(reply);
  }
  void Forget(const std::string& operation) {
    std::lock_guard lock(mutex_);
    standing_.erase(operation);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int Count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& asked : asked_) n += asked == operation ? 1 : 0;
    return n;
  }

  // Standing answers for every request of the initial load.
  void AnswerEverything() {
    Always("GetSystemstatus", ResponseReply("<Systemstatus>Up</Systemstatus>"));
    Always("GetSystemDetails",
           DetailsReply("<CPU><Processor>Test CPU</Processor></CPU>"));
    Always("GetBatteryInfo", BatteryReply("High"));
    Always("GetPowerSchemes", DetailsReply("<Scheme>Balanced</Scheme><Scheme>Minimum</Scheme>"));
    Always("GetPolicies", DetailsReply("<Policy>(None)</Policy>"));
    Always("GetCurrentpowersettings", DetailsReply("<PowerScheme>Balanced</PowerScheme>"));
    Always("GetCurrenthostsettings", DetailsReply("<A>1</A><TCPPort>47801</TCPPort>"));
    Always("GetCurrentProxySettings", DetailsReply("<UseProxy>No</UseProxy>"));
    Always("GetZelvaneSavingsTillDate", DetailsReply("<TillDate>2026-03-02</TillDate><PowerSaved>1 kWh</PowerSaved>"));
    Always("PauseStatus", PauseReply("Resumed"));
    Always("GetCurrentPowerConsumptionData", DetailsReply("<ManualSetFlag>0</ManualSetFlag>"));
    Always("GetPatchDetails", DetailsReply("<LastUpdate>never</LastUpdate>"));
  }

 private:
  static std::string OperationOf(std::u16string_view request) {
    const std::string text = platform::Utf16ToUtf8(request);
    const std::size_t start = text.find("<operation>");
    const std::size_t end = text.find("</operation>");
    if (start == std::string::npos || end == std::string::npos) return {};
    return text.substr(start + 11, end - start - 11);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::optional<std::u16string>>> queued_;
  std::map<std::string, std::u16string> standing_;
  std::vector<std::string> asked_;
};

}  // namespace zlv::console::testing
