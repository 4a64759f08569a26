/*
 * Runs the file-backed key store against real directories and checks what ends up on disk: layout,
 * modes, temp files, and how links, FIFOs and directories at a key path are treated. Fixture tests
 * get a temporary directory and a store with a UAK of its own, and drive the store's tasks to
 * completion through run. A separate test puts the UAK in the kernel keyring and lets a Python
 * script unwrap a file the store wrote.
 */
#include "keystore/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <fstream>
#include <iterator>

#include "support.hpp"

namespace {

using namespace vesk_keystore;
using vesk_keystore::file_store::WrappedFileKeyStore;
using kstest::run;
using K = KeyStoreError::Kind;
namespace fs = std::filesystem;

// A missing file gives an empty vector, just like an empty one, so callers compare size or
// content.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. If the call fails the zeroed struct
// gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs the command through the shell and collects its standard output only. The status is the raw
// one from pclose: 0 for success, 256 for exit code 1, and -1 if the command could not be started.
std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  const int st = f ? ::pclose(f) : -1;
  if (status) *status = st;
  return out;
}

class FileStoreTest : public ::testing::Test {
 protected:
  // Declared before dir_ and store_, which are built from it in this order; it is also destroyed
  // last, after the store.
  kstest::TempDir tmp_;
  // Neither level is made by the fixture, so create has to make the whole path.
  fs::path dir_ = tmp_.path() / "a" / "keys";
  std::shared_ptr<WrappedFileKeyStore> store_ = WrappedFileKeyStore::create(dir_).value();
  KeyStore& ks() { return *store_; }
};

