// The grant holding's JSON form, the sealed file around it and the store that
// loads and replaces it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_runtime.hpp"
#include "common/file_read.hpp"
#include "crypto_core/aead.hpp"
#include "eib/persistence.hpp"
#include "refusal_text.hpp"
#include "temp_dir.hpp"
#include "write_seam.hpp"

namespace state_file_test {

using namespace vesk_eib;
using test_support::TempDir;
using test_support::without_position;

// Lower-case and hyphenated, the form in which the writer puts a UUID. kOneGrant spells the same
// value out again, so the two must change together.
constexpr std::string_view kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

Uuid uuid() { return *Uuid::parse(kUuid); }

// A key of 32 equal bytes: different fills give different keys, and open_with_python can rebuild
// the same key from the one number.
StateKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return StateKey(k);
}

// A grant with fixed values, so that its JSON can be compared byte for byte. refresh_token,
// account_ref and destination stay unset and appear in kOneGrant as an empty string and two nulls.
OAuthGrant grant(std::string_view access, std::int64_t obtained) {
  OAuthGrant g;
  g.provider = "gh";
  g.access_token = brelk::SecretBytes::from_string(access);
  g.expires_at = 4102444800;
  g.scopes = {"repo"};
  g.obtained_at = obtained;
  g.allowed_tools = {"fetch"};
  return g;
}

// The entries share one UUID and differ by provider, which is written both to the key and to the
// grant. The obtained time is fixed too, so equal arguments give equal JSON.
EibState holding(std::initializer_list<std::pair<std::string, std::string>> entries) {
  EibState s;
  for (const auto& [provider, token] : entries) {
    auto g = grant(token, 1700000000);
    g.provider = provider;
    s.grants.push_back({{uuid(), provider}, std::move(g)});
  }
  return s;
}

std::string text(const brelk::SecretBytes& b) { return std::string(b.view()); }

// Drops the position from the parser's message, so that the expected texts do not depend on where
// in the document a fault lies. "<read>" stands for an accepted document.
std::string refusal_of(std::string_view json) {
  auto r = read_state(json);
  return r ? std::string("<read>") : without_position(r.error().message());
}

// The exact bytes written for holding({{"gh", "tok"}}), used below for the sealed size and for the
// text that Python decrypts. A holding is an array of [key, grant] pairs and the key is itself a
// [uuid, provider] pair, so the form can carry the same key twice.
const std::string kOneGrant =
    R"({"grants":[[["6ba7b810-9dad-11d1-80b4-00c04fd430c8","gh"],{"provider":"gh","access_token":"tok",)"
    R"("refresh_token":"","expires_at":4102444800,"scopes":["repo"],"obtained_at":1700000000,)"
    R"("account_ref":null,"allowed_tools":["fetch"],"destination":null}]]})";

TEST(GrantJson, WritesTheFixedFormAndReadsItBackToTheSameBytes) {
  EXPECT_EQ(text(write_state(EibState{})), R"({"grants":[]})");

  EibState s;
  s.grants.push_back({{uuid(), "gh"}, grant("tok", 1700000000)});
  EXPECT_EQ(text(write_state(s)), kOneGrant);

  auto g = grant("a\"b\\c\n\x01é", -5);
  g.refresh_token = brelk::SecretBytes::from_string("r");
  g.account_ref = "acct";
  g.destination = OAuthDestination{"svc", "ab12", "anchor"};
  // The same key as the first entry, on purpose: neither writer nor reader may merge the two.
  s.grants.push_back({{uuid(), "gh"}, std::move(g)});
  const std::string once = text(write_state(s));
  EXPECT_NE(once.find(R"("access_token":"a\"b\\c\n\u0001é")"), std::string::npos) << once;
  EXPECT_NE(once.find(R"("obtained_at":-5,"account_ref":"acct",)"), std::string::npos) << once;
  EXPECT_NE(once.find(R"("destination":{"canonical_service_id":"svc","aud_hash":"ab12","tls_trust_anchor":"anchor"})"),
            std::string::npos);
  auto back = read_state(once);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->grants.size(), 2u);  // a repeated key is kept, in file order
  EXPECT_EQ(back->grants[1].grant.access_token.view(), "a\"b\\c\n\x01é");
  // Writing what was read has to give the same bytes, which covers the members not checked one by
  // one.
  EXPECT_EQ(text(write_state(*back)), once);
}

