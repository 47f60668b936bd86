// The updater's pure parts: semantic versions, the release description, and the signature check
// against real minisign output and against signatures made here for each hostile case.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "update/minisign.hpp"
#include "update/release.hpp"
#include "update/semver.hpp"

namespace desktop::update {
namespace {

// Encodes bytes as padded standard base64. ENCODED_LEN counts the terminating NUL that libsodium
// writes, so the buffer is one longer than the text: 3 bytes need 5, of which 4 are kept.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL. Left in, it would become part of the string and end up inside the joined
  // signature lines.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Takes any container with contiguous bytes behind data() and size(), here std::array keys and
// signatures.
template <class Bytes>
std::string b64_bytes(const Bytes& bytes) {
  return b64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Feeds the bytes to the Hasher in a single update. The result is what both verify and
// TestKey::sign work on, so neither sees the file itself.
Digest digest_of(std::string_view bytes) {
  Hasher hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return hasher.finish();
}

// Parses a version the test expects to be valid. A gtest ASSERT cannot be used in a function that
// returns a value, so bad text records a failure and yields a default SemVer for the caller to go
// on with.
SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemVer{});
}

// The rows cover numeric against textual identifiers: alpha.2 comes before alpha.11 because 2 < 11
// as numbers, but alpha11 comes before alpha2 because each is one textual identifier compared by
// character. Upper case sorts before lower case, as in ASCII. The last row has 20 and 21 digits,
// more than 64 bits hold, so compare must not go through a fixed-width integer.
TEST(SemVer, PrecedenceAsSemver2Orders) {
  // Each row: a < b.
  const std::pair<const char*, const char*> lower[] = {
      {"1.0.2", "1.0.10"},
      {"1.9.0", "1.10.0"},
      {"1.99.99", "2.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-1", "1.0.0-alpha"},
      {"1.0.0-alpha.2", "1.0.0-alpha.11"},
      {"1.0.0-Beta", "1.0.0-alpha"},
      {"1.0.0-alpha11", "1.0.0-alpha2"},
      {"1.0.99999999999999999999", "1.0.100000000000000000000"},
  };
  // Each pair is tried both ways round, so a compare that returned a negative number for every
  // input would fail the second check.
  for (auto [a, b] : lower) {
    SCOPED_TRACE(std::string(a) + " < " + b);
    EXPECT_LT(compare(v(a), v(b)), 0);
    EXPECT_GT(compare(v(b), v(a)), 0);
  }
  // Build metadata has no part in precedence, so differing text can still compare as 0. The "same
  // version, other build" case further down depends on this: 1.0.2+build.7 is not newer than
  // 1.0.2.
  for (auto [a, b] :
       {std::pair{"1.0.0+x", "1.0.0+y"}, std::pair{"1.0.0-rc.1+b1", "1.0.0-rc.1+b2"}}) {
    EXPECT_EQ(compare(v(a), v(b)), 0) << a << " = " << b;
  }
  // Near misses that must be refused rather than repaired: too few or too many numbers, leading
  // zeros, empty identifiers, a character outside the allowed set, surrounding spaces and a "v"
  // prefix.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.01.0", "1.0.0-01", "1.0.0-", "1.0.0+",
                          "1.0.0-alpha..1", "1.0.0-al_pha", "", " 1.0.0", "1.0.0 ", "v1.0.0"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << '"' << bad << '"';
  }
  // The text form keeps the pre-release and the build part, although compare ignores the latter.
  EXPECT_EQ(v("1.2.3-rc.1+build.5").to_string(), "1.2.3-rc.1+build.5");
}

// The vector made with minisign 0.11 (Debian): key E9FBB5F766940872, "hello updater\n".
constexpr char VECTOR_KEY[] =
    "untrusted comment: minisign public key E9FBB5F766940872\n"
    "RWRyCJRm97X76dp3MjbXzfBgdlmDZDd3Mr6Xnf6qVioKJhl18Z5SZ1bq\n";
