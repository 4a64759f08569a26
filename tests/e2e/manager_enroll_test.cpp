// `brelk-manager enroll`, `status` and `logout` as real processes: a TLS
// enrollment endpoint on 127.0.0.1, a scripted authenticator on a Unix
// socket, the state directory on disk; and the command line's statuses.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "common/sha256.hpp"
#include "http/testing.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "scripted_authenticator.hpp"
#include "typed_frame.hpp"
#include "temp_dir.hpp"

namespace manager_enroll_test {

using vesk_http::testing::Reply;

using test_support::typed_frame;

using test_support::ScriptedAuthenticator;

// One certificate set serves the whole process: the ca.pem written by SetUp has to vouch for the
// localhost certificate that caa_ presents, and sets made separately would not match.
const vesk_http::testing::TestPki& pki() {
  static auto p = vesk_http::testing::TestPki::make();
  return p;
}

// Joins an encoded header, the encoded payload and a fixed third part that signs nothing. That is
// enough here because the enrollment endpoint answers without looking at the token, and the
// manager has to accept it just to read its claims.
std::string jwt(const std::string& payload) {
  auto b64 = [](std::string_view s) {
    return brelk::codec::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  return b64(R"({"alg":"RS256"})") + "." + b64(payload) + ".c2ln";
}

// The audience mixes a plain string, a number and the urn entry. With VESK_MANAGER_CAA_ORG_ID
// unset, the org_id "org1" in the prepare request can come only from that last entry, so the
// reader has to pass over the other two. The exp value 1893456000 is 2030-01-01T00:00:00 UTC.
const std::string kToken =
    jwt(R"({"iss":"https://idp.example","sub":"alice","aud":["other",7,"urn:brelk:caa:org1"],"exp":1893456000})");
// 64 and 128 hex digits, the text form of 32 and 64 bytes. The two use different letters so that a
// swapped key and signature would show in the posted body.
const std::string kKey(64, 'a');
const std::string kSig(128, 'b');
const std::string kUuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Gives each test a fresh state directory, control socket path and TLS enrollment endpoint. Runs
// within one test share the state directory, which is how status and logout see what an earlier
// enroll left there.
class ManagerEnroll : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also stops the test body, so the tests need no check of their own for the socket
    // directory.
    if (!sockets_.ok()) GTEST_SKIP() << "no private directory chain for test sockets";
    std::ofstream(tmp_.path() / "ca.pem") << pki().ca.cert_pem;
    // The org token is a distinctive text so that the tests can search the manager's output for a
    // leak. The audit_id 17 and the expiry come back in the printed lines and in the record.
    caa_.route("POST", "/v1/enroll", [](const auto&) {
      return Reply(201, {{"Content-Type", "application/json"}},
                   R"({"org_token":"ORG-TOKEN-SECRET","registration_nonce":"rn-1","expires_at":1893456000,"audit_id":17})");
    });
  }
  e2e::Options options(std::string stdin_text = {}) {
    e2e::Options o;
    // No provider runs in these tests: the enrolling runs pass their token with --id-token, so the
    // discovery URL just has to be well formed. The socket path is padded with blanks on purpose,
    // and a run reaches the authenticator only if the manager trims them.
    o.env = {{"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", caa_.base_url() + "/v1/enroll"},
             {"BRELK_AGENT_MANAGER_CAA_TRUST_ANCHOR_PATH", (tmp_.path() / "ca.pem").string()},
             {"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "https://127.0.0.1:9/.well-known/openid-configuration"},
             {"BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "cli"},
             {"BRELK_AGENT_MANAGER_STATE_DIR", state_.string()},
             {"VESK_MANAGER_AGENT_CONTROL_SOCK", "  " + sock_ + " "},
             {"VESK_MANAGER_SUBJECT_USER_ID", "alice@example.com"},
             {"VESK_MANAGER_TOKEN_STORE", "file"}};
    // Without the org id variable the manager has to take the org from the token's audience.
    o.unset = {"VESK_LOG", "VESK_MANAGER_CAA_ORG_ID"};
    o.stdin_text = std::move(stdin_text);
    return o;
  }
  test_support::TempDir tmp_{"mgr-e2e"};
  test_support::SocketRoot sockets_;
  // This path and state_ are built from the members above them, and members are initialized in
  // declaration order, so they must stay below.
  std::string sock_ = sockets_ / "auth-control.sock";
  std::filesystem::path state_ = tmp_.path() / "state";
  vesk_http::testing::TestServer caa_{pki().localhost};
};

// Runs enroll, status and logout in turn over one state directory, so the order matters: status
// lists the record that enroll wrote, and logout removes it. The token is piped in with blanks and
// newlines around it, and the hash and the posted body below show that it was trimmed.
TEST_F(ManagerEnroll, EnrollsRecordsReportsAndLogsOut) {
  // The replies are given in order, the first to the prepare request and the second to the
  // register request. The key and signature in the first are what the manager must pass on to the
  // enrollment endpoint.
  ScriptedAuthenticator auth(sock_, {typed_frame(0x0D, R"({"agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig + "\"}"),
                                     typed_frame(0x08, R"({"type":"Enrolled","client_id":")" + kUuid + "\"}")});
  // The token comes on standard input, never on the command line.
  auto r = e2e::run(e2e::manager_bin(), {"enroll", "crewai-worker", "--hostname", "h1", "--id-token", "-"},
                    options("\n  " + kToken + "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = auth.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Drops the five bytes that come before the JSON in the frame.
  const std::string prepare = reqs[0].substr(5);
  // The manager picks a new agent id for each run, so it is read from the request instead of being
  // fixed. The opening text {"agent_id":" is 13 characters, so the 36 characters of a UUID start
  // at offset 13. The same id must then appear in the output and in the register request.
  const auto agent_id = prepare.substr(std::string(R"({"agent_id":")").size(), 36);
  EXPECT_EQ(r.out, "Enrolled agent_class=crewai-worker for subject=alice under audit_id=17 (expires "
                   "2030-01-01T00:00:00+00:00; ipc_delivered=true).\n"
                   "IK_i held by the per-agent Authenticator under agent_id=" + agent_id +
                   ". Register with this as prepared_agent_id + the org_token.\n"
                   "Authenticator auth_uuid=" + kUuid + " (roster identity, ADR-0063 D-63-5).\n");
  // The token must not be echoed to standard error either.
  EXPECT_EQ(r.err.find(kToken), std::string::npos);
  // The hash is of the bare token; hashing the untrimmed input would give another value.
  const std::string hash = brelk::codec::hex_encode(brelk::sha256(kToken));
  // The whole frame is compared, so the key order of the JSON is fixed as well as its values.
  EXPECT_EQ(reqs[0], typed_frame(0x0C, R"({"agent_id":")" + agent_id +
                                     R"(","agent_class":"crewai-worker","enroll_pop":{"id_token_hash_hex":")" + hash +
                                     R"(","agent_class":"crewai-worker","hostname":"h1","org_id":"org1"}})"));
  // This request joins the two earlier steps: the agent id from the prepare and the org token from
  // the enrollment reply. It can therefore be sent only after both have succeeded.
  EXPECT_EQ(reqs[1], typed_frame(0x07, R"({"agent_class":"crewai-worker","subject_user_id":"alice@example.com","prepared_agent_id":")" +
                                     agent_id + R"(","org_token":"ORG-TOKEN-SECRET"})"));
  auto posted = caa_.requests();
  ASSERT_EQ(posted.size(), 1u);
  // The key and signature are those the authenticator returned, so the prepare has to finish
  // before this request is made.
  EXPECT_EQ(posted[0].body, R"({"id_token":")" + kToken + R"(","agent_class":"crewai-worker","hostname":"h1","agent_public_key":")" +
                                kKey + R"(","pop_signature":")" + kSig + "\"}");
  EXPECT_EQ(posted[0].header("User-Agent"), "vesk-manager/0.11.8");
  const std::string record = *brelk::read_whole_file(state_ / "enrollments" / "crewai-worker.json", UINT64_MAX);
  // The record is checked from both ends because enrolled_at, in the middle, changes with each
  // run.
  EXPECT_TRUE(record.starts_with("{\n  \"agent_class\": \"crewai-worker\",\n  \"hostname\": \"h1\",\n"
                                 "  \"registration_nonce\": \"rn-1\",\n  \"expires_at\": 1893456000,\n  \"audit_id\": 17,\n"
                                 "  \"enrolled_at\": \""))
      << record;
  EXPECT_TRUE(record.ends_with("\",\n  \"subject\": \"alice\"\n}")) << record;
  // A caller-supplied token is not cached.
  EXPECT_FALSE(std::filesystem::exists(state_ / "session.json"));

  auto status = e2e::run(e2e::manager_bin(), {"status"}, options());
  ASSERT_EQ(status.status, 0) << status.err;
  // The enrollment is listed although there is no session, since a token supplied by the caller
  // leaves none.
  EXPECT_NE(status.out.find("Session: none (next enroll will run the device flow)\n\nEnrolled agent classes:\n"
                            "  - crewai-worker @ h1  audit_id=17 subject=alice enrolled_at="),
            std::string::npos)
      << status.out;
  EXPECT_TRUE(status.out.ends_with("IPC socket: " + (state_ / "provision.sock").string() + "\n"));

  auto logout = e2e::run(e2e::manager_bin(), {"logout"}, options());
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Local state cleared. State dir " + state_.string() +
                            " removed; cached tokens deleted from encrypted-file-fallback.\n");
  // Logout removes the directory itself and not just the files in it.
  EXPECT_FALSE(std::filesystem::exists(state_));
}

// An org token that did not reach the authenticator leaves the agent
// unregistered: the run fails, the bundle shows what was minted without the
// token, and the record stays.
TEST_F(ManagerEnroll, UndeliveredOrgTokenFailsTheRun) {
  // Both replies arrive as well-formed frames but register nothing. The first has a valid
  // client_id but a type other than Enrolled, so the id alone must not count as success. The
  // second is an outright refusal. Their advice differs: re-run after fixing the cause, or do not
  // retry blindly.
  struct Case {
    std::string reply;
    std::string cause;
    std::string context;
  } cases[] = {
      {typed_frame(0x08, R"({"type":"AlreadyEnrolled","client_id":")" + kUuid + "\"}"),
       "register response carried no usable auth_uuid (type AlreadyEnrolled); refusing to report a registration that "
       "did not happen",
       "the org_token was not delivered to the Authenticator at " + sock_ +
           ", so the agent is NOT registered; the enrollment is recorded (audit_id=17) but its org_token was minted "
           "and not consumed - fix the cause below and re-run `enroll`"},
      {typed_frame(0x08, R"({"error":"no seat"})"), "Authenticator rejected register: no seat",
       "the Authenticator rejected the registration; the org_token was minted but not consumed - this is not a "
       "transient failure, do not retry blindly"},
  };
  for (const auto& c : cases) {
    // A new authenticator takes over the same socket path for each case, as the one before it ends
    // with its iteration.
    ScriptedAuthenticator auth(sock_, {typed_frame(0x0D, R"({"agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig + "\"}"),
                                       c.reply});
    auto r = e2e::run(e2e::manager_bin(), {"enroll", "crewai-worker", "--hostname", "h1", "--id-token", kToken}, options());
    EXPECT_EQ(r.status, 1) << r.err;
    // Nothing goes to standard output, so a caller reading it cannot take the run for an
    // enrollment.
    EXPECT_EQ(r.out, "");
    // The org token field stays in the bundle with a note in place of its value, and the next
    // check makes sure the value appears nowhere on standard error.
    EXPECT_NE(r.err.find("\"org_token\": \"<redacted: re-run `enroll` to obtain a fresh org_token>\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ORG-TOKEN-SECRET"), std::string::npos);
    EXPECT_NE(r.err.find("Error: " + c.context + "\n\nCaused by:\n    " + c.cause + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(state_ / "enrollments" / "crewai-worker.json"));
  }
}

// The authenticator names the agent "<class>-<subject_user_id>" and takes
// no name past 200 bytes. A class as long as that allows names a record the
// manager can write (its characters escaped), so its org token is
// delivered and status lists it; one byte longer, or a class of 300 bytes,
// is refused before the authenticator or the enrollment endpoint is asked,
// so no org token is minted for a registration that cannot happen.
TEST_F(ManagerEnroll, AClassTheAuthenticatorWouldRefuseMintsNoToken) {
  const std::string subject = "alice@example.com";
  // The name is the class, a dash and the 17-byte subject, which leaves 200 - 1 - 17 = 182 bytes
  // for the class.
  const std::size_t longest = 200 - 1 - subject.size();
  // 183 is the first size past the limit and gives a name of 201 bytes; 300 is well past it and
  // gives 318.
  for (const std::size_t size : {longest + 1, std::size_t{300}}) {
    SCOPED_TRACE(size);
    // The slash takes the last byte, so the class is exactly size bytes long. It also cannot stand
    // as it is in a file name, which makes the record's name depend on escaping.
    const std::string cls = std::string(size - 1, 'c') + "/";
    // The authenticator is ready to answer a prepare, so an empty request list below means that
    // the manager never asked, not that it could not connect.
    ScriptedAuthenticator auth(sock_, {typed_frame(0x0D, R"({"agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig + "\"}")});
    auto r = e2e::run(e2e::manager_bin(), {"enroll", cls, "--hostname", "h1", "--id-token", kToken}, options());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: agent class of " + std::to_string(size) +
                         " bytes refused: the Authenticator names the agent <agent_class>-<subject_user_id> and "
                         "refuses a name longer than 200 bytes (named pipe constraint); with this subject_user_id (17 "
                         "bytes) it would be " + std::to_string(size + 18) + " bytes: use an agent class of at most " +
                         std::to_string(longest) + " bytes. Nothing was enrolled and no org_token was minted.\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(auth.requests().empty());
    EXPECT_TRUE(caa_.requests().empty());
    // Not even the directory for records may be left behind.
    EXPECT_FALSE(std::filesystem::exists(state_ / "enrollments"));
  }

  // 181 letters and the slash make 182 bytes, so the name is exactly 200 bytes and must be
  // accepted.
  const std::string cls = std::string(longest - 1, 'c') + "/";
  ScriptedAuthenticator auth(sock_, {typed_frame(0x0D, R"({"agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig + "\"}"),
                                     typed_frame(0x08, R"({"type":"Enrolled","client_id":")" + kUuid + "\"}")});
  auto r = e2e::run(e2e::manager_bin(), {"enroll", cls, "--hostname", "h1", "--id-token", kToken}, options());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Enrolled agent_class=" + cls + " for subject=alice")) << r.out;
  auto reqs = auth.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The org token was delivered, so the manager's length rule refuses no class that fits the
  // limit.
  EXPECT_NE(reqs[1].find(R"(,"org_token":"ORG-TOKEN-SECRET"})"), std::string::npos) << reqs[1];
  // Status shows the class with its slash, as typed, whatever the record's file is called.
  auto status = e2e::run(e2e::manager_bin(), {"status"}, options());
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("  - " + cls + " @ h1  audit_id=17 subject=alice enrolled_at="), std::string::npos)
      << status.out;
}

