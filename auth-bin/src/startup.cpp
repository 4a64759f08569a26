#include "auth_bin/startup.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "keystore/file_store.hpp"
#include "keystore/memory.hpp"
#include "keystore/uak_store.hpp"
#include "url/url.hpp"

namespace vesk_auth_bin::runtime {

namespace log = brelk::log;
using vesk_keystore::KeyStoreError;

namespace {

constexpr std::string_view kStartupTarget = "vesk_auth_bin::runtime";
constexpr std::string_view kExpectation =
    "expected an https URL, or in development mode a plain-http URL to the loopback host";

bool ascii_iequals(std::string_view a, std::string_view b) {
  return brelk::env::ascii_lower(a) == brelk::env::ascii_lower(b);
}

// The host the transport rule takes from the text after "://" (cut at the
// first "/", then the first "?"; between "[" and "]", or before the first
// ":"), judged by the loopback rule for bare text: exactly "localhost", or
// an IP literal of 127.0.0.0/8 or ::1. So any scheme may name a loopback
// host, and user information before the host makes it none.
bool text_host_is_loopback(std::string_view url) {
  const std::string_view after = url.substr(url.find("://") + 3);
  std::string_view rest = after.substr(0, after.find('/'));
  rest = rest.substr(0, rest.find('?'));
  std::string_view written = rest.substr(0, rest.find(':'));
  if (rest.starts_with('[')) {
    written = rest.substr(1);
    written = written.substr(0, written.find(']'));
  }
  return vesk_url::is_loopback_literal(written);
}

// What the HTTP client would dial: the URL as the one URL parser reads it,
// when that is plain http (https passes the rule whatever its host). The
// parser reads the text otherwise than the rule above where blanks lead it
// or a tab or line break stands inside it (" http://127.0.0.1:@evil.example/"
// and "ht\ttp://…" are plain http to evil.example), and where user
// information stands before the host ("http://127.0.0.1:@evil.example/"). A
// URL it refuses (a port past 65535, say), or reads with another scheme, is
// never dialled: the client takes only what this parser reads as http or
// https.
std::optional<vesk_url::Url> dialled_as_plain_http(std::string_view url) {
  auto parsed = vesk_url::parse(url);
  if (!parsed || parsed->scheme != "http") return std::nullopt;
  return std::move(*parsed);
}

bool switch_on(std::string_view name, bool upper_yes) {
  auto v = brelk::env::read_raw(name);
  if (!v) return false;
  return *v == "1" || *v == "true" || *v == "TRUE" || *v == "yes" || (upper_yes && *v == "YES");
}

}  // namespace

std::expected<void, brelk::Error> validate_as_url_transport(std::string_view url, bool production) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(brelk::Error(fmt::format("VESK_AS_URL {} has no scheme; {}", brelk::quoted(url), kExpectation)));
  const std::string_view scheme = url.substr(0, sep);
  if (ascii_iequals(scheme, "https")) return {};
  // The text's scheme and host, and the URL as the client would dial it:
  // the stricter reading wins, so the text never passes a host the client
  // reads otherwise.
  const auto dialled = dialled_as_plain_http(url);
  const bool dialled_loopback =
      !dialled || (dialled->username.empty() && dialled->password.empty() && vesk_url::is_loopback(dialled->host));
  const bool text_loopback = text_host_is_loopback(url);
  if (text_loopback && dialled_loopback) return {};
  if (text_loopback || ascii_iequals(scheme, "http")) {
    if (production)
      return std::unexpected(brelk::Error(fmt::format(
          "VESK_AS_URL {} is plain HTTP and host is not loopback; VESK_PRODUCTION_MODE forbids this configuration",
          brelk::quoted(url))));
    log::warn(kStartupTarget, "VESK_AS_URL is plain HTTP outside loopback; this configuration is REJECTED when "
                       "VESK_PRODUCTION_MODE is set",
              {log::field("auth_server_url", url)});
    return {};
  }
  return std::unexpected(brelk::Error(
      fmt::format("VESK_AS_URL {} has unsupported scheme {}; {}", brelk::quoted(url), brelk::quoted(scheme), kExpectation)));
}

std::expected<std::optional<std::vector<Pin>>, brelk::Error> parse_pinned_ik_sp_env(std::string_view name) {
  auto read = brelk::env::read_utf8_or_refuse(name);
  if (!read) return std::unexpected(brelk::Error("value is not valid UTF-8"));
  if (!*read) return std::optional<std::vector<Pin>>{};
  const auto& text = *read;
  std::vector<std::string_view> items;
  for (auto piece : brelk::env::split_commas(*text)) {
    piece = brelk::env::trim_whitespace(piece);
    if (!piece.empty()) items.push_back(piece);
  }
  if (items.empty()) return std::unexpected(brelk::Error("must contain at least one hex value"));
  std::vector<Pin> pins;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto bytes = brelk::hex_text_decode(items[i]);
    if (!bytes)
      return std::unexpected(brelk::Error(fmt::format("entry [{}] is not valid hex: {}", i, bytes.error().message())));
    if (bytes->size() != 32)
      return std::unexpected(brelk::Error(fmt::format("entry [{}] must be exactly 32 bytes (64 hex chars), got {}", i, bytes->size())));
    Pin pin{};
    std::copy(bytes->view().begin(), bytes->view().end(), pin.begin());
    pins.push_back(pin);
  }
  return std::optional<std::vector<Pin>>{std::move(pins)};
}