TEST(GrantJson, ReaderLeniencyAndRefusals) {
  // Stops inside the open grant object; doc adds the members and then closes the object, the pair,
  // the array and the document with "}]]}".
  const std::string head = R"({"grants":[[[")" + std::string(kUuid) + R"(","gh"],{)";
  // The members a grant cannot do without. The access token is a marker that the refusal loop
  // searches for in the error texts.
  const std::string req = R"("provider":"gh","access_token":"SECRET-TOK","refresh_token":"","expires_at":1,)"
                          R"("scopes":[],"obtained_at":0)";
  auto doc = [&](const std::string& grant_members) { return head + grant_members + "}]]}"; };

  // Accepted: absent optional members, unknown members outside a
  // destination, any UUID form (written back lower-case hyphenated).
  for (const std::string& ok : std::vector<std::string>{doc(req), doc(req + R"(,"extra":[1,{"x":2}])"), doc(req + R"(,"account_ref":null)"),
                                R"({"other":1,"grants":[]})",
                                R"({"grants":[[["6BA7B8109DAD11D180B400C04FD430C8","gh"],{)" + req + "}]]}"}) {
    SCOPED_TRACE(ok);
    auto r = read_state(ok);
    ASSERT_TRUE(r) << r.error().message();
    // The document with an empty grants array passes through here without a turn. In the others an
    // absent account_ref and a null one read the same, and a missing allowed_tools reads as an
    // empty list.
    for (const auto& e : r->grants) {
      EXPECT_TRUE(e.grant.allowed_tools.empty());
      EXPECT_FALSE(e.grant.account_ref);
      EXPECT_EQ(e.key.auth_uuid.to_string(), kUuid);
    }
  }

  // An empty expected text means that the document must be refused but the wording is left open. A
  // null is fine for account_ref but not for allowed_tools, and unknown members are refused inside
  // a destination although a grant tolerates them. For a wrong type, a number is quoted in the
  // message and a string is not, since the string may be a token.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {doc(R"("provider":"gh","access_token":"SECRET-TOK","expires_at":1,"scopes":[],"obtained_at":0)"),
       "missing field `refresh_token`"},
      {doc(req + R"(,"provider":"x")"), "duplicate field `provider`"},
      {doc(req + R"(,"allowed_tools":null)"), "invalid type: null, expected a sequence"},
      {doc(req + R"(,"destination":{"canonical_service_id":"a","aud_hash":"b","tls_trust_anchor":"c","x":1})"),
       "unknown field `x`, expected one of `canonical_service_id`, `aud_hash`, `tls_trust_anchor`"},
      {doc(R"("provider":"gh","access_token":"t","refresh_token":"","expires_at":1.5,"scopes":[],"obtained_at":0)"),
       "invalid type: floating point `1.5`, expected i64"},
      {doc(R"("provider":"gh","access_token":"t","refresh_token":"","expires_at":"SECRET-TOK","scopes":[],)"
           R"("obtained_at":0)"),
       "invalid type: string, expected i64"},
      {R"({"grants":[[[")" + std::string(kUuid) + R"(","gh"]]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"grants":[[[")" + std::string(kUuid) + R"("],{}]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"grants":[[["SECRET-TOK","gh"],{}]]})", ""},
      {R"({"grants":null})", "invalid type: null, expected a sequence"},
      {R"({})", "missing field `grants`"},
      {R"({"grants":[]} x)", "trailing characters"},
  };
  for (const auto& [input, want] : rows) {
    SCOPED_TRACE(input);
    const std::string got = refusal_of(input);
    EXPECT_NE(got, "<read>");
    if (!want.empty()) {
      EXPECT_EQ(got, want);
    }
    // Checked for each refusal, including those whose text is compared in full, so a new row is
    // covered without further work.
    EXPECT_EQ(got.find("SECRET-TOK"), std::string::npos) << got;
  }
}

