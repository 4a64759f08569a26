/*
 * Tests where tokens are kept: an AES-GCM encrypted JSON file with its key in a file beside it,
 * the kernel's user keyring, and the choice between the two. The file format is checked from
 * outside, by Python's cryptography package and by exact bytes, so a change of layout fails here.
 * A second theme is what must stay untouched: damaged, oversized or absent stores are reported
 * without being rewritten or created. The keyring test works on the real user keyring and is
 * skipped where that or keyctl is not available.
 */
#include <keyutils.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "common/log.hpp"
#include "env_guard.hpp"
#include "keyring/keyring.hpp"
#include "manager/mgr/keystore.hpp"
#include "temp_dir.hpp"

namespace brelk_manager::subcommands::manager::keystore {
namespace {

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. If stat fails the
// zeroed struct gives 0, which matches no expected mode.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Returns standard output only and ignores the exit status; a command that cannot be started gives
// an empty string. Callers that want error text in the comparison add 2>&1.
std::string run_out(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(EncryptedFileStore, FilesModesAndAnIndependentDecryption) {
  test_support::TempDir tmp("mgr-ks");
  EncryptedFileStore store(tmp.path() / "state" / ".keystore");
  EXPECT_EQ(store.key_path(), tmp.path() / "state" / ".keystore.key");
  // The suffix is added to the whole file name and does not replace an extension.
  EXPECT_EQ(EncryptedFileStore("/x/tokens.json").key_path(), "/x/tokens.json.key");

  auto nothing = store.load("https://idp", "alice");
  // An absent store is a success without a value, not an error, and loading must not create the
  // directory.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "state"));

  ASSERT_TRUE(store.store("https://idp", "alice", Tokens("id.tok.en", "refresh-1")).has_value());
  // The key file is 32 raw bytes, without any encoding, which is the key length of AES-256.
  EXPECT_EQ(std::filesystem::file_size(store.key_path()), 32u);
  EXPECT_EQ(mode_of(store.key_path()), 0600u);
  EXPECT_EQ(mode_of(store.store_path()), 0600u);
  const std::string text = *brelk::read_whole_file(store.store_path(), UINT64_MAX);
  // The token must not appear in clear; the lines after it fix the indentation, the order of the
  // members and the missing final newline.
  EXPECT_EQ(text.find("id.tok.en"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"records\": [\n    {\n      \"kind\": \"id_token\",\n"));
  EXPECT_FALSE(text.ends_with("\n"));

  // Python's cryptography opens every record with the key file alone.
  const std::string py =
      "import json,base64,sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key=open(sys.argv[1],'rb').read(); doc=json.load(open(sys.argv[2]))\n"
      "for r in doc['records']:\n"
      "  pt=AESGCM(key).decrypt(base64.b64decode(r['nonce_b64']),base64.b64decode(r['ciphertext_b64']),None)\n"
      "  print(r['kind'],r['account'],pt.decode())\n";
  put(tmp.path() / "open.py", py);
  // The expected output also fixes the account form, issuer|subject, and the order of the two
  // records. Since 2>&1 is in the command, a missing Python module shows up in the failure text.
  EXPECT_EQ(run_out("python3 " + (tmp.path() / "open.py").string() + " " + store.key_path().string() + " " +
                    store.store_path().string() + " 2>&1"),
            "id_token https://idp|alice id.tok.en\nrefresh_token https://idp|alice refresh-1\n");

  auto loaded = store.load("https://idp", "alice");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->id_token, "id.tok.en");
  EXPECT_EQ((*loaded)->refresh_token, "refresh-1");
}

TEST(EncryptedFileStore, AccountsReplaceDeleteAndKeepOrder) {
  test_support::TempDir tmp("mgr-ks");
  EncryptedFileStore store(tmp.path() / ".keystore");
  ASSERT_TRUE(store.store("i", "a", Tokens("A1", "RA")).has_value());
  ASSERT_TRUE(store.store("i", "b", Tokens("B1", std::nullopt)).has_value());
  ASSERT_TRUE(store.store("i", "a", Tokens("A2", std::nullopt)).has_value());
  auto records = EncryptedFileStore::read_records(store.store_path());
  ASSERT_TRUE(records.has_value());
  // Traced: A1, RA and B1 make three records; storing A2 drops both of account a's records and
  // appends one, which leaves b first and a last.
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].account, "i|b");
  EXPECT_EQ((*records)[1].account, "i|a");
  auto a = store.load("i", "a");
  EXPECT_EQ((*a)->id_token, "A2");
  // Storing without a refresh token removes the old one, so a stale token is not paired with a new
  // sign-in.
  EXPECT_FALSE((*a)->refresh_token.has_value());

