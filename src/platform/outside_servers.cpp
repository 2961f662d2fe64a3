/*
 * Loads and stores three text settings as elements of one XML file in the machine folder.
 */
#include "platform/outside_servers.h"

#include <pugixml.hpp>

#include <sstream>

#include "platform/file_replace.h"
#include "platform/machine.h"
#include "platform/owned_files.h"

namespace platform {
namespace {

std::filesystem::path ServersFile() { return MachineFolder() / "servers.xml"; }

}  // namespace

OutsideServers ReadOutsideServers() {
  OutsideServers servers;
  pugi::xml_document doc;
  // A parse error also returns here, so elements before the malformed spot are dropped too.
  if (!doc.load_file(ServersFile().c_str())) return servers;
  // pugixml gives a null node for a missing child, and its text reads as "", so no element needs
  // its own check.
  const pugi::xml_node root = doc.child("servers");
  servers.trustStore = root.child("trustStore").text().get();
  servers.updateUrl = root.child("updateUrl").text().get();
  servers.savingsUrl = root.child("savingsUrl").text().get();
  return servers;
}

bool WriteOutsideServers(const OutsideServers& servers) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("servers");
  root.append_child("trustStore").text().set(servers.trustStore.c_str());
  root.append_child("updateUrl").text().set(servers.updateUrl.c_str());
  root.append_child("savingsUrl").text().set(servers.savingsUrl.c_str());
  if (!MakeOwnedFolder(MachineFolder())) return false;
  // Serialised in memory first, so that the replacement receives the complete text in one call.
  std::ostringstream text;
  doc.save(text);
  return ReplaceFileWhole(ServersFile(), text.str()).ok();
}

}  // namespace platform
