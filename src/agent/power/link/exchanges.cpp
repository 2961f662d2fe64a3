// The link's exchanges: turns, mailboxes, silences and the endpoint's inbox
// (exchanges.h).

#include "agent/power/link/exchanges.h"

#include <utility>

#include "agent/base/agent_events.h"
#include "platform/net.h"

namespace zlv {

using namespace link_records;

namespace {

// The first ticket of `ticket`'s program in call order is `ticket`: its turn.
bool TurnOf(const std::list<std::shared_ptr<Ticket>>& tickets, const std::shared_ptr<Ticket>& ticket) {
  for (const auto& t : tickets)
    if (t->peer == ticket->peer) return t == ticket;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The endpoint's side

void Exchanges::HandOn(Received received) {
  std::lock_guard lock(mutex_);
  silent_.erase(platform::EndpointKey(received.from));
  const auto it = running_.find(platform::EndpointKey(received.from));
  if (it == running_.end()) {
    LeaveForEndpointLocked(std::move(received));
    return;
  }
  it->second->items.push_back(std::move(received));
  it->second->arrived->Set();
}

void Exchanges::LeaveForEndpoint(Received received) {
  std::lock_guard lock(mutex_);
  LeaveForEndpointLocked(std::move(received));
}

void Exchanges::LeaveForEndpointLocked(Received received) {
  forEndpoint_.push_back(std::move(received));
  if (endpointWake_ != nullptr) endpointWake_->Set();
}

std::optional<Received> Exchanges::NextForEndpoint() {
  std::lock_guard lock(mutex_);
  if (forEndpoint_.empty()) {
    if (endpointWake_ != nullptr) endpointWake_->Reset();
    return std::nullopt;
  }
  Received next = std::move(forEndpoint_.front());
  forEndpoint_.pop_front();
  return next;
}

void Exchanges::SetEndpointWake(platform::ManualResetEvent* wake) {
  std::lock_guard lock(mutex_);
  endpointWake_ = wake;
  if (wake != nullptr && !forEndpoint_.empty()) wake->Set();
}

void Exchanges::Forget(std::uint64_t peer) {
  std::lock_guard lock(mutex_);
  silent_.erase(peer);
}

void Exchanges::Close() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  // Nobody reads the socket any more: the exchanges that wait end now.
  for (const auto& [peer, mailbox] : running_) mailbox->arrived->Set();
  Wait(lock, [&] { return running_.empty(); });
}

// ---------------------------------------------------------------------------
// The exchange's side

Exchanges::Turn Exchanges::Begin(const std::shared_ptr<Ticket>& ticket, Mailbox& mailbox) {
  Turn turn;
  std::unique_lock lock(mutex_);
  if (!ticket->key.empty()) {
    // Joined only when nothing else waits behind the copy: a command
    // queued between them (off, on, off) must not be overtaken.
    std::shared_ptr<Ticket> last;
    for (auto it = tickets_.rbegin(); it != tickets_.rend() && !last; ++it)
      if ((*it)->peer == ticket->peer) last = *it;
    if (last && !last->started && last->key == ticket->key) {
      Wait(lock, [&] { return last->done; });
      turn.joined = true;
      turn.outcome = last->outcome;
      return turn;
    }
  }
  tickets_.push_back(ticket);
  Wait(lock, [&] { return TurnOf(tickets_, ticket); });
  ticket->started = true;
  turn.silent = silent_.contains(ticket->peer);
  turn.runs = !closing_;
  if (turn.runs) running_[ticket->peer] = &mailbox;
  return turn;
}

void Exchanges::End(const std::shared_ptr<Ticket>& ticket, Mailbox& mailbox, const SendOutcome& outcome,
                    bool unanswered) {
  {
    std::lock_guard lock(mutex_);
    // What the program sent after the answer that ended the exchange is the
    // endpoint's, as if no exchange had run: handed back before the
    // endpoint may take the program's next datagram itself.
    for (Received& received : mailbox.items) LeaveForEndpointLocked(std::move(received));
    mailbox.items.clear();
    running_.erase(ticket->peer);
    // A program that sent nothing to all of this command's sends is sent the
    // next ones once each until it is heard from.
    if (unanswered) silent_.insert(ticket->peer);
    ticket->done = true;
    ticket->outcome = outcome;
    tickets_.remove(ticket);
  }
  Changed();
}

std::optional<Received> Exchanges::TakeFromMailbox(Mailbox& mailbox) {
  std::lock_guard lock(mutex_);
  if (mailbox.items.empty()) return std::nullopt;
  Received r = std::move(mailbox.items.front());
  mailbox.items.pop_front();
  if (mailbox.items.empty()) mailbox.arrived->Reset();
  return r;
}

bool Exchanges::Closing() {
  std::lock_guard lock(mutex_);
  return closing_;
}

// ---------------------------------------------------------------------------
// Waits

void Exchanges::Changed() {
  ++changes_;
  changed_.notify_all();
  platform::Clock& clock = AgentClock();
  if (!clock.RealDuration(std::chrono::milliseconds(0))) clock.Wake();
}

// On a clock moved by hand the wait is the clock's (a test sees who waits);
// otherwise it sleeps on the exchanges' condition. The clock's wait looks at
// the count of changes only, never taking the exchanges' mutex under the
// clock's own (a thread that holds the former may wake the clock).
void Exchanges::Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  platform::Clock& clock = AgentClock();
  if (clock.RealDuration(std::chrono::milliseconds(0))) {
    changed_.wait(lock, ready);
    return;
  }
  while (!ready()) {
    const std::uint64_t seen = changes_.load();
    lock.unlock();
    clock.WaitFor(platform::kInfinite, [&] { return changes_.load() != seen; });
    lock.lock();
  }
}

}  // namespace zlv
