// The assembler's readers of bytes from outside, the first byte picking one:
//  0  an MCP server's event stream, fed in chunks of a size the next byte
//     picks: the events must not depend on how the stream was cut, must read
//     again unchanged from our own written form of them, and every JSON-RPC
//     message one carries must read again from its own encoding; read as
//     the MCP client reads the answer to request 1 (up to that response and
//     no further), the outcome must not depend on the cuts either;
//  1  the resource-server proxy's answer body (ok or error shape);
//  2  the "vesk/tbac" record and its encrypted envelope: what reads must read
//     again, unchanged, from its written form;
//  3  a tool result, as the MCP flight decrypts it;
//  4  the identity broker's bearer answer, read from a real socket the way
//     the assembler reads it after sending its query.
// Every refusal must say what was refused.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assembler/eib_client.hpp"
#include "assembler/flight_http.hpp"
#include "assembler/flight_mcp.hpp"
#include "assembler/mcp_meta.hpp"
#include "fuzz.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/client.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/sse.hpp"

namespace assembler_fuzz {

const bool kQuiet = brelk_fuzz::quiet();

namespace asio = boost::asio;
namespace sse = vesk_mcp::sse;
namespace rpc = vesk_mcp::jsonrpc;
namespace meta = vesk_assembler::mcp_meta;

// The key and counter the seeds seal their answers under.
constexpr std::uint64_t kCounter = 7;
brelk::Secret<32> key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return brelk::Secret<32>(k);
}

// ---- the event stream ---------------------------------------------------------

struct Read {
  std::vector<sse::Event> events;
  bool failed = false;
};

bool same(const sse::Event& a, const sse::Event& b) { return a.type == b.type && a.data == b.data && a.id == b.id; }
bool same(const Read& a, const Read& b) {
  if (a.failed != b.failed || a.events.size() != b.events.size()) return false;
  for (std::size_t i = 0; i < a.events.size(); ++i)
    if (!same(a.events[i], b.events[i])) return false;
  return true;
}

// As the client reads a whole answer: a stream cut inside an event ends it.
Read read_stream(std::string_view stream, std::size_t chunk, std::size_t limit) {
  sse::Reader reader(limit);
  Read out;
  for (std::size_t at = 0; at < stream.size() && !out.failed; at += chunk) {
    auto fed = reader.feed(stream.substr(at, chunk));
    if (!fed) {
      BRELK_FUZZ_CHECK(!fed.error().message.empty());
      out.failed = true;
    }
  }
  if (!out.failed && reader.pending()) out.failed = !reader.feed("\n\n");
  while (auto e = reader.next()) out.events.push_back(std::move(*e));
  return out;
}

std::string written(const std::vector<sse::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.id) out += "id: " + *e.id + "\n";
    if (e.type != "message") out += "event: " + e.type + "\n";
    std::size_t start = 0;
    for (;;) {
      const auto nl = e.data.find('\n', start);
      out += "data: " + e.data.substr(start, nl == std::string::npos ? nl : nl - start) + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    out += "\n";
  }
  return out;
}

// As the MCP client reads the answer to request 1: each piece until it has
// the response or refuses the stream, then the end.
struct Answer {
  bool answered = false;
  std::optional<std::string> failure;
  std::vector<std::string> messages;  // as encoded again
};

Answer read_answer(std::string_view stream, std::size_t chunk, std::size_t limit) {
  vesk_mcp::StreamedAnswer reading(rpc::Id{std::int64_t{1}}, limit);
  for (std::size_t at = 0; at < stream.size(); at += chunk)
    if (!reading.feed(stream.substr(at, chunk))) break;
  reading.end();
  Answer out{reading.answered(), reading.failure(), {}};
  if (out.failure) BRELK_FUZZ_CHECK(!out.failure->empty());
  BRELK_FUZZ_CHECK(!(out.answered && out.failure));
  auto messages = reading.take_messages();
  for (const auto& m : messages) {
    auto text = rpc::encode(m);
    BRELK_FUZZ_CHECK(text.has_value());
    out.messages.push_back(std::move(*text));
  }
  // Answered: the response to request 1 is among the last event's messages,
  // and nothing of a later event was taken.
  if (out.answered) {
    bool found = false;
    for (const auto& m : messages)
      if (const auto* r = std::get_if<rpc::Response>(&m); r != nullptr && r->id == rpc::Id{std::int64_t{1}}) found = true;
    BRELK_FUZZ_CHECK(found);
  }
  return out;
}

