/*
 * Downloads over HTTPS with libcurl, streaming the body to a caller's sink while enforcing size,
 * time and cancellation limits. fetch sets up one handle per call and blocks in curl_easy_perform,
 * during which libcurl calls on_body and on_progress with a shared Transfer. Those callbacks can
 * only cut the transfer, so on_body leaves its reason in the Transfer, and fetch reads that before
 * it maps libcurl's result to a reason code. fetch_text is the same path with a string as the
 * sink.
 */
#include "update/transport.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>

namespace desktop::update {
namespace {

// Lives on fetch's stack for one transfer. The sink and stop token are borrowed from the caller,
// which is sound because fetch does not return before the transfer ends.
struct Transfer {
  const std::function<bool(std::span<const char>)>* sink;
  std::size_t max_bytes;
  const vcam::rt::CancelToken* stop;
  std::size_t received = 0;
  bool too_large = false;
  bool refused = false;
};

// libcurl takes a return value other than the number of bytes offered as a write error. That error
// looks the same for both causes, so a flag is set before each 0.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Counts the bytes that actually arrive, which covers responses that announce no length. A body
  // of exactly `max_bytes` passes, and the piece that would cross the cap does not reach the sink.
  if (transfer->received + bytes > transfer->max_bytes) {
    transfer->too_large = true;
    return 0;  // cuts the transfer
  }
  transfer->received += bytes;
  if (!(*transfer->sink)({data, bytes})) {
    transfer->refused = true;
    return 0;
  }
  return bytes;
}

// Called by the library about once a second, waiting or not: a nonzero answer cuts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop->cancelled() ? 1 : 0;
}

bool is_https(const std::string& url) {
  return url.size() > 8 &&
         (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
}

// The system's certificate authorities. The bundle carries a libcurl built on Debian, which looks
// where Debian keeps them; other distributions keep the same file elsewhere.
const char* system_authorities() {
  // The search runs once, on first use, and its answer is kept for the life of the process. A null
  // result makes fetch leave libcurl's built-in location in place.
  static const char* const found = [] {
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch
                             "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
                             "/etc/ssl/ca-bundle.pem",              // openSUSE
                             "/etc/ssl/cert.pem"}) {                // Alpine, Void
      if (access(path, R_OK) == 0) return path;
    }
    return static_cast<const char*>(nullptr);
  }();
  return found;
}

vcam::Error failure(const char* code, const std::string& text) {
  return vcam::Error{std::string(code) + ": " + text};
}

}  // namespace

vcam::Expected<> fetch(const std::string& url, const TransferLimits& limits,
                       const std::function<bool(std::span<const char>)>& sink) {
  if (!is_https(url)) {
    return std::unexpected(failure(INSECURE_TRANSPORT, "only https addresses are used: " + url));
  }
  // A function-local static makes the global set-up run once even when several threads fetch at
  // the same time. A failure is remembered too, so later calls fail without trying again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return std::unexpected(failure(NETWORK, "the HTTP library did not start"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(failure(NETWORK, "the HTTP library did not start"));
  Transfer transfer{&sink, limits.max_bytes, &limits.stop};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The check on `url` sees only the first address; this option holds redirects to https as well.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes the certificate have to match the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());
  } else if (const char* authorities = system_authorities()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, authorities);
  }
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, redirects included, while the low-speed pair below ends one that
  // has stalled long before that.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_limit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // libcurl calls the progress function only when this is 0; without it the stop token would have
  // no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Vantorel Desktop updater");
  // A body the server announced as larger than the cap is refused before it arrives.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));

  const CURLcode result = curl_easy_perform(c);
  const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
  // The callback flags come before the result code, since a transfer cut by on_body would
  // otherwise be reported as a plain network failure.
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(failure(
        TOO_LARGE, "the response is larger than " + std::to_string(limits.max_bytes) + " bytes"));
  }
  if (transfer.refused) return std::unexpected(failure(NETWORK, "the download was refused"));
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    return std::unexpected(failure(STOPPED, "the transfer was stopped"));
  }
  switch (result) {
    case CURLE_OK:
      break;
    // A redirect to an address that is not https ends here.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return std::unexpected(failure(INSECURE_TRANSPORT, detail));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return std::unexpected(failure(TLS_ERROR, detail));
    // Covers the connect limit, the overall limit and the low-speed limit alike.
    case CURLE_OPERATION_TIMEDOUT:
      return std::unexpected(failure(TIMEOUT, detail));
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return std::unexpected(failure(DOWNLOAD_INCOMPLETE, detail));
    default:
      return std::unexpected(failure(NETWORK, detail));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // HTTP errors count as completed transfers for libcurl, so they are caught here. Their body has
  // already gone to the sink by this point, so a caller must discard what it received whenever
  // fetch fails.
  if (status != 200) {
    return std::unexpected(failure(HTTP_STATUS, "the server answered " + std::to_string(status)));
  }
  return {};
}

// On failure the partial body is dropped and only the error is returned. Memory use is bounded by
// `max_bytes`.
vcam::Expected<std::string> fetch_text(const std::string& url, const TransferLimits& limits) {
  std::string body;
  auto fetched = fetch(url, limits, [&body](std::span<const char> piece) {
    body.append(piece.data(), piece.size());
    return true;
  });
  if (!fetched) return std::unexpected(fetched.error());
  return body;
}

}  // namespace desktop::update
