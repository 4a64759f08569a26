/*
 * Checks how a destination URL is split into host, port and path, and which URLs are refused.
 * Accepted URLs are compared in normalised form, while refusals are told apart by a flag that is
 * set only for plain http to a remote host.
 */
#include "assembler/flight_target.hpp"

#include <gtest/gtest.h>

namespace {

using vesk_assembler::flight_target;

TEST(FlightTarget, HttpsOrLoopbackPlainHttpFromTheWhatwgParse) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    const char* port;
    const char* path;
  } ok[] = {
      {"HTTPS://RS.EXAMPLE:443/api/v2?q=1", "rs.example", "443", "/api/v2?q=1"},
      {"http://0x7f.1:8080/a/../b", "127.0.0.1", "8080", "/b"},
      {"http://localhost/x", "localhost", "80", "/x"},
      {"http://[::1]:9/", "::1", "9", "/"},
      {"https:\\\\rs.example\\x", "rs.example", "443", "/x"},
  };
  for (const auto& c : ok) {
    auto t = flight_target(c.url);
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().text;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
  auto remote = flight_target("http://rs.example/x");
  ASSERT_FALSE(remote.has_value());
  EXPECT_TRUE(remote.error().plain_to_remote);
  EXPECT_EQ(remote.error().text,
            "plain http:// to non-loopback host rs.example refused (use https://, or http:// on localhost for dev)");
  // A userinfo that would hide the real host is refused, not dialled.
  for (const char* bad : {"https://u:p@rs.example/", "ftp://rs.example/", "https://", "not a url"}) {
    auto r = flight_target(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // These fail for other reasons, so the flag must stay clear.
    EXPECT_FALSE(r.error().plain_to_remote) << bad;
  }
}

}  // namespace
