// The signed resource-server allowlist: documents signed at test time by an
// independent Ristretto255 signer (tests/peers/ristretto.mjs, @noble/curves),
// every refusal in its exact words, the anti-rollback floor, and the value
// the authenticator reads back.
#include "supervisor/rs_allowlist.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/rs_allowlist.hpp"
#include "class_manifest/admin_key.hpp"
#include "common/log.hpp"
#include "node_peer.hpp"
#include "temp_dir.hpp"

namespace rs_allowlist_test {

namespace fs = std::filesystem;
namespace rs = vesk_supervisor::rs_allowlist;
using Kind = rs::RsAllowlistLoadError::Kind;

// Test keys only (little-endian scalars).
constexpr const char* kAdminSecret = "1111111111111111111111111111111111111111111111111111111111111101";
// Signs "base" a second time, giving a well-formed signature that fails only because its key is
// not the pinned one.
constexpr const char* kOtherSecret = "2222222222222222222222222222222222222222222222222222222222222202";
constexpr std::uint64_t kIssued = 1700000000000;
// One second after issue, which lies inside the 5000 ms window of the documents that carry one.
constexpr std::uint64_t kNow = kIssued + 1000;

// The entries as signed, with members sorted by name. The second has no URLs and an empty
// tls_trust_anchor, which the authenticator reads back as no anchor.
const std::string kEntries =
    R"([{"aud_hash":"h1","canonical_service_id":"crm","endpoint_urls":["https://crm.example/a","https://crm.example/b"],)"
    R"("tls_trust_anchor":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},)"
    R"({"aud_hash":"h2","canonical_service_id":"wiki","endpoint_urls":[],"tls_trust_anchor":""}])";
// The same entries as handed on, with members in a different order: service id, URLs, aud_hash,
// anchor. Tests compare this to the byte, so a change of order or spacing in env_value shows up
// here.
const std::string kEnvValue =
    R"([{"canonical_service_id":"crm","endpoint_urls":["https://crm.example/a","https://crm.example/b"],"aud_hash":"h1",)"
    R"("tls_trust_anchor":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},)"
    R"({"canonical_service_id":"wiki","endpoint_urls":[],"aud_hash":"h2","tls_trust_anchor":""}])";

// A document in canonical member order; `over` replaces or adds members
// (raw JSON values), an empty value drops one.
std::string doc(const std::map<std::string, std::string>& over = {}) {
  // std::map iterates in key order, which is what puts the members into canonical order. An added
  // member such as max_age_ms falls into place between issued_by and org_id by itself.
  std::map<std::string, std::string> m = {
      {"admin_signing_kid", R"("kid-1")"}, {"agent_class", R"("analyst")"},
      {"entries", kEntries},               {"issued_at", std::to_string(kIssued)},
      {"issued_by", R"("admin@example")"}, {"org_id", R"("org-1")"},
      {"status", R"("active")"},           {"version", "7"},
  };
  for (const auto& [k, v] : over) {
    // Empty means "leave the member out". A member whose value is the empty JSON string therefore
    // has to be passed as two quote characters.
    if (v.empty()) m.erase(k);
    else m[k] = v;
  }
  std::string out = "{";
  // Once a member has followed the opening brace, out is longer than one character and the next
  // member starts with a comma.
  for (const auto& [k, v] : m) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
  return out + "}";
}

// Entries are kept minimal, 83 bytes each, so that the count is what a document runs into. 4097 of
// them make 4097 * 83 + 4096 commas + 2 brackets = 344149 bytes, far below the 1048576-byte
// document ceiling.
std::string many_entries(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"aud_hash":"","canonical_service_id":"s","endpoint_urls":[],"tls_trust_anchor":""})";
  return out + "]";
}

// The documents the suite signs, by name.
std::map<std::string, std::string> documents() {
  std::string exact = doc({{"version", "8"}});
  // Trailing spaces are still valid JSON, so the document reaches the ceiling without changing its
  // meaning. The padding has to come before signing, because the signature covers the bytes and
  // not the parsed value.
  exact += std::string(rs::kMaxDocumentBytes - exact.size(), ' ');
  // Names are the lookup keys for both texts and signatures. The two "past the" documents meet
  // different limits: 4096 minimal entries overflow one environment string, while a single entry
  // with a 70000-character URL stays below that limit and is refused for the destination policy
  // made from it. "max_age_secs" also carries a proper max_age_ms, so the wrong field is refused
  // even beside the right one. The two "huge" values are INT64_MAX plus one.
  return {
      {"base", doc()},
      {"v9", doc({{"version", "9"}})},
      {"unknown member", doc({{"extra", "1"}})},
      {"no issued_by", doc({{"issued_by", ""}})},
      {"other org", doc({{"org_id", R"("org-2")"}})},
      {"revoked", doc({{"status", R"("revoked")"}})},
      {"too many entries", doc({{"entries", many_entries(4097)}})},
      {"past the environment", doc({{"entries", many_entries(4096)}})},
      {"past the frame", doc({{"entries", R"([{"aud_hash":"h","canonical_service_id":"big","endpoint_urls":["https://big.example/)" +
                                              std::string(70000, 'p') + R"("],"tls_trust_anchor":""}])"}})},
      {"max_age_secs", doc({{"max_age_secs", "60"}, {"max_age_ms", "5000"}})},
      {"huge version", doc({{"version", "9223372036854775808"}})},
      {"huge issued_at", doc({{"issued_at", "9223372036854775808"}})},
      {"window", doc({{"max_age_ms", "5000"}})},
      {"nulls", doc({{"max_age_ms", "null"}, {"max_age_secs", "null"}})},
      {"exactly 1 MiB", exact},
      {"dotted", doc({{"org_id", R"("acme.com")"}, {"agent_class", R"("docs.reader")"}})},
  };
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive; as a signed char they would shift to a
  // negative index into the digit table.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string unhex(const std::string& h) {
  std::string out;
  // Takes two digits at a time, so "ff" becomes the single byte 255. An odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // next line of a test can read the bytes. An existing file is truncated.
  std::ofstream(p, std::ios::binary) << bytes;
}
// A missing file reads as empty, so callers that must tell the two apart check for existence
// first.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds what the signing tests share: signatures made once for the suite, the decoded admin key,
// and a manifest directory that place() renews for each case. Calling place() moves base_, and
// floor_file() and later steps follow it, so a floor must be written after place() and not before.
class RsAllowlistTest : public ::testing::Test {
 protected:
  struct Signed {
    std::string admin_pub_hex;
    std::map<std::string, std::string> sigs;  // by document name, raw 64 bytes
    std::string other_key_sig;                // "base" under another key
  };

