/*
 * Checks the supervisor messages through parse_supervisor_message, which takes a type byte and a
 * body and yields either a request or a response. Responses go through encode, parse and encode
 * again; requests are only parsed, from hand-written bodies. Integers are big-endian.
 */
#include "ipc/messages/supervisor.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "messages_test_util.hpp"

namespace messages_supervisor_test {

using namespace vesk_ipc::messages::supervisor;
using namespace msgtest;

TEST(SupervisorCodec, ResponsesRoundTrip) {
  // 123456789012 does not fit in 32 bits, so a narrowed field would show up in the round trip.
  const std::vector<SupervisorResponse> responses = {
      {StatusReport{0, 0}},           {StatusReport{123456789012, 7}}, {Acknowledged{}},
      {OperationalReply64{1, 2, 3}},  {OperationalReply65{1, 2, 3, 4}}, {OperationalReply66{}},
      {OperationalReply67{9}},        {OperationalReply68{10}},         {ErrorReply{"BeginAuth is obsolete"}},
  };
  for (const auto& r : responses) {
    const auto e = r.encode();
    auto parsed = parse_supervisor_message(e.type, e.body);
    ASSERT_TRUE(parsed) << int(e.type);
    // std::get throws if the parser took the type for a request.
    const auto& back = std::get<SupervisorResponse>(parsed->value);
    EXPECT_EQ(back.value.index(), r.value.index());
    // Comparing the re-encoded bytes checks the field values without needing equality on the
    // structs.
    EXPECT_EQ(vec(back.encode().body), vec(e.body)) << int(e.type);
  }
  EXPECT_EQ(vec(SupervisorResponse{StatusReport{1, 0}}.encode().body), cat({be64(1), be64(0)}));
  EXPECT_EQ(vec(SupervisorResponse{OperationalReply64{1, 2, 3}}.encode().body), cat({be32(1), be32(2), be32(3)}));
}

TEST(SupervisorCodec, ParserTable) {
  // Must exist before the first parse, since the check at the end covers every call in between.
  brelk::log::Capture capture;
  struct Case {
    std::uint8_t type;
    ByteVec body;
    std::string error;
    std::size_t request_index = 99;  // for requests: the variant index expected
  };
  const std::string short_ = "message too short: expected at least ";
  // An empty error text means the parse must succeed. Extra bytes are accepted, as in type 34 with
  // six bytes where four are enough. Rows for short responses sit one byte below the limit: 15 of
  // 16, 11 of 12, 3 of 4.
  const std::vector<Case> cases = {
      {32, fill(3, 1), "", 0},
      {34, hex("00 00 01"), short_ + "4 bytes"},
      {34, hex("00 00 01 00 ff ff"), "", 1},
      {36, {}, "", 2},
      {37, {}, "", 3},
      {48, hex("01 02"), "", 4},
      {49, {}, "", 5},
      {52, hex("c3 28"), "invalid payload: spiffe_id: invalid UTF-8"},
      {52, text("spiffe://example.org/a"), "", 8},
      {53, {}, "", 9},
      {33, fill(15), short_ + "16 bytes"},
      {65, fill(15), short_ + "16 bytes"},
      {64, fill(11), short_ + "12 bytes"},
      {67, fill(3), short_ + "4 bytes"},
      {68, fill(3), short_ + "4 bytes"},
      {38, {}, "unknown message type: 0x26"},
      {63, {}, "unknown message type: 0x3f"},
      {78, {}, "unknown message type: 0x4e"},
  };
  for (const auto& c : cases) {
    auto m = parse_supervisor_message(c.type, c.body);
    EXPECT_EQ(err(m), c.error) << int(c.type);
    // Rows left at 99 expect a refusal and have no variant to look at.
    if (m && c.request_index != 99) {
      EXPECT_EQ(std::get<SupervisorRequest>(m->value).value.index(), c.request_index) << int(c.type);
    }
  }
  auto shutdown = parse_supervisor_message(34, hex("00 00 01 00 ff ff"));
  // 00 00 01 00 is 256, and the trailing ff ff does not change it.
  EXPECT_EQ(std::get<Shutdown>(std::get<SupervisorRequest>(shutdown->value).value).grace_period_ms, 256u);
  // Unlike the spiffe_id of type 52, an error text that is not UTF-8 is not refused but replaced
  // by a fixed word.
  auto error_reply = parse_supervisor_message(79, hex("ff fe"));
  ASSERT_TRUE(error_reply);
  EXPECT_EQ(std::get<ErrorReply>(std::get<SupervisorResponse>(error_reply->value).value).message, "unsupported");
  EXPECT_TRUE(capture.events().empty());  // the parser logs nothing
}

}  // namespace messages_supervisor_test
