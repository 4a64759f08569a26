#include <gtest/gtest.h>

#include "redis/client.hpp"
#include "redis/key_table.hpp"

namespace vesk_redis {
namespace {

namespace kt = key_table;

brelk::SecretBytes bytes(std::string_view s) { return brelk::SecretBytes::from_string(s); }

TEST(SessionKey, DecimalWithoutPadding) {
  EXPECT_EQ(kt::session_key(0), "brelk:session:0");
  EXPECT_EQ(kt::session_key(18446744073709551615ull), "brelk:session:18446744073709551615");
}

TEST(Extractors, LengthsAndAbsence) {
  HashReply r;
  r.emplace("u64", bytes(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
  r.emplace("u32", bytes(std::string("\x00\x00\x01\x00", 4)));
  r.emplace("short", bytes("abc"));
  r.emplace("text", bytes("ok\xff"));
  EXPECT_EQ(kt::extract_u64(r, "u64").value(), 0x0102030405060708ull);
  EXPECT_EQ(kt::extract_u32_opt(r, "u32").value(), 256u);
  EXPECT_EQ(kt::extract_u64_opt(r, "absent").value(), std::nullopt);
  EXPECT_EQ(kt::extract_u64(r, "absent").error().message(), "missing field: absent");
  EXPECT_EQ(kt::extract_u64(r, "short").error().message(), "invalid field length for short: expected 8, got 3");
  EXPECT_EQ(kt::extract_u32_opt(r, "u64").error().message(), "invalid field length for u64: expected 4, got 8");
  EXPECT_EQ(kt::extract_bytes<32>(r, "short").error().message(), "invalid field length for short: expected 32, got 3");
  EXPECT_EQ(kt::extract_string_opt(r, "text"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(kt::session_status_from_bytes("revoked").value(), kt::SessionStatus::Revoked);
  EXPECT_EQ(kt::session_status_from_bytes("Active").error().message(), "invalid field value for status: Active");
}

HashReply required() {
  HashReply r;
  for (const char* k : {"tqs_public", "sek_secret", "sek_public", "verifier_secret", "k_session_root"})
    r.emplace(k, bytes(std::string(32, 'x')));
  for (const char* k : {"sek_valid_from", "sek_valid_until", "current_epoch"}) r.emplace(k, bytes(std::string(8, '\0')));
  return r;
}

TEST(DecodeSession, RowsInTableOrderFirstFailureWins) {
  auto ok = kt::decode_session(required());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, kt::SessionStatus::Active);
  EXPECT_FALSE(ok->trust_level);

  // A malformed optional row early in the table beats a missing required one.
  HashReply r;
  r.emplace("session_created_at", bytes("1234567"));
  EXPECT_EQ(kt::decode_session(r).error().message(),
            "invalid field length for session_created_at: expected 8, got 7");
  r.clear();
  r.emplace("pk_c", bytes(std::string(31, 'k')));
  r.emplace("sek_id", bytes("short"));
  EXPECT_EQ(kt::decode_session(r).error().message(), "missing field: tqs_public");

  auto lenient = required();
  lenient.emplace("pk_c", bytes(std::string(31, 'k')));
  lenient.emplace("trust_level", bytes("\x07zz"));
  lenient.emplace("require_attestation", bytes(""));
  lenient.emplace("max_calls", bytes(std::string("\0\0\0\x05", 4)));
  auto rec = kt::decode_session(lenient);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->pk_c);
  EXPECT_EQ(rec->trust_level, 7);
  EXPECT_EQ(rec->require_attestation, false);
  EXPECT_EQ(rec->max_calls, 5u);

  auto bad_secret = required();
  bad_secret["verifier_secret"] = bytes("tiny");
  EXPECT_EQ(kt::decode_session(bad_secret).error().message(),
            "invalid field length for verifier_secret: expected 32, got 4");
}

TEST(ParseUrl, FormsAndRefusals) {
  auto tcp = parse_url("redis://alice:p%40ss@db.example:6380/3").value();
  EXPECT_FALSE(tcp.unix_socket);
  EXPECT_EQ(tcp.host, "db.example");
  EXPECT_EQ(tcp.port, 6380);
  EXPECT_EQ(tcp.user, "alice");
  EXPECT_EQ(tcp.password->view(), "p@ss");
  EXPECT_EQ(tcp.db, 3u);
  auto v6 = parse_url("redis://[::1]").value();
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 6379);
  EXPECT_FALSE(v6.password);
  auto pw_only = parse_url("redis://:secret@h/").value();
  EXPECT_FALSE(pw_only.user);
  EXPECT_EQ(pw_only.password->view(), "secret");
  auto sock = parse_url("unix:///run/redis/r.sock?db=2").value();
  EXPECT_TRUE(sock.unix_socket);
  EXPECT_EQ(sock.host, "/run/redis/r.sock");
  EXPECT_EQ(sock.db, 2u);
  auto no_db = parse_url("unix:///a?").value();
  EXPECT_EQ(no_db.host, "/a");
  EXPECT_EQ(no_db.db, 0u);
  auto creds = parse_url("unix://u:p%3As@/s.sock?x=1&db=4").value();
  EXPECT_EQ(creds.user, "u");
  EXPECT_EQ(creds.password->view(), "p:s");
  EXPECT_EQ(creds.db, 4u);
  for (std::string bad : {"rediss://u:topsecret@h/", "http://h/", "redis://h:99999/", "redis://h/x", "unix://",
                          "not a url", "redis://u:topsecret@h/db", "redis://u:topsecret/x", "redis://h:0"}) {
    auto e = parse_url(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message().find("topsecret"), std::string::npos);
  }
  // Each refusal says what to write instead.
  struct Refusal {
    const char* url;
    const char* text;
  } refusals[] = {
      {"unix:///a?#", "a Redis URL has no fragment: remove the text from \"#\" on"},
      {"unix:r?#", "a Redis URL has no fragment: remove the text from \"#\" on"},
      {"unix:r", "a unix:// URL names an absolute socket path: unix:///path/to/redis.sock"},
      {"unix://host/a", "a unix:// URL names an absolute socket path: unix:///path/to/redis.sock"},
      {"unix:///a?db=x", "the database number is not a decimal number"},
      {"redis://", "a redis:// URL needs a host"},
      {"ftp://h", "unsupported URL scheme \"ftp\"; use redis:// or unix://"},
  };
  for (const auto& r : refusals) {
    auto e = parse_url(r.url);
    ASSERT_FALSE(e) << r.url;
    EXPECT_EQ(e.error().message(), r.text) << r.url;
  }
}

TEST(OpenWithRetries, SevenAttemptsWithGrowingJitteredWaits) {
  ConnectInfo nowhere;
  nowhere.unix_socket = true;
  nowhere.host = "/nonexistent/redis.sock";
  std::vector<std::chrono::nanoseconds> waits;
  auto r = open_with_retries(nowhere, 7, std::chrono::milliseconds(200),
                             [&](std::chrono::nanoseconds d) { waits.push_back(d); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  ASSERT_EQ(waits.size(), 6u);
  for (std::size_t n = 0; n < waits.size(); ++n) {
    EXPECT_GE(waits[n].count(), 0);
    EXPECT_LE(waits[n], std::chrono::milliseconds(200 << n));
  }
}

}  // namespace
}  // namespace vesk_redis
