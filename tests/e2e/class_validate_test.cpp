// `brelk-manager class validate` as a real process, on manifests signed at
// test time by an independent Ristretto255 implementation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "../peers/manifest_signer.hpp"
#include "common/codec.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
namespace ms = manifest_signer;
using nlohmann::json;

namespace class_validate_test {

// The two names sort in opposite orders. In UTF-16 the emoji starts with the surrogate D83D, below
// FB33, so it would come first; in UTF-8 its first byte F0 is above EF, so it comes last. The
// expected report lists kDagesh before kEmoji, so a sort by UTF-16 units fails the test.
const std::string kEmoji = "\xf0\x9f\x98\x80";   // U+1F600: first by UTF-16 units, last by UTF-8 bytes
const std::string kDagesh = "\xef\xac\xb3";      // U+FB33
// The two refusals are kept apart on purpose: this one is for a manifest that reads well but whose
// signature does not hold, kMalformed for one whose bytes or shape are refused. A test that took
// either would miss a check that failed for the wrong reason.
const std::string kInvalid = "Error: signature/schema verification FAILED: SignatureInvalid\n";
const std::string kMalformed = "Error: signature/schema verification FAILED: Malformed\n";

// Shares one signed batch and one scratch directory between the tests. The tests read the signed
// texts, alter copies, write them with put and run the manager on the result, so no test depends
// on another having run first.
class ClassValidate : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. The order of docs is relied on by index: 0 is main,
  // 1 is bare, and 2 to 6 are base manifests with versions 1 to 5.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // manifests.
    dir_ = new fs::path(fs::temp_directory_path() / ("brelk-class-validate-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);

    // 2^53 + 1 is the first whole number a double cannot hold. A reader that went through a double
    // would report 9007199254740992 instead of 9007199254740993.
    json main = ms::base_manifest("org-1", "analyst", (1ull << 53) + 1);
    json tool = main["entitled_tools"]["crm.read"];
    // The quote inside the second action shows whether the report escapes texts: it must print
    // li\"st.
    tool["action"] = {"read", "li\"st"};
    main["entitled_tools"][kEmoji] = tool;
    main["entitled_tools"][kDagesh] = tool;
    main["runtime"]["allowed_workload_selectors"] = {"sha256:aa", "sha256:bb"};

    // The opposite extreme to main: no tools, no selectors, superseded, and issued at second 1
    // with a maximum age of 1 second, so long expired.
    json bare = ms::base_manifest("org-1", "analyst", 3);
    bare["entitled_tools"] = json::object();
    bare["runtime"]["allowed_workload_selectors"] = json::array();
    bare["status"] = "superseded";
    bare["issued_at"] = ms::u64(1);
    bare["max_age_secs"] = ms::u64(1);
    bare["admin_signing_kid"] = "kid-1";

    std::vector<json> docs = {main, bare};
    // More signatures of the base manifest, so one has "-" or "_" to respell.
    for (std::uint64_t v = 1; v <= 5; ++v) docs.push_back(ms::base_manifest("org-1", "analyst", v));
    // Signing in one batch puts the manifests under a single public key, so pub_ serves for each
    // entry of signed_.
    auto batch = ms::sign(docs);
    pub_ = new std::string(batch.pub_hex);
    signed_ = new std::vector<ms::Signed>(std::move(batch.manifests));
    // A manifest signed with a different secret. Only its text is kept, because it is used solely
    // to show that pub_ refuses it.
    other_ = new std::string(ms::sign({ms::base_manifest()}, ms::kOtherSecret).manifests.at(0).text);
  }
  // The error_code overload keeps a failed removal from throwing during teardown. The directory
  // goes first, since its path lives in dir_, which is deleted next.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete pub_;
    delete signed_;
    delete other_;
  }

