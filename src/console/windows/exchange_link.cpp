/*
 * Implements the link by turning each call into one SendAgentRequest with fresh options, built
 * from the stored address and clock and the caller's wake descriptor.
 */
#include "console/windows/exchange_link.h"

namespace zlv::console {
namespace {

class SocketLink final : public ExchangeLink {
 public:
  SocketLink(const AgentAddress& address, platform::Clock* clock) : address_(address), clock_(clock) {}

  ExchangeResult Exchange(const AgentChannel& channel, std::u16string_view request, int wakeFd) override {
    ExchangeOptions options;
    options.clock = clock_;
    options.wakeFd = wakeFd;
    return SendAgentRequest(channel, request, address_, options);
  }

 private:
  AgentAddress address_;
  // Borrowed: a clock given here must outlive the link.
  platform::Clock* clock_;
};

}  // namespace

std::unique_ptr<ExchangeLink> CreateSocketLink(const AgentAddress& address, platform::Clock* clock) {
  return std::make_unique<SocketLink>(address, clock);
}

}  // namespace zlv::console
