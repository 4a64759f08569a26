// Writes the fuzz targets' seeds from this project's own encoders, writers,
// renderers and test minter, so the seeds follow the formats as they change:
//   fuzz_seeds <dir>   writes <dir>/<target>/<name> for every target
// CTest runs it as the fixture of the replay tests; `make fuzz` runs it
// before fuzzing.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "assembler/mcp_meta.hpp"
#include "class_manifest/loader.hpp"
#include "common/codec.hpp"
#include "common/uuid.hpp"
#include "core/idp_binding.hpp"
#include "core/response.hpp"
#include "crypto_core/aead.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto/zkp.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "eib/at_rest.hpp"
#include "eib/ipc.hpp"
#include "ipc/network/register_agent.hpp"
#include "fuzz.hpp"
#include "ipc/framing.hpp"
#include "ipc/handshake.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ipc/messages/relay.hpp"
#include "ipc/messages/supervisor.hpp"
#include "ipc/messages/tool_call.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "jwt/minted.hpp"
#include "keystore/sealed_record.hpp"
#include "keystore_records.hpp"
#include "manager/daemon/daemon.hpp"
#include "manager/mgr/keystore.hpp"
#include "manager/mgr/state.hpp"
#include "ipc/messages/v070.hpp"
#include "mcp/jsonrpc.hpp"
#include "policy_caa/bundle.hpp"
#include "policy_caa/bundle_build.hpp"
#include "proc_texts.hpp"
#include "supervisor/chat.hpp"
#include "supervisor/rs_allowlist.hpp"
#include "supervisor/host_uid_record.hpp"
#include "supervisor_readers.hpp"
#include "unseal_orch/idp_client.hpp"
#include "unseal_orch/paths.hpp"
#include "url/url.hpp"
#include "wire/token.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// main sets this root before it calls the first writer; put() places every seed in a directory
// below it.
fs::path g_root;
// Counts the files written so far. It also serves as a name suffix in url() and http_proxy(), so
// it has to grow with every file, or two seeds there would share one name.
int g_written = 0;

// The target's directory is made on first use, and creating one that exists already is no error.
// The stream is a temporary, so the file is flushed and closed at the end of its statement. A name
// used twice for one target replaces the earlier file, while g_written counts both.
void put(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
  ++g_written;
}
// Takes the length from the view, so a NUL inside the text reaches the file. Strings land in this
// overload and byte vectors in the one above, since neither converts to the other's parameter.
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// A selector byte, then the payload.
void put_selected(const std::string& target, const std::string& name, std::uint8_t selector,
                  std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The braces make a vector of one byte holding the selector; parentheses would make that many
  // zero bytes. The parts follow with no lengths or separators between them, so their order and
  // sizes must be what the target cuts its input by.
  Bytes out{selector};
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  put(target, name, out);
}
// Borrows the text without copying it. A call such as bytes("+" + std::to_string(n)) is sound as
// an argument, because the temporary lives until the whole call ends, but the span must not be
// kept in a variable beyond that. A plain literal converts to a view that stops at its first NUL.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each seed here is the selector of a message set, the message's type byte, then its body: set 0
// takes the auth_tqs messages, 1 and 2 the precompute_jit ones, 10 the relay requests. An optional
// encoding that comes back empty writes no seed.
void ipc_messages() {
  namespace at = vesk_ipc::messages::auth_tqs;
  namespace pj = vesk_ipc::messages::precompute_jit;
  // The type is copied into a local so that a one-byte span can point at it; the local outlives
  // the call that reads the span.
  auto put_msg = [](const char* name, std::uint8_t set, const vesk_ipc::messages::Encoded& e) {
    const std::uint8_t type = e.type;
    put_selected("ipc_messages", name, set, {std::span(&type, 1), e.body.span()});
  };
  pj::PolicyUpdateMessage policy{1, true, 2, {"read", "write"}, true, {"pay"}, std::nullopt,
                                 pj::IdpBindingRequirement::Oidc};
  put_msg("policy_update", 1, policy.encode());
  put_msg("partial_token", 1, pj::PartialTokenPushMessage{}.encode());
  // The session handover with and without its trailing session-id text.
  for (const bool with_text : {true, false}) {
    // Both rounds fill the same members and differ only in session_id_text, so the two seeds show
    // the reader the same message with its optional tail and without it.
    pj::SessionInitMessage init;
    init.session_id = 77;
    init.policy_epoch = 2;
    init.sek_public_bytes.fill(0x11);
    init.audience.assign({'r', 's'});
    init.client_id.assign({'c', '1'});
    if (with_text) init.session_id_text = "session-77";
    if (auto e = init.encode()) put_msg(with_text ? "session_init" : "session_init_no_text", 1, *e);
  }
  put_msg("kpriv_update", 1, pj::KPrivUpdateMessage{}.encode());
  put_msg("drain", 1, pj::DrainPoolMessage{7}.encode());
  // The acknowledgement is the one message filed under set 2 here, while the drain request before
  // it belongs to set 1.
  put_msg("drained", 2, pj::DrainAcknowledgedMessage{1, 3}.encode());
  at::MintTokenForAudience mint{"https://rs.example", "agent-1", 60, {"read", "write"}, std::nullopt,
                                at::IdpBindingRequirement::None, std::nullopt};
  // This encode() gives the body alone, unlike the Encoded pair put_msg takes, so the type byte is
  // put in front by hand. The same holds for the session context below.
  if (auto body = mint.encode()) {
    const std::uint8_t type = at::type::kMintTokenForAudience;
    put_selected("ipc_messages", "mint", 0, {std::span(&type, 1), body->span()});
  }
  at::SetSessionContext ctx;
  ctx.session_id = "session-1";
  if (auto body = ctx.encode()) {
    const std::uint8_t type = at::type::kSetSessionContext;
    put_selected("ipc_messages", "session_context", 0, {std::span(&type, 1), body->span()});
  }
  // Relay requests with and without a bearer, and one with an empty body.
  namespace rl = vesk_ipc::messages::relay;
  const std::uint8_t relay_type = rl::type::kRequest;
  put_selected("ipc_messages", "relay_bearer", 10,
               {std::span(&relay_type, 1), rl::encode_request("/v1/register", "tok", bytes(R"({"a":1})"))});
  put_selected("ipc_messages", "relay_plain", 10,
               {std::span(&relay_type, 1), rl::encode_request("/v1/renew", std::nullopt, {})});
}

void ipc_frames() {
  const std::string_view payload = "hello";
  if (auto f = vesk_ipc::framing::encode_frame(7, bytes(payload))) {
    // The same frame twice, back to back, so the input goes on after the first frame ends and a
    // reader has to find where the second begins.
    Bytes two(f->span().begin(), f->span().end());
    two.insert(two.end(), f->span().begin(), f->span().end());
    put_selected("ipc_frames", "typed", 0, {two});
  }
  // The frame kinds are told apart by the selector: 0 for typed frames, 1 for a JSON frame, 2 for
  // the handshake record, which is passed as encoded with no frame around it.
  if (auto f = vesk_ipc::framing::encode_json_frame(R"({"type":"ping"})")) put_selected("ipc_frames", "json", 1, {f->span()});
  const auto hello = vesk_ipc::handshake::IpcHandshake::local(vesk_ipc::handshake::IpcRole::Supervisor).encode();
  put_selected("ipc_frames", "hello", 2, {hello});
}

// Frames as the writers make them, sent in pieces of 1, 3 and 200 bytes.
void ipc_frame_io() {
  // Three frames with payloads of 5, 0 and 16 bytes in one stream. The empty payload in the middle
  // makes a frame that is followed at once by the next one.
  Bytes stream;
  for (std::string_view payload : {std::string_view("hello"), std::string_view(), std::string_view("a longer payload")})
    if (auto f = vesk_ipc::framing::encode_frame(7, bytes(payload))) stream.insert(stream.end(), f->span().begin(), f->span().end());
  Bytes json;
  if (auto f = vesk_ipc::framing::encode_json_frame(R"({"type":"ping"})")) json.assign(f->span().begin(), f->span().end());
  // The first byte counts the piece sizes after it, and each of those is stored as the size less
  // one: 0, 2 and 199 stand for pieces of 1, 3 and 200 bytes. That way one byte reaches 256 and no
  // piece can be empty.
  const Bytes plan{3, 0, 2, 199};
  // Modes 0, 2 and 3 read the same typed stream under the same plan; mode 1 is left for the JSON
  // frame below.
  for (std::uint8_t mode : {0, 2, 3}) put_selected("ipc_frame_io", "typed_" + std::to_string(mode), mode, {plan, stream});
  put_selected("ipc_frame_io", "json", 1, {plan, json});
}