  // Signs all documents in one run of the node peer, because starting a process for each test
  // would be slow. The peer answers with a list in request order, so the replies are matched to
  // names by position only.
  static void SetUpTestSuite() {
    nlohmann::json req;
    req["sign"] = nlohmann::json::array();
    for (const auto& [name, text] : documents())
      req["sign"].push_back({{"label", "brelk-rsallowlist-v1"}, {"secret", kAdminSecret}, {"msg", hex(text)}});
    // Goes last, after the named documents, so that its answer is found at the index left over
    // when the loop below ends.
    req["sign"].push_back({{"label", "brelk-rsallowlist-v1"}, {"secret", kOtherSecret}, {"msg", hex(doc())}});
    auto out = test_support::run_node_peer("ristretto.mjs", req.dump());
    ASSERT_TRUE(out) << "the node signer failed (run npm ci in tests/)";
    auto answer = nlohmann::json::parse(*out).at("signed");
    // Allocated only after the peer has answered and its reply has parsed. Until then signed_
    // stays null, which SetUp takes as a sign that there are no signatures.
    signed_ = new Signed;
    std::size_t i = 0;
    // documents() is called again and must give the same order as in the request; a map keyed by
    // name does. One step of i goes with one document.
    for (const auto& [name, text] : documents()) {
      // Rewritten on each pass with the same value, since the named documents are all signed with
      // kAdminSecret.
      signed_->admin_pub_hex = answer[i]["pub"].get<std::string>();
      signed_->sigs[name] = unhex(answer[i++]["sig"].get<std::string>());
    }
    signed_->other_key_sig = unhex(answer[i]["sig"].get<std::string>());
  }
  static void TearDownTestSuite() {
    // Also right when signing failed, because deleting a null pointer does nothing.
    delete signed_;
    signed_ = nullptr;
  }

  void SetUp() override {
    if (signed_ == nullptr) GTEST_SKIP() << "no signatures";
    // The signer's public key becomes the pinned admin key. Tests of the launch step pass the hex
    // form instead, as that step decodes it itself.
    auto key = vesk_class_manifest::decode_admin_key_hex(signed_->admin_pub_hex);
    ASSERT_TRUE(key);
    key_ = *key;
  }

  // A fresh manifest directory holding `text` and `sig` for org-1/analyst
  // (a file is left out when its content is nullopt).
  rs::RsAllowlistArtifact place(const std::optional<std::string>& text, const std::optional<std::string>& sig) {
    // A new numbered directory for each call keeps the version floor of one case from deciding the
    // next.
    base_ = tmp_.path() / std::to_string(cases_++);
    // Dereferenced unchecked because org-1 and analyst are valid file names, for which derive
    // gives a value.
    auto a = *rs::RsAllowlistArtifact::derive(base_, "org-1", "analyst");
    fs::create_directories(a.allowlist_path.parent_path());
    if (text) write_file(a.allowlist_path, *text);
    if (sig) write_file(a.signature_path, *sig);
    return a;
  }
  rs::RsAllowlistArtifact place_signed(const std::string& name) {
    // at() throws on a name that documents() does not hold, so a mistyped name fails the test and
    // is not taken for an empty file.
    return place(documents().at(name), signed_->sigs.at(name));
  }
  std::expected<rs::RsAllowlistSource, rs::RsAllowlistLoadError> resolve(const rs::RsAllowlistArtifact& a,
                                                                         std::uint64_t now = kNow,
                                                                         bool managed = false) {
    return rs::resolve_rs_allowlist(a, key_, "org-1", "analyst", managed, now);
  }
  // One floor file per organisation directory, holding JSON keyed first by org id and then by
  // class, with the highest accepted version as the value.
  fs::path floor_file() const { return base_ / "org-1" / ".rs-allowlist-version.json"; }

  // Static because the signatures outlive the fixture object, which is made anew for each test.
  static inline Signed* signed_ = nullptr;
  test_support::TempDir tmp_{"rs-allowlist"};
  fs::path base_;
  int cases_ = 0;
  rs::AdminKey key_;
};

