// TOML text to record or to the exact bare refusal, for every section.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <string>
#include <vector>

#include "config_read.hpp"

namespace {

using namespace vesk_supervisor::config;

constexpr std::string_view kTop = R"(ipc_dir = "/run/brelk"
[orchestrator]
socket_dir = "/run/orch"
idp_endpoint = "https://idp.example"
zeroize_timer_secs = 60
)";

constexpr std::string_view kAgentBody = R"(agent_id = "a1"
auth_uuid = "0123456789abcdef0123456789abcdef"
agent_class = "web"
pool_size = 2
max_assemblers = 2
auth_bin = "/bin/a"
tqs_precompute_bin = "/bin/b"
tqs_jit_bin = "/bin/c"
assembler_bin = "/bin/d"
agent_bin = "/bin/e"
)";

constexpr std::string_view kTemplateBody = R"(agent_class = "web"
auth_bin = "/bin/a"
tqs_precompute_bin = "/bin/b"
tqs_jit_bin = "/bin/c"
assembler_bin = "/bin/d"
agent_bin = "/bin/e"
pool_size = 2
max_assemblers = 2
)";

// These are the main spellings of the keys. The tests add or substitute the aliases as_url,
// admin_auth_url and pinned_ik_sp_hex to show that both names fill the same field.
constexpr std::string_view kRegistrationBody = R"(auth_server_url = "https://as.example"
admin_authenticator_url = "https://admin.example"
pinned_as_verify_keys_hex = "00ff"
)";

// `body` with the line of `key` replaced by `line` (dropped when empty).
std::string edit(std::string_view body, std::string_view key, std::string_view line) {
  // A key that is not in the body leaves the text unchanged without any signal, so a misspelt key
  // in a test would test the unedited body.
  std::string out;
  std::string_view rest = body;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view l = rest.substr(0, lf);
    // The last line may lack a line feed. Adding 1 to npos would wrap to 0, nothing would be
    // removed and the loop would never end.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    // The " = " is part of the match, so a key that is only the beginning of a longer one does not
    // match. Bodies must therefore use exactly one space on each side of the equals sign.
    if (l.starts_with(std::string(key) + " = ")) {
      if (!line.empty()) out += std::string(line) + "\n";
    } else {
      out += std::string(l) + "\n";
    }
  }
  return out;
}

// Top-level keys go before the first table header.
std::string top(std::string_view lines) { return std::string(lines) + std::string(kTop); }

// The body sits directly under the header, so extra text appended to it may be plain keys of the
// entry, an [agents.x] subtable or a further [[agents]] entry.
std::string agent_doc(std::string_view body) { return std::string(kTop) + "[[agents]]\n" + std::string(body); }
std::string template_doc(std::string_view body) {
  return std::string(kTop) + "[[agent_templates]]\n" + std::string(body);
}
std::string registration_doc(std::string_view body) {
  return std::string(kTop) + "[registration]\n" + std::string(body);
}

// Returns the bare message, without position or prefix. A document that reads successfully gives
// "<read>", which matches none of the expected messages.
std::string refusal(const std::string& doc) {
  auto r = parse_config_text(doc);
  if (r) return "<read>";
  return r.error().message;
}

struct Row {
  std::string doc;
  std::string message;
};

// Python's tomllib, an independent TOML reader, must take every refused
// document: the refusal is then ours, not a TOML syntax error.
void expect_valid_toml(const std::vector<Row>& rows) {
  // The process id keeps parallel runs from overwriting each other's fixture file.
  const std::string path = ::testing::TempDir() + "supervisor-toml-fixtures-" + std::to_string(::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& row : rows) out << row.doc << '\0';
  }
  // The script stands in single quotes for the shell, so it must not contain one itself. Each
  // document ends in a NUL, which leaves an empty last piece after the split; [:-1] drops it. A
  // refused document prints its index and the error, and the others are still tried.
  const std::string cmd =
      "python3 -c 'import sys, tomllib\n"
      "for i, d in enumerate(open(sys.argv[1], \"rb\").read().split(b\"\\0\")[:-1]):\n"
      "  try: tomllib.loads(d.decode())\n"
      "  except Exception as e: print(i, e)' " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  // ASSERT_ macros return from the enclosing function, which is why this helper returns void. The
  // return ends only the helper, not the calling test.
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end before pclose, so the child cannot block on a full pipe while it
  // is being waited for.
  const int status = ::pclose(p);
  std::remove(path.c_str());
  // The script catches the errors of single documents, so a nonzero status means that Python
  // itself could not run it, for example because tomllib cannot be imported. Without this check,
  // empty output would pass for success.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "") << "documents tomllib refuses (by index)";
}

void expect_rows(const std::vector<Row>& rows) {
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the document is printed to
  // identify the row.
  for (const auto& row : rows) EXPECT_EQ(refusal(row.doc), row.message) << row.doc;
  expect_valid_toml(rows);
}

