// Putting a verified release in place: a private staging folder on the install folder's
// filesystem, extraction of the verified archive bytes with hostile entries refused, a check of
// the bundle, and an atomic swap that keeps the previous bundle until the new one has started.
#pragma once

#include <filesystem>
#include <string>

#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "vcam/expected.hpp"

namespace desktop::update {

inline constexpr char EXTRACT_REJECTED[] = "ExtractRejected";
inline constexpr char BUNDLE_INVALID[] = "BundleInvalid";
inline constexpr char INSTALL_FAILED[] = "InstallFailed";

// A folder only this user can enter, beside the installed bundle (so renames stay on one
// filesystem); removed with everything in it when the object goes.
class Staging {
 public:
  static vcam::Expected<Staging> create(const std::filesystem::path& install_folder);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // The archive file, created for writing (never following a link, never reusing a file).
  vcam::Expected<int> create_archive();
  // Hashes the archive from the file itself, and keeps that descriptor for `extract`, so the
  // bytes extracted are the bytes verified.
  vcam::Expected<Digest> hash_archive();
  // Extracts the archive (from the descriptor `hash_archive` read) into `dir()/unpacked`. Only
  // regular files, folders and symbolic links whose target stays inside the bundle; no absolute
  // paths, no "..", no hard links, devices, FIFOs, set-user or set-group bits.
  vcam::Expected<std::filesystem::path> extract();

 private:
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  int archive_fd_ = -1;
};

// Checks an unpacked release: exactly one top-level "Vantorel.app" whose Info.plist says
// `version` and which holds its executable. Returns the bundle's path.
vcam::Expected<std::filesystem::path> check_bundle(const std::filesystem::path& unpacked,
                                                   const SemVer& version);

// Swaps `fresh` into `installed` in one step; `installed` (the running version) ends up at
// `previous`. Nothing is deleted.
vcam::Expected<> swap_in(const std::filesystem::path& fresh, const std::filesystem::path& installed,
                         const std::filesystem::path& previous);

}  // namespace desktop::update
