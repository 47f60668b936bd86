// The update component: asks the release endpoint, and downloads, verifies and installs a newer
// signed release. Blocking calls, meant for a thread that may block; no UI.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/installer.hpp"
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

// A verified release, unpacked and checked, waiting to be swapped in. Its staging folder beside
// the installed bundle goes when it goes (swapped in or not).
class PreparedUpdate {
 public:
  PreparedUpdate(PreparedUpdate&&) noexcept = default;
  [[nodiscard]] const std::filesystem::path& bundle() const { return bundle_; }

 private:
  friend class Updater;
  PreparedUpdate(Staging staging, std::filesystem::path bundle, SemVer version)
      : staging_(std::move(staging)), bundle_(std::move(bundle)), version_(std::move(version)) {}
  Staging staging_;
  std::filesystem::path bundle_;
  SemVer version_;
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
  // (signature, signed version and file name), unpacks the verified bytes and checks the bundle.
  // The installed bundle is not touched: the running version, and whatever it starts by path (its
  // camera daemon, the web engine's helpers), stays as it is until `install`.
  [[nodiscard]] vcam::Expected<PreparedUpdate> download(
      const Offer& offer, const vcam::rt::CancelToken& stop = {}) const;

  // Records the update and swaps the prepared bundle in, just before the restart. The previous
  // bundle stays at `previous_bundle()` until the new version confirms itself or is rolled back.
  // On failure nothing is replaced.
  [[nodiscard]] vcam::Expected<> install(PreparedUpdate update) const;

  // Both, one after the other.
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
