// The public key of the packaged configuration.
#include <cstddef>
#include <cstdint>

#include "minisign_fuzz.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = desktop::update::parse_public_key(fuzz::minisign_text(data, size));
  if (key) (void)desktop::update::key_id_text(key->id);
  return 0;
}