// The signature line is split over several literals that the compiler joins, so the file has four
// lines: untrusted comment, signature, trusted comment, and the signature over that comment.
constexpr char VECTOR_SIGNATURE[] =
    "untrusted comment: signature from minisign secret key\n"
    "RURyCJRm97X76U26czRFTfGeVcD4Xg06hrb8yAAaaa5mH+ZVr7OsJV5wMyzgWA2Rn0Za1mhm0/"
    "6473NQdkNwGGkJGcMOvNKJr"
    "wI=\n"
    "trusted comment: version:1.2.0 file:msg.txt\n"
    "CYKI0agvsE4Us3n7HSCrV8ithxdUMI12Ai7kqBbeSnx77LktzV4+dhL12KWFWOjge3k4TwP1SpqF3WNUBzL2BQ==\n";
// The same message and key signed in minisign's older mode, which signs the file directly instead
// of its hash. It has the same four-line shape, so it parses and is refused only by verify.
constexpr char VECTOR_LEGACY[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWRyCJRm97X76VAaXkHUJpiU4gy6sOiJ6MfhP/"
    "Tw9gu0vADhPfZ4vpcOYU4AFveQEvwDJcORW44FvAAY8Fcqr0AhXTNUqgy+7"
    "gQ=\n"
    "trusted comment: version:1.2.0 file:msg.txt\n"
    "37874nWEDwLvVJYZSyra7bMe09bS1g1cP1DWYdgJ5FYUBJ7gVs1OHiOc+yPjYHajdey/7XTDAJqU0/Pe+kF6BQ==\n";
// The line end belongs to the signed bytes. Changing any of these 14 bytes invalidates both
// vectors and the digest pinned below.
constexpr char VECTOR_MESSAGE[] = "hello updater\n";

TEST(Minisign, VerifiesRealMinisignOutput) {
  auto key = parse_public_key(b64(VECTOR_KEY));
  ASSERT_TRUE(key) << key.error().message();
  // The id must read as minisign printed it in the key's own comment line, since refusal messages
  // show ids in this form for people to compare.
  EXPECT_EQ(key_id_text(key->id), "E9FBB5F766940872");
  // Both sides are compared as base64 so that a failure prints short text instead of a list of
  // bytes.
  EXPECT_EQ(b64_bytes(key->key),
            b64_bytes(std::array<std::uint8_t, 32>{
                0xda, 0x77, 0x32, 0x36, 0xd7, 0xcd, 0xf0, 0x60, 0x76, 0x59, 0x83,
                0x64, 0x37, 0x77, 0x32, 0xbe, 0x97, 0x9d, 0xfe, 0xaa, 0x56, 0x2a,
                0x0a, 0x26, 0x19, 0x75, 0xf1, 0x9e, 0x52, 0x67, 0x56, 0xea}));
  const auto digest = digest_of(VECTOR_MESSAGE);
  // Two hex digits for each of the 64 digest bytes, plus the terminating NUL: 2 * 64 + 1 = 129.
  char hex[129];
  sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
  // Pinning the digest on its own tells a broken hasher apart from a broken signature check, which
  // would otherwise both show up as a failed verify.
  EXPECT_STREQ(hex,
               "0ead83543b1c8e6ba1ab27abc1d0c4b90315d0f76f2fdfc7cbb1be8db108a0e1"
               "be2bb2573e2397e67298a0d8abedb2907a5d1c6728721dad49214017708c0896");
  auto signature = parse_signature(b64(VECTOR_SIGNATURE));
  ASSERT_TRUE(signature) << signature.error().message();
  auto comment = verify(*signature, *key, digest);
  ASSERT_TRUE(comment) << comment.error().message();
  // On success verify hands back the trusted comment split into its tokens, each cut at the colon
  // into name and value.
  EXPECT_EQ(*comment,
            (std::map<std::string, std::string>{{"version", "1.2.0"}, {"file", "msg.txt"}}));

  auto legacy = parse_signature(b64(VECTOR_LEGACY));
  ASSERT_TRUE(legacy);
  // The refusal comes from verify, not from the parser, so the reason can name the algorithm
  // instead of calling the file malformed.
  EXPECT_EQ(verify(*legacy, *key, digest).error().reason, Refusal::UnsupportedAlgorithm);
}

// Makes key pairs and minisign signature files the way minisign does, so each case can be made
// exactly (another key, a forged key id, another comment).
struct TestKey {
  std::array<std::uint8_t, 32> public_key;
  // libsodium's Ed25519 secret key is 64 bytes because it holds the 32-byte seed followed by the
  // public key.
  std::array<std::uint8_t, 64> secret_key;
  KeyId id;

  // The id is random and not derived from the key, so nothing but the signature itself ties the
  // two together. That is what makes a forged id possible to build.
  TestKey() {
    crypto_sign_keypair(public_key.data(), secret_key.data());
    randombytes_buf(id.data(), id.size());
  }

  // Builds the configured key as the updater reads it: "Ed", 8 id bytes and 32 key bytes make 42,
  // encoded as the second line, and then the whole two-line text is encoded once more.
  [[nodiscard]] std::string config() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    return b64("untrusted comment: minisign public key " + key_id_text(id) + "\n" + b64(raw) +
               "\n");
  }

  // The signature file's text for `file` with `comment`; `claimed_id` replaces the key id written
  // into it, `algorithm` the two algorithm bytes.
  [[nodiscard]] std::string sign(std::string_view file, const std::string& comment,
                                 std::optional<KeyId> claimed_id = std::nullopt,
                                 const char* algorithm = "ED") const {
    // The signature covers the digest, not the file, which is what the default "ED" algorithm
    // bytes announce.
    const auto digest = digest_of(file);
    std::array<std::uint8_t, 64> signature;
    // The length output may be null because a detached Ed25519 signature has a fixed size of 64
    // bytes.
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(),
                         secret_key.data());
    std::string line2(algorithm, 2);
    // Only the written id changes; the signing key stays this one. A claimed id therefore gets
    // past an id comparison but not past the signature check.
    const auto written_id = claimed_id.value_or(id);
    line2.append(reinterpret_cast<const char*>(written_id.data()), 8);
    line2.append(reinterpret_cast<const char*>(signature.data()), 64);
    // The second signature covers the raw 64 signature bytes followed by the comment, without the
    // "trusted comment: " prefix. This ties a comment to one signature, so it can neither be
    // edited nor moved to another file.
    std::string signed_comment(reinterpret_cast<const char*>(signature.data()), 64);
    signed_comment += comment;
    std::array<std::uint8_t, 64> global;
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), secret_key.data());
    // The first line is covered by neither signature, so its text may be anything after the
    // expected prefix.
    return "untrusted comment: signature from a test key\n" + b64(line2) +
           "\ntrusted comment: " + comment + "\n" + b64_bytes(global) + "\n";
  }
};

