// Putting a verified release in place: hostile but signed archives are refused without touching
// anything outside staging, wrong bundles are refused, and the swap keeps the previous bundle.
#include "update/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/bundles.hpp"
#include "support/drive.hpp"
#include "support/process.hpp"
#include "update/dev_settings.hpp"
#include "update/finish_update.hpp"
#include "update/update_record.hpp"

namespace desktop::update {
namespace {

namespace fs = std::filesystem;

// Describes one archive member for write_archive. The defaults give an ordinary 0644 file, so a
// table row needs only the fields that differ; the order of the fields matters because rows are
// filled by position.
struct Entry {
  std::string name;
  int type = AE_IFREG;
  std::string content = {};
  std::string link = {};  // symbolic link target, or hard link source
  int mode = 0644;
  // When set, `type` is ignored and `link` names an existing file to share instead of a symbolic
  // target.
  bool hardlink = false;
};

using testbundle::info_plist;

// Parents come before their children, and the program sits at index 4, a position that other tests
// use to change or erase it. The link is relative to Contents/Resources, so "../Info.plist"
// resolves to Contents/Info.plist and stays inside the bundle.
std::vector<Entry> bundle_entries(const std::string& version) {
  return {{"Vantorel.app", AE_IFDIR, "", "", 0755},
          {"Vantorel.app/Contents", AE_IFDIR, "", "", 0755},
          {"Vantorel.app/Contents/Info.plist", AE_IFREG, info_plist(version)},
          {"Vantorel.app/Contents/MacOS", AE_IFDIR, "", "", 0755},
          {"Vantorel.app/Contents/MacOS/vantorel-desktop", AE_IFREG, "#!/bin/sh\n", "", 0755},
          {"Vantorel.app/Contents/Resources", AE_IFDIR, "", "", 0755},
          {"Vantorel.app/Contents/Resources/current", AE_IFLNK, "", "../Info.plist", 0777}};
}

// Returns void because ASSERT_EQ needs it. A failed open leaves only this helper, so the calling
// test carries on. With `gzip` false the result is a plain tar with the same members.
void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, static_cast<unsigned>(e.type));
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    }
    // Sets the permission bits and leaves the file type alone. The set-id bits pass through as
    // well, which is how mode 04755 reaches the archive.
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // The tar header goes out before the data and carries the size, so this has to be known before
    // archive_write_header.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Copies `archive` into a fresh staging folder the way a download would, then unpacks and checks.
vcam::Expected<fs::path> install_from(const fs::path& install_folder, const fs::path& archive,
                                      const SemVer& version, fs::path* staging_dir = nullptr,
                                      const std::function<void(const fs::path&)>& inspect = {}) {
  // The staging folder belongs to this local object and is deleted on return. The path handed back
  // on success therefore names a folder that no longer exists: callers may test the result, but
  // must look at the unpacked files through `inspect`.
  auto staging = Staging::create(install_folder);
  if (!staging) return std::unexpected(staging.error());
  // Set before any later step can fail, so the caller can check that the folder went away whatever
  // the outcome.
  if (staging_dir != nullptr) *staging_dir = staging->dir();
  auto fd = staging->create_archive();
  if (!fd) return std::unexpected(fd.error());
  std::ifstream in(archive, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // EXPECT rather than ASSERT, because this function returns a value. A short write marks the test
  // as failed and the remaining steps still run.
  EXPECT_EQ(write(*fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(*fd);
  // Hashing comes before extract(), the order an update follows. The digest itself is compared
  // with nothing here; only a failure to compute it stops the install.
  if (auto digest = staging->hash_archive(); !digest) return std::unexpected(digest.error());
  auto unpacked = staging->extract();
  if (!unpacked) return std::unexpected(unpacked.error());
  auto bundle = check_bundle(*unpacked, version);
  // Runs only for a bundle that passed check_bundle. A test relying on it must also check that it
  // was called, or its expectations could be skipped unnoticed.
  if (bundle && inspect) inspect(*bundle);  // before the staging folder goes
  return bundle;
}

// Each test gets its own `root`. The install folder is one level down, so that `sentinel` and
// `outside` lie next to it and any write that escapes shows up in tree().
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testproc::make_temp_dir("vantorel-installer");
    install_folder = root / "Applications";
    fs::create_directories(install_folder);
    std::ofstream(root / "sentinel") << "keep";
    fs::create_directories(root / "outside");
  }
  void TearDown() override { fs::remove_all(root); }

  // Everything under `root` except staging folders, as path → content (links as their target).
  std::map<std::string, std::string> tree() const {
    // A sorted map makes two snapshots comparable whatever order the directory is read in.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const auto rel = fs::relative(it->path(), root).string();
      // Matches anywhere in the relative path, so what lies inside a staging folder is skipped
      // along with the folder.
      if (rel.find(".vantorel-update-") != std::string::npos) continue;
      // Must come first: is_regular_file() follows links, so a link to a file would otherwise be
      // recorded as that file's content and a swapped link could go unseen.
      if (it->is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        std::ifstream in(it->path());
        out[rel] = std::string{std::istreambuf_iterator<char>(in), {}};
      } else {
        // Takes whatever is neither a link nor a regular file, so a planted FIFO or device is also
        // listed as "(dir)". It still changes the snapshot, as its path is a new key.
        out[rel] = "(dir)";
      }
    }
    return out;
  }

  fs::path root, install_folder;
};

