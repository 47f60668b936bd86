// Release signatures in minisign's format, verified as a pure function over bytes.
//
// The configured public key is base64 of the whole two-line key file; the release description's
// signature is base64 of the whole four-line signature file. Only prehashed ("ED") signatures are
// accepted: Ed25519 over the BLAKE2b-512 digest of the file, then Ed25519 over that signature
// followed by the trusted comment. The trusted comment is read only after both have verified.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vcam/expected.hpp"

namespace desktop::update {

// Why a key, a signature or a release was refused; `reason_name` gives the code logged with it.
enum class Refusal {
  MalformedKey,
  MalformedSignature,
  UnsupportedAlgorithm,
  KeyIdMismatch,
  SignatureInvalid,
  CommentSignatureInvalid,
  MalformedComment,
  VersionMismatch,
  FileMismatch,
  NotNewer,
};
[[nodiscard]] std::string_view reason_name(Refusal refusal);

struct Refused {
  Refusal reason;
  std::string detail;
  [[nodiscard]] std::string message() const;  // "{ReasonName}: {detail}"
};

template <class T = void>
using Verdict = std::expected<T, Refused>;

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;  // BLAKE2b-512

// The key id in minisign's display form (the 8 bytes as a little-endian number, 16 hex digits).
[[nodiscard]] std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId id;
  std::array<std::uint8_t, 32> key;
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm;
  KeyId key_id;
  std::array<std::uint8_t, 64> signature;
  std::string trusted_comment;  // the text after "trusted comment: ", unverified until `verify`
  std::array<std::uint8_t, 64> global_signature;
};

// Base64 (standard alphabet, padded, nothing else) of the key file: "untrusted comment: …" and
// base64 of "Ed" ‖ key id ‖ 32-byte key. A bare second line is refused.
[[nodiscard]] Verdict<PublicKey> parse_public_key(std::string_view config_base64);

// Base64 of the signature file: four lines with exact prefixes, line 2 of 74 bytes, line 4 of 64.
// A line may end in CR LF, and the last one may lack its line end.
[[nodiscard]] Verdict<Signature> parse_signature(std::string_view manifest_base64);

// BLAKE2b-512, fed in pieces.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Steps in order: algorithm "ED", key id, file signature over `digest`, signature of the trusted
// comment. Returns the trusted comment's `key:value` tokens (split on spaces and tabs; a token
// without ":" or a repeated key is refused).
[[nodiscard]] Verdict<std::map<std::string, std::string>> verify(const Signature& signature,
                                                                 const PublicKey& key,
                                                                 const Digest& digest);

}  // namespace desktop::update
