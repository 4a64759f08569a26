// `brelk-manager policy-bundle` as a real process: byte-exact bundles and
// outputs, key files, refusals and the export size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "policy_caa/bundle.hpp"
#include "process.hpp"

namespace fs = std::filesystem;

namespace policy_bundle_test {

const std::string kExport =
    R"({"version":1,"agent_classes":[{"class_name":"b","min_grade_level":5},{"class_name":"a","min_grade_level":2}],)"
    R"("users":[{"user_id":"zed","grade_level":7},{"user_id":"Amy","grade_level":1,"attributes":{"dept":"x"}}]})";
const std::string kKeyB = "01" + std::string(62, '0');
const std::string kVerifyB = "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76";
const std::string kUnsignedWarning =
    "\n*** UNSIGNED BUNDLE ***\n"
    "No manifest.sig was written. This bundle loads only via load_unsigned_bundle,\n"
    "which the Authenticator refuses whenever registration is enabled (VESK_AS_URL set)\n"
    "unless VESK_DEV_NO_POLICY=1 is ALSO set. Do not ship this to a customer.\n"
    "Re-run with --signing-key-file to produce a signed bundle.\n";

class PolicyBundleCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brelk-policy-bundle-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    input_ = put("export.json", kExport);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::string out(const std::string& name) { return (dir_ / name).string(); }
  e2e::Result bundle(std::vector<std::string> args) {
    args.insert(args.begin(), "policy-bundle");
    return e2e::run(e2e::manager_bin(), args);
  }
  static std::set<std::string> names(const fs::path& d) {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(d)) s.insert(e.path().filename().string());
    return s;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path dir_;
  std::string input_;
  mode_t old_umask_ = 0;
};

