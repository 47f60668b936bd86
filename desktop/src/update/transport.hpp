// HTTPS for the updater: the release description and the archive, and nothing but HTTPS.
//
// Every address, and every redirect, must be https; the peer's certificate and host name are
// verified (against the system's authorities, or `ca_file` when set). A body larger than its cap,
// a transfer slower than `min_bytes_per_second` for `stall_limit`, or one longer than `timeout` is
// cut, and so is one whose `stop` token fires (within about a second). A failure is a value whose
// text starts with its reason code.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "vcam/expected.hpp"
#include "vcam/runtime/cancel.hpp"

namespace desktop::update {

struct TransferLimits {
  std::size_t max_bytes;
  std::chrono::seconds timeout{120};
  std::chrono::seconds stall_limit{20};
  long min_bytes_per_second = 1;
  std::string ca_file;  // empty: the system's authorities
  vcam::rt::CancelToken stop = {};
};

// Reason codes at the start of a failure's text.
inline constexpr char INSECURE_TRANSPORT[] = "InsecureTransport";
inline constexpr char TLS_ERROR[] = "TlsError";
inline constexpr char TOO_LARGE[] = "TooLarge";
inline constexpr char TIMEOUT[] = "Timeout";
inline constexpr char DOWNLOAD_INCOMPLETE[] = "DownloadIncomplete";
inline constexpr char HTTP_STATUS[] = "HttpStatus";
inline constexpr char NETWORK[] = "Network";
inline constexpr char STOPPED[] = "Stopped";

// Fetches `url` and hands its body to `sink` piece by piece (the sink may refuse by returning
// false, which cuts the transfer). Blocks the calling thread.
[[nodiscard]] vcam::Expected<> fetch(const std::string& url, const TransferLimits& limits,
                                     const std::function<bool(std::span<const char>)>& sink);

// Fetches `url` into memory.
[[nodiscard]] vcam::Expected<std::string> fetch_text(const std::string& url,
                                                     const TransferLimits& limits);

}  // namespace desktop::update