// Runs the whole check on bytes: parse key and signature, verify, then the release policy.
Verdict<> check(const std::string& config_key, const std::string& signature_file,
                std::string_view archive, const Release& release, const SemVer& running) {
  // The key arrives already wrapped in base64 by TestKey::config, while the signature file is
  // plain text and is wrapped below, as a release description would carry it.
  auto key = parse_public_key(config_key);
  // Each stage returns its own refusal and ends the check, so the order of stages decides which
  // reason a case sees when several things are wrong.
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(b64(signature_file));
  if (!signature) return std::unexpected(signature.error());
  auto comment = verify(*signature, *key, digest_of(archive));
  if (!comment) return std::unexpected(comment.error());
  // The policy sees only a comment whose signature has already been verified, and compares it with
  // the unsigned release description and the running version.
  return check_signed_release(*comment, release, running);
}

// The last part of the default URL is the file name that a signed "file:" token has to match. It
// stays at 2.0.0 whatever version is passed, so cases can vary the version alone.
Release release_of(const char* version, const char* url = "https://r.test/Vantorel-2.0.0.tar.gz") {
  Release r;
  r.version = v(version);
  r.url = url;
  return r;
}

TEST(Minisign, RefusesEveryHostileSignatureWithItsReason) {
  const TestKey ours, other;
  const std::string archive = "archive bytes of Vantorel 2.0.0";
  // Agrees with release_of("2.0.0") in both version and file name, so cases using it with that
  // release fail only for what they change.
  const std::string good_comment = "version:2.0.0 file:Vantorel-2.0.0.tar.gz";
  const auto running = v("1.0.2");
  // One run of check. The archive is given apart from the signature file so the two can disagree.
  struct Case {
    const char* name;
    std::string signature_file;
    std::string archive;
    Release release;
    std::optional<Refusal> want;  // nullopt: accepted
  };
  KeyId forged = ours.id;
  // Each case breaks one thing and names the stage that must catch it. With our id forged in, for
  // example, the id comparison passes and the reason becomes SignatureInvalid instead of
  // KeyIdMismatch.
  const Case cases[] = {
      {"genuine", ours.sign(archive, good_comment), archive, release_of("2.0.0"), std::nullopt},
      {"tab-separated comment", ours.sign(archive, "version:2.0.0\tfile:Vantorel-2.0.0.tar.gz"),
       archive, release_of("2.0.0"), std::nullopt},
      // row 1
      {"one byte flipped", ours.sign(archive, good_comment), "Archive bytes of Vantorel 2.0.0",
       release_of("2.0.0"), Refusal::SignatureInvalid},
      {"one byte appended", ours.sign(archive, good_comment), archive + "!", release_of("2.0.0"),
       Refusal::SignatureInvalid},
      {"last byte removed", ours.sign(archive, good_comment), archive.substr(0, archive.size() - 1),
       release_of("2.0.0"), Refusal::SignatureInvalid},
      // row 4
      {"signed by another key", other.sign(archive, good_comment), archive, release_of("2.0.0"),
       Refusal::KeyIdMismatch},
      // row 5
      {"another key with our key id forged in", other.sign(archive, good_comment, forged), archive,
       release_of("2.0.0"), Refusal::SignatureInvalid},
      // row 6
      {"trusted comment edited",
       [&] {
         auto file = ours.sign(archive, good_comment);
         // 13 is the length of "version:2.0.0". The archive signature stays valid and the release
         // also says 9.9.9, so only the signature over the comment can expose the edit.
         file.replace(file.find("version:2.0.0"), 13, "version:9.9.9");
         return file;
       }(),
       archive, release_of("9.9.9"), Refusal::CommentSignatureInvalid},
      // row 8: a genuine old archive and its own signature under a description that says 9.9.9
      {"rollback", ours.sign("old archive", "version:1.1.0 file:Vantorel-2.0.0.tar.gz"),
       "old archive", release_of("9.9.9"), Refusal::VersionMismatch},
      {"no version signed", ours.sign(archive, "file:Vantorel-2.0.0.tar.gz"), archive,
       release_of("2.0.0"), Refusal::VersionMismatch},
      // row 9
      {"same version", ours.sign(archive, "version:1.0.2"), archive, release_of("1.0.2"),
       Refusal::NotNewer},
      {"lower version", ours.sign(archive, "version:0.9.0"), archive, release_of("0.9.0"),
       Refusal::NotNewer},
      {"same version, other build", ours.sign(archive, "version:1.0.2+build.7"), archive,
       release_of("1.0.2+build.7"), Refusal::NotNewer},
      {"a pre-release of the running version", ours.sign(archive, "version:1.0.2-rc.1"), archive,
       release_of("1.0.2-rc.1"), Refusal::NotNewer},
      // row 10
      {"archive A with the signature of B", ours.sign("archive B", good_comment), archive,
       release_of("2.0.0"), Refusal::SignatureInvalid},
      {"another platform's file",
       ours.sign(archive, "version:2.0.0 file:Vantorel-2.0.0-mac.tar.gz"), archive,
       release_of("2.0.0"), Refusal::FileMismatch},
      {"comment token without a colon", ours.sign(archive, "version:2.0.0 hashed"), archive,
       release_of("2.0.0"), Refusal::MalformedComment},
      {"version named twice", ours.sign(archive, "version:2.0.0 version:1.0.0"), archive,
       release_of("2.0.0"), Refusal::MalformedComment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = check(ours.config(), c.signature_file, c.archive, c.release, running);
    if (!c.want) {
      EXPECT_TRUE(verdict) << verdict.error().message();
    } else {
      // Must stop here on an unexpected success, because the next line reads the error, which
      // exists only on a refusal.
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().reason, *c.want) << verdict.error().message();
    }
  }
  // The reason alone does not help someone who configured the wrong key, so the detail must name
  // both the id in the signature and the configured one.
  auto mismatch = check(ours.config(), other.sign(archive, good_comment), archive,
                        release_of("2.0.0"), running);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().detail.find(key_id_text(other.id)), std::string::npos);
  EXPECT_NE(mismatch.error().detail.find(key_id_text(ours.id)), std::string::npos);
}

