/*
 * Judges a peer by its address text and by the owner of its loopback socket, looked up afresh on
 * each call. The service check ends in false whenever the owner, the registry's process id or a
 * matching process is not found.
 */
#include "agent/requests/served_peers.h"

#include "agent/base/program_launch.h"
#include "agent/machine/machine_identity.h"
#include "agent/requests/request_server_state.h"
#include "agent/requests/service_pipe.h"
#include "common/log.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zlv {

bool IsServedPeer(std::string_view peerText) {
  if (peerText == kLoopbackText) return true;
  const HostIdentity host = CurrentHost();
  // Without the empty test, an empty peer text would equal an unset HostIP and be served.
  return !host.HostIP.empty() && peerText == host.HostIP.view();
}

PeerUser PeerUserOf(const RequestConnection& connection) {
  const auto owner = platform::MachineLoopbackPeers().OwnerOfPeer(connection.peer, connection.local);
  return owner ? PeerUser(owner->uid) : PeerUser();
}

bool PeerIsServiceOrRoot(const RequestConnection& connection) {
  platform::LoopbackPeers& peers = platform::MachineLoopbackPeers();
  const auto owner = peers.OwnerOfPeer(connection.peer, connection.local);
  if (!owner) return false;
  if (owner->uid == 0) return true;
  const auto pid = ReadServicePid();
  if (!pid) return false;
  for (const platform::ProcessEntry& process : platform::MachineProcesses().List()) {
    // A process id can be reused after its process ends, so the image name must match too; holding
    // the socket's inode then ties this very connection to that process.
    if (process.pid == *pid && platform::EqualsNoCase(process.imageName, kServiceImage))
      return peers.ProcessHoldsSocket(*pid, owner->inode);
  }
  return false;
}

void LogRefusedRequest(std::string_view operation, const PeerUser& user) {
  // The operation is a view that need not end in NUL, so its length is passed along.
  LogError("Request %.*s of user %s refused: not its right", static_cast<int>(operation.size()), operation.data(),
           user ? std::to_string(*user).c_str() : "(unknown)");
}

}  // namespace zlv
