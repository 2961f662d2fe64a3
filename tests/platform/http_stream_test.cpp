#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http.h"
#include "support/loopback.h"

namespace {

using namespace platform;

// Records the raw body and the request line's target of every POST.
class RawReceiver {
 public:
  RawReceiver() {
    server_.set_payload_max_length(64u * 1024 * 1024);
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
      std::string body;
      reader([&body](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
      });
      std::lock_guard lock(mutex_);
      bodies_.push_back(std::move(body));
      targets_.push_back(request.target);
      response.set_content(answer_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RawReceiver() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::string answer_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<std::string> targets_;
};

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 256);
  return bytes;
}

TEST(HttpStreams, a_body_read_piece_by_piece_arrives_whole) {
  RawReceiver receiver;
  const std::string body = Pattern(3'000'001);
  std::size_t at = 0;
  std::size_t pieces = 0;
  HttpRequest request;
  request.method = "POST";
  request.url = receiver.Url("/upload");
  request.bodySize = body.size();
  request.bodySource = [&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min<std::size_t>({capacity, body.size() - at, 70'000});
    body.copy(buffer, n, at);
    at += n;
    ++pieces;
    return n;
  };
  HttpResponse response;
  ASSERT_EQ(SendHttpRequest(request, response), kErrorSuccess);
  ASSERT_EQ(receiver.Bodies().size(), 1u);
  EXPECT_EQ(receiver.Bodies()[0], body);
  EXPECT_GT(pieces, 1u);
}

TEST(HttpStreams, a_body_source_that_runs_dry_fails_the_request) {
  RawReceiver receiver;
  HttpRequest request;
  request.method = "POST";
  request.url = receiver.Url("/upload");
  request.bodySize = 1000;
  // It gives nothing although 1000 bytes were announced.
  request.bodySource = [](char*, std::size_t) { return std::size_t{0}; };
  HttpResponse response;
  EXPECT_NE(SendHttpRequest(request, response), kErrorSuccess);
}

TEST(HttpStreams, the_response_goes_to_the_sink_in_pieces_and_the_sink_can_end_it) {
  RawReceiver receiver;
  receiver.answer_ = Pattern(1'200'000);
  std::string received;
  std::size_t pieces = 0;
  HttpRequest request;
  request.method = "POST";
  request.url = receiver.Url("/download");
  request.body = "x=1";
  request.responseSink = [&](std::string_view piece) {
    received.append(piece);
    ++pieces;
    return true;
  };
  HttpResponse response;
  ASSERT_EQ(SendHttpRequest(request, response), kErrorSuccess);
  EXPECT_EQ(received, receiver.answer_);
  EXPECT_TRUE(response.body.empty());
  EXPECT_GT(pieces, 1u);

  request.responseSink = [](std::string_view) { return false; };
  EXPECT_EQ(SendHttpRequest(request, response), kErrorHttpConnectionError);
}

// Sets an environment variable for the test's life.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpStreams, the_environments_proxy_is_taken_only_when_asked_for) {
  RawReceiver proxy;
  const EnvVar lower("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  const EnvVar upper("HTTP_PROXY", std::nullopt);
  const EnvVar noProxy("no_proxy", std::nullopt);
  const EnvVar noProxyUpper("NO_PROXY", std::nullopt);
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.2:" + std::to_string(testing_support::FreePort()) + "/logs";
  request.body = "x";
  request.environmentProxy = true;
  HttpResponse response;
  ASSERT_EQ(SendHttpRequest(request, response), kErrorSuccess);
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{request.url});

  request.environmentProxy = false;
  EXPECT_EQ(SendHttpRequest(request, response), kErrorHttpCannotConnect);
  EXPECT_EQ(proxy.Targets().size(), 1u);
}

}  // namespace