TEST_F(RsAllowlistTest, ASignedDocumentBecomesTheExactVariableTheAuthenticatorReadsBack) {
  auto a = place_signed("base");
  // Filled beforehand with another org and another class, so the check after the resolve can tell
  // a merge from a plain overwrite.
  write_file(floor_file(), R"({"org-0":{"x":3},"org-1":{"other":1}})");
  auto r = resolve(a);
  ASSERT_TRUE(r) << r.error().message();
  // std::get throws if the result were one of the two unsigned outcomes, so reaching the fields
  // also proves that the signed path was taken.
  const auto& v = std::get<rs::Signed>(*r).allowlist;
  EXPECT_EQ(v.version, 7u);
  EXPECT_EQ(v.admin_signing_kid, "kid-1");
  EXPECT_EQ(v.issued_by, "admin@example");
  auto value = rs::env_value(*r);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, kEnvValue);
  // The floor advanced; other orgs and classes kept; compact, sorted.
  EXPECT_EQ(read_file(floor_file()), R"({"org-0":{"x":3},"org-1":{"analyst":7,"other":1}})");

  // Feeds the string to the authenticator's own reader, so that writer and reader cannot drift
  // apart unnoticed.
  auto read_back = vesk_auth::agent_service::effective_rs_allowlist({}, *value);
  ASSERT_TRUE(read_back) << read_back.error().message();
  ASSERT_EQ(read_back->size(), 2u);
  EXPECT_EQ((*read_back)[0].canonical_service_id, "crm");
  EXPECT_EQ((*read_back)[0].endpoint_urls, (std::vector<std::string>{"https://crm.example/a", "https://crm.example/b"}));
  EXPECT_EQ((*read_back)[0].aud_hash, "h1");
  EXPECT_EQ((*read_back)[0].tls_trust_anchor, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  EXPECT_EQ((*read_back)[1].tls_trust_anchor, std::nullopt);

  // No signed document: the managed host's empty list reads back empty.
  EXPECT_EQ(rs::env_value(rs::ManagedNone{}), "[]");
  EXPECT_TRUE(vesk_auth::agent_service::effective_rs_allowlist({}, std::string("[]"))->empty());
  // The stopgap yields no variable at all, which is a different answer from the empty list above.
  EXPECT_EQ(rs::env_value(rs::Stopgap{}), std::nullopt);
}