  const std::string before = *brelk::read_whole_file(store.store_path(), UINT64_MAX);
  ASSERT_TRUE(store.remove("i", "nobody").has_value());
  EXPECT_EQ(*brelk::read_whole_file(store.store_path(), UINT64_MAX), before);
  ASSERT_TRUE(store.remove("i", "a").has_value());
  ASSERT_TRUE(store.remove("i", "b").has_value());
  // Removing the last record leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(*brelk::read_whole_file(store.store_path(), UINT64_MAX), "{\n  \"records\": []\n}");

  EncryptedFileStore fresh(tmp.path() / "other" / ".keystore");
  ASSERT_TRUE(fresh.remove("i", "a").has_value());
  EXPECT_FALSE(std::filesystem::exists(fresh.store_path()));
}

// A store its reader would refuse is refused where it is written, at the
// reader's exact limit plus one byte, and the old file, still readable,
// stays as it was; a store of exactly the limit is written and read back.
TEST(EncryptedFileStore, AStoreFilePastItsReadersLimitIsNeverWritten) {
  test_support::TempDir tmp("mgr-ks");
  EncryptedFileStore store(tmp.path() / ".keystore");
  ASSERT_TRUE(store.store("i", "a", Tokens("A1", "RA")).has_value());
  const std::string before = *brelk::read_whole_file(store.store_path(), UINT64_MAX);

  // The subject that makes the file exactly as long as its reader takes:
  // the text of the records with this token under an empty subject, then
  // one subject byte per byte missing (an ASCII subject is written as it
  // is). Three bytes of token take four in Base64, with the 16-byte tag.
  const std::string token(3'000'000, 't');
  auto records = EncryptedFileStore::read_records(store.store_path());
  ASSERT_TRUE(records.has_value());
  // Only the length counts here, so the text is filler: 3,000,000 + 16 bytes round up to 1,000,006
  // groups of three, giving 4,000,024 characters. The 16 characters after it are the Base64 length
  // of a 12-byte nonce.
  records->push_back(Record{"id_token", "i|", std::string((token.size() + 16 + 2) / 3 * 4, 'A'), std::string(16, 'A')});
  const auto base = EncryptedFileStore::records_text(*records);
  ASSERT_TRUE(base.has_value());
  // Guards the subtraction below, which is unsigned and would wrap to a huge length if the base
  // were already past the limit.
  ASSERT_LT(base->size(), kMaxStoreFileBytes);
  const std::string at_limit(kMaxStoreFileBytes - base->size(), 's');

  // One byte over the limit. The write must fail as a whole, with the error the system uses for a
  // file that is too large.
  auto r = store.store("i", at_limit + "s", Tokens(token, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "io error at " + store.store_path().string() + ": File too large (os error 27)");
  EXPECT_EQ(*brelk::read_whole_file(store.store_path(), UINT64_MAX), before);
  // The temporary name is a dot, the store's name and ".tmp", hence the two leading dots. A
  // refused write must not leave it behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "..keystore.tmp"));
  auto a = store.load("i", "a");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->id_token, "A1");

  ASSERT_TRUE(store.store("i", at_limit, Tokens(token, std::nullopt)).has_value());
  EXPECT_EQ(std::filesystem::file_size(store.store_path()), kMaxStoreFileBytes);
  auto big = store.load("i", at_limit);
  ASSERT_TRUE(big.has_value() && big->has_value()) << (big ? "" : big.error().text());
  EXPECT_EQ((*big)->id_token, token);
  // The small account written first is still there, so filling the file to its limit cost nothing
  // already stored.
  EXPECT_EQ((*store.load("i", "a"))->id_token, "A1");
}

// Every account's records go, and how many is told; an empty or absent
// store is left as it is.
TEST(EncryptedFileStore, RemoveAllDropsEveryAccount) {
  test_support::TempDir tmp("mgr-ks");
  EncryptedFileStore absent(tmp.path() / "none" / ".keystore");
  EXPECT_EQ(absent.remove_all(), 0u);
  EXPECT_FALSE(std::filesystem::exists(absent.store_path()));
  EncryptedFileStore store(tmp.path() / ".keystore");
  ASSERT_TRUE(store.store("i", "a", Tokens("A1", "RA")).has_value());
  ASSERT_TRUE(store.store("j", "b", Tokens("B1", std::nullopt)).has_value());
  // Records are counted, not accounts: two for the first, which has a refresh token, and one for
  // the second.
  EXPECT_EQ(store.remove_all(), 3u);
  EXPECT_EQ(*brelk::read_whole_file(store.store_path(), UINT64_MAX), "{\n  \"records\": []\n}");
  EXPECT_EQ(store.remove_all(), 0u);
}

