// One rule per concern, seen from its callers: the white-space trim and the
// operating-system error text. Each reader that trims, and each place that
// reports an OS error, must answer as the shared helper does; a private
// copy shows here as the one row that differs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/error.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "as_client/org_token.hpp"
#include "as_client/relay.hpp"
#include "common/codec.hpp"
#include "common/env_snapshot.hpp"
#include "common/os_error.hpp"
#include "ipc/error.hpp"
#include "ipc/network/register_agent.hpp"
#include "keystore/error.hpp"
#include "keystore/uak_store.hpp"
#include "process.hpp"

namespace shared_texts_test {

namespace fs = std::filesystem;

// Blanks that only a Unicode-aware trim removes: a no-break space before,
// an em space and an ideographic space after.
const std::string kLead = "\xc2\xa0";
const std::string kTrail = "\xe2\x80\x83\xe3\x80\x80";

const std::string kExport =
    R"({"version":1,"agent_classes":[{"class_name":"a","min_grade_level":2}],"users":[{"user_id":"u","grade_level":3}]})";

// The scalar 1 and its verify key (the standard generator).
const std::string kKeyOne = "01" + std::string(62, '0');
const std::string kVerifyOne = "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76";

class SharedTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brelk-shared-texts-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// The last "Caused by" line of a command's error, without its indent.
std::string last_cause(const std::string& err) {
  std::string text = err;
  if (text.ends_with('\n')) text.pop_back();
  const auto line = text.rfind('\n');
  std::string last = line == std::string::npos ? text : text.substr(line + 1);
  const auto start = last.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : last.substr(start);
}

// Every reader that trims: white space around a value is any Unicode white
// space, as the blank checks before them count it.
TEST_F(SharedTexts, EveryTrimmingReaderTrimsUnicodeWhiteSpace) {
  vesk_ipc::network::register_agent::OrgToken token;
  token.token_ref.fill(0x11);
  token.salt_context = 7;
  token.salt_key.fill(0x22);
  token.zkp_r.fill(0x33);
  token.zkp_s.fill(0x04);
  const std::string token_text = brelk::codec::base64url_encode(token.encode());
  // Passing the blank check, then refused for its blanks: the fault this
  // row catches.
  auto provided = vesk_auth::agent_service::decode_provided_org_token(kLead + token_text + kTrail);
  EXPECT_TRUE(provided) << provided.error().message();
  if (provided) {
    EXPECT_EQ(provided->encode(), token.encode());
  }

  // The relay socket: a value of Unicode blanks alone is no relay at all.
  EXPECT_FALSE(vesk_auth::as_relay_client::relay_socket(
      brelk::env::Snapshot{{"VESK_AUTH_SUPERVISOR_SOCK", kLead + "\t" + kTrail}}));
  const std::string padded_path = kLead + "/run/s.sock";
  EXPECT_EQ(vesk_auth::as_relay_client::relay_socket(brelk::env::Snapshot{{"VESK_AUTH_SUPERVISOR_SOCK", padded_path}}),
            padded_path);  // used untrimmed

  // The keyring user name and the stored wrapping key.
  namespace uak = vesk_keystore::uak_store;
  EXPECT_TRUE(uak::is_per_agent_user(kLead + "12345678-9abc-def0-0123-456789abcdef" + kTrail));
  EXPECT_FALSE(uak::is_per_agent_user(kLead + kTrail));
  auto loaded = uak::parse_uak_value(kLead + kKeyOne + kTrail);
  EXPECT_TRUE(loaded) << loaded.error().message();

  // The policy-bundle signing key file, through the command.
  const std::string input = put("export.json", kExport);
  const std::string key = put("key.hex", kLead + kKeyOne + kTrail + "\n");
  auto built = e2e::run(e2e::manager_bin(), {"policy-bundle", "--input", input, "--out", path("bundle"),
                                             "--signing-key-file", key, "--created-at", "0"});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("  VESK_POLICY_VERIFY_KEY_HEX=" + kVerifyOne + "\n"), std::string::npos) << built.out;
}

// One missing file, named to each command that reads a file: each says why
// in the one OS-error text, and `class validate` and `policy-bundle` say it
// in the same words.
TEST_F(SharedTexts, AMissingFileReadsTheSameInEveryCommand) {
  const std::string missing = path("absent");
  const std::string not_found = brelk::os_error_text(ENOENT);
  ASSERT_EQ(not_found, "No such file or directory (os error 2)");
  const std::string input = put("export.json", kExport);
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string cause;
  };
  const Row rows[] = {
      {"class validate", {"class", "validate", "--manifest", missing, "--admin-key", kVerifyOne}, not_found},
      {"policy-bundle key file",
       {"policy-bundle", "--input", input, "--out", path("b1"), "--signing-key-file", missing},
       not_found},
      {"policy-bundle input", {"policy-bundle", "--input", missing, "--out", path("b2"), "--unsigned"},
       "input file not readable: \"" + missing + "\": " + not_found},
      {"policy-bundle new key in a missing directory",
       {"policy-bundle", "--input", input, "--out", path("b3"), "--signing-key-file", missing + "/key.hex",
        "--generate-signing-key"},
       not_found},
  };
  std::vector<std::string> causes;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = e2e::run(e2e::manager_bin(), row.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(last_cause(r.err), row.cause) << r.err;
    causes.push_back(last_cause(r.err));
  }
  EXPECT_EQ(causes[0], causes[1]);
}

// The libraries' own renderings of an OS error, and the helper's three
// forms: the same errno reads the same from an int, a std::error_code and
// an Asio error; an error that is no errno keeps its own words.
TEST(SharedOsErrorText, LibrariesAndTheHelpersFormsAgree) {
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string epipe = "Broken pipe (os error 32)";
  struct Row {
    const char* what;
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {"errno", brelk::os_error_text(ENOENT), enoent},
      {"std generic", brelk::os_error_text(std::error_code(ENOENT, std::generic_category())), enoent},
      {"std system", brelk::os_error_text(std::error_code(EPIPE, std::system_category())), epipe},
      {"asio system", brelk::os_error_text(boost::system::error_code(boost::asio::error::broken_pipe)), epipe},
      {"asio misc", brelk::os_error_text(boost::system::error_code(boost::asio::error::eof)), "End of file"},
      {"key store errno", vesk_keystore::KeyStoreError::io_errno(ENOENT).message(), "io: " + enoent},
      {"key store code",
       vesk_keystore::KeyStoreError::io(std::error_code(ENOENT, std::generic_category())).message(), "io: " + enoent},
      {"ipc io", vesk_ipc::IpcError::io(std::error_code(EPIPE, std::system_category())).message(), "io: " + epipe},
      {"ipc io, own text", vesk_ipc::IpcError::io(std::make_error_code(std::errc::timed_out), "timed out").message(),
       "io: timed out"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

}  // namespace shared_texts_test
