// Sealed registration records: the codec on its own, the file store's
// record files, and an independent reader opening one.
#include "keystore/sealed_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "keystore/file_store.hpp"
#include "keystore/memory.hpp"
#include "support.hpp"

namespace sealed_record_test {

using namespace vesk_keystore;
using vesk_keystore::file_store::SealedRecordStore;
using vesk_keystore::file_store::WrappedFileKeyStore;
using kstest::run;
using K = KeyStoreError::Kind;
using qk_crypto_signcrypt::ristretto::Keypair;
namespace fs = std::filesystem;
namespace sr = sealed_record;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes view(const brelk::SecretBytes& s) { return Bytes(s.span().begin(), s.span().end()); }

TEST(SealedRecordCodec, LayoutAndRoundTrip) {
  const Keypair uak = Keypair::generate();
  for (const Bytes& blob : {Bytes{}, kstest::bytes("{\"trust_level\":\"enrolled\"}"), Bytes(5000, 0xa5)}) {
    auto rec = sr::seal(uak.public_point(), "agent-1-session-ctx", KeyPurpose::SessionContext, blob).value();
    ASSERT_EQ(rec.size(), 98 + blob.size() + 16);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 6), (Bytes{'V', 'S', 'R', 'B', 1, 1}));
    const auto pub = uak.public_point().compress();
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), rec.begin() + 6));
    // The blob is not in the clear.
    if (blob.size() > 16) {
      EXPECT_EQ(std::search(rec.begin(), rec.end(), blob.begin(), blob.begin() + 16), rec.end());
    }
    auto opened = sr::open(rec, uak, "agent-1-session-ctx", KeyPurpose::SessionContext);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(view(*opened), blob);
  }
}

TEST(SealedRecordCodec, RefusesWhatIsNotTheRecordOfThisIdAndPurpose) {
  const Keypair uak = Keypair::generate();
  const std::string id = "agent-1-policy";
  const Bytes good = sr::seal(uak.public_point(), id, KeyPurpose::PolicyMetadata, kstest::bytes("policy")).value();
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    Bytes record;
    std::string id;
    KeyPurpose purpose;
    const Keypair* key;
    K kind;
  };
  const Keypair other = Keypair::generate();
  const Case cases[] = {
      {"another id (a renamed file)", good, "agent-2-policy", KeyPurpose::PolicyMetadata, &uak, K::UnwrapFailed},
      {"another purpose", good, id, KeyPurpose::SessionContext, &uak, K::PurposeMismatch},
      {"another UAK", good, id, KeyPurpose::PolicyMetadata, &other, K::UnwrapFailed},
      {"magic", changed(0), id, KeyPurpose::PolicyMetadata, &uak, K::InvalidFormat},
      {"version", changed(4), id, KeyPurpose::PolicyMetadata, &uak, K::InvalidFormat},
      {"purpose byte", changed(5), id, KeyPurpose::PolicyMetadata, &uak, K::UnwrapFailed},
      {"UAK point", changed(6), id, KeyPurpose::PolicyMetadata, &uak, K::UnwrapFailed},
      {"salt", changed(75), id, KeyPurpose::PolicyMetadata, &uak, K::UnwrapFailed},
      {"nonce", changed(90), id, KeyPurpose::PolicyMetadata, &uak, K::UnwrapFailed},
      {"ciphertext", changed(99), id, KeyPurpose::PolicyMetadata, &uak, K::UnwrapFailed},
      {"tag", changed(good.size() - 1), id, KeyPurpose::PolicyMetadata, &uak, K::UnwrapFailed},
      {"truncated below header and tag", Bytes(good.begin(), good.begin() + 113), id, KeyPurpose::PolicyMetadata,
       &uak, K::InvalidFormat},
      {"a byte short", Bytes(good.begin(), good.end() - 1), id, KeyPurpose::PolicyMetadata, &uak, K::UnwrapFailed},
  };
  for (const auto& c : cases) {
    auto r = sr::open(c.record, *c.key, c.id, c.purpose);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(KeyStoreError::of(K::PurposeMismatch).message(), "stored key purpose mismatch");
}

