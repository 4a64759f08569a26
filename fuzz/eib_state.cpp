// The identity broker's sealed state: the first byte picks the grant
// holding's JSON reader or the sealed-file opener (under a fixed key). What
// reads must write back and read again to the same bytes; what opens must
// seal and open again to the same holding.
#include "eib/at_rest.hpp"
#include "fuzz.hpp"

namespace eib_state_fuzz {

const bool kQuiet = brelk_fuzz::quiet();

vesk_eib::StateKey fixed_key() {
  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  return vesk_eib::StateKey(k);
}

std::optional<std::string> written(const vesk_eib::EibState& s) { return std::string(vesk_eib::write_state(s).view()); }

}  // namespace eib_state_fuzz

BRELK_FUZZ_ENTRY(eib_state)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  if (which % 2 == 0) {
    brelk_fuzz::second_trip([](std::string_view t) { return vesk_eib::read_state(t); }, written,
                            brelk_fuzz::text(rest));
    return 0;
  }
  const auto key = fixed_key();
  auto opened = vesk_eib::decrypt_state(rest, key);
  if (!opened) return 0;
  auto sealed = vesk_eib::encrypt_state(*opened, key);
  BRELK_FUZZ_CHECK(sealed.has_value());
  auto again = vesk_eib::decrypt_state(sealed->span(), key);
  BRELK_FUZZ_CHECK(again.has_value() && written(*again) == written(*opened));
  return 0;
}
