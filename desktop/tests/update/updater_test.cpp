// A release as the release manager publishes it (scripts/sign-release with minisign), offered and
// installed by the update component over loopback HTTPS into a temporary install folder.
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include "https_server.hpp"
#include "support/bundles.hpp"
#include "update/update_record.hpp"

namespace desktop::update {
namespace {

namespace fs = std::filesystem;
using testhttps::HttpsServer;

using testproc::read_file;

// The updater takes the whole public key file as one base64 string; -w0 keeps the output on a
// single line.
std::string base64_of_file(const fs::path& path) {
  return testproc::capture({"base64", "-w0", path.string()});
}

using testbundle::write_bundle;

// The server is a member and so is already running, with its port known, when SetUp() begins. Each
// test has its own server, keys and install folder, and starts with version 1.0.2 installed.
class Publishing : public ::testing::Test {
 public:  // the cases' spoilers reach the fixture
  void SetUp() override {
    dir = testproc::make_temp_dir("vantorel-publish");
    // -W makes a key without a password, so that neither this step nor the signing later stops at
    // a prompt.
    testproc::capture(
        {"minisign", "-G", "-W", "-p", (dir / "pub").string(), "-s", (dir / "key").string()});
    // A second, equally valid pair. Its public half is not given to the updater, so what it signs
    // is well formed but comes from the wrong key.
    testproc::capture({"minisign", "-G", "-W", "-p", (dir / "other.pub").string(), "-s",
                       (dir / "other.key").string()});
    ASSERT_TRUE(fs::exists(dir / "key")) << "minisign made no key";
    install_folder = dir / "Applications";
    write_bundle(install_folder / "Vantorel.app", "1.0.2", "installed");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Packs a bundle of `version` as the release archive, signs it with `key` and writes the
  // description; both served by the test server. Returns the archive's path.
  fs::path publish(const std::string& version, const std::string& key = "key") {
    const auto stage = dir / ("stage-" + version);
    write_bundle(stage / "Vantorel.app", version, "release " + version);
    const auto archive = server.files() / ("Vantorel-" + version + "-linux-x86_64.tar.gz");
    // -C makes Vantorel.app the top entry of the archive, without the path of the stage folder; an
    // archive that holds anything beside the bundle is refused.
    testproc::capture({"tar", "-czf", archive.string(), "-C", stage.string(), "Vantorel.app"});
    // The script and its arguments are passed as $0 and $@, so their paths need no quoting inside
    // the shell line. The shell is there to merge the error output into the captured text, which
    // the next check prints if signing failed.
    const auto out = testproc::capture(
        {"sh", "-c", "\"$0\" \"$@\" 2>&1", SIGN_RELEASE_SCRIPT, archive.string(),
         (dir / key).string(), "https://127.0.0.1:" + std::to_string(server.port()) + "/files"});
    EXPECT_NE(out.find("signed"), std::string::npos) << out;
    return archive;
  }

  // The server's certificate and the release signature are checked against separate keys:
  // `ca_file` is for the connection, `public_key` for the archive. `running` matches the installed
  // bundle and decides what counts as newer.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = server.url("/files/latest.json");
    s.public_key = base64_of_file(dir / "pub");
    s.install_folder = install_folder;
    s.running = *parse_semver("1.0.2");
    s.ca_file = server.ca();
    return s;
  }

  std::string installed_marker() const { return read_file(install_folder / "Vantorel.app/marker"); }
  // Staging folders have varying endings, so they are found by prefix among the direct entries of
  // the install folder.
  bool staging_left() const {
    for (const auto& entry : fs::directory_iterator(install_folder)) {
      if (entry.path().filename().string().starts_with(".vantorel-update-")) return true;
    }
    return false;
  }

  HttpsServer server;
  fs::path dir, install_folder;
};

TEST_F(Publishing, ASignedNewerReleaseIsOfferedAndInstalled) {
  publish("2.0.0");
  auto updater = Updater::create(settings());
  ASSERT_TRUE(updater) << updater.error().message;
  auto offer = updater->check();
  ASSERT_TRUE(offer) << offer.error().message;
  // Two levels: the outer result says whether the check worked, the inner one whether there is
  // something newer.
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->new_version(), "2.0.0");
  EXPECT_EQ((*offer)->current_version(), "1.0.2");
  // Downloaded and verified while a session runs: the running version's bundle stays in place.
  auto prepared = updater->download(**offer);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(installed_marker(), "installed");
  EXPECT_FALSE(fs::exists(install_folder / ".Vantorel.app.update-state"));
  // The unpacked release waits in its staging folder for as long as `prepared` lives, which is why
  // install() is given it by move.
  EXPECT_TRUE(staging_left());
  // Swapped in just before the restart.
  auto installed = updater->install(std::move(*prepared));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed_marker(), "release 2.0.0");
  EXPECT_EQ(read_file(updater->previous_bundle() / "marker"), "installed")
      << "the previous bundle is kept";
  EXPECT_FALSE(staging_left());
  // The record must be on disk before the restart, as the new version recognises its own first
  // start by it.
  EXPECT_EQ(read_file(install_folder / ".Vantorel.app.update-state"), "version=2.0.0\n");
  // The new version's first start confirms the update.
  EXPECT_EQ(settle_update(install_folder, *parse_semver("2.0.0")), "update 2.0.0 confirmed");
  EXPECT_FALSE(fs::exists(updater->previous_bundle()));
  EXPECT_EQ(installed_marker(), "release 2.0.0");
}