TEST(SealedState, OpensOnlyWithItsKeyAndNamesEachFault) {
  auto sealed = encrypt_state(holding({{"gh", "tok"}}), key(7));
  ASSERT_TRUE(sealed);
  // GCM ciphertext is as long as its plaintext, so the file adds just the 12-byte nonce and the
  // 16-byte tag, 28 bytes together.
  EXPECT_EQ(sealed->size(), 28 + kOneGrant.size());
  auto again = encrypt_state(holding({{"gh", "tok"}}), key(7));
  EXPECT_NE(text(*sealed), text(*again));  // a fresh nonce every time
  auto opened = decrypt_state(again->span(), key(7));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->grants.at(0).grant.access_token.view(), "tok");

  // Opens the bytes with the key made from k and gives the error text, or "<opened>" if they were
  // accepted.
  auto fault = [](std::span<const std::uint8_t> bytes, std::uint8_t k) {
    auto r = decrypt_state(bytes, key(k));
    return r ? std::string("<opened>") : r.error().text();
  };
  const std::string aead = "aes-gcm decryption / tag verification failed";
  EXPECT_EQ(fault(sealed->span(), 8), aead);
  // One byte from each part of the layout: 0 lies in the nonce, 12 is the first byte of ciphertext
  // and the last byte belongs to the tag. Flipping one bit in any of them must give the same error
  // as a wrong key.
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed->size() - 1}) {
    auto flipped = sealed->clone();
    flipped[i] ^= 1;
    EXPECT_EQ(fault(flipped.span(), 7), aead) << i;
  }
  EXPECT_EQ(fault({}, 7), "ciphertext too short (need >= 28 bytes for nonce + tag, got 0)");
  // 27 is one byte below the minimum. The 28-byte case below is long enough and gets as far as the
  // JSON reader.
  EXPECT_EQ(fault(sealed->span().first(27), 7), "ciphertext too short (need >= 28 bytes for nonce + tag, got 27)");

  // 28 bytes with a valid tag over an empty plaintext: authentic, not JSON.
  EibState empty;
  // Bytes 0 to 11 are the nonce, left at zero, and bytes 12 to 27 take the tag. seal_detached
  // writes the tag straight into this array, so the array is then a complete sealed file with no
  // ciphertext.
  std::array<std::uint8_t, 28> bare{};
  auto tag = std::span<std::uint8_t, 16>(bare.data() + 12, 16);
  ASSERT_TRUE(qk_crypto_core::aead::seal_detached(key(7).span(), std::span<const std::uint8_t, 12>(bare.data(), 12),
                                                  {}, {}, {}, tag));
  EXPECT_EQ(fault(bare, 7).rfind("deserialization failed: ", 0), 0u) << fault(bare, 7);
}