TEST(SealedRecordFiles, StoreLoadReplaceDeleteThroughTheBlobInterface) {
  kstest::TempDir tmp;
  const fs::path dir = tmp.path() / "keys";
  auto files = WrappedFileKeyStore::create(dir).value();
  SealedRecordStore records(files);
  SecureKeyStore& store = records;

  EXPECT_EQ(run(store.load_key("a1-session-ctx", KeyPurpose::SessionContext)).error().kind, K::NotFound);
  ASSERT_TRUE(run(store.store_key("a1-session-ctx", KeyPurpose::SessionContext, brelk::SecretBytes::from_string("s1"))));
  const fs::path file = dir / "a1-session-ctx.vsrb";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "a1-session-ctx.vsrb.tmp"));
  EXPECT_EQ(view(run(store.load_key("a1-session-ctx", KeyPurpose::SessionContext)).value()), kstest::bytes("s1"));

  // Replaced whatever its purpose; the old purpose is refused, the file stays.
  ASSERT_TRUE(run(store.store_key("a1-session-ctx", KeyPurpose::PolicyMetadata, brelk::SecretBytes::from_string("p2"))));
  auto mismatch = run(store.load_key("a1-session-ctx", KeyPurpose::SessionContext));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "stored key purpose mismatch");
  EXPECT_TRUE(fs::exists(file));

  // Renamed to another id's name, it does not open there.
  fs::copy_file(file, dir / "a2-session-ctx.vsrb");
  EXPECT_EQ(run(store.load_key("a2-session-ctx", KeyPurpose::PolicyMetadata)).error().kind, K::UnwrapFailed);
  // Tampered in place.
  Bytes bytes = read_file(file);
  bytes[100] ^= 0x80;
  write_file(file, bytes);
  EXPECT_EQ(run(store.load_key("a1-session-ctx", KeyPurpose::PolicyMetadata)).error().kind, K::UnwrapFailed);

  ASSERT_TRUE(run(store.delete_key("a1-session-ctx")));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run(store.delete_key("a1-session-ctx")).error().kind, K::NotFound);
  EXPECT_EQ(run(store.store_key("../x", KeyPurpose::SessionContext, brelk::SecretBytes::from_string("x"))).error().kind,
            K::InvalidKeyId);
  // Only the copy made above is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// The records of one purpose are found by their sealed header, whatever