// Covers the file as written, then the three uses of the key, each checked from outside with the
// public point alone or the peer's secret.
TEST_F(FileStoreTest, WrittenKeyFileLayoutModesAndUse) {
  const auto pub = run(ks().generate_ik("agent-1")).value();
  const auto file = read_file(dir_ / "agent-1.vsik");
  ASSERT_EQ(file.size(), 194u);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 5),
            (std::vector<std::uint8_t>{0x56, 0x53, 0x49, 0x4b, 0x02}));
  EXPECT_TRUE(std::all_of(file.end() - 17, file.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(mode_of(dir_ / "agent-1.vsik"), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  // The temp name must be gone once the key is in place.
  EXPECT_FALSE(fs::exists(dir_ / "agent-1.vsik.tmp"));

  EXPECT_EQ(run(ks().load_ik_public("agent-1")).value(), pub);
  auto sig = run(ks().sign_with_ik("agent-1", kstest::bytes("m"), kstest::bytes("c"))).value();
  EXPECT_TRUE(vesk_crypto::schnorr_sig::schnorr_verify(pub, kstest::bytes("m"), "c", sig));
  const Keypair peer = Keypair::generate();
  // The peer's side of the exchange, its secret times the store's public point, must give the same
  // bytes.
  EXPECT_EQ(run(ks().dh_with_ik("agent-1", peer.public_point())).value().array(), pub.mul(peer.secret()).compress());
  // The identity as peer is not refused; the result is its encoding, 32 zero bytes.
  EXPECT_EQ(run(ks().dh_with_ik("agent-1", Point::identity())).value().array(), (std::array<std::uint8_t, 32>{}));

  EXPECT_EQ(run(ks().generate_ik("agent-1")).error().message(), "key already exists: agent-1");
}

// Key files and sealed records are created 0600 less the process's umask:
// an operator's umask of 0277 leaves them readable by their owner alone
// (0400), and the store still reads them back.
TEST_F(FileStoreTest, FilesAreBornUnderTheProcessUmask) {
  file_store::SealedRecordStore records(store_);
  // The umask belongs to the whole process, so it is narrowed for the two writes alone. Results
  // are asserted after it is restored, because a failed ASSERT leaves the test at once and later
  // tests would inherit 0277.
  const mode_t old = ::umask(0277);
  auto pub = run(ks().generate_ik("narrow"));
  auto stored = run(records.store_key("narrow-policy", KeyPurpose::PolicyMetadata, brelk::SecretBytes::from_string("p")));
  ::umask(old);
  ASSERT_TRUE(pub) << pub.error().message();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(mode_of(dir_ / "narrow.vsik"), 0400u);
  EXPECT_EQ(mode_of(dir_ / "narrow-policy.vsrb"), 0400u);
  EXPECT_EQ(run(ks().load_ik_public("narrow")).value(), *pub);
  EXPECT_TRUE(run(records.load_key("narrow-policy", KeyPurpose::PolicyMetadata)).has_value());
}

// Pins both sides of the length limit, 128 accepted and 129 refused, along with the empty id,
// dots, slashes and non-ASCII bytes. An id becomes a file name, so ".." or "a/b" would otherwise
// change the directory.
TEST_F(FileStoreTest, KeyIdRule) {
  const std::string ok128(128, 'a');
  EXPECT_TRUE(run(ks().generate_ik(ok128)).has_value());
  for (const std::string& bad : {std::string("a.b"), std::string(), std::string(129, 'a'), std::string("a/b"),
                                std::string("caf\xc3\xa9"), std::string("..")}) {
    auto r = run(ks().generate_ik(bad));
    // Has to stop the test here: error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid key ID: " + bad);
  }
  // An agent's directory name follows the same rule as a key id.
  EXPECT_EQ(WrappedFileKeyStore::per_agent_base_dir("/k", "x.y").error().kind, K::InvalidKeyId);
}

// The kind is InvalidKeyId throughout, even for has_key, which gives an error and not a plain true
// or false. The target is no valid key file, so InvalidFormat here would mean that the link had
// been followed.
TEST_F(FileStoreTest, SymlinkOutOfTheDirectoryIsRefusedForEveryOperation) {
  const fs::path outside = tmp_.path() / "outside.vsik";
  { std::ofstream(outside) << "x"; }
  fs::create_symlink(outside, dir_ / "evil.vsik");
  EXPECT_EQ(run(ks().load_ik_public("evil")).error().kind, K::InvalidKeyId);
  EXPECT_EQ(run(ks().dh_with_ik("evil", Point::base())).error().kind, K::InvalidKeyId);
  EXPECT_EQ(run(ks().sign_with_ik("evil", {}, {})).error().kind, K::InvalidKeyId);
  EXPECT_EQ(run(ks().has_key("evil")).error().kind, K::InvalidKeyId);
  EXPECT_EQ(run(ks().generate_ik("evil")).error().kind, K::InvalidKeyId);
  EXPECT_EQ(run(ks().delete_key("evil")).error().kind, K::InvalidKeyId);
  // The target still has its single byte, so neither the generate nor the delete reached it
  // through the link.
  EXPECT_EQ(read_file(outside).size(), 1u);
}

// The temp name follows from the id, so something may already sit there. Opening it through a link
// would overwrite the link's target.
TEST_F(FileStoreTest, PlantedTempSymlinkIsReplacedNotFollowed) {
  const fs::path target = tmp_.path() / "victim";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, dir_ / "k.vsik.tmp");
  ASSERT_TRUE(run(ks().generate_ik("k")).has_value());
  EXPECT_EQ(read_file(target), kstest::bytes("keep"));
  // symlink_status does not follow links, so this speaks of the entry itself and not of something
  // it points to.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "k.vsik")));
  // A stale regular temp file is replaced the same way.
  { std::ofstream(dir_ / "j.vsik.tmp") << "stale"; }
  ASSERT_TRUE(run(ks().generate_ik("j")).has_value());
  EXPECT_TRUE(run(ks().load_ik_public("j")).has_value());
}

TEST_F(FileStoreTest, DeleteImportAndPresence) {
  ASSERT_TRUE(run(ks().generate_ik("d")));
  ASSERT_TRUE(run(ks().delete_key("d")));
  EXPECT_FALSE(run(ks().has_key("d")).value());
  EXPECT_FALSE(fs::exists(dir_ / "d.vsik"));
  EXPECT_EQ(run(ks().delete_key("d")).error().message(), "key not found: d");
  EXPECT_EQ(run(ks().load_ik_public("d")).error().message(), "key not found: d");
  // A deleted id is free to be generated again.
  ASSERT_TRUE(run(ks().generate_ik("d")));

  // Existence is checked before the scalar here.
  EXPECT_EQ(run(ks().import_ik("d", brelk::Secret<32>())).error().kind, K::KeyAlreadyExists);
  // The same secret under a free id gets as far as the scalar check, which shows the order;
  // MemoryKeyStore checks the other way round. The refused import leaves "e" free for the next
  // one.
  EXPECT_EQ(run(ks().import_ik("e", brelk::Secret<32>())).error().kind, K::InvalidScalar);
  const Keypair kp = Keypair::generate();
  EXPECT_EQ(run(ks().import_ik("e", brelk::Secret<32>(kp.secret().bytes()))).value(), kp.public_point());
  EXPECT_EQ(run(ks().load_ik_public("e")).value(), kp.public_point());

  // Anything at the key path counts as present.
  fs::create_directory(dir_ / "dir.vsik");
  EXPECT_TRUE(run(ks().has_key("dir")).value());
}

// A FIFO or a directory at a key path: every operation that reads or
// overwrites the key file fails at once with Io, naming what is there, and
// leaves it in place (a FIFO would otherwise hold the authenticator's only
// thread until someone wrote to it).
TEST_F(FileStoreTest, AKeyPathThatIsNoRegularFileIsAnIoErrorAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.vsik").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir.vsik");
  // The FIFO is reported by the store's own wording, the directory by the system's error text.
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {{"fifo", "not a regular file"}, {"dir", "Is a directory (os error 21)"}};
  for (const auto& c : cases) {
    // Adds the id to every failure message from this round, since both cases share the same
    // checks.
    SCOPED_TRACE(c.id);
    // A liveness bound: a read that waits for a writer waits for ever.
    auto ops = std::async(std::launch::async, [&] {
      // The operations run on another thread so that a blocked one can be noticed here. The key is
      // loaded, used for signing and deleted, and the three errors are checked after the wait.
      return std::vector<KeyStoreError>{run(ks().load_ik_public(c.id)).error(),
                                        run(ks().sign_with_ik(c.id, {}, {})).error(),
                                        run(ks().delete_key(c.id)).error()};
    });
    if (ops.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int unblock = ::open((dir_ / "fifo.vsik").c_str(), O_RDWR | O_CLOEXEC);
      ADD_FAILURE() << "an operation on " << c.id << " blocked";
      ops.wait();
      ::close(unblock);
    }
    for (const auto& e : ops.get()) {
      EXPECT_EQ(e.kind, K::Io) << e.message();
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
    // delete_key failed too, so the entry must still be there.
    EXPECT_TRUE(fs::exists(dir_ / (std::string(c.id) + ".vsik")));
  }
}

// create without a keyring entry gives each store its own UAK. The key file survives on disk but a
// second store cannot unwrap it, hence UnwrapFailed. Blobs are gone altogether, hence NotFound.
TEST_F(FileStoreTest, EphemeralUakAndBlobsDoNotOutliveTheStore) {
  ASSERT_TRUE(run(ks().generate_ik("k")));
  SecureKeyStore& ss = *store_;
  ASSERT_TRUE(run(ss.store_key("k-policy", KeyPurpose::PolicyMetadata, brelk::SecretBytes{1})));
  EXPECT_EQ(run(ss.load_key("k-policy", KeyPurpose::PolicyMetadata)).value(), brelk::SecretBytes{1});

  auto reopened = WrappedFileKeyStore::create(dir_).value();
  EXPECT_EQ(run(reopened->load_ik_public("k")).error().kind, K::UnwrapFailed);
  EXPECT_EQ(run(static_cast<SecureKeyStore&>(*reopened).load_key("k-policy", KeyPurpose::PolicyMetadata)).error().kind,
            K::NotFound);
}

// A relative data directory counts as unset and falls back to .local/share under the home
// directory, as the XDG rules ask. The agent id adds one more level.
TEST_F(FileStoreTest, DefaultBaseDirFollowsXdg) {
  const auto xdg = WrappedFileKeyStore::default_base_dir("/xdg/data", "/home/u");
  EXPECT_EQ(xdg, fs::path("/xdg/data/vesk/keys"));
  EXPECT_EQ(WrappedFileKeyStore::per_agent_base_dir(xdg, "a1").value(), fs::path("/xdg/data/vesk/keys/a1"));
  EXPECT_EQ(WrappedFileKeyStore::default_base_dir("relative", "/home/u"), fs::path("/home/u/.local/share/vesk/keys"));
  EXPECT_EQ(WrappedFileKeyStore::default_base_dir(std::nullopt, "/home/u"), fs::path("/home/u/.local/share/vesk/keys"));
}

// An independent reader: Python with python3-cryptography unwraps a file the
// store wrote, with the UAK as `keyctl print` shows it.
TEST(FileStoreInterop, PythonUnwrapsWithTheUakFromTheKeyring) {
  // Skips where the kernel or the installed tools do not offer what the test needs, so such a
  // machine does not report a failure.
  if (!kstest::keyring_usable()) GTEST_SKIP() << "kernel user keyring not usable here";
  if (sh("command -v keyctl").empty()) GTEST_SKIP() << "keyctl not installed";
  kstest::TempDir tmp;
  kstest::KeyringUser user;
  auto store = WrappedFileKeyStore::with_keyring_entry(tmp.path(), std::string(kstest::kTestService), user.name());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const auto pub = run((*store)->generate_ik("agent-7")).value();

  // The entry is searched by its description, the service and the user joined by a colon.
  const std::string desc = std::string(kstest::kTestService) + ":" + user.name();
  std::string uak = sh("keyctl print $(keyctl search @u user '" + desc + "')");
  // keyctl ends its output with a newline, which has to go before the length check and before the
  // value becomes an argument.
  if (!uak.empty() && uak.back() == '\n') uak.pop_back();
  ASSERT_EQ(uak.size(), 64u) << uak;
  int status = 0;
  const std::string out = sh(std::string("python3 ") + BRELK_SOURCE_DIR "/tests/peers/unwrap_key_file.py '" +
                                 (tmp.path() / "agent-7.vsik").string() + "' " + uak,
                             &status);
  EXPECT_EQ(status, 0) << out;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string expect;
  // The script must print the public point as lowercase hex with a newline, so the match shows
  // that the secret it recovered belongs to the key the store reported.
  for (auto b : pub.compress()) expect += {kHex[b >> 4], kHex[b & 15]};
  EXPECT_EQ(out, expect + "\n");
}

}  // namespace