// The shared text readers, each behind its selector, fed what the writers
// of those texts produce.
void common_texts() {
  // Chosen so that the two base64 alphabets differ on it: 00 01 7f splits into the six-bit values
  // 0, 0, 5, 63, which is AAF/ in the standard alphabet and AAF_ in the URL one. The text also
  // ends in an incomplete group, since seven bytes are not a multiple of three.
  const Bytes raw{0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, 0x42};
  put_selected("common_texts", "hex", 0, {bytes(brelk::codec::hex_encode(raw))});
  put_selected("common_texts", "base64url", 1, {bytes(brelk::codec::base64url_encode(raw))});
  put_selected("common_texts", "base64", 1, {bytes(brelk::codec::base64_encode(raw))});
  // The largest value with a leading plus sign, +4294967295. One more would not fit in 32 bits.
  put_selected("common_texts", "u32", 2, {bytes("+" + std::to_string(std::numeric_limits<std::uint32_t>::max()))});
  put_selected("common_texts", "u64", 3, {bytes(std::to_string(std::numeric_limits<std::uint64_t>::max()))});
  // The signed types are seeded with their minimum, -2147483648 here, because its magnitude is one
  // more than the maximum; a parser that reads the digits first and negates afterwards overflows
  // on it.
  put_selected("common_texts", "i32", 4, {bytes(std::to_string(std::numeric_limits<std::int32_t>::min()))});
  put_selected("common_texts", "i64", 5, {bytes(std::to_string(std::numeric_limits<std::int64_t>::min()))});
  brelk::Uuid id;
  // Sixteen different bytes, so a swapped or dropped one changes the text. The first is 3, the
  // next 20, and the last is 15 * 17 + 3 = 258, which the cast wraps to 2.
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17 + 3);
  const std::string text = id.to_string();
  put_selected("common_texts", "uuid", 6, {bytes(text)});
  put_selected("common_texts", "uuid_braced", 6, {bytes("{" + text + "}")});
  put_selected("common_texts", "uuid_urn", 6, {bytes("urn:uuid:" + text)});
  // One list with blanks around entries, a no-break space (c2 a0), a tab standing alone between
  // commas, an empty entry and an entry ending in a control byte.
  put_selected("common_texts", "settings", 7, {bytes(" 1, 22 ,\xc2\xa0true\t,,x\x01")});
  put_selected("common_texts", "log_filter", 8, {bytes("info, brelk::ipc=debug,vesk_http=off")});
}

// URLs of each kind the client meets, with and without plain http allowed.
void url() {
  // Some literals are broken in two after a hex escape because the next letter is itself a hex
  // digit: "\x9c" followed directly by "cher" would read the c as part of the escape. Keep the
  // break when editing these names.
  for (std::string_view u : {"https://idp.example.com:8443/jwks?key=1#f", "http://127.0.0.1:9000/token",
                             "http://[::1]/x", "https://user:pw@idp.example.com/", "HTTPS://IDP.example.COM",
                             // International names: Unicode, escaped, full width, "xn--", and refused ones.
                             "https://B\xc3\x9c" "cher.example/api", "https://b%C3%BCcher.example:8443/",
                             "http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c"
                             "\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:9/",
                             "https://xn--bcher-kva.XN--ZCA.example/", "https://xn--a.example/",
                             "https://\xd7\x90" "a.example/", "https://a\xe2\x80\x8d" "b\xe3\x80\x82" "example/"}) {
    // The name is built before put() runs, so the two calls for one URL see different values of
    // g_written, n and n + 1, and do not overwrite each other.
    put_selected("url", std::string("url_") + std::to_string(g_written), 1, {bytes(u)});
    put_selected("url", std::string("url_") + std::to_string(g_written), 0, {bytes(u)});
  }
  // Bare IP literals as the URL library writes an address (brackets off).
  vesk_url::Host v4;
  v4.kind = vesk_url::HostKind::Ipv4;
  v4.ipv4 = 0x7F000001;
  vesk_url::Host v6;
  v6.kind = vesk_url::HostKind::Ipv6;
  // Five zero groups, 0xFFFF, then 0xC000 and 0x0201, which is the IPv4-mapped address of
  // 192.0.2.1. The zeros can be shortened to "::" in the text, while the address below has eight
  // groups that are not zero and nothing to shorten.
  v6.ipv6 = {0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0201};
  vesk_url::Host v6_full;
  v6_full.kind = vesk_url::HostKind::Ipv6;
  v6_full.ipv6 = {0x2001, 0xDB8, 1, 2, 3, 4, 5, 6};
  for (const auto& h : {v4, v6, v6_full}) {
    std::string text = h.serialize();
    // Drops the first and last character: "[::1]" has five, so the three from index 1 remain,
    // "::1". The IPv4 text has no bracket and passes unchanged.
    if (text.starts_with('[')) text = text.substr(1, text.size() - 2);
    put_selected("url", "ip_literal_" + std::to_string(g_written), 0, {bytes(text)});
  }
}

// Responses as Beast's serializer writes them: a JSON body, a chunked one, a
// redirect, and a body past the target's cap.
void http_response() {
  namespace bhttp = boost::beast::http;
  // Takes the response by value, so the length field that prepare_payload sets goes into a copy.
  // The caller's object stays as it was, which is why json is prepared again further down.
  auto put_response = [](const std::string& name, bhttp::response<bhttp::string_body> r) {
    r.prepare_payload();
    std::ostringstream out;
    out << r;
    put("http_response", name, out.str());
  };
  bhttp::response<bhttp::string_body> json{bhttp::status::ok, 11};
  json.set(bhttp::field::content_type, "application/json");
  json.body() = R"({"keys":[]})";
  put_response("json", json);
  bhttp::response<bhttp::string_body> chunked{bhttp::status::ok, 11};
  chunked.chunked(true);
  chunked.body() = "chunked body";
  put_response("chunked", chunked);
  bhttp::response<bhttp::string_body> moved{bhttp::status::found, 11};
  moved.set(bhttp::field::location, "/elsewhere?x=1");
  put_response("redirect", moved);
  bhttp::response<bhttp::string_body> big{bhttp::status::ok, 11};
  big.body() = std::string(600, 'x');
  put_response("big", big);

  // Beast's chunk encoder: chunk extensions, trailer fields, and interim
  // answers before the real one; each also past what the client accepts
  // (a run of interim answers, an extension of 64 KiB, a trailer of 75 kB).
  auto text = [](const auto& buffers) { return boost::beast::buffers_to_string(buffers); };
  // Writes only the base part of the message, the start line and the fields with the blank line
  // that ends them. The body can then be put together by hand from chunks.
  auto header = [](auto&& message) {
    std::ostringstream out;
    out << message.base();
    return out.str();
  };
  bhttp::response<bhttp::empty_body> chunked_head{bhttp::status::ok, 11};
  chunked_head.chunked(true);
  chunked_head.set(bhttp::field::trailer, "Digest");
  const std::string head = header(chunked_head);
  auto chunk = [&](std::string_view data, const bhttp::chunk_extensions& ext) {
    return text(bhttp::make_chunk(boost::asio::buffer(data.data(), data.size()), ext));
  };
  // One extension is a bare name, the other has a value with blanks in it, which the encoder must
  // write in quotes.
  bhttp::chunk_extensions ext;
  ext.insert("a");
  ext.insert("name", "a quoted value");
  bhttp::chunk_extensions long_ext;
  long_ext.insert("x", std::string(64 * 1024, 'e'));
  bhttp::fields trailer;
  trailer.set("Digest", "sha-256=abc");
  // The values are spread over several fields for that limit: the loop below runs from a to e,
  // five fields of 15000 bytes each.
  bhttp::fields long_trailer;  // a field value holds at most 64 KiB in Beast
  for (char c = 'a'; c < 'f'; ++c) long_trailer.set(std::string("X-Long-") + c, std::string(15000, c));
  // The chunks "chunk" and "ed" join to one body, "chunked", and only the first carries
  // extensions. make_chunk_last writes the zero-size chunk, without which the body would have no
  // end; given fields, it writes them as the trailer after that chunk.
  put("http_response", "chunk_extensions", head + chunk("chunk", ext) + chunk("ed", {}) + text(bhttp::make_chunk_last()));
  put("http_response", "trailer", head + chunk("body", {}) + text(bhttp::make_chunk_last(trailer)));
  put("http_response", "long_chunk_extension", head + chunk("x", long_ext) + text(bhttp::make_chunk_last()));
  put("http_response", "long_trailer", head + chunk("x", {}) + text(bhttp::make_chunk_last(long_trailer)));
  bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
  bhttp::response<bhttp::empty_body> hints;
  hints.result(103);
  hints.reason("Early Hints");
  hints.set(bhttp::field::link, "</s.css>; rel=preload");
  std::ostringstream final_answer;
  // put_response prepared only its own copy, so json still lacks its Content-Length at this point
  // and needs it before it is written out as the final answer.
  json.prepare_payload();
  final_answer << json;
  put("http_response", "interim", header(proceed) + header(hints) + final_answer.str());
  std::string flood;
  // Twenty "100 Continue" heads in a row before the real answer. An interim answer has no body, so
  // each head is followed directly by the next.
  for (int i = 0; i < 20; ++i) flood += header(proceed);
  put("http_response", "interim_flood", flood + final_answer.str());
}

