// The supervisor's readers of bytes from outside, the first byte picking one:
//  0  a chat frame, its type byte then its payload, read as either leg
//     reads it: no type reads on both legs, a body that reads must read
//     again unchanged from our own compact form, which writes itself again
//     byte for byte, and a refusal names the record it refused;
//  1  the agent's SOCKS5 greeting and CONNECT request, fed step by step as
//     the egress broker reads its socket: one method reply at the most,
//     before the request; a request that reads must read again, unchanged,
//     from a client's encoding of it;
//  2  a signed resource-server allowlist (layout in supervisor_readers.hpp):
//     a document signed here must pass every signature check and fail them
//     once a byte of it changes; one that verifies keeps the promises the
//     load makes, and its entries reach the authenticator unchanged;
//  3  the authenticator's reader of the verified list the supervisor hands
//     it: what reads is written again by the supervisor's writer and reads
//     back unchanged;
//  4  an entry of the host's record of band uids: what reads is written
//     again by the record's writer, byte for byte, and reads back unchanged.
#include <optional>
#include <string>
#include <vector>

#include "auth/rs_allowlist.hpp"
#include "common/utf8.hpp"
#include "crypto/schnorr_sig.hpp"
#include "fuzz.hpp"
#include "json/writer.hpp"
#include "rs_allowlist_verify.hpp"
#include "socks_request.hpp"
#include "supervisor/chat.hpp"
#include "supervisor/host_uid_record.hpp"
#include "supervisor/rs_allowlist.hpp"
#include "supervisor_readers.hpp"

