#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "case_in_child.hpp"
#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "common/sha256.hpp"
#include "manager/mgr/keystore.hpp"
#include "manager/mgr/state.hpp"
#include "temp_dir.hpp"
#include "write_seam.hpp"

namespace brelk_manager::subcommands::manager::state {
namespace {

using namespace std::chrono;

Time at(std::int64_t secs, std::int64_t nanos = 0) { return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(nanos))); }

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

TEST(ManagerState, SessionRecordBytesModeAndRoundTrip) {
  test_support::TempDir tmp("mgr-state");
  const auto root = tmp.path() / "a" / "b";
  auto dir = StateDir::open(root);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "enrollments"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a") & 0700, 0700u);

  auto none = dir->read_session();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  SessionMetadata s{"https://idp.example", "alice", at(1893456000), at(1765650000, 120'000'000), true};
  ASSERT_TRUE(dir->write_session(s).has_value());
  EXPECT_EQ(mode_of(root / "session.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(root / ".session.json.tmp"));
  EXPECT_EQ(*brelk::read_whole_file(root / "session.json", UINT64_MAX),
            "{\n"
            "  \"idp_issuer\": \"https://idp.example\",\n"
            "  \"sub\": \"alice\",\n"
            "  \"id_token_exp\": \"2030-01-01T00:00:00Z\",\n"
            "  \"created_at\": \"2025-12-13T18:20:00.120Z\",\n"
            "  \"has_refresh_token\": true\n"
            "}");
  auto back = dir->read_session();
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->created_at, s.created_at);
  EXPECT_EQ((*back)->sub, "alice");

  // A directory opened again at 0755 is made private again.
  ::chmod(root.c_str(), 0755);
  ASSERT_TRUE(StateDir::open(root).has_value());
  EXPECT_EQ(mode_of(root), 0700u);
}

TEST(ManagerState, SessionReaderRefusals) {
  test_support::TempDir tmp("mgr-state");
  auto dir = StateDir::open(tmp.path() / "s");
  ASSERT_TRUE(dir.has_value());
  const auto file = dir->root() / "session.json";
  struct Case {
    std::string text;
    std::string error;  // empty: read fine
  } cases[] = {
      {"", "serialization error: EOF while parsing a value at line 1 column 1"},
      {R"({"idp_issuer":"i","sub":"s","id_token_exp":"2030-01-01T00:00:00Z","created_at":"2030-01-01T00:00:00Z"})",
       "serialization error: missing field `has_refresh_token` at line 1 column 102"},
      {R"({"idp_issuer":"i","sub":"s","sub":"t","id_token_exp":"2030-01-01T00:00:00Z","created_at":"2030-01-01T00:00:00Z","has_refresh_token":false})",
       "serialization error: duplicate field `sub` at line 1 column 33"},
      {R"({"extra":1,"idp_issuer":"i","sub":"s","id_token_exp":"2030-01-01T02:00:00+02:00","created_at":"2030-01-01T00:00:00.5-01:30","has_refresh_token":false})",
       ""},
      {R"(["i","s","2030-01-01T00:00:00Z","2030-01-01T00:00:00Z",false])", ""},
      {R"("just text")", "serialization error: invalid type: string \"just text\", expected struct SessionMetadata at line 1 column 11"},
      // Well-formed, but past what the clock holds: refused, not overflowed.
      {R"({"idp_issuer":"i","sub":"s","id_token_exp":"9999-12-31T23:59:59Z","created_at":"2030-01-01T00:00:00Z","has_refresh_token":false})",
       "serialization error: invalid value: string \"9999-12-31T23:59:59Z\", expected a date and time between "
       "1677-09-22 and 2262-04-11 at line 1 column 65"},
  };
  for (const auto& c : cases) {
    put(file, c.text);
    auto got = dir->read_session();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ((*got)->id_token_exp, at(1893456000)) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(parse_rfc3339("2030-01-01T00:00:00.5-01:30"), at(1893456000 + 5400, 500'000'000));
  for (const char* bad : {"2030-02-30T00:00:00Z", "2030-01-01T00:00:00", "2030-01-01 00:00Z", "2030-01-01T00:00:00+0100"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

TEST(ManagerState, EnrollmentFilesNamesListingAndWipe) {
  test_support::TempDir tmp("mgr-state");
  auto dir = StateDir::open(tmp.path() / "s");
  ASSERT_TRUE(dir.has_value());
  const auto en = dir->root() / "enrollments";
  EXPECT_EQ(dir->enrollment_path("crewai-worker"), en / "crewai-worker.json");
  EXPECT_EQ(dir->enrollment_path("a/b c:\xc3\xa9.x_y"), en / "a_b_c__.x_y.json");
  EXPECT_EQ(dir->enrollment_path(".."), en / "...json");

  for (const char* cls : {"zeta", "alpha-2", "alpha"}) {
    EnrollmentRecord r{cls, "h1", "nonce", 1893456000, 17, at(1765650000), "alice"};
    ASSERT_TRUE(dir->write_enrollment(r).has_value());
  }
  EXPECT_EQ(mode_of(en / "alpha.json"), 0600u);
  EXPECT_EQ(*brelk::read_whole_file(en / "alpha.json", UINT64_MAX),
            "{\n  \"agent_class\": \"alpha\",\n  \"hostname\": \"h1\",\n  \"registration_nonce\": \"nonce\",\n"
            "  \"expires_at\": 1893456000,\n  \"audit_id\": 17,\n  \"enrolled_at\": \"2025-12-13T18:20:00Z\",\n"
            "  \"subject\": \"alice\"\n}");
  // Ignored: capitals, leftovers of a write, no extension.
  put(en / "x.JSON", "{}");
  put(en / ".alpha.json.tmp", "{}");
  put(en / "notes", "{}");
  put(en / ".json", "{}");
  auto list = dir->list_enrollments();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].agent_class, "alpha");
  EXPECT_EQ((*list)[1].agent_class, "alpha-2");
  EXPECT_EQ((*list)[2].agent_class, "zeta");

  put(en / "broken.json", "{}");
  auto failed = dir->list_enrollments();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "serialization error: missing field `agent_class` at line 1 column 2");

  std::filesystem::remove_all(en);
  EXPECT_TRUE(dir->list_enrollments()->empty());

  // A temporary name too long for the file system fails on it, not the target.
  std::filesystem::create_directories(en);
  const std::string long_name(250, 'c');
  auto too_long = atomic_write(en / (long_name + ".json"), "{}");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "io error at " + (en / ("." + long_name + ".json.tmp")).string() + ": File name too long (os error 36)");

  ASSERT_TRUE(dir->wipe().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir->root()));
  EXPECT_TRUE(dir->wipe().has_value());
}

