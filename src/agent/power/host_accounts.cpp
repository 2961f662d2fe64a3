/*
 * Answers account lookups from a handed-in object or, without one, from the platform's own
 * accounts.
 */
#include "agent/power/host_accounts.h"

#include <atomic>

#include "platform/session.h"

namespace zlv {
namespace {

class AccountsOfHost final : public HostAccounts {
 public:
  std::optional<std::uint32_t> UserIdOf(const std::string& name) override { return platform::UserIdOf(name); }
  std::optional<std::string> UserNameOf(std::uint32_t uid) override { return platform::UserNameOf(uid); }
};

std::atomic<HostAccounts*>& HandedIn() {
  static std::atomic<HostAccounts*> accounts{nullptr};
  return accounts;
}

}  // namespace

void SetHostAccounts(HostAccounts* accounts) { HandedIn() = accounts; }

HostAccounts& TheHostAccounts() {
  // The pointer is read once, so the test and the use see the same object. The host's fallback is
  // built on first use and then kept.
  if (HostAccounts* accounts = HandedIn().load()) return *accounts;
  static AccountsOfHost host;
  return host;
}

}  // namespace zlv