// What the client meets on the way to a proxy: answers to CONNECT as Beast
// writes them (a tunnel, a refusal with a body, one with bytes past it),
// proxy URLs of each form, and NO_PROXY lists with the URL of a request.
void http_proxy() {
  namespace bhttp = boost::beast::http;
  // By value like put_response above, so tunnel can be written twice, alone and with bytes after
  // it, from one unchanged object.
  auto answer = [](bhttp::response<bhttp::string_body> r) {
    r.prepare_payload();
    std::ostringstream out;
    out << r;
    return out.str();
  };
  bhttp::response<bhttp::string_body> tunnel{bhttp::status::ok, 11};
  tunnel.reason("Connection established");
  put_selected("http_proxy", "tunnel", 0, {bytes(answer(tunnel))});
  bhttp::response<bhttp::string_body> refused{bhttp::status::proxy_authentication_required, 10};
  refused.set(bhttp::field::proxy_authenticate, R"(Basic realm="proxy")");
  refused.body() = "authenticate first";
  put_selected("http_proxy", "refused", 0, {bytes(answer(refused))});
  // The three bytes are how a TLS handshake record begins. They stand after the end of the proxy's
  // answer, as data that already belongs to the tunnel.
  put_selected("http_proxy", "tunnel_and_more", 0, {bytes(answer(tunnel) + "\x16\x03\x01")});
  // The forms differ in scheme, user part and host. "us%40er" and "p%3Ass" carry an escaped @ and
  // colon that must not be taken for separators, and the last two are malformed: a bracket inside
  // the user name and a letter inside the port.
  for (std::string_view u : {"http://proxy.example:3128", "proxy.example", "http://us%40er:p%3Ass@[::1]:8080/",
                             "socks5h://user:pw@proxy:1080", "http://user@10.0.0.1", "http://b[ob:hunter2/x@proxy:3128",
                             "bob:hunter2@proxy:31a8"})
    put_selected("http_proxy", "url_" + std::to_string(g_written), 1, {bytes(u)});
  // The NUL parts the list from the URL: literals of their own length.
  using namespace std::string_view_literals;
  for (std::string_view list : {"example.com, .internal,*.corp:8443,[::1]:443,10.0.0.1\0https://a.internal/"sv,
                                "*\0https://example.com/"sv, "10.0.0.0/8, 192.168.0.0/16,fd00::/8\0https://10.1.2.3/"sv,
                                "::1/128,[fd00::]/7,10.0.0.0/33\0https://[fd12::1]:8443/"sv})
    put_selected("http_proxy", "no_proxy_" + std::to_string(g_written), 2, {bytes(list)});
}

void token_and_points() {
  namespace rs = qk_crypto_signcrypt::ristretto;
  namespace sc = qk_crypto_signcrypt::scalar;
  // Every field gets a fixed value. The base point serves as r_tok because it is a valid group
  // element, so the encoded token holds a point that decodes.
  vesk_wire::token::ParsedToken t;
  t.session_id = 42;
  t.issued_at = 1000;
  t.expires_at = 2000;
  t.policy_epoch = 3;
  t.r_tok = rs::Point::base();
  t.jti.fill('A');
  t.body = {1, 2, 3, 4};
  put("token_codec", "token", vesk_wire::token::encode_token(t));
  // Only the body changes between the two tokens, so the second shows the fixed part of the format
  // with nothing after it.
  t.body.clear();
  put("token_codec", "token_empty_body", vesk_wire::token::encode_token(t));

  std::array<std::uint8_t, 64> wide{};
  wide[0] = 9;
  // A fixed scalar as the signing key and, on the next line, its public point. The signature below
  // is made with x and can be verified only with p.
  const auto x = sc::Scalar::reduce_wide(wide);
  const auto p = rs::Point::mul_base(x);
  // This seed has 32 bytes, and the target's take<64> fills the rest with zeros. The same input
  // therefore also reaches the 64-byte readers, as the base point followed by 32 zero bytes.
  put("ristretto", "base", rs::Point::base().compress());
  namespace ss = vesk_crypto::schnorr_sig;
  const std::string_view message = "seed message";
  const auto sig = ss::schnorr_sign(x, bytes(message), ss::kSpkSigContext);
  // The ristretto entry cuts its input at fixed places: the signature from the first 64 bytes, the
  // key from the next 32, the message from offset 96. The three parts have to be appended in that
  // order, with nothing between them.
  Bytes signed_input;
  const auto s = sig.to_bytes();
  signed_input.insert(signed_input.end(), s.begin(), s.end());
  signed_input.insert(signed_input.end(), p.compress().begin(), p.compress().end());
  signed_input.insert(signed_input.end(), message.begin(), message.end());
  put("ristretto", "schnorr", signed_input);
}

// The selector picks which record's reader the target runs on the text, so each number here has to
// stay paired with the type that was encoded. A default-constructed record is enough to show the
// reader its member names.
void json_records() {
  namespace eib = vesk_eib::ipc;
  eib::ProvideStateEncryptionKey key;
  put_selected("json_records", "state_key", 6, {key.to_json().span()});
  eib::AssemblerResponse response;
  put_selected("json_records", "assembler_response", 4, {response.to_json().span()});
  vesk_ipc::messages::assembler::ToolCallResponse tool;
  put_selected("json_records", "tool_call_response", 11, {tool.encode().body.span()});
  // An admin answer carrying a token as the decoder's own encoder writes it.
  vesk_ipc::network::register_agent::OrgToken token;
  token.salt_key.fill(0x22);
  token.payload = {1, 2, 3};
  // The literal before the token ends with the opening quote of the value, and the one after it
  // begins with the closing quote. The token can be pasted in as it is because the base64url
  // alphabet has no character that JSON escapes.
  const std::string answer = R"({"kid":"k","org_token_b64":")" + brelk::codec::base64url_encode(token.encode()) + "\"}";
  put_selected("json_records", "org_token_answer", 16, {bytes(answer)});
}

// A holding with every optional member present and one with none, as the
// broker writes it, and the same sealed under the target's fixed key.
void eib_state() {
  // Two grants for one user id, filed under the pair of id and provider. The first sets the
  // optional members; the second sets only the provider and the access token, so the writer's
  // handling of absent members is in the seed too.
  vesk_eib::EibState s;
  vesk_eib::OAuthGrant full;
  full.provider = "gh";
  // The newline and the quotes inside the token oblige the writer to escape them and the reader to
  // undo that.
  full.access_token = brelk::SecretBytes::from_string("tok\n\"x\"");
  full.refresh_token = brelk::SecretBytes::from_string("rt");
  full.expires_at = 4102444800;
  full.scopes = {"repo", "read:user"};
  // A time before the epoch: the member is signed, and the text carries a minus sign.
  full.obtained_at = -1;
  full.account_ref = "acct";
  full.allowed_tools = {"fetch"};
  full.destination = vesk_eib::OAuthDestination{"svc", "ab12", "anchor"};
  const auto uuid = *vesk_eib::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // The key repeats the provider that the grant itself holds, and both must name the same one. The
  // grant is moved in, so full is not to be read after this line.
  s.grants.push_back({{uuid, "gh"}, std::move(full)});
  vesk_eib::OAuthGrant bare;
  bare.provider = "slack";
  bare.access_token = brelk::SecretBytes::from_string("t");
  s.grants.push_back({{uuid, "slack"}, std::move(bare)});
  put_selected("eib_state", "holding", 0, {vesk_eib::write_state(s).span()});
  // The target opens the sealed seeds with its own fixed key, so these 32 bytes of 7 have to stay
  // equal to it. With any other key the seeds would stop at the decryption and never reach the
  // state reader.
  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  put_selected("eib_state", "sealed", 1, {vesk_eib::encrypt_state(s, vesk_eib::StateKey(k))->span()});
  put_selected("eib_state", "sealed_empty", 1, {vesk_eib::encrypt_state({}, vesk_eib::StateKey(k))->span()});
}

void jwt() {
  // One call mints a token for each algorithm named, along with the key set that verifies them.
  // Each seed then holds the whole key set, a newline and one token, so the target can pick the
  // matching key out of several.
  const auto minted = vesk_jwt::testing::mint({{"iss", "https://idp.example"}, {"sub", "user"}, {"aud", "brelk"}},
                                              "RS256 PS256 ES256 ES384 EdDSA");
  for (const auto& [alg, token] : minted.tokens) put("jwt", "minted_" + alg, minted.jwks + "\n" + token);
}

void cedar_and_manifests() {
  namespace bb = vesk_policy_caa::bundle_build;
  bb::BuildInput input;
  input.version = 1;
  bb::AgentClassInput reader;
  reader.class_name = "reader";
  // The class asks for CIBA and names the action it applies to, so the rendered policies have a
  // rule to carry and are not just an empty frame.
  reader.require_ciba = true;
  reader.ciba_actions = {"pay"};
  reader.max_calls = 10;
  input.agent_classes.push_back(reader);
  bb::UserInput user;
  user.user_id = "alice";
  user.grade_level = 3;
  input.users.push_back(user);
  auto files = bb::render(input);
  if (!files) {
    std::fprintf(stderr, "the bundle renderer refused the seed input\n");
    // Ending with a failure makes the generator itself fail; going on would leave the cedar and
    // manifests targets short of seeds with nothing to show for it.
    std::exit(1);
  }
  // The rendered files are sorted by name: the policies go to the cedar target, and three of the
  // JSON files go to manifests, each under the selector of its own reader. A file with another
  // name is passed over.
  for (const auto& [name, text] : *files) {
    if (name.ends_with(".cedar")) put_selected("cedar", name, 0, {bytes(text)});
    if (name == "agent_classes.json") put_selected("manifests", name, 2, {bytes(text)});
    if (name == "principals.json") put_selected("manifests", name, 3, {bytes(text)});
    if (name == "manifest.json") put_selected("manifests", name, 1, {bytes(text)});
  }
  auto manifest = vesk_class_manifest::synthetic_floor_manifest_v2("org", "reader", 2).canonical_v2();
  if (manifest) put_selected("manifests", "class_manifest", 0, {bytes(*manifest)});
}

