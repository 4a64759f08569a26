#include <string>

#include <gtest/gtest.h>

#include "class_manifest/admin_key.hpp"

namespace {

using vesk_class_manifest::AdminKeyError;
using vesk_class_manifest::decode_admin_key_hex;

TEST(AdminKey, SmallMultiplesOfTheBaseDecode) {
  for (const char* hex : {"e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
                          "6A493210F7499CD17FECB510AE0CEA23A110E8D5B901F8ACADD3095C73A3B919",
                          "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
                          "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e"}) {
    auto p = decode_admin_key_hex(hex);
    EXPECT_TRUE(p) << hex;
  }
}

TEST(AdminKey, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string not_a_point = "admin key is not a valid Ristretto255 point";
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
  };
  for (const auto& c : cases) {
    auto p = decode_admin_key_hex(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
}

}  // namespace
