// The release description the update endpoint serves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both parsers read the fuzzer's bytes through one view with no copy; their results are
  // discarded, refusals included.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)desktop::update::parse_release(text);
  (void)desktop::update::is_rfc3339(text);
  return 0;
}