// Runs one store operation to completion on a small runtime.
template <class T>
T run(brelk::async::Runtime& rt, boost::asio::awaitable<T> op) {
  return rt.block_on(std::move(op));
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask 07777
// keeps the setuid, setgid and sticky bits, so comparing with 0600 or 0700 is exact.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// python3-cryptography opens the file with nothing but the key.
std::string open_with_python(const std::filesystem::path& file, std::uint8_t fill) {
  // Splits the file after the 12-byte nonce and hands over the rest, since this API expects the
  // tag at the end of the ciphertext. The associated data is empty. If decryption raises, nothing
  // reaches stdout and the caller's comparison fails.
  const std::string cmd = "python3 -c 'import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                          "d=open(sys.argv[1],\"rb\").read()\n"
                          "sys.stdout.write(AESGCM(bytes([" +
                          std::to_string(fill) + "])*32).decrypt(d[:12],d[12:],b\"\").decode())' " + file.string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(StateStore, SavesAFileAnotherAesGcmOpensWithExactModes) {
  TempDir tmp("eib-store");
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt);
  // Neither "a" nor "b" exists yet, so the first save has to make the missing parent as well as
  // the state directory.
  EibStateStore store(tmp.path() / "a" / "b");
  auto loaded = run(*rt, store.load(key(3)));
  ASSERT_TRUE(loaded);  // no file: an empty holding, nothing written
  EXPECT_TRUE(loaded->grants.empty());
  EXPECT_FALSE(std::filesystem::exists(store.state_dir()));

  ASSERT_TRUE(run(*rt, store.save(EibState{}, key(3))));
  // 28 bytes of nonce and tag plus the 13 characters of {"grants":[]} make 41.
  EXPECT_EQ(std::filesystem::file_size(store.state_file()), 41u);
  EXPECT_EQ(mode_of(store.state_file()), 0600u);
  EXPECT_EQ(mode_of(store.state_dir()), 0700u);
  EXPECT_EQ(open_with_python(store.state_file(), 3), R"({"grants":[]})");

  ::chmod(store.state_dir().c_str(), 0755);
  // The directory was opened up to 0755 just before; a save has to bring it back to 0700 and not
  // just set the mode when it creates the directory.
  ASSERT_TRUE(run(*rt, store.save(holding({{"gh", "tok"}}), key(3))));
  EXPECT_EQ(mode_of(store.state_dir()), 0700u);
  EXPECT_EQ(open_with_python(store.state_file(), 3), kOneGrant);
  EXPECT_FALSE(std::filesystem::exists(store.tmp_file()));

  auto wrong = run(*rt, store.load(key(4)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "decrypt: aes-gcm decryption / tag verification failed");
  // Cuts the file to one byte less than nonce and tag need. The load passes the fault on with
  // "decrypt: " in front, as it did for the wrong key.
  std::filesystem::resize_file(store.state_file(), 27);
  auto shorted = run(*rt, store.load(key(3)));
  ASSERT_FALSE(shorted);
  EXPECT_EQ(shorted.error().text(), "decrypt: ciphertext too short (need >= 28 bytes for nonce + tag, got 27)");
}

TEST(StateStore, PlantedTempLinkAndFailedRenameLeaveOtherFilesAlone) {
  TempDir tmp("eib-store");
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt);
  EibStateStore store(tmp.path() / "s");
  ASSERT_TRUE(run(*rt, store.save(holding({{"gh", "old"}}), key(1))));

  // A link planted at the temporary name is replaced, its target untouched.
  const auto victim = tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, store.tmp_file());
  ASSERT_TRUE(run(*rt, store.save(holding({{"gh", "new"}}), key(1))));
  EXPECT_EQ(*brelk::read_whole_file(victim, UINT64_MAX), "keep");
  // symlink_status looks at the name itself. Plain exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store.tmp_file())));
  EXPECT_EQ(run(*rt, store.load(key(1)))->grants.at(0).grant.access_token.view(), "new");

  // A directory where the file belongs: the rename fails, the temporary goes.
  EibStateStore blocked(tmp.path() / "t");
  // The directory at the state file's name has a child, so it is not empty and a rename cannot
  // replace it. The steps before the rename still work, which leaves a temporary file for the save
  // to remove.
  std::filesystem::create_directories(blocked.state_file() / "x");
  auto failed = run(*rt, blocked.save(EibState{}, key(1)));
  ASSERT_FALSE(failed);
  // Each failure names the file it was about.
  const std::string file = "\"" + blocked.state_file().string() + "\")";
  EXPECT_EQ(failed.error().text().rfind("io: ", 0), 0u);
  EXPECT_TRUE(failed.error().text().ends_with(" (writing " + file)) << failed.error().text();
  EXPECT_FALSE(std::filesystem::exists(blocked.tmp_file()));
  // The load meets the same directory and must report an error too. Treating it as a missing file
  // would give an empty holding.
  auto unreadable = run(*rt, blocked.load(key(1)));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text().rfind("io: ", 0), 0u);
  EXPECT_TRUE(unreadable.error().text().ends_with(" (reading " + file)) << unreadable.error().text();
}

