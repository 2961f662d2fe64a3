// The link's router: the socket's one reader. For each datagram it asks who
// sent it and spends that owner's budget (LinkBudget), judges whether its
// sender may speak, keeps it unconfirmed or lets it confirm what its
// program sent before (unconfirmed_senders.h), and hands it to the exchange
// that waits for its program or to the endpoint's inbox (exchanges.h). It
// answers the inbox in order, by kind (an acknowledgement, the name query's
// text, a snooze answer taken), registering a login's program
// (programs.h), and leaves each event to act on in its actor's queue
// (actor_queues.h). It never acts and never waits for an action.
//
// It owns the owners' budgets (under the budget's own lock) and the turn to
// answer the inbox (its own lock, held while the inbox's datagrams are
// answered, so that they are answered one at a time and in order, whichever
// thread answers them). It holds the turn while it calls the other parts,
// each of which takes only its own lock and never the turn.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/power/link/actor_queues.h"
#include "agent/power/link/exchanges.h"
#include "agent/power/link/link_lines.h"
#include "agent/power/link/link_records.h"
#include "agent/power/link/programs.h"
#include "agent/power/link/snooze_notices.h"
#include "agent/power/link/unconfirmed_senders.h"
#include "agent/power/link_budget.h"
#include "agent/power/link_wire.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/udp_transport.h"

namespace zlv {

class LinkRouter {
 public:
  // The parts of the link the router hands datagrams to; the link owns
  // them and outlives the router.
  struct Parts {
    platform::UdpTransport& socket;
    LinkLines& lines;
    LinkPrograms& programs;
    SnoozeNotices& notices;
    UnconfirmedLogins& logins;
    UnconfirmedReports& reports;
    Exchanges& exchanges;
    ActorQueues& queues;
  };
  explicit LinkRouter(const Parts& parts) : parts_(parts) {}
  LinkRouter(const LinkRouter&) = delete;
  LinkRouter& operator=(const LinkRouter&) = delete;

  // Takes the datagrams the socket gives and handles each as Handle does,
  // and answers what the exchanges hand back, until `stop` is set.
  void Read(platform::ManualResetEvent& stop);
  // Handles one datagram received from `from`, sent as `owner` tells, as
  // the reader does: drops it when it is malformed, its sender is nobody or
  // may not speak (one log line per sender, kind and window), hands it to
  // the exchange that waits for its sender, or answers it by kind and
  // leaves its event, when fresh (a login: always), confirmed and to be
  // acted on, waiting in its sender's queue.
  void Handle(std::string_view datagram, const platform::Endpoint& from, const platform::SenderOwner& owner);

 private:
  // ---- Who sent it, and who may speak
  std::optional<std::uint32_t> Admit(std::string_view datagram, const platform::Endpoint& from,
                                     const platform::SenderOwner& owner);
  void NoteMalformed(const platform::Endpoint& from, std::int32_t kind);
  void NoteRefused(const platform::Endpoint& from, std::int32_t kind);
  std::optional<std::uint32_t> SpeakerOf(const ParsedEvent& e, const platform::Endpoint& from,
                                         std::optional<std::uint32_t> owner, const std::optional<LinkUser>& entry);
  bool Speaks(link_records::Received& received);
  void RegisterByOwner(std::uint32_t owner, const platform::Endpoint& from, std::uint64_t order);

  // ---- Reading
  bool ReceiveWaiting(platform::DatagramBatch& batch);
  void Dispatch(std::string_view datagram, const platform::Endpoint& from, const platform::SenderOwner& owner,
                bool truncated);

  // ---- Senders not yet confirmed
  bool EnterLogin(const ParsedEvent& e, const platform::Endpoint& from, std::uint32_t owner, std::uint64_t order);
  void LeaveLoginForActor(const ParsedEvent& e, const platform::Endpoint& from, const platform::SocketOwner& socket,
                          std::uint64_t order);
  void ConfirmLoginOf(const platform::Endpoint& from, std::uint64_t inode, std::int32_t kind);
  void ActOnConfirmedReports(const platform::Endpoint& from, std::uint64_t inode, const ParsedEvent& newer);

  // ---- Answering, and leaving events for the actors
  void AnswerWaiting();
  void AnswerAndLeave(const link_records::Received& received);
  void AnswerUnconfirmed(const link_records::Received& received);
  void TakeSnoozeAnswer(const ParsedEvent& e, const platform::Endpoint& from, std::uint32_t owner);
  bool Enqueue(PendingLinkEvent pending);

  const Parts parts_;
  LinkBudget budget_;  // each owner's datagrams handled in the present second
  std::mutex answering_;  // the turn to answer the inbox
};

}  // namespace zlv