  // Writes text byte for byte and returns the path. Binary mode matters because the verifier
  // judges exact bytes: one added line feed makes a manifest Malformed. An existing file of the
  // same name is replaced, which the loops below rely on.
  static std::string put(const std::string& name, const std::string& text) {
    const fs::path p = *dir_ / name;
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the manager is started on the file.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Runs the real binary with the two required options first and extra after them, so a caller can
  // append --org and --agent.
  static e2e::Result validate(const std::string& manifest, const std::string& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"class", "validate", "--manifest", manifest, "--admin-key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    return e2e::run(e2e::manager_bin(), args);
  }
  // A refusal must exit with 1, leave standard output empty and match standard error exactly. The
  // what text only labels a failure, for callers that loop over cases.
  static void expect_error(const e2e::Result& r, const std::string& err, const std::string& what = "") {
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, err) << what;
  }

  // Static because SetUpTestSuite runs without a fixture object, while gtest builds a new one for
  // each test. The pointers are filled there and freed in TearDownTestSuite.
  static fs::path* dir_;
  static std::string* pub_;
  static std::vector<ms::Signed>* signed_;
  static std::string* other_;
};

fs::path* ClassValidate::dir_ = nullptr;
std::string* ClassValidate::pub_ = nullptr;
std::vector<ms::Signed>* ClassValidate::signed_ = nullptr;
std::string* ClassValidate::other_ = nullptr;

