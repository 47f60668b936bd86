/*
 * Takes an update from the release description to the swapped bundle. `check` turns the
 * description into an offer, `download` turns the offer into a verified and unpacked bundle that
 * owns its staging folder, and `install` records the version and swaps that bundle in. Nothing is
 * unpacked before the signature and the signed comment have passed, and a release that fails
 * either is recorded as refused. The methods are const and keep no progress in the object: what
 * passes between the steps is in their results and in the install folder.
 */
#include "update/updater.hpp"

#include <unistd.h>

#include "install/system.hpp"
#include "update/installer.hpp"
#include "update/update_record.hpp"

namespace desktop::update {
namespace fs = std::filesystem;

vcam::Expected<Updater> Updater::create(UpdaterSettings settings) {
  auto key = parse_public_key(settings.public_key);
  if (!key) return vcam::fail("the update public key cannot be used: " + key.error().message());
  return Updater(std::move(settings), *key);
}

vcam::Expected<std::optional<Offer>> Updater::check(const vcam::rt::CancelToken& stop) const {
  TransferLimits limits{MAX_DESCRIPTION_BYTES, std::chrono::seconds(60), settings_.stall_limit};
  limits.ca_file = settings_.ca_file;
  limits.stop = stop;
  auto text = fetch_text(settings_.endpoint, limits);
  if (!text) return std::unexpected(text.error());
  auto release = parse_release(*text);
  if (!release) return std::unexpected(release.error());
  // An empty offer is a success, apart from a failed check. Running 1.0.2 and offered 1.0.2
  // compares as 0, so there is no offer; an older version gives none either.
  if (compare(release->version, settings_.running) <= 0) return std::optional<Offer>();
  return std::optional<Offer>(Offer{std::move(*release), settings_.running});
}

fs::path Updater::installed_bundle() const {
  return settings_.install_folder / install::BUNDLE_NAME;
}

fs::path Updater::previous_bundle() const {
  return install::previous_bundle_in(settings_.install_folder);
}

vcam::Expected<> Updater::download_and_install(const Offer& offer,
                                               const vcam::rt::CancelToken& stop) const {
  auto prepared = download(offer, stop);
  if (!prepared) return std::unexpected(prepared.error());
  return install(std::move(*prepared));
}

vcam::Expected<PreparedUpdate> Updater::download(const Offer& offer,
                                                 const vcam::rt::CancelToken& stop) const {
  // The signature is read before anything is downloaded: a malformed one costs no transfer.
  auto signature = parse_signature(offer.release.signature);
  if (!signature) return vcam::fail(signature.error().message());

  auto staging = Staging::create(settings_.install_folder);
  if (!staging) return std::unexpected(staging.error());
  auto fd = staging->create_archive();
  if (!fd) return std::unexpected(fd.error());
  TransferLimits limits{settings_.max_archive_bytes, settings_.archive_timeout,
                        settings_.stall_limit};
  limits.ca_file = settings_.ca_file;
  limits.stop = stop;
  // Kept outside the callback, so that a failed write can be told from a failed transfer
  // afterwards.
  bool write_failed = false;
  auto downloaded = fetch(offer.release.url, limits, [&](std::span<const char> piece) {
    std::size_t done = 0;
    // `write` may take less than it is given: of 16384 bytes it may take 10000, and the next round
    // passes the other 6384. An interrupted call is simply repeated.
    while (done < piece.size()) {
      const ssize_t n = write(*fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  const bool synced = fsync(*fd) == 0;
  close(*fd);
  // Looked at before the transfer's own result, so that a disk failure is reported as one and not
  // as a broken download.
  if (write_failed || !synced) return vcam::fail(std::string(INSTALL_FAILED) + ": staging is full");
  if (!downloaded) return std::unexpected(downloaded.error());

  // From here on the bytes are read from one descriptor: hashed, then (once verified) unpacked.
  auto digest = staging->hash_archive();
  if (!digest) return std::unexpected(digest.error());
  auto comment = verify(*signature, key_, *digest);
  if (!comment) {
    record_refused_release(settings_.install_folder, offer.release);
    return vcam::fail(comment.error().message());
  }
  // A valid signature is not enough: a genuine archive of another release has one too. The signed
  // comment must also fit the offered release and the running version.
  if (auto allowed = check_signed_release(*comment, offer.release, settings_.running); !allowed) {
    record_refused_release(settings_.install_folder, offer.release);
    return vcam::fail(allowed.error().message());
  }
  // A release of this version that verifies: a refusal of another description of it is moot.
  clear_refused_version(settings_.install_folder, offer.release.version);
  auto unpacked = staging->extract();
  if (!unpacked) return std::unexpected(unpacked.error());
  auto bundle = check_bundle(*unpacked, offer.release.version);
  if (!bundle) return std::unexpected(bundle.error());
  // The staging folder moves into the result; left here, it would go at the return and take the
  // unpacked bundle with it.
  return PreparedUpdate(std::move(*staging), std::move(*bundle), offer.release.version);
}

// Takes the update by value, so its staging folder goes when this returns, whether or not the swap
// worked.
vcam::Expected<> Updater::install(PreparedUpdate update) const {
  std::error_code error;
  fs::remove_all(previous_bundle(), error);
  // Recorded first: a start after an interruption knows what was being swapped in.
  if (auto recorded = write_update_state(settings_.install_folder, update.version_); !recorded) {
    return recorded;
  }
  auto swapped = swap_in(update.bundle_, installed_bundle(), previous_bundle());
  // Without a swap the record must go, or the next start would settle an update that did not
  // happen.
  if (!swapped) fs::remove(settings_.install_folder / STATE_FILE, error);
  return swapped;
}

}  // namespace desktop::update
