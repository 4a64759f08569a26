// A decoder may only size its storage by what the body can actually hold: a
// length or count field is untrusted until the bytes behind it are there. The
// largest single allocation made while a short body is refused is measured
// with a counting operator new, so a reserve() driven by a forged count shows
// up even though the body is refused in the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "messages_test_util.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_largest{0};

void* counted(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// The largest single allocation `f` makes.
template <class F>
std::size_t largest_allocation(F&& f) {
  g_largest = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_largest;
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace decoder_allocation_test {

namespace {

using namespace msgtest;
namespace pj = vesk_ipc::messages::precompute_jit;
namespace at = vesk_ipc::messages::auth_tqs;

// Far below what a forged count could make a reader reserve (65,535 strings
// are 2,097,120 bytes), far above the error text and a few entries.
constexpr std::size_t kSmall = 1024;

TEST(DecoderAllocation, ForgedListCountsAreRefusedWithoutReserving) {
  struct Case {
    const char* name;
    ByteVec body;
    std::string error;
  };
  const std::vector<Case> cases = {
      // 17 zero bytes, then an allowed-actions count of 65,535 and nothing.
      {"PolicyUpdate allowed actions", cat({ByteVec(17, 0), hex("ff ff")}),
       "message too short: expected at least 21 bytes"},
      {"PolicyUpdate CIBA actions", cat({ByteVec(17, 0), be16(0), hex("01"), hex("ff ff")}),
       "message too short: expected at least 24 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::size_t largest = largest_allocation([&] {
      auto m = pj::PolicyUpdateMessage::decode(c.body);
      if (!m) error = m.error().message();
    });
    EXPECT_EQ(error, c.error);
    EXPECT_LT(largest, kSmall);
  }
}

TEST(DecoderAllocation, MintScopeCountAtTheCeilingReservesOnlyWhatTheBodyHolds) {
  // audience "a", agent "b", a TTL, then 1,024 scope entries announced and
  // none present.
  const ByteVec body = cat({be16(1), text("a"), be16(1), text("b"), be32(60), be16(1024)});
  std::string error;
  const std::size_t largest = largest_allocation([&] {
    auto m = at::MintTokenForAudience::decode(body);
    if (!m) error = m.error().message();
  });
  EXPECT_EQ(error, "message too short: expected at least 14 bytes");
  EXPECT_LT(largest, kSmall);
}

TEST(DecoderAllocation, AnHonestListStillDecodes) {
  pj::PolicyUpdateMessage m{1, true, 2, {"read", "write"}, true, {"pay"}, std::nullopt,
                            pj::IdpBindingRequirement::None};
  auto back = pj::PolicyUpdateMessage::decode(m.encode().body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->allowed_actions, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(back->ciba_actions, (std::vector<std::string>{"pay"}));
}

}  // namespace

}  // namespace decoder_allocation_test
