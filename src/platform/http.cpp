/*
 * Performs one blocking HTTP exchange on a libcurl handle made for that call and turns libcurl's
 * result into the platform's error numbers. During curl_easy_perform the callbacks pull the
 * request body from the caller's source and push the response to a string or the caller's sink.
 * libcurl holds plain pointers to the request, the callback states and the header list, so these
 * must outlive the transfer. Only the one-time initialisation and the fault counters are shared
 * between calls.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/fault_switch.h"

namespace platform {
namespace {

void InitialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

long ErrorOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return kErrorHttpTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return kErrorHttpInvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kErrorHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kErrorHttpCannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return kErrorHttpSecureFailure;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return kErrorHttpConnectionError;
    default: return kErrorHttpInternal;
  }
}

struct SinkTarget {
  const std::function<bool(std::string_view)>* sink;
};

std::size_t Deliver(char* data, std::size_t size, std::size_t count, void* target) {
  const auto& sink = *static_cast<SinkTarget*>(target)->sink;
  // Any count other than the one given makes libcurl end the transfer.
  return sink(std::string_view(data, size * count)) ? size * count : 0;
}

struct SourceState {
  const HttpRequest* request;
  std::size_t left;
};

// Hands libcurl the next piece, never more than the bytes still owed: with bodySize 10 and a
// 4-byte buffer the source is asked for 4, 4 and 2. Returning 0 means the end of the body to
// libcurl, so a source that gives nothing too early must abort instead, which SendHttpRequest
// reports as kErrorHttpConnectionError.
std::size_t Supply(char* buffer, std::size_t size, std::size_t count, void* target) {
  auto& state = *static_cast<SourceState*>(target);
  const std::size_t capacity = std::min(size * count, state.left);
  if (capacity == 0) return 0;
  const std::size_t given = state.request->bodySource(buffer, capacity);
  if (given == 0 || given > capacity) return CURL_READFUNC_ABORT;
  state.left -= given;
  return given;
}

}  // namespace

long SendHttpRequest(const HttpRequest& request, HttpResponse& response) {
  if (TakeFault(HttpFaultSwitches().send)) return kErrorHttpCannotConnect;
  InitialiseOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return kErrorHttpInternal;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Another scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which ErrorOf maps to
  // kErrorHttpInvalidUrl. Redirects are not followed, as CURLOPT_FOLLOWLOCATION stays off; a 302
  // comes back as an ordinary status.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  SourceState source{&request, request.bodySize};
  if (request.bodySource) {
    // An upload of known size read piece by piece; the method stays the caller's.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, Supply);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
  }
  // Replaces only the method word; the body options still decide how the request is sent, so a PUT
  // with a body goes out through the POST machinery.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.bodySource) {
  } else if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets a body contain zero bytes; libcurl would otherwise measure it with
    // strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // With the default time-outs this is max(30000, 60000) = 60000 ms, and the whole request may
  // take 60000 + 30000 + 30000 = 120000 ms, streamed bodies included.
  const auto connect = std::max(request.resolveTimeout, request.connectTimeout);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((connect + request.sendTimeout + request.receiveTimeout).count()));
  // An empty proxy text switches the environment's proxies off.
  if (!request.proxy.empty() || !request.environmentProxy) curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxy.empty() && !request.proxyPassword.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  }
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // The "Expect: 100-continue" pause before a streamed upload is not needed.
  if (request.bodySource) headers = curl_slist_append(headers, "Expect:");
  // Must stay alive until curl_easy_perform returns, because libcurl does not copy the list.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Collected apart from `response`, which therefore stays untouched when the request fails; with
  // a sink it remains empty.
  std::string body;
  SinkTarget sinkTarget{&request.responseSink};
  if (request.responseSink) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Deliver);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sinkTarget);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  }
  const CURLcode code = curl_easy_perform(h);
  // These codes arise when a callback stops the transfer, so they are caught before ErrorOf, whose
  // default would call them internal errors.
  if (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR)
    return kErrorHttpConnectionError;
  if (code != CURLE_OK) return ErrorOf(code);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.body = std::move(body);
  return kErrorSuccess;
}

std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // A plain char may be signed, and a negative value would index outside kHex. Byte 0xC3 gives
    // digits 12 and 3, hence "%C3".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

HttpFaults& HttpFaultSwitches() {
  static HttpFaults faults;
  return faults;
}

}  // namespace platform
