// HTTP requests of the suite (libcurl): one synchronous request with a method,
// a URL, a body, time-outs, and a proxy with its credentials. Only http and
// https URLs are taken; TLS certificates and host names are always verified;
// the proxies of the environment are never used behind the caller's back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// The platform's error numbers of an HTTP request.
inline constexpr long kErrorHttpTimeout = 12002;
inline constexpr long kErrorHttpInternal = 12004;
inline constexpr long kErrorHttpInvalidUrl = 12005;
inline constexpr long kErrorHttpNameNotResolved = 12007;
inline constexpr long kErrorHttpCannotConnect = 12029;
inline constexpr long kErrorHttpConnectionError = 12030;
inline constexpr long kErrorHttpSecureFailure = 12175;

// ---------------------------------------------------------------------------
// Records

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // The name look-up and the connection share one limit, the larger of the two;
  // sending and receiving add theirs to the whole request's limit.
  std::chrono::milliseconds resolveTimeout{30'000};
  std::chrono::milliseconds connectTimeout{60'000};
  std::chrono::milliseconds sendTimeout{30'000};
  std::chrono::milliseconds receiveTimeout{30'000};
  std::string proxy;  // "host:port"; empty: a direct connection
  std::string proxyUser;
  std::string proxyPassword;  // used only with a proxy and a non-empty password
  // Only when set and `proxy` is empty: the proxy libcurl takes from the
  // environment (http_proxy, https_proxy, no_proxy) is used.
  bool environmentProxy = false;
  // The CA certificates (PEM) that TLS peers are verified against; empty:
  // the system's CA store.
  std::string caFile;
  // A body too large to hold: when set, `bodySize` bytes are read from it in
  // pieces instead of `body` (it fills the buffer and returns the bytes
  // given; 0 before the end, or a piece it cannot read, fails the request).
  std::function<std::size_t(char* buffer, std::size_t capacity)> bodySource;
  std::size_t bodySize = 0;
  // When set, the response's body goes to it piece by piece instead of
  // HttpResponse::body; returning false ends the transfer with
  // kErrorHttpConnectionError.
  std::function<bool(std::string_view piece)> responseSink;
};

struct HttpResponse {
  long status = 0;  // the HTTP status code
  std::string body;
};

// ---------------------------------------------------------------------------
// Functions

// Sends the request and waits for the whole response. kErrorSuccess when a
// response came (of any status), else one of the error numbers above.
long SendHttpRequest(const HttpRequest& request, HttpResponse& response);

// A form value for application/x-www-form-urlencoded: letters, digits and
// "-._~" stay, a blank becomes "+", every other byte "%XX".
std::string FormEncode(std::string_view value);

// Fault switches (tests): each counter makes that many of the next calls fail.
struct HttpFaults {
  std::atomic<int> send{0};  // SendHttpRequest: kErrorHttpCannotConnect
  void Clear() { send = 0; }
};
HttpFaults& HttpFaultSwitches();

}  // namespace platform
