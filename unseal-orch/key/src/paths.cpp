/*
 * Builds the paths under the socket directory and turns the supervisor's three list settings into
 * typed containers. Each list parser hands for_each_piece a lambda that fills a local container;
 * the two pair lists split their pieces with split_pair, and UUID text in any list is decoded by
 * decode_uuid. The first piece that fails ends the walk, and the half-filled container is dropped
 * with it, so a caller gets the whole list or one error text. Removing the readiness file is the
 * only step that touches the file system, and it runs as a blocking job off the coroutine.
 */
#include "unseal_orch/paths.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "common/async_blocking.hpp"
#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/hex_text.hpp"
#include "common/parse_int.hpp"
#include "common/quote.hpp"

namespace vesk_unseal_orch::paths {

namespace {

// Adds the first slash only when dir does not already end in one, so "/d" and "/d/" both give
// "/d/unseal/...". An empty dir gets the slash too, which makes the result start at the root.
std::string join(std::string_view dir, std::string_view a, std::string_view b) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += a;
  out += '/';
  out += b;
  return out;
}

// The UUID text (trimmed here) as 16 bytes, or the decoder's reason.
std::expected<AuthUuid, std::string> decode_uuid(std::string_view text) {
  AuthUuid out{};
  if (auto done = brelk::hex_text_decode_into(brelk::env::trim_whitespace(text), out); !done)
    return std::unexpected(done.error().message());
  return out;
}

// Calls `piece` for each trimmed, non-empty piece; the first error wins.
template <class F>
std::expected<void, std::string> for_each_piece(std::string_view text, F&& piece) {
  for (auto raw : brelk::env::split_commas(text)) {
    const auto trimmed = brelk::env::trim_whitespace(raw);
    // Tested after trimming, so " , ," never reaches the callback and an empty or blank list
    // succeeds with no entries.
    if (trimmed.empty()) continue;
    if (auto r = piece(trimmed); !r) return r;
  }
  return {};
}

// The two texts are views into the caller's list, so a Pair must not outlive that string. They
// keep their blanks because the error texts quote them; decoding and number parsing trim for
// themselves.
struct Pair {
  std::string_view uuid_text;  // before the first colon, as written
  std::string_view value_text;  // after it, as written
  AuthUuid uuid;
};

// Splits "uuid:value" and decodes the UUID; `shape` names the expected form
// in the no-colon refusal.
std::expected<Pair, std::string> split_pair(std::string_view piece, std::string_view shape) {
  const auto colon = piece.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("expected '{}' pair, got {}", shape, brelk::quoted(piece)));
  // Only the first colon separates: for "<uuid>:1:2" the value is "1:2", which the caller's
  // integer parse then refuses.
  Pair p{piece.substr(0, colon), piece.substr(colon + 1), {}};
  auto uuid = decode_uuid(p.uuid_text);
  if (!uuid) return std::unexpected(fmt::format("invalid auth_uuid {}: {}", brelk::quoted(p.uuid_text), uuid.error()));
  p.uuid = *uuid;
  return p;
}

}  // namespace

std::string uuid_hex(const AuthUuid& uuid) { return brelk::codec::hex_encode(uuid); }

std::string unseal_socket_path(std::string_view socket_dir, std::string_view uuid_text) {
  return join(socket_dir, "unseal", std::string(uuid_text) + ".sock");
}

std::string readiness_file_path(std::string_view socket_dir) { return join(socket_dir, "ready", ".orch_ready"); }

boost::asio::awaitable<std::expected<void, std::error_code>> remove_readiness_file(std::string socket_dir) {
  // Held in the coroutine frame, so the reference the job captures stays valid while this
  // coroutine is suspended.
  const std::string path = readiness_file_path(socket_dir);
  // On the runtime's pool for blocking work; a job the pool could not run
  // counts as an I/O error of the removal.
  auto removed = co_await brelk::async::run_blocking([&path]() -> int {
    // errno belongs to the thread that made the call, so it is read inside the job and carried out
    // as its result. 0 stands for both "removed" and "was not there".
    return std::remove(path.c_str()) != 0 && errno != ENOENT ? errno : 0;
  });
  if (!removed) co_return std::unexpected(std::make_error_code(std::errc::io_error));
  if (*removed != 0) co_return std::unexpected(std::error_code(*removed, std::generic_category()));
  co_return std::expected<void, std::error_code>{};
}