TEST_F(PolicyBundleCommand, UnsignedRunPrintsTheSettingsAndWritesTheExactBundle) {
  const std::string o = out("bundle");
  auto r = bundle({"--input", input_, "--out", o, "--unsigned", "--created-at", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote 2 classes and 2 users to " + o +
                       "\n  entitlement.cedar\n  agent_classes.json\n  principals.json\n  manifest.json\n"
                       "\nUNSIGNED (dev only). Configure with:\n  VESK_POLICY_BUNDLE_PATH=" + o +
                       "\n  (leave VESK_POLICY_VERIFY_KEY_HEX unset)\n");
  EXPECT_EQ(r.err, kUnsignedWarning);
  const std::pair<std::string, std::string> digests[] = {
      {"agent_classes.json", "f24886fa653e30e03f685524b8c2ef58a6643cbc4ca3b95804c12bea0bc7d92c"},
      {"entitlement.cedar", "e7bb67175c3170636f4c1a237b382670c08bb8ce762913d6945e0e2c42906f8a"},
      {"principals.json", "42a062447fc672837e3433e6cabf7000881e899bf50616737689b33afbe7533a"},
      {"manifest.json", "5a4e9795c6760afbc65a5df75ccdebaf157ccf6767dd9793cb871df617558598"},
  };
  EXPECT_EQ(names(o).size(), 4u);
  for (const auto& [name, digest] : digests) {
    EXPECT_EQ(vesk_policy_caa::bundle::sha256_hex(slurp(fs::path(o) / name)), digest) << name;
    EXPECT_EQ(mode(fs::path(o) / name), 0644u) << name;
  }
  // With both streams on one terminal the warning comes after the file list
  // and right before the unsigned settings.
  const std::string o2 = out("bundle2");
  auto merged = e2e::run("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", e2e::manager_bin(), "policy-bundle", "--input",
                                     input_, "--out", o2, "--unsigned", "--created-at", "0"});
  ASSERT_EQ(merged.status, 0) << merged.out;
  EXPECT_EQ(merged.out, "Wrote 2 classes and 2 users to " + o2 +
                            "\n  entitlement.cedar\n  agent_classes.json\n  principals.json\n  manifest.json\n" +
                            kUnsignedWarning + "\nUNSIGNED (dev only). Configure with:\n  VESK_POLICY_BUNDLE_PATH=" +
                            o2 + "\n  (leave VESK_POLICY_VERIFY_KEY_HEX unset)\n");
  // A second build into the same directory is refused; the bundle is kept.
  auto again = bundle({"--input", input_, "--out", o, "--unsigned"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: building bundle in " + o + "\n\nCaused by:\n    output directory " +
                           o + " already exists and is not empty \u2014 remove it or pick another\n");
}

TEST_F(PolicyBundleCommand, SignedRunsDifferOnlyInTheSignature) {
  const std::string key = put("key", kKeyB);
  const std::string o1 = out("s1"), o2 = out("s2");
  auto r1 = bundle({"--input", input_, "--out", o1, "--signing-key-file", key, "--created-at", "0"});
  ASSERT_EQ(r1.status, 0) << r1.err;
  EXPECT_EQ(r1.out, "Wrote 2 classes and 2 users to " + o1 +
                        "\n  entitlement.cedar\n  agent_classes.json\n  principals.json\n  manifest.json\n  manifest.sig\n"
                        "\nSIGNED. Configure the Authenticator with:\n  VESK_POLICY_BUNDLE_PATH=" + o1 +
                        "\n  VESK_POLICY_VERIFY_KEY_HEX=" + kVerifyB + "\n");
  EXPECT_EQ(r1.err, "");
  auto r2 = bundle({"--input", input_, "--out", o2, "--signing-key-file", key, "--created-at", "0"});
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(names(o1), (std::set<std::string>{"agent_classes.json", "entitlement.cedar", "manifest.json", "manifest.sig",
                                              "principals.json"}));
  for (const char* f : {"agent_classes.json", "entitlement.cedar", "principals.json", "manifest.json"}) {
    EXPECT_EQ(slurp(fs::path(o1) / f), slurp(fs::path(o2) / f)) << f;
  }
  EXPECT_EQ(vesk_policy_caa::bundle::sha256_hex(slurp(fs::path(o1) / "manifest.json")),
            "5a4e9795c6760afbc65a5df75ccdebaf157ccf6767dd9793cb871df617558598");
  EXPECT_NE(slurp(fs::path(o1) / "manifest.sig"), slurp(fs::path(o2) / "manifest.sig"));
  // Both load under the printed verify key.
  std::array<std::uint8_t, 32> vk{};
  ASSERT_TRUE(brelk::codec::hex_decode_into(kVerifyB, vk).has_value());
  const auto point = qk_crypto_signcrypt::ristretto::Point::decode(vk).value();
  for (const auto& o : {o1, o2}) {
    auto b = vesk_policy_caa::bundle::load_signed_bundle(o, point);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  }
}

TEST_F(PolicyBundleCommand, KeyFileForms) {
  const std::string ell = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  struct Case {
    std::string content, error;  // error empty: accepted, verify key of B
  } cases[] = {
      {kKeyB + "\n", ""},
      {"  " + kKeyB + " \t", ""},
      {"01" + std::string(62, '0'), ""},
      {std::string(63, '0'), "signing key file {} must hold exactly 64 hex characters (32 bytes), got 63"},
      {ell, "signing key in {} is not a canonical Ristretto255 scalar"},
      {std::string(63, '0') + "g", "signing key in {} is not hex\n\nCaused by:\n    invalid hex digit 'g' at offset 63"},
      {std::string(64, '0'), "signing key in {} is the zero scalar; generate a new key with --generate-signing-key"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = put("key" + std::to_string(n), c.content);
    const std::string o = out("o" + std::to_string(n++));
    auto r = bundle({"--input", input_, "--out", o, "--signing-key-file", key});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("VESK_POLICY_VERIFY_KEY_HEX=" + kVerifyB + "\n"), std::string::npos);
      continue;
    }
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, key);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + expected + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(o)) << "nothing is written before the key is settled";
  }
  // A key path that never ends is no regular file and is refused before a
  // byte is read; a file past the bound is refused after a bounded read.
  auto endless = bundle({"--input", input_, "--out", out("z"), "--signing-key-file", "/dev/zero"});
  EXPECT_EQ(endless.status, 1);
  EXPECT_EQ(endless.err, "Error: reading signing key from /dev/zero\n\nCaused by:\n    not a regular file\n");
  EXPECT_FALSE(fs::exists(out("z")));
  const std::string huge = put("huge", std::string((1 << 20) + 1, '0'));
  auto large = bundle({"--input", input_, "--out", out("z"), "--signing-key-file", huge});
  EXPECT_EQ(large.status, 1);
  EXPECT_EQ(large.err, "Error: reading signing key from " + huge +
                           "\n\nCaused by:\n    the file holds more than 1048576 bytes; a key file holds 64 hex "
                           "characters\n");
  EXPECT_FALSE(fs::exists(out("z")));
  // Upper-case digits are read too.
  const std::string upper = put("upper", "0A" + std::string(62, '0'));
  EXPECT_EQ(bundle({"--input", input_, "--out", out("up"), "--signing-key-file", upper}).status, 0);
}

