/*
 * Runs two loopback servers on background threads and counts what reaches them: an HTTPS one that
 * tallies POSTs by path, and a TCP one that drains connections and discards their bytes. Each
 * constructor does its setup in the caller's thread and starts its thread last, so a failed setup
 * leaves the port at 0 and running() false. The destructors stop and join a thread only if one was
 * started.
 */
#include "soak/stand_ins.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/reports/test_ca.h"

namespace soak {

struct HttpsStandIn::Server {
  Server(const std::string& cert, const std::string& key) : https(cert.c_str(), key.c_str()) {}
  httplib::SSLServer https;
};

HttpsStandIn::HttpsStandIn(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const reports_test::TestCa ca = reports_test::MakeTestCa(folder);
  caFile_ = ca.caFile;
  server_ = std::make_unique<Server>(ca.certFile.string(), ca.keyFile.string());
  if (!server_->https.is_valid()) return;
  // The update service has nothing new ("Failure"); the savings service takes the report.
  server_->https.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    {
      // Handlers run on the server's threads while Posts() copies the map from the caller's.
      std::lock_guard lock(mutex_);
      ++posts_[request.path];
    }
    response.status = 200;
    response.set_content(request.path.find("update") != std::string::npos ? "Failure" : "ok", "text/plain");
  });
  port_ = server_->https.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;
  // Waiting for is_running() below ensures that the destructor's stop() meets a server already in
  // its accept loop.
  thread_ = std::thread([this] { server_->https.listen_after_bind(); });
  while (!server_->https.is_running()) std::this_thread::yield();
}

HttpsStandIn::~HttpsStandIn() {
  if (thread_.joinable()) {
    server_->https.stop();
    thread_.join();
  }
}

std::map<std::string, int> HttpsStandIn::Posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

FrameStandIn::FrameStandIn() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero at bind, so the kernel picks one; getsockname then writes it into
  // address.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FrameStandIn::~FrameStandIn() {
  // Run() notices the flag within about 100 ms; closing the listener after the join keeps it from
  // polling a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void FrameStandIn::Run() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // One frame per connection: everything up to the sender's close (or 10 s).
    std::size_t bytes = 0;
    char buffer[4096];
    // Quiet polls add up over the whole connection, as arriving data doesn't reset idle: 100 of
    // 100 ms make the 10 s.
    for (int idle = 0; idle < 100 && !stop_;) {
      pollfd reading{connection, POLLIN, 0};
      if (::poll(&reading, 1, 100) <= 0) {
        ++idle;
        continue;
      }
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bytes += static_cast<std::size_t>(n);
    }
    ::close(connection);
    ++frames_;
    if (bytes == 0) ++empty_;
  }
}

}  // namespace soak
