// The update component: asks the release endpoint, and downloads, verifies and installs a newer
// signed release. Blocking calls, meant for a thread that may block; no UI.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/minisign.hpp"
#include "update/release.hpp"
#include "update/semver.hpp"
#include "update/transport.hpp"
#include "vcam/expected.hpp"

namespace desktop::update {

struct UpdaterSettings {
  std::string endpoint;    // the release description's https address
  std::string public_key;  // base64 of the minisign public-key file
  std::filesystem::path install_folder;
  SemVer running;
  std::string ca_file = {};  // empty: the system's authorities
  // The largest archive downloaded: the release archive is a few tens of MiB, and bundling its own
  // Qt would take it past 100 MiB; a server offering more is cut off there.
  std::size_t max_archive_bytes = std::size_t{256} << 20;
  std::chrono::seconds archive_timeout{1800};
  std::chrono::seconds stall_limit{20};  // no progress for this long cuts a transfer
};

struct Offer {
  Release release;
  SemVer current;
  [[nodiscard]] std::string new_version() const { return release.version.to_string(); }
  [[nodiscard]] std::string current_version() const { return current.to_string(); }
};

class Updater {
 public:
  // Fails when the configured key cannot be used: the updater is then off.
  static vcam::Expected<Updater> create(UpdaterSettings settings);

  // Fetches and reads the release description; an offer when its version is newer than ours.
  // `stop` cuts the transfer (as it does the download below).
  [[nodiscard]] vcam::Expected<std::optional<Offer>> check(
      const vcam::rt::CancelToken& stop = {}) const;

  // Downloads the archive into a private staging folder beside the installed bundle, verifies it
  // (signature, signed version and file name), unpacks the verified bytes, checks the bundle and
  // swaps it in. The previous bundle stays at `previous_bundle()` until `confirm` or `roll_back`.
  // On any failure nothing is replaced.
  [[nodiscard]] vcam::Expected<> download_and_install(const Offer& offer,
                                                      const vcam::rt::CancelToken& stop = {}) const;

  [[nodiscard]] std::filesystem::path installed_bundle() const;
  [[nodiscard]] std::filesystem::path previous_bundle() const;

 private:
  Updater(UpdaterSettings settings, PublicKey key) : settings_(std::move(settings)), key_(key) {}
  UpdaterSettings settings_;
  PublicKey key_;
};

}  // namespace desktop::update