TEST(EncryptedFileStore, DamageIsReportedAndNeverOverwritten) {
  test_support::TempDir tmp("mgr-ks");
  EncryptedFileStore store(tmp.path() / ".keystore");
  ASSERT_TRUE(store.store("i", "a", Tokens("tok", std::nullopt)).has_value());
  const std::string good = *brelk::read_whole_file(store.store_path(), UINT64_MAX);
  const std::string key = *brelk::read_whole_file(store.key_path(), UINT64_MAX);
  auto record = nlohmann::json::parse(good)["records"][0];

  // Writes a store of one record in compact form, so the only fault is the one the case put into
  // the record.
  auto with_record = [&](nlohmann::json r) {
    nlohmann::json doc;
    doc["records"] = nlohmann::json::array({r});
    put(store.store_path(), doc.dump());
  };
  auto ct = *brelk::codec::base64_decode(record["ciphertext_b64"].get<std::string>());
  // One flipped bit is enough: GCM authenticates the ciphertext, so decryption fails and no
  // altered token comes back.
  ct[0] ^= 1;
  // Format faults give "malformed", authentication faults give the crypto error. The short nonce
  // decodes to 8 bytes where 12 are needed. The unknown kind carries altered ciphertext, and its
  // crypto error shows that such a record is decrypted as well and not skipped. Each case changes
  // a copy of the record, so none affects the next.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"altered ciphertext", [&] { auto r = record; r["ciphertext_b64"] = brelk::codec::base64_encode(ct); with_record(r); },
       "crypto error: aead::Error"},
      {"padding stripped",
       [&] {
         auto r = record;
         std::string c = r["ciphertext_b64"];
         while (!c.empty() && c.back() == '=') c.pop_back();
         // Makes the length invalid even where there was no padding to strip. Here "tok" and the
         // tag are 19 bytes, or 28 characters with two "="; stripping leaves 26, so this line does
         // nothing for the present token.
         if (c.size() % 4 == 0) c.pop_back();
         r["ciphertext_b64"] = c;
         with_record(r);
       },
       "malformed keystore record"},
      {"short nonce", [&] { auto r = record; r["nonce_b64"] = "AAAAAAAAAAA="; with_record(r); }, "malformed keystore record"},
      {"unknown kind still opened",
       [&] { auto r = record; r["kind"] = "other"; r["ciphertext_b64"] = brelk::codec::base64_encode(ct); with_record(r); },
       "crypto error: aead::Error"},
      {"not JSON", [&] { put(store.store_path(), good.substr(0, good.size() / 2)); }, "malformed keystore record"},
      {"short key", [&] { put(store.store_path(), good); put(store.key_path(), key.substr(0, 31)); }, "malformed keystore record"},
      {"long key", [&] { put(store.key_path(), key + "x"); }, "malformed keystore record"},
  };
  for (const auto& c : cases) {
    // Both files are restored each time, because the later cases damage the key and would spoil
    // those after them.
    put(store.store_path(), good);
    put(store.key_path(), key);
    c.damage();
    // Taken after the damage, so the comparison at the end shows that neither the load nor the
    // refused store repaired or replaced anything.
    const std::string damaged = *brelk::read_whole_file(store.store_path(), UINT64_MAX);
    const std::string damaged_key = *brelk::read_whole_file(store.key_path(), UINT64_MAX);
    auto loaded = store.load("i", "a");
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().text(), c.error) << c.name;
    // Store reads the file and the key but opens no record.
    if (c.name == "not JSON" || c.name == "short key" || c.name == "long key") {
      auto stored = store.store("i", "a", Tokens("t2", std::nullopt));
      ASSERT_FALSE(stored.has_value()) << c.name;
      EXPECT_EQ(stored.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(*brelk::read_whole_file(store.store_path(), UINT64_MAX), damaged) << c.name;
    EXPECT_EQ(*brelk::read_whole_file(store.key_path(), UINT64_MAX), damaged_key) << c.name;
  }

  // A refresh token alone is not a session.
  put(store.key_path(), key);
  ASSERT_TRUE(store.store("i", "a", Tokens("x", "r")).has_value());
  auto doc = nlohmann::json::parse(*brelk::read_whole_file(store.store_path(), UINT64_MAX));
  // The ID token's record is written first, so dropping index 0 leaves the refresh token alone;
  // the load then succeeds with no session.
  doc["records"].erase(0);
  put(store.store_path(), doc.dump());
  auto only_refresh = store.load("i", "a");
  ASSERT_TRUE(only_refresh.has_value());
  EXPECT_FALSE(only_refresh->has_value());
}

