/*
 * Pins the relay's byte layout and its decode errors. A request is a path and a bearer, each
 * behind a big-endian 16-bit length, and then the body, which runs to the end without a length of
 * its own. A reply is a 16-bit status followed by its body. Decoding works through the fields in
 * order, so the first bad one decides the error.
 */
#include "ipc/messages/relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace messages_relay_test {

using namespace vesk_ipc::messages::relay;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RelayCodec, RequestsRoundTripAndLayoutIsFixed) {
  // Holds 0xff, which is never valid UTF-8: the body, unlike the path and bearer, is carried as
  // raw bytes.
  const Bytes body{0, 0xff, '{', '}'};
  EXPECT_EQ(encode_request("/p", std::nullopt, body), (Bytes{0, 2, '/', 'p', 0, 0, 0, 0xff, '{', '}'}));
  EXPECT_EQ(encode_request("/p", "", {}), (Bytes{0, 2, '/', 'p', 0, 0}));
  EXPECT_EQ(encode_request("/p", "tk", {}), (Bytes{0, 2, '/', 'p', 0, 2, 't', 'k'}));

  auto with = decode_request(encode_request("/proxy", "b\xC3\xA9", body));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->path, "/proxy");
  EXPECT_EQ(with->bearer, "b\xC3\xA9");
  EXPECT_EQ(with->body, body);
  // A bearer of length 0 is none; an empty path and an empty body are fields
  // like any other.
  auto bare = decode_request(Bytes{0, 0, 0, 0});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "");
  EXPECT_FALSE(bare->bearer.has_value());
  EXPECT_TRUE(bare->body.empty());

  // 418 is 0x01a2, so the high byte 01 comes first.
  EXPECT_EQ(encode_reply(418, bytes("tea")), (Bytes{0x01, 0xa2, 't', 'e', 'a'}));
  EXPECT_EQ(encode_reply(kStatusBudgetSpent), (Bytes{0, 1}));
}

TEST(RelayCodec, MalformedRequestsNameTheFirstBadField) {
  // A length that promises more than is there counts as Truncated, as with ff ff, which claims
  // 65535 path bytes and has one. 0x80 is a continuation byte without a lead, and C3 28 a lead
  // byte without its continuation.
  const std::pair<Bytes, RequestDecodeError> rows[] = {
      {{}, RequestDecodeError::Truncated},
      {{0}, RequestDecodeError::Truncated},
      {{0, 3, '/', 'p'}, RequestDecodeError::Truncated},
      {{0, 2, '/', 'p'}, RequestDecodeError::Truncated},
      {{0, 2, '/', 'p', 0}, RequestDecodeError::Truncated},
      {{0, 2, '/', 'p', 0, 2, 't'}, RequestDecodeError::Truncated},
      {{0, 1, 0x80, 0, 0}, RequestDecodeError::PathNotUtf8},
      // The path is judged before the bearer field is read.
      {{0, 1, 0xC3}, RequestDecodeError::PathNotUtf8},
      {{0, 1, '/', 0, 2, 0xC3, 0x28}, RequestDecodeError::BearerNotUtf8},
      {{0xff, 0xff, '/'}, RequestDecodeError::Truncated},
  };
  for (const auto& [payload, error] : rows) {
    auto r = decode_request(payload);
    ASSERT_FALSE(r.has_value()) << payload.size();
    EXPECT_EQ(r.error(), error) << payload.size();
  }
}

}  // namespace messages_relay_test