TEST_F(PolicyBundleCommand, GeneratedKeyFile) {
  const std::string key = out("new.key");
  // A file of the user's beside the key, named as a temporary might be, is
  // no business of the command's.
  const std::string neighbour = put(".new.key.tmp", "the user's own");
  auto r = bundle({"--input", input_, "--out", out("g1"), "--signing-key-file", key, "--generate-signing-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(neighbour), "the user's own");
  EXPECT_EQ(r.err, "Generated a new signing key in " + key +
                       " \u2014 back it up; rebuilding a bundle with a different key changes VESK_POLICY_VERIFY_KEY_HEX.\n");
  const std::string text = slurp(key);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(r.out.find(text), std::string::npos) << "the secret never reaches the output";

  // Reading it back gives the same verify key.
  auto again = bundle({"--input", input_, "--out", out("g2"), "--signing-key-file", key});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto vk_line = [](const std::string& s) { return s.substr(s.find("VESK_POLICY_VERIFY_KEY_HEX=")); };
  EXPECT_EQ(vk_line(r.out), vk_line(again.out));

  // A second generate into the same path is refused, the key unchanged and
  // no output directory made.
  auto twice = bundle({"--input", input_, "--out", out("g3"), "--signing-key-file", key, "--generate-signing-key"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "Error: --generate-signing-key refuses to overwrite " + key + "; remove it or pick another path\n");
  EXPECT_EQ(slurp(key), text);
  EXPECT_FALSE(fs::exists(out("g3")));

  const std::string nowhere = out("missing/dir/k");
  auto missing = bundle({"--input", input_, "--out", out("g4"), "--signing-key-file", nowhere, "--generate-signing-key"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: writing signing key to " + nowhere + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// A key write that fails part-way (here: no file may grow at all) leaves
// neither a partial key file nor its temporary behind, so a rerun is not
// refused by the remains of the failed one.
TEST_F(PolicyBundleCommand, AFailedKeyWriteLeavesNoKeyFile) {
  const std::string key = out("cut.key");
  const std::string command = "trap '' XFSZ; ulimit -f 0; exec \"$0\" policy-bundle --input \"$1\" --out \"$2\" "
                              "--signing-key-file \"$3\" --generate-signing-key";
  auto r = e2e::run("/bin/sh", {"-c", command, e2e::manager_bin(), input_, out("cut"), key});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: writing signing key to " + key + "\n\nCaused by:\n    File too large (os error 27)\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(key)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out(".cut.key.tmp"))));
}

TEST_F(PolicyBundleCommand, ExportRefusalsAndTheSizeLimit) {
  auto none = bundle({"--input", input_, "--out", out("x")});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "Error: no signing key given. Pass --signing-key-file <FILE> to sign the bundle (add --generate-signing-key to "
            "create one), or --unsigned to deliberately produce a dev-only unsigned bundle.\n");
  EXPECT_FALSE(fs::exists(out("x")));

  const std::string missing = out("absent.json");
  auto unreadable = bundle({"--input", missing, "--out", out("x"), "--unsigned"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error: reading " + missing +
                                "\n\nCaused by:\n    input file not readable: \"" + missing +
                                "\": No such file or directory (os error 2)\n");

  const std::string v2 = put("v2.json", R"({"version":2,"agent_classes":[],"users":[]})");
  EXPECT_EQ(bundle({"--input", v2, "--out", out("x"), "--unsigned"}).err,
            "Error: reading " + v2 + "\n\nCaused by:\n    unsupported input version 2 (expected 1)\n");
  EXPECT_FALSE(fs::exists(out("x")));

  std::string big = kExport;
  big.resize(4194304, ' ');
  const std::string at_limit = put("limit.json", big);
  EXPECT_EQ(bundle({"--input", at_limit, "--out", out("big"), "--unsigned"}).status, 0);
  big.push_back(' ');
  const std::string over = put("over.json", big);
  auto too_large = bundle({"--input", over, "--out", out("big2"), "--unsigned"});
  EXPECT_EQ(too_large.status, 1);
  EXPECT_EQ(too_large.err, "Error: reading " + over +
                               "\n\nCaused by:\n    input file is 4194305 bytes, over the 4194304-byte limit\n");
}

// Two exports of exactly the input limit: one whose principals.json renders
// past what the loader reads (one array element a line, about 4.5 times
// its input) is refused by the builder, naming the file and the limit, with
// no bundle written; one that renders within it is written and loads.
TEST_F(PolicyBundleCommand, AnExportAtTheInputLimitIsRefusedByTheBuilderOrLoaded) {
  const std::string head = R"({"version":1,"agent_classes":[{"class_name":"c","min_grade_level":0}],"users":[)";
  const std::string tail = "]}";
  auto padded = [](std::string doc) {
    EXPECT_LE(doc.size(), 4194304u);
    doc.resize(4194304, ' ');
    return doc;
  };

  std::string spread = head + R"({"user_id":"u","grade_level":1,"attributes":{"a":[0)";
  while (spread.size() + 2 + 4 + tail.size() <= 4194304) spread += ",0";
  spread += "]}}" + tail;
  const std::string o = out("spread");
  auto refused = bundle({"--input", put("spread.json", padded(spread)), "--out", o, "--unsigned"});
  EXPECT_EQ(refused.status, 1);
  const std::regex refusal("Error: building bundle in " + o +
                           "\n\nCaused by:\n    principals\\.json would be ([0-9]+) bytes, over the 16777216-byte "
                           "limit of the bundle loader \u2014 list fewer users or classes, or shorter attribute values\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(refused.err, m, refusal)) << refused.err;
  EXPECT_GT(std::stoul(m[1]), 16777216u);
  EXPECT_TRUE(names(o).empty());

  std::string many = head;
  std::size_t users = 0;
  for (int i = 0; i < 100000; ++i, ++users) {
    const std::string user = std::string(i ? "," : "") + R"({"user_id":"u)" + std::to_string(i) +
                             R"(","grade_level":1,"attributes":{"s":")" + std::string(200, 's') + R"("}})";
    if (many.size() + user.size() + tail.size() > 4194304) break;
    many += user;
  }
  many += tail;
  const std::string o2 = out("many");
  auto built = bundle({"--input", put("many.json", padded(many)), "--out", o2, "--unsigned"});
  ASSERT_EQ(built.status, 0) << built.err;
  auto loaded = vesk_policy_caa::bundle::load_unsigned_bundle(o2);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->principals.size(), users);
}

