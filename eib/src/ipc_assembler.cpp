// The assembler-channel records.
#include <utility>

#include "eib/ipc.hpp"
#include "ipc_fields.hpp"

namespace vesk_eib::ipc {

namespace {

using vesk_json::Absent;
using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;
using vesk_json::TaggedSpec;
using vesk_json::member;

// Both request kinds share this table. Its order is also the element order of the array form, so
// the members that may be left off stand last.
const Field kRequestFields[] = {
    {"provider", {}, Presence::Required, member<&AssemblerRequest::provider>},
    {"auth_uuid", {}, Presence::Required, member<&AssemblerRequest::auth_uuid>},
    {"requesting_tool", {}, Presence::Default, member<&AssemblerRequest::requesting_tool>},
    {"destination", {}, Presence::Default, member<&AssemblerRequest::destination>, Absent::Null},
};
// The position here is the numeric value of AssemblerRequest::Kind, since to_json and from_json
// cast between the two; kRequestNames must keep the same order. The three flags are closed,
// accept_array and credential_bearing, so unknown members are tolerated.
constexpr RecordSpec kRequestKinds[] = {
    {"struct variant AssemblerRequest::GetBearerToken", kRequestFields, false, true, true},
    {"struct variant AssemblerRequest::BearerTokenAvailabilityQuery", kRequestFields, false, true, true},
};
constexpr std::string_view kRequestNames[] = {"GetBearerToken", "BearerTokenAvailabilityQuery"};
constexpr TaggedSpec kRequest{"internally tagged enum AssemblerRequest", "kind", kRequestNames,
                              /*credential_bearing=*/true};

using Bearer = AssemblerResponse::BearerTokenResponse;
using Available = AssemblerResponse::Available;
using Unavailable = AssemblerResponse::Unavailable;
const Field kBearerFields[] = {
    {"access_token", {}, Presence::Required, member<&Bearer::access_token>},
    {"expires_at", {}, Presence::Required, member<&Bearer::expires_at>},
    {"scopes", {}, Presence::Required, member<&Bearer::scopes>},
    {"account_ref", {}, Presence::Default, member<&Bearer::account_ref>, Absent::Null},
};
const Field kAvailableFields[] = {{"expires_at", {}, Presence::Required, member<&Available::expires_at>}};
const Field kUnavailableFields[] = {{"reason", {}, Presence::Required, member<&Unavailable::reason>}};
constexpr RecordSpec kBearer{"struct variant AssemblerResponse::BearerTokenResponse", kBearerFields, false, true,
                             true};
constexpr RecordSpec kAvailable{"struct variant AssemblerResponse::Available", kAvailableFields, false, true, true};
constexpr RecordSpec kUnavailable{"struct variant AssemblerResponse::Unavailable", kUnavailableFields, false, true,
                                  true};
// This table, kResponseNames and the alternatives of the response's variant must agree in order,
// or a tag would be paired with another record's fields.
constexpr const RecordSpec* kResponseKinds[] = {&kBearer, &kAvailable, &kUnavailable};
constexpr std::string_view kResponseNames[] = {"BearerTokenResponse", "Available", "Unavailable"};
constexpr TaggedSpec kResponse{"internally tagged enum AssemblerResponse", "kind", kResponseNames,
                               /*credential_bearing=*/true};

// An upper bound of the written text, reserved up front so the writer never
// moves the access token into a larger buffer (escaping grows a byte to at
// most six characters).
std::size_t bound(const Bearer& b) {
  // The 128 covers the braces, tag, member names and number; each scope adds 3 for its quotes and
  // comma. A 40-byte token with scopes read and write and no account gives 128 + 240 + 27 + 33 =
  // 428.
  std::size_t n = 128 + 6 * b.access_token.size();
  for (const auto& s : b.scopes) n += 3 + 6 * s.size();
  if (b.account_ref) n += 6 * b.account_ref->size();
  return n;
}

}  // namespace

// Texts and numbers only: nothing here can fail to be written.
brelk::SecretBytes AssemblerRequest::to_json() const {
  vesk_json::Writer w;
  // The enum value picks both the tag's name and the field table.
  const auto index = static_cast<std::size_t>(kind);
  (void)vesk_json::write_tagged(w, kRequest, index, *this, kRequestKinds[index]);
  return take_secret(std::move(w));
}

// The tag is resolved first and its index stored as the kind, then the members are read into the
// same record. On failure the partly filled record is dropped and the reader's message returned.
std::expected<AssemblerRequest, brelk::Error> AssemblerRequest::from_json(std::string_view text) {
  AssemblerRequest out;
  auto done = read_body(text, [&out](Reader& r) {
    return vesk_json::read_tagged(r, kRequest, [&out](std::size_t index, Reader& sub) {
      out.kind = static_cast<Kind>(index);
      return vesk_json::read_record(sub, out, kRequestKinds[index]);
    });
  });
  if (!done) return std::unexpected(brelk::Error(std::move(done.error())));
  return out;
}

brelk::SecretBytes AssemblerResponse::to_json() const {
  // A reason can be of any length, so this alternative is fitted to one frame. The callback runs
  // twice, first with an empty text to measure the record, so it must build the record from its
  // argument and not from u->reason.
  if (const auto* u = std::get_if<Unavailable>(&value)) {
    return write_fitting_frame(u->reason, [](std::string_view reason) {
      vesk_json::Writer w;
      const decltype(value) cut{Unavailable{std::string(reason)}};
      (void)vesk_json::write_tagged_variant(w, kResponse, kResponseKinds, cut);
      return take_secret(std::move(w));
    });
  }
  vesk_json::Writer w;
  // The reservation has to precede the write, or the buffer could grow with the token already in
  // it.
  if (const auto* b = std::get_if<Bearer>(&value)) w.reserve(bound(*b));
  (void)vesk_json::write_tagged_variant(w, kResponse, kResponseKinds, value);
  return take_secret(std::move(w));
}

// The tag selects which alternative is built, and the result holds exactly that one.
std::expected<AssemblerResponse, brelk::Error> AssemblerResponse::from_json(std::string_view text) {
  auto v = vesk_json::read_tagged_text<decltype(AssemblerResponse::value)>(text, kResponse, kResponseKinds);
  if (!v) return std::unexpected(brelk::Error(v.error().message()));
  return AssemblerResponse{std::move(*v)};
}

}  // namespace vesk_eib::ipc
