// Sealed registration records read back from a key directory: whatever the
// bytes, opening refuses or yields a blob; a record that opens was sealed
// for exactly this id and purpose, and its blob seals and opens again.
#include "fuzz.hpp"
#include "keystore/sealed_record.hpp"
#include "keystore_records.hpp"

namespace keystore_records_fuzz {

namespace sr = vesk_keystore::sealed_record;
namespace fx = brelk_fuzz::keystore_records;
using vesk_keystore::KeyPurpose;
using Kind = vesk_keystore::KeyStoreError::Kind;

}  // namespace keystore_records_fuzz

BRELK_FUZZ_ENTRY(keystore_records)(const std::uint8_t* data, std::size_t size) {
  const brelk_fuzz::Input in(data, size);
  auto opened = sr::open(in, fx::uak(), fx::kRecordId, KeyPurpose::SessionContext);
  if (!opened) {
    const Kind k = opened.error().kind;
    BRELK_FUZZ_CHECK(k == Kind::InvalidFormat || k == Kind::UnwrapFailed || k == Kind::PurposeMismatch);
    return 0;
  }
  BRELK_FUZZ_CHECK(in.size() == sr::kHeaderLen + opened->size() + sr::kTagLen);
  BRELK_FUZZ_CHECK(in[5] == static_cast<std::uint8_t>(KeyPurpose::SessionContext));
  // Bound to its id: the same bytes under another id do not open.
  BRELK_FUZZ_CHECK(!sr::open(in, fx::uak(), "agent-2-session-ctx", KeyPurpose::SessionContext));
  auto again = sr::seal(fx::uak().public_point(), fx::kRecordId, KeyPurpose::SessionContext, opened->span());
  BRELK_FUZZ_CHECK(again.has_value());
  auto reopened = sr::open(*again, fx::uak(), fx::kRecordId, KeyPurpose::SessionContext);
  BRELK_FUZZ_CHECK(reopened && *reopened == *opened);
  return 0;
}