// The state directory must be this process's own: a link (to a directory
// of its own, even), a file, or (as root) another uid's directory holding a
// planted state file is refused by the check, the load and the save alike,
// naming it and its owner, and nothing in it or behind it is read, written
// or re-moded.
TEST(StateStore, AStateDirectoryNotItsOwnIsRefusedNamingItsOwnerAndLeftAlone) {
  namespace fs = std::filesystem;
  TempDir tmp("eib-store");
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt);
  const auto mine = tmp.path() / "mine";
  // A real holding behind the link. If a refused save still went through, the token read at the
  // end would no longer be "kept".
  ASSERT_TRUE(run(*rt, EibStateStore(mine).save(holding({{"gh", "kept"}}), key(1))));
  ::chmod(mine.c_str(), 0750);
  const auto foreign = tmp.path() / "foreign";
  const std::string me = std::to_string(::geteuid());
  // plant is run by the loop right before the store is used, so building the list changes nothing
  // on disk.
  struct Case {
    fs::path dir;
    std::function<void()> plant;
    std::string said;  // after the directory's name
  };
  std::vector<Case> cases = {
      {tmp.path() / "link", [&] { fs::create_directory_symlink(mine, tmp.path() / "link"); },
       " is a symbolic link (owned by uid " + me + ")"},
      {tmp.path() / "file", [&] { std::ofstream(tmp.path() / "file") << "x"; }, " is not a directory (owned by uid " + me + ")"},
  };
  // Giving a directory to another uid takes root, so other users run the first two cases.
  if (::geteuid() == 0)
    cases.push_back({foreign,
                     [&] {
                       fs::create_directory(foreign);
                       ::chmod(foreign.c_str(), 0755);
                       std::ofstream(foreign / "state.enc") << "planted";
                       // Just the directory changes hands; the file in it stays root's. The
                       // refusal therefore has to come from the owner of the directory.
                       ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
                     },
                     " belongs to uid 65534, not to this broker's uid 0: another principal made it or holds it"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    c.plant();
    EibStateStore store(c.dir);
    auto checked = run(*rt, store.check_dir());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(),
              "io: the state directory \"" + c.dir.string() + "\"" + c.said +
                  ", so nothing in it is read or written. Move it away (as root) and start the broker again: its "
                  "supervisor makes the directory anew for the broker's uid, or the broker makes it itself on its "
                  "first save");
    // Load and save have to give the very text that check_dir gave, so the refusal reads the same
    // whichever call meets it first.
    auto loaded = run(*rt, store.load(key(1)));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), checked.error().text());
    auto saved = run(*rt, store.save(EibState{}, key(1)));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), checked.error().text());
  }
  // The mode was set to 0750 above because a save sets 0700: if the save had followed the link,
  // the mode would have changed.
  EXPECT_EQ(mode_of(mine), 0750u);
  EXPECT_FALSE(fs::exists(mine / "state.enc.tmp"));
  EXPECT_EQ(run(*rt, EibStateStore(mine).load(key(1)))->grants.at(0).grant.access_token.view(), "kept");
  // The foreign directory exists just when the root case ran.
  if (::geteuid() == 0) {
    EXPECT_EQ(mode_of(foreign), 0755u);
    EXPECT_EQ(*brelk::read_whole_file(foreign / "state.enc", 100), "planted");
    EXPECT_FALSE(fs::exists(foreign / "state.enc.tmp"));
  }
}

// Each file step of a save made to fail in its turn: one before the rename
// leaves the old state file and no temporary; a failed directory sync after
// it is an error too, with the new file in place. Under a umask that
// narrows the temporary, its mode is set to 0600 before the rename.
namespace step_fault {
// Selects the step that fails; -1 matches none. It is atomic because the test sets it on its own
// thread while the store's file work may read it on another.
std::atomic<int> failing{-1};
// The fault hook: EIO for the selected step, zero to let any other go ahead. EIO is the "os error
// 5" in the texts below.
int fail_selected(FileStep step) { return static_cast<int>(step) == failing.load() ? EIO : 0; }
}  // namespace step_fault