TEST_F(Publishing, TheSameVersionIsNoOffer) {
  publish("1.0.2");
  auto updater = Updater::create(settings());
  ASSERT_TRUE(updater);
  auto offer = updater->check();
  // Being up to date is a successful check with an empty offer, not an error.
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_FALSE(offer->has_value());
}

TEST_F(Publishing, NothingIsReplacedWhenTheReleaseCannotBeTrusted) {
  // `spoil` publishes a release and then damages it. `refused` defaults to 2.0.0; nullptr means
  // that nothing may be remembered.
  struct Case {
    const char* name;
    std::function<void(Publishing&)> spoil;
    const char* reason;
    const char* refused = "2.0.0";  // the offered version, remembered as refused
  };
  const Case cases[] = {
      {"archive changed after signing",
       [](Publishing& p) {
         const auto archive = p.publish("2.0.0");
         // Appending changes the archive after its signature was made, while the signature and the
         // description stay as published.
         std::ofstream(archive, std::ios::app) << "appended";
       },
       "SignatureInvalid: "},
      {"signed by another key", [](Publishing& p) { p.publish("2.0.0", "other.key"); },
       "KeyIdMismatch: "},
      {"description claims a newer version than was signed",
       [](Publishing& p) {
         p.publish("2.0.0");
         const auto path = p.server.files() / "latest.json";
         auto text = read_file(path);
         // Seven characters are replaced because the quotes are part of the match. They also keep
         // the edit off the archive's file name, where 2.0.0 stands without quotes.
         text.replace(text.find("\"2.0.0\""), 7, "\"9.9.9\"");
         std::ofstream(path) << text;
       },
       "VersionMismatch: ", "9.9.9"},
      {"archive address over http",
       [](Publishing& p) {
         p.publish("2.0.0");
         const auto path = p.server.files() / "latest.json";
         auto text = read_file(path);
         // Replacing the five characters of "https" with "http" leaves host, port and path as they
         // were. The refusal concerns the transport and not the signature, so no version is
         // remembered.
         text.replace(text.find("https://127.0.0.1"), 5, "http");
         std::ofstream(path) << text;
       },
       "InsecureTransport: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The served folder is emptied so that no archive, signature or description from the case
    // before can be fetched.
    for (const auto& entry : fs::directory_iterator(server.files())) fs::remove(entry.path());
    c.spoil(*this);
    auto updater = Updater::create(settings());
    ASSERT_TRUE(updater);
    auto offer = updater->check();
    // Every spoiled release is still offered: the check reads the description, and the faults come
    // to light in the download.
    ASSERT_TRUE(offer && offer->has_value()) << (offer ? "no offer" : offer.error().message);
    auto installed = updater->download_and_install(**offer);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message.starts_with(c.reason)) << installed.error().message;
    EXPECT_EQ(installed_marker(), "installed");
    EXPECT_FALSE(fs::exists(updater->previous_bundle()));
    EXPECT_FALSE(fs::exists(install_folder / ".Vantorel.app.update-state"));
    EXPECT_FALSE(staging_left());
    // A release refused for its signature is remembered, so it is not downloaded again.
    EXPECT_EQ(refused_version(install_folder),
              c.refused ? std::optional<std::string>(c.refused) : std::nullopt);
    // Cleared so that the next case starts without a record; the last one expects none at all.
    fs::remove(install_folder / REFUSED_FILE);
  }
}

// A lying description (a genuine older archive behind a newer version) is refused and remembered
// as that description, not as the version: the real release of the version is still downloaded,
// and its verified archive clears the record.
TEST_F(Publishing, ARefusalPlantedByALyingDescriptionDoesNotKeepTheRealReleaseAway) {
  publish("1.5.0");
  const auto path = server.files() / "latest.json";
  auto lying = read_file(path);
  // The archive and its signature for 1.5.0 stay genuine; just the version in the description is
  // raised to 2.0.0.
  lying.replace(lying.find("\"1.5.0\""), 7, "\"2.0.0\"");
  std::ofstream(path) << lying;
  auto updater = Updater::create(settings());
  ASSERT_TRUE(updater);
  auto planted = updater->check();
  ASSERT_TRUE(planted && planted->has_value());
  auto refused = updater->download_and_install(**planted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("VersionMismatch: ")) << refused.error().message;
  // The question is asked with the whole release from the description, not with the version
  // number. That is what lets the lie and the real 2.0.0 be told apart below.
  EXPECT_TRUE(was_refused(install_folder, (*planted)->release)) << "downloaded again each pass";

  // Publishing again writes a new description over the altered one, now with the same version
  // number but another archive.
  publish("2.0.0");
  auto real = updater->check();
  ASSERT_TRUE(real && real->has_value());
  EXPECT_FALSE(was_refused(install_folder, (*real)->release)) << "the real release is skipped";
  auto installed = updater->download_and_install(**real);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed_marker(), "release 2.0.0");
  EXPECT_FALSE(fs::exists(install_folder / REFUSED_FILE));
}

TEST_F(Publishing, AnUnusableKeyTurnsTheUpdaterOff) {
  auto s = settings();
  s.public_key = "bm90IGEga2V5";
  // The key is examined when the updater is created, so a bad one is reported before anything is
  // requested from the server.
  auto updater = Updater::create(s);
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error().message,
            "the update public key cannot be used: MalformedKey: the key is not a minisign public "
            "key file (two lines)");
}

}  // namespace
}  // namespace desktop::update
