// The minisign parsers take base64 of a whole file. A fuzzed input is taken as the file itself
// (encoded here, so that mutations reach the lines inside) when its first byte is even, and as the
// base64 text when it is odd.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

inline std::string minisign_text(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  if (data[0] % 2 != 0) return std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string encoded(sodium_base64_encoded_len(size - 1, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), data + 1, size - 1,
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.pop_back();  // the terminating NUL
  return encoded;
}

}  // namespace fuzz
