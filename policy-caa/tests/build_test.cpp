/*
 * Tests the path from the operator's export to a finished bundle: parsing and its refusals,
 * rendering, and building into a directory. Most cases compare whole messages, exact bytes or
 * SHA-256 digests, so a change of wording or layout shows up as a failure here. Small helpers wrap
 * a fragment of JSON in an otherwise valid export, which leaves the fragment as the one thing
 * under test. Some results are read back through the bundle loader to show that writer and loader
 * agree. Tests that touch the disk each work in their own TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "policy_caa/bundle_build.hpp"
#include "support.hpp"
#include "write_seam.hpp"

namespace {

using namespace vesk_policy_caa;
using bundle_build::BuildError;
using bundle_test::kExport;
using bundle_test::TempDir;
using Kind = BuildError::Kind;

// Turns both outcomes into a string, so that one table can hold expected messages and "accepted"
// alike.
std::string refusal(const std::string& text) {
  auto r = bundle_build::parse_input(text);
  return r ? "accepted" : r.error().message();
}

// The fixed user is valid, so a refusal comes from the classes passed in. An empty argument gives
// an empty list.
std::string with_classes(const std::string& classes) {
  return R"({"version":1,"agent_classes":[)" + classes + R"(],"users":[{"user_id":"u","grade_level":1}]})";
}
// The counterpart for users. Its single class sets just the two required fields, which the
// defaults test relies on.
std::string with_users(const std::string& users) {
  return R"({"version":1,"agent_classes":[{"class_name":"c","min_grade_level":1}],"users":[)" + users + "]}";
}
// Names are numbered from c0, so all are distinct and no duplicate error can hide the size limit.
std::string classes_n(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"class_name":"c)") + std::to_string(i) + R"(","min_grade_level":1})";
  return s;
}
// Uses the shorter array form of a user, ["u0",1], which also shows that the trailing attributes
// element may be left out.
std::string users_n(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"(["u)") + std::to_string(i) + R"(",1])";
  return s;
}

// Each input breaks a rule and must give the message of the first check it fails. Columns count
// from 1 and point at the end of the offending part: in the "extra" case the closing quote of the
// key is character 50, and in [1,[]] the closing bracket is character 6. The array cases fail
// because a required element is missing.
TEST(BundleInput, RefusalsInCheckOrder) {
  const std::string malformed = "input file is not valid JSON for the bundle build schema: ";
  struct Case {
    std::string input, message;
  } cases[] = {
      {"", malformed + "EOF while parsing a value at line 1 column 1"},
      {R"({"version":1,"agent_classes":[],"users":[],"extra":1})",
       malformed + "unknown field `extra`, expected one of `version`, `agent_classes`, `users` at line 1 column 50"},
      {with_classes(R"({"class_name":"c","min_grade_level":1,"comment":"x"})"),
       malformed + "unknown field `comment`, expected one of `class_name`, `min_grade_level`, `trust_level`, "
                   "`scope_ceiling_json`, `require_ciba`, `ciba_actions`, `max_calls`, `purpose_required` at line 1 "
                   "column 77"},
      {with_classes(R"(["c"])"), malformed + "invalid length 1, expected struct AgentClassInput with 8 elements at line 1 column 35"},
      {R"([1,[]])", malformed + "invalid length 2, expected struct BuildInput with 3 elements at line 1 column 6"},
      {R"({"version":2,"agent_classes":[],"users":[]})", "unsupported input version 2 (expected 1)"},
      {R"({"version":1,"agent_classes":[],"users":[]})", "input has no agent_classes \u2014 the bundle would permit nothing"},
      {with_users(""), "input has no users \u2014 the bundle would resolve nobody, denying everyone"},
      {with_classes(classes_n(4097)), "too many agent_classes: 4097 exceeds the limit of 4096"},
      {with_users(users_n(100001)), "too many users: 100001 exceeds the limit of 100000"},
      {with_classes(R"({"class_name":"x","min_grade_level":1},{"class_name":"x","min_grade_level":1})"),
       "duplicate class_name: \"x\""},
      {with_classes(R"({"class_name":"x y","min_grade_level":1})"),
       "invalid class_name \"x y\": contains ' '; allowed: ASCII alphanumerics and '-', '_', '.'"},
      {with_classes(R"({"class_name":"x","min_grade_level":-1})"), "invalid grade for \"x\": -1 is outside 0..=1000000"},
      {with_classes(R"({"class_name":"x","min_grade_level":1000001})"),
       "invalid grade for \"x\": 1000001 is outside 0..=1000000"},
      // An invalid class is reported although a later user is invalid too.
      {R"({"version":1,"agent_classes":[{"class_name":"-x","min_grade_level":1}],"users":[{"user_id":"","grade_level":1}]})",
       "invalid class_name \"-x\": must start with an ASCII letter or digit"},
      {with_users(R"({"user_id":"a\tb","grade_level":1})"),
       "invalid user_id \"a\\tb\": contains the disallowed character '\\t'"},
      {with_users(R"({"user_id":"a\"b","grade_level":1})"),
       "invalid user_id \"a\\\"b\": contains the disallowed character '\"'"},
      {with_users(R"({"user_id":"u","grade_level":1},{"user_id":"u","grade_level":2})"), "duplicate user_id: \"u\""},
      {with_users(R"({"user_id":"u","grade_level":1000001})"), "invalid grade for \"u\": 1000001 is outside 0..=1000000"},
      {with_users(R"({"user_id":"u","grade_level":1,"attributes":{"grade_level":3}})"),
       "reserved attribute name \"grade_level\" on a user: it would shadow the generated grade_level"},
  };
  // The input is cut to 200 characters in the failure output, since the size cases run to 100001
  // users.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.message) << c.input.substr(0, 200);
}

// The limits are inclusive: 4096 classes and 100000 users pass, while one more of either is
// refused in the test above.
TEST(BundleInput, LimitsDefaultsAndAcceptedNames) {
  EXPECT_EQ(refusal(with_classes(classes_n(4096))), "accepted");
  EXPECT_EQ(refusal(with_users(users_n(100000))), "accepted");
  // One user covers several accepted edges: a space and a non-ASCII letter in the id, the highest
  // grade, an attribute that differs from the reserved name by case, and a repeated attribute.
  auto in = bundle_build::parse_input(with_users(
      R"({"user_id":"Jo Émile@x","grade_level":1000000,"attributes":{"Grade_Level":1,"k":2,"k":3}})"));
  ASSERT_TRUE(in.has_value()) << in.error().message();
  // with_users gives this class a name and a grade only, so every value checked below is a
  // default.
  const auto& c = in->agent_classes.at(0);
  EXPECT_EQ(c.trust_level, vesk_trust::TrustLevel::PolicyBound);
  EXPECT_EQ(c.scope_ceiling_json, bundle_build::default_scope_ceiling());
  EXPECT_FALSE(c.require_ciba || c.purpose_required || c.max_calls.has_value());
  EXPECT_TRUE(c.ciba_actions.empty());
  // The later of the two values for k wins.
  EXPECT_EQ(in->users.at(0).attributes.at("k"), 3);
}

// Calls the two name checks directly, without JSON around them, so that bytes such as 0x7F can be
// given as they are. Both tables use the same struct, and the reason is compared without the
// quoted name.
TEST(BundleInput, NameChecks) {
  struct Case {
    std::string name;
    std::string reason;  // empty: accepted
  } classes[] = {
      {"a", ""},
      {"Ab9.-_z", ""},
      {std::string(128, 'x'), ""},
      {"", "empty"},
      {std::string(129, 'x'), "129 bytes exceeds the 128-byte limit"},
      {"_a", "must start with an ASCII letter or digit"},
      {"\xC3\xA9t\xC3\xA9", "must start with an ASCII letter or digit"},
      {"a\xC3\xA9", "contains '\xC3\xA9'; allowed: ASCII alphanumerics and '-', '_', '.'"},
  };
  for (const auto& c : classes) {
    auto r = bundle_build::check_class_name(c.name);
    EXPECT_EQ(r ? "" : r.error().reason, c.reason) << c.name;
  }
  // C2 85 is U+0085, a control character, and is refused, while C3 A9 in the first row is a letter
  // and passes.
  struct Case users[] = {
      {"a b@c \xC3\xA9", ""},
      {"", "empty"},
      {std::string(257, 'u'), "257 bytes exceeds the 256-byte limit"},
      {"a\\b", "contains the disallowed character '\\\\'"},
      {"a\xC2\x85", "contains the disallowed character '\\u{85}'"},
      {"a\x7F", "contains the disallowed character '\\u{7f}'"},
  };
  for (const auto& c : users) {
    auto r = bundle_build::check_user_id(c.name);
    EXPECT_EQ(r ? "" : r.error().reason, c.reason) << c.name;
  }
}

// Pins the rendered files byte for byte. The order is fixed too: the Cedar policy, then the agent
// classes, then the principals, which later tests use as index 2.
TEST(BundleRender, ExactBytesOfTheExampleExport) {
  auto in = bundle_build::parse_input(kExport);
  ASSERT_TRUE(in.has_value());
  auto files = bundle_build::render(*in).value();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].first, "entitlement.cedar");
  // Skips the first 277 bytes, the text ahead of the first rule; the digest below still covers
  // them. Class b is expected before a, so the rules are not sorted by name.
  EXPECT_EQ(files[0].second.substr(277),
            "\npermit(\n    principal,\n    action == Action::\"register_agent\",\n    resource == AgentClass::\"b\"\n"
            ") when { principal.grade_level >= 5 };\n"
            "\npermit(\n    principal,\n    action == Action::\"register_agent\",\n    resource == AgentClass::\"a\"\n"
            ") when { principal.grade_level >= 2 };\n");
  // grade_level appears among the attributes although it is a separate field of the export. This
  // is why parse_input reserves that name.
  EXPECT_EQ(files[2].second,
            "{\n  \"Amy\": {\n    \"dept\": \"x\",\n    \"grade_level\": 1\n  },\n"
            "  \"zed\": {\n    \"grade_level\": 7\n  }\n}");
  // The digests cover the files whole, including parts not spelled out above.
  EXPECT_EQ(bundle::sha256_hex(files[0].second), "e7bb67175c3170636f4c1a237b382670c08bb8ce762913d6945e0e2c42906f8a");
  EXPECT_EQ(bundle::sha256_hex(files[1].second), "f24886fa653e30e03f685524b8c2ef58a6643cbc4ca3b95804c12bea0bc7d92c");
  EXPECT_EQ(bundle::sha256_hex(files[2].second), "42a062447fc672837e3433e6cabf7000881e899bf50616737689b33afbe7533a");
}

// Sets every optional class field to something other than its default, so a field lost on the way
// to the entity file would be noticed.
TEST(BundleRender, ClassSettingsTravelIntoTheEntityFile) {
  auto in = bundle_build::parse_input(with_classes(
      R"({"class_name":"f","min_grade_level":0,"trust_level":"HumanConfirmed","scope_ceiling_json":"{\"r\":\"l/*\"}",)"
      R"("require_ciba":true,"ciba_actions":["transfer","close"],"max_calls":4294967295,"purpose_required":true})"));
  ASSERT_TRUE(in.has_value()) << in.error().message();
  auto files = bundle_build::render(*in).value();
  // Grade 0 still gets a written condition and is not treated as absent.
  EXPECT_NE(files[0].second.find("principal.grade_level >= 0 };"), std::string::npos);
  EXPECT_EQ(files[1].second,
            "{\n  \"f\": {\n    \"trust_level\": \"HumanConfirmed\",\n    \"scope_ceiling_json\": \"{\\\"r\\\":\\\"l/*\\\"}\",\n"
            "    \"require_ciba\": true,\n    \"ciba_actions\": [\n      \"transfer\",\n      \"close\"\n    ],\n"
            "    \"max_calls\": 4294967295,\n    \"purpose_required\": true\n  }\n}");
  // What the builder writes the loader reads back field for field.
  auto classes = bundle::parse_agent_classes(files[1].second).value();
  // The quotes escaped inside scope_ceiling_json must come back unescaped: it is a string that
  // holds JSON, not a nested object.
  const auto& e = classes.at("f");
  EXPECT_EQ(e.trust_level, vesk_trust::TrustLevel::HumanConfirmed);
  EXPECT_EQ(e.scope_ceiling_json, R"({"r":"l/*"})");
  EXPECT_EQ(e.ciba_actions, (std::vector<std::string>{"transfer", "close"}));
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, so a reader or writer using a
  // signed 32-bit type would fail here.
  EXPECT_EQ(e.max_calls, 4294967295u);
}

TEST(BundleRead, SizeLimitAndUnreadableFile) {
  TempDir dir;
  // Exactly at the limit: a valid export padded with spaces is read.
  std::string big = kExport;
  // resize pads up to the limit, and white space after the JSON value is accepted. The export must
  // be shorter than the limit, or this would cut it.
  big.resize(bundle_build::kMaxInputBytes, ' ');
  bundle_test::write_file(dir / "at-limit.json", big);
  EXPECT_TRUE(bundle_build::read_input(dir / "at-limit.json").has_value());
  big.push_back(' ');
  bundle_test::write_file(dir / "over.json", big);
  // One byte past the limit, 4194304 + 1, is refused for its size although the content is still
  // valid JSON.
  auto over = bundle_build::read_input(dir / "over.json");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "input file is 4194305 bytes, over the 4194304-byte limit");
  auto missing = bundle_build::read_input(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  // The path is quoted and followed by the system's own text; error number 2 is ENOENT on Linux.
  EXPECT_EQ(missing.error().message(),
            "input file not readable: \"" + (dir / "none.json").string() + "\": No such file or directory (os error 2)");
}

TEST(BundleBuild, OutputDirectoryRules) {
  TempDir dir;
  auto in = bundle_build::parse_input(kExport).value();
  // Missing parents are created; the result is four files, no signature.
  auto made = bundle_build::build(in, dir / "a/b/c", 0, nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Counts directory entries, so an unexpected extra file fails the test as well as a missing one:
  // three payload files and manifest.json make 4.
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "a/b/c")) ++n;
  EXPECT_EQ(n, 4u);
  // The digest can be fixed because created_at is passed in as 0 and not taken from the clock.
  EXPECT_EQ(bundle::sha256_hex(bundle_test::read_file(dir / "a/b/c/manifest.json")),
            "5a4e9795c6760afbc65a5df75ccdebaf157ccf6767dd9793cb871df617558598");
  // A second build into it is refused: an existing bundle is never overwritten.
  auto again = bundle_build::build(in, dir / "a/b/c", 0, nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "output directory " + (dir / "a/b/c").string() +
                                         " already exists and is not empty \u2014 remove it or pick another");

  std::filesystem::create_directory(dir / "hidden");
  bundle_test::write_file(dir / "hidden/.x", "");
  // A name starting with a dot counts as content, so a directory that looks empty in a plain
  // listing is still refused.
  EXPECT_EQ(bundle_build::build(in, dir / "hidden", 0, nullptr).error().kind, Kind::OutputNotEmpty);

  bundle_test::write_file(dir / "file", "");
  auto on_file = bundle_build::build(in, dir / "file", 0, nullptr);
  ASSERT_FALSE(on_file.has_value());
  // The path exists but is a regular file, so creating the directory fails with ENOTDIR, number 20
  // on Linux. source() returns the system text alone, without the path.
  EXPECT_EQ(on_file.error().message(), "could not create output directory " + (dir / "file").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(on_file.error().source(), "Not a directory (os error 20)");

  std::filesystem::create_directory(dir / "empty");
  // An existing directory is fine as long as it holds nothing.
  EXPECT_TRUE(bundle_build::build(in, dir / "empty", 0, nullptr).has_value());
}

// A file system that accepts no bytes: the first payload file fails the
// build with an I/O error instead of hanging it, and no manifest follows.
TEST(BundleBuild, AWriteThatAcceptsNothingIsAnIoError) {
  TempDir dir;
  auto in = bundle_build::parse_input(kExport).value();
  // Declared outside the block so that the result outlives the write seam and the checks below run
  // with normal writes again.
  std::expected<std::vector<bundle::BundleFile>, BuildError> made;
  {
    // In force until the end of this block, so it covers the build and nothing else.
    const test_support::WritesAcceptNothing nothing;
    made = bundle_build::build(in, dir / "out", 0, nullptr);
  }
  ASSERT_FALSE(made.has_value());
  // The writer's error is wrapped: the outer kind says that the bundle step failed, the inner one
  // that it was I/O.
  EXPECT_EQ(made.error().kind, Kind::Bundle);
  ASSERT_TRUE(made.error().bundle.has_value());
  EXPECT_EQ(made.error().bundle->kind, bundle::BundleError::Kind::Io);
  EXPECT_EQ(made.error().bundle->message(), "IO error: write zero");
  // The file was created before its write failed, so it stays behind, but the missing manifest
  // keeps the directory from loading.
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "entitlement.cedar"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "manifest.json"));
}

// The builder and the writer keep to the loader's cap on one file: a
// principals.json of exactly 16 MiB is written and loads; one byte more is
// refused, naming the file and the limit, and nothing is written.
TEST(BundleBuild, WhatTheLoaderWouldRefuseIsNeverWritten) {
  TempDir dir;
  auto in = bundle_build::parse_input(kExport).value();
  auto with_value = [&](std::size_t n) {
    // Changes the shared input in place, replacing the earlier note, so a build that follows a
    // call uses the size just set.
    in.users.at(0).attributes["note"] = vesk_json::Value(std::string(n, 'n'));
    return bundle_build::render(in);
  };
  const std::size_t base = with_value(1).value().at(2).second.size();
  // Each further 'n' adds one byte to the file, and base already includes one. With a base of 100
  // the fill would be 1 + (16777216 - 100) = 16777117, and the file 100 + 16777116 = 16777216
  // bytes, exactly the cap.
  const std::size_t fill = 1 + (bundle::kMaxFileBytes - base);
  ASSERT_EQ(with_value(fill).value().at(2).second.size(), bundle::kMaxFileBytes);
  auto at_cap = bundle_build::build(in, dir / "at-cap", 0, nullptr);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message();
  auto loaded = bundle::load_unsigned_bundle(dir / "at-cap");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Both principals are read back, so the file at the cap was loaded whole.
  EXPECT_EQ(loaded->principals.size(), 2u);

  (void)with_value(fill + 1);
  auto over = bundle_build::build(in, dir / "over", 0, nullptr);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, Kind::OutputTooLarge);
  EXPECT_EQ(over.error().message(),
            "principals.json would be 16777217 bytes, over the 16777216-byte limit of the bundle loader \u2014 list "
            "fewer users or classes, or shorter attribute values");
  EXPECT_EQ(over.error().debug(), "OutputTooLarge { file: \"principals.json\", actual: 16777217, max: 16777216 }");
  // is_empty would throw for a path that does not exist, so this also shows that the output
  // directory had been created before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "over"));

  // The writer, given such a file directly, writes none of the bundle.
  std::filesystem::create_directory(dir / "direct");
  // The small file comes first on purpose: had sizes been checked while writing, a.cedar would
  // already be on disk when big.json was refused.
  auto direct = bundle::write_bundle(dir / "direct",
                                     {{"a.cedar", ""}, {"big.json", std::string(bundle::kMaxFileBytes + 1, ' ')}}, 0, nullptr);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "file too large in bundle: big.json is 16777217 bytes, over the 16777216-byte limit");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "direct"));
}

// A kind with fields prints them by name, and a kind without fields prints as its bare name. The
// grade is stored in grade but shown as value. source() is empty when no underlying error exists.
TEST(BundleBuild, DebugFormNamesTheFields) {
  BuildError e(Kind::InvalidGrade, "u");
  e.grade = -1;
  EXPECT_EQ(e.debug(), "InvalidGrade { subject: \"u\", value: -1 }");
  EXPECT_EQ(BuildError(Kind::NoUsers).debug(), "NoUsers");
  EXPECT_FALSE(BuildError(Kind::NoUsers).source().has_value());
}

}  // namespace