// The example configuration, and variants the reader refuses at a line, or
// reads but the validation refuses.
void supervisor_config() {
  std::ifstream in(fs::path(BRELK_SOURCE_DIR) / "examples/supervisor/config.toml", std::ios::binary);
  const std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened reads as an empty string, so this one test covers both a
  // missing and an empty example. Every variant below is made from this text.
  if (example.empty()) {
    std::fprintf(stderr, "the example supervisor configuration is missing\n");
    std::exit(1);
  }
  put("supervisor_config", "example", example);
  // Replaces the first occurrence of a text in a fresh copy of the example. If the text is not
  // there the copy comes back unchanged, so the search strings below have to follow the example
  // when it is edited; otherwise a variant turns into a second copy of it.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = example;
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  put("supervisor_config", "pool_too_big", replaced("pool_size = 2", "pool_size = 9"));
  put("supervisor_config", "reserved_env", replaced(R"(["LANG", "TZ"])", R"(["BRELK_AGENT_CONFIG"])"));
  put("supervisor_config", "unclosed_string", replaced(R"("research-1")", R"("research-1)"));
  // The line is added at the very end, and in TOML a key belongs to the last table opened before
  // it, so the unknown key falls into whichever table closes the example.
  put("supervisor_config", "template_unknown_key", example + "colour = \"blue\"\n");
  // Only the final digit of the second group changes, to a z, which is not a hex digit. The text
  // keeps the length and the dashes of a UUID.
  put("supervisor_config", "bad_uuid", replaced("3f2a8c1e-5b7d", "3f2a8c1e-5b7z"));
  std::string crlf;
  // Puts a carriage return before each newline, giving the same configuration with CRLF line ends.
  for (char c : example) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  put("supervisor_config", "crlf", crlf);
}

// The token core's readers, each behind its selector (see
// fuzz/tqs_decoders.cpp), fed what this project writes of those texts.
void tqs_decoders() {
  std::array<std::uint8_t, 32> hash{};
  // The byte 0x5a contains a letter in hex, so the lower-case text and the upper-case one made
  // from it below really differ: 5a5a... and 5A5A..., 64 digits each.
  hash.fill(0x5a);
  const std::string hex = brelk::codec::hex_encode(hash);
  put_selected("tqs_decoders", "intent_hash", 0, {bytes(hex)});
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put_selected("tqs_decoders", "intent_hash_upper", 0, {bytes(upper)});
  put_selected("tqs_decoders", "session_id_max", 1,
               {bytes("+" + std::to_string(std::numeric_limits<std::uint64_t>::max()))});
  put_selected("tqs_decoders", "session_id_text", 1, {bytes("session-77")});

  // Both legs are filled, and the ceiling below names "both" as its requirement, so the policy is
  // consistent with itself.
  vesk_core::idp_binding::IdpBinding binding;
  binding.bound_at = 5;
  binding.oidc = vesk_core::idp_binding::OidcLeg{"https://iss", "sub", "aud", 9, std::nullopt, std::nullopt};
  binding.spiffe = vesk_core::idp_binding::SpiffeLeg{"spiffe://d/w", 9};
  vesk_json::Value policy = vesk_json::Value::object();
  policy["require_intent_capture"] = false;
  policy["require_ciba"] = true;
  // A number stands between the two action names, so the reader meets an element of the wrong type
  // in the middle of the list and not only at its end.
  policy["ciba_actions"] = {"pay", 3, "wire"};
  policy["idp_binding"] = binding.to_value();
  policy["scope_ceiling"] = {{"tool", "t"}, {"actions", {"read", "write"}}, {"idp_binding_requirement", "both"}};
  if (auto text = vesk_json::write_value(policy)) put_selected("tqs_decoders", "mint_policy", 2, {bytes(*text)});
  // A ceiling at the reader's depth edge: one level deeper is refused whole.
  vesk_json::Value deep = vesk_json::Value::array({"read"});
  // Each round puts the value under one more "actions" member. The loop runs kMaxDepth - 3 times,
  // for instance 7 times if the limit were 10; the innermost array and the policy object around it
  // account for further levels. Changing either of those two means changing the start of this
  // loop.
  for (std::size_t i = 2; i + 1 < vesk_json::kMaxDepth; ++i) deep = vesk_json::Value{{"actions", std::move(deep)}};
  policy["scope_ceiling"] = std::move(deep);
  if (auto text = vesk_json::write_value(policy)) put_selected("tqs_decoders", "mint_policy_edge", 2, {bytes(*text)});

  // Five option bits, all set, in the byte that goes ahead of the JSON text.
  const std::uint8_t everything = 0x1f;
  // The number is 2^53 + 1, the first integer a double cannot hold. A rewrite that passed it
  // through a double would write a different one.
  put_selected("tqs_decoders", "rewrite", 3,
               {std::span(&everything, 1), bytes(R"({"action":"read","brelk_per_rs":{"x":1},"n":9007199254740993})")});
  const std::uint8_t passing = 0x00;  // oidc mandate, revocation clear, oidc leg
  using namespace std::string_view_literals;
  // Two JSON objects with a NUL between them. The sv suffix keeps the part after the NUL, since it
  // takes the literal's full length. The second object allows more than the first: one more
  // action, and "*" as the resource.
  const std::string_view mandate = "{\"tool\":\"t\",\"action\":[\"read\"],\"resource\":\"x\"}\0"
                                   "{\"tool\":\"t\",\"action\":[\"read\",\"write\"],\"resource\":\"*\"}"sv;
  put_selected("tqs_decoders", "mandate", 4, {std::span(&passing, 1), bytes(mandate)});
}

}  // namespace

// The starter environment file as install writes it, lines the reader takes
// or refuses, Redis URLs of each form, and a session reply's rows.
void service_texts() {
  namespace daemon = brelk_manager::subcommands::manager::commands::daemon;
  put_selected("service_texts", "starter_env", 0, {bytes(daemon::kStarterEnvFile)});
  // One file with the forms that differ: an export prefix, a quoted value with a blank, leading
  // blanks, a comment, an empty line, and an empty value before a CRLF.
  put_selected("service_texts", "env_forms", 0,
               {bytes("export A=1\nB=\"two words\"\n  C='x'  \n# note\n\nD=\r\n")});
  // A byte order mark before the first name, then a line without an equals sign. The literal is
  // split after "\xbf" because the A that follows is a hex digit and would extend the escape.
  put_selected("service_texts", "env_bad", 0, {bytes("\xef\xbb\xbf" "A=1\nnot a pair\n")});
  // Numbered by a local counter, so these names stay the same however many seeds were written
  // before them.
  int n = 0;
  // TCP with and without a user part, a socket path with its database in the query, the TLS
  // scheme, and a port above 65535.
  for (std::string_view u : {"redis://127.0.0.1:6379/2", "redis://user:secret-password@[::1]:7000/0",
                             "unix:///run/redis/redis.sock?db=3", "rediss://h/0", "redis://h:99999/"}) {
    put_selected("service_texts", "redis_url_" + std::to_string(n++), 1, {bytes(u)});
  }
  // The rows are name=value lines, one per field, given in the single text the target splits
  // again.
  put_selected("service_texts", "session", 2,
               {bytes("status=Active\ncurrent_epoch=7\nsek_valid_from=1\nsek_valid_until=2\n"
                      "client_id=cli-a\naudience=rs-a\ntrust_level=3\nmax_calls=10\n")});
}

// Control-socket requests as clients write them, and AS URLs of each form.
void auth_control() {
  // Selectors 0 to 3 each name one kind of request body and 4 an AS URL. The JSON is written
  // across two raw literals that the compiler joins, so no line break gets into the text.
  put_selected("auth_control", "prepare", 0,
               {bytes(R"({"agent_id":"a-1","agent_class":"c","subject_user_id":"u","trust_level":2,)"
                      R"("enroll_pop":{"id_token_hash_hex":"00ff","agent_class":"c","hostname":"h","org_id":"o"}})")});
  put_selected("auth_control", "get_token", 1,
               {bytes(R"({"audience":"rs-a","scope":["read"],"ttl_seconds":60,"subject_attributes":{"k":[1,2]}})")});
  put_selected("auth_control", "ciba_respond", 2, {bytes(R"({"pending_id":"p","approve":true,"reason":"ok"})")});
  put_selected("auth_control", "org_token", 3, {bytes(R"({"org_token":"t"})")});
  put_selected("auth_control", "as_url", 4, {bytes("https://as.example.com:8443/v1")});
  put_selected("auth_control", "as_url_plain", 4, {bytes("http://user@localhost:80/")});
  // Texts whose scheme or host the URL parser reads otherwise than the text.
  put_selected("auth_control", "as_url_blank", 4, {bytes(" http://127.0.0.1:@evil.example/")});
  put_selected("auth_control", "as_url_tab", 4, {bytes("ht\ttp://127.0.0.1:@evil.example/")});
}

// Records sealed to the target's fixed UAK and id: a session context, an
// empty blob, and one of another purpose (it opens, then is refused).
void keystore_records() {
  namespace sr = vesk_keystore::sealed_record;
  namespace fx = brelk_fuzz::keystore_records;
  using vesk_keystore::KeyPurpose;
  // The records are sealed to the public half of the target's key under its fixed record id; both
  // come from the header shared with the target, so the seeds open there. A context that does not
  // encode, or a record that does not seal, writes no seed.
  vesk_ipc::messages::auth_tqs::SetSessionContext ctx;
  ctx.session_id = "sess-1";
  ctx.audience = {'r', 's'};
  ctx.client_id = {'c'};
  if (auto body = ctx.encode())
    if (auto rec = sr::seal(fx::uak().public_point(), fx::kRecordId, KeyPurpose::SessionContext, body->span()))
      put("keystore_records", "session_context", *rec);
  if (auto rec = sr::seal(fx::uak().public_point(), fx::kRecordId, KeyPurpose::SessionContext, {}))
    put("keystore_records", "empty", *rec);
  if (auto rec = sr::seal(fx::uak().public_point(), fx::kRecordId, KeyPurpose::PolicyMetadata, bytes("{}")))
    put("keystore_records", "other_purpose", *rec);
}

