/*
 * Reads the packaged JSON configuration into a PackagedConfig, stopping at the first member that
 * is missing or malformed. string_at and strings_at fetch typed members and build errors from the
 * path prefix they are given. The permissions must be read before the grant, because the grant
 * names them by identifier and is resolved here into one flat set of commands. Callers get either
 * a complete record or an error, never a half-filled one.
 */
#include "config/packaged_config.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

namespace desktop {
namespace {

using nlohmann::json;

// Errors name the offending member with its path, e.g. "updater.pubkey: must be a string".
vcam::Expected<std::string> string_at(const json& obj, const std::string& key,
                                      const std::string& where) {
  // `where` is the path prefix with its trailing dot, or empty at the top level, and is joined
  // directly to the key.
  auto it = obj.find(key);
  if (it == obj.end()) return vcam::fail(where + key + ": missing");
  if (!it->is_string()) return vcam::fail(where + key + ": must be a string");
  return it->get<std::string>();
}

vcam::Expected<std::vector<std::string>> strings_at(const json& obj, const std::string& key,
                                                    const std::string& where,
                                                    bool required = true) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return vcam::fail(where + key + ": missing");
    // An absent optional list reads the same as an empty one. A member that is present but has the
    // wrong type is still an error.
    return std::vector<std::string>{};
  }
  if (!it->is_array()) return vcam::fail(where + key + ": must be a list of strings");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return vcam::fail(where + key + ": must be a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// regex_match must consume the whole text, so nothing may precede or follow the version.
// "1.2.3-rc.1+5" passes, while "1.02.3" fails because a number may not begin with a zero. The
// static pattern is compiled once, on the first call.
bool is_semantic_version(std::string_view text) {
  static const std::regex SEMVER(
      R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?)");
  return std::regex_match(text.begin(), text.end(), SEMVER);
}

vcam::Expected<PackagedConfig> read_packaged_config(std::string_view text) {
  // The final false turns off exceptions: malformed text comes back as a discarded value, which
  // the next line turns into an ordinary error.
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return vcam::fail("not a JSON object");

  PackagedConfig c;
  struct Field {
    const char* key;
    std::string* into;
  };
  // Each pair binds a key to the member it fills, so a further required string needs only another
  // entry here. The order decides which error is reported when several are missing.
  for (auto [key, into] :
       {Field{"productName", &c.product_name}, Field{"version", &c.version},
        Field{"identifier", &c.identifier}, Field{"mainBinaryName", &c.main_binary_name},
        Field{"cameraExtension", &c.camera_extension},
        Field{"minimumSystemVersion", &c.minimum_system_version},
        Field{"frontendDist", &c.frontend_dist}}) {
    auto value = string_at(root, key, "");
    // The error is wrapped again because this function's expected type differs from the helper's.
    if (!value) return std::unexpected(value.error());
    *into = std::move(*value);
  }
  if (!is_semantic_version(c.version)) {
    return vcam::fail("version: \"" + c.version + "\" is not a semantic version");
  }
  auto icons = strings_at(root, "icons", "");
  if (!icons) return std::unexpected(icons.error());
  c.icons = std::move(*icons);

  auto updater = root.find("updater");
  if (updater == root.end() || !updater->is_object()) return vcam::fail("updater: missing");
  auto endpoints = strings_at(*updater, "endpoints", "updater.");
  if (!endpoints) return std::unexpected(endpoints.error());
  // strings_at accepts an empty list, so the need for at least one endpoint is enforced
  // separately.
  if (endpoints->empty()) return vcam::fail("updater.endpoints: empty");
  c.updater.endpoints = std::move(*endpoints);
  auto pubkey = string_at(*updater, "pubkey", "updater.");
  if (!pubkey) return std::unexpected(pubkey.error());
  c.updater.pubkey = std::move(*pubkey);
  // This section is optional, but once it is present as an object its installMode is required.
  if (auto windows = updater->find("windows"); windows != updater->end() && windows->is_object()) {
    auto mode = string_at(*windows, "installMode", "updater.windows.");
    if (!mode) return std::unexpected(mode.error());
    c.updater.windows_install_mode = std::move(*mode);
  }

  auto permissions = root.find("permissions");
  if (permissions == root.end() || !permissions->is_array())
    return vcam::fail("permissions: missing");
  for (const auto& p : *permissions) {
    if (!p.is_object()) return vcam::fail("permissions: every entry must be an object");
    Permission permission;
    auto id = string_at(p, "identifier", "permissions.");
    // Both lists may be left out, so a permission can consist of allowances alone or denials
    // alone.
    auto allow = strings_at(p, "allow", "permissions.", false);
    auto deny = strings_at(p, "deny", "permissions.", false);
    if (!id) return std::unexpected(id.error());
    if (!allow) return std::unexpected(allow.error());
    if (!deny) return std::unexpected(deny.error());
    c.permissions.push_back({std::move(*id), std::move(*allow), std::move(*deny)});
  }

  auto grant = root.find("grant");
  if (grant == root.end() || !grant->is_object()) return vcam::fail("grant: missing");
  auto windows = strings_at(*grant, "windows", "grant.");
  auto origins = strings_at(*grant, "origins", "grant.");
  auto granted = strings_at(*grant, "permissions", "grant.");
  if (!windows) return std::unexpected(windows.error());
  if (!origins) return std::unexpected(origins.error());
  if (!granted) return std::unexpected(granted.error());
  c.grant.windows = std::move(*windows);
  // When the member is absent, local_origin keeps its default of false, so local pages gain access
  // only by an explicit true.
  if (auto local = grant->find("localOrigin"); local != grant->end()) {
    if (!local->is_boolean()) return vcam::fail("grant.localOrigin: must be true or false");
    c.grant.local_origin = local->get<bool>();
  }
  for (const auto& origin : *origins) {
    auto pattern = OriginPattern::parse(origin);
    // One malformed pattern fails the whole configuration instead of being dropped from the grant.
    if (!pattern) return vcam::fail("grant.origins: " + pattern.error().message);
    c.grant.origins.push_back(std::move(*pattern));
  }
  // Denials are collected across all granted permissions and subtracted only after the loop, so a
  // denial wins whatever the order. If one permission allows x and y and another denies y, the
  // grant ends with x alone, even when the denial is listed first.
  std::set<std::string, std::less<>> denied;
  for (const auto& name : *granted) {
    // If two permissions share an identifier, the first one defined is used.
    auto it = std::ranges::find(c.permissions, name, &Permission::identifier);
    if (it == c.permissions.end()) {
      return vcam::fail("grant.permissions: \"" + name + "\" is not defined");
    }
    c.grant.commands.insert(it->allow.begin(), it->allow.end());
    denied.insert(it->deny.begin(), it->deny.end());
  }
  // Erasing a name that was never allowed does nothing, so a denial needs no matching allowance.
  for (const auto& name : denied) c.grant.commands.erase(name);
  return c;
}

}  // namespace desktop