// Forged or malformed signatures: what the signature reader accepts and refuses.
TEST(Minisign, ReadsOnlyWellFormedSignatureFiles) {
  const std::string good = VECTOR_SIGNATURE;
  // Splits the vector into its four lines without their line ends. The text must end in a line
  // end, because each step removes the line plus one character.
  auto lines = [&] {
    std::vector<std::string> out;
    std::string_view rest = good;
    while (!rest.empty()) {
      out.emplace_back(rest.substr(0, rest.find('\n')));
      rest.remove_prefix(out.back().size() + 1);
    }
    return out;
  }();
  // Puts the line end after every line including the last, so join(lines) gives back exactly the
  // original text.
  auto join = [](std::vector<std::string> l, const char* end = "\n") {
    std::string out;
    for (auto& x : l) out += x + end;
    return out;
  };
  // Swaps one line, counted from 0, in a copy, leaving the other three as minisign wrote them.
  auto with = [&](int index, std::string line) {
    auto l = lines;
    l[index] = std::move(line);
    return join(l);
  };
  // Starts with valid algorithm bytes so that the length is the only defect: a proper line holds 2
  // + 8 + 64 = 74 bytes, and the cases ask for 73 and 75.
  auto raw_line2 = [&](std::size_t size) {
    std::string raw(size, 'x');
    raw[0] = 'E', raw[1] = 'D';
    return b64(raw);
  };
  struct Case {
    const char* name;
    std::string outer;  // base64 as the description carries it
    // With nullopt the file must both parse and verify against the vector message; otherwise this
    // is the reason the parser gives.
    std::optional<Refusal> want;
  };
  const Case cases[] = {
      {"as minisign wrote it", b64(good), std::nullopt},
      {"CRLF line ends", b64(join(lines, "\r\n")), std::nullopt},
      {"no final line end", b64(good.substr(0, good.size() - 1)), std::nullopt},
      {"untrusted comment edited", b64(with(0, "untrusted comment: anything at all")),
       std::nullopt},
      {"73-byte signature line", b64(with(1, raw_line2(73))), Refusal::MalformedSignature},
      {"75-byte signature line", b64(with(1, raw_line2(75))), Refusal::MalformedSignature},
      {"63-byte comment signature", b64(with(3, b64(std::string(63, 'x')))),
       Refusal::MalformedSignature},
      {"three lines", b64(join({lines[0], lines[1], lines[2]})), Refusal::MalformedSignature},
      {"five lines", b64(good + "extra\n"), Refusal::MalformedSignature},
      {"wrong first prefix", b64(with(0, "comment: x")), Refusal::MalformedSignature},
      {"wrong third prefix", b64(with(2, "trusted: version:1.2.0")), Refusal::MalformedSignature},
      {"signature line cut short", b64(with(1, lines[1].substr(0, 40))),
       Refusal::MalformedSignature},
      {"outer base64 with junk", b64(good) + "!", Refusal::MalformedSignature},
      {"outer base64 with a line break", b64(good).insert(20, "\n"), Refusal::MalformedSignature},
      {"junk after the padding", b64(good) + "AAAA", Refusal::MalformedSignature},
      {"outer base64 unpadded",
       [&] {
         // One of these lengths is not a multiple of three, so its base64 ends in padding.
         for (auto text : {good, good.substr(0, good.size() - 1), join(lines, "\r\n")}) {
           // The three texts have lengths n, n - 1 and n + 4, which leave three different
           // remainders when divided by 3. At least one of the first two therefore needs padding,
           // and the "?" fallback is not reached. Each text is accepted when padded, so the
           // missing padding is the only defect.
           auto outer = b64(text);
           if (auto pad = outer.find('='); pad != std::string::npos) return outer.substr(0, pad);
         }
         return std::string("?");
       }(),
       Refusal::MalformedSignature},
      {"empty", "", Refusal::MalformedSignature},
  };
  const auto key = parse_public_key(b64(VECTOR_KEY));
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signature = parse_signature(c.outer);
    if (!c.want) {
      ASSERT_TRUE(signature) << signature.error().message();
      // Parsing is not enough here: a changed line end or untrusted comment must leave the signed
      // bytes intact.
      EXPECT_TRUE(verify(*signature, *key, digest_of(VECTOR_MESSAGE)));
    } else if (signature) {
      // Parsed: then it must fail later, never verify.
      EXPECT_FALSE(verify(*signature, *key, digest_of(VECTOR_MESSAGE)));
    } else {
      // The reason is compared only when the parser itself refused the text.
      EXPECT_EQ(signature.error().reason, *c.want) << signature.error().message();
    }
  }
  // An unknown algorithm is read, then refused by name.
  std::string raw(74, 'x');
  // The length is right, so the file parses. The key id bytes are all 'x' and do not match the key
  // either, so this also fixes the order inside verify: the algorithm is judged before the id.
  raw[0] = 'E', raw[1] = 'X';
  auto unknown = parse_signature(b64(with(1, b64(raw))));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(verify(*unknown, *key, digest_of(VECTOR_MESSAGE)).error().reason,
            Refusal::UnsupportedAlgorithm);
}