// MCP sessions as a client writes them (our own JSON-RPC encoder), and
// route files of both forms.
void mcp_attach() {
  namespace rpc = vesk_mcp::jsonrpc;
  // One message to a line: the newline is what parts the messages of a session, so it is added
  // here and cannot be forgotten in the sequence below. value() throws if a message does not
  // encode, which ends the generator.
  auto line = [](const rpc::Message& m) { return rpc::encode(m).value() + "\n"; };
  const std::string init = line(rpc::Request{
      rpc::Id{std::int64_t{0}}, "initialize",
      nlohmann::ordered_json{{"protocolVersion", "2025-11-25"}, {"capabilities", nlohmann::ordered_json::object()},
                             {"clientInfo", {{"name", "c"}, {"version", "1"}}}}});
  // The order is that of a real session: initialize, the notification that it is done, then the
  // requests. The ids are both numbers and a string, the cancellation names the "c" of the
  // tools/call before it, and the argument n is the largest 64-bit unsigned value.
  const std::string calls =
      init + line(rpc::Notification{"notifications/initialized", std::nullopt}) +
      line(rpc::Request{rpc::Id{std::int64_t{1}}, "tools/list", std::nullopt}) +
      line(rpc::Request{rpc::Id{std::string("c")}, "tools/call",
                        nlohmann::ordered_json{{"name", "t"}, {"arguments", {{"n", 18446744073709551615u}}}}}) +
      line(rpc::Request{rpc::Id{std::int64_t{2}}, "ping", std::nullopt}) +
      line(rpc::Notification{"notifications/cancelled", nlohmann::ordered_json{{"requestId", "c"}}});
  put_selected("mcp_attach", "session", 0, {bytes(calls)});
  // After a valid start come a line that is not JSON and ends in CRLF, an array in place of an
  // object, and an object with an id but neither a method nor a result.
  put_selected("mcp_attach", "session_errors", 0, {bytes(init + "not json\r\n[1]\n{\"jsonrpc\":\"2.0\",\"id\":3}\n")});
  // The two routes show both forms, one an object with named members and one an array that goes by
  // position. The extra member "other" lies beside "tools".
  put_selected("mcp_attach", "routes", 1,
               {bytes(R"({"tools":{"b":{"target_rs_url":"https://rs/b","action":["read"],"resource":"r","provider":""},)"
                      R"("a":["https://rs/a","GET",["x","y"],"doc","github"]},"other":[1]})")});
  put_selected("mcp_attach", "routes_array", 1, {bytes(R"([{"t":["u","POST",[],"",""]}])")});
}

// The supervisor's three lists as it writes them (lower-case hex from our
// own UUID writer) and in the forms the reader also takes, and the identity
// provider's answer written by our JSON writer, in both member orders.
void unseal_orch() {
  namespace paths = vesk_unseal_orch::paths;
  paths::AuthUuid a{};
  paths::AuthUuid b{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Gives 00 11 22 up to ff, as 15 * 0x11 is exactly 255. The other id counts down from ff to
    // f0, so the two share no byte except ff, and the first has letters for the upper-case variant
    // to change.
    a[i] = static_cast<std::uint8_t>(i * 0x11);
    b[i] = static_cast<std::uint8_t>(0xff - i);
  }
  const std::string ha = paths::uuid_hex(a);
  const std::string hb = paths::uuid_hex(b);
  std::string upper = ha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put_selected("unseal_orch", "uuids", 0, {bytes(ha + "," + hb)});
  // Upper-case digits, blanks around the entries, an empty entry in the middle and a comma at the
  // end, all in one list.
  put_selected("unseal_orch", "uuids_spaced", 0, {bytes(" " + upper + " ,, " + hb + ",")});
  put_selected("unseal_orch", "peer_uids", 1, {bytes(ha + ":1001," + hb + ":1002")});
  // The same id twice with two different uids, so the reader must decide about the repetition. The
  // listener list below repeats an id too, with descriptors 5 and 7.
  put_selected("unseal_orch", "peer_uids_repeated", 1, {bytes(ha + ":1001," + ha + ":1002")});
  put_selected("unseal_orch", "listener_fds", 2, {bytes(ha + ":5," + hb + ":6," + ha + ":7")});
  // Descriptor 2 is standard error, which no listener would be handed on. A blank before the colon
  // comes with it.
  put_selected("unseal_orch", "listener_fd_stdio", 2, {bytes(ha + " :2")});

  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string hex = brelk::codec::hex_encode(key);
  vesk_json::Writer w;
  w.begin_object();
  w.key("master_key_hex");
  w.string(hex);
  w.key("expires_at");
  w.unsigned_int(1'900'000'000);
  w.end_object();
  // The writer is spent by take(), which is why the second answer below has a writer of its own.
  put_selected("unseal_orch", "answer", 3, {bytes(std::move(w).take())});
  vesk_json::Writer r;
  r.begin_object();
  r.key("expires_at");
  r.unsigned_int(0);
  r.key("master_key_hex");
  // 63 good digits and a g: the length is still the 64 that a 32-byte key needs, so only the check
  // of the digits can refuse it.
  r.string(hex.substr(0, 63) + "g");
  r.end_object();
  put_selected("unseal_orch", "answer_bad_digit", 3, {bytes(std::move(r).take())});
}

// The assembler's outside answers (see fuzz/assembler.cpp): MCP event
// streams around our own JSON-RPC encodings, the proxy's two body shapes
// with an answer sealed under the target's key, "vesk/tbac" records and
// tool results from our own writer, and the broker's answers as framed.
void assembler() {
  namespace rpc = vesk_mcp::jsonrpc;
  namespace meta = vesk_assembler::mcp_meta;
  // Without the newline that mcp_attach adds, because here each message becomes the data of an
  // event. A failed encoding throws.
  auto message = [](const rpc::Message& m) { return rpc::encode(m).value(); };
  const std::string result = message(rpc::Response{rpc::Id{std::int64_t{1}}, nlohmann::ordered_json{{"content", {{{"type", "text"}, {"text", "hi"}}}}}});
  const std::string ping = message(rpc::Request{rpc::Id{std::string("s1")}, "ping", std::nullopt});
  const std::string progress =
      message(rpc::Notification{"notifications/progress", nlohmann::ordered_json{{"progress", 1}}});
  const std::uint8_t chunks[] = {0, 2, 63};
  // One stream mixes CRLF and plain newline ends. It opens with a line that starts with a colon,
  // which the event stream format treats as a comment, and also holds an event of another type
  // before the last message.
  const std::string stream = ": keep-alive\r\nevent: message\r\ndata: " + progress + "\r\n\r\nid: 7\ndata: " + ping +
                             "\n\nevent: other\ndata: x\n\ndata: " + result.substr(0, 20) + "\ndata: " + result.substr(20) +
                             "\n\n";
  // The same stream is written three times behind different leading bytes, so the byte's effect is
  // the only thing that differs between the seeds.
  for (const std::uint8_t c : chunks)
    put_selected("assembler", "stream_" + std::to_string(c), 0, {std::span(&c, 1), bytes(stream)});
  const std::uint8_t one = 0;
  // The first line ends in a carriage return alone, which the format allows. The text stops
  // without the blank line that closes an event, so the last one is still open when the input
  // ends.
  put_selected("assembler", "stream_cut", 0, {std::span(&one, 1), bytes("retry: 10\rdata: " + result)});
  // The answer, then a stream its server keeps open: a notification, an
  // event that is not JSON-RPC and one still unfinished, none of them read.
  const std::uint8_t seven = 7;
  put_selected("assembler", "stream_left_open", 0,
               {std::span(&seven, 1), bytes("data: " + ping + "\n\ndata: " + result + "\n\ndata: " + progress +
                                            "\n\ndata: not json\n\ndata: {\"jsonrpc\"")});

  // The key material and the 7 given to the derivation below have to equal the target's own, or
  // the sealed answer would not open there.
  std::array<std::uint8_t, 32> km{};
  for (std::size_t i = 0; i < km.size(); ++i) km[i] = static_cast<std::uint8_t>(0x40 + i);
  const std::string_view plain = "pong";
  const auto keys = vesk_core::response::derive_response_keys(km, 7).value();
  // The layout is the magic in bytes 0 to 3, the tag in bytes 4 to 19 and the ciphertext from byte
  // 20, so the four bytes of "pong" end at byte 24. The magic is copied in before the seal because
  // the seal call is handed those four bytes as well.
  Bytes sealed(vesk_core::response::kResponseOverhead + plain.size());
  std::copy(std::begin(vesk_core::response::kResponseMagic), std::end(vesk_core::response::kResponseMagic), sealed.begin());
  auto out = std::span<std::uint8_t>(sealed);
  (void)qk_crypto_core::aead::seal_detached(keys.key.span(), keys.nonce.span(), bytes(plain), out.first(4),
                                            out.subspan(20), out.subspan<4, 16>());
  put_selected("assembler", "proxy_ok", 1,
               {bytes(R"({"downstream_status":201,"ciphertext_b64":")" + brelk::codec::base64_encode(sealed) + "\"}")});
  // Has the shape of a good answer, but its ciphertext member holds the plain text without magic
  // or tag.
  put_selected("assembler", "proxy_plain", 1,
               {bytes(R"({"downstream_status":200,"ciphertext_b64":")" + brelk::codec::base64_encode(bytes(plain)) + "\"}")});
  put_selected("assembler", "proxy_err", 1,
               {bytes(R"({"downstream_status":404,"downstream_body_b64":")" + brelk::codec::base64_encode(bytes("gone")) + "\"}")});

  // One record serves both the bare "tbac" seed and the "_meta" member of the tool results below.
  const auto record = meta::build_tbac_meta(bytes("token"), Bytes{1, 2}, sealed);
  const std::string tbac = vesk_json::write_value(meta::write(record)).value();
  put_selected("assembler", "tbac", 2, {bytes(tbac)});
  put_selected("assembler", "tbac_array", 2, {bytes(R"(["dG9rZW4",null,["AwEG",null,null]])")});
  // The same result grows from seed to seed: first the text alone, then with the sealed record in
  // "_meta", then also marked as an error. The order of these lines decides what each seed
  // contains.
  vesk_json::Value tool = vesk_json::Value::object();
  tool["content"] = vesk_json::Value::array({vesk_json::Value::object({{"type", "text"}, {"text", "plain"}})});
  put_selected("assembler", "result_text", 3, {bytes(vesk_json::write_value(tool).value())});
  tool["_meta"] = vesk_json::Value::object({{"vesk/tbac", meta::write(record)}});
  put_selected("assembler", "result_sealed", 3, {bytes(vesk_json::write_value(tool).value())});
  tool["isError"] = true;
  put_selected("assembler", "result_error", 3, {bytes(vesk_json::write_value(tool).value())});

  namespace eib = vesk_eib::ipc;
  eib::AssemblerResponse::BearerTokenResponse bearer;
  bearer.access_token = brelk::SecretBytes::from_string("tok-1");
  bearer.expires_at = 4102444800;
  bearer.scopes = {"repo"};
  bearer.account_ref = "acct";
  int n = 0;
  // The three kinds of answer a broker gives, each framed on its own. The counter moves only when
  // a frame was made.
  for (const eib::AssemblerResponse& r : {eib::AssemblerResponse{std::move(bearer)},
                                          eib::AssemblerResponse{eib::AssemblerResponse::Unavailable{"no grant"}},
                                          eib::AssemblerResponse{eib::AssemblerResponse::Available{5}}}) {
    if (auto f = vesk_ipc::framing::encode_json_frame(r.to_json().view()))
      put_selected("assembler", "broker_" + std::to_string(n++), 4, {f->span()});
  }
  // The length is given as 11 because the text begins with NUL bytes, at which a plain conversion
  // would stop. Four bytes of prefix are followed by seven of text, fewer than the 0x20 in the
  // prefix.
  put_selected("assembler", "broker_short", 4, {bytes(std::string("\0\0\0\x20{\"kind\"", 11))});
}

// The manager's outside answers as their writers would send them (selector,
// then for the HTTP answers a status index: 0 is 200, 1 is 201, 4 is 400),
// its own state files from its writers, and the authenticator's replies.
void manager_readers() {
  namespace mgr = brelk_manager::subcommands::manager;
  const std::uint8_t ok = 1, bad = 4;
  // Builds a flat JSON object, the string members first and then the numbers, in the order given.
  // Either list may be empty.
  auto object = [](std::initializer_list<std::pair<std::string_view, std::string_view>> strings,
                   std::initializer_list<std::pair<std::string_view, std::uint64_t>> numbers) {
    vesk_json::Writer w;
    w.begin_object();
    for (auto [k, v] : strings) {
      w.key(k);
      w.string(v);
    }
    for (auto [k, v] : numbers) {
      w.key(k);
      w.unsigned_int(v);
    }
    w.end_object();
    return std::move(w).take();
  };
  // The status index becomes the first character of the input. For index 0 that is a NUL, which
  // survives because the string knows its own length.
  auto with_status = [](std::uint8_t status, const std::string& body) {
    std::string out(1, static_cast<char>(status));
    return out + body;
  };
  put_selected("manager_readers", "enroll_success", 0,
               {bytes(with_status(ok, object({{"org_token", "T"}, {"registration_nonce", "rn"}},
                                             {{"expires_at", 1893456000}, {"audit_id", 17}})))});
  put_selected("manager_readers", "enroll_error", 0,
               {bytes(with_status(bad, object({{"error_code", "denied"}, {"reason", "no"}}, {{"audit_id", 3}})))});
  // This reader takes the document alone, so there is no status byte in front, unlike the
  // enrolment, device and token answers around it.
  put_selected("manager_readers", "discovery", 1,
               {bytes(object({{"issuer", "https://idp.example"},
                              {"device_authorization_endpoint", "https://idp.example/device/auth"},
                              {"token_endpoint", "https://idp.example/token"}},
                             {}))});
  put_selected("manager_readers", "device_code", 2,
               {bytes(with_status(0, object({{"device_code", "dc"}, {"user_code", "ABCD-EFGH"},
                                             {"verification_uri", "https://idp.example/device"},
                                             {"verification_uri_complete", "https://idp.example/device?user_code=A"}},
                                            {{"interval", 5}, {"expires_in", 600}})))});
  put_selected("manager_readers", "token", 3,
               {bytes(with_status(0, object({{"id_token", "a.b.c"}, {"refresh_token", "r"}}, {{"expires_in", 3600}})))});
  // slow_down comes with a 400 in the device flow but is no failure: it tells the client to go on
  // polling at longer intervals.
  put_selected("manager_readers", "token_pending", 3,
               {bytes(with_status(bad, object({{"error", "slow_down"}, {"error_description", "wait"}}, {})))});
  // The first time is a whole second and the second one carries 123 milliseconds, so the two show
  // how the writer treats a fraction.
  mgr::state::SessionMetadata session{"https://idp.example", "alice",
                                      std::chrono::system_clock::time_point(std::chrono::seconds(1893456000)),
                                      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)),
                                      true};
  put_selected("manager_readers", "session", 4, {bytes(mgr::state::to_json(session))});
  mgr::state::EnrollmentRecord record{"crewai-worker", "h1", "rn-1", 1893456000, 17,
                                      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), "alice"};
  put_selected("manager_readers", "enrollment", 5, {bytes(mgr::state::to_json(record))});
  const std::vector<mgr::keystore::Record> records{{"id_token", "https://idp.example|alice", "AAEC", "AAAAAAAAAAAAAAAA"},
                                                   {"refresh_token", "https://idp.example|alice", "AwQF", "AQEBAQEBAQEBAQEB"}};
  put_selected("manager_readers", "token_store", 6, {bytes(*mgr::keystore::EncryptedFileStore::records_text(records))});
  // Selector 7 expects one byte ahead of the JSON, 0x0d here and 0x08 for the two registration
  // replies below. The filler strings have the lengths of a 32-byte key and a 64-byte signature in
  // hex.
  put_selected("manager_readers", "prepared", 7,
               {bytes("\x0d" + object({{"agent_public_key", std::string(64, 'a')}, {"pop_signature", std::string(128, 'b')}}, {}))});
  namespace v070 = vesk_ipc::messages::v070;
  for (auto [name, result] : {std::pair<std::string, v070::RegisterAgentResult>{"enrolled", {v070::Enrolled{"a", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "f", "s"}}},
                              {"degraded", {v070::Degraded{"a", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "f", "s", "tqs down"}}}})
    put_selected("manager_readers", name, 7, {bytes("\x08" + *result.to_json())});
}

