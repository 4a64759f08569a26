/*
 * Checks decode_admin_key_hex from both sides: encodings it must accept, and texts it must refuse
 * with one exact message. The messages tell the decoder's three checks apart, so a refusal for the
 * wrong reason fails the test as well. No state is shared between the tests, and no files are
 * touched.
 */
#include <string>

#include <gtest/gtest.h>

#include "class_manifest/admin_key.hpp"

namespace {

using vesk_class_manifest::AdminKeyError;
using vesk_class_manifest::decode_admin_key_hex;

// The encodings run from the base point itself up to 15 times it. Zero times the base is the
// identity, which decodes as a point but is refused as a key, so it stands among the refusals
// below. The second entry is in upper case and the others in lower case, which shows that both are
// read.
TEST(AdminKey, SmallMultiplesOfTheBaseDecode) {
  for (const char* hex : {"e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
                          "6A493210F7499CD17FECB510AE0CEA23A110E8D5B901F8ACADD3095C73A3B919",
                          "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
                          "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
                          "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
                          "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
                          "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
                          "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
                          "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
                          "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
                          "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
                          "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
                          "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
                          "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
                          "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e"}) {
    // EXPECT rather than ASSERT, so one encoding that fails does not hide the result of those
    // after it.
    auto p = decode_admin_key_hex(hex);
    EXPECT_TRUE(p) << hex;
  }
}

// The decoder checks hex first, then length, then the point, and the cases follow that order of
// precedence. 63 characters are an odd number and fail as hex, though their length is wrong too;
// 62 characters decode to 31 bytes and fail on length, with the byte count in the message.
TEST(AdminKey, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string not_a_point = "admin key is not a valid Ristretto255 point";
  // The "0x" text and the one with a leading space are 64 characters long, so only their
  // characters can refuse them. The 64 zeros pass the hex and length checks and decode to the
  // identity, which gets the same message as bytes that are no point. The remaining rows are 32
  // bytes of proper hex, so they reach the point decoder.
  const Case cases[] = {
      {std::string(62, 'a'), "admin key hex must be 64 hex chars (32 bytes), got 31"},
      {"", "admin key hex must be 64 hex chars (32 bytes), got 0"},
      {std::string(66, '0'), "admin key hex must be 64 hex chars (32 bytes), got 33"},
      {"e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76\n", "admin key is not valid hex"},
      {"0xf2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76", "admin key is not valid hex"},
      {std::string(63, 'a'), "admin key is not valid hex"},
      {" e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d7", "admin key is not valid hex"},
      // The identity decodes as a point, but every forgery verifies under it.
      {std::string(64, '0'), not_a_point},
      // Non-canonical field elements, negative field elements, s = -1.
      {"00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", not_a_point},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", not_a_point},
      {"f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", not_a_point},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", not_a_point},
      {"0100000000000000000000000000000000000000000000000000000000000000", not_a_point},
      {"01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", not_a_point},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", not_a_point},
      {"26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371", not_a_point},
      {"3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e", not_a_point},
      // The rest of RFC 9496 A.2 (negative field elements, non-square x^2,
      // negative xy).
      {"ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20", not_a_point},
      {"c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562", not_a_point},
      {"c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78", not_a_point},
      {"47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24", not_a_point},
      {"f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72", not_a_point},
      {"87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309", not_a_point},
      {"4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f", not_a_point},
      {"de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b", not_a_point},
      {"bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042", not_a_point},
      {"2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08", not_a_point},
      {"f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22", not_a_point},
      {"8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731", not_a_point},
      {"2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b", not_a_point},
      {"a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220", not_a_point},
      {"d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e", not_a_point},
      {"8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32", not_a_point},
      {"32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b", not_a_point},
      {"227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165", not_a_point},
      {"5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e", not_a_point},
      {"445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b", not_a_point},
  };
  for (const auto& c : cases) {
    auto p = decode_admin_key_hex(c.text);
    // ASSERT is needed here: error() may not be called on a result that holds a point.
    ASSERT_FALSE(p) << c.text;
    // The whole message is compared, since it names the check that refused the text, and for a
    // wrong length also the number of bytes.
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
}

}  // namespace