TEST(StateStore, AFailedStepBeforeTheRenameKeepsTheOldFileAndAFailedDirectorySyncIsAnErrorWithTheNewFileInPlace) {
  TempDir tmp("eib-store");
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt);
  EibStateStore store(tmp.path() / "s");
  ASSERT_TRUE(run(*rt, store.save(holding({{"gh", "old"}}), key(1))));
  // The owner's write bit is masked out as well: 0600 without the bits of 0277 is 0400. The umask
  // belongs to the whole process, so the old value is kept to be put back.
  const mode_t umask_before = ::umask(0277);  // the temporary is made 0400
  detail::file_step_fault.store(&step_fault::fail_selected);
  // One failing step with the words and the path its error must carry, and whether the new file is
  // already in place when it fails.
  struct Case {
    FileStep step;
    const char* doing;
    std::filesystem::path path;  // what the error names
    bool new_file_in_place;
  };
  const auto dir = store.state_dir(), tmp_file = store.tmp_file(), file = store.state_file();
  // The path follows the step: directory steps name the directory, steps on the temporary name the
  // temporary, and the rename names the state file. SyncDir is the one row with true, as it comes
  // after the rename.
  for (const Case& c : std::vector<Case>{{FileStep::CreateDir, "creating", dir, false},
                                         {FileStep::InspectDir, "looking at", dir, false},
                                         {FileStep::ModeDir, "setting the mode of", dir, false},
                                         {FileStep::RemoveStale, "removing", tmp_file, false},
                                         {FileStep::CreateTemp, "creating", tmp_file, false},
                                         {FileStep::Write, "writing", tmp_file, false},
                                         {FileStep::Sync, "syncing", tmp_file, false},
                                         {FileStep::Close, "closing", tmp_file, false},
                                         {FileStep::InspectTemp, "looking at", tmp_file, false},
                                         {FileStep::ModeTemp, "setting the mode of", tmp_file, false},
                                         {FileStep::Rename, "writing", file, false},
                                         {FileStep::SyncDir, "syncing", dir, true}}) {
    // A token that differs from step to step, so what is loaded afterwards shows whether this
    // save's holding or the old one is on disk.
    const std::string token = "step " + std::to_string(static_cast<int>(c.step));
    SCOPED_TRACE(token);
    ::chmod(dir.c_str(), 0755);  // so that the directory's mode is set
    step_fault::failing = static_cast<int>(c.step);
    auto saved = run(*rt, store.save(holding({{"gh", token}}), key(1)));
    // Switched off before the checks, as the load and the restoring save below go through the same
    // hook.
    step_fault::failing = -1;
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(),
              "io: Input/output error (os error 5) (" + std::string(c.doing) + " \"" + c.path.string() + "\")");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store.tmp_file())));
    auto loaded = run(*rt, store.load(key(1)));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->grants.at(0).grant.access_token.view(), c.new_file_in_place ? token : "old");
    // Put back for the next case.
    ASSERT_TRUE(run(*rt, store.save(holding({{"gh", "old"}}), key(1))));
    // The umask is still in force here, so 0600 can come only from setting the mode of the
    // temporary explicitly.
    EXPECT_EQ(mode_of(store.state_file()), 0600u);
  }
  // The read step belongs to the load, so it is tried outside the table of save steps.
  step_fault::failing = static_cast<int>(FileStep::Read);
  auto unread = run(*rt, store.load(key(1)));
  step_fault::failing = -1;
  // The hook and the umask are put back before the assertions on this last result, so a failure
  // there does not carry them into later tests.
  detail::file_step_fault.store(nullptr);
  ::umask(umask_before);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().text().starts_with("io: Input/output error (os error 5) (reading ")) << unread.error().text();
}