// A bad configured key is refused with a clear reason (the updater is then disabled).
TEST(Minisign, RefusesBadConfiguredKeys) {
  // The second line of VECTOR_KEY, valid in itself. Alone it must still be refused, wrapped in
  // base64 or not, because the comment line is required.
  const std::string line2 = "RWRyCJRm97X76dp3MjbXzfBgdlmDZDd3Mr6Xnf6qVioKJhl18Z5SZ1bq";
  // Builds a correctly wrapped key file around a raw key of the given size, so only the size or
  // the algorithm bytes can be wrong. The right values are 42 bytes and "Ed"; "ED" belongs to
  // signatures.
  auto raw_key = [](std::size_t size, const char* algorithm) {
    std::string raw(size, 'k');
    raw[0] = algorithm[0], raw[1] = algorithm[1];
    return b64("untrusted comment: k\n" + b64(raw) + "\n");
  };
  const std::pair<const char*, std::string> bad[] = {
      {"not base64", "not base64!"},
      {"41 bytes", raw_key(41, "Ed")},
      {"43 bytes", raw_key(43, "Ed")},
      {"ED in the key", raw_key(42, "ED")},
      {"bare second line", b64(line2)},
      {"bare second line, not wrapped", line2},
      {"one line", b64("untrusted comment: k\n")},
      {"empty", ""},
  };
  for (const auto& [name, config] : bad) {
    auto key = parse_public_key(config);
    ASSERT_FALSE(key) << name;
    EXPECT_EQ(key.error().reason, Refusal::MalformedKey) << name;
  }
  // Shows that the refusals above are not simply a parser that refuses everything.
  EXPECT_TRUE(parse_public_key(b64(VECTOR_KEY)));
}