void event_stream(brelk_fuzz::Input in) {
  if (in.empty()) return;
  const std::size_t chunk = 1 + in[0] % 64;
  const auto stream = brelk_fuzz::text(in.subspan(1));
  constexpr std::size_t kLimit = 4096;  // small enough for inputs to reach it
  const Read whole = read_stream(stream, stream.size() + 1, kLimit);
  BRELK_FUZZ_CHECK(same(whole, read_stream(stream, chunk, kLimit)));
  const Read again = read_stream(written(whole.events), 1u << 20, 1u << 20);
  BRELK_FUZZ_CHECK(!again.failed && same(Read{whole.events, false}, again));
  const Answer answer = read_answer(stream, stream.size() + 1, kLimit);
  const Answer cut = read_answer(stream, chunk, kLimit);
  BRELK_FUZZ_CHECK(answer.answered == cut.answered && answer.failure == cut.failure && answer.messages == cut.messages);
  for (const auto& e : whole.events) {
    if (e.type != "message") continue;
    auto messages = rpc::decode_text(e.data);
    if (!messages) {
      BRELK_FUZZ_CHECK(!messages.error().message.empty());
      continue;
    }
    for (const auto& m : *messages) {
      auto text = rpc::encode(m);
      BRELK_FUZZ_CHECK(text.has_value());
      auto reread = rpc::decode_text(*text);
      BRELK_FUZZ_CHECK(reread.has_value() && reread->size() == 1);
      auto rewritten = rpc::encode(reread->front());
      BRELK_FUZZ_CHECK(rewritten.has_value() && *rewritten == *text);
    }
  }
}

// ---- the proxy's answer, the tool result ------------------------------------------

void proxy_answer(brelk_fuzz::Input in) {
  vesk_assembler::ToolCallRequest request;
  request.request_id = "r1";
  auto answer = vesk_assembler::decode_proxy_response(in, request, key(), kCounter);
  if (answer) BRELK_FUZZ_CHECK(answer->request_id == "r1");
  else BRELK_FUZZ_CHECK(!answer.error().message().empty());
}

void tool_result(std::string_view text) {
  auto value = vesk_json::parse_generic(text);
  if (!value) return;
  auto body = vesk_assembler::decrypt_tool_result(*value, key(), kCounter);
  if (!body) BRELK_FUZZ_CHECK(!body.error().message().empty());
}

// ---- the "vesk/tbac" record -----------------------------------------------------

template <class Record, class Read>
void record_trip(Read read, std::string_view text) {
  brelk_fuzz::second_trip(
      read, [](const Record& r) -> std::optional<std::string> {
        auto t = vesk_json::write_value(meta::write(r));
        if (!t) return std::nullopt;
        return std::move(*t);
      },
      text);
}

void tbac_record(std::string_view text) {
  record_trip<meta::VeskTbacMeta>(meta::read_tbac_meta_text, text);
  record_trip<meta::EncryptedEnvelope>(meta::read_envelope_text, text);
  if (auto m = meta::read_tbac_meta_text(text); !m) BRELK_FUZZ_CHECK(!m.error().message().empty());
}

// ---- the broker's bearer answer ---------------------------------------------------

// The broker's side is the other end of a socket pair: it takes the query
// and answers with the input, then closes.
void bearer_answer(brelk_fuzz::Input in) {
  asio::io_context ctx;
  asio::local::stream_protocol::socket ours(ctx), broker(ctx);
  asio::local::connect_pair(ours, broker);
  std::thread peer([fd = broker.native_handle(), in] {
    std::size_t sent = 0;
    while (sent < in.size()) {
      const auto n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  vesk_eib::ipc::AssemblerRequest query;
  query.kind = vesk_eib::ipc::AssemblerRequest::Kind::GetBearerToken;
  query.provider = "calendar";
  query.requesting_tool = "t";
  std::optional<std::expected<std::optional<vesk_assembler::BearerToken>, vesk_assembler::EibError>> outcome;
  asio::co_spawn(ctx, vesk_assembler::query_bearer_token_over_stream(ours, query),
                 [&](std::exception_ptr e, auto r) {
                   BRELK_FUZZ_CHECK(!e);
                   outcome = std::move(r);
                 });
  ctx.run();
  // Our end closes whatever the reader left unread, which ends the peer.
  boost::system::error_code ec;
  ours.close(ec);
  peer.join();
  BRELK_FUZZ_CHECK(outcome.has_value());
  if (!*outcome) BRELK_FUZZ_CHECK(!(*outcome).error().display().empty());
}

}  // namespace assembler_fuzz

BRELK_FUZZ_ENTRY(assembler)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  switch (which % 5) {
    case 0: event_stream(rest); break;
    case 1: proxy_answer(rest); break;
    case 2: tbac_record(brelk_fuzz::text(rest)); break;
    case 3: tool_result(brelk_fuzz::text(rest)); break;
    default: bearer_answer(rest); break;
  }
  return 0;
}