// --ipc-timeout-secs is read by the one integer reader: its refusals are
// that reader's, and a leading "+" is taken as by every other number (here
// a one-second wait on an authenticator that never answers).
TEST_F(ManagerEnroll, TheIpcTimeoutIsReadAsEveryNumberIs) {
  // These values are refused while the command line is read, so the cases need no authenticator.
  // The first is 2 to the power 64, one more than an unsigned 64-bit integer can hold.
  struct Case {
    std::string value;
    std::string said;
  } cases[] = {
      {"18446744073709551616", "invalid value '18446744073709551616' for '--ipc-timeout-secs <IPC_TIMEOUT_SECS>': "
                               "number too large to fit in target type"},
      {"-1", "invalid value '-1' for '--ipc-timeout-secs <IPC_TIMEOUT_SECS>': invalid digit found in string"},
      {"1x", "invalid value '1x' for '--ipc-timeout-secs <IPC_TIMEOUT_SECS>': invalid digit found in string"},
      {"", "invalid value '' for '--ipc-timeout-secs <IPC_TIMEOUT_SECS>': cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    // The value is joined with "=" so that "-1" and the empty text stay part of the option's own
    // argument.
    auto r = e2e::run(e2e::manager_bin(), {"enroll", "x", "--ipc-timeout-secs=" + c.value}, options());
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_TRUE(r.err.starts_with("error: " + c.said + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A listener that never accepts: the prepare waits out the time-out.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above and one byte is held back here, so the path stays terminated even
  // if it has to be cut.
  std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes a connection to a listening Unix socket before anyone accepts it, up to
  // the backlog. The manager therefore connects and sends, and what runs out is its wait for the
  // reply.
  ASSERT_EQ(::listen(silent, 4), 0);
  // The plus sign has to be read as part of the number: the message below reports a wait of 1s.
  auto r = e2e::run(e2e::manager_bin(), {"enroll", "x", "--ipc-timeout-secs", "+1", "--id-token", kToken}, options());
  ::close(silent);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Authenticator prepare handshake (MSG_REGISTER_PREPARE_REQ)\n\nCaused by:\n    "
                       "Authenticator prepare handshake timed out after 1s\n"),
            std::string::npos)
      << r.err;
}

// The first entry of each case is the name the program is started under, and the rest are its
// arguments. Help that was asked for goes to standard output with status 0; a usage error, or no
// command at all, goes to standard error with status 1. The version line says brelk-manager even
// when started as vesk-manager.
TEST(ManagerCommandLine, HelpVersionAndUsageStatuses) {
  const std::string bin = e2e::manager_bin();
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string contains;
  } cases[] = {
      {{"vesk-manager"}, 1, false, "Customer-employee laptop enrollment client"},
      {{"vesk-manager", "help"}, 0, true, "Not a daemon.\n\nConfiguration is delivered via env vars"},
      {{"vesk-manager", "-V"}, 0, true, "brelk-manager 0.11.8\n"},
      {{"vesk-manager", "enroll", "--version"}, 1, false, "error: unexpected argument '--version' found"},
      {{"vesk-manager", "enroll", "x", "--ipc-timeout-secs", "-1"}, 1, false, "invalid value '-1'"},
      {{"vesk-manager", "enroll", "x", "--ipc-timeout-secs", "ten"}, 1, false, "invalid value 'ten'"},
      {{"vesk-manager", "enroll"}, 1, false, "<AGENT_CLASS>"},
      {{"vesk-manager", "enroll", "-h"}, 0, true, "Print help (see more with '--help')"},
      {{"vesk-manager", "enroll", "--help"}, 0, true, "Pass `-` to read the token from standard input"},
      {{"vesk-manager", "help", "status"}, 0, true, "Print credential mode"},
      {{"vesk-manager", "status", "extra"}, 1, false, "unexpected argument 'extra' found"},
      {{"vesk-manager", "daemon"}, 1, false, ""},
  };
  for (const auto& c : cases) {
    e2e::Options o;
    // The entry is passed as argv[0] and left out of the arguments below, so each case needs at
    // least this one.
    o.argv0 = c.args[0];
    auto r = e2e::run(bin, std::vector<std::string>(c.args.begin() + 1, c.args.end()), o);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    const std::string& shown = c.on_stdout ? r.out : r.err;
    // An empty text is found in any output, so the bare daemon case checks only the status and the
    // silent standard output.
    EXPECT_NE(shown.find(c.contains), std::string::npos) << c.args.back() << ": " << shown;
    // The other stream must stay empty, so a message printed to both would fail.
    EXPECT_EQ((c.on_stdout ? r.err : r.out), "") << c.args.back();
  }
}

// -h gives the one-line description, --help the long one, each with the
// option list in its own layout.
TEST(ManagerCommandLine, ShortAndLongRootHelp) {
  // Both help texts share this part word for word, so a new or reworded subcommand is changed here
  // once. The usage line keeps the name brelk-manager although the test starts the program as
  // vesk-manager.
  const std::string commands =
      "Usage: brelk-manager [OPTIONS] <COMMAND>\n"
      "\n"
      "Commands:\n"
      "  enroll         Enroll a per-agent class via the CAA enrollment endpoint\n"
      "  status         Print credential mode, employee session expiry, and the agent classes already enrolled on this "
      "laptop\n"
      "  logout         Wipe local state (OS-keychain tokens + state dir)\n"
      "  daemon         Run the agent-host as a background OS service (launchd on macOS, `systemd --user` on Linux): "
      "install | uninstall | start | stop | status | logs. The daemon is the supervisor + its workers\n"
      "  policy-bundle  Build the Cedar policy bundle the Authenticator reads at boot (VESK_POLICY_BUNDLE_PATH) from a "
      "JSON export of users and agent classes. `--help` prints the input schema\n"
      "  help           Print this message or the help of the given subcommand(s)\n"
      "\n";
  const std::string short_help =
      "Customer-employee laptop enrollment client for the VESK CAA enrollment endpoint.\n\n" + commands +
      "Options:\n"
      "  -v, --verbose...  Increase log verbosity. Pass repeatedly for more detail. Default is warn-only; -v = info, "
      "-vv = debug, -vvv = trace\n"
      "  -h, --help        Print help (see more with '--help')\n"
      "  -V, --version     Print version\n";
  const std::string long_help =
      "brelk-manager's `enroll`/`status`/`logout` subcommands are the laptop-side counterpart to the CAA's §4.6.7 "
      "employee enrollment endpoint. They run once at IT-install to enroll the laptop's employee + agent class "
      "against the customer's CAA, then once per additional agent class. Not a daemon.\n"
      "\n"
      "Configuration is delivered via env vars (VESK_MANAGER_*); see the original vesk-manager README for the full "
      "matrix and per-mode requirements.\n\n" +
      commands +
      "Options:\n"
      "  -v, --verbose...\n"
      "          Increase log verbosity. Pass repeatedly for more detail. Default is warn-only; -v = info, -vv = "
      "debug, -vvv = trace\n"
      "\n"
      "  -h, --help\n"
      "          Print help (see a summary with '-h')\n"
      "\n"
      "  -V, --version\n"
      "          Print version\n";
  // Each pointer names the full text expected on that stream, and null means the stream must be
  // empty. With no arguments the program prints the short help as an error, while the word help
  // gives the long text, the same as --help.
  struct Case {
    std::vector<std::string> args;
    int status;
    const std::string* out;
    const std::string* err;
  } cases[] = {
      {{"-h"}, 0, &short_help, nullptr},
      {{"-v", "-h"}, 0, &short_help, nullptr},
      {{"--help"}, 0, &long_help, nullptr},
      {{"help"}, 0, &long_help, nullptr},
      {{}, 1, nullptr, &short_help},
  };
  for (const auto& c : cases) {
    e2e::Options o;
    o.argv0 = "vesk-manager";
    auto r = e2e::run(e2e::manager_bin(), c.args, o);
    // back() must not be called on an empty list, so the case without arguments gets a label of
    // its own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out ? *c.out : "");
    EXPECT_EQ(r.err, c.err ? *c.err : "");
  }
}

TEST(ManagerCommandLine, ConfigurationStopsTheCommandBeforeItTouchesState) {
  test_support::TempDir tmp("mgr-cfg");
  e2e::Options o;
  // The host starts with "localhost" but goes on, so it is another name and not loopback; a check
  // of the prefix alone would let plain http through to it.
  o.env = {{"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", "http://localhost.evil.example/v1/enroll"},
           {"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "https://idp/.well-known"},
           {"BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "c"},
           {"BRELK_AGENT_MANAGER_STATE_DIR", (tmp.path() / "state").string()}};
  // Neither command contacts the enrollment endpoint, yet both must refuse the bad URL. For logout
  // this means that it stops before it deletes anything.
  for (const char* cmd : {"status", "logout"}) {
    auto r = e2e::run(e2e::manager_bin(), {cmd}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: environment variable BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL has invalid value "
                     "\"http://localhost.evil.example/v1/enroll\": must be https:// (or loopback http:// for local dev)\n");
    // The refusal has to come before the state directory is created, so a failed command leaves no
    // trace on disk.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "state"));
  }
  // The fresh state directory of a first status run.
  o.env[0].second = "https://caa.example/v1/enroll";
  // The line above changes the enrollment URL by its position, so that variable has to stay first
  // in the list.
  o.argv0 = "vesk-manager";
  auto r = e2e::run(e2e::manager_bin(), {"-vv", "status"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Enrolled agent classes:\n  (none)\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path() / "state").c_str(), &st), 0);
  // The mask also covers the setuid, setgid and sticky bits, so the directory must be open to its
  // owner only and have none of those set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace manager_enroll_test
