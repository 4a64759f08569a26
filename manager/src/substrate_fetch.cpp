/*
 * Looks up one session record in Redis by its id and prints a summary in which the two secret
 * fields are fixed placeholder text. Environment, URL, connection and lookup form a chain: the
 * first that fails returns an error whose prefix names the stage, and nothing is printed. A
 * session that does not exist is a normal result, with its own line of output and exit code 0.
 */
#include <cstdio>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/quote.hpp"
#include "manager/sdk.hpp"
#include "redis/client.hpp"
#include "redis/key_table.hpp"

namespace brelk_manager::subcommands::sdk::commands {
namespace {

// A present value is quoted inside Some(...), so a stored text of None still prints differently
// from an absent value.
std::string optional_text(const std::optional<std::string>& s) {
  return s ? "Some(" + brelk::quoted(*s) + ")" : std::string("None");
}

}  // namespace

Outcome substrate_fetch(std::uint64_t session_id) {
  namespace kt = vesk_redis::key_table;
  auto url = brelk::env::read_utf8(brelk::vars::VESK_CUSTOMER_REDIS_URL);
  if (!url) return std::unexpected(brelk::Error("VESK_CUSTOMER_REDIS_URL not set"));
  // Refused before any connection; no text here repeats the URL, which may
  // carry a password.
  auto info = vesk_redis::parse_url(*url);
  if (!info) return std::unexpected(brelk::Error("redis client open: " + info.error().message()));
  auto conn = vesk_redis::open_with_retries(*info);
  if (!conn) return std::unexpected(brelk::Error("redis connect: " + conn.error().message()));
  auto record = kt::get_session(*conn, session_id);
  if (!record) return std::unexpected(brelk::Error("get_session: " + record.error().message()));
  std::string out;
  // The lookup's own failure has already returned above; an empty optional here means Redis
  // answered and holds no such session.
  if (!*record) {
    out = fmt::format("no session found for {}\n", session_id);
  } else {
    const kt::RawSessionRecord& r = **record;
    out = fmt::format(
        "session_id: {}\ncurrent_epoch: {}\nstatus: {}\naudience: {}\nscope_ceiling: {}\n"
        "k_session_root: [REDACTED 32 bytes]\nverifier_secret: [REDACTED 32 bytes]\nsek_valid_from..until: {}..{}\n",
        session_id, r.current_epoch, kt::status_name(r.status), optional_text(r.audience),
        optional_text(r.scope_ceiling), r.sek_valid_from, r.sek_valid_until);
  }
  // The record (and its secrets) is wiped when it goes out of scope here.
  record->reset();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace brelk_manager::subcommands::sdk::commands
