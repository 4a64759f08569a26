/*
 * Pins the path layout, the list parsers and the readiness-file removal, including the exact
 * wording of each refusal. The parser tests run a table of bad inputs and compare the whole error
 * text, so a change of wording or of the order of checks shows up here. The removal test works on
 * real files in the build directory and drives the coroutine on a local io_context.
 */
#include "unseal_orch/paths.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "common/codec.hpp"

namespace {

using vesk_unseal_orch::paths::AuthUuid;
namespace paths = vesk_unseal_orch::paths;

// Both hold the same byte values in opposite order, so they are distinct keys, and all their
// letters are lower case to match what uuid_hex prints.
constexpr std::string_view kA = "00112233445566778899aabbccddeeff";
constexpr std::string_view kB = "ffeeddccbbaa99887766554433221100";

// A non-fatal check: a bad literal marks the test failed, yet the array is still returned.
AuthUuid uuid(std::string_view hex) {
  AuthUuid out{};
  EXPECT_TRUE(brelk::codec::hex_decode_into(hex, out));
  return out;
}

TEST(OrchPaths, LayoutUnderTheSocketDirectory) {
  EXPECT_EQ(paths::unseal_socket_path("/run/vesk/orch", kA), "/run/vesk/orch/unseal/" + std::string(kA) + ".sock");
  EXPECT_EQ(paths::readiness_file_path("/run/vesk/orch"), "/run/vesk/orch/ready/.orch_ready");
  // The text is used as given: no case change, no check.
  EXPECT_EQ(paths::unseal_socket_path("/d/", "ABC"), "/d/unseal/ABC.sock");
}

TEST(OrchPaths, AuthUuidListRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases also fix which fault is named first. The dashed form has 36 characters, an even
  // count, so it fails on length and not on its dashes; "zz" likewise fails on length before its
  // digits are looked at. Positions count from 0, which puts the 'g' at 4. The "1" after "zz"
  // would be an odd count, but it is never reached.
  const Case cases[] = {
      {"0123g56789abcdef0123456789abcdef", R"(invalid auth_uuid "0123g56789abcdef0123456789abcdef": Invalid character 'g' at position 4)"},
      {"00112233-4455-6677-8899-aabbccddeeff", R"(invalid auth_uuid "00112233-4455-6677-8899-aabbccddeeff": Invalid string length)"},
      {std::string(kA.substr(0, 31)), "invalid auth_uuid \"" + std::string(kA.substr(0, 31)) + "\": Odd number of digits"},
      // The first failing piece wins, after a good one.
      {std::string(kA) + ", zz, 1", R"(invalid auth_uuid "zz": Invalid string length)"},
  };
  for (const auto& c : cases) {
    auto r = paths::parse_auth_uuids(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(OrchPaths, AuthUuidListKeepsOrderAndRepeatsAndSkipsBlanks) {
  // Eight commas-separated pieces at most survive as three: the blank ones at the start, in the
  // middle and after the last comma are skipped, and the tab is trimmed.
  auto r = paths::parse_auth_uuids(" , " + std::string(kB) + ",\t" + "00112233445566778899AABBCCDDEEFF" + ",," +
                                   std::string(kB) + ",");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], uuid(kB));
  EXPECT_EQ((*r)[1], uuid(kA));  // upper case reads as the same bytes
  EXPECT_EQ((*r)[2], uuid(kB));
  EXPECT_TRUE(paths::parse_auth_uuids("")->empty());
  EXPECT_TRUE(paths::parse_auth_uuids(" , ,")->empty());
  EXPECT_EQ(paths::uuid_hex(uuid(kA)), kA);
}

TEST(OrchPaths, PeerUidList) {
  const std::string a(kA), b(kB);
  // Accepts blanks on both sides of the colon, a leading plus sign, uid 0 and a trailing comma.
  auto ok = paths::parse_auth_uuid_peer_uids(a + " : +1001, " + b + ":0,");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at(uuid(kA)), 1001u);
  EXPECT_EQ(ok->at(uuid(kB)), 0u);

  struct Case {
    std::string text;
    std::string error;
  };
  // 4294967296 is one more than a 32-bit uid can hold. The same pair given twice is still refused,
  // and as a repeated UUID. Upper and lower case spell the same UUID, so the mixed-case pair
  // counts as a repeat, with the text quoted as written. The last case changes only the final byte
  // of the second UUID, so the UUIDs differ and the shared uid 7 is what fails.
  const Case cases[] = {
      {a, "expected 'uuid:uid' pair, got \"" + a + "\""},
      // Blanks before the colon are trimmed for decoding but shown.
      {"abc :5", R"(invalid auth_uuid "abc ": Odd number of digits)"},
      {a + ": -5", R"(invalid uid " -5": invalid digit found in string)"},
      {a + ":", R"(invalid uid "": cannot parse integer from empty string)"},
      {a + ":+", R"(invalid uid "+": invalid digit found in string)"},
      {a + ":1:2", R"(invalid uid "1:2": invalid digit found in string)"},
      {a + ":4294967296", R"(invalid uid "4294967296": number too large to fit in target type)"},
      {a + ":7," + a + ":7",
       "duplicate auth_uuid \"" + a +
           "\" (already mapped to uid 7, now 7) — a repeated auth_uuid would silently rebind that agent's SO_PEERCRED "
           "gate; refusing rather than guessing which pair is authoritative"},
      {a + ":7, 00112233445566778899AABBCCDDEEFF:8", "duplicate auth_uuid \"00112233445566778899AABBCCDDEEFF\" (already mapped to uid 7, now 8) — a repeated auth_uuid would silently rebind that agent's SO_PEERCRED gate; refusing rather than guessing which pair is authoritative"},
      {a + ":7," + b.substr(0, 30) + "AA:7",
       "duplicate uid 7 for auth_uuid \"" + b.substr(0, 30) + "AA\" (already mapped from " + a +
           ") — two auth_uuids on one uid would each satisfy the other's SO_PEERCRED gate; refusing to bind an "
           "unenforceable peer-uid policy"},
  };
  for (const auto& c : cases) {
    auto r = paths::parse_auth_uuid_peer_uids(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(OrchPaths, ListenerDescriptorList) {
  const std::string a(kA), b(kB);
  auto ok = paths::parse_unseal_listener_fds(a + ":5," + b + ":5, " + a + ": 6");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at(uuid(kA)), 6);  // the later entry wins
  EXPECT_EQ(ok->at(uuid(kB)), 5);  // two UUIDs may share one

  struct Case {
    std::string text;
    std::string error;
  };
  // 2 and -1 parse and are then refused by the stdio rule, while -2147483649 is one below the
  // 32-bit minimum and fails in the parse itself. In the last case a quote mark replaces the first
  // digit, so the length stays 32 and the character is what gets reported, escaped in the quoted
  // text.
  const Case cases[] = {
      {a + ":2", "refusing inherited listener fd 2 for " + a + ": stdio is never a listener"},
      {a + ":-1", "refusing inherited listener fd -1 for " + a + ": stdio is never a listener"},
      {a + ":-2147483649", R"(invalid fd "-2147483649": number too small to fit in target type)"},
      {a + ":x", R"(invalid fd "x": invalid digit found in string)"},
      {"5", R"(expected 'hexuuid:fd' pair, got "5")"},
      {"\"" + a.substr(1) + ":5", "invalid auth_uuid \"\\\"" + a.substr(1) + "\": Invalid character '\"' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = paths::parse_unseal_listener_fds(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(OrchPaths, RemoveReadinessFileTakesAMissingFileAsDone) {
  // Cleared first, so files left by an interrupted run cannot affect the result.
  const auto dir = std::filesystem::path(BRELK_BINARY_DIR) / "orch-paths-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "ready");
  std::ofstream(paths::readiness_file_path(dir.string())) << "ready\n";
  boost::asio::io_context io;
  auto run = [&] {
    auto f = boost::asio::co_spawn(io, paths::remove_readiness_file(dir.string()), boost::asio::use_future);
    // run() leaves the context stopped once its work is done, so without restart() the second call
    // would return at once and get() would wait forever.
    io.restart();
    io.run();
    return f.get();
  };
  EXPECT_TRUE(run());
  EXPECT_FALSE(std::filesystem::exists(paths::readiness_file_path(dir.string())));
  EXPECT_TRUE(run());  // already gone
  // Puts a directory with a child where the file was, so the removal fails with something other
  // than "not found" and the error has to reach the caller.
  std::filesystem::create_directories(paths::readiness_file_path(dir.string()) + "/x");  // a non-empty directory
  auto busy = run();
  ASSERT_FALSE(busy);
  std::filesystem::remove_all(dir);
}

}  // namespace