// Order and repeats are kept, since the result is a vector and nothing looks for duplicates,
// unlike in the two map parsers.
std::expected<std::vector<AuthUuid>, std::string> parse_auth_uuids(std::string_view text) {
  std::vector<AuthUuid> out;
  auto done = for_each_piece(text, [&](std::string_view piece) -> std::expected<void, std::string> {
    auto uuid = decode_uuid(piece);
    if (!uuid) return std::unexpected(fmt::format("invalid auth_uuid {}: {}", brelk::quoted(piece), uuid.error()));
    out.push_back(*uuid);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<std::map<AuthUuid, std::uint32_t>, std::string> parse_auth_uuid_peer_uids(std::string_view text) {
  std::map<AuthUuid, std::uint32_t> out;
  auto done = for_each_piece(text, [&](std::string_view piece) -> std::expected<void, std::string> {
    auto pair = split_pair(piece, "uuid:uid");
    if (!pair) return std::unexpected(std::move(pair.error()));
    auto uid = brelk::parse_int<std::uint32_t>(brelk::env::trim_whitespace(pair->value_text));
    if (!uid)
      return std::unexpected(fmt::format("invalid uid {}: {}", brelk::quoted(pair->value_text), uid.error().message()));
    // Checked before the uid scan, so "A:7,A:7" is reported as a repeated UUID rather than a
    // repeated uid. It also means the emplace below always inserts.
    if (auto it = out.find(pair->uuid); it != out.end())
      return std::unexpected(fmt::format(
          "duplicate auth_uuid {} (already mapped to uid {}, now {}) — a repeated auth_uuid would silently rebind "
          "that agent's SO_PEERCRED gate; refusing rather than guessing which pair is authoritative",
          brelk::quoted(pair->uuid_text), it->second, *uid));
    // The map is keyed by UUID, so a uid already in use can only be found by walking the entries:
    // with A:7 stored, B:7 stops here.
    for (const auto& [uuid, mapped] : out) {
      if (mapped == *uid)
        return std::unexpected(fmt::format(
            "duplicate uid {} for auth_uuid {} (already mapped from {}) — two auth_uuids on one uid would each "
            "satisfy the other's SO_PEERCRED gate; refusing to bind an unenforceable peer-uid policy",
            *uid, brelk::quoted(pair->uuid_text), uuid_hex(uuid)));
    }
    out.emplace(pair->uuid, *uid);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<std::map<AuthUuid, std::int32_t>, std::string> parse_unseal_listener_fds(std::string_view text) {
  std::map<AuthUuid, std::int32_t> out;
  auto done = for_each_piece(text, [&](std::string_view piece) -> std::expected<void, std::string> {
    auto pair = split_pair(piece, "hexuuid:fd");
    if (!pair) return std::unexpected(std::move(pair.error()));
    auto fd = brelk::parse_int<std::int32_t>(brelk::env::trim_whitespace(pair->value_text));
    if (!fd) return std::unexpected(fmt::format("invalid fd {}: {}", brelk::quoted(pair->value_text), fd.error().message()));
    // Negative numbers parse as valid integers, so this test is what refuses -1 as well as 0, 1
    // and 2.
    if (*fd < 3)
      return std::unexpected(fmt::format("refusing inherited listener fd {} for {}: stdio is never a listener", *fd,
                                         pair->uuid_text));
    // Overwrites on purpose where the uid list refuses: "A:5,A:6" leaves A on 6. Two UUIDs may
    // also name the same descriptor, as values are not compared.
    out.insert_or_assign(pair->uuid, *fd);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace vesk_unseal_orch::paths