TEST(AgentEntries, RefusalsNameTheValueAndWhatWasExpected) {
  const auto& b = kAgentBody;
  // With two keys missing, the one declared first is named: auth_uuid before agent_class,
  // max_assemblers before auth_bin. A number out of range is an invalid value, while another kind,
  // even 2.0, is an invalid type. A date reads as a map with the single key <date-time>: attach
  // refuses unknown keys and names it, but an entry ignores them and reports agent_id as missing.
  expect_rows({
      {agent_doc(edit(b, "agent_id", "")), "missing field `agent_id`"},
      {agent_doc(edit(b, "agent_id", "AGENT_ID = \"a1\"")), "missing field `agent_id`"},
      {agent_doc(edit(edit(b, "auth_uuid", ""), "agent_class", "")), "missing field `auth_uuid`"},
      {agent_doc(edit(edit(b, "agent_class", ""), "pool_size", "")), "missing field `agent_class`"},
      {agent_doc(edit(edit(b, "max_assemblers", ""), "auth_bin", "")), "missing field `max_assemblers`"},
      {agent_doc(edit(b, "agent_bin", "")), "missing field `agent_bin`"},
      {agent_doc(edit(b, "pool_size", "pool_size = 256")), "invalid value: integer `256`, expected u8"},
      {agent_doc(edit(b, "pool_size", "pool_size = -1")), "invalid value: integer `-1`, expected u8"},
      {agent_doc(edit(b, "max_assemblers", "max_assemblers = 2.0")),
       "invalid type: floating point `2.0`, expected u8"},
      {agent_doc(edit(b, "pool_size", "pool_size = \"2\"")), "invalid type: string \"2\", expected u8"},
      {agent_doc(std::string(b) + "cred_uid = 4294967296\n"), "invalid value: integer `4294967296`, expected u32"},
      {agent_doc(std::string(b) + "llm_uid = -1\n"), "invalid value: integer `-1`, expected u32"},
      {agent_doc(std::string(b) + "subject_os_uid = true\n"), "invalid type: boolean `true`, expected u32"},
      {agent_doc(edit(b, "agent_id", "agent_id = 5")), "invalid type: integer `5`, expected a string"},
      {agent_doc(edit(b, "agent_bin", "agent_bin = [\"x\"]")), "invalid type: sequence, expected a string"},
      {agent_doc(std::string(b) + "multicall_bin = 5\n"), "invalid type: integer `5`, expected path string"},
      {agent_doc(std::string(b) + "auto_register = \"yes\"\n"),
       "invalid type: string \"yes\", expected a boolean"},
      {agent_doc(std::string(b) + "env_passthrough = \"HOME\"\n"),
       "invalid type: string \"HOME\", expected a sequence"},
      {agent_doc(std::string(b) + "env_passthrough = [\"HOME\", 1]\n"),
       "invalid type: integer `1`, expected a string"},
      {agent_doc(edit(b, "auth_uuid", "auth_uuid = 5")),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {agent_doc(edit(b, "auth_uuid", "auth_uuid = {a = 1}")), "invalid type: map, expected a formatted UUID string"},
      {agent_doc(std::string(b) + "attach = 5\n"), "invalid type: integer `5`, expected struct AttachConfig"},
      {agent_doc(std::string(b) + "attach = { attach_bin = \"x\", mode = 1 }\n"),
       "unknown field `mode`, expected `attach_bin`"},
      {agent_doc(std::string(b) + "attach = {}\n"), "missing field `attach_bin`"},
      {agent_doc(std::string(b) + "[agents.attach]\n"), "missing field `attach_bin`"},
      {agent_doc(std::string(b) + "attach = []\n"), "invalid length 0, expected struct AttachConfig with 1 element"},
      {agent_doc(std::string(b) + "attach = 1979-05-27\n"), "unknown field `<date-time>`, expected `attach_bin`"},
      {top("agents = [\"x\"]\n"), "invalid type: string \"x\", expected struct AgentConfig"},
      {top("agents = \"x\"\n"), "invalid type: string \"x\", expected a sequence"},
      {std::string(kTop) + "[agents]\nagent_id = \"a\"\n", "invalid type: map, expected a sequence"},
      {top("agents = [1979-05-27T07:32:00Z]\n"), "missing field `agent_id`"},
      // The positional form: the number of fields before the first required
      // one the array does not reach.
      {top("agents = [[\"a\", \"0123456789abcdef0123456789abcdef\", \"u\"]]\n"),
       "invalid length 4, expected struct AgentConfig with 21 elements"},
      {top("agents = [[]]\n"), "invalid length 0, expected struct AgentConfig with 21 elements"},
  });
}

TEST(AgentEntries, ValuesAreConvertedInFileOrderBeforeAbsenceIsChecked) {
  // Name order and declaration order would both pick cred_uid.
  EXPECT_EQ(refusal(agent_doc(std::string(kAgentBody) + "subject_os_uid = -5\ncred_uid = \"x\"\n")),
            "invalid value: integer `-5`, expected u32");
  // Both documents hold the same two bad values in swapped order, so only file order explains the
  // two answers. toml++ keeps the keys of a table sorted by name, so plain iteration would not
  // give this order.
  EXPECT_EQ(refusal(agent_doc(std::string(kAgentBody) + "cred_uid = \"x\"\nsubject_os_uid = -5\n")),
            "invalid type: string \"x\", expected u32");
  // A wrong type is reported although required keys are missing too.
  EXPECT_EQ(refusal(agent_doc(edit(edit(kAgentBody, "agent_id", ""), "pool_size", "pool_size = \"x\""))),
            "invalid type: string \"x\", expected u8");
}

TEST(AgentEntries, OnlyTheRequiredKeysGiveTheDefaults) {
  // The misspelt auto_registr and the unknown table are ignored in an entry, so auto_register
  // keeps its default of true. A template refuses such keys.
  auto c = parse_config_text(agent_doc(std::string(kAgentBody) + "auto_registr = false\n[agents.extra]\nx = 1\n"));
  ASSERT_TRUE(c) << c.error().message;
  // The fatal check comes before the indexing, since agents[0] on an empty vector is undefined
  // behaviour.
  ASSERT_EQ(c->agents.size(), 1u);
  const auto& a = c->agents[0];
  EXPECT_EQ(a.agent_id, "a1");
  EXPECT_TRUE(a.auto_register);
  EXPECT_TRUE(a.env_passthrough.empty());
  // Absent optional keys stay empty instead of taking a zero or an empty string, so later code can
  // tell "not given" from a given 0.
  EXPECT_FALSE(a.subject_user_id || a.multicall_bin || a.eib || a.attach || a.cred_uid || a.llm_uid ||
               a.subject_os_uid || a.class_manifest_path || a.workload_image_digest);
  EXPECT_EQ(a.pool_size, 2);
  EXPECT_EQ(a.agent_bin, "/bin/e");
}

TEST(AgentEntries, EveryFieldIsRead) {
  // The uids take both ends of the range, 0 and 4294967295, and 0 must still count as present. eib
  // is an inline table and attach a table with a header, so both spellings are covered.
  // [agents.attach] comes last because any key after it would belong to attach.
  auto c = parse_config_text(agent_doc(std::string(kAgentBody) + R"(subject_user_id = "u-1"
auto_register = false
multicall_bin = "/opt/brelk-manager"
cred_uid = 0
llm_uid = 4294967295
subject_os_uid = 1000
class_manifest_path = "/m.json"
workload_image_digest = "sha256:ab"
env_passthrough = ["HOME", "HOME", "LANG"]
eib = { eib_bin = "/bin/eib", state_dir = "/var/eib", supervisor_uid = 0 }
[agents.attach]
attach_bin = "/bin/attach"
)"));
  ASSERT_TRUE(c) << c.error().message;
  const auto& a = c->agents.at(0);
  EXPECT_EQ(a.subject_user_id, "u-1");
  EXPECT_FALSE(a.auto_register);
  EXPECT_EQ(a.multicall_bin, std::filesystem::path("/opt/brelk-manager"));
  EXPECT_EQ(a.cred_uid, 0u);
  EXPECT_EQ(a.llm_uid, 4294967295u);
  EXPECT_EQ(a.subject_os_uid, 1000u);
  EXPECT_EQ(a.class_manifest_path, "/m.json");
  EXPECT_EQ(a.workload_image_digest, "sha256:ab");
  // The list keeps its order and its repeated HOME; the reader does not remove duplicates.
  EXPECT_EQ(a.env_passthrough, (std::vector<std::string>{"HOME", "HOME", "LANG"}));
  // The fatal checks on eib and attach guard the dereferences after them.
  ASSERT_TRUE(a.eib);
  EXPECT_EQ(a.eib->eib_bin, "/bin/eib");
  EXPECT_EQ(a.eib->state_dir, "/var/eib");
  EXPECT_EQ(a.eib->supervisor_uid, 0u);
  EXPECT_FALSE(a.eib->authenticator_uid || a.eib->assembler_uid);
  ASSERT_TRUE(a.attach);
  EXPECT_EQ(a.attach->attach_bin, "/bin/attach");
  // A copy is independent of the original.
  AgentConfig copy = a;
  // Changing the nested table and the list through the copy must leave the original alone. If the
  // two records shared the nested eib, the checks below would see "changed".
  copy.eib->eib_bin = "changed";
  copy.env_passthrough.clear();
  EXPECT_EQ(a.eib->eib_bin, "/bin/eib");
  EXPECT_EQ(a.env_passthrough.size(), 3u);
}

TEST(AgentEntries, AuthUuidTakesTheFourTextFormsAndSixteenBytes) {
  const std::string want = "0123456789abcdef0123456789abcdef";
  // Plain hex, hyphenated, braced and urn forms in mixed case, then sixteen numbers: 1, 35, 69,
  // 103 are 01, 23, 45, 67 in hex. Each must give the same identifier.
  for (std::string form : {"\"0123456789ABCDEF0123456789abcdef\"", "\"01234567-89ab-cdef-0123-456789ABCDEF\"",
                           "\"{01234567-89ab-cdef-0123-456789abcdef}\"",
                           "\"urn:uuid:01234567-89ab-cdef-0123-456789abcdef\"",
                           "[1, 35, 69, 103, 137, 171, 205, 239, 1, 35, 69, 103, 137, 171, 205, 239]"}) {
    auto c = parse_config_text(agent_doc(edit(kAgentBody, "auth_uuid", "auth_uuid = " + form)));
    ASSERT_TRUE(c) << form << ": " << c.error().message;
    // With one agent the list is just its identifier, written as 32 lowercase hex digits without
    // hyphens, whichever form the file used.
    EXPECT_EQ(auth_uuid_launch_list(*c), want) << form;
  }
  // The last digit is missing. Only the prefix of the message is compared, so the detail after it
  // may change without breaking the test.
  const std::string cut = refusal(agent_doc(edit(kAgentBody, "auth_uuid", "auth_uuid = \"01234567-89ab-cdef-0123-456789abcde\"")));
  EXPECT_TRUE(cut.starts_with("UUID parsing failed: ")) << cut;
  // A list that is too short is refused by its length. With sixteen numbers the length is right,
  // and the last one, 256, is refused because it does not fit in a byte.
  EXPECT_EQ(refusal(agent_doc(edit(kAgentBody, "auth_uuid", "auth_uuid = [1, 2]"))),
            "invalid length 2, expected a formatted UUID string");
  EXPECT_EQ(refusal(agent_doc(edit(kAgentBody, "auth_uuid", "auth_uuid = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 256]"))),
            "invalid value: integer `256`, expected u8");
}

TEST(AgentEntries, EntriesAreNotComparedByTheReader) {
  // Two entries with the same agent_id and auth_uuid both survive reading, so code that needs them
  // to be unique cannot rely on the parser for it.
  auto c = parse_config_text(agent_doc(kAgentBody) + "[[agents]]\n" + std::string(kAgentBody));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->agents.size(), 2u);
  // An explicit empty array is accepted, and the launch list made from it is an empty string.
  auto none = parse_config_text(top("agents = []\n"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->agents.empty());
  EXPECT_EQ(auth_uuid_launch_list(*none), "");
}

TEST(AgentTemplates, RefuseUnknownKeysAndReadLikeEntries) {
  // The refusal of an unknown key lists the accepted ones in declaration order. Adding, removing
  // or moving a template field changes this text and the count of 17 in the length messages.
  const std::string all17 =
      "expected one of `agent_class`, `multicall_bin`, `auth_bin`, `tqs_precompute_bin`, `tqs_jit_bin`, "
      "`assembler_bin`, `agent_bin`, `pool_size`, `max_assemblers`, `eib`, `attach`, `cred_uid`, `llm_uid`, "
      "`subject_os_uid`, `class_manifest_path`, `workload_image_digest`, `env_passthrough`";
  const auto& b = kTemplateBody;
  // Templates declare their paths before the pool sizes, so agent_bin is named ahead of pool_size.
  // In the positional form, eight values stop just before the required max_assemblers and give
  // length 8. A single value gives length 2, because the second field, multicall_bin, may be
  // absent and the third is the first required one not reached.
  expect_rows({
      {template_doc(std::string(b) + "agent_id = \"a\"\n"), "unknown field `agent_id`, " + all17},
      {template_doc(std::string(b) + "pool_sise = 2\n"), "unknown field `pool_sise`, " + all17},
      {top("agent_templates = [1979-05-27]\n"), "unknown field `<date-time>`, " + all17},
      {template_doc(edit(b, "pool_size", "")), "missing field `pool_size`"},
      {template_doc(edit(edit(b, "agent_class", ""), "max_assemblers", "")), "missing field `agent_class`"},
      {template_doc(edit(edit(b, "agent_bin", ""), "pool_size", "")), "missing field `agent_bin`"},
      {template_doc(edit(b, "pool_size", "pool_size = 300")), "invalid value: integer `300`, expected u8"},
      {template_doc(std::string(b) + "attach = {}\n"), "missing field `attach_bin`"},
      {template_doc(std::string(b) + "eib = {}\n"), "missing field `eib_bin`"},
      {top("agent_templates = { agent_class = \"x\" }\n"), "invalid type: map, expected a sequence"},
      {top("agent_templates = 5\n"), "invalid type: integer `5`, expected a sequence"},
      {top("agent_templates = [\"x\"]\n"), "invalid type: string \"x\", expected struct AgentTemplate"},
      {top("agent_templates = [[\"web\", \"/m\", \"a\", \"b\", \"c\", \"d\", \"e\", 2]]\n"),
       "invalid length 8, expected struct AgentTemplate with 17 elements"},
      {top("agent_templates = [[\"web\"]]\n"),
       "invalid length 2, expected struct AgentTemplate with 17 elements"},
  });
}

TEST(AgentTemplates, PositionalFormsOfNineAndTwentyElements) {
  // Nine values are the shortest array a template accepts: the ninth, max_assemblers, is the last
  // required field, and the optional ones after it stay empty.
  auto nine = parse_config_text(top("agent_templates = [[\"web\", \"/m\", \"a\", \"b\", \"c\", \"d\", \"e\", 2, 3]]\n"));
  ASSERT_TRUE(nine) << nine.error().message;
  const auto& t = nine->agent_templates.at(0);
  EXPECT_EQ(t.agent_class, "web");
  EXPECT_EQ(t.multicall_bin, std::filesystem::path("/m"));
  EXPECT_EQ(t.agent_bin, "e");
  EXPECT_EQ(t.pool_size, 2);
  EXPECT_EQ(t.max_assemblers, 3);
  EXPECT_FALSE(t.eib || t.attach || t.cred_uid);
  // Seventeen values fill the fields and the three after them are ignored, whatever their type.
  // eib and attach are given as arrays too, so the positional form also works when nested.
  auto twenty = parse_config_text(
      top("agent_templates = [[\"web\", \"/m\", \"a\", \"b\", \"c\", \"d\", \"e\", 2, 3, [\"/eib\", \"/s\"], [\"/at\"], "
      "1, 2, 3, \"/cm\", \"d\", [\"X\"], \"extra\", 5, true]]\n"));
  ASSERT_TRUE(twenty) << twenty.error().message;
  EXPECT_EQ(twenty->agent_templates.at(0).env_passthrough, std::vector<std::string>{"X"});
  EXPECT_EQ(twenty->agent_templates.at(0).attach->attach_bin, "/at");
}

TEST(Registration, RefusalsAndExpectations) {
  const auto& b = kRegistrationBody;
  // A key and its alias together are a duplicate, reported under the main name in either order.
  // [[registration]] makes an array of tables, which is read as the positional form, so its first
  // table stands where the string auth_server_url is expected. A wrong element inside the key list
  // is reported as a string error, a wrong value in place of the list as a hex string or list
  // error.
  expect_rows({
      {registration_doc(std::string(b) + "as_url = \"https://x\"\n"), "duplicate field `auth_server_url`"},
      {registration_doc("as_url = \"https://x\"\n" + std::string(b)), "duplicate field `auth_server_url`"},
      {registration_doc(std::string(b) + "pinned_ik_sp_hex = \"00\"\n"), "duplicate field `pinned_as_verify_keys_hex`"},
      {registration_doc(edit(edit(b, "admin_authenticator_url", ""), "pinned_as_verify_keys_hex", "")),
       "missing field `admin_authenticator_url`"},
      {registration_doc(edit(b, "auth_server_url", "")), "missing field `auth_server_url`"},
      {registration_doc(edit(b, "pinned_as_verify_keys_hex", "pinned_as_verify_keys_hex = [1]")),
       "invalid type: integer `1`, expected a string"},
      {registration_doc(edit(b, "pinned_as_verify_keys_hex", "pinned_as_verify_keys_hex = 1")),
       "invalid type: integer `1`, expected a hex string or a list of hex strings"},
      {registration_doc(edit(b, "pinned_as_verify_keys_hex", "pinned_as_verify_keys_hex = {}")),
       "invalid type: map, expected a hex string or a list of hex strings"},
      {registration_doc(edit(b, "auth_server_url", "auth_server_url = false")),
       "invalid type: boolean `false`, expected a string"},
      {registration_doc(std::string(b) + "keystore_dir = 5\n"), "invalid type: integer `5`, expected path string"},
      {registration_doc(std::string(b) + "policy_bundle_path = 5\n"), "invalid type: integer `5`, expected a string"},
      {top("registration = \"x\"\n"), "invalid type: string \"x\", expected struct RegistrationConfig"},
      {top("registration = 1979-05-27\n"), "missing field `auth_server_url`"},
      {std::string(kTop) + "[[registration]]\nauth_server_url = \"x\"\n", "invalid type: map, expected a string"},
      {top("registration = [\"a\", \"b\"]\n"),
       "invalid length 2, expected struct RegistrationConfig with 7 elements"},
  });
}

TEST(Registration, DefaultsAliasesAndTheOneStringKey) {
  // All three aliases are used here, and the misspelt policy_bundl is ignored, so the policy
  // fields stay empty.
  auto c = parse_config_text(registration_doc(
      "as_url = \"https://as\"\nadmin_auth_url = \"https://admin\"\npinned_ik_sp_hex = \"aa, bb\"\npolicy_bundl = 1\n"));
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->registration);
  const auto& r = *c->registration;
  EXPECT_EQ(r.auth_server_url, "https://as");
  EXPECT_EQ(r.admin_authenticator_url, "https://admin");
  // A single string becomes a list of one element. It is not split at the comma, so "aa, bb" stays
  // one text.
  EXPECT_EQ(r.pinned_as_verify_keys_hex, std::vector<std::string>{"aa, bb"});
  EXPECT_EQ(r.keystore_mode, "file");
  EXPECT_EQ(r.keystore_dir, std::filesystem::path("/var/lib/brelk/keys"));
  EXPECT_FALSE(r.policy_bundle_path || r.policy_verify_key_hex);
  // An empty key list and a relative keystore directory are both accepted, so the reader judges
  // the type of these values and not their content.
  auto listed = parse_config_text(
      registration_doc(edit(kRegistrationBody, "pinned_as_verify_keys_hex", "pinned_as_verify_keys_hex = []") +
                       "keystore_mode = \"tpm\"\nkeystore_dir = \"rel\"\n"));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->registration->pinned_as_verify_keys_hex.empty());
  EXPECT_EQ(listed->registration->keystore_mode, "tpm");
  // Four of the seven fields are given. The rest take the same defaults as in the table form, as
  // keystore_dir shows.
  auto positional = parse_config_text(top("registration = [\"a\", \"b\", [\"k1\", \"k2\"], \"/p\"]\n"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->registration->pinned_as_verify_keys_hex, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(positional->registration->policy_bundle_path, "/p");
  EXPECT_EQ(positional->registration->keystore_dir, std::filesystem::path("/var/lib/brelk/keys"));
  // The section is optional as a whole. Its required keys are demanded only when registration is
  // present.
  auto without = parse_config_text(std::string(kTop));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->registration);
}

std::string orchestrator_doc(std::string_view section) {
  // No header precedes the section, so it may open a table or give orchestrator as a top-level
  // key. ipc_dir is supplied so that its absence cannot be the cause of a refusal.
  return "ipc_dir = \"/run/brelk\"\n" + std::string(section);
}

TEST(Orchestrator, RefusalsAndExpectations) {
  // Several rows hold a bad value and also lack required keys: orch_bin = 5 is reported although
  // socket_dir is missing. The hyphenated socket-dir is ignored as unknown, which leaves
  // socket_dir missing. Out of range and wrong kind are told apart for u64 as they are for the
  // smaller types.
  expect_rows({
      {orchestrator_doc("[orchestrator]\n"), "missing field `socket_dir`"},
      {orchestrator_doc("[orchestrator]\nsocket-dir = \"/x\"\nidp_endpoint = \"e\"\nzeroize_timer_secs = 1\n"),
       "missing field `socket_dir`"},
      {orchestrator_doc("[orchestrator]\nsocket_dir = \"/x\"\n"), "missing field `idp_endpoint`"},
      {orchestrator_doc("[orchestrator]\nsocket_dir = \"/x\"\nidp_endpoint = \"e\"\nzeroize_timer_secs = -1\n"),
       "invalid value: integer `-1`, expected u64"},
      {orchestrator_doc("[orchestrator]\nsocket_dir = \"/x\"\nidp_endpoint = \"e\"\nzeroize_timer_secs = \"60\"\n"),
       "invalid type: string \"60\", expected u64"},
      {orchestrator_doc("[orchestrator]\nsocket_dir = \"/x\"\nidp_endpoint = \"e\"\nzeroize_timer_secs = 28800.0\n"),
       "invalid type: floating point `28800.0`, expected u64"},
      {orchestrator_doc("[orchestrator]\nsocket_dir = \"/x\"\nidp_endpoint = 5\n"),
       "invalid type: integer `5`, expected a string"},
      {orchestrator_doc("[orchestrator]\norch_bin = 5\n"), "invalid type: integer `5`, expected path string"},
      {orchestrator_doc("[orchestrator]\nsocket_dir = 5\n"), "invalid type: integer `5`, expected path string"},
      {orchestrator_doc("orchestrator = \"x\"\n"), "invalid type: string \"x\", expected struct OrchestratorConfig"},
      {orchestrator_doc("orchestrator = 1979-05-27T00:00:00\n"), "missing field `socket_dir`"},
      {orchestrator_doc("orchestrator = [\"/x\", \"e\"]\n"),
       "invalid length 2, expected struct OrchestratorConfig with 5 elements"},
      {orchestrator_doc("[[orchestrator]]\nsocket_dir = \"/x\"\n"), "invalid type: map, expected path string"},
      // Both top-level keys missing: orchestrator is named.
      {"x = 1\n", "missing field `orchestrator`"},
      {orchestrator_doc(""), "missing field `orchestrator`"},
  });
}

TEST(Orchestrator, TableAndPositionalForms) {
  // A relative directory, an empty endpoint and a timer of 0 all pass, since reading checks types
  // and presence only. Code that uses these values must apply its own limits.
  auto c = parse_config_text(orchestrator_doc("[orchestrator]\nsocket_dir = \"rel\"\nidp_endpoint = \"\"\nzeroize_timer_secs = 0\n"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->orchestrator.socket_dir, "rel");
  EXPECT_EQ(c->orchestrator.zeroize_timer_secs, 0u);
  EXPECT_FALSE(c->orchestrator.orch_bin || c->orchestrator.multicall_bin);
  // The array order is socket_dir, idp_endpoint, zeroize_timer_secs, orch_bin, multicall_bin. The
  // sixth value lies past the last field and is ignored.
  auto p = parse_config_text(orchestrator_doc("orchestrator = [\"/x\", \"e\", 60, \"/o\", \"/m\", \"ignored\"]\n"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->orchestrator.zeroize_timer_secs, 60u);
  EXPECT_EQ(p->orchestrator.orch_bin, std::filesystem::path("/o"));
  EXPECT_EQ(p->orchestrator.multicall_bin, std::filesystem::path("/m"));
}

TEST(EibTable, RefusalsAndExpectations) {
  const std::string b(kAgentBody);
  // The section is appended to a complete entry, so any refusal comes from eib. It may be a header
  // or a plain eib key, because the text before it is still inside the [[agents]] entry.
  auto eib = [&](std::string_view section) { return agent_doc(b + std::string(section)); };
  // Both eib_bin and state_dir are required, so an array of one value gives length 1. The bad uids
  // come with both present, and each is refused by range or by type. [[agents.eib]] is read as an
  // array whose first table stands in place of the eib_bin string.
  expect_rows({
      {eib("[agents.eib]\n"), "missing field `eib_bin`"},
      {eib("[agents.eib]\nstate_dir = \"/s\"\n"), "missing field `eib_bin`"},
      {eib("[agents.eib]\neib_bin = \"/e\"\n"), "missing field `state_dir`"},
      {eib("[agents.eib]\neib_bin = \"/e\"\nstate_dir = \"/s\"\nsupervisor_uid = -1\n"),
       "invalid value: integer `-1`, expected u32"},
      {eib("[agents.eib]\neib_bin = \"/e\"\nstate_dir = \"/s\"\nassembler_uid = 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32"},
      {eib("[agents.eib]\neib_bin = \"/e\"\nstate_dir = \"/s\"\nauthenticator_uid = \"1000\"\n"),
       "invalid type: string \"1000\", expected u32"},
      {eib("[agents.eib]\neib_bin = \"/e\"\nstate_dir = 5\n"), "invalid type: integer `5`, expected path string"},
      {eib("[agents.eib]\neib_bin = 5\n"), "invalid type: integer `5`, expected a string"},
      {eib("eib = \"x\"\n"), "invalid type: string \"x\", expected struct EibConfig"},
      {eib("eib = 1979-05-27\n"), "missing field `eib_bin`"},
      {eib("eib = [\"/e\"]\n"), "invalid length 1, expected struct EibConfig with 5 elements"},
      {eib("[[agents.eib]]\neib_bin = \"/e\"\n"), "invalid type: map, expected a string"},
  });
  // Two values satisfy the required fields, and the three uids after them stay empty.
  auto two = parse_config_text(eib("eib = [\"/e\", \"/s\"]\n"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->agents[0].eib->state_dir, "/s");
  EXPECT_FALSE(two->agents[0].eib->supervisor_uid);
  // Dotted keys build the same table as a header would. The hyphenated authenticator-uid is
  // ignored without a refusal, even with a value, so the uid stays unset.
  auto misspelt = parse_config_text(eib("eib.eib_bin = \"/e\"\neib.state_dir = \"/s\"\neib.authenticator-uid = 5\n"));
  ASSERT_TRUE(misspelt) << misspelt.error().message;
  EXPECT_FALSE(misspelt->agents[0].eib->authenticator_uid);
}

TEST(TopLevel, KeysAliasesAndRanges) {
  // The texts go in front of kTop because a key after its header would belong to orchestrator. The
  // ipc_dir row keeps only the first 12 characters, "ipc_dir = 5" and its line feed, since a
  // second ipc_dir further down would be a TOML error instead of a type refusal.
  expect_rows({
      {std::string(kTop).insert(0, "control_plane_uid = -1\n"), "invalid value: integer `-1`, expected u32"},
      {std::string(kTop).insert(0, "class_manifest_admin_key_hex = \"a\"\nclass_manifest_admin_verify_key_hex = \"b\"\n"),
       "duplicate field `class_manifest_admin_verify_key_hex`"},
      {std::string(kTop).insert(0, "employee_id = 5\n"), "invalid type: integer `5`, expected a string"},
      {std::string(kTop).insert(0, "manifest_dir = 5\n"), "invalid type: integer `5`, expected path string"},
      {std::string(kTop).insert(0, "ipc_dir = 5\n").substr(0, 12) + "[orchestrator]\n",
       "invalid type: integer `5`, expected path string"},
  });
  // The misspelt agent is ignored, contents included, so the agents list is empty. An absent
  // org_id reads as an empty string, not as a refusal, and a control_plane_uid of 0 counts as
  // given.
  auto c = parse_config_text(std::string(kTop).insert(
      0, "agent = [1]\nemployee_id = \"e\"\nclass_manifest_admin_key_hex = \"k\"\nmanifest_dir = \"/m\"\n"
         "control_plane_uid = 0\n"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->employee_id, "e");
  EXPECT_EQ(c->org_id, "");
  EXPECT_TRUE(c->agents.empty());
  EXPECT_EQ(c->class_manifest_admin_verify_key_hex, "k");
  EXPECT_EQ(c->manifest_dir, std::filesystem::path("/m"));
  EXPECT_EQ(c->control_plane_uid, 0u);
  EXPECT_EQ(c->ipc_dir, "/run/brelk");
}

// A text holding a NUL would reach a daemon cut short at it (in its
// environment or its arguments): every text the file holds is refused in
// one place, naming its key, whichever record reads it (or none does).
TEST(ConfiguredTexts, ANulInAnyTextIsRefusedNamingItsKey) {
  // Completes the shared wording around the part that differs: the path of the value, or the table
  // that holds the key.
  auto nul = [](std::string_view what) {
    return std::string(what) +
           " holds a NUL character (U+0000), which no configured text may contain: a daemon given it would see the "
           "text cut short there; remove it";
  };
  // The doubled backslash puts the TOML escape into the document, which is valid TOML and becomes
  // a real NUL only once parsed. List elements are named by index, as in
  // agents[0].env_passthrough[1]. The unknown key is appended after kTop and so belongs to
  // orchestrator, and it is refused although no record reads it.
  expect_rows({
      {top("org_id = \"acme\\u0000other\"\n"), nul("the value of `org_id`")},
      {agent_doc(edit(kAgentBody, "agent_id", "agent_id = \"a\\u0000\"")), nul("the value of `agents[0].agent_id`")},
      {agent_doc(std::string(kAgentBody) + "env_passthrough = [\"A\", \"B\\u0000\"]\n"),
       nul("the value of `agents[0].env_passthrough[1]`")},
      {registration_doc(edit(kRegistrationBody, "pinned_as_verify_keys_hex",
                             "pinned_as_verify_keys_hex = \"00\\u0000ff\"")),
       nul("the value of `registration.pinned_as_verify_keys_hex`")},
      {std::string(kTop) + "unknown = \"\\u0000\"\n", nul("the value of `orchestrator.unknown`")},
      {top("\"a\\u0000b\" = 1\n"), nul("a key in the top level")},
  });
  // The position is the text's own.
  auto r = parse_config_text(top("org_id = \"acme\\u0000other\"\n"));
  // top() puts the text on the first line, and "org_id = " is nine characters long, so the value
  // starts at column 10.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 10u);
}

TEST(Positions, ValueErrorsAtTheValueMissingKeysAtTheTableUnknownTemplateKeysAtTheKey) {
  // Line 6 is the [[agents]] header; the entry's keys follow it.
  auto missing = parse_config_text(agent_doc(edit(kAgentBody, "agent_bin", "")));
  ASSERT_FALSE(missing);
  // An absent key has no position of its own, so the header of its table is given instead.
  EXPECT_EQ(missing.error().line, 6u);
  EXPECT_EQ(missing.error().column, 1u);
  auto value = parse_config_text(agent_doc(edit(kAgentBody, "pool_size", "pool_size = 300")));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().line, 10u);
  EXPECT_EQ(value.error().column, 13u);
  auto key = parse_config_text(template_doc(std::string(kTemplateBody) + "  agent_id = 1\n"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().line, 15u);
  EXPECT_EQ(key.error().column, 3u);
  // This local variable hides the function top() for the rest of the test.
  auto top = parse_config_text("[registration]\nas_url = \"a\"\nadmin_auth_url = \"b\"\npinned_ik_sp_hex = \"c\"\n");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "missing field `orchestrator`");
  EXPECT_EQ(top.error().line, 0u);
}

TEST(Positions, SyntaxErrorsAreDescribedWithLineColumnAndCaret) {
  const std::string doc = "ipc_dir = \"/run\nx = 1\n";
  auto r = parse_config_text(doc);
  ASSERT_FALSE(r);
  // The flag tells a failure of the TOML grammar from a refusal of a value in a well-formed
  // document.
  EXPECT_TRUE(r.error().syntax);
  // toml++'s own bare message, at the line feed that ends the string.
  EXPECT_EQ(r.error().message,
            "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
            "prohibited");
  EXPECT_EQ(r.error().line, 1u);
  // The text before the line feed is 15 characters long, so the line feed itself is at column 16.
  EXPECT_EQ(r.error().column, 16u);
  // The failure holds only numbers and a message, so the same document must be passed again for
  // its line to be quoted.
  const std::string d = describe_parse_failure(doc, r.error());
  EXPECT_TRUE(d.starts_with("TOML parse error at line 1, column ")) << d;
  EXPECT_NE(d.find("\n1 | ipc_dir = \"/run\n"), std::string::npos) << d;
  EXPECT_TRUE(d.ends_with("\n" + r.error().message)) << d;
  // Built by hand from message, line and column to check the layout exactly. The caret stands
  // under column 13, the start of 300. The empty gutter is as wide as the line number plus one
  // space, so a two-digit line number would indent it by one more.
  ParseFailure value{"invalid value: integer `300`, expected u8", 2, 13};
  EXPECT_EQ(describe_parse_failure("[x]\npool_size = 300\n", value),
            "TOML parse error at line 2, column 13\n  |\n2 | pool_size = 300\n  |             ^\n"
            "invalid value: integer `300`, expected u8");
}

}  // namespace