// Every class the authenticator accepts (up to 512 bytes) names a record
// that can be written: a kept name up to 245 characters is used as it is
// (so existing records stay where they were); a longer one keeps its first
// 180 characters and adds "~" and the digest of the whole kept name.
TEST(ManagerState, EveryClassUpTo512BytesNamesARecordThatCanBeWritten) {
  test_support::TempDir tmp("mgr-state");
  auto dir = StateDir::open(tmp.path() / "s");
  ASSERT_TRUE(dir.has_value());
  const auto en = dir->root() / "enrollments";
  const std::string plain(245, 'c');
  EXPECT_EQ(dir->enrollment_path(plain), en / (plain + ".json"));
  const std::string kept = std::string(245, 'c') + "d";
  const std::string digest = brelk::codec::hex_encode(brelk::sha256(kept));
  EXPECT_EQ(dir->enrollment_path(kept), en / (std::string(180, 'c') + "~" + digest + ".json"));
  // Classes that keep the same name share a file, as short ones do; others
  // never do, however far in they differ.
  EXPECT_EQ(dir->enrollment_path(std::string(300, 'x') + "/a"), dir->enrollment_path(std::string(300, 'x') + ":a"));
  EXPECT_NE(dir->enrollment_path(std::string(300, 'x') + "a"), dir->enrollment_path(std::string(300, 'x') + "b"));

  std::string multibyte;
  while (multibyte.size() < 512) multibyte += "\xc3\xa9";  // 256 characters, each one "_"
  const std::vector<std::string> classes = {std::string(246, 'a'), std::string(300, 'b'), std::string(512, 'c'),
                                            multibyte, plain};
  for (const auto& cls : classes) {
    SCOPED_TRACE(cls.size());
    EXPECT_LE(dir->enrollment_path(cls).filename().native().size(), 250u);
    auto w = dir->write_enrollment(EnrollmentRecord{cls, "h1", "n", 1, 17, at(1765650000), "alice"});
    ASSERT_TRUE(w.has_value()) << w.error().message();
  }
  auto list = dir->list_enrollments();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), classes.size());
  std::vector<std::string> listed;
  for (const auto& r : *list) listed.push_back(r.agent_class);
  std::vector<std::string> sorted = classes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);
}

