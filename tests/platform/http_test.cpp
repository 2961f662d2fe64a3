#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "support/loopback.h"

namespace {

using namespace platform;

// An HTTP server on a port of its own, recording what it was sent.
class Receiver {
 public:
  Receiver() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Http, a_post_delivers_its_body_and_headers_and_returns_the_answer) {
  Receiver receiver;
  std::mutex mutex;
  std::string body, type;
  receiver.server().Post("/notify", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    body = request.body;
    type = request.get_header_value("Content-Type");
    response.set_content("session-7", "text/plain");
  });
  HttpRequest request;
  request.method = "POST";
  request.url = receiver.Url("/notify");
  request.headers = {"content-type: application/x-www-form-urlencoded"};
  request.body = "a=1&b=x%26y";
  HttpResponse response;
  ASSERT_EQ(SendHttpRequest(request, response), kErrorSuccess);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "session-7");
  std::lock_guard lock(mutex);
  EXPECT_EQ(body, "a=1&b=x%26y");
  EXPECT_EQ(type, "application/x-www-form-urlencoded");
}

// The receiver stands in for a proxy that asks for basic credentials.
TEST(Http, proxy_credentials_are_given_only_with_a_password) {
  struct Case {
    std::string user;
    std::string password;
    long status;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      // "alice:p@ss word" in base64.
      {.user = "alice", .password = "p@ss word", .status = 200, .authorization = "Basic YWxpY2U6cEBzcyB3b3Jk"},
      {.user = "alice", .password = "", .status = 407, .authorization = ""},
  };
  for (const Case& c : cases) {
    Receiver proxy;
    std::mutex mutex;
    std::string seenAuthorization, seenTarget;
    proxy.server().Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      seenTarget = request.target;
      seenAuthorization = request.get_header_value("Proxy-Authorization");
      if (seenAuthorization.empty()) {
        response.status = 407;
        response.set_header("Proxy-Authenticate", "Basic realm=\"proxy\"");
        return;
      }
      response.set_content("through", "text/plain");
    });
    HttpRequest request;
    request.method = "POST";
    request.url = "http://console.example/Event_Notifier.php";
    request.body = "x=1";
    request.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    request.proxyUser = c.user;
    request.proxyPassword = c.password;
    HttpResponse response;
    ASSERT_EQ(SendHttpRequest(request, response), kErrorSuccess) << c.password;
    EXPECT_EQ(response.status, c.status) << c.password;
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenAuthorization, c.authorization) << c.password;
    EXPECT_EQ(seenTarget, "http://console.example/Event_Notifier.php");
  }
}

TEST(Http, failures_answer_with_an_error_number) {
  HttpResponse response;
  HttpRequest request;
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  request.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  EXPECT_EQ(SendHttpRequest(request, response), kErrorHttpCannotConnect);
  request.url = "file:///etc/passwd";
  EXPECT_EQ(SendHttpRequest(request, response), kErrorHttpInvalidUrl);
  EXPECT_TRUE(response.body.empty());
  Receiver receiver;
  receiver.server().Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  request.url = receiver.Url("/");
  HttpFaultSwitches().send = 1;
  EXPECT_EQ(SendHttpRequest(request, response), kErrorHttpCannotConnect);
  EXPECT_EQ(SendHttpRequest(request, response), kErrorSuccess);
  EXPECT_EQ(response.body, "ok");
}

TEST(Http, form_values_are_percent_encoded) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {.value = "abcXYZ019-._~", .encoded = "abcXYZ019-._~"},
      {.value = "a b", .encoded = "a+b"},
      {.value = "x&PowerEvent=Fake", .encoded = "x%26PowerEvent%3DFake"},
      {.value = "2026-03-02 08:00:00", .encoded = "2026-03-02+08%3A00%3A00"},
      {.value = "100%+", .encoded = "100%25%2B"},
      {.value = "J\xC3\xBCrgen", .encoded = "J%C3%BCrgen"},
      {.value = "", .encoded = ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormEncode(c.value), c.encoded) << c.value;
}

}  // namespace