// The supervisor's outside bytes (see fuzz/supervisor_readers.cpp): chat
// frames from our own writer and a few lenient and misdirected ones, SOCKS5
// handshakes as a client sends them, allowlists signed with the test admin
// key (and the ways a launch refuses one), and the list the supervisor hands
// the authenticator.
void supervisor_readers() {
  namespace sr = brelk_fuzz::supervisor_readers;
  namespace chat = vesk_supervisor::chat;
  const std::string target = "supervisor_readers";
  // The type byte goes ahead of the payload, so the same payload can be sent under a type it does
  // not belong to, as some of the frames below do.
  auto chat_frame = [&](const std::string& name, std::uint8_t type, std::string_view payload) {
    put_selected(target, name, sr::kChat, {std::span(&type, 1), bytes(payload)});
  };
  auto written = [](const auto& record) {
    vesk_json::Writer w;
    chat::write_json(w, record);
    return std::move(w).take();
  };
  chat_frame("chat_prompt", chat::kPromptType, written(chat::ChatPrompt{"summarise the report"}));
  chat_frame("chat_delta", chat::kDeltaType, written(chat::ChatDelta{"The rep"}));
  chat_frame("chat_final", chat::kFinalType, written(chat::ChatFinal{"The report says \"no\".\n\u00e9"}));
  chat_frame("chat_error", chat::kErrorType, written(chat::ChatError{"agent chat channel is not available"}));
  chat_frame("chat_lenient", chat::kPromptType, R"( {"x":[1,{}],"text":"a\u0041\ud83d\ude00"} )");
  chat_frame("chat_array", chat::kFinalType, R"(["done"])");
  chat_frame("chat_repeat", chat::kDeltaType, R"({"text":"a","text":"b"})");
  // A valid error record under the prompt's type, while the next frame has a valid prompt under a
  // type that is none of the four above. Type and payload are thus wrong one at a time.
  chat_frame("chat_misdirected", chat::kPromptType, written(chat::ChatError{"no prompt here"}));
  chat_frame("chat_unknown", 0x61, written(chat::ChatPrompt{"hi"}));

  // Puts the request directly after the greeting in one input, as if the client had sent both
  // without waiting for the method to be chosen. The greeting is taken by value because it is
  // extended here.
  auto socks = [&](const std::string& name, sr::Bytes greeting, const sr::Bytes& request) {
    greeting.insert(greeting.end(), request.begin(), request.end());
    put_selected(target, name, sr::kSocks, {greeting});
  };
  const std::array<std::uint8_t, 4> v4{93, 184, 216, 34};
  const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  // The numbers are those of SOCKS5: command 1 is CONNECT and 2 is BIND; address type 1 is IPv4, 3
  // a name and 4 IPv6. In the greeting, method 0 means no authentication and 2 a user name and
  // password.
  socks("socks_name", sr::socks_greeting({0x00}), sr::socks_request(0x01, 0x03, bytes("api.example.com"), 443));
  socks("socks_v4", sr::socks_greeting({0x02, 0x00}), sr::socks_request(0x01, 0x01, v4, 80));
  socks("socks_v6", sr::socks_greeting({0x00}), sr::socks_request(0x01, 0x04, v6, 8443));
  socks("socks_mapped", sr::socks_greeting({0x00}), sr::socks_request(0x01, 0x04, mapped, 22));
  socks("socks_no_method", sr::socks_greeting({0x02}), sr::socks_request(0x01, 0x03, bytes("a.example"), 443));
  socks("socks_no_methods", sr::socks_greeting({}), {});
  socks("socks_bind", sr::socks_greeting({0x00}), sr::socks_request(0x02, 0x03, bytes("a.example"), 443));
  // Address type 5 is not defined, so the reader cannot know how long the address after it is.
  socks("socks_atyp", sr::socks_greeting({0x00}), sr::socks_request(0x01, 0x05, v4, 443));
  socks("socks_bad_utf8", sr::socks_greeting({0x00}), sr::socks_request(0x01, 0x03, bytes("a\xff\xfe.example"), 443));
  socks("socks_empty_name", sr::socks_greeting({0x00}), sr::socks_request(0x01, 0x03, {}, 443));
  // 255 is the longest name the format can hold, since its length is a single byte.
  socks("socks_long_name", sr::socks_greeting({0x00}), sr::socks_request(0x01, 0x03, bytes(std::string(255, 'a')), 1));
  socks("socks_version4", sr::Bytes{0x04, 0x01, 0x00}, {});
  // The length byte says 0x10, sixteen bytes of name, but only two follow and there is no port.
  socks("socks_cut", sr::socks_greeting({0x00}), {0x05, 0x01, 0x00, 0x03, 0x10, 'a', 'b'});

  // A document as issued: members in canonical (sorted) order.
  auto document = [](std::string_view org, std::string_view status, std::optional<std::uint64_t> max_age_ms,
                     bool max_age_secs) {
    // The signature covers the text byte for byte, so the order of these calls is part of the
    // format: a new member has to go in at its sorted place, as the two optional ones do between
    // issued_by and org_id.
    vesk_json::Writer w;
    w.begin_object();
    w.key("admin_signing_kid");
    w.string("kid-1");
    w.key("agent_class");
    w.string(sr::kClass);
    w.key("entries");
    w.begin_array();
    w.begin_object();
    w.key("aud_hash");
    w.string("h1");
    w.key("canonical_service_id");
    w.string("https://crm.example:443");
    w.key("endpoint_urls");
    w.begin_array();
    w.string("https://crm.example/a/");
    w.string("https://crm.example/b/");
    w.end_array();
    w.key("tls_trust_anchor");
    w.string("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    w.end_object();
    // The second entry is the sparse one: a plain name as its service id, no endpoint URLs and an
    // empty trust anchor.
    w.begin_object();
    w.key("aud_hash");
    w.string("h2");
    w.key("canonical_service_id");
    w.string("wiki");
    w.key("endpoint_urls");
    w.begin_array();
    w.end_array();
    w.key("tls_trust_anchor");
    w.string("");
    w.end_object();
    w.end_array();
    w.key("issued_at");
    w.unsigned_int(sr::kIssuedAt);
    w.key("issued_by");
    w.string("admin@example");
    if (max_age_ms) {
      w.key("max_age_ms");
      w.unsigned_int(*max_age_ms);
    }
    if (max_age_secs) {
      w.key("max_age_secs");
      w.unsigned_int(60);
    }
    w.key("org_id");
    w.string(org);
    w.key("status");
    w.string(status);
    w.key("version");
    w.unsigned_int(7);
    w.end_object();
    return std::move(w).take();
  };
  namespace ss = vesk_crypto::schnorr_sig;
  // Signs under the allowlist's own context string, so a signature made for another purpose would
  // not verify here even with the same key.
  auto signature = [](std::string_view doc) {
    return ss::schnorr_sign(sr::admin(), bytes(doc), ss::kRsAllowlistContext).to_bytes();
  };
  // One second after the issue time, if the unit is the millisecond of max_age_ms, and so inside
  // the window of 5000 used below.
  const std::uint64_t now = sr::kIssuedAt + 1000;
  auto allowlist = [&](const std::string& name, std::uint8_t mode, std::uint64_t at, std::span<const std::uint8_t> sig,
                       std::string_view doc) {
    put_selected(target, name, sr::kSignedAllowlist, {sr::allowlist_input(mode, at, sig, doc)});
  };
  // Signed once and used by several seeds, so that the valid signature can also be paired with a
  // changed text or cut short.
  const std::string base = document(sr::kOrg, "active", std::nullopt, false);
  const auto base_sig = signature(base);
  allowlist("allowlist_signed", 0, now, base_sig, base);
  // The signature is left empty for the kSignHere mode. Such seeds let the fuzzer change the
  // document without having to produce a signature for it, and reach the checks that come after
  // verification.
  allowlist("allowlist_sign_here", sr::kSignHere, now, {}, base);
  const std::string window = document(sr::kOrg, "active", 5000, false);
  allowlist("allowlist_window", 0, now, signature(window), window);
  // One past the end of the window, as 5001 is one more than the allowed age of 5000. The next
  // seed is one before its beginning.
  allowlist("allowlist_expired", sr::kSignHere, sr::kIssuedAt + 5001, {}, window);
  allowlist("allowlist_not_yet", sr::kSignHere, sr::kIssuedAt - 1, {}, window);
  allowlist("allowlist_other_org", sr::kSignHere, now, {}, document("org-2", "active", std::nullopt, false));
  allowlist("allowlist_revoked", sr::kSignHere, now, {}, document(sr::kOrg, "revoked", std::nullopt, false));
  allowlist("allowlist_max_age_secs", sr::kSignHere, now, {}, document(sr::kOrg, "active", 5000, true));
  std::string changed = base;
  // The closing brace becomes a blank, so the text differs from the signed one in one byte and
  // keeps its length.
  changed.back() = ' ';
  allowlist("allowlist_changed", 0, now, base_sig, changed);
  // One byte short of the 64 a signature has; the document and the rest of the signature are good.
  allowlist("allowlist_short_sig", 0, now, std::span(base_sig).first(63), base);
  // All bits set makes neither half of the signature a canonical encoding, so it is refused when
  // it is parsed, before any verification.
  const std::array<std::uint8_t, 64> high_s = [] {
    std::array<std::uint8_t, 64> s{};
    s.fill(0xFF);
    return s;
  }();
  allowlist("allowlist_malformed_sig", 0, now, high_s, base);

  namespace rs = vesk_supervisor::rs_allowlist;
  rs::VerifiedRsAllowlist verified;
  // The same two services as in the signed document, in the form the supervisor holds after
  // verifying them, the second again without URLs or an anchor.
  verified.entries = {{"https://crm.example:443", {"https://crm.example/a/"}, "h1", "anchor"}, {"wiki", {}, "h2", ""}};
  put_selected(target, "verified_list", sr::kVerifiedList, {bytes(*rs::env_value(rs::Signed{std::move(verified)}))});
  put_selected(target, "verified_empty", sr::kVerifiedList, {bytes("[]")});
  // The entry has three of its four members; the trust anchor is left out.
  put_selected(target, "verified_short", sr::kVerifiedList,
               {bytes(R"([{"canonical_service_id":"a","endpoint_urls":[],"aud_hash":""}])")});
  // Entries of the host's record of band uids, as its writer makes them,
  // and near misses of its form.
  namespace band = vesk_supervisor::uid_band;
  // The holdings differ in whether an agent is named and in the number of places, down to none.
  // One path contains quotes and a letter outside ASCII, so the writer has to handle both.
  const band::UidHolding holdings[] = {
      {"6f9619ff-8b86-d011-b42d-00c04fc964ff",
       {"/var/lib/brelk/keys/6f9619ff-8b86-d011-b42d-00c04fc964ff", "/var/lib/brelk/eib/demo", "/run/brelk/demo/cred"}},
      {std::nullopt, {"/run/brelk/demo/llm"}},
      {std::nullopt, {"/run/brelk/orch/ready \"\u00e9\""}},
      {std::nullopt, {}},
  };
  // Shared by the two loops, so the written entries become 0 to 3 and the near misses go on from
  // 4.
  int n = 0;
  for (const auto& h : holdings)
    put_selected(target, "uid_record_" + std::to_string(n++), sr::kUidRecord, {bytes(band::write_holding(h).value())});
  for (const char* near : {R"({"places":"/x"})", R"({"agent":null,"places":[]})", R"({"places":[],"x":1})", "[]"})
    put_selected(target, "uid_record_" + std::to_string(n++), sr::kUidRecord, {bytes(near)});
}

// Texts about processes (see fuzz/proc_texts.cpp): this process's own
// namespace links as readlink gives them and their inodes written in
// decimal, its own status text as the kernel wrote it, and statuses
// rendered here, some under names that spell the lines the reader looks
// for.
void proc_texts() {
  namespace pt = brelk_fuzz::proc_texts;
  const std::string target = "proc_texts";
  // The index is also the selector, since kPidNs, kMntNs and kIpcNs are 0, 1 and 2 in the order of
  // kNamespaces. For the misplaced link (i + 2) % 3 always gives another one: pid goes to ipc, mnt
  // to pid and ipc to mnt.
  for (std::uint8_t i = 0; i < pt::kNamespaces.size(); ++i) {
    const std::string ns(pt::kNamespaces[i]);
    const std::string path = "/proc/self/ns/" + ns;
    std::error_code ec;
    // Takes the error code so that a host without this link skips its two link seeds; the decimal
    // ones below are written all the same.
    const fs::path link = fs::read_symlink(path, ec);
    if (!ec) put_selected(target, ns + "_link", i, {bytes(link.string())});
    // This namespace's link pasted under another one's variable.
    if (!ec) put_selected(target, ns + "_misplaced_link", (i + 2) % 3, {bytes(" " + link.string() + "\n")});
    struct stat st {};
    // stat follows the link, so the inode is that of the namespace, the same number the link text
    // has in its brackets. If it fails, a fixed number stands in, moved by i so that the three
    // differ.
    const std::uint64_t inode = ::stat(path.c_str(), &st) == 0 ? st.st_ino : 4026531836u + i;
    put_selected(target, ns + "_decimal", i, {bytes(std::to_string(inode))});
    // A tab and a plus sign before the number, a blank and a newline after it: the value is the
    // same as in the seed before.
    put_selected(target, ns + "_blanks", i, {bytes("\t+" + std::to_string(inode) + " \n")});
  }
  put_selected(target, "mnt_largest", pt::kMntNs,
               {bytes("mnt:[" + std::to_string(std::numeric_limits<std::uint64_t>::max()) + "]")});

  // The uid asked about goes ahead of the text as four little-endian bytes, so 1000 is e8 03 00
  // 00. The target reads it from there and the status text from the fifth byte on.
  auto status_file = [&](const std::string& name, std::uint32_t uid, std::string_view text) {
    pt::Bytes asked;
    pt::put_u32(asked, uid);
    put_selected(target, name, pt::kStatusText, {asked, bytes(text)});
  };
  std::ifstream in("/proc/self/status", std::ios::binary);
  const std::string own((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::uint32_t uid = ::getuid();
  // Without a readable /proc these three seeds are left out. The last one ends just before the Uid
  // line, so the text breaks off where the reader expects its answer.
  if (!own.empty()) {
    status_file("status_own", uid, own);
    status_file("status_other_uid", uid + 1, own);
    status_file("status_no_uid_line", uid, own.substr(0, own.find("\nUid:")));
  }
  const pt::Status worker{"worker", 'S', {1000, 1000, 1000, 1000}, {1000, 1000, 1000, 1000}, 4};
  // Applies the change to a copy of worker, so each entry below differs from it only in what its
  // lambda names.
  auto with = [&](auto change) {
    pt::Status s = worker;
    change(s);
    return s;
  };
  // Each entry is a name, the uid asked about and the process. Two have 2000 in a single uid
  // column, one has it only in the gids. The leader that is a zombie keeps worker's four threads,
  // unlike the plain zombie with one. The last two have names with line breaks, which escaped_name
  // writes as backslash and n, so what they spell never starts a line of its own.
  const std::pair<std::string, std::pair<std::uint32_t, pt::Status>> rendered[] = {
      {"worker", {1000, worker}},
      {"worker_other_uid", {1001, worker}},
      {"saved_uid_only", {2000, with([](pt::Status& s) { s.uids[2] = 2000; })}},
      {"filesystem_uid_only", {2000, with([](pt::Status& s) { s.uids[3] = 2000; })}},
      {"gid_only", {2000, with([](pt::Status& s) { s.gids = {2000, 2000, 2000, 2000}; })}},
      {"zombie_leader", {1000, with([](pt::Status& s) { s.state = 'Z'; })}},
      {"zombie", {1000, with([](pt::Status& s) {
                    s.state = 'Z';
                    s.threads = 1;
                  })}},
      {"name_claims_uid", {2000, with([](pt::Status& s) { s.name = "x\nUid:\t2000\t2000\t2000\t2000\n"; })}},
      {"name_says_zombie", {1000, with([](pt::Status& s) { s.name = "\\\nState:\tZ (zombie)\nThreads:\t1"; })}},
  };
  for (const auto& [name, process] : rendered) {
    // Each process is stored twice: as fields for the target to render itself, and as the finished
    // text. The field form of worker has 4 + 16 + 16 + 4 + 1 = 41 bytes and then its name, 47 in
    // all, after the selector.
    put_selected(target, "rendered_" + name, pt::kRenderedStatus, {pt::status_input(process.first, process.second)});
    status_file("status_" + name, process.first, pt::status_text(process.second));
  }

  // Stat texts: this process's own and the kernel's thread's as read, and
  // rendered ones under names that spell the fields the reader counts.
  for (const char* path : {"/proc/self/stat", "/proc/2/stat"}) {
    std::ifstream stat_in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
    // Index 6 is the first character after "/proc/", an s for self and a 2 for the other path, and
    // so picks the name. A file that cannot be read gives an empty text and no seed.
    if (!text.empty()) put_selected(target, std::string("stat_") + (path[6] == 's' ? "own" : "kthreadd"), pt::kStatText,
                                    {bytes(text)});
  }
  // The kernel does not escape the name here, so "a) S 1 2 3 4 5 2097152 (" gives a text whose
  // first closing parenthesis is not the end of the name. A reader that stops there finds 2097152,
  // which is 0x200000, as the ninth field, while the real flags are 0x400100. Only the last
  // closing parenthesis ends the name.
  const std::pair<std::string, std::pair<std::uint64_t, std::string>> stats[] = {
      {"kthreadd", {0x208040, "kthreadd"}},
      {"plain", {0x400100, "sleep"}},
      {"name_with_parens", {0x400100, "a) S 1 2 3 4 5 2097152 ("}},
      {"name_with_blanks", {0x200000, "  \n) "}},
      {"largest", {std::numeric_limits<std::uint64_t>::max(), "x"}},
  };
  for (const auto& [name, stat] : stats) {
    put_selected(target, "rendered_stat_" + name, pt::kRenderedStat, {pt::stat_input(stat.first, stat.second)});
    // stat_text takes the name first and the flags second, the reverse of stat_input and of the
    // pairs in the table.
    put_selected(target, "stat_" + name, pt::kStatText, {bytes(pt::stat_text(stat.second, stat.first))});
  }

  // Key-users texts: this host's as read, asked of this process's uid and
  // of one it has no line for, and rendered ones: the uid asked about after
  // another whose number ends in its digits, right-aligned beside a wider
  // one, twice, or with a negative count.
  auto key_users_file = [&](const std::string& name, std::uint32_t asked, std::string_view text) {
    pt::Bytes head;
    pt::put_u32(head, asked);
    put_selected(target, name, pt::kKeyUsersText, {head, bytes(text)});
  };
  std::ifstream key_users_in("/proc/key-users", std::ios::binary);
  const std::string key_users((std::istreambuf_iterator<char>(key_users_in)), std::istreambuf_iterator<char>());
  // The file may be missing or unreadable on the host, and then only the rendered texts are
  // written. The uid 4000000000 fits in 32 bits without a sign but not with one.
  if (!key_users.empty()) {
    key_users_file("key_users_own", uid, key_users);
    key_users_file("key_users_absent", 4000000000u, key_users);
  }
  // The members follow the order of the line. root is written as "    0:    10 9/9 3/1000000
  // 880/25000000", its uid and usage padded to five places, and band begins with "60001:" and
  // needs no padding there.
  const pt::KeyUser root{0, 10, 9, 9, 3, 1000000, 880, 25000000}, band{60001, 2, 2, 2, 2, 200, 30, 20000};
  // In suffix_uid the line of 11 comes first and also ends in "1:", so a search for the digits
  // alone would stop at the wrong line. The count of -1 passes through the four-byte form as ff ff
  // ff ff and is read back as -1.
  const std::pair<std::string, std::pair<std::uint32_t, std::vector<pt::KeyUser>>> key_user_sets[] = {
      {"band", {60001, {root, band}}},
      {"suffix_uid", {1, {{11, 3, 5, 5, 7, 200, 9, 20000}, {1, 2, 2, 2, 2, 200, 30, 20000}}}},
      {"twice", {60001, {band, {60001, 1, 4, 4, 4, 200, 40, 20000}}}},
      {"negative", {60001, {{60001, 2, -1, 2, 2, 200, 30, 20000}}}},
      {"absent", {60002, {root, band}}},
  };
  for (const auto& [name, set] : key_user_sets) {
    // The field form is the uid asked about and then 32 bytes a line, so the two lines of "band"
    // make 68 bytes after the selector.
    put_selected(target, "rendered_key_users_" + name, pt::kRenderedKeyUsers, {pt::key_users_input(set.first, set.second)});
    key_users_file("key_users_" + name, set.first, pt::key_users_text(set.second));
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <dir>\n");
    return 2;
  }
  brelk_fuzz::quiet();
  // Has to come before the writers, which build every path from it.
  g_root = argv[1];
  // url() and http_proxy() name seeds by the running count, so moving a call, or adding a seed
  // before them, renames those files. Nothing here clears the directory, so an old one keeps the
  // files under their former names as well.
  ipc_messages();
  ipc_frames();
  ipc_frame_io();
  common_texts();
  url();
  http_response();
  http_proxy();
  token_and_points();
  json_records();
  eib_state();
  jwt();
  cedar_and_manifests();
  service_texts();
  auth_control();
  supervisor_config();
  tqs_decoders();
  keystore_records();
  mcp_attach();
  unseal_orch();
  assembler();
  manager_readers();
  supervisor_readers();
  proc_texts();
  std::printf("wrote %d seeds under %s\n", g_written, g_root.c_str());
  return 0;
}
