// An Info.plist as a downloaded release or a copied bundle carries it, and the version read from
// it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "install/bundle_version.hpp"
#include "install/system.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::install;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto version = plist_version(text)) {
    if (!is_valid_utf8(*version)) __builtin_trap();
    (void)parse_bundle_version(*version);
  }
  return 0;
}
