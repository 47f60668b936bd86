/*
 * Mints a signed token in three steps: the claims are written as JSON, header and claims are
 * base64url-encoded and joined by a dot, and an HMAC-SHA256 over exactly that text is appended as
 * the third part.
 */
#include "livekit/token.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace lk {
namespace {

std::string base64url(const std::string& bytes) {
  // The length includes the terminating NUL, which is where the string built below ends.
  std::vector<char> out(
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(out.data());
}

}  // namespace

std::string mint_token(const TokenRequest& request) {
  // A repeated call returns 1, not an error, so each mint may run this.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::ordered_json claims;
  claims["iss"] = request.api_key;
  claims["sub"] = request.identity;
  // Starting a minute back tolerates a server clock slightly behind; with the default six hours,
  // exp is now + 21600.
  claims["nbf"] = now - 60;
  claims["exp"] = now + request.valid_for.count();
  claims["video"] = {{"roomJoin", true},
                     {"room", request.room},
                     {"canPublish", request.can_publish},
                     {"canSubscribe", request.can_subscribe},
                     {"canPublishData", request.can_publish}};
  if (request.room_admin) claims["video"]["roomAdmin"] = true;
  if (request.metadata) claims["metadata"] = *request.metadata;

  const std::string signing_input =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  // The init, update, final form accepts a secret of any length, whereas the one-shot function
  // expects a fixed-size key.
  crypto_auth_hmacsha256_init(&state,
                              reinterpret_cast<const unsigned char*>(request.api_secret.data()),
                              request.api_secret.size());
  crypto_auth_hmacsha256_update(
      &state, reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return signing_input + "." + base64url(std::string(reinterpret_cast<char*>(mac), sizeof mac));
}

}  // namespace lk
