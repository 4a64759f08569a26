/*
 * Exercises loading of policy bundles, meaning a directory with a manifest of file digests, an
 * optional signature and the payload files it lists. The fixture-based tests build and sign a
 * bundle, damage it on disk one step at a time and check which refusal comes back. The others
 * write small unsigned bundles by hand or pass text straight to the manifest and agent-class
 * parsers. Exact message texts are compared, so rewording a refusal breaks these tests. Edits pile
 * up within a test, so a file must be restored before the next check if that check is to fail for
 * its own reason.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "cedar/engine.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "crypto/schnorr_sig.hpp"
#include "policy_caa/bundle.hpp"
#include "policy_caa/bundle_build.hpp"
#include "small_stack.hpp"
#include "support.hpp"

namespace loader_test {

namespace fs = std::filesystem;
using namespace vesk_policy_caa;
using bundle::BundleError;
using bundle_test::read_file;
using bundle_test::TempDir;
using bundle_test::write_file;
using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;
using Kind = BundleError::Kind;
namespace sig = vesk_crypto::schnorr_sig;

// The span borrows the string's storage, so the string must outlive its use. A temporary such as
// `manifest + " "` is fine as an argument, because it lives until the end of the full expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A signed bundle of the example export in a fresh directory.
class SignedBundle : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a complete
  // signed bundle being on disk.
  void SetUp() override {
    auto in = bundle_build::parse_input(bundle_test::kExport).value();
    ASSERT_TRUE(bundle_build::build(in, dir_.path(), 0, &key_.secret()).has_value());
  }
  std::expected<bundle::PolicyBundle, BundleError> load() { return bundle::load_signed_bundle(dir_.path(), key_.public_point()); }
  // A load that succeeds maps to -1, so comparing against a named refusal fails as an ordinary
  // mismatch instead of calling error() on a result that holds a value.
  Kind load_kind() {
    auto r = load();
    return r ? static_cast<Kind>(-1) : r.error().kind;
  }
  // Re-signs a changed manifest text with the bundle's key.
  void resign(const std::string& manifest) {
    // The signature is made over the same bytes that are written, so the loader gets past the
    // signature check and reaches whatever the changed manifest is meant to trigger.
    write_file(dir_ / "manifest.json", manifest);
    auto raw = sig::schnorr_sign(key_.secret(), bytes_of(manifest), bundle::kSignatureContext).to_bytes();
    write_file(dir_ / "manifest.sig", std::string(raw.begin(), raw.end()));
  }

  // GoogleTest constructs a new fixture for each test, so neither the directory nor the key
  // carries over from one test to the next.
  TempDir dir_;
  Keypair key_ = Keypair::generate();
};

TEST_F(SignedBundle, LoadsWhatTheBuilderWrote) {
  auto b = load();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->manifest.files.at(0).filename, "agent_classes.json");
  // Pins the exact join format: a header line naming the file, the file's bytes, then one newline.
  EXPECT_EQ(b->policy_text, "// --- entitlement.cedar ---\n" + read_file(dir_ / "entitlement.cedar") + "\n");
  EXPECT_EQ(b->agent_classes.size(), 2u);
  EXPECT_EQ(b->agent_classes.at("a").trust_level, vesk_trust::TrustLevel::PolicyBound);
  EXPECT_EQ(b->principals.at("Amy").at("dept"), "x");
  // In the export zed has a grade but no attributes object, so this shows that the grade ends up
  // in the same attribute map as entries like Amy's dept.
  EXPECT_EQ(b->principals.at("zed").at("grade_level"), 7);
  // The joined text is a policy set the engine takes.
  EXPECT_TRUE(vesk_cedar::CedarPolicyEngine::create(b->policy_text, std::make_shared<vesk_cedar::MemoryEntityStore>())
                  .has_value());
}

TEST_F(SignedBundle, SignatureRefusals) {
  const std::string manifest = read_file(dir_ / "manifest.json");
  const std::string good_sig = read_file(dir_ / "manifest.sig");

  // White space is covered: the bytes read are what is verified.
  write_file(dir_ / "manifest.json", manifest + "\n");
  // The added newline leaves the JSON value unchanged, so a loader that verified a re-serialised
  // manifest would accept this one.
  EXPECT_EQ(load_kind(), Kind::SignatureInvalid);
  write_file(dir_ / "manifest.json", manifest);

  // An empty file and the two lengths either side of 64. The size is checked separately, with its
  // own message, before the contents matter.
  for (std::size_t n : {0, 63, 65}) {
    write_file(dir_ / "manifest.sig", std::string(n, 'x'));
    auto r = load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "signature file wrong size: expected 64 bytes, got " + std::to_string(n));
  }
  // s = ℓ (not canonical).
  auto ell = brelk::codec::hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
  // Keeps the first 32 bytes of the valid signature and swaps the 32-byte scalar, so the file is
  // still 64 bytes long and gets past the size check.
  write_file(dir_ / "manifest.sig", good_sig.substr(0, 32) + std::string(ell.begin(), ell.end()));
  EXPECT_EQ(load_kind(), Kind::SignatureInvalid);
  // Another label, another key.
  auto other_label = sig::schnorr_sign(key_.secret(), bytes_of(manifest), sig::kClassManifestContext).to_bytes();
  write_file(dir_ / "manifest.sig", std::string(other_label.begin(), other_label.end()));
  EXPECT_EQ(load_kind(), Kind::SignatureInvalid);
  // Puts the valid signature back so that the wrong key is the one thing left to cause the next
  // refusal.
  write_file(dir_ / "manifest.sig", good_sig);
  EXPECT_EQ(bundle::load_signed_bundle(dir_.path(), Keypair::generate().public_point()).error().kind,
            Kind::SignatureInvalid);

  fs::remove(dir_ / "manifest.sig");
  auto missing = load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "manifest.sig missing in " + dir_.path().string());
  // The manifest is parsed before the signature is looked at.
  write_file(dir_ / "manifest.json", "{");
  // manifest.sig is still absent at this point, so a loader that looked for the signature first
  // would report it missing instead of a parse error.
  EXPECT_EQ(load_kind(), Kind::ManifestParseError);
}

TEST_F(SignedBundle, IdentityVerifyKeyIsRefused) {
  // Under the identity as public point, R = k·B with s = k "verifies" for a
  // textbook check, whatever the message: a forger's signature.
  const std::string manifest = read_file(dir_ / "manifest.json");
  // The bytes are little-endian, so this is the scalar 7.
  auto k = Scalar::from_canonical_bytes(std::array<std::uint8_t, 32>{7}).value();
  // The textbook check is s·B = R + c·A. With A the identity, c·A vanishes whatever c is, leaving
  // 7·B = 7·B, so the equation alone cannot refuse this pair.
  sig::SchnorrSignature forged{Point::mul_base(k).compress(), k.clone()};
  auto raw = forged.to_bytes();
  write_file(dir_ / "manifest.sig", std::string(raw.begin(), raw.end()));
  EXPECT_EQ(bundle::load_signed_bundle(dir_.path(), Point::identity()).error().kind, Kind::SignatureInvalid);
}

TEST_F(SignedBundle, ListedFilesAndDirectoryScan) {
  const std::string manifest = read_file(dir_ / "manifest.json");
  // An upper-case digest never matches.
  const std::string h = bundle::sha256_hex(read_file(dir_ / "principals.json"));
  std::string upper = h;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = manifest;
  changed.replace(changed.find(h), h.size(), upper);
  // Signing again matters: without it the load would stop at the signature and never compare
  // digests.
  resign(changed);
  auto mismatch = load();
  ASSERT_FALSE(mismatch.has_value());
  // The expected digest is shown as the manifest spells it and the computed one in lower case, so
  // the two differ here in letter case alone.
  EXPECT_EQ(mismatch.error().message(), "hash mismatch for principals.json: expected " + upper + ", got " + h);
  resign(manifest);
  // Confirms the bundle loads again, so the refusals below come from the names added next and not
  // from the digest edit.
  ASSERT_TRUE(load().has_value());

  // Unlisted names: ".cedar" at the top level is refused, directories too;
  // other endings, other case and nested files are ignored.
  write_file(dir_ / "X.CEDAR", "");
  write_file(dir_ / "README.md", "");
  fs::create_directory(dir_ / "sub");
  write_file(dir_ / "sub/y.cedar", "");
  EXPECT_TRUE(load().has_value());
  // Each offending entry is removed before the next is created, so the message can name just one.
  // The ignored entries above stay in place for the rest of the test.
  fs::create_directory(dir_ / "old.cedar");
  EXPECT_EQ(load().error().message(), "unlisted .cedar file in bundle: old.cedar");
  fs::remove(dir_ / "old.cedar");
  write_file(dir_ / "extra.cedar", "permit(principal, action, resource);");
  EXPECT_EQ(load().error().message(), "unlisted .cedar file in bundle: extra.cedar");
  fs::remove(dir_ / "extra.cedar");

  // A changed payload file, an absent one, one that is not UTF-8.
  const std::string cedar = read_file(dir_ / "entitlement.cedar");
  // One trailing space is enough to change the digest, even though it means nothing to the policy.
  write_file(dir_ / "entitlement.cedar", cedar + " ");
  EXPECT_EQ(load_kind(), Kind::HashMismatch);
  write_file(dir_ / "entitlement.cedar", cedar);
  const std::string classes = read_file(dir_ / "agent_classes.json");
  // The byte 0xFF cannot occur in UTF-8. The file exists and its digest differs too, yet the
  // result is the same "missing" text as for an absent file, so the failed read is reported before
  // any digest comparison.
  write_file(dir_ / "agent_classes.json", "\xff");
  EXPECT_EQ(load().error().message(), "file missing from bundle: agent_classes.json");
  fs::remove(dir_ / "agent_classes.json");
  EXPECT_EQ(load().error().message(), "file missing from bundle: agent_classes.json");
  write_file(dir_ / "agent_classes.json", classes);
  EXPECT_TRUE(load().has_value());
}

// A file past the cap every bundle file is held to is refused as too
// large, naming it, and is not read; one at the cap is read (see the
// builder's tests for a bundle at the cap that loads).
TEST_F(SignedBundle, AFileTooLargeIsRefusedAsSuch) {
  // The cap is 16 MiB, 16 × 1024 × 1024 = 16777216, and the file is made one byte longer.
  const std::string too_large = "file too large in bundle: principals.json is 16777217 bytes, over the 16777216-byte limit";
  fs::resize_file(dir_ / "principals.json", bundle::kMaxFileBytes + 1);  // sparse: nothing to read
  auto listed = load();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, Kind::FileTooLarge);
  EXPECT_EQ(listed.error().message(), too_large);
  // The unsigned path applies the same cap and gives the same text.
  EXPECT_EQ(bundle::load_unsigned_bundle(dir_.path()).error().message(), too_large);
  // principals.json is still too large here, so naming manifest.json shows that the manifest is
  // read before the files it lists. The five extra bytes give 16777221, which tells this message
  // apart from the earlier one.
  fs::resize_file(dir_ / "manifest.json", bundle::kMaxFileBytes + 5);
  EXPECT_EQ(load().error().message(),
            "file too large in bundle: manifest.json is 16777221 bytes, over the 16777216-byte limit");
}

TEST(BundleLoader, ManifestFileNamesMustBePlain) {
  // parse_manifest gets text and no directory, so the digest need not match any file.
  const std::string digest = std::string(64, '0');
  // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
  // stop at "a" and be a plain name.
  for (const std::string& name : std::vector<std::string>{"../x", "/etc/passwd", "", ".", "..", "a/b", std::string("a\0b", 3)}) {
    nlohmann::json m = {{"version", 1}, {"created_at", 0}, {"files", {{{"filename", name}, {"sha256_hex", digest}}}}};
    auto r = bundle::parse_manifest(m.dump());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "manifest.json parse error: filename " + brelk::quoted(name) + " is not a plain file name");
  }
  // Extra members are ignored; the array forms are read.
  auto ok = bundle::parse_manifest(R"({"comment":"x","files":[["a.cedar","00"]],"created_at":5,"version":9})");
  ASSERT_TRUE(ok.has_value());
  // The file entry was given as a [filename, digest] pair. The two-character digest and version 9
  // also get through, so parsing checks neither of them.
  EXPECT_EQ(ok->files.at(0).filename, "a.cedar");
  // The manifest itself may be an array too, but then needs all three elements. Column 5 is the
  // closing bracket, where the shortage is noticed.
  EXPECT_EQ(bundle::parse_manifest(R"([1,2])").error().message(),
            "manifest.json parse error: invalid length 2, expected struct Manifest with 3 elements at line 1 column 5");
}

TEST(BundleLoader, DirectoryAndUnsignedPaths) {
  TempDir dir;
  EXPECT_EQ(bundle::load_unsigned_bundle(dir / "none").error().message(),
            "bundle path not found: " + (dir / "none").string());
  write_file(dir / "file", "");
  EXPECT_EQ(bundle::load_unsigned_bundle(dir / "file").error().kind, Kind::PathNotADirectory);
  // Removing or adding files comes later: at this point the directory exists but holds no
  // manifest, which is a different refusal from a path that is absent or is a file.
  EXPECT_EQ(bundle::load_unsigned_bundle(dir.path()).error().message(), "manifest.json missing in " + dir.path().string());

  // An empty manifest: empty policy, empty maps; entity files present but
  // unlisted are not read.
  fs::remove(dir / "file");
  write_file(dir / "manifest.json", R"({"version":1,"created_at":0,"files":[]})");
  // An array is the wrong shape for principals, so the load below would fail if this unlisted file
  // were parsed.
  write_file(dir / "principals.json", "[]");
  // The unsigned loader does not look at the signature, so junk here must not stop it.
  write_file(dir / "manifest.sig", "junk");
  // Loading through this link shows that a symlink to a directory counts as a directory.
  fs::create_directory_symlink(dir.path(), dir / "link");
  // Must exist before the load, or the warning would be emitted with nothing capturing it.
  brelk::log::Capture cap;
  auto b = bundle::load_unsigned_bundle(dir / "link");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_TRUE(b->policy_text.empty() && b->agent_classes.empty() && b->principals.empty());
  auto warn = cap.find("loading UNSIGNED policy bundle \u2014 dev mode only, not for production");
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(warn[0].target, "vesk_policy_caa::bundle");

  // Listed principals.json holding an array.
  write_file(dir / "manifest.json", R"({"version":1,"created_at":0,"files":[{"filename":"principals.json","sha256_hex":")" +
                                        bundle::sha256_hex("[]") + "\"}]}");
  // This is the same "[]" that was ignored while unlisted. Its digest now matches the manifest, so
  // the refusal comes from its shape.
  EXPECT_EQ(bundle::load_unsigned_bundle(dir.path()).error().message(),
            "principals.json malformed: invalid type: sequence, expected a map at line 1 column 1");
}

// principals.json is read with the JSON reader's nesting bound (128 levels),
// so an attribute nested 100,000 deep is refused while it is read, before
// anything copies it, on a 1 MiB stack; one nested past the engine's own
// bound but within the reader's loads, and the engine refuses it.
TEST(BundleLoader, DeepPrincipalAttributes) {
  TempDir dir;
  // Rewrites all three files with digests computed from the same strings, so it can be called
  // repeatedly and the nesting depth is the one thing that varies.
  auto write_bundle = [&](int levels) {
    const std::string policy =
        "permit(principal, action == Action::\"register_agent\", resource == AgentClass::\"gold\") "
        "when { principal.grade_level >= 5 };";
    // The value of x is the number 1 inside `levels` nested arrays. The grade of 7 meets the
    // policy's minimum of 5, so a refusal cannot be blamed on the grade.
    const std::string principals = R"({"deep":{"grade_level":7,"x":)" + std::string(levels, '[') + "1" +
                                   std::string(levels, ']') + "}}";
    write_file(dir / "entitlement.cedar", policy);
    write_file(dir / "principals.json", principals);
    write_file(dir / "manifest.json", R"({"version":1,"created_at":0,"files":[{"filename":"entitlement.cedar","sha256_hex":")" +
                                          bundle::sha256_hex(policy) + R"("},{"filename":"principals.json","sha256_hex":")" +
                                          bundle::sha256_hex(principals) + "\"}]}");
  };
  test_support::on_small_stack([&] {
    write_bundle(100000);
    auto refused = bundle::load_unsigned_bundle(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::PrincipalsMalformed);
    EXPECT_NE(refused.error().message().find("recursion limit exceeded"), std::string::npos) << refused.error().message();

    // The two enclosing objects plus 100 arrays make 102 levels, within the reader's 128 but past
    // the engine's 64.
    write_bundle(100);
    auto b = bundle::load_unsigned_bundle(dir.path());
    ASSERT_TRUE(b) << b.error().message();
    auto store = std::make_shared<vesk_cedar::MemoryEntityStore>();
    // Run here, on this thread's small stack.
    boost::asio::io_context io;
    // Drives one coroutine to completion on the calling thread. Once run() has drained its work
    // the context is stopped, so without restart() the next run() would return at once and
    // fut.get() would wait forever.
    auto run = [&io](auto aw) {
      auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
      io.restart();
      io.run();
      return fut.get();
    };
    // Creates the class that the policy names as its resource, so that the evaluation has a
    // matching entity.
    run(store->insert_agent_class("gold", {}));
    // The principals are moved out of the bundle, and afterwards just its policy text is used.
    run(store->replace_principals(std::move(b->principals)));
    auto engine = vesk_cedar::CedarPolicyEngine::create(b->policy_text, store);
    ASSERT_TRUE(engine);
    auto r = run((*engine)->evaluate("gold", "deep"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vesk_auth::policy::PolicyError::Kind::InvalidPrincipalAttributes);
    EXPECT_EQ(r.error().text, "attribute \"x\" is nested deeper than 64 levels (the bound on attribute value nesting)");
  });
}

TEST(BundleEntities, AgentClassFileReading) {
  // The members shared by the object-form cases. trust_level is left out so that each case can
  // give it, misspell it, repeat it or omit it.
  const std::string body = R"("scope_ceiling_json":"{}","require_ciba":false,"ciba_actions":[],"purpose_required":false)";
  // Folds success and refusal into one string, so a single table can hold both outcomes.
  auto read = [](const std::string& text) -> std::string {
    auto r = bundle::parse_agent_classes(text);
    return r ? "ok" : r.error().message();
  };
  // The u32 limit is tested on both sides: 4294967295 is read, 4294967296 is refused. Columns
  // count from 1 and point at the end of the offending token: 43 characters come before that
  // ten-digit number, so it ends at column 53. A missing field is reported at the object's closing
  // brace. The object form may leave out max_calls, while the array form needs all six elements,
  // with null in the fifth place for no value.
  struct Case {
    std::string text, outcome;
  } cases[] = {
      {R"({"c":{"trust_level":"Enrolled",)" + body + "}}", "ok"},
      {R"({"c":{"trust_level":"Enrolled","max_calls":null,"comment":1,)" + body + "}}", "ok"},
      {R"({"c":{"trust_level":"Enrolled","max_calls":4294967295,)" + body + "}}", "ok"},
      {R"({"c":["Enrolled","{}",true,["a"],null,false]})", "ok"},
      {R"({"c":{"trust_level":"Enrolled","max_calls":4294967296,)" + body + "}}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {R"({"c":{"trust_level":"enrolled",)" + body + "}}",
       "unknown variant `enrolled`, expected one of `Ephemeral`, `Enrolled`, `PolicyBound`, `HumanConfirmed` at line 1 "
       "column 30"},
      {R"({"c":{)" + body + "}}", "missing field `trust_level` at line 1 column 96"},
      {R"({"c":{"trust_level":"Enrolled","trust_level":"Enrolled",)" + body + "}}",
       "duplicate field `trust_level` at line 1 column 44"},
      {R"({"c":{"trust_level":"Enrolled","scope_ceiling_json":{},"require_ciba":false,"ciba_actions":[],"purpose_required":false}})",
       "invalid type: map, expected a string at line 1 column 53"},
      {R"({"c":["Enrolled","{}",true,["a"],null]})",
       "invalid length 5, expected struct AgentClassEntity with 6 elements at line 1 column 38"},
      {R"({"c":["Enrolled","{}",true,["a"],null,false,1]})", "trailing characters at line 1 column 45"},
      {R"({"c":1})", "invalid type: integer `1`, expected struct AgentClassEntity at line 1 column 6"},
  };
  // Non-fatal, so one wrong row does not hide the others; the input text identifies the row.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.outcome) << c.text;
  // A class given twice: the later one wins.
  auto twice = bundle::parse_agent_classes(R"({"c":["Enrolled","{}",true,[],null,false],"c":["Ephemeral","{}",true,[],7,false]})");
  ASSERT_TRUE(twice.has_value());
  // The first entry has null in this place and the second has 7, so the value shows which one was
  // kept.
  EXPECT_EQ(twice->at("c").max_calls, 7u);
}

// Signatures the loader accepts verify under an independent implementation
// (@noble/curves).
TEST_F(SignedBundle, SignatureVerifiesUnderNoble) {
  ASSERT_TRUE(load().has_value());
  const std::string manifest = read_file(dir_ / "manifest.json");
  const std::string sigbytes = read_file(dir_ / "manifest.sig");
  // Two requests share the key and signature, and the second message has one extra space.
  // Expecting false for it catches a checker that accepts everything.
  nlohmann::json req = {{"verify",
                         {{{"label", bundle::kSignatureContext},
                           {"pub", brelk::codec::hex_encode(key_.public_point().compress())},
                           {"msg", brelk::codec::hex_encode(bytes_of(manifest))},
                           {"sig", brelk::codec::hex_encode(bytes_of(sigbytes))}},
                          {{"label", bundle::kSignatureContext},
                           {"pub", brelk::codec::hex_encode(key_.public_point().compress())},
                           {"msg", brelk::codec::hex_encode(bytes_of(manifest + " "))},
                           {"sig", brelk::codec::hex_encode(bytes_of(sigbytes))}}}}};
  write_file(dir_ / "req.json", req.dump());
  // The macro is joined to its neighbours as a string literal, and the command needs node on the
  // PATH.
  const std::string cmd = "node " BRELK_SOURCE_DIR "/tests/peers/ristretto.mjs " + (dir_ / "req.json").string();
  std::string out;
  // If the process cannot be started, `out` stays empty and the final comparison fails, so the
  // check is not silently skipped.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  // Compared exactly, so the script must print this JSON with no trailing newline.
  EXPECT_EQ(out, R"({"verified":[true,false]})");
}

}  // namespace loader_test
