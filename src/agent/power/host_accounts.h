// The host's user accounts as the session link asks for them: the uid of a
// user name and the name of a uid. A seam: the link's tests name users the
// host does not have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zlv {

class HostAccounts {
 public:
  virtual ~HostAccounts() = default;
  // The uid of the account `name` (as the host spells it); none when unknown.
  virtual std::optional<std::uint32_t> UserIdOf(const std::string& name) = 0;
  // The account name of `uid`; none when the host has none.
  virtual std::optional<std::string> UserNameOf(std::uint32_t uid) = 0;
};

// Hands in `accounts` (nullptr: back to the host's). Only while no agent
// thread runs; the caller keeps it alive while it is in use.
void SetHostAccounts(HostAccounts* accounts);

// The accounts in use; any thread may call them.
HostAccounts& TheHostAccounts();

}  // namespace zlv
