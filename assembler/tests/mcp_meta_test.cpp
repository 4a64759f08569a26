/*
 * Checks the JSON metadata that carries tokens and proofs in an MCP call, in both directions.
 * Builders are compared as exact text, which pins member order and the omission of absent values,
 * and readers are given well-formed and malformed input to show what they reject.
 */
#include "assembler/mcp_meta.hpp"

#include "common/codec.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vesk_assembler::mcp_meta;

// The write result is dereferenced unchecked, so this is only for values that can be written.
std::string text(const Value& v) { return *vesk_json::write_value(v); }

TEST(McpMeta, BuildersWriteMembersInOrderAndLeaveOutWhatIsAbsent) {
  // These two bytes encode to -_8, which uses both characters that set base64url apart from plain
  // base64 and shows that no padding is added.
  const Bytes token{0xfb, 0xff};
  EXPECT_EQ(text(write(build_tbac_meta(token, std::nullopt, std::nullopt))), R"({"token":"-_8"})");
  // A proof of any length is carried; an empty ciphertext gives an empty "ct".
  EXPECT_EQ(text(write(build_tbac_meta(token, Bytes(63, 1), Bytes{}))),
            R"({"token":"-_8","pop":")" + brelk::codec::base64url_encode(Bytes(63, 1)) + R"(","enc":{"ct":""}})");
  EXPECT_EQ(text(build_tools_call_params("q", Value::array({1}), token, std::nullopt, Bytes{1})),
            R"({"name":"q","arguments":[1],"_meta":{"vesk/tbac":{"token":"-_8","enc":{"ct":"AQ"}}}})");
  EXPECT_EQ(text(build_meta_brelk(token, std::string("bt"), std::nullopt, std::nullopt)), R"({"vesk_token":"-_8","oauth_bearer":"bt"})");
  ProofRecord proof{Bytes(64, 0), Bytes(16, 0), "POST", "https://h/x", std::nullopt};
  auto with_proof = build_meta_brelk(token, std::nullopt, std::string("acct"), proof);
  // The four members are those present without tool arguments, which are left out when unset.
  EXPECT_EQ(with_proof["pop"].size(), 4u);
  // The first 46 characters end just after the "pop" key, so this checks the order without
  // spelling out the proof.
  EXPECT_EQ(text(with_proof).substr(0, 46), R"({"vesk_token":"-_8","account_ref":"acct","pop")");
  proof.tool_arguments = "[1,2]";
  // The argument text is encoded byte for byte, so [1,2] becomes WzEsMl0.
  EXPECT_EQ(build_meta_brelk(token, std::nullopt, std::nullopt, proof)["pop"]["tool_arguments"], "WzEsMl0");
  EXPECT_EQ(text(build_brelk_client_info()["capabilities"]), R"({"experimental":{"brelk-vesk-v7-2-5":{}}})");
}

TEST(McpMeta, ReadersAreStrict) {
  // A record may be an object or a positional array. Objects may hold unknown members but no
  // duplicates, and names are case-sensitive; arrays need exactly three elements, with null
  // standing for an absent one.
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"token":"t"})", true},
      {R"({"token":"t","pop":null,"enc":{"ct":"c","iv":null},"other":1})", true},
      {R"(["t",null,["c",null,null]])", true},
      {R"({"pop":"p"})", false},
      {R"({"token":"t","token":"u"})", false},
      {R"({"token":"t","enc":{"ct":"a","ct":"b"}})", false},
      {R"({"token":"t","enc":{}})", false},
      {R"(["t",null])", false},
      {R"(["t",null,null,null])", false},
      {R"({"token":1})", false},
      {R"({"Token":"t"})", false},
      {R"("t")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tbac_meta_text(c.text).has_value(), c.reads) << c.text;
  auto m = read_tbac_meta(Value::parse(R"({"token":"t","enc":{"ct":"c"}})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->enc->ct, "c");
  auto bad = read_tbac_meta(Value::array({"t", nullptr}));
  ASSERT_FALSE(bad.has_value());
  // The envelope's array form is just as strict: two elements are refused, where the three in the
  // accepted case above are read.
  EXPECT_FALSE(read_envelope_text(R"(["c",null])").has_value());
}

}  // namespace
