// Loopback stand-ins for the servers the agent reports to: an HTTPS service
// (the maker's update and savings services) with a certificate of a CA made
// for the run, and a TCP listener that takes the monitoring server's frames.
// Both listen on 127.0.0.1 at ports the OS gives out.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace soak {

class HttpsStandIn {
 public:
  // Makes a CA and a server certificate for 127.0.0.1 in `folder` (ca.pem is
  // the trust store to give the agent) and starts serving.
  explicit HttpsStandIn(const std::filesystem::path& folder);
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  bool running() const { return port_ > 0; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  const std::filesystem::path& caFile() const { return caFile_; }
  // The POSTs received so far, by path.
  std::map<std::string, int> Posts() const;

 private:
  struct Server;
  std::filesystem::path caFile_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, int> posts_;
};

class FrameStandIn {
 public:
  FrameStandIn();
  ~FrameStandIn();
  FrameStandIn(const FrameStandIn&) = delete;
  FrameStandIn& operator=(const FrameStandIn&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // Connections closed by the sender, and how many of them brought no byte.
  int frames() const { return frames_; }
  int emptyFrames() const { return empty_; }

 private:
  void Run();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::atomic<int> empty_{0};
  std::thread thread_;
};

}  // namespace soak