TEST_F(PolicyBundleCommand, CommandLine) {
  // Usage errors: standard error, status 1, never 2, nothing run.
  const std::vector<std::vector<std::string>> bad = {
      {"--input", input_},
      {"--input", input_, "--out", out("c"), "--unsigned", "--signing-key-file", "k"},
      {"--input", input_, "--out", out("c"), "--generate-signing-key"},
      {"--input", input_, "--out", out("c"), "--unsigned", "--created-at", "-1"},
      {"--input", input_, "--out", out("c"), "--unsigned", "--created-at", "18446744073709551616"},
      {"--input", input_, "--out", out("c"), "--unsigned", "-i"},
  };
  for (const auto& args : bad) {
    auto r = bundle(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_FALSE(fs::exists(out("c")));
  }
  EXPECT_NE(bundle({"--input", input_}).err.find("--out <DIR>"), std::string::npos);

  auto max = bundle({"--input", input_, "--out", out("m"), "--unsigned", "--created-at=18446744073709551615"});
  ASSERT_EQ(max.status, 0) << max.err;
  EXPECT_NE(slurp(fs::path(out("m")) / "manifest.json").find("\"created_at\": 18446744073709551615,"), std::string::npos);

  // The long help ends with the 39-line input schema, no line feed inside
  // the last line; -h is the short form on standard output too.
  auto help = bundle({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  std::vector<std::string> lines;
  std::string text = help.out.substr(0, help.out.size() - 1);
  for (std::size_t at = 0, nl; at <= text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_GE(lines.size(), 39u);
  const std::vector<std::string> tail(lines.end() - 39, lines.end());
  EXPECT_EQ(tail[0], "INPUT FILE");
  EXPECT_EQ(tail[29], "OUTPUT");
  EXPECT_EQ(tail[31], "  entitlement.cedar    one `permit` per class, gated on principal.grade_level");
  EXPECT_EQ(tail[38], "the verify key with VESK_POLICY_VERIFY_KEY_HEX.");
  EXPECT_EQ(tail[17].find("\"grade_level\""), tail[18].find("\"grade_level\""));
  EXPECT_TRUE(tail[22].starts_with("`class_name` must be a real class"));
  auto short_help = bundle({"-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.out.find("INPUT FILE"), std::string::npos);

  // The other manager words read the manager configuration first, which
  // policy-bundle never does.
  e2e::Options unconfigured;
  unconfigured.unset = {"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", "BRELK_MANAGER_CAA_ENROLLMENT_URL",
                        "VESK_MANAGER_CAA_ENROLLMENT_URL"};
  auto enroll = e2e::run(e2e::manager_bin(), {"enroll", "x"}, unconfigured);
  EXPECT_EQ(enroll.status, 1);
  EXPECT_EQ(enroll.err, "Error: environment variable BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL is required but not set\n");
}

}  // namespace policy_bundle_test
