// The link's exchanges: which sendtouser call's turn it is with each
// program (one exchange with a program at a time, in call order; a repeated
// command joins a copy that waits as the last one queued for that program),
// the mailbox of each exchange under way, which programs left an exchange
// unanswered (silent), whether the link closes, and the endpoint's own
// inbox: what no exchange took and what an exchange handed back, in the
// order it came, for the endpoint to answer and leave for the actors.
//
// It owns all of these under one lock (the exchanges' mutex), which it may
// hold while it sets a mailbox's event or the endpoint's wake, and never
// while it calls out. The inbox is answered by the router (router.h), one
// datagram at a time and in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "agent/power/link/link_records.h"
#include "agent/power/link_wire.h"
#include "platform/sync.h"

namespace zlv {

class Exchanges {
 public:
  // ---- The endpoint's side

  // Hands a datagram to the exchange that waits for its program, or else
  // leaves it in the endpoint's inbox, after what waits there already.
  // Hearing from a program ends its silence.
  void HandOn(link_records::Received received);
  // Leaves `received` in the endpoint's inbox, after what waits there, and
  // wakes the reader: a datagram no exchange takes, or one an exchange
  // hands back (not its answer).
  void LeaveForEndpoint(link_records::Received received);
  // The inbox's next datagram, in the order it came; none when it is empty
  // (and the reader's wake is reset).
  std::optional<link_records::Received> NextForEndpoint();
  // The reader's wake, set while the inbox holds something (nullptr: the
  // reader has stopped).
  void SetEndpointWake(platform::ManualResetEvent* wake);
  // The program at `peer` has ended: its silence is forgotten.
  void Forget(std::uint64_t peer);
  // Ends the exchanges that wait (as unanswered) and lets none start.
  void Close();

  // ---- The exchange's side

  // What Begin tells a call: a copy it joined has ended (`joined`, with
  // its outcome); otherwise its turn has come, whether its program is
  // silent, and whether it runs (the link does not close).
  struct Turn {
    bool joined = false;
    SendOutcome outcome;
    bool silent = false;
    bool runs = false;
  };
  // Waits for `ticket`'s turn with its program (or for the copy it joins);
  // a call that runs gets its program's datagrams in `mailbox` from then on.
  Turn Begin(const std::shared_ptr<link_records::Ticket>& ticket, link_records::Mailbox& mailbox);
  // Ends `ticket`'s exchange with `outcome`: what its program sent after the
  // answer goes to the endpoint's inbox, a program that sent nothing
  // (`unanswered`) is silent from then on, and the next call takes its turn.
  void End(const std::shared_ptr<link_records::Ticket>& ticket, link_records::Mailbox& mailbox,
           const SendOutcome& outcome, bool unanswered);
  // The next datagram of the exchange's program; none while none waits.
  std::optional<link_records::Received> TakeFromMailbox(link_records::Mailbox& mailbox);
  // Whether the link closes: no answer comes any more.
  bool Closing();

 private:
  void LeaveForEndpointLocked(link_records::Received received);
  // Waits, with the mutex held by `lock`, until `ready()` holds.
  void Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  // Wakes the waiters of Wait; called without the mutex held.
  void Changed();

  std::mutex mutex_;
  std::condition_variable changed_;                                // an exchange ended, or the link closes
  std::list<std::shared_ptr<link_records::Ticket>> tickets_;       // waiting and running, in call order
  std::map<std::uint64_t, link_records::Mailbox*> running_;        // by the EndpointKey of the program
  std::set<std::uint64_t> silent_;  // programs (EndpointKey) that left an exchange unanswered
  bool closing_ = false;            // the socket is about to close: nothing starts
  // What the endpoint answers and leaves for the actors, in the order it
  // came: each datagram that no exchange took, and what an exchange's
  // program sent that was not its answer (handed back in order), so that a
  // program's datagrams are acted on in the order it sent them.
  std::deque<link_records::Received> forEndpoint_;
  // Set while forEndpoint_ holds something: the reader's wait ends.
  platform::ManualResetEvent* endpointWake_ = nullptr;
  // Counts the changes that wake Wait's waiters: a wait on the clock looks
  // at it alone, so that no lock is taken under the clock's.
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace zlv