// their ids: what the store can open under that purpose and nothing else
// (not a key file, a temporary, a link, a directory, a foreign file).
TEST(SealedRecordFiles, ListsTheRecordsSealedForAPurpose) {
  kstest::TempDir tmp;
  const fs::path dir = tmp.path() / "keys";
  auto files = WrappedFileKeyStore::create(dir).value();
  SealedRecordStore records(files);
  SecureKeyStore& store = records;
  auto listed = [&](KeyPurpose p) {
    auto ids = run(store.list_keys(p)).value();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_TRUE(listed(KeyPurpose::SessionContext).empty());
  for (const char* id : {"a1-session-ctx", "b2-session-ctx", "odd-name"})
    ASSERT_TRUE(run(store.store_key(id, KeyPurpose::SessionContext, brelk::SecretBytes::from_string("s"))));
  ASSERT_TRUE(run(store.store_key("a1-policy", KeyPurpose::PolicyMetadata, brelk::SecretBytes::from_string("p"))));
  ASSERT_TRUE(run(files->generate_ik("a1")));
  write_file(dir / "c3-session-ctx.vsrb.tmp", read_file(dir / "a1-session-ctx.vsrb"));
  write_file(dir / "short.vsrb", kstest::bytes("VSR"));
  write_file(dir / "foreign.vsrb", kstest::bytes("not a sealed record at all"));
  fs::create_symlink(dir / "b2-session-ctx.vsrb", dir / "link-session-ctx.vsrb");
  fs::create_directory(dir / "d-session-ctx.vsrb");
  EXPECT_EQ(listed(KeyPurpose::SessionContext),
            (std::vector<std::string>{"a1-session-ctx", "b2-session-ctx", "odd-name"}));
  EXPECT_EQ(listed(KeyPurpose::PolicyMetadata), (std::vector<std::string>{"a1-policy"}));
  EXPECT_TRUE(listed(KeyPurpose::IdentityMetadata).empty());
  // Each id listed opens under the purpose; once deleted it is not listed.
  for (const auto& id : listed(KeyPurpose::SessionContext))
    EXPECT_TRUE(run(store.load_key(id, KeyPurpose::SessionContext))) << id;
  ASSERT_TRUE(run(store.delete_key("b2-session-ctx")));
  EXPECT_EQ(listed(KeyPurpose::SessionContext), (std::vector<std::string>{"a1-session-ctx", "odd-name"}));

  // The memory-held blobs of the key store itself list alike.
  SecureKeyStore& held = *files;
  ASSERT_TRUE(run(held.store_key("m-session-ctx", KeyPurpose::SessionContext, brelk::SecretBytes::from_string("m"))));
  ASSERT_TRUE(run(held.store_key("m-policy", KeyPurpose::PolicyMetadata, brelk::SecretBytes::from_string("m"))));
  EXPECT_EQ(run(held.list_keys(KeyPurpose::SessionContext)).value(), std::vector<std::string>{"m-session-ctx"});

  // A directory gone holds nothing; one that cannot be listed is an error,
  // never an empty list.
  fs::remove_all(dir);
  EXPECT_TRUE(listed(KeyPurpose::SessionContext).empty());
  write_file(dir, kstest::bytes("not a directory"));
  EXPECT_EQ(run(store.list_keys(KeyPurpose::SessionContext)).error().kind, K::Io);
}

// The ids a sweep of deletions walks: every record by its file name alone,
// whatever it holds (an empty or foreign file included, as nothing is
// opened), page by page in ascending order from where the last page ended;
// never a key file, a temporary, a link, a directory or an id the store
// would refuse. The store's memory-held blobs and the memory store page
// alike.
TEST(SealedRecordFiles, PagesTheRecordIdsByName) {
  kstest::TempDir tmp;
  const fs::path dir = tmp.path() / "keys";
  auto files = WrappedFileKeyStore::create(dir).value();
  SealedRecordStore records(files);
  auto memory = vesk_keystore::memory::MemoryKeyStore::create();
  SecureKeyStore& held = *files;
  for (SecureKeyStore* store : {static_cast<SecureKeyStore*>(&records), &held,
                                static_cast<SecureKeyStore*>(memory.get())})
    for (const char* id : {"c-identity", "a-policy", "b-session-ctx"})
      ASSERT_TRUE(run(store->store_key(id, KeyPurpose::PolicyMetadata, brelk::SecretBytes::from_string("s"))));
  ASSERT_TRUE(run(files->generate_ik("a")));
  write_file(dir / "d-session-ctx.vsrb", {});
  write_file(dir / "e-foreign.vsrb", kstest::bytes("not a sealed record at all"));
  write_file(dir / "f-session-ctx.vsrb.tmp", {});
  write_file(dir / "bad id.vsrb", {});
  write_file(dir / ".vsrb", {});
  fs::create_symlink(dir / "b-session-ctx.vsrb", dir / "g-session-ctx.vsrb");
  fs::create_directory(dir / "h-session-ctx.vsrb");
  ASSERT_EQ(::mkfifo((dir / "i-session-ctx.vsrb").c_str(), 0600), 0);

  using Ids = std::vector<std::string>;
  const struct {
    SecureKeyStore* store;
    std::string after;
    std::size_t limit;
    Ids want;
  } cases[] = {
      {&records, "", 2, {"a-policy", "b-session-ctx"}},
      {&records, "b-session-ctx", 2, {"c-identity", "d-session-ctx"}},
      {&records, "d-session-ctx", 2, {"e-foreign"}},
      {&records, "e-foreign", 2, {}},
      {&records, "", 100, {"a-policy", "b-session-ctx", "c-identity", "d-session-ctx", "e-foreign"}},
      {&records, "a", 1, {"a-policy"}},
      {&records, "", 0, {}},
      {&held, "", 2, {"a-policy", "b-session-ctx"}},
      {&held, "b-session-ctx", 2, {"c-identity"}},
      {memory.get(), "a-policy", 5, {"b-session-ctx", "c-identity"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.store->list_ids_after(c.after, c.limit)).value(), c.want) << c.after << " " << c.limit;

  // Deleting as it goes, a sweep still finds each record once.
  Ids swept;
  for (std::string after;;) {
    auto page = run(records.list_ids_after(after, 2)).value();
    if (page.empty()) break;
    after = page.back();
    for (const auto& id : page) {
      swept.push_back(id);
      ASSERT_TRUE(run(records.delete_key(id))) << id;
    }
  }
  EXPECT_EQ(swept, (Ids{"a-policy", "b-session-ctx", "c-identity", "d-session-ctx", "e-foreign"}));

  // A directory gone holds nothing; one that cannot be listed is an error,
  // never an empty page.
  fs::remove_all(dir);
  EXPECT_TRUE(run(records.list_ids_after("", 10)).value().empty());
  write_file(dir, kstest::bytes("not a directory"));
  EXPECT_EQ(run(records.list_ids_after("", 10)).error().kind, K::Io);
}

// A directory holding more entries than a listing of the records' contents
// reads (empty files standing for records earlier processes left): the
// listing refuses, but a sweep by name, deleting as it goes, finds every
// record and never holds more than a page.
TEST(SealedRecordFiles, PagesPastTheListingBound) {
  kstest::TempDir tmp;
  const fs::path dir = tmp.path() / "keys";
  auto files = WrappedFileKeyStore::create(dir).value();
  SealedRecordStore records(files);
  constexpr std::size_t kPlanted = WrappedFileKeyStore::kMaxListedEntries + 1;
  for (std::size_t i = 0; i < kPlanted; ++i) write_file(dir / ("k" + std::to_string(i) + "-session-ctx.vsrb"), {});
  EXPECT_EQ(run(records.list_keys(KeyPurpose::SessionContext)).error().kind, K::Io);

  constexpr std::size_t kPage = 256;
  std::size_t swept = 0, largest = 0;
  for (std::string after;;) {
    auto page = run(records.list_ids_after(after, kPage));
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    ASSERT_TRUE(std::is_sorted(page->begin(), page->end()));
    ASSERT_GT(page->front(), after);
    largest = std::max(largest, page->size());
    after = page->back();
    for (const auto& id : *page) ASSERT_TRUE(run(records.delete_key(id))) << id;
    swept += page->size();
  }
  EXPECT_EQ(swept, kPlanted);
  EXPECT_EQ(largest, kPage);
  EXPECT_TRUE(fs::is_empty(dir));
}

std::string sh(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  *status = f ? ::pclose(f) : -1;
  return out;
}

// python3-cryptography opens a record the store wrote, with the UAK as
// `keyctl print` shows it and the id from the file's name.
TEST(SealedRecordFiles, PythonOpensARecordWithTheUakFromTheKeyring) {
  if (!kstest::keyring_usable()) GTEST_SKIP() << "kernel user keyring not usable here";
  int status = 0;
  if (sh("command -v keyctl", &status).empty()) GTEST_SKIP() << "keyctl not installed";
  kstest::TempDir tmp;
  kstest::KeyringUser user;
  auto files = WrappedFileKeyStore::with_keyring_entry(tmp.path(), std::string(kstest::kTestService), user.name());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_TRUE((*files)->write_record("agent-7-identity", KeyPurpose::IdentityMetadata, kstest::bytes("hi there")));

  const std::string desc = std::string(kstest::kTestService) + ":" + user.name();
  std::string uak = sh("keyctl print $(keyctl search @u user '" + desc + "')", &status);
  if (!uak.empty() && uak.back() == '\n') uak.pop_back();
  ASSERT_EQ(uak.size(), 64u) << uak;
  const std::string out = sh(std::string("python3 ") + BRELK_SOURCE_DIR "/tests/peers/unwrap_key_file.py '" +
                                 (tmp.path() / "agent-7-identity.vsrb").string() + "' " + uak + " 2>&1",
                             &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "06 6869207468657265\n");
}

}  // namespace sealed_record_test
