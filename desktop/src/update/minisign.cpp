/*
 * Decides whether an archive digest was signed by the configured key. parse_public_key and
 * parse_signature each undo two layers of base64, the whole file and then its binary lines, and
 * check only the shape. Hasher turns the archive bytes into the digest, and verify brings key,
 * signature and digest together, returning the comment's tokens only when both signatures hold. No
 * step throws for bad input: each returns a Refused with a reason and a detail for the log.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace desktop::update {
namespace {

// The space at the end is part of each prefix. The length of TRUSTED also decides where
// parse_signature cuts the comment, and every byte from there on is covered by the second
// signature.
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

Refused refuse(Refusal reason, std::string detail) {
  return {reason, std::move(detail)};
}

void init_sodium() {
  // A function-local static runs once, even with several threads. sodium_init returns 1 when the
  // library was set up before, which counts as ready too.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// Strict base64: the standard alphabet, padding required, no white space or anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  init_sodium();
  // Three bytes for each full group of four characters, plus three so that an incomplete group
  // cannot overrun the buffer: 8 characters get room for 9 bytes and decode to at most 6.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // The first null means no characters are skipped. The last one means no end position is wanted,
  // in which case libsodium fails unless the whole text was consumed.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The text's lines, each cut at its first CR or LF (as minisign reads them).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so the decoded buffer has to outlive them. A final line end
  // adds no line: "a\nb\n" gives two, but "a\nb\n\n" gives a third, empty one, and a file with
  // such an extra blank line fails the callers' line counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (const auto cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string_view reason_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::MalformedKey:
      return "MalformedKey";
    case Refusal::MalformedSignature:
      return "MalformedSignature";
    case Refusal::UnsupportedAlgorithm:
      return "UnsupportedAlgorithm";
    case Refusal::KeyIdMismatch:
      return "KeyIdMismatch";
    case Refusal::SignatureInvalid:
      return "SignatureInvalid";
    case Refusal::CommentSignatureInvalid:
      return "CommentSignatureInvalid";
    case Refusal::MalformedComment:
      return "MalformedComment";
    case Refusal::VersionMismatch:
      return "VersionMismatch";
    case Refusal::FileMismatch:
      return "FileMismatch";
    case Refusal::NotNewer:
      return "NotNewer";
  }
  // Reached only by a value outside the enum. With no default case above, compilers can warn when
  // a new reason lacks its name.
  return "Unknown";
}

std::string Refused::message() const {
  return std::string(reason_name(reason)) + ": " + detail;
}

std::string key_id_text(const KeyId& id) {
  // Sixteen digits and the terminator. The bytes are printed last to first, so 01 02 03 04 05 06
  // 07 08 reads "0807060504030201"; each terminator is overwritten by the next pair.
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
  return text;
}

Verdict<PublicKey> parse_public_key(std::string_view config_base64) {
  auto file = decode_base64(config_base64);
  if (!file) return std::unexpected(refuse(Refusal::MalformedKey, "the key is not base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED)) {
    return std::unexpected(
        refuse(Refusal::MalformedKey, "the key is not a minisign public key file (two lines)"));
  }
  auto raw = decode_base64(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10 used
  // for the copies. The size must be checked before any byte is read.
  if (!raw || raw->size() != 42) {
    return std::unexpected(refuse(Refusal::MalformedKey, "the key line is not 42 bytes of base64"));
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(refuse(Refusal::MalformedKey, "the key is not an Ed25519 key"));
  }
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Verdict<Signature> parse_signature(std::string_view manifest_base64) {
  auto file = decode_base64(manifest_base64);
  if (!file) return std::unexpected(refuse(Refusal::MalformedSignature, "not base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) {
    return std::unexpected(
        refuse(Refusal::MalformedSignature, "not a minisign signature file (four lines)"));
  }
  auto sig = decode_base64(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The algorithm is copied without
  // being judged here; verify refuses the wrong one under a reason of its own.
  if (!sig || sig->size() != 74) {
    return std::unexpected(
        refuse(Refusal::MalformedSignature, "the signature line is not 74 bytes of base64"));
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(refuse(Refusal::MalformedSignature,
                                  "the comment signature line is not 64 bytes of base64"));
  }
  Signature s;
  std::memcpy(s.algorithm.data(), sig->data(), 2);
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// Defined here so that the header does not need sodium.h.
struct Hasher::State {
  crypto_generichash_state state;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  init_sodium();
  // 64 bytes: the default digest size is 32, which is another digest altogether.
  crypto_generichash_init(&state_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Has to stand where State is complete, because unique_ptr deletes it here.
Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_->state, bytes.data(), bytes.size());
}

// Ends the hash: call it once, with no update after it. The digest's 64 bytes must equal the
// length given to crypto_generichash_init.
Digest Hasher::finish() {
  Digest digest;
  crypto_generichash_final(&state_->state, digest.data(), digest.size());
  return digest;
}

Verdict<std::map<std::string, std::string>> verify(const Signature& signature, const PublicKey& key,
                                                   const Digest& digest) {
  init_sodium();
  // The case of the second letter matters: the key line carries "Ed", but a signature must carry
  // "ED", the prehashed kind. "Ed" on a signature is the legacy kind and gets its own message.
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') {
    const bool legacy = signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd';
    return std::unexpected(refuse(Refusal::UnsupportedAlgorithm,
                                  legacy ? "legacy (not prehashed) signatures are not accepted"
                                         : "unknown signature algorithm"));
  }
  // The id proves nothing by itself. Comparing it first names both keys in the log, where a wrong
  // key would otherwise show up only as a failed signature.
  if (signature.key_id != key.id) {
    return std::unexpected(
        refuse(Refusal::KeyIdMismatch, "signed with key " + key_id_text(signature.key_id) +
                                           ", but the configured key is " + key_id_text(key.id)));
  }
  // The signed message is the 64-byte digest itself, not the archive, so the result is worth only
  // as much as the caller's digest.
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(
        refuse(Refusal::SignatureInvalid, "the archive does not match its signature"));
  }
  // The second signature covers the 64 signature bytes followed by the comment without its prefix;
  // a 20-byte comment makes an 84-byte message. This ties the comment to this signature, so one
  // taken from another release does not verify.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(refuse(Refusal::CommentSignatureInvalid,
                                  "the trusted comment does not match its signature"));
  }
  std::map<std::string, std::string> tokens;
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(" \t");
    const auto token = rest.substr(0, end);
    // Neighbouring separators give empty tokens, which are passed over. An empty comment ends with
    // an empty map, so callers must check for the keys they need.
    if (!token.empty()) {
      // Only the first colon splits: "a:b:c" gives key "a" and value "b:c". "a:" is accepted with
      // an empty value, ":a" is refused.
      const auto colon = token.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return std::unexpected(
            refuse(Refusal::MalformedComment,
                   "trusted comment token \"" + std::string(token) + "\" is not key:value"));
      }
      // emplace leaves an existing key alone and reports it, so a repeated key is refused and
      // neither value silently wins.
      if (!tokens.emplace(std::string(token.substr(0, colon)), std::string(token.substr(colon + 1)))
               .second) {
        return std::unexpected(
            refuse(Refusal::MalformedComment,
                   "trusted comment names \"" + std::string(token.substr(0, colon)) + "\" twice"));
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return tokens;
}

}  // namespace desktop::update
