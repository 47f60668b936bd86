// A release's signature file, then its verification against a fixed key and digest.
#include <cstddef>
#include <cstdint>

#include "minisign_fuzz.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::update;
  auto signature = parse_signature(fuzz::minisign_text(data, size));
  if (!signature) return 0;
  // The signature's own key id, so that the signatures themselves are checked.
  const PublicKey key{signature->key_id, {}};
  const Digest digest{};
  if (verify(*signature, key, digest)) __builtin_trap();  // nobody can sign for the zero key
  return 0;
}
