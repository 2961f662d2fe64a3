// Where the suite's reports to outside services go, and which certificates
// their TLS peers are checked against: settings of the machine folder, so
// that a test (or an installation) points them at its own receivers and CA.
//
//   <machine>/servers.xml (every element optional):
//     <servers><trustStore>/path/ca.pem</trustStore>
//              <updateUrl>https://.../check</updateUrl>
//              <savingsUrl>https://.../savings</savingsUrl></servers>
#pragma once

#include <string>

namespace platform {

struct OutsideServers {
  // The CA certificates (PEM) TLS peers are verified against; empty: the
  // system's CA store.
  std::string trustStore;
  // The maker's update and savings services. Empty: not configured, and a
  // report to it fails without traffic.
  std::string updateUrl;
  std::string savingsUrl;
};

// Reads <machine>/servers.xml; a missing or unreadable file, or a missing
// element, gives the defaults above.
OutsideServers ReadOutsideServers();
// Writes <machine>/servers.xml whole (tests and scripts).
bool WriteOutsideServers(const OutsideServers& servers);

}  // namespace platform