TEST_F(RsAllowlistTest, EveryRefusalIsInItsOwnWords) {
  const auto& sigs = signed_->sigs;
  // Keeps the first half, R, and replaces s with 32 bytes of 0xff. That number is larger than the
  // group order, so the signature is rejected as malformed and not merely as one that does not
  // verify.
  std::string bad_s = sigs.at("base").substr(0, 32) + std::string(32, '\xff');
  std::string respelled = documents().at("base");
  // A space after the opening brace leaves the JSON value the same but changes the signed bytes,
  // so the old signature must not verify.
  respelled.insert(1, " ");
  // The last two members have defaults, so only the rows about time or the floor need to name
  // them.
  struct Row {
    const char* name;
    std::optional<std::string> text, sig;
    Kind kind;
    std::string message;  // {doc}, {sig} and {floor} stand for the paths
    std::uint64_t now = kNow;
    std::optional<std::string> floor = std::nullopt;
  };
  // Spaces only, so neither the signature nor the JSON would hold up. That the answer is TooLarge
  // shows the size is judged before either of them.
  const std::string big(rs::kMaxDocumentBytes + 1, ' ');
  // Rows about content use documents with a valid signature, so the named refusal is the only
  // thing wrong with them. The figure 344093 in one text is 4096 * 83 + 4095 commas + 2 brackets =
  // 344065 bytes of value, plus 26 for the variable's name, one for '=' and one for the end byte.
  // The window rows sit one millisecond outside it on either side: kIssued - 1 and kIssued + 5001.
  const Row rows[] = {
      {"one byte over the ceiling", big, sigs.at("base"), Kind::TooLarge,
       "RS allowlist {doc} is 1048577 bytes; ceiling is 1048576"},
      {"hex text in the signature file", documents().at("base"), hex(sigs.at("base")), Kind::SignatureLength,
       "RS allowlist signature {sig}: must be 64 bytes, got 128"},
      {"short signature", documents().at("base"), std::string(63, 'x'), Kind::SignatureLength,
       "RS allowlist signature {sig}: must be 64 bytes, got 63"},
      {"non-canonical s", documents().at("base"), bad_s, Kind::SignatureMalformed,
       "RS allowlist signature {sig} is malformed (non-canonical R or s)"},
      {"another key", documents().at("base"), signed_->other_key_sig, Kind::SignatureInvalid,
       "RS allowlist {doc}: admin_signature does not verify under the pinned org admin key"},
      {"re-serialised bytes", respelled, sigs.at("base"), Kind::SignatureInvalid,
       "RS allowlist {doc}: admin_signature does not verify under the pinned org admin key"},
      {"unknown member", documents().at("unknown member"), sigs.at("unknown member"), Kind::MalformedJson,
       "RS allowlist {doc}: malformed canonical JSON: unknown field `extra`"},
      {"no issued_by", documents().at("no issued_by"), sigs.at("no issued_by"), Kind::MalformedJson,
       "RS allowlist {doc}: malformed canonical JSON: missing field `issued_by`"},
      {"other org", documents().at("other org"), sigs.at("other org"), Kind::IdentityMismatch,
       "RS allowlist {doc}: identity mismatch (expected org=org-1/class=analyst, got org=org-2/class=analyst)"},
      {"revoked", documents().at("revoked"), sigs.at("revoked"), Kind::StatusNotActive,
       "RS allowlist {doc}: status is revoked, only \"active\" is loadable"},
      {"4097 entries", documents().at("too many entries"), sigs.at("too many entries"), Kind::TooManyEntries,
       "RS allowlist {doc}: 4097 entries exceeds the 4096 ceiling"},
      // What the entries make must reach the authenticator (one environment
      // string) and then the TQS (one frame); the 4,096-entry ceiling alone
      // does not see to either.
      {"past the environment", documents().at("past the environment"), sigs.at("past the environment"),
       Kind::TooLargeToHandOver,
       "RS allowlist {doc}: its entries (4096) make a VESK_RS_ALLOWLIST_VERIFIED string of 344093 bytes, and Linux "
       "starts a program with at most 131072 bytes per environment string (MAX_ARG_STRLEN, the name, '=' and the end "
       "byte included); remove or shorten entries"},
      {"past the frame", documents().at("past the frame"), sigs.at("past the frame"), Kind::TooLargeToHandOver,
       "RS allowlist {doc}: its entries (1) make a destination policy of "},
      {"max_age_secs", documents().at("max_age_secs"), sigs.at("max_age_secs"), Kind::MaxAgeSecsField,
       "RS allowlist {doc}: `max_age_secs` is not a field on this artifact — use `max_age_ms`. `RsAllowlist.issued_at` "
       "is Unix MILLISECONDS (the class manifest next door uses SECONDS, which is where this name comes from), so the "
       "VALUE must be rescaled too, not just renamed: 60 seconds is 60000 ms. Renaming alone would set a deadline 1000x "
       "too short. See ADR-0069 D-69-3."},
      {"huge version", documents().at("huge version"), sigs.at("huge version"), Kind::NotRepresentable,
       "RS allowlist {doc}: version is 9223372036854775808, above INT64_MAX (9223372036854775807) — not representable "
       "across this chain"},
      {"huge issued_at", documents().at("huge issued_at"), sigs.at("huge issued_at"), Kind::NotRepresentable,
       "RS allowlist {doc}: issued_at is 9223372036854775808, above INT64_MAX (9223372036854775807) — not "
       "representable across this chain"},
      {"not yet valid", documents().at("window"), sigs.at("window"), Kind::NotYetValid,
       "RS allowlist {doc}: not yet valid — issued_at 1700000000000 is in the future, now is 1699999999999. This "
       "host's clock is very likely wrong; a near-zero epoch reads as \"before every real artifact\". See ADR-0069 "
       "D-69-4.",
       kIssued - 1},
      {"expired", documents().at("window"), sigs.at("window"), Kind::Expired,
       "RS allowlist {doc}: expired — issued_at 1700000000000 + max_age_ms 5000 is 1700000005000, now is "
       "1700000005001. The signature is still valid; the document is not.",
       kIssued + 5001},
      {"rollback", documents().at("base"), sigs.at("base"), Kind::Rollback,
       "RS allowlist {doc}: version 7 is below the highest version this host has          accepted (9) — refusing a "
       "rolled-back allowlist",
       kNow, R"({"org-1":{"analyst":9}})"},
      {"floor not JSON", documents().at("base"), sigs.at("base"), Kind::Floor,
       "RS allowlist version floor {floor}: ", kNow, "not json"},
      {"signature deleted", documents().at("base"), std::nullopt, Kind::ReadSignature,
       "reading RS allowlist signature {sig}: No such file or directory (os error 2)"},
      {"document deleted", std::nullopt, sigs.at("base"), Kind::Read,
       "reading RS allowlist {doc}: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = place(row.text, row.sig);
    // Written after place(), which chose the directory that floor_file() points into.
    if (row.floor) write_file(floor_file(), *row.floor);
    // Absent and empty both become "" here, and the comparison after the refusal uses the same
    // rule.
    const std::string floor_before = fs::exists(floor_file()) ? read_file(floor_file()) : "";
    auto r = resolve(a, row.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind);
    std::string expected = row.message;
    // The paths exist only once place() has picked a directory, so the table carries tags and they
    // are filled in here. Each tag is replaced at its first occurrence only.
    for (auto [tag, p] : {std::pair<std::string, fs::path>{"{doc}", a.allowlist_path}, {"{sig}", a.signature_path},
                          {"{floor}", floor_file()}}) {
      if (auto at = expected.find(tag); at != std::string::npos) expected.replace(at, tag.size(), p.string());
    }
    // Texts that end in the JSON reader's own words are pinned up to them.
    EXPECT_EQ(r.error().message().substr(0, expected.size()), expected) << r.error().message();
    // A refusal never moves the floor.
    EXPECT_EQ(fs::exists(floor_file()) ? read_file(floor_file()) : "", floor_before);
  }

  // No admin key: refused before anything is read.
  auto a = place(documents().at("base"), sigs.at("base"));
  // Both files are present and correctly signed, so the absent key is the sole cause of the
  // refusal.
  auto r = rs::resolve_rs_allowlist(a, std::nullopt, "org-1", "analyst", false, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RS allowlist " + a.allowlist_path.string() +
                                     ": no org admin verification key configured (class_manifest_admin_verify_key_hex / "
                                     "BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX) — refusing to trust an "
                                     "unverified allowlist");
  // A directory where the document should be.
  auto d = place(std::nullopt, sigs.at("base"));
  fs::create_directory(d.allowlist_path);
  EXPECT_EQ(resolve(d).error().message(),
            "reading RS allowlist " + d.allowlist_path.string() + ": Is a directory (os error 21)");
  // A FIFO there is refused at once, never waited on.
  fs::remove(d.allowlist_path);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open here would
  // hang the launch.
  ASSERT_EQ(::mkfifo(d.allowlist_path.c_str(), 0600), 0);
  EXPECT_EQ(resolve(d).error().message(), "reading RS allowlist " + d.allowlist_path.string() + ": not a regular file");
}

TEST_F(RsAllowlistTest, SizeWindowAndFloorEdgesAreAccepted) {
  // Exactly the ceiling is read.
  auto exact = place_signed("exactly 1 MiB");
  // 1048576 bytes pass here and 1048577 are refused in the table above, so the ceiling itself is
  // allowed.
  auto r = resolve(exact);
  ASSERT_TRUE(r) << r.error().message();
  // Null and absent optional members, and a future document without a window.
  EXPECT_TRUE(resolve(place_signed("nulls"), kIssued - 100000)) << "no window: the clock is not consulted";
  // The last millisecond of the window is still valid.
  EXPECT_TRUE(resolve(place_signed("window"), kIssued + 5000));

  // An equal version is accepted and leaves the floor file as it was.
  auto a = place_signed("base");
  // The supervisor writes the floor compact, so the spaces and the newline would be lost on a
  // rewrite. Finding them intact proves that the file was not written.
  const std::string floor_text = "{ \"org-1\" : {\"analyst\": 7} }\n";
  write_file(floor_file(), floor_text);
  ASSERT_TRUE(resolve(a));
  EXPECT_EQ(read_file(floor_file()), floor_text);
  // A higher one moves it up; the lower one is then a rollback.
  write_file(a.allowlist_path, documents().at("v9"));
  write_file(a.signature_path, signed_->sigs.at("v9"));
  ASSERT_TRUE(resolve(a));
  EXPECT_EQ(read_file(floor_file()), R"({"org-1":{"analyst":9}})");
  write_file(a.allowlist_path, documents().at("base"));
  write_file(a.signature_path, signed_->sigs.at("base"));
  // The floor is now 9, so version 7, accepted a moment ago in this same directory, is refused.
  EXPECT_EQ(resolve(a).error().kind(), Kind::Rollback);
}

TEST_F(RsAllowlistTest, DeletingTheSignedFilesDoesNotFallBackToTheUnsignedList) {
  auto a = place_signed("base");
  // This acceptance records version 7 in the floor file, and that record is what the refusals
  // below rest on.
  ASSERT_TRUE(resolve(a));
  fs::remove(a.allowlist_path);
  fs::remove(a.signature_path);
  // The refusal must be the same on both kinds of host, since either one would otherwise have an
  // unsigned outcome to fall back to.
  for (bool managed : {false, true}) {
    auto r = resolve(a, kNow, managed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Missing);
    EXPECT_EQ(r.error().message(),
              "RS allowlist " + a.allowlist_path.string() +
                  ": missing, but this host has accepted version 7 for org=org-1/class=analyst — refusing to fall back "
                  "to an unsigned allowlist (restore the signed files, or remove that entry from " +
                  floor_file().string() + ")");
  }
  // A host that never accepted one keeps its fall-backs.
  auto fresh = place(std::nullopt, std::nullopt);
  // With neither files nor a floor, the managed flag alone picks the outcome: the stopgap without
  // it, the empty list with it.
  EXPECT_TRUE(std::holds_alternative<rs::Stopgap>(*resolve(fresh, kNow, false)));
  EXPECT_TRUE(std::holds_alternative<rs::ManagedNone>(*resolve(fresh, kNow, true)));
}

TEST(RsAllowlistNames, ADirectoryEntryOfAnyBytesButSlashAndNulNamesAnAllowlist) {
  const fs::path dir = "/m";
  // A row gives a pair of names and the exact reason it is turned down. The length rows sit on the
  // edge: ".rs-allowlist.json" is 18 bytes, so a class of 237 makes a file name of 255 and passes,
  // while 238 makes 256 and does not. The org id has no suffix and may use all 255 bytes itself.
  struct Row {
    std::string org, cls;
    std::optional<std::string> why;  // nothing: the pair names an allowlist
  } rows[] = {
      {"acme.com", "docs.reader", std::nullopt},
      {".acme", "a b", std::nullopt},
      {std::string(255, 'o'), std::string(237, 'c'), std::nullopt},
      {"org-1", std::string(238, 'c'),
       "agent_class is 238 bytes, so its allowlist's file name ({agent_class}.rs-allowlist.json) would be 256 bytes, "
       "longer than a file name may be (255)"},
      {std::string(256, 'o'), "c", "org_id is 256 bytes, longer than a file name may be (255)"},
      {"acme/eu", "c", "org_id \"acme/eu\" holds a \"/\", so it would name a nested path"},
      {"..", "c", "org_id \"..\" names a directory itself, not an entry in one"},
      {"org-1", ".", "agent_class \".\" names a directory itself, not an entry in one"},
      {"org-1", "/c", "agent_class \"/c\" holds a \"/\", so it would name a nested path"},
      {"org-1", "", "agent_class is empty"},
      {std::string("a\0b", 3), "c", "org_id \"a\\0b\" holds a NUL character"},
  };
  for (const auto& row : rows) {
    // Cut to 20 characters a side, because some names run to 256 bytes and would swamp the failure
    // output.
    SCOPED_TRACE(row.org.substr(0, 20) + "/" + row.cls.substr(0, 20));
    EXPECT_EQ(rs::why_no_artifact(row.org, row.cls), row.why);
    const auto a = rs::RsAllowlistArtifact::derive(dir, row.org, row.cls);
    // The two functions must agree: derive gives an artifact exactly when why_no_artifact has no
    // reason to offer.
    ASSERT_EQ(a.has_value(), !row.why);
    if (a) {
      EXPECT_EQ(a->allowlist_path, dir / row.org / (row.cls + ".rs-allowlist.json"));
      EXPECT_EQ(a->signature_path, dir / row.org / (row.cls + ".rs-allowlist.sig"));
    }
  }
}

// The floor is updated through a temporary file with a fixed name. If a link already sits at that
// name, writing through it would overwrite whatever it points to, so the test places one there and
// checks that the target keeps its content.
TEST_F(RsAllowlistTest, APlantedTemporaryLinkIsRemovedNotFollowed) {
  auto a = place_signed("base");
  const fs::path victim = tmp_.path() / "victim";
  write_file(victim, "precious");
  const fs::path temp = base_ / "org-1" / ".rs-allowlist-version.tmp";
  fs::create_symlink(victim, temp);
  // No floor exists yet, so accepting version 7 has to write one and goes through the temporary
  // name.
  ASSERT_TRUE(resolve(a));
  EXPECT_EQ(read_file(victim), "precious");
  // symlink_status looks at the link itself. A plain exists() would follow it and report on the
  // victim file instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_EQ(read_file(floor_file()), R"({"org-1":{"analyst":7}})");
  // A stale temporary file is replaced too.
  write_file(temp, "stale");
  // Puts the floor back to empty so that version 7 counts as an advance again. With an equal
  // version the floor is left alone and the stale temporary file would not be touched.
  write_file(floor_file(), "{}");
  ASSERT_TRUE(resolve(a));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_EQ(read_file(floor_file()), R"({"org-1":{"analyst":7}})");
}

TEST_F(RsAllowlistTest, TheLaunchStepRefusesAsAConfigurationErrorAndLogsItsOutcome) {
  // The launch step takes its environment as a snapshot argument, so managed and unmanaged hosts
  // can be played without changing the process's own variables.
  const brelk::env::Snapshot unmanaged;
  const brelk::env::Snapshot blank{{"VESK_CAA_ORCHESTRATOR_URL", "   "}};  // still not managed
  const brelk::env::Snapshot managed{{"VESK_CAA_ORCHESTRATOR_URL", "https://caa.example"}};
  vesk_supervisor::config::AgentConfig agent;
  agent.agent_id = "a1";
  agent.agent_class = "analyst";
  // This directory is never created, so it stands for a host that has no manifest files.
  const fs::path none = tmp_.path() / "empty";

  // A malformed key refuses even on a legacy host without files.
  auto bad = rs::resolve_rs_allowlist_env(agent, "org-1", none, std::string("zz"), unmanaged);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().config_refused());
  EXPECT_EQ(bad.error().message().rfind("Configuration validation failed: agent a1: class_manifest_admin_verify_key_hex: ", 0),
            0u)
      << bad.error().message();

  // Capturing starts only now, so messages from the malformed-key attempt are not counted.
  brelk::log::Capture cap;
  auto legacy = rs::resolve_rs_allowlist_env(agent, "org-1", none, signed_->admin_pub_hex, unmanaged);
  ASSERT_TRUE(legacy);
  // The result has two layers: the outer one says the launch may go on, and the inner nullopt says
  // there is no variable to set.
  EXPECT_EQ(*legacy, std::nullopt);
  EXPECT_EQ(cap.find("ADR-0068: legacy/standalone host (VESK_CAA_ORCHESTRATOR_URL unset) — falling back              "
                     "to the unsigned VESK_RS_ALLOWLIST dev/demo stopgap")
                .size(),
            1u);
  // A value of spaces counts as unset. The log was counted before this call, so the expected count
  // of one belongs to the first run alone.
  EXPECT_EQ(*rs::resolve_rs_allowlist_env(agent, "org-1", none, std::nullopt, blank), std::nullopt);
  // Set but unreadable is refused: taken for unset it would fall back to
  // the unsigned stopgap.
  const brelk::env::Snapshot unreadable{{"VESK_CAA_ORCHESTRATOR_URL", "https://caa.example\xff"}};
  auto unread = rs::resolve_rs_allowlist_env(agent, "org-1", none, std::nullopt, unreadable);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().config_refused());
  EXPECT_EQ(unread.error().message(),
            "Configuration validation failed: agent a1: VESK_CAA_ORCHESTRATOR_URL is set to a non-UTF-8 value");
  // On a managed host the same lack of files gives "[]" and not nullopt: the authenticator is told
  // outright that it has no destinations. Neither a manifest directory nor a key is needed for
  // that.
  EXPECT_EQ(*rs::resolve_rs_allowlist_env(agent, "org-1", std::nullopt, std::nullopt, managed), "[]");
  EXPECT_EQ(cap.find("ADR-0068: no signed RS allowlist on a CAA-managed host — no destinations              "
                     "(Assembler stays Idle; the VESK_RS_ALLOWLIST stopgap is NOT consulted)")
                .size(),
            1u);

  auto a = place_signed("base");
  // Now with real signed files, so the launch step runs the whole check and returns the same
  // string that env_value makes.
  auto value = rs::resolve_rs_allowlist_env(agent, "org-1", base_, signed_->admin_pub_hex, managed);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, kEnvValue);
  auto info = cap.find("ADR-0068: RS allowlist admin_signature re-verified at bind");
  ASSERT_EQ(info.size(), 1u);
  // The kid, version and entry count are logged with the message, and the test reads them back as
  // text.
  EXPECT_EQ(info[0].get("kid"), "kid-1");
  EXPECT_EQ(info[0].get("version"), "7");
  EXPECT_EQ(info[0].get("entries"), "2");

  // Only the signature goes and the document stays. The managed host must then refuse and not
  // treat the pair as absent, which would have given "[]".
  fs::remove(a.signature_path);
  auto refused = rs::resolve_rs_allowlist_env(agent, "org-1", base_, signed_->admin_pub_hex, managed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Configuration validation failed: agent a1: RS allowlist refused: reading RS "
                                       "allowlist signature " +
                                           a.signature_path.string() + ": No such file or directory (os error 2)");
}