TEST_F(Installer, UnpacksAndChecksAGoodRelease) {
  write_archive(root / "good.tar.gz", bundle_entries("2.0.0"));
  fs::path staging;
  bool inspected = false;
  auto bundle = install_from(
      install_folder, root / "good.tar.gz", *parse_semver("2.0.0"), &staging,
      [&](const fs::path& unpacked) {
        // Proves the callback ran; without it the two checks below could be left out and the test
        // would still pass.
        inspected = true;
        EXPECT_TRUE(fs::exists(unpacked / "Contents/MacOS/vantorel-desktop"));
        // Compares the stored target text, so a link rewritten to an absolute path would fail even
        // if it led to the same file.
        EXPECT_EQ(fs::read_symlink(unpacked / "Contents/Resources/current"), "../Info.plist");
      });
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_TRUE(inspected);
  EXPECT_FALSE(fs::exists(staging)) << "staging goes with its object";
}

// A release packed with loose modes installs as one nobody else can write to.
TEST_F(Installer, NobodyButTheUserCanWriteToTheInstalledApp) {
  auto entries = bundle_entries("2.0.0");
  for (auto& e : entries) {
    // Opens everything to writing by group and others. Links keep their 0777, as a link's own mode
    // is not what is tested.
    if (e.type != AE_IFLNK) e.mode = e.type == AE_IFDIR ? 0777 : 0666;
  }
  // The loop has just set this to 0666, which has no execute bit, so it is set again to a loose
  // but runnable mode.
  entries[4].mode = 0777;  // the program
  write_archive(root / "loose.tar.gz", entries);
  // Filled inside the callback and compared after it, since the unpacked files are gone by the
  // time install_from returns.
  std::map<std::string, fs::perms> modes;
  auto bundle = install_from(
      install_folder, root / "loose.tar.gz", *parse_semver("2.0.0"), nullptr,
      [&](const fs::path& unpacked) {
        for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
          // status() follows links and would report the target's mode under the link's name. This
          // is why Contents/Resources/current is not in the expected map.
          if (entry.is_symlink()) continue;
          modes[fs::relative(entry.path(), unpacked).string()] = entry.status().permissions();
        }
      });
  ASSERT_TRUE(bundle) << bundle.error().message;
  const auto p = [](unsigned mode) { return static_cast<fs::perms>(mode); };
  // The expected modes are the packed ones without write for group and others (0022): 0777 becomes
  // 0755 and 0666 becomes 0644. Comparing whole maps also catches an entry that is absent or
  // extra.
  EXPECT_EQ(modes, (std::map<std::string, fs::perms>{{"Contents", p(0755)},
                                                     {"Contents/Info.plist", p(0644)},
                                                     {"Contents/MacOS", p(0755)},
                                                     {"Contents/MacOS/vantorel-desktop", p(0755)},
                                                     {"Contents/Resources", p(0755)}}));
}

