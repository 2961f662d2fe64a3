// A gate in front of the console's link to the agent. After the agent has
// refused a power action because activities are in progress, it takes the
// next request from the console as the user's answer; so while the console
// asks the user whether to force the action, no other request may reach the
// agent. The gate holds every exchange of other threads (the status poll,
// the refresh worker, the update check) until the question is answered.
//
// Exchanges of the holding thread go through: the answer itself, and any
// other user-interface work. User-interface work that may run while a
// question is open (a tray click's battery refresh, a power event) asks
// through RunWhenFree, which defers it until the hold ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "console/windows/exchange_link.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace zlv::console {

class ExchangeGate final : public ExchangeLink {
 public:
  // `clock` runs the gate's event (the process's clock when null).
  explicit ExchangeGate(ExchangeLink& inner, platform::Clock* clock = nullptr);

  // Passes the exchange on, unless another thread holds the gate: then it
  // waits until the hold ends, or ends with kCancelled when `wakeFd` becomes
  // readable first.
  ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) override;

  // Holds the gate for the calling thread; waits until the exchanges of
  // other threads already under way have ended, so the next request the
  // agent sees is one of this thread's.
  void Hold();
  // Ends the hold and runs what RunWhenFree deferred, in order, on the
  // calling thread. Nothing when the gate is not held.
  void Release();
  bool held() const;
  // Runs `work` now when the gate is free, else when the hold ends.
  void RunWhenFree(std::function<void()> work);
  // How many exchanges wait at the gate now (tests).
  int waiting() const;

 private:
  ExchangeLink& inner_;
  platform::ManualResetEvent free_;  // set while nobody holds the gate
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  bool held_ = false;
  std::thread::id holder_;
  int inFlight_ = 0;  // exchanges of other threads under way
  int waiting_ = 0;
  std::vector<std::function<void()>> deferred_;
};

// Holds `gate` for the life of the object.
class GateHold {
 public:
  explicit GateHold(ExchangeGate& gate) : gate_(gate) { gate_.Hold(); }
  ~GateHold() { gate_.Release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  ExchangeGate& gate_;
};

}  // namespace zlv::console