// A hostile or malformed release description: its shape.
TEST(ReleaseDescription, ReadsStrictlyAndPicksThisBuildsTarget) {
  // Joined into the JSON of most cases, so that a missing or wrong signature does not hide the
  // defect under test.
  const std::string sig = R"("signature":"c2ln")";
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> url;  // nullopt: refused
    // Set for every refused case: an empty string would be found in any message and check nothing.
    std::string error = {};          // part of the refusal's text
  };
  // Where both targets are present, linux-x86_64-app wins over linux-x86_64, and a platforms entry
  // wins over a top-level url. In the "too large" case the notes alone reach
  // MAX_DESCRIPTION_BYTES, so the text around them pushes the whole over it.
  const Case cases[] = {
      {"top level", R"({"version":"2.0.0","url":"https://a/x.tar.gz",)" + sig + "}",
       "https://a/x.tar.gz"},
      {"app target first",
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u1",)" + sig +
           R"(},"linux-x86_64-app":{"url":"u2",)" + sig + "}}}",
       "u2"},
      {"plain target",
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u1",)" + sig + "}}}", "u1"},
      {"platforms win over the top level",
       R"({"version":"2.0.0","url":"top",)" + sig + R"(,"platforms":{"linux-x86_64":{"url":"u1",)" +
           sig + "}}}",
       "u1"},
      {"notes and date",
       R"({"version":"2.0.0","notes":"<b>x</b>","pub_date":"2026-12-15T10:00:00.5+01:00","url":"u",)" +
           sig + "}",
       "u"},
      {"no entry for us",
       R"({"version":"2.0.0","platforms":{"darwin-x86_64":{"url":"u",)" + sig + "}}}", std::nullopt,
       "no entry for linux-x86_64-app or linux-x86_64"},
      {"no url", R"({"version":"2.0.0",)" + sig + "}", std::nullopt, "\"url\" is missing"},
      {"no signature", R"({"version":"2.0.0","url":"u"})", std::nullopt,
       "\"signature\" is missing"},
      {"version a number", R"({"version":2,"url":"u",)" + sig + "}", std::nullopt,
       "\"version\" is not a string"},
      {"bad semver", R"({"version":"2.0","url":"u",)" + sig + "}", std::nullopt,
       "not a semantic version"},
      {"bad date", R"({"version":"2.0.0","pub_date":"2026-02-30T10:00:00Z","url":"u",)" + sig + "}",
       std::nullopt, "RFC 3339"},
      {"date without zone",
       R"({"version":"2.0.0","pub_date":"2026-12-15T10:00:00","url":"u",)" + sig + "}",
       std::nullopt, "RFC 3339"},
      {"notes not a string", R"({"version":"2.0.0","notes":[],"url":"u",)" + sig + "}",
       std::nullopt, "\"notes\" is not a string"},
      {"platforms not an object", R"({"version":"2.0.0","platforms":[]})", std::nullopt,
       "\"platforms\" is not an object"},
      {"target url not a string",
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":1,)" + sig + "}}}", std::nullopt,
       "platforms.linux-x86_64: \"url\" is not a string"},
      {"duplicate key", R"({"version":"2.0.0","version":"9.0.0","url":"u",)" + sig + "}",
       std::nullopt, "not valid JSON"},
      {"not an object", R"(["2.0.0"])", std::nullopt, "not a JSON object"},
      {"not JSON", "<html>", std::nullopt, "not valid JSON"},
      {"too large",
       R"({"version":"2.0.0","notes":")" + std::string(MAX_DESCRIPTION_BYTES, 'x') +
           R"(","url":"u",)" + sig + "}",
       std::nullopt, "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = parse_release(c.json);
    if (c.url) {
      ASSERT_TRUE(release) << release.error().message;
      EXPECT_EQ(release->url, *c.url);
      // The signature comes back exactly as written; reading it is left to parse_signature.
      EXPECT_EQ(release->signature, "c2ln");
    } else {
      ASSERT_FALSE(release);
      // Looks for a part of the message, so the wording around it can change without breaking the
      // test.
      EXPECT_NE(release.error().message.find(c.error), std::string::npos)
          << release.error().message;
    }
  }
  // The date holds two rare but valid values, 29 February in a leap year and second 60, as the
  // counterpart to the refused 30 February above.
  auto full = parse_release(
      R"({"version":"2.0.0-rc.1","notes":"<img src=http://x>","pub_date":"2024-02-29T23:59:60Z","url":"u","signature":"s"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version.to_string(), "2.0.0-rc.1");
  // Markup in the notes comes through unchanged, so whatever displays them has to treat them as
  // plain text.
  EXPECT_EQ(full->notes, "<img src=http://x>");
  EXPECT_EQ(full->pub_date, "2024-02-29T23:59:60Z");
}

}  // namespace
}  // namespace desktop::update