// A signed archive with hostile entries: paths out of staging, links, devices, FIFOs, set-id bits.
TEST_F(Installer, RefusesHostileEntriesAndTouchesNothingOutsideStaging) {
  // Taken before any archive is written. The archives are placed under `root` too, so each has to
  // be removed before the snapshots are compared.
  const auto before = tree();
  struct Case {
    const char* name;
    std::vector<Entry> extra;
  };
  // Each row adds its entries to a bundle that is otherwise accepted. In the climbing link,
  // "../../.." starts from Vantorel.app: the first step reaches the unpacking folder and the other
  // two leave it. The final `true` in the hard link row selects `hardlink`, making the sentinel
  // its source.
  const Case cases[] = {
      {"dot-dot path", {{"Vantorel.app/../../sentinel", AE_IFREG, "overwritten"}}},
      {"absolute path", {{(root / "sentinel").string(), AE_IFREG, "overwritten"}}},
      {"link to outside, then a file through it",
       {{"Vantorel.app/out", AE_IFLNK, "", (root / "outside").string(), 0777},
        {"Vantorel.app/out/planted", AE_IFREG, "x"}}},
      {"relative link climbing out", {{"Vantorel.app/up", AE_IFLNK, "", "../../..", 0777}}},
      {"hard link to outside",
       {{"Vantorel.app/hard", AE_IFREG, "", (root / "sentinel").string(), 0644, true}}},
      {"device node", {{"Vantorel.app/dev", AE_IFCHR, "", "", 0600}}},
      {"fifo", {{"Vantorel.app/fifo", AE_IFIFO, "", "", 0600}}},
      {"set-user bit", {{"Vantorel.app/Contents/MacOS/helper", AE_IFREG, "x", "", 04755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = bundle_entries("2.0.0");
    // Appended after the good entries, so the refusal has to come from the added ones and not from
    // an incomplete bundle.
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    write_archive(root / "hostile.tar.gz", entries);
    auto bundle = install_from(install_folder, root / "hostile.tar.gz", *parse_semver("2.0.0"));
    // ASSERT, because error() may only be read when there is no value.
    ASSERT_FALSE(bundle);
    // The prefix separates a refused entry from a bundle that unpacked but failed its checks,
    // which says "BundleInvalid: ".
    EXPECT_TRUE(bundle.error().message.starts_with("ExtractRejected: ")) << bundle.error().message;
    fs::remove(root / "hostile.tar.gz");
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(fs::is_empty(install_folder)) << "no staging left behind";
  }
}

// A signed archive that does not hold our bundle.
TEST_F(Installer, RefusesArchivesThatAreNotTheBundle) {
  auto without_executable = bundle_entries("2.0.0");
  // Index 4 is Contents/MacOS/vantorel-desktop in bundle_entries; a change to that order must be
  // carried over here.
  without_executable.erase(without_executable.begin() + 4);
  auto two_tops = bundle_entries("2.0.0");
  two_tops.push_back({"Other.app", AE_IFDIR, "", "", 0755});
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool gzip;
    const char* reason;
  };
  // Each row departs from a good release in one respect. "not gzip" holds a correct bundle in an
  // uncompressed tar, and "empty" is a real gzip tar without members, so each reaches its own
  // message.
  const Case cases[] = {
      {"no executable", without_executable, true, "BundleInvalid: the bundle has no executable"},
      {"another version inside", bundle_entries("1.1.0"), true,
       "BundleInvalid: the bundle says version 1.1.0, not 2.0.0"},
      {"empty", {}, true, "BundleInvalid: the archive is empty"},
      {"not gzip", bundle_entries("2.0.0"), false, "BundleInvalid: not a gzip tar"},
      {"more than the bundle", two_tops, true, "BundleInvalid: the archive does not hold just"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_archive(root / "wrong.tar.gz", c.entries, c.gzip);
    auto bundle = install_from(install_folder, root / "wrong.tar.gz", *parse_semver("2.0.0"));
    ASSERT_FALSE(bundle);
    // Compares only the beginning, so a row may stop before the part of the message that varies.
    EXPECT_TRUE(bundle.error().message.starts_with(c.reason)) << bundle.error().message;
    fs::remove(root / "wrong.tar.gz");
  }
  // Neither gzip nor tar. Only the kind of error is checked here, not which step noticed it.
  std::ofstream(root / "plain.txt") << "not an archive at all";
  auto text = install_from(install_folder, root / "plain.txt", *parse_semver("2.0.0"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message.starts_with("BundleInvalid: ")) << text.error().message;
}

// The file is replaced on disk after it was verified: the verified bytes are extracted.
TEST_F(Installer, ExtractsTheBytesThatWereHashedEvenIfTheFileIsReplaced) {
  write_archive(root / "good.tar.gz", bundle_entries("2.0.0"));
  auto hostile = bundle_entries("2.0.0");
  hostile.push_back({"Vantorel.app/../../sentinel", AE_IFREG, "overwritten"});
  write_archive(root / "hostile.tar.gz", hostile);
  // The steps of install_from are spelled out here because the replacement has to happen between
  // hash_archive() and extract().
  auto staging = Staging::create(install_folder);
  ASSERT_TRUE(staging);
  fs::copy_file(root / "good.tar.gz", staging->dir() / "archive");
  auto digest = staging->hash_archive();
  ASSERT_TRUE(digest);
  // The rename puts a different file under the same name and leaves the bytes of the first one
  // unchanged. Opening the name again in extract() would meet the hostile entry; success below
  // shows that the hashed bytes were used.
  fs::rename(root / "hostile.tar.gz", staging->dir() / "archive");
  auto unpacked = staging->extract();
  ASSERT_TRUE(unpacked) << unpacked.error().message;
  EXPECT_TRUE(check_bundle(*unpacked, *parse_semver("2.0.0")));
  std::ifstream sentinel(root / "sentinel");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(sentinel), {}), "keep");
}

TEST_F(Installer, SwapsInOneStepAndKeepsThePrevious) {
  const auto installed = install_folder / "Vantorel.app";
  fs::create_directories(installed);
  std::ofstream(installed / "which") << "old";
  // In the same folder as the installed bundle, so the swap can be done with renames inside one
  // filesystem.
  const auto fresh = install_folder / ".fresh";
  fs::create_directories(fresh);
  std::ofstream(fresh / "which") << "new";
  const auto previous = install_folder / ".Vantorel.app.previous";
  ASSERT_TRUE(swap_in(fresh, installed, previous));
  std::ifstream now(installed / "which"), before(previous / "which");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), "new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "old");
  // An exchange of the two folders alone would leave the old bundle under this name; it has to
  // move on to `previous`.
  EXPECT_FALSE(fs::exists(fresh));
}

// An interrupted update: the next start of the installed copy settles whatever it left.
// A link that looks like a staging folder is removed, and what it points at keeps its modes.
TEST_F(Installer, SettlingNeverChangesModesThroughALink) {
  fs::create_directories(root / "outside/private");
  // `replace` sets the mode to exactly 0500, so a change made through the link, such as adding
  // owner write, is visible afterwards.
  fs::permissions(root / "outside/private", fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace);
  // The name begins like a staging folder, which makes settle_update treat the link as a leftover.
  fs::create_directory_symlink(root / "outside/private", install_folder / ".vantorel-update-link");
  (void)settle_update(install_folder, *parse_semver("1.0.0"));
  EXPECT_EQ(fs::status(root / "outside/private").permissions(),
            fs::perms::owner_read | fs::perms::owner_exec);
  // symlink_status looks at the link itself. A plain exists() would follow it and also say false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_folder / ".vantorel-update-link")));
  fs::permissions(root / "outside/private", fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(Installer, TheNextStartSettlesAnInterruptedUpdate) {
  const auto installed = install_folder / "Vantorel.app";
  const auto previous = install_folder / ".Vantorel.app.previous";
  const auto state = install_folder / ".Vantorel.app.update-state";
  // settle_update is tested with folders holding one marker file, enough to tell afterwards which
  // bundle ended up where.
  auto bundle = [](const fs::path& at, const char* which) {
    fs::create_directories(at);
    std::ofstream(at / "which") << which;
  };
  auto which = [](const fs::path& at) {
    std::ifstream in(at / "which");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // `leave` builds what the interruption left on disk, and `running` is the version that starts
  // next. Comparing that version with the recorded one decides between confirming the update and
  // dropping the record.
  struct Case {
    const char* name;
    std::function<void()> leave;
    const char* running;
    const char* installed_after;  // which bundle is installed afterwards
    bool previous_after;
    const char* said;  // part of the line it returns
  };
  const Case cases[] = {
      {"killed while downloading",
       [&] {
         bundle(installed, "old");
         fs::create_directories(install_folder / ".vantorel-update-AbC123/unpacked");
       },
       "1.0.2", "old", false, "removed the unfinished download .vantorel-update-AbC123"},
      {"killed between the two renames of the fallback swap",
       [&] {
         // Nothing is installed at this point: the old bundle has been moved aside and the new one
         // has not yet taken its place.
         bundle(previous, "old");
         ASSERT_TRUE(write_update_state(install_folder, *parse_semver("2.0.0")));
       },
       "1.0.2", "old", false, "restored the previous bundle"},
      {"the new version starts after the swap",
       [&] {
         // The running 2.0.0 equals the recorded version, so the update counts as confirmed and
         // the previous bundle is no longer kept.
         bundle(installed, "new");
         bundle(previous, "old");
         ASSERT_TRUE(write_update_state(install_folder, *parse_semver("2.0.0")));
       },
       "2.0.0", "new", false, "update 2.0.0 confirmed"},
      {"the old version starts after the swap was undone",
       [&] {
         // Running 1.0.2 against a record for 2.0.0 confirms nothing. The record goes, but the
         // bundle in `previous` stays.
         bundle(installed, "old");
         bundle(previous, "new");
         ASSERT_TRUE(write_update_state(install_folder, *parse_semver("2.0.0")));
       },
       "1.0.2", "old", true, "update record for 2.0.0 dropped; running 1.0.2"},
      {"recorded, then killed before the swap",
       [&] {
         bundle(installed, "old");
         ASSERT_TRUE(write_update_state(install_folder, *parse_semver("2.0.0")));
       },
       "1.0.2", "old", false, "update record for 2.0.0 dropped"},
      {"nothing left", [&] { bundle(installed, "old"); }, "1.0.2", "old", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, so nothing left by one row can influence the next.
    fs::remove_all(install_folder);
    fs::create_directories(install_folder);
    c.leave();
    const auto said = settle_update(install_folder, *parse_semver(c.running));
    EXPECT_EQ(which(installed), c.installed_after);
    EXPECT_EQ(fs::exists(previous), c.previous_after);
    EXPECT_FALSE(fs::exists(state));
    // An empty `said` demands an empty answer. The search below would find an empty string in any
    // text and prove nothing.
    if (*c.said == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    for (const auto& entry : fs::directory_iterator(install_folder)) {
      const auto name = entry.path().filename().string();
      // Catches staging folders or any other remains; whether the previous bundle may be there was
      // decided by `previous_after` above.
      EXPECT_TRUE(name == "Vantorel.app" || name == ".Vantorel.app.previous") << name;
    }
  }
}

// The last step of an update, with stand-in programs in both bundles: each notes its start in
// `started` (beside the install folder); the new one then confirms, exits, hangs or drops the
// record.
TEST_F(Installer, TheNewVersionStartsOrThePreviousOneComesBack) {
  using namespace std::chrono_literals;
  const auto installed = install_folder / "Vantorel.app";
  const auto previous = install_folder / ".Vantorel.app.previous";
  const auto started = root / "started";
  // The script appends its name and its own process id (`$$`) to `started`, then changes to the
  // install folder, which lets `then` use relative names. The `which` file travels with the bundle
  // and identifies it after a swap.
  auto stand_in = [&](const fs::path& bundle, const std::string& name, const std::string& then) {
    const auto program = bundle / "Contents/MacOS/vantorel-desktop";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\necho \"" << name << " $$\" >> '" << started.string()
                           << "'\ncd '" << install_folder.string() << "'\n"
                           << then << "\n";
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(bundle / "which") << name;
  };
  auto read = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Does what a confirmed start does on disk, removing both the previous bundle and the record,
  // then stays alive well past the start limit.
  constexpr char CONFIRMS[] = "rm -rf .Vantorel.app.previous .Vantorel.app.update-state; sleep 60";
  // Runs: the new version confirmed and goes on. Kept: it ended without being judged, so the
  // previous bundle and the record stay. RolledBack: the old bundle is installed again.
  enum class After { Runs, Kept, RolledBack };
  struct Case {
    const char* name;
    std::string new_program;
    bool old_quits;
    After after;
    const char* starts;  // the programs started, in order
    const char* reason;  // in the rollback's warning
  };
  // A status of 1 or a SIGSEGV counts as a failed start, while status 0, SIGTERM and SIGHUP do
  // not. Removing the record alone is not a confirmation as long as the previous bundle is still
  // there. When the old version does not quit, neither program is started, hence the empty
  // `starts`.
  const Case cases[] = {
      {"confirms", CONFIRMS, true, After::Runs, "new", nullptr},
      {"exits with status 1", "exit 1", true, After::RolledBack, "new,old", "(exit status: 1)"},
      {"crashes", "kill -SEGV $$", true, After::RolledBack, "new,old", "(signal: 11 (SIGSEGV))"},
      {"hangs", "sleep 60", true, After::RolledBack, "new,old", "it had not started after 1 s"},
      {"drops the record", "rm .Vantorel.app.update-state; sleep 60", true, After::RolledBack,
       "new,old", "it did not confirm the update"},
      {"the old version does not quit", CONFIRMS, false, After::RolledBack, "",
       "the running version did not quit"},
      // The session ends under it (logout): judged at its next start, not now.
      {"stopped by SIGTERM", "kill -TERM $$", true, After::Kept, "new", nullptr},
      {"stopped by SIGHUP", "kill -HUP $$", true, After::Kept, "new", nullptr},
      {"exits with 0", "exit 0", true, After::Kept, "new", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_folder);
    // The scripts append to this file, so the starts of an earlier case would otherwise be counted
    // again.
    fs::remove(started);
    // Sets the stage as it is just after the swap: new bundle installed, old one in `previous`,
    // record written.
    stand_in(installed, "new", c.new_program);
    stand_in(previous, "old", "sleep 60");
    ASSERT_TRUE(write_update_state(install_folder, *parse_semver("2.0.0")));
    // The updated app: gone at once, or still running (a child of ours not yet reaped is gone).
    testproc::Process old_app({"sleep", c.old_quits ? "0" : "30"}, (root / "old.log").string());
    vcam::test::LogCapture logs;

    // The last value is the start limit, the "1 s" quoted by the hanging case. An old version that
    // sleeps for 30 s outlasts both limits.
    const bool ok = finish_update({install_folder, "2.0.0", old_app.pid(), 500ms, 1s});
    // Kept also returns false, so false alone does not mean that a rollback took place.
    EXPECT_EQ(ok, c.after == After::Runs);
    EXPECT_EQ(read(installed / "which"), c.after == After::RolledBack ? "old" : "new");
    EXPECT_EQ(fs::exists(previous), c.after == After::Kept) << "the way back";
    EXPECT_EQ(fs::exists(install_folder / STATE_FILE), c.after == After::Kept)
        << "the record its next start confirms";
    // Only a rollback marks the version as failed; one stopped by a logout may still be confirmed
    // at its next start.
    EXPECT_EQ(failed_version(install_folder),
              c.after == After::RolledBack ? std::optional<std::string>("2.0.0") : std::nullopt);
    std::string names;
    std::vector<pid_t> pids;
    // Reads the whole file again on each poll, so both lists are emptied first. Lines "new 41" and
    // "old 42" give the names "new,old" and the ids 41 and 42. With no file the names are empty,
    // which matches at once when no start is expected.
    auto read_starts = [&] {  // the last program was started without waiting for it
      names.clear();
      pids.clear();
      std::istringstream lines(read(started));
      for (std::string name, pid; lines >> name >> pid;) {
        names += (names.empty() ? "" : ",") + name;
        pids.push_back(std::stoi(pid));
      }
      return names == c.starts;
    };
    EXPECT_TRUE(testproc::eventually(read_starts, 5s)) << names;
    const auto warnings = logs->texts(spdlog::level::warn);
    if (c.reason == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // ASSERT, since the lines below index the first warning.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("update 2.0.0 rolled back: UpdateFailedHealthCheck: "));
      EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    }
    // What was started last runs on (its own session); a new version that was given up, or was
    // stopped, is gone.
    for (std::size_t i = 0; i < pids.size(); ++i) {
      // Signal 0 only asks whether the process exists. One that has ended but was not reaped still
      // counts as existing, so a new version that was given up must also have been waited for.
      const bool alive = ::kill(pids[i], 0) == 0;
      // After a rollback with two starts, index 0 must be gone and index 1 alive; after Kept the
      // single start must be gone. The kill that follows addresses the process group, so the
      // script's `sleep` ends with it.
      EXPECT_EQ(alive, i + 1 == pids.size() && c.after != After::Kept) << i;
      ::kill(-pids[i], SIGKILL);
    }
  }
}

// The development settings move the updater to another server and authority: only a build made for
// tests takes them; a release ignores them and says so once.
TEST(DevSettings, HonouredOnlyByBuildsForTests) {
  setenv("VANTOREL_UPDATE_ENDPOINT", "https://127.0.0.1:8443/latest.json", 1);
  setenv("VANTOREL_UPDATE_CA_FILE", "/home/u/attacker-ca.pem", 1);
  // Read by position: the first number becomes `first` and the fifth `stall_limit`, as the two
  // checks below show.
  setenv("VANTOREL_UPDATE_TIMING", "1,2,3,4,5", 1);
  const auto test_build = read_dev_settings(true);
  EXPECT_EQ(test_build.endpoint, "https://127.0.0.1:8443/latest.json");
  EXPECT_EQ(test_build.ca_file, "/home/u/attacker-ca.pem");
  EXPECT_EQ(test_build.timing.first, std::chrono::seconds(1));
  EXPECT_EQ(test_build.timing.stall_limit, std::chrono::seconds(5));

  // Capturing starts after the test build's read, so only what the release reads log is counted.
  vcam::test::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    const auto release = read_dev_settings(false);
    EXPECT_EQ(release.endpoint, std::nullopt);
    EXPECT_EQ(release.ca_file, std::nullopt);
    // Compared with a default UpdateTiming rather than fixed numbers, so changing the defaults
    // does not break the test.
    EXPECT_EQ(release.timing.first, UpdateTiming{}.first);
    EXPECT_EQ(release.timing.interval, UpdateTiming{}.interval);
  }
  ASSERT_EQ(logs->lines().size(), 1u) << "said once";
  EXPECT_EQ(logs->lines()[0].text,
            "VANTOREL_UPDATE_ENDPOINT, VANTOREL_UPDATE_CA_FILE and VANTOREL_UPDATE_TIMING are "
            "ignored: they are for builds made for tests");
  // The environment belongs to the whole process, so these would otherwise stay set for tests that
  // run later.
  for (const char* name :
       {"VANTOREL_UPDATE_ENDPOINT", "VANTOREL_UPDATE_CA_FILE", "VANTOREL_UPDATE_TIMING"}) {
    unsetenv(name);
  }
}

}  // namespace
}  // namespace desktop::update
