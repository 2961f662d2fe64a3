// The messages that single channels show when their exchange fails in their
// own way: the battery channel when the sockets library does not start, the
// savings channel when no agent takes the connection, the pause-state channel
// when the agent closes the connection before a byte, the scheduler's apply
// when its frame cannot be made. Every other failure shows nothing here; the
// caller takes its own failure path after the box.
#pragma once

#include <optional>

#include "console/client/agent_transport.h"
#include "console/windows/exchange_link.h"
#include "console/windows/prompter.h"

namespace zlv::console {

// The box `channel` shows for an exchange that ended with `status`; none when
// it shows nothing.
std::optional<MessageBox> ChannelNoticeBox(const AgentChannel& channel, ExchangeStatus status);

// Passes every exchange on to `inner` and shows the channel's box when the
// exchange ended the way its channel names. On the user-interface thread the
// box is shown before the exchange returns; from a worker it is posted to the
// user-interface thread and the worker goes on.
class NoticeLink final : public ExchangeLink {
 public:
  NoticeLink(ExchangeLink& inner, Prompter& prompter) : inner_(inner), prompter_(prompter) {}
  ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) override;

 private:
  ExchangeLink& inner_;
  Prompter& prompter_;
};

}  // namespace zlv::console