// An org id and a class with dots are file names like any other: their
// signed allowlist is read, verified and held by its floor (it was once
// skipped, tampered or deleted, for the unsigned stopgap).
TEST_F(RsAllowlistTest, ADottedOrgIdAndClassAreVerifiedAsAnyOther) {
  vesk_supervisor::config::AgentConfig agent;
  agent.agent_id = "a1";
  agent.agent_class = "docs.reader";
  const brelk::env::Snapshot unmanaged;
  // Set by hand because place() builds paths for org-1 and analyst only.
  base_ = tmp_.path() / "dotted";
  const auto a = rs::RsAllowlistArtifact::derive(base_, "acme.com", "docs.reader");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->allowlist_path, base_ / "acme.com" / "docs.reader.rs-allowlist.json");
  const std::string text = documents().at("dotted");
  write_file(a->allowlist_path, text);
  write_file(a->signature_path, signed_->sigs.at("dotted"));
  // Called once for each state of the files; it reads them from disk again, while the floor left
  // by the first call stays in force.
  auto launch = [&] { return rs::resolve_rs_allowlist_env(agent, "acme.com", base_, signed_->admin_pub_hex, unmanaged); };
  auto value = launch();
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, kEnvValue);
  // The floor sits in the directory named after the dotted org id, and the dots are part of the
  // JSON keys as well.
  EXPECT_EQ(read_file(base_ / "acme.com" / ".rs-allowlist-version.json"), R"({"acme.com":{"docs.reader":7}})");

  std::string tampered = text;
  // Both strings are 13 characters long, so the document keeps its length and still parses. Only
  // the signature can tell that a URL has changed.
  tampered.replace(tampered.find("crm.example/b"), 13, "evil.example/");
  write_file(a->allowlist_path, tampered);
  auto refused = launch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Configuration validation failed: agent a1: RS allowlist refused: RS allowlist " +
                                           a->allowlist_path.string() +
                                           ": admin_signature does not verify under the pinned org admin key");

  fs::remove(a->allowlist_path);
  fs::remove(a->signature_path);
  // Both files are gone, but the floor from the first launch still says that version 7 was
  // accepted, so the unmanaged host does not fall back.
  auto missing = launch();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(": missing, but this host has accepted version 7 for "
                                           "org=acme.com/class=docs.reader"),
            std::string::npos)
      << missing.error().message();
}