// The user keyring is shared by all of the user's processes, so a random subject keeps this test
// from meeting entries of another run.
std::string random_subject() {
  std::random_device rd;
  return "test-" + std::to_string(rd()) + std::to_string(rd());
}

TEST(KeyringStore, EntriesInTheUserKeyringAndAProbeThatWritesNothing) {
  // The 1 asks the kernel to create the keyring if it does not exist yet, so a negative result
  // means that it cannot be used here.
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) < 0)
    GTEST_SKIP() << "kernel user keyring not usable here: " << std::strerror(errno);
  if (run_out("command -v keyctl").empty()) GTEST_SKIP() << "keyctl (keyutils) is not installed";
  const std::string sub = random_subject();
  KeyringStore store;
  ASSERT_TRUE(store.store("https://idp.example", sub, Tokens("id-" + sub, "rt-" + sub)).has_value());
  // The entry's name is the service, a colon, then kind, issuer and subject joined by "|".
  // Changing it would orphan entries already stored.
  const std::string desc = "com.brelk.manager:id_token|https://idp.example|" + sub;
  // The output is the key's number with its newline, which then ends the next command harmlessly.
  const std::string id = run_out("keyctl search @u user '" + desc + "' 2>&1");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(run_out("keyctl print " + id), "id-" + sub + "\n");

  auto loaded = store.load("https://idp.example", sub);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->refresh_token, "rt-" + sub);
  ASSERT_TRUE(store.store("https://idp.example", sub, Tokens("id2", std::nullopt)).has_value());
  loaded = store.load("https://idp.example", sub);
  EXPECT_EQ((*loaded)->id_token, "id2");
  EXPECT_FALSE((*loaded)->refresh_token.has_value());

  ASSERT_TRUE(store.remove("https://idp.example", sub).has_value());
  // The second removal finds nothing and must still succeed, so removing can be repeated.
  ASSERT_TRUE(store.remove("https://idp.example", sub).has_value());
  EXPECT_FALSE(store.load("https://idp.example", sub)->has_value());

  test_support::EnvGuard env;
  // With the variable unset the store is chosen by probing the keyring; the listing before and
  // after must be the same.
  env.unset("VESK_MANAGER_TOKEN_STORE");
  // Only this program's entries are compared: other tests running beside
  // this one (a host's authenticator) add and remove keys of their own in
  // the same user keyring.
  const std::string ours = "keyctl list @u | grep -F 'com.brelk.manager' || true";
  const std::string before = run_out(ours);
  auto chosen = open_default_store("/nonexistent/.keystore");
  EXPECT_EQ(chosen->label(), "os-keyring");
  EXPECT_EQ(run_out(ours), before);
}

TEST(TokenStoreChoice, VariableWordsAndTheirLogs) {
  test_support::EnvGuard env;
  struct Case {
    std::string value;
    // Without an expected label the result depends on the machine's keyring, so only the logs are
    // checked for that case.
    std::optional<std::string> label;  // nothing: the probe decides
    bool info_logged;
  } cases[] = {
      {"  FILE ", "encrypted-file-fallback", true},
      {"Encrypted-File", "encrypted-file-fallback", true},
      {"keychain", "os-keyring", false},
      {"keyring", "os-keyring", false},
      {"", std::nullopt, false},
      {"vault", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The words are matched without regard to case or surrounding spaces, as "  FILE " shows.
    env.set("VESK_MANAGER_TOKEN_STORE", c.value);
    brelk::log::Capture logs;
    auto store = open_default_store("/x/.keystore");
    if (c.label) {
      EXPECT_EQ(store->label(), *c.label) << c.value;
    }
    auto info = logs.find("VESK_MANAGER_TOKEN_STORE=file: using encrypted-file token store (keychain skipped)");
    EXPECT_EQ(info.size(), c.info_logged ? 1u : 0u) << c.value;
    if (c.info_logged) {
      EXPECT_EQ(info[0].get("path"), "/x/.keystore");
    }
    // No message may repeat the variable's raw value. An empty value would be found at position 0
    // of any message, so a control character is searched for in its place.
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find(c.value.empty() ? "\x01" : c.value), std::string::npos);
  }
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::keystore