namespace supervisor_readers_fuzz {

const bool kQuiet = brelk_fuzz::quiet();

namespace chat = vesk_supervisor::chat;
namespace broker = vesk_supervisor::egress_broker;
namespace rs = vesk_supervisor::rs_allowlist;
namespace shared = brelk_fuzz::supervisor_readers;
using vesk_auth::agent_service::RsAllowlistEntry;

// ---- chat frames -------------------------------------------------------------

template <class Record>
std::optional<std::string> compact(const Record& r) {
  vesk_json::Writer w;
  chat::write_json(w, r);
  return std::move(w).take();
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The one text member of an agent record.
std::string member(const chat::ChatDelta& r) { return r.text; }
std::string member(const chat::ChatFinal& r) { return r.text; }
std::string member(const chat::ChatError& r) { return r.message; }

// A known type's bad body names its record; any other type is unknown.
void refused(const vesk_ipc::IpcError& e, std::uint8_t type, bool known, std::string_view record) {
  if (!known) {
    BRELK_FUZZ_CHECK(e.kind() == vesk_ipc::IpcError::Kind::UnknownMessageType && e.type_byte() == type);
    return;
  }
  BRELK_FUZZ_CHECK(e.kind() == vesk_ipc::IpcError::Kind::InvalidPayload);
  BRELK_FUZZ_CHECK(e.message().find(std::string(record) + " JSON: ") != std::string::npos);
}

void chat_frame(brelk_fuzz::Input in) {
  if (in.empty()) return;
  const std::uint8_t type = in[0];
  const std::string_view payload = brelk_fuzz::text(in.subspan(1));

  auto prompt = chat::parse_manager_to_agent(type, as_bytes(payload));
  auto answer = chat::parse_agent_to_manager(type, as_bytes(payload));
  BRELK_FUZZ_CHECK(!(prompt && answer));

  if (prompt) {
    BRELK_FUZZ_CHECK(type == chat::kPromptType);
    auto read = [](std::string_view b) { return chat::parse_manager_to_agent(chat::kPromptType, as_bytes(b)); };
    auto again = read(*compact(*prompt));
    BRELK_FUZZ_CHECK(again && again->text == prompt->text);
    brelk_fuzz::second_trip(read, [](const chat::ChatPrompt& p) { return compact(p); }, payload);
  } else {
    refused(prompt.error(), type, type == chat::kPromptType, "ChatPrompt");
  }

  const bool agent_type = type >= chat::kDeltaType && type <= chat::kErrorType;
  if (answer) {
    // The alternative follows the type: delta, final, error.
    BRELK_FUZZ_CHECK(agent_type && answer->index() == static_cast<std::size_t>(type - chat::kDeltaType));
    auto read = [type](std::string_view b) { return chat::parse_agent_to_manager(type, as_bytes(b)); };
    auto write = [](const chat::AgentToManagerMessage& m) {
      return std::visit([](const auto& r) { return compact(r); }, m);
    };
    auto text_of = [](const chat::AgentToManagerMessage& m) {
      return std::visit([](const auto& r) { return member(r); }, m);
    };
    auto again = read(*write(*answer));
    BRELK_FUZZ_CHECK(again && again->index() == answer->index() && text_of(*again) == text_of(*answer));
    brelk_fuzz::second_trip(read, write, payload);
  } else {
    static constexpr std::string_view kNames[] = {"ChatDelta", "ChatFinal", "ChatError"};
    refused(answer.error(), type, agent_type, agent_type ? kNames[type - chat::kDeltaType] : "");
  }
}

// ---- the SOCKS request -----------------------------------------------------------

struct Fed {
  std::optional<broker::HandshakeOutcome> outcome;  // none: the bytes ran out first
  std::vector<std::array<std::uint8_t, 2>> replies;
};

// As the broker reads: exactly the step's bytes, the method reply sent
// before the next step.
Fed feed_steps(brelk_fuzz::Input in) {
  broker::SocksRequestReader reader;
  Fed fed;
  std::size_t at = 0;
  while (!reader.outcome()) {
    const std::size_t n = reader.wanted();
    BRELK_FUZZ_CHECK(n <= broker::SocksRequestReader::kLongestStep);
    if (in.size() - at < n) return fed;
    reader.feed(in.subspan(at, n));
    at += n;
    if (auto reply = reader.take_method_reply()) fed.replies.push_back(*reply);
    BRELK_FUZZ_CHECK(!reader.take_method_reply());
  }
  fed.outcome = reader.outcome();
  // Nothing moves it once it is decided.
  reader.feed(in.subspan(at));
  BRELK_FUZZ_CHECK(reader.outcome()->index() == fed.outcome->index() && !reader.take_method_reply());
  return fed;
}

bool same(const broker::ConnectRequest& a, const broker::ConnectRequest& b) {
  return a.host == b.host && a.port == b.port && a.atyp == b.atyp && a.literal == b.literal;
}

void socks_request(brelk_fuzz::Input in) {
  const Fed fed = feed_steps(in);
  BRELK_FUZZ_CHECK(fed.replies.size() <= 1);
  for (const auto& r : fed.replies) BRELK_FUZZ_CHECK(r[0] == 0x05 && (r[1] == 0x00 || r[1] == 0xFF));
  if (!fed.outcome) return;
  const bool accepted_method = fed.replies.size() == 1 && fed.replies[0][1] == 0x00;
  if (fed.replies.size() == 1 && !accepted_method)
    BRELK_FUZZ_CHECK(std::holds_alternative<broker::SilentEnd>(*fed.outcome));

  if (const auto* refusal = std::get_if<broker::ProtocolRefusal>(&*fed.outcome)) {
    BRELK_FUZZ_CHECK(accepted_method && !refusal->reason.empty());
    BRELK_FUZZ_CHECK(refusal->reply == broker::kRepCmdNotSupported || refusal->reply == broker::kRepAtypNotSupported);
    return;
  }
  const auto* req = std::get_if<broker::ConnectRequest>(&*fed.outcome);
  if (!req) return;
  BRELK_FUZZ_CHECK(accepted_method);
  std::vector<std::uint8_t> address;
  switch (req->atyp) {
    case 0x01:
      BRELK_FUZZ_CHECK(req->literal && req->literal->is_v4());
      for (auto b : req->literal->to_v4().to_bytes()) address.push_back(b);
      break;
    case 0x04:
      BRELK_FUZZ_CHECK(req->literal && req->literal->is_v6());
      for (auto b : req->literal->to_v6().to_bytes()) address.push_back(b);
      break;
    case 0x03:
      // Each of at most 255 bytes becomes at most a three-byte replacement.
      BRELK_FUZZ_CHECK(!req->literal && brelk::is_valid_utf8(req->host) && req->host.size() <= 3 * 255);
      if (req->host.size() > 255) return;
      address.assign(req->host.begin(), req->host.end());
      break;
    default:
      BRELK_FUZZ_CHECK(false);
  }
  if (req->literal) BRELK_FUZZ_CHECK(req->host == req->literal->to_string());

  auto encoded = shared::socks_greeting({0x00});
  const auto request = shared::socks_request(0x01, req->atyp, address, req->port);
  encoded.insert(encoded.end(), request.begin(), request.end());
  const Fed again = feed_steps(encoded);
  BRELK_FUZZ_CHECK(again.outcome);
  const auto* reread = std::get_if<broker::ConnectRequest>(&*again.outcome);
  BRELK_FUZZ_CHECK(reread && same(*reread, *req));
}

// ---- the signed allowlist and the list the authenticator reads ---------------------

const rs::RsAllowlistArtifact& artifact() {
  static const rs::RsAllowlistArtifact a =
      *rs::RsAllowlistArtifact::derive("/manifests", shared::kOrg, shared::kClass);
  return a;
}

// As the authenticator holds them: an empty trust anchor is none.
std::vector<RsAllowlistEntry> as_authenticator_holds(const std::vector<rs::RsAllowlistDocEntry>& entries) {
  std::vector<RsAllowlistEntry> out;
  for (const auto& e : entries) {
    RsAllowlistEntry a;
    a.canonical_service_id = e.canonical_service_id;
    a.aud_hash = e.aud_hash;
    if (!e.tls_trust_anchor.empty()) a.tls_trust_anchor = e.tls_trust_anchor;
    a.endpoint_urls = e.endpoint_urls;
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> handed_over(const std::vector<RsAllowlistEntry>& entries) {
  rs::VerifiedRsAllowlist list;
  for (const auto& e : entries)
    list.entries.push_back({e.canonical_service_id, e.endpoint_urls, e.aud_hash, e.tls_trust_anchor.value_or("")});
  return rs::env_value(rs::Signed{std::move(list)});
}

std::expected<std::vector<RsAllowlistEntry>, brelk::Error> authenticator_reads(std::string_view text) {
  return vesk_auth::agent_service::effective_rs_allowlist({}, std::string(text));
}

bool is_signature_refusal(rs::RsAllowlistLoadError::Kind k) {
  using Kind = rs::RsAllowlistLoadError::Kind;
  return k == Kind::SignatureLength || k == Kind::SignatureMalformed || k == Kind::SignatureInvalid;
}

void signed_allowlist(brelk_fuzz::Input in) {
  if (in.size() < 10) return;
  const std::uint8_t mode = in[0];
  std::uint64_t now_ms = 0;
  for (std::size_t i = 1; i <= 8; ++i) now_ms = (now_ms << 8) | in[i];
  const std::size_t sig_len = std::min<std::size_t>(in[9], in.size() - 10);
  auto given = in.subspan(10, sig_len);
  const std::string document(brelk_fuzz::text(in.subspan(10 + sig_len)));

  namespace sig = vesk_crypto::schnorr_sig;
  const bool sign_here = (mode & shared::kSignHere) != 0;
  std::array<std::uint8_t, 64> own{};
  if (sign_here) own = sig::schnorr_sign(shared::admin(), as_bytes(document), sig::kRsAllowlistContext).to_bytes();
  const std::span<const std::uint8_t> signature = sign_here ? std::span<const std::uint8_t>(own) : given;

  const auto& key = shared::admin().public_point();
  auto verified = rs::verify_rs_allowlist_bytes(artifact(), document, signature, key, shared::kOrg, shared::kClass, now_ms);
  if (!verified) {
    const auto& e = verified.error();
    BRELK_FUZZ_CHECK(e.message().starts_with("RS allowlist "));
    if (sign_here) BRELK_FUZZ_CHECK(!is_signature_refusal(e.kind()));
    return;
  }
  const auto& v = *verified;
  BRELK_FUZZ_CHECK(v.org_id == shared::kOrg && v.agent_class == shared::kClass);
  BRELK_FUZZ_CHECK(v.entries.size() <= rs::kMaxEntries);
  BRELK_FUZZ_CHECK(v.version <= rs::kMaxRepresentable && v.issued_at <= rs::kMaxRepresentable);
  if (v.max_age_ms)
    BRELK_FUZZ_CHECK(v.issued_at <= now_ms && (now_ms - v.issued_at) <= *v.max_age_ms);

  // The signature covers every byte as given.
  std::string changed = document;
  changed.back() = static_cast<char>(changed.back() ^ 0x01);
  auto refused = rs::verify_rs_allowlist_bytes(artifact(), changed, signature, key, shared::kOrg, shared::kClass, now_ms);
  BRELK_FUZZ_CHECK(!refused && refused.error().kind() == rs::RsAllowlistLoadError::Kind::SignatureInvalid);

  const auto value = rs::env_value(rs::Signed{v});
  BRELK_FUZZ_CHECK(value.has_value());
  auto read = authenticator_reads(*value);
  BRELK_FUZZ_CHECK(read && *read == as_authenticator_holds(v.entries));
}

void verified_list(std::string_view text) {
  auto read = authenticator_reads(text);
  if (!read) {
    BRELK_FUZZ_CHECK(read.error().message().starts_with("VESK_RS_ALLOWLIST_VERIFIED: "));
    return;
  }
  auto again = authenticator_reads(*handed_over(*read));
  BRELK_FUZZ_CHECK(again && *again == *read);
  brelk_fuzz::second_trip(authenticator_reads, handed_over, text);
}

}  // namespace supervisor_readers_fuzz

// ---- the host's record of band uids -------------------------------------------

void uid_record(std::string_view text) {
  namespace band = vesk_supervisor::uid_band;
  auto holding = band::read_holding(text);
  if (!holding) return;
  auto written = band::write_holding(*holding);
  BRELK_FUZZ_CHECK(written.has_value());  // a place that read is UTF-8
  auto again = band::read_holding(*written);
  BRELK_FUZZ_CHECK(again && *again == *holding);
  BRELK_FUZZ_CHECK(band::write_holding(*again).value() == *written);
}

BRELK_FUZZ_ENTRY(supervisor_readers)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  switch (which % shared::kSelectors) {
    case shared::kChat: chat_frame(rest); break;
    case shared::kSocks: socks_request(rest); break;
    case shared::kSignedAllowlist: signed_allowlist(rest); break;
    case shared::kVerifiedList: verified_list(brelk_fuzz::text(rest)); break;
    default: uid_record(brelk_fuzz::text(rest)); break;
  }
  return 0;
}
