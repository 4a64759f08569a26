// The authenticator's start-up readers: the transport rule, the pin list,
// the switches, the key stores and the renewal settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth_bin/eib_handoff.hpp"
#include "auth_bin/runtime.hpp"
#include "auth_bin/startup.hpp"
#include "common/log.hpp"
#include "env_guard.hpp"
#include "frame_peer.hpp"
#include "shared_runtime.hpp"

namespace {

using namespace vesk_auth_bin::runtime;
using test_support::EnvGuard;

TEST(TransportRule, SchemesAndHostsUnderBothModes) {
  // This is only the tail of the refusal. The loop below searches for it as a substring, so the
  // part of the message that quotes the URL is not fixed for these rows.
  const std::string plain_refusal = "is plain HTTP and host is not loopback; VESK_PRODUCTION_MODE forbids this configuration";
  struct Case {
    std::string url;
    bool production;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"https://as.example.com/", true, ""},
      {"HTTPS://as.example.com", true, ""},
      {"http://127.0.0.2:8080/", true, ""},
      {"http://[::1]:9/x?y", true, ""},
      {"ftp://localhost/", true, ""},
      {"http://localhost", true, ""},
      {"http://as.example.com/", false, ""},
      {"http://Localhost/", true, plain_refusal},
      {"http://Localhost/", false, ""},
      // Whatever stands before an '@' is user information: the request goes
      // to the host after it.
      {"http://localhost:x@as.example.com/", true, plain_refusal},
      {"http://localhost@127.0.0.1/", true, plain_refusal},
      {"http://128.0.0.1/", true, plain_refusal},
      // Judged as the client would dial them, which the URL parser decides:
      // a leading blank, or a tab inside the scheme, still reads as plain
      // http, here to evil.example with user information before it.
      {" http://127.0.0.1:@evil.example/", true, plain_refusal},
      {"ht\ttp://127.0.0.1:@evil.example/", true, plain_refusal},
      {" http://127.0.0.1:@evil.example/", false, ""},
      {" http://127.0.0.1:8080/", true, ""},
      {" http://as.example.com/", false, "VESK_AS_URL \" http://as.example.com/\" has unsupported scheme \" http\""},
      {"as.example.com", false, "VESK_AS_URL \"as.example.com\" has no scheme; expected an https URL"},
      {"ftp://as.example.com", false, "VESK_AS_URL \"ftp://as.example.com\" has unsupported scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto r = validate_as_url_transport(c.url, c.production);
    if (c.refusal.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is read only on a
      // result that holds an error. The same pattern is used throughout these tests.
      EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error().message();
    } else {
      // This must be an ASSERT, since the next line reads error(), which exists only on a refused
      // result.
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << c.url << ": " << r.error().message();
    }
  }
  brelk::log::Capture capture;
  ASSERT_TRUE(validate_as_url_transport("http://as.example.com/", false));
  EXPECT_EQ(capture.find("VESK_AS_URL is plain HTTP outside loopback; this configuration is REJECTED when "
                         "VESK_PRODUCTION_MODE is set")
                .size(),
            1u);
}

TEST(PinnedIkSp, ListsAndRefusals) {
  EnvGuard env;
  // Both texts are 64 hex digits, thus 32 bytes. The second mixes upper and lower case to show
  // that either is decoded.
  const std::string a(64, 'a'), b = std::string(62, 'B') + "bb";
  env.unset("PIN_TEST");
  // The result has two layers: the outer one tells success from refusal, the inner optional tells
  // whether a list was given. An unset variable is a success without a list, while a variable
  // holding only blanks and commas is refused in the table below.
  auto absent = parse_pinned_ik_sp_env("PIN_TEST");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // Blanks and the tab around an entry are trimmed and the empty entry between the two commas is
  // skipped, so four comma-separated pieces, or fewer, never count as pins by themselves: here
  // exactly two remain.
  env.set("PIN_TEST", " " + a + " ,, " + b + "\t");
  auto two = parse_pinned_ik_sp_env("PIN_TEST");
  ASSERT_TRUE(two && *two);
  ASSERT_EQ((*two)->size(), 2u);
  // The first byte of the first pin and the last byte of the second show that the order of the
  // list is kept and that decoding reaches byte 31.
  EXPECT_EQ((**two)[0][0], 0xaa);
  EXPECT_EQ((**two)[1][31], 0xbb);

  // Entry numbers in the messages start at zero. Hex decoding comes before the length check: 62
  // digits decode to 31 bytes and are refused for length, while 63 digits are already refused as
  // an odd count.
  struct Case {
    std::string value;
    std::string refusal;
  } cases[] = {
      {" , ,", "must contain at least one hex value"},
      {a + "," + std::string(62, 'c'), "entry [1] must be exactly 32 bytes (64 hex chars), got 31"},
      {std::string(63, 'a'), "entry [0] is not valid hex: Odd number of digits"},
      {a + ",zz", "entry [1] is not valid hex: Invalid character 'z' at position 0"},
      {"\xff", "value is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    env.set("PIN_TEST", c.value);
    auto r = parse_pinned_ik_sp_env("PIN_TEST");
    ASSERT_FALSE(r.has_value()) << c.value;
    // The whole message is compared here, not a part of it, so a change of wording in the parser
    // breaks this test.
    EXPECT_EQ(r.error().message(), c.refusal);
  }
}

TEST(Switches, CibaAcceptsUpperYesTheKeyStoreDevModeDoesNot) {
  EnvGuard env;
  // Both switches get the same text on each pass. Neither trims or folds case: " 1", "True" and
  // "on" leave both off.
  for (const char* v : {"1", "true", "TRUE", "yes", "YES", "True", "on", " 1", ""}) {
    env.set("VESK_ENABLE_CIBA", v);
    env.set("VESK_KEYSTORE_DEV_MODE", v);
    const std::string s(v);
    const bool both = s == "1" || s == "true" || s == "TRUE" || s == "yes";
    // YES is the one value on which the two differ. For it, both is false, so the first switch
    // must be on and the key store switch off.
    EXPECT_EQ(ciba_master_gate_on(), both || s == "YES") << s;
    EXPECT_EQ(keystore_dev_mode_requested(), both) << s;
  }
  env.unset("VESK_ENABLE_CIBA");
  EXPECT_FALSE(ciba_master_gate_on());
}

TEST(InitializeKeystore, ModesDirectoriesAndIdentifiers) {
  const std::string uuid = "00112233-4455-6677-8899-aabbccddeeff";
  // Memory mode ignores the directory, even a relative one.
  auto memory = initialize_keystore("memory", uuid, false, std::filesystem::path("relative/dir"));
  ASSERT_TRUE(memory);
  EXPECT_EQ(static_cast<void*>(memory->keys.get()) != nullptr, true);

  // The override is on in each of these rows, so none of these refusals can be lifted by it. The
  // identifier rows give no directory, and 129 characters are refused although each is a hex
  // digit, so there it is the length that counts.
  struct Case {
    std::string mode;
    std::string id;
    bool dev;
    std::optional<std::filesystem::path> dir;
    std::string text;
  } refusals[] = {
      {"File", uuid, true, std::nullopt, "invalid key ID: unsupported VESK_KEYSTORE_MODE: File"},
      {"", uuid, true, std::nullopt, "invalid key ID: unsupported VESK_KEYSTORE_MODE: "},
      {"file", uuid, true, std::filesystem::path("rel"),
       "UAK load failed: VESK_KEYSTORE_DIR = \"rel\" must be an absolute path;"},
      {"file", std::string(129, 'a'), true, std::nullopt, "invalid key ID: "},
      {"file", "a/b", true, std::nullopt, "invalid key ID: "},
  };
  for (const auto& c : refusals) {
    auto r = initialize_keystore(c.mode, c.id, c.dev, c.dir);
    ASSERT_FALSE(r.has_value()) << c.mode << " " << c.id;
    // Only the start of the message is compared, as the refusals for a relative directory and for
    // a bad identifier go on with further detail.
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << r.error().message();
  }

  // An identifier the keyring refuses (not made of hex digits and '-'):
  // durable refusal without the override, an ephemeral UAK with it.
  const auto base = std::filesystem::path(BRELK_BINARY_DIR) / ("ks-test-" + std::to_string(::getpid()));
  // The process id in the name keeps concurrent runs apart. Clearing the directory first removes
  // what an earlier process with the same id may have left after a failed assertion, which would
  // skip the removal at the end.
  std::filesystem::remove_all(base);
  auto durable = initialize_keystore("file", "agent_x", false, base);
  ASSERT_FALSE(durable.has_value());
  EXPECT_TRUE(durable.error().message().starts_with(
      "UAK load failed: durable file keystore requires a persistent UAK (platform keyring entry "
      "vesk-keystore/agent_x); refusing"))
      << durable.error().message();
  // Opened after the durable refusal, so the single warning expected below belongs to the
  // ephemeral start alone.
  brelk::log::Capture capture;
  auto ephemeral = initialize_keystore("file", "agent_x", true, base);
  ASSERT_TRUE(ephemeral.has_value()) << ephemeral.error().message();
  EXPECT_EQ(capture.count(brelk::log::Level::Warn), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((base / "agent_x").c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode. What remains must be 0700: the
  // agent's own directory is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(test_support::run(ephemeral->keys->generate_ik("k1")));
  EXPECT_TRUE(*test_support::run(ephemeral->keys->has_key("k1")));
  // File mode keeps its blobs as sealed records in the key directory, not
  // in memory: another store over the same directory reads them (here it
  // cannot open them, the UAK being this one's alone).
  ASSERT_TRUE(test_support::run(ephemeral->blobs->store_key("k1-session-ctx", vesk_keystore::KeyPurpose::SessionContext,
                                                            brelk::SecretBytes::from_string("ctx"))));
  // The record is a file named after the key id, beside nothing but the agent's own data, which is
  // how a second store can find it.
  EXPECT_TRUE(std::filesystem::exists(base / "agent_x" / "k1-session-ctx.vsrb"));
  // A second ephemeral start gets a UAK of its own. It must therefore find the record and fail to
  // unwrap it; an error saying the key is missing would mean that the record was not read from the
  // directory.
  auto other = initialize_keystore("file", "agent_x", true, base);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(test_support::run(other->blobs->load_key("k1-session-ctx", vesk_keystore::KeyPurpose::SessionContext))
                .error()
                .kind,
            vesk_keystore::KeyStoreError::Kind::UnwrapFailed);
  std::filesystem::remove_all(base);
}

TEST(EibMasterKey, DevelopmentKeyTextsAndRefusals) {
  EnvGuard env;
  // Production mode has to be off for the table, since with it on even a well-formed key is
  // refused, as the end of this test checks.
  env.unset("VESK_PRODUCTION_MODE");
  // Empty and all-blank values count as no key given: no key comes back and no error is logged.
  // The last row shows that surrounding blanks are trimmed and upper-case digits accepted.
  struct Case {
    std::string value;
    bool accepted;
    std::string error;  // the ERROR line, when refused with one
  } cases[] = {
      {"", false, ""},
      {"   ", false, ""},
      {std::string(63, 'a'), false, "VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX is not valid hex: Odd number of digits"},
      {std::string(62, 'a'), false, "VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX must be exactly 32 bytes (64 hex chars)"},
      {" " + std::string(64, 'A') + " ", true, ""},
  };
  for (const auto& c : cases) {
    env.set("VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX", c.value);
    brelk::log::Capture capture;
    auto key = local_eib_master_key();
    EXPECT_EQ(key.has_value(), c.accepted) << c.value;
    if (key) {
      // The last byte is checked because it shows that all 64 digits were decoded.
      EXPECT_EQ((*key)[31], 0xaa);
    }
    if (!c.error.empty()) {
      ASSERT_EQ(capture.find(c.error).size(), 1u) << c.value;
      // Only this row gets as far as the length check. The len field carries decoded bytes, not
      // digits: 62 / 2 = 31.
      if (c.value.size() == 62) {
        EXPECT_EQ(capture.find(c.error)[0].get("len"), "31");
      }
    } else {
      // This branch also covers the accepted key, which must not log an error either.
      EXPECT_EQ(capture.count(brelk::log::Level::Error), 0u);
    }
  }
  env.set("VESK_PRODUCTION_MODE", "1");
  // The key text is valid, so production mode is the only reason left for the refusal and its one
  // error line.
  env.set("VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX", std::string(64, 'a'));
  brelk::log::Capture capture;
  EXPECT_FALSE(local_eib_master_key().has_value());
  EXPECT_EQ(capture.count(brelk::log::Level::Error), 1u);
}

// The hand-over waits for an EIB that starts late (the supervisor starts it
// last in the group): attempts that find no listener are not counted until
// the listener wait has passed, then the counted attempts end the task.
TEST(EibHandoff, WaitsForAnEibThatStartsLateThenGivesUp) {
  using namespace std::chrono_literals;
  namespace handoff = vesk_auth_bin::eib_handoff;
  test_support::SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  const std::array<std::uint8_t, 16> uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // A new secret is built for each hand-over. The temporary array lives until the end of the
  // return expression, so the span is still valid while the constructor reads it.
  auto master = [] { return brelk::Secret<32>(std::span<const std::uint8_t, 32>(std::array<std::uint8_t, 32>{}.data(), 32)); };
  // The last three values are the pause between attempts, the number of counted attempts and the
  // listener wait. Three attempts 10 ms apart would be over long before the listener appears at
  // 400 ms, so delivery proves that the earlier failures were not counted.
  const handoff::Limits quick{1s, 1s, 10ms, 3, 5s};

  // Delivered to a listener bound 400 ms after the first attempt (30 pauses
  // past the three counted attempts).
  {
    const std::string path = dir / "late.sock";
    // The hand-over runs on its own thread while this one sleeps and then binds the socket. The
    // captures by reference hold even if an ASSERT returns early: the future of std::async waits
    // for the task when destroyed, and it is destroyed before path, uuid and quick.
    auto task = std::async(std::launch::async, [&] {
      test_support::run(handoff::run_handoff(path, uuid, master(), quick));
    });
    std::this_thread::sleep_for(400ms);
    test_support::FrameListener eib(path);
    ASSERT_TRUE(eib.ok());
    auto peer = eib.accept(5000ms);
    ASSERT_TRUE(peer) << "no hand-over reached the late listener";
    const auto head = peer->read_n(4);
    ASSERT_EQ(head.size(), 4u);
    // The body length is taken from the fourth byte of the header alone, so this read covers at
    // most 255 bytes.
    const auto body = peer->read_n(head[3]);
    EXPECT_TRUE(std::string(body.begin(), body.end()).starts_with(R"({"key":[)"));
    // The connection is dropped without any answer having been written, and the task must still
    // end within five seconds.
    peer.reset();
    EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
  }

  // No EIB ever: a missing socket and a stale one (a file nobody listens
  // on) are both retried for the listener wait, then the counted attempts
  // end the task with the warning.
  const std::string stale = dir / "stale.sock";
  { test_support::FrameListener gone(stale); ASSERT_TRUE(gone.ok()); }
  for (const std::string& path : {dir / "absent.sock", stale}) {
    brelk::log::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    // The listener wait is cut to 300 ms here. With pauses of 10 ms that is some 30 uncounted
    // attempts at most, followed by the three counted ones.
    test_support::run(handoff::run_handoff(path, uuid, master(), handoff::Limits{1s, 1s, 10ms, 3, 300ms}));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the wait was really sat out and not cut short by the counted
    // attempts. The upper bound is loose, so that a slow machine does not fail the test.
    EXPECT_GE(took, 300ms) << path;
    EXPECT_LT(took, 5s) << path;
    const auto events = capture.events();
    const bool warned = std::any_of(events.begin(), events.end(), [&](const brelk::log::Event& e) {
      return e.message.starts_with("§45.4 EIB state-key handoff failed after retries: Some(Connect {");
    });
    EXPECT_TRUE(warned) << path;
  }
}

TEST(RenewalLoopConfig, ValuesAndTheSixRefusals) {
  EnvGuard env;
  // The variable must be unset first, because the checks below expect the default interval of 45
  // seconds.
  env.unset("VESK_RENEWAL_INTERVAL_SECS");
  RenewalInputs good;
  good.auth_server_url = "https://as.example.com";
  // The blanks around the id are deliberate input: they are trimmed, and the 32 digits give 16
  // bytes, the last of which is 0x0f.
  good.rex3dh_kid = " 000102030405060708090a0b0c0d0e0f ";
  good.org_id = "6f1c2a54-96a1-4d0e-9a35-0a6a3b7f4e21";
  good.agent_instance_id = "11111111-2222-3333-4444-555555555555";
  good.pins = {Pin{7}, Pin{8}};
  auto cfg = build_renewal_loop_config(good);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->interval, std::chrono::seconds(45));
  EXPECT_EQ(cfg->rex3dh_kid[15], 0x0f);
  // Two pins were given, beginning with 7 and 8. The configuration holds a single pin, and it is
  // the first of the list.
  EXPECT_EQ(cfg->pinned_ik_sp[0], 7);
  EXPECT_EQ(cfg->agent_instance_id[0], 0x11);

  // A directory name in place of the instance id: a fresh UUID each time.
  RenewalInputs dir_name = good;
  dir_name.agent_instance_id = "agent-dir-1";
  auto a = build_renewal_loop_config(dir_name), b = build_renewal_loop_config(dir_name);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->agent_instance_id, b->agent_instance_id);

  // Blanks are trimmed and a leading plus sign is accepted, so this reads as 30.
  env.set("VESK_RENEWAL_INTERVAL_SECS", " +30 ");
  EXPECT_EQ(build_renewal_loop_config(good)->interval, std::chrono::seconds(30));
  // A value of blanks alone is treated like an unset variable and gives the default again, not a
  // refusal.
  env.set("VESK_RENEWAL_INTERVAL_SECS", "  ");
  EXPECT_EQ(build_renewal_loop_config(good)->interval, std::chrono::seconds(45));

  // Each row breaks one thing in inputs that are otherwise good, so the refusal can have only one
  // cause. An empty interval in a row means that the variable is unset. The text xyz is refused
  // for its odd length before its characters are judged.
  struct Case {
    std::function<void(RenewalInputs&)> change;
    std::string interval;
    std::string refusal;
  } cases[] = {
      {[](RenewalInputs& i) { i.rex3dh_kid = "xyz"; }, "", "VESK_AGENT_REX3DH_KID is not valid hex: Odd number of digits"},
      {[](RenewalInputs& i) { i.rex3dh_kid = "0011"; }, "", "VESK_AGENT_REX3DH_KID must be 16 bytes, got 2"},
      {[](RenewalInputs& i) { i.org_id = "org-1"; }, "", "VESK_ORG_ID is not a valid UUID: "},
      {[](RenewalInputs& i) { i.pins.clear(); }, "", "VESK_PINNED_IK_SP_HEX yielded no pins"},
      {[](RenewalInputs&) {}, "ten", "VESK_RENEWAL_INTERVAL_SECS is not a u64: invalid digit found in string"},
      {[](RenewalInputs&) {}, "0", "VESK_RENEWAL_INTERVAL_SECS must be > 0"},
  };
  for (const auto& c : cases) {
    // The change is applied to a copy, so that one row's damage does not reach the next.
    RenewalInputs in = good;
    c.change(in);
    if (c.interval.empty()) env.unset("VESK_RENEWAL_INTERVAL_SECS");
    else env.set("VESK_RENEWAL_INTERVAL_SECS", c.interval);
    auto r = build_renewal_loop_config(in);
    ASSERT_FALSE(r.has_value()) << c.refusal;
    EXPECT_TRUE(r.error().message().starts_with(c.refusal)) << r.error().message();
  }
}

// The policy-engine rows that read VESK_DEV_NO_POLICY, and those that must
// not: with no bundle path the switch is read before registration is looked
// at, so under production mode it refuses start-up even where registration
// is off; with a bundle and a verify key, or an unsigned bundle without
// registration, it is never read. Production mode refuses an unsigned
// bundle whatever registration says.
TEST(PolicyEngineChoice, TheDevelopmentSwitchRows) {
  const std::string prod_refusal =
      "VESK_DEV_NO_POLICY is set while VESK_PRODUCTION_MODE=1 — refusing to start. Dev/test escape hatches are not "
      "available in production; unset it or unset VESK_PRODUCTION_MODE.";
  // The path does not exist, so a row that passes the checks on key, switch and mode ends in
  // "policy bundle load failed". That tells it apart from a row refused before loading is tried.
  const std::string no_bundle = "/nonexistent-policy-bundle-dir";
  const std::string unsigned_in_production =
      "VESK_POLICY_VERIFY_KEY_HEX is required in production (VESK_PRODUCTION_MODE=1): unsigned policy bundles are "
      "not allowed in production. Sign the bundle (policy-bundle --signing-key-file) and set "
      "VESK_POLICY_VERIFY_KEY_HEX to its verify key.";
  const std::string stub_warning =
      "VESK_DEV_NO_POLICY=1: stub policy mode ACTIVE (NOT FOR PRODUCTION). All registrations will be permitted with "
      "default TrustLevel::Enrolled.";
  // An absent optional unsets the variable, while an empty string sets it to nothing; an empty
  // verify key counts as no key. The last row has the switch on under production yet is refused
  // for the malformed key, which shows that a given key keeps the switch from being read.
  struct Case {
    std::optional<std::string> bundle;
    std::optional<std::string> key;
    bool registration;
    std::optional<std::string> dev;
    bool production;
    std::string refusal;  // empty: start-up goes on (without an engine here)
    std::string warning;  // the one WARN, if any
  } cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt, false, "", ""},
      {std::nullopt, std::nullopt, false, "1", false, "", ""},
      {std::nullopt, std::nullopt, false, "1", true, prod_refusal, ""},
      {std::nullopt, std::nullopt, false, "maybe", false, "VESK_DEV_NO_POLICY", ""},
      {std::nullopt, std::nullopt, true, "1", false, "", stub_warning},
      {std::nullopt, std::nullopt, true, "1", true, prod_refusal, ""},
      {std::nullopt, std::nullopt, true, "0", false,
       "VESK_POLICY_BUNDLE_PATH is not set. Registration-enabled authenticators require a signed policy bundle in "
       "production. To start in dev mode without a bundle, set VESK_DEV_NO_POLICY=1.",
       ""},
      {no_bundle, "", false, "1", false, "policy bundle load failed: ",
       "loading UNSIGNED policy bundle (no VESK_POLICY_VERIFY_KEY_HEX set)"},
      // Production loads no unsigned bundle, registration or not.
      {no_bundle, "", false, "1", true, unsigned_in_production, ""},
      {no_bundle, std::nullopt, false, std::nullopt, true, unsigned_in_production, ""},
      {no_bundle, std::nullopt, true, "1", false, "policy bundle load failed: ",
       "VESK_DEV_NO_POLICY=1: loading UNSIGNED policy bundle (NOT FOR PRODUCTION)"},
      {no_bundle, std::nullopt, true, "1", true, prod_refusal, ""},
      {no_bundle, std::nullopt, true, std::nullopt, false,
       "VESK_POLICY_VERIFY_KEY_HEX is required when registration is enabled (VESK_AS_URL is set). Unsigned policy "
       "bundles are not allowed in production. Set VESK_DEV_NO_POLICY=1 to override for development.",
       ""},
      {no_bundle, "zz", true, "1", true, "VESK_POLICY_VERIFY_KEY_HEX must be 64 hex chars (32 bytes)", ""},
  };
  for (const auto& c : cases) {
    // The trace adds the row's settings to every failure reported until the end of this pass, as
    // the checks themselves do not name the row.
    SCOPED_TRACE(testing::Message() << "bundle " << c.bundle.value_or("-") << " key " << c.key.value_or("-")
                                    << " registration " << c.registration << " dev " << c.dev.value_or("-")
                                    << " production " << c.production);
    // The guard is created anew for each row, and all four variables are then set or unset, so no
    // row depends on the one before it.
    EnvGuard env;
    const auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) env.set(name, *v);
      else env.unset(name);
    };
    put("VESK_POLICY_BUNDLE_PATH", c.bundle);
    put("VESK_POLICY_VERIFY_KEY_HEX", c.key);
    put("VESK_DEV_NO_POLICY", c.dev);
    // Production mode reaches the code both through the environment and as an argument below, and
    // the two are kept in agreement.
    put("VESK_PRODUCTION_MODE", c.production ? std::optional<std::string>("1") : std::nullopt);
    brelk::log::Capture capture;
    auto choice = test_support::run(choose_policy_engine(c.registration, c.production));
    // No row yields an engine, not even the accepted ones: those go on without one, including the
    // stub mode with registration on.
    EXPECT_EQ(choice.engine, nullptr);
    std::vector<brelk::log::Event> errors, warnings;
    for (auto& e : capture.events()) {
      if (e.level == brelk::log::Level::Error) errors.push_back(e);
      // (the bundle loader's own warnings aside)
      if (e.level == brelk::log::Level::Warn && e.target == "vesk_auth_bin::runtime") warnings.push_back(e);
    }
    if (c.refusal.empty()) {
      // The refusal is dereferenced only when this check fails, which is just when it holds a
      // value.
      EXPECT_FALSE(choice.refusal.has_value()) << *choice.refusal;
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_TRUE(choice.refusal.has_value());
      EXPECT_TRUE(choice.refusal->starts_with(c.refusal)) << *choice.refusal;
      // A refusal must be logged exactly once, with the same text that is handed back to the
      // caller.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, *choice.refusal);
      // The switch's own refusal is a security event.
      if (c.refusal == prod_refusal) {
        EXPECT_EQ(errors[0].target, brelk::log::kAuditTarget);
      }
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings[0].message;
    } else {
      // The wording shows which path was taken: with registration off the unsigned bundle warning
      // does not mention the switch, although it is set to 1, while with registration on it does.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
    }
  }
}

}  // namespace
