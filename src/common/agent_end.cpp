#include "common/agent_end.h"

#include <sys/stat.h>

#include "platform/machine.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv {

bool IsAgentUser(std::uint32_t uid) {
  if (uid == 0) return true;
  struct stat info {};
  return ::stat(platform::MachineFolder().c_str(), &info) == 0 && info.st_uid == uid;
}

std::string DescribeUser(std::uint32_t uid) {
  const std::optional<std::string> name = platform::UserNameOf(uid);
  return name ? platform::FormatC("uid %u (%s)", uid, name->c_str()) : platform::FormatC("uid %u", uid);
}

std::optional<std::string> RefusedAgentEnd(const platform::Socket& connected, const platform::Endpoint& server) {
  platform::Endpoint local;
  std::optional<platform::SocketOwner> owner;
  if (platform::LocalEndpoint(connected, local) == platform::kErrorSuccess)
    owner = platform::MachineLoopbackPeers().OwnerOfServer(server, local);
  if (owner && IsAgentUser(owner->uid)) return std::nullopt;
  const std::string at = platform::DottedAddress(server.address) + ":" + std::to_string(server.port);
  if (!owner) return "Agent port " + at + ": the owner of the socket there is not known: request not sent";
  return "Agent port " + at + " is held by " + DescribeUser(owner->uid) +
         ", neither root nor the machine folder's owner: request not sent";
}

}  // namespace zlv
