// The configuration the app carries from its build: identity, version, bundle icons, update
// settings, command permissions and the grant. It is read once at start-up, before the application
// object is built; nothing in it changes at run time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/grant.hpp"
#include "vcam/expected.hpp"

namespace desktop {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string windows_install_mode;
};

struct PackagedConfig {
  std::string product_name;
  std::string version;  // semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD]
  std::string identifier;
  std::string main_binary_name;
  std::string camera_extension;
  std::string minimum_system_version;
  std::string frontend_dist;
  std::vector<std::string> icons;
  UpdaterSettings updater;
  std::vector<Permission> permissions;
  Grant grant;
};

// The configuration compiled into this build, as JSON text.
[[nodiscard]] std::string_view packaged_config_text();

// Reads and checks a configuration: every field present with its type, a semantic version, every
// permission the grant names defined, every origin pattern valid. The grant's commands are those
// its permissions allow, less those they deny.
[[nodiscard]] vcam::Expected<PackagedConfig> read_packaged_config(std::string_view json);

[[nodiscard]] bool is_semantic_version(std::string_view text);

}  // namespace desktop