// An org id or class that names no allowlist file never turns a signed
// allowlist off without a word: files where the names point (joined as they
// stand) refuse the start, naming the name and why; with none there the log
// says why there is no signed allowlist, and the fall-backs hold.
TEST_F(RsAllowlistTest, ANameThatNamesNoAllowlistRefusesWhereItsFilesLieAndSaysSoWhereNone) {
  const brelk::env::Snapshot unmanaged;
  const brelk::env::Snapshot managed{{"VESK_CAA_ORCHESTRATOR_URL", "https://caa.example"}};
  // planted spells out the path that results from joining the two names as they stand, including a
  // doubled slash or a "..", because the refusal quotes that very spelling.
  struct Row {
    const char* name;
    std::string org, cls;
    std::string planted;  // where the names point, under the manifest directory
    bool link;            // planted as a link to nowhere
    std::string why;
  } rows[] = {
      {"a slash in the org id", "acme/eu", "analyst", "acme/eu/analyst.rs-allowlist.json", false,
       "org_id \"acme/eu\" holds a \"/\", so it would name a nested path"},
      {"the signature alone, through ..", "..", "analyst", "../analyst.rs-allowlist.sig", false,
       "org_id \"..\" names a directory itself, not an entry in one"},
      {"a class beginning with a slash", "org-1", "/analyst", "org-1//analyst.rs-allowlist.json", false,
       "agent_class \"/analyst\" holds a \"/\", so it would name a nested path"},
      {"an empty class", "org-1", "", "org-1/.rs-allowlist.sig", false, "agent_class is empty"},
      {"a link to nowhere", "acme/eu", "analyst", "acme/eu/analyst.rs-allowlist.sig", true,
       "org_id \"acme/eu\" holds a \"/\", so it would name a nested path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The extra "manifests" level gives ".." somewhere to go: the row that climbs out of the
    // manifest directory lands in its own numbered directory and not in one shared with other
    // rows.
    base_ = tmp_.path() / ("unnamed-" + std::to_string(cases_++)) / "manifests";
    fs::create_directories(base_);
    vesk_supervisor::config::AgentConfig agent;
    agent.agent_id = "a1";
    agent.agent_class = row.cls;
    // Joined as plain text, so that "org-1//analyst.rs-allowlist.json" keeps both slashes in the
    // expected message.
    const std::string planted = base_.string() + "/" + row.planted;
    fs::create_directories(fs::path(planted).parent_path());
    // The link has no target, so a check that followed it would report nothing there. The refusal
    // shows that the link itself counts as present.
    if (row.link) fs::create_symlink(tmp_.path() / "nowhere", planted);
    else write_file(planted, doc());
    // The key is valid and the host unmanaged, so presence of the file under such a name is enough
    // to stop the launch; the file itself carries no signature.
    auto refused = rs::resolve_rs_allowlist_env(agent, row.org, base_, signed_->admin_pub_hex, unmanaged);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().config_refused());
    EXPECT_EQ(refused.error().message(),
              "Configuration validation failed: agent a1: RS allowlist refused: RS allowlist \"" + planted +
                  "\" is present, but " + row.why +
                  ": such a name cannot name a signed allowlist, so its signature and version floor cannot be "
                  "checked — refusing to start rather than run without them (give the agent an org_id and "
                  "agent_class that are one file name each, dots allowed, or remove the files)");

    // Removes the link itself for the link row, not what it points to, so the second half runs
    // with nothing left at that path.
    fs::remove(planted);
    // Starts after the refusal, so the two messages expected below are one each from the stopgap
    // call and the managed call.
    brelk::log::Capture cap;
    auto stopgap = rs::resolve_rs_allowlist_env(agent, row.org, base_, signed_->admin_pub_hex, unmanaged);
    ASSERT_TRUE(stopgap) << stopgap.error().message();
    EXPECT_EQ(*stopgap, std::nullopt);
    auto none = rs::resolve_rs_allowlist_env(agent, row.org, base_, signed_->admin_pub_hex, managed);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, "[]");
    const auto said = cap.find("RS allowlist: this agent's org id and class name no signed allowlist, and no "
                               "allowlist file lies where they point — no signed allowlist for this agent");
    ASSERT_EQ(said.size(), 2u);
    // Logged as a warning with the reason and the org id, since on this path the launch goes on
    // and the log is where an operator learns why no signed list was used.
    EXPECT_EQ(said[0].level, brelk::log::Level::Warn);
    EXPECT_EQ(said[0].get("reason"), row.why);
    EXPECT_EQ(said[0].get("org_id"), row.org);
  }

  // A look that fails for another reason than absence (a loop of links)
  // cannot tell whether a signed allowlist is meant: refused.
  base_ = tmp_.path() / "loop";
  fs::create_directories(base_);
  // The link points to itself, so resolving the org id "l/x" through it fails with a loop error
  // and not with "no such file".
  fs::create_symlink(base_ / "l", base_ / "l");
  vesk_supervisor::config::AgentConfig agent;
  agent.agent_id = "a1";
  agent.agent_class = "analyst";
  auto loop = rs::resolve_rs_allowlist_env(agent, "l/x", base_, std::nullopt, unmanaged);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(),
            "Configuration validation failed: agent a1: RS allowlist refused: RS allowlist \"" + base_.string() +
                "/l/x/analyst.rs-allowlist.json\": cannot tell whether it is present (Too many levels of symbolic "
                "links (os error 40)), and org_id \"l/x\" holds a \"/\", so it would name a nested path: such a "
                "name cannot name a signed allowlist — refusing to start rather than run without its signature and "
                "version floor");
}