// The records are replaced whole and privately: nothing planted beside or at
// the target is written through, and a failed replacement leaves the old
// record and no temporary behind.
TEST(ManagerState, RecordWritesAreAtomicAndPrivate) {
  test_support::TempDir tmp("mgr-state");
  auto dir = StateDir::open(tmp.path() / "s");
  ASSERT_TRUE(dir.has_value());
  const auto root = dir->root();
  const auto session = root / "session.json";
  const auto temp = root / ".session.json.tmp";
  const auto victim = tmp.path() / "victim";
  const SessionMetadata s{"https://idp.example", "alice", at(1893456000), at(1765650000), true};
  auto written_text = [&] {
    std::filesystem::remove(session);
    EXPECT_TRUE(dir->write_session(s).has_value());
    return *brelk::read_whole_file(session, UINT64_MAX);
  };
  const std::string expected = written_text();

  struct Case {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      // A link at the temporary name is removed, never followed.
      {"link at the temporary", [&] { std::filesystem::create_symlink(victim, temp); }},
      // A link at the target is replaced by the file itself.
      {"link at the target", [&] { std::filesystem::create_symlink(victim, session); }},
      // What a crash left at the temporary name is discarded.
      {"stale temporary", [&] { put(temp, "stale and longer than the record itself, to show no tail survives"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(session);
    std::filesystem::remove(temp);
    put(victim, "untouched");
    c.plant();
    // Owner-only however open the umask.
    const mode_t old_umask = ::umask(0);
    auto r = dir->write_session(s);
    ::umask(old_umask);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(std::filesystem::is_symlink(session));
    EXPECT_EQ(*brelk::read_whole_file(session, UINT64_MAX), expected);
    EXPECT_EQ(mode_of(session), 0600u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
    EXPECT_EQ(*brelk::read_whole_file(victim, UINT64_MAX), "untouched");
  }

  // A rename that fails (a directory holds the target's name) leaves what was
  // there and removes the temporary; the error names the target.
  const auto en = root / "enrollments";
  std::filesystem::create_directories(en / "busy.json" / "inside");
  auto refused = dir->write_enrollment(EnrollmentRecord{"busy", "h", "n", 0, 0, at(0), "s"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("io error at " + (en / "busy.json").string() + ": "), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(en / "busy.json" / "inside"));
  EXPECT_FALSE(std::filesystem::exists(en / ".busy.json.tmp"));
}

// A umask that takes the owner's write bit still leaves the records and the
// token store's key and file at exactly 0600. (In a child: the umask is the
// whole process's.)
TEST(ManagerState, RecordsAndTokenFilesAreExactly0600UnderARestrictiveUmask) {
  test_support::TempDir tmp("mgr-state");
  const auto root = tmp.path() / "s";
  test_support::expect_case_in_child(60, [&]() -> std::string {
    ::umask(0277);
    auto dir = StateDir::open(root);
    if (!dir) return dir.error().message();
    const SessionMetadata s{"https://idp.example", "alice", at(1893456000), at(1765650000), true};
    if (auto r = dir->write_session(s); !r) return r.error().message();
    if (auto r = dir->write_enrollment(EnrollmentRecord{"crewai-worker", "h", "n", 0, 0, at(0), "alice"}); !r)
      return r.error().message();
    keystore::EncryptedFileStore tokens(root / ".keystore");
    if (auto r = tokens.store("https://idp.example", "alice", keystore::Tokens("id.tok.en", std::nullopt)); !r)
      return r.error().text();
    std::string wrong;
    for (const auto& p : {root / "session.json", root / "enrollments" / "crewai-worker.json", root / ".keystore.key",
                          root / ".keystore"})
      if (mode_of(p) != 0600) wrong += fmt::format("{} has mode {:o}; ", p.filename().string(), mode_of(p));
    return wrong;
  });
}

// A file system that accepts no bytes fails the record's write naming the
// temporary, and the old record stays.
TEST(ManagerState, AWriteThatAcceptsNothingFailsAndKeepsTheOldRecord) {
  test_support::TempDir tmp("mgr-state");
  auto dir = StateDir::open(tmp.path() / "s");
  ASSERT_TRUE(dir.has_value());
  const SessionMetadata s{"https://idp.example", "alice", at(1893456000), at(1765650000), true};
  ASSERT_TRUE(dir->write_session(s).has_value());
  const auto before = *brelk::read_whole_file(dir->root() / "session.json", UINT64_MAX);
  Result<void> r;
  {
    const test_support::WritesAcceptNothing nothing;
    r = dir->write_session(SessionMetadata{"https://idp.example", "bob", at(1893456000), at(1765650000), false});
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "io error at " + (dir->root() / ".session.json.tmp").string() + ": write zero");
  EXPECT_EQ(*brelk::read_whole_file(dir->root() / "session.json", UINT64_MAX), before);
  EXPECT_FALSE(std::filesystem::exists(dir->root() / ".session.json.tmp"));
}

// A record its reader would refuse is refused where it is written, whole
// or at the reader's exact limit plus one; the old record stays readable.
TEST(ManagerState, ARecordPastItsReadersLimitIsNeverWritten) {
  test_support::TempDir tmp("mgr-state");
  auto dir = StateDir::open(tmp.path() / "s");
  ASSERT_TRUE(dir.has_value());
  const SessionMetadata old_session{"https://idp.example", "alice", at(1893456000), at(1765650000), true};
  const EnrollmentRecord old_record{"crewai-worker", "h1", "n", 1, 17, at(1765650000), "alice"};
  ASSERT_TRUE(dir->write_session(old_session).has_value());
  ASSERT_TRUE(dir->write_enrollment(old_record).has_value());
  const auto session_path = dir->root() / "session.json";
  const auto record_path = dir->enrollment_path("crewai-worker");
  const auto session_before = *brelk::read_whole_file(session_path, UINT64_MAX);
  const auto record_before = *brelk::read_whole_file(record_path, UINT64_MAX);

  // The sub that makes the session record exactly as long as the reader
  // takes: fits; one byte more does not.
  const std::size_t base = to_json(SessionMetadata{old_session.idp_issuer, "", old_session.id_token_exp,
                                                   old_session.created_at, true})
                               .size();
  const std::string at_limit(kMaxRecordFileBytes - base, 's');
  ASSERT_TRUE(dir->session_text({"https://idp.example", at_limit, at(1893456000), at(1765650000), true}).has_value());
  const SessionMetadata too_long{"https://idp.example", at_limit + "s", at(1893456000), at(1765650000), true};
  const std::string refusal =
      "serialization error: session.json would be 1048577 bytes, more than the 1048576 bytes its reader takes; "
      "nothing was written";
  auto asked = dir->session_text(too_long);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().message(), refusal);
  auto written = dir->write_session(too_long);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), refusal);
  EnrollmentRecord big = old_record;
  big.registration_nonce = std::string(kMaxRecordFileBytes, 'n');
  auto refused = dir->write_enrollment(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("serialization error: crewai-worker.json would be "))
      << refused.error().message();

  EXPECT_EQ(*brelk::read_whole_file(session_path, UINT64_MAX), session_before);
  EXPECT_EQ(*brelk::read_whole_file(record_path, UINT64_MAX), record_before);
  EXPECT_FALSE(std::filesystem::exists(dir->root() / ".session.json.tmp"));
  auto session = dir->read_session();
  ASSERT_TRUE(session.has_value() && session->has_value());
  EXPECT_EQ((*session)->sub, "alice");
  auto listed = dir->list_enrollments();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].registration_nonce, "n");
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::state