TEST_F(ClassValidate, PrintsTheReportAndTouchesNoFloor) {
  const std::string path = put("main.json", signed_->at(0).text);
  // The part of a tool's line after its name, shared by the two tools that differ only in name.
  const std::string tool_line = "  ->  GET https://crm.example.com/api  (resource=accounts/*, action=[\"read\", \"li\\\"st\"], provider=crm)\n";
  // The whole report is compared, so spacing, order and counts are fixed too. An absent signing
  // kid leaves its line empty after the colon and space.
  const std::string expected =
      "manifest      : " + path + "\n"
      "signature     : VALID (brelk-class-manifest-v2, canonical_v2)\n"
      "org_id        : org-1\n"
      "agent_class   : analyst\n"
      "version       : 9007199254740993\n"
      "status        : Active\n"
      "signing kid   : \n"
      "issued_at     : 1700000000 (+4000000000 s max age)\n"
      "\n"
      "entitled tools (3) -- the attach proxy will advertise and mint for EXACTLY these:\n"
      "  crm.read  ->  GET https://crm.example.com/api  (resource=accounts/*, action=[\"read\"], provider=crm)\n"
      "  " + kDagesh + tool_line +
      "  " + kEmoji + tool_line +
      "\n"
      "allowed workload selectors (2):\n"
      "  sha256:aa\n"
      "  sha256:bb\n"
      "\n"
      "OK. NOTE: the persisted rollback floor was NOT consulted or advanced, so this says nothing about whether a "
      "running proxy would accept version 9007199254740993 as a forward transition. Validation deliberately does not "
      "mutate that state.\n";
  // The second run must print the same as the first. Had the first one recorded the version
  // anywhere that counts, the repeat could differ.
  for (int i = 0; i < 2; ++i) {
    auto r = validate(path, *pub_, {"--org", "org-1", "--agent", "analyst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
  // The manifest's own directory is where these two names are looked for: the floor file and its
  // temporary form.
  EXPECT_FALSE(fs::exists(*dir_ / ".class-manifest-version.json"));
  EXPECT_FALSE(fs::exists(*dir_ / ".class-manifest-version.tmp"));

  // Expired and superseded still validate; an empty grant says so.
  auto r = validate(put("bare.json", signed_->at(1).text), *pub_);
  ASSERT_EQ(r.status, 0) << r.err;
  // One search covers three neighbouring lines, so their order is checked along with their values.
  EXPECT_NE(r.out.find("status        : Superseded\nsigning kid   : kid-1\nissued_at     : 1 (+1 s max age)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("entitled tools (0) -- the attach proxy will advertise and mint for EXACTLY these:\n"
                       "  (none -- this manifest grants nothing; the proxy would refuse every call)\n\n"
                       "allowed workload selectors (0):\n"
                       "  (none -- code-identity is unconstrained by this manifest)\n\n"),
            std::string::npos);
}

// Each case expects one exact message, which also fixes which check speaks first when several
// things are wrong.
TEST_F(ClassValidate, ArgumentErrors) {
  const std::string usage =
      "Error: usage: brelk-manager class validate --manifest <path> --admin-key <64-hex> [--org <id>] [--agent <class>]\n";
  const std::string no_manifest = "Error: brelk-manager class validate: --manifest is required\n";
  const std::string no_key =
      "Error: brelk-manager class validate: --admin-key is required (64 hex chars, the org admin public key the "
      "manifest is signed under). Without it this would only be a schema check, and an unsigned-but-well-formed "
      "manifest is exactly what the signature exists to reject.\n";
  const std::string m = put("args.json", signed_->at(0).text);
  // Pairs of arguments and full standard error. The 62-letter key is valid hex but gives 62 / 2 =
  // 31 bytes, hence "got 31". The "zz" case names a file that does not exist, so getting the key's
  // error proves the order; the next case has a good key and reaches the file error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"class"}, usage},
      {{"class", "check"}, usage},
      {{"class", "validate"}, no_manifest},
      {{"class", "validate", "--admin-key", *pub_, "--manifest"}, no_manifest},
      // The last occurrence, even a valueless one, decides.
      {{"class", "validate", "--manifest", m, "--admin-key", *pub_, "--manifest"}, no_manifest},
      {{"class", "validate", "--manifest", m}, no_key},
      {{"class", "validate", "--manifest", m, "--verbose"},
       "Error: brelk-manager class validate: unknown argument \"--verbose\" (expected --manifest, --admin-key, --org, "
       "--agent)\n"},
      {{"class", "validate", "--manifest=x"},
       "Error: brelk-manager class validate: unknown argument \"--manifest=x\" (expected --manifest, --admin-key, "
       "--org, --agent)\n"},
      {{"class", "validate", "--manifest", m, "--admin-key", std::string(62, 'a')},
       "Error: --admin-key is not a valid Ristretto255 point\n\nCaused by:\n    admin key hex must be 64 hex chars (32 "
       "bytes), got 31\n"},
      // The key is checked before the file is read.
      {{"class", "validate", "--manifest", "/nonexistent/m.json", "--admin-key", "zz"},
       "Error: --admin-key is not a valid Ristretto255 point\n\nCaused by:\n    admin key is not valid hex\n"},
      {{"class", "validate", "--manifest", "/nonexistent/m.json", "--admin-key", *pub_},
       "Error: reading /nonexistent/m.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  // The last argument labels a failing case, so an argument list here must not be empty.
  for (const auto& [args, err] : cases) expect_error(e2e::run(e2e::manager_bin(), args), err, args.back());

  // A value is taken verbatim, even when it looks like an option.
  auto r = validate(m, *pub_, {"--org", "--verbose"});
  expect_error(r,
               "Error: manifest identity does not match what was expected:\n"
               "  org_id: expected \"--verbose\", manifest says \"org-1\"\n"
               "The signature is VALID -- this is the right key over the wrong file.\n");
  // Both mismatches are reported in one run, org_id before agent_class, and the tab in the
  // expected value is printed as \t so that it stays visible.
  r = validate(m, *pub_, {"--org", "o\tx", "--agent", "ops"});
  expect_error(r,
               "Error: manifest identity does not match what was expected:\n"
               "  org_id: expected \"o\\tx\", manifest says \"org-1\"\n"
               "  agent_class: expected \"ops\", manifest says \"analyst\"\n"
               "The signature is VALID -- this is the right key over the wrong file.\n");
}

TEST_F(ClassValidate, FileRefusals) {
  const std::string good = signed_->at(0).text;
  // This has no signature at all, yet gets its own message rather than kMalformed: the old format
  // is recognised before the general refusal. In the expected text, the space after \x94 ends the
  // hex escape, which would otherwise take in further hex digits.
  const std::string v1 = put("v1.json", R"({"org_id":"org-1","agent_class":"analyst","version":1})");
  expect_error(validate(v1, *pub_),
               "Error: class manifest at " + v1 +
                   ": `brelk/class-manifest/v1` is no longer accepted (ADR-0063 D-3, G17) \xE2\x80\x94 re-publish "
                   "this class as `brelk/class-manifest/v2`\n");
  // Here and in the next case the JSON content is unchanged and only white space differs. The
  // answer is Malformed, not SignatureInvalid, so the file's bytes must themselves be in the
  // canonical form.
  expect_error(validate(put("lf.json", good + "\n"), *pub_), kMalformed, "final line feed");
  expect_error(validate(put("pretty.json", json::parse(good).dump(1)), *pub_), kMalformed, "pretty");
  // The control for the cases around it: well formed and properly signed, but under another key,
  // so the signature is what fails.
  expect_error(validate(put("other.json", *other_), *pub_), kInvalid, "other key");
  // An egress with no lanes, signed as it stands: Malformed, with nothing
  // after the variant's name.
  json no_lanes = ms::base_manifest();
  // The signature covers the empty lanes object and is made with the usual key, so the shape alone
  // is to blame for the refusal.
  no_lanes["runtime"]["egress"] = {{"lanes", json::object()}};
  expect_error(validate(put("no-lanes.json", ms::sign({no_lanes}).manifests.at(0).text), *pub_), kMalformed,
               "empty lanes");
}

using ms::signature_text;
using ms::with_signature_text;

// Takes a signature that validates and changes only how it is written or what it encodes. Several
// variants decode to the very same 64 bytes under a lenient decoder, so accepting them would give
// one manifest several valid texts.
TEST_F(ClassValidate, RespelledOrForgedSignaturesAreInvalid) {
  const ms::Signed* pick = nullptr;
  for (std::size_t i = 2; i < signed_->size(); ++i) {
    // An 86-character signature has neither "-" nor "_" about once in fifteen, so one of five
    // almost surely has one. Without it the standard alphabet case below would equal the original
    // and validate.
    if (signature_text(signed_->at(i).text).find_first_of("-_") != std::string::npos) pick = &signed_->at(i);
  }
  ASSERT_NE(pick, nullptr);
  const std::string text = pick->text;
  const std::string sig = signature_text(text);
  // The unaltered text must pass first; otherwise the refusals below could have some other cause.
  ASSERT_EQ(validate(put("good.json", text), *pub_).status, 0);
  std::vector<std::uint8_t> bytes = *brelk::codec::hex_decode(pick->sig_hex);

  std::string standard = sig;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // 64 bytes are 512 bits, while 86 characters carry 516, so the last four bits are unused and
  // zero. The last character is therefore A, Q, g or w, and adding 1 gives B, R, h or x, which
  // stands for the same bytes.
  std::string trailing = sig;
  trailing.back() = static_cast<char>(trailing.back() + 1);  // sets an unused low bit
  std::vector<std::uint8_t> identity_r = bytes;
  // The first 32 bytes are R and the last 32 are s. All zeros is the Ristretto255 encoding of the
  // identity, so this R decodes as a point and the refusal cannot come from an undecodable one.
  std::fill(identity_r.begin(), identity_r.begin() + 32, 0);
  // Adding the group order l to s leaves s*B unchanged, so the equation would still hold; only a
  // check that s is in reduced form refuses it.
  const std::pair<const char*, std::string> cases[] = {
      {"identity R", brelk::codec::base64url_encode(identity_r)},
      {"s plus l", brelk::codec::base64url_encode(ms::with_s_plus_order(bytes))},
      {"padded", sig + "=="},
      {"standard alphabet", standard},
      {"set trailing bits", trailing},
  };
  for (const auto& [what, s] : cases) expect_error(validate(put("bad.json", with_signature_text(text, s)), *pub_), kInvalid, what);
}

TEST_F(ClassValidate, NeverValidUnderTheAllZeroKey) {
  // Under the identity key, R = k*B with s = k satisfies the equation for
  // any manifest: the key itself must be refused.
  std::vector<std::uint8_t> forged(64, 0);
  const auto base = qk_crypto_signcrypt::ristretto::Point::base().compress();
  std::copy(base.begin(), base.end(), forged.begin());
  // Byte 32 is the lowest byte of the little-endian s, so s = 1, and R above is 1*B. With the
  // identity as key, the key's term vanishes and the equation reads B = B whatever the manifest
  // says.
  forged[32] = 1;
  const std::string zero(64, '0');
  // The second signature is the same trick with k = 0: R is the identity and s is 0.
  for (const auto& sig : {forged, std::vector<std::uint8_t>(64, 0)}) {
    auto r = validate(put("forged.json", with_signature_text(signed_->at(2).text, brelk::codec::base64url_encode(sig))), zero);
    // The message must blame the key. SignatureInvalid would mean the key had been accepted and
    // the signature tried under it.
    expect_error(r, "Error: --admin-key is not a valid Ristretto255 point\n\nCaused by:\n    admin key is not a valid "
                    "Ristretto255 point\n");
    EXPECT_EQ(r.out.find("VALID"), std::string::npos);
  }
}

}  // namespace class_validate_test

namespace class_validate_test {

// The shipped sample validates as its README shows, expired as it is: the
// validity window is the supervisor's check, not this command's.
TEST(ClassValidateExample, ShippedExampleValidates) {
  const std::string dir = BRELK_SOURCE_DIR "/examples/class-manifest/";
  std::ifstream in(dir + "admin-key.hex");
  std::string key;
  // getline drops the line feed, so the key is passed as bare hex digits.
  std::getline(in, key);
  auto r = e2e::run(e2e::manager_bin(), {"class", "validate", "--manifest", dir + "support-agent.json", "--admin-key",
                                         key, "--org", "acme", "--agent", "support-agent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("signature     : VALID (brelk-class-manifest-v2, canonical_v2)\n"), std::string::npos);
}

// The documented way to a fresh manifest: the shipped sample re-signed
// under a new key by scripts/sign-class-manifest validates under the key it
// printed, issued now; the secret file it made is private, and a second
// signing reuses it.
TEST(ClassValidateExample, TheSigningScriptMakesAFreshManifestUnderItsOwnKey) {
  const fs::path dir = fs::path(BRELK_BINARY_DIR) / ("sign-class-manifest-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left. An old secret file would be
  // reused and its permissions, not those of a new one, would be tested.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string secret = (dir / "admin.secret").string();
  const std::string signed_file = (dir / "support-agent.json").string();
  // Both calls use the same paths, so the second finds the secret that the first one made.
  auto sign = [&] {
    return e2e::run(BRELK_SOURCE_DIR "/scripts/sign-class-manifest",
                    {BRELK_SOURCE_DIR "/examples/class-manifest/support-agent.json", secret, signed_file});
  };
  // Taken before the script starts, so it is a lower bound for issued_at.
  const auto before = std::chrono::system_clock::now();
  auto first = sign();
  ASSERT_EQ(first.status, 0) << first.err;
  // 64 hex digits and a line feed. The assertion stops the test before substr could take something
  // else as the key.
  ASSERT_EQ(first.out.size(), 65u) << first.out;
  const std::string key = first.out.substr(0, 64);
  // The mask keeps just the permission bits, and equality means exactly 0600: no access for group
  // or others.
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto r = e2e::run(e2e::manager_bin(), {"class", "validate", "--manifest", signed_file, "--admin-key", key, "--org",
                                         "acme", "--agent", "support-agent"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(signed_file);
  const auto issued = json::parse(in).at("issued_at").get<std::int64_t>();
  // The cast drops the fraction, so a signing in the same second still passes: a start at 100.9
  // becomes 100, and an issued_at of 100 is not below it.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(issued, now);
  // Ten minutes leave room for a slow machine, while a time written in milliseconds would be far
  // outside.
  EXPECT_LT(issued, now + 600);
  auto second = sign();
  EXPECT_EQ(second.status, 0) << second.err;
  // The output is the public key, so equal output shows that the second run used the same secret.
  EXPECT_EQ(second.out, first.out);
  fs::remove_all(dir);
}

// The signing script refuses, member by member, what the verifier would call
// Malformed once signed: nothing is written, no secret is made, and each
// fault is named with what to change.
TEST(ClassValidateExample, TheSigningScriptRefusesWhatWouldBeMalformed) {
  const fs::path dir = fs::path(BRELK_BINARY_DIR) / ("sign-class-manifest-refusals-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  json sample;
  std::ifstream(BRELK_SOURCE_DIR "/examples/class-manifest/support-agent.json") >> sample;
  // The shared start of the messages about endpoints; the cases append an index and a member name.
  const std::string endpoint = "runtime.egress.lanes[\"tickets\"].endpoints";
  // One edit to a copy of the sample, with the complaints it must cause. Several faults in one
  // edit check that the script reports them together instead of stopping at the first.
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::vector<std::string> lines;  // each expected on standard error
  };
  // The edits rely on the sample having a "tickets" lane with two endpoints and a "tickets.read"
  // tool. The non-const operator[] of json creates what is absent, so renaming these in the sample
  // would add stray members rather than fail at the edit.
  const std::vector<Case> cases = {
      {"empty lanes", [](json& m) { m["runtime"]["egress"]["lanes"] = json::object(); },
       {"runtime.egress.lanes is empty: name at least one lane, or leave runtime.egress out for a class with no "
        "egress"}},
      {"empty allowed_ips", [](json& m) { m["runtime"]["egress"]["lanes"]["tickets"]["endpoints"][1]["allowed_ips"] = json::array(); },
       {endpoint + "[1].allowed_ips is empty: leave allowed_ips out of an endpoint that names no address block"}},
      {"null and empty optionals",
       [](json& m) {
         m["min_binary_version"] = nullptr;
         m["admin_signing_kid"] = "";
       },
       {"min_binary_version is null: leave the member out (the signed form never holds null)",
        "admin_signing_kid is empty: give the signing key's identifier, or leave admin_signing_kid out"}},
      {"missing and unknown members",
       [](json& m) {
         // The added "Resource" differs from the real member only in its capital letter, so it
         // must be reported as unknown and not taken for "resource".
         m["runtime"].erase("allowed_workload_selectors");
         m["entitled_tools"]["tickets.read"]["Resource"] = "x";
       },
       {"entitled_tools[\"tickets.read\"].Resource is not a member here: remove it (names are case-sensitive)",
        "runtime.allowed_workload_selectors is missing: add it (an array of texts)"}},
      {"spellings and ranges",
       [](json& m) {
         m["status"] = "Active";
         m["runtime"]["profile"] = "standard";
         // 4294967296 is 2^32, one above the largest value accepted here.
         m["runtime"]["assembler_pool_n"] = 4294967296ull;
         m["version"] = -1;
       },
       {"version must be a whole number from 0 to 18446744073709551615, without sign, fraction or exponent (-1)",
        "status must be one of \"active\", \"superseded\" (exactly so written)",
        "runtime.profile must be one of \"Enterprise\", \"Standard\" (exactly so written)",
        "runtime.assembler_pool_n must be a whole number from 0 to 4294967295, without sign, fraction or exponent"}},
      {"host and CIDR",
       [](json& m) {
         // This must be a reference: a plain auto would copy the array and leave m unchanged.
         auto& eps = m["runtime"]["egress"]["lanes"]["tickets"]["endpoints"];
         eps[0]["host"] = "tickets.acme.example:443";
         // The first block is valid and the second has a leading zero in "010", so the complaint
         // must carry index [1].
         eps[1]["allowed_ips"] = {"10.20.0.0/16", "010.0.0.0/8"};
       },
       {endpoint + "[0].host is not a host name or a wildcard whose whole leading label is \"*\" "
                   "(\"tickets.acme.example:443\"): write an ASCII name such as api.example.com or *.example.com, "
                   "without a port, a trailing dot or an IP address",
        endpoint + "[1].allowed_ips[1] is not a CIDR block (\"010.0.0.0/8\"): write an address and a prefix length, "
                   "such as 10.0.0.0/8 or fd00::/8"}},
  };
  // Neither file may appear in any case below, which is why one pair of paths can serve them all.
  const std::string secret = (dir / "admin.secret").string();
  const std::string out = (dir / "signed.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched sample, so edits do not add up.
    json m = sample;
    c.change(m);
    const std::string in = (dir / "in.json").string();
    std::ofstream(in) << m.dump(2);
    auto r = e2e::run(BRELK_SOURCE_DIR "/scripts/sign-class-manifest", {in, secret, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("scripts/sign-class-manifest: refusing to sign " + in +
                                  ": the supervisor, the attach proxy and `class validate` would refuse the signed "
                                  "file as Malformed:\n"))
        << r.err;
    // The line feed and indent before and the line feed after make this match a whole line, not a
    // part of a longer one. The order of the lines and extra complaints are not checked.
    for (const auto& line : c.lines) EXPECT_NE(r.err.find("\n  " + line + "\n"), std::string::npos) << line << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with("\nnothing was signed or written\n")) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(secret));
  }

  // A member given twice, which JSON.parse would quietly drop.
  const std::string dup = (dir / "dup.json").string();
  // Written as raw text because a json object holds one value per key and could not produce the
  // repeat. Counting from 1, the second "t" fills columns 27 to 29, so column 30 in the message is
  // the colon after it.
  std::ofstream(dup) << R"({"entitled_tools":{"t":{},"t":{}}})";
  auto r = e2e::run(BRELK_SOURCE_DIR "/scripts/sign-class-manifest", {dup, secret, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "scripts/sign-class-manifest: " + dup +
                       " is not JSON the signer can read: entitled_tools names \"t\" twice: keep one (line 1 column "
                       "30)\n");

  // What it accepts, the verifier accepts: every digit of a version above
  // 2^53, texts the canonical form writes unescaped or escaped, a tool named
  // like the test signer's integer stand-in, and no egress at all.
  json edge = sample;
  edge["version"] = (1ull << 53) + 1;
  edge["entitled_tools"]["$u"] = edge["entitled_tools"]["tickets.read"];
  // In JavaScript, assigning to "__proto__" on a plain object sets its prototype and adds no
  // member. A signer that rebuilt objects that way would lose this tool, and the count of 4 below
  // would fail.
  edge["entitled_tools"]["__proto__"] = edge["entitled_tools"]["tickets.read"];
  // DEL and U+00E9 may stand unescaped in JSON; the tab, U+0001, the quote and the backslash may
  // not. Set after the "__proto__" copy is made, so only "$u" has this text.
  edge["entitled_tools"]["$u"]["resource"] = "a/b\x7f\xc3\xa9\t\x01\"\\";
  edge["runtime"].erase("egress");
  const std::string in = (dir / "edge.json").string();
  std::ofstream(in) << edge.dump(2);
  // The refusals above made no secret, so this run creates it, and the key it prints is the one to
  // validate under.
  r = e2e::run(BRELK_SOURCE_DIR "/scripts/sign-class-manifest", {in, secret, out});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = e2e::run(e2e::manager_bin(), {"class", "validate", "--manifest", out, "--admin-key", r.out.substr(0, 64)});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("version       : 9007199254740993\n"), std::string::npos) << v.out;
  // The sample's two tools and the two added above. A lost or merged name would lower the count
  // even if the signature held.
  EXPECT_NE(v.out.find("entitled tools (4)"), std::string::npos) << v.out;
  fs::remove_all(dir);
}

}  // namespace class_validate_test