// The trial signer an operator uses (scripts/sign-rs-allowlist): the pair it
// writes is what the launch verifies under the key it printed, issued now;
// the secret it made is private and reused; a signed file the supervisor
// would not read, or one for another class, is refused before anything is
// written.
struct ScriptRun {
  // Stays -1 when the script could not be started or was ended by a signal; otherwise it is the
  // exit code.
  int status = -1;
  std::string out, err;
};

// Runs the script through the shell and collects its exit code and both output streams. Arguments
// are wrapped in single quotes, so they must not contain one themselves.
ScriptRun run_signer(const fs::path& dir, const std::vector<std::string>& args) {
  std::string cmd = BRELK_SOURCE_DIR "/scripts/sign-rs-allowlist";
  for (const auto& a : args) cmd += " '" + a + "'";
  // popen hands back only standard output, so standard error goes to a file in dir, which must
  // already exist. The next run in the same directory overwrites it.
  cmd += " 2>'" + (dir / "stderr").string() + "'";
  ScriptRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read after pclose, when the script has ended and its error text is complete.
  r.err = read_file(dir / "stderr");
  return r;
}

TEST(RsAllowlistTrialSigner, SignsWhatTheLaunchVerifiesUnderTheKeyItPrinted) {
  test_support::TempDir tmp("rs-allowlist-signer");
  const fs::path input = tmp.path() / "input.json";
  // The input claims issued_at 1 with a ten-minute window. Had the signer kept that value, the
  // document would have expired long ago, so passing the check below shows that it was replaced.
  write_file(input, doc({{"max_age_ms", "600000"}, {"issued_at", "1"}}));
  const std::string secret = (tmp.path() / "admin.secret").string();
  auto artifact = *rs::RsAllowlistArtifact::derive(tmp.path() / "manifests", "org-1", "analyst");
  // The test makes the directory for the signed file before the script runs.
  fs::create_directories(artifact.allowlist_path.parent_path());

  const auto now_ms = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // Taken before the script starts, as the lower bound for the time of issue it writes.
  const std::uint64_t before = now_ms();
  auto first = run_signer(tmp.path(), {input.string(), secret, artifact.allowlist_path.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  // 64 hex digits of the public key and a newline.
  ASSERT_EQ(first.out.size(), 65u) << first.out;
  EXPECT_NE(first.err.find("made a new administrator secret in " + secret), std::string::npos) << first.err;
  // Read and write for the owner and nothing for group or others, that is mode 0600.
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(artifact.signature_path), 64u);

  // Cuts off the newline, leaving the 64 digits that the decoder takes.
  auto key = vesk_class_manifest::decode_admin_key_hex(first.out.substr(0, 64));
  ASSERT_TRUE(key);
  // Uses the real clock and not kNow, because the script stamped the document with the present
  // time.
  auto r = rs::resolve_rs_allowlist(artifact, *key, "org-1", "analyst", false, now_ms());
  ASSERT_TRUE(r) << r.error().message();
  const auto& v = std::get<rs::Signed>(*r).allowlist;
  EXPECT_EQ(v.version, 7u);
  EXPECT_EQ(rs::env_value(*r), kEnvValue);
  const auto issued = nlohmann::json::parse(read_file(artifact.allowlist_path)).at("issued_at").get<std::uint64_t>();
  // A value written in seconds would be about a thousand times too small and fail this lower
  // bound.
  EXPECT_GE(issued, before);
  EXPECT_LT(issued, before + 600000);

  // The same secret again: the same key, a fresh signature that verifies.
  auto second = run_signer(tmp.path(), {input.string(), secret, artifact.allowlist_path.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  // The version is still 7, equal to the floor set by the first check, so the new pair is
  // accepted.
  EXPECT_TRUE(rs::resolve_rs_allowlist(artifact, *key, "org-1", "analyst", false, now_ms()));

  struct Refused {
    std::string out, why;
  };
  const fs::path dir = artifact.allowlist_path.parent_path();
  // The first name lacks the suffix that the supervisor looks for. The second has it but names the
  // class writer, while the document inside is for analyst.
  for (const auto& c : std::vector<Refused>{
           {(dir / "analyst.json").string(),
            "name the signed file <agent_class>.rs-allowlist.json, as the supervisor reads it"},
           {(dir / "writer.rs-allowlist.json").string(),
            "names agent_class \"analyst\", but the signed file is for writer"},
       }) {
    auto bad = run_signer(tmp.path(), {input.string(), secret, c.out});
    EXPECT_EQ(bad.status, 1) << c.out;
    EXPECT_NE(bad.err.find("scripts/sign-rs-allowlist: "), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find(c.why), std::string::npos) << bad.err;
    // The refusal must come before any output, so no signed file may appear under the wrong name.
    EXPECT_FALSE(fs::exists(c.out));
  }
}

}  // namespace rs_allowlist_test