bool ciba_master_gate_on() { return switch_on(brelk::vars::VESK_ENABLE_CIBA, true); }
bool ciba_manual_relay_on() { return switch_on(brelk::vars::VESK_CIBA_MANUAL_RELAY, true); }
bool keystore_dev_mode_requested() { return switch_on(brelk::vars::VESK_KEYSTORE_DEV_MODE, false); }

std::expected<RuntimeKeyStore, KeyStoreError> initialize_keystore(std::string_view mode, std::string_view agent_id,
                                                                  bool dev_override,
                                                                  const std::optional<std::filesystem::path>& base_dir) {
  using vesk_keystore::file_store::WrappedFileKeyStore;
  if (mode == "memory") {
    auto store = vesk_keystore::memory::MemoryKeyStore::create();
    return RuntimeKeyStore{store, store};
  }
  if (mode != "file")
    return std::unexpected(
        KeyStoreError::of(KeyStoreError::Kind::InvalidKeyId, fmt::format("unsupported VESK_KEYSTORE_MODE: {}", mode)));

  auto dir = WrappedFileKeyStore::per_agent_base_dir(
      WrappedFileKeyStore::default_base_dir(brelk::env::read_raw("XDG_DATA_HOME"), brelk::env::read_raw("HOME")),
      agent_id);
  if (!dir) return std::unexpected(dir.error());
  if (base_dir) {
    if (!base_dir->is_absolute())
      return std::unexpected(KeyStoreError::of(
          KeyStoreError::Kind::UakLoadFailed,
          fmt::format("VESK_KEYSTORE_DIR = {} must be an absolute path; a relative base resolves against this "
                      "daemon's cwd (`/` under launchd) and the create fails EROFS on a sealed root volume",
                      brelk::quoted(base_dir->native()))));
    *dir = *base_dir / std::string(agent_id);
  }
  // An agent the supervisor registers anew at every start never reads key
  // files it cannot unwrap: they are moved aside rather than refused.
  const auto orphans = switch_on(brelk::vars::VESK_KEYSTORE_SET_ASIDE_UNREADABLE, false)
                           ? WrappedFileKeyStore::Orphans::SetAside
                           : WrappedFileKeyStore::Orphans::Refuse;
  auto opened = WrappedFileKeyStore::with_keyring_entry(*dir, std::string(vesk_keystore::uak_store::kKeyringService),
                                                        std::string(agent_id), orphans);
  using vesk_keystore::file_store::SealedRecordStore;
  if (opened) {
    const bool discarded = (*opened)->discarded_entry();
    const auto service = vesk_keystore::uak_store::kKeyringService;
    if (const auto& aside = (*opened)->set_aside_to(); aside && discarded)
      log::warn(kStartupTarget,
                fmt::format("keyring entry {}/{} held a UAK that opens none of the key files in {}, so they were "
                            "wrapped under another one; the entry was not adopted, moved them aside unread to {} and "
                            "this agent registers anew",
                            service, agent_id, dir->string(), aside->string()),
                {log::field("moved_to", aside->string())});
    else if (aside)
      log::warn(kStartupTarget,
                fmt::format("keyring entry {}/{} held no UAK, so the key files in {} were wrapped under an earlier one "
                            "(kernel keyrings do not survive a reboot); moved them aside unread to {} and this agent "
                            "registers anew",
                            service, agent_id, dir->string(), aside->string()),
                {log::field("moved_to", aside->string())});
    else if (discarded)
      log::warn(kStartupTarget,
                fmt::format("keyring entry {}/{} held a UAK under which nothing in {} was wrapped: it was not adopted "
                            "(whoever ran under this uid before could have put it there), and a new UAK replaces it",
                            service, agent_id, dir->string()));
    return RuntimeKeyStore{*opened, std::make_shared<SealedRecordStore>(*opened)};
  }
  if (dev_override) {
    log::warn(kStartupTarget,
              "VESK_KEYSTORE_DEV_MODE=true: platform keyring unavailable; file keystore falls back to an EPHEMERAL "
              "UAK — sealed keys will NOT survive restart. Test/dev only.",
              {log::field("error", opened.error().message())});
    auto fallback = WrappedFileKeyStore::create(*dir);
    if (!fallback) return std::unexpected(fallback.error());
    return RuntimeKeyStore{*fallback, std::make_shared<SealedRecordStore>(*fallback)};
  }
  return std::unexpected(KeyStoreError::of(
      KeyStoreError::Kind::UakLoadFailed,
      fmt::format("durable file keystore requires a persistent UAK (platform keyring entry vesk-keystore/{}); refusing "
                  "to start with an ephemeral UAK that would orphan sealed keys on restart (FIX-015). Set "
                  "VESK_KEYSTORE_DEV_MODE=true to override for test/dev (the override is IGNORED under "
                  "VESK_PRODUCTION_MODE, B2). Cause: {}",
                  agent_id, opened.error().message())));
}

}  // namespace vesk_auth_bin::runtime
