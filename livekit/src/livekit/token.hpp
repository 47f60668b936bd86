// Access tokens for a LiveKit server: HS256 JSON Web Tokens signed with the server's API secret.
// For development servers, tests and the persona simulator; the shipped app receives its token from
// the web front end and never mints one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace lk {

struct TokenRequest {
  std::string api_key;
  std::string api_secret;
  std::string identity;
  std::string room;
  bool can_publish = false;
  bool can_subscribe = true;
  std::optional<std::string> metadata;  // the participant's metadata (a string, often JSON)
  std::chrono::seconds valid_for{std::chrono::hours(6)};
  bool room_admin = false;  // may manage the room through the server's API (tests, tools)
};

[[nodiscard]] std::string mint_token(const TokenRequest& request);

}  // namespace lk