// A file system that accepts no bytes: the save ends with the write-zero
// error instead of holding a pool thread and every later save for ever; the
// old state file stays and the next save goes through.
TEST(StateStore, AWriteThatAcceptsNothingEndsTheSaveWithTheWriteZeroError) {
  TempDir tmp("eib-store");
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt);
  EibStateStore store(tmp.path() / "s");
  ASSERT_TRUE(run(*rt, store.save(holding({{"gh", "old"}}), key(1))));
  // Declared outside the block so that the result can be checked after the write seam has ended.
  std::expected<void, PersistError> stuck;
  {
    // In force until the block closes. The load and the second save below need writes that work
    // again.
    const test_support::WritesAcceptNothing nothing;
    stuck = run(*rt, store.save(holding({{"gh", "new"}}), key(1)));
  }
  ASSERT_FALSE(stuck);
  // The kind is checked as well as the text, since callers can branch on it.
  EXPECT_EQ(stuck.error().kind, PersistError::Kind::Io);
  EXPECT_EQ(stuck.error().text(), "io: write zero (writing \"" + store.tmp_file().string() + "\")");
  EXPECT_FALSE(std::filesystem::exists(store.tmp_file()));
  EXPECT_EQ(run(*rt, store.load(key(1)))->grants.at(0).grant.access_token.view(), "old");
  ASSERT_TRUE(run(*rt, store.save(holding({{"gh", "new"}}), key(1))));
  EXPECT_EQ(run(*rt, store.load(key(1)))->grants.at(0).grant.access_token.view(), "new");
}

// The load reads at most kMaxStateFileBytes: a holding that would seal to
// more is refused by its save before the disk is touched, so the state file
// left is one the next start can load; a longer file is refused by the load.
TEST(StateStore, AHoldingPastTheFileLimitIsNeitherWrittenNorRead) {
  TempDir tmp("eib-store");
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt);
  EibStateStore store(tmp.path() / "s");
  ASSERT_TRUE(run(*rt, store.save(holding({{"gh", "old"}}), key(1))));
  // The token alone is as long as the limit, so the JSON around it and the 28 bytes of nonce and
  // tag push the sealed size past it.
  auto big = run(*rt, store.save(holding({{"gh", std::string(kMaxStateFileBytes, 'x')}}), key(1)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(),
            "io: File too large (os error 27) (writing \"" + store.state_file().string() + "\")");
  EXPECT_FALSE(std::filesystem::exists(store.tmp_file()));
  EXPECT_EQ(run(*rt, store.load(key(1)))->grants.at(0).grant.access_token.view(), "old");

  // One byte over the limit. The contents no longer match their tag either, so getting the size
  // error and not a decrypt error shows that the length is judged first.
  std::filesystem::resize_file(store.state_file(), kMaxStateFileBytes + 1);
  auto long_file = run(*rt, store.load(key(1)));
  ASSERT_FALSE(long_file);
  EXPECT_EQ(long_file.error().text(),
            "io: File too large (os error 27) (reading \"" + store.state_file().string() + "\")");
}

TEST(StateStore, ConcurrentSnapshotSavesEndWithTheNewestHolding) {
  TempDir tmp("eib-store");
  auto rt = brelk::async::Runtime::start(4);
  ASSERT_TRUE(rt);
  EibStateStore store(tmp.path() / "s");
  // Raised when a snapshot is taken, not when its save is started, so the number in a file tells
  // how new its holding is.
  std::atomic<int> version{0};
  const StateKey k = key(2);  // outlives every save that borrows it
  // Keeps one future for each save, so that their results can be collected after all of them have
  // been started.
  std::vector<std::future<std::expected<void, PersistError>>> saves;
  for (int i = 0; i < 24; ++i) {
    saves.push_back(boost::asio::co_spawn(
        rt->context(),
        store.save_snapshot(
            [&version]() -> boost::asio::awaitable<EibState> {
              // Runs when the store asks for the state. If a save could take its snapshot and then
              // be overtaken by a later one before writing, an older number could end up in the
              // file.
              co_return holding({{"gh", std::to_string(++version)}});
            },
            k),
        boost::asio::use_future));
  }
  // Waits for each save before loading. The saves refer to version, k and the store, so they have
  // to finish while these are still alive.
  for (auto& f : saves) {
    auto done = f.get();
    ASSERT_TRUE(done) << done.error().text();
  }
  auto last = run(*rt, store.load(key(2)));
  ASSERT_TRUE(last) << last.error().text();
  // 24 saves take 24 snapshots, so the newest holding carries 24, whatever order the saves ran in.
  EXPECT_EQ(last->grants.at(0).grant.access_token.view(), "24");
}

}  // namespace state_file_test
