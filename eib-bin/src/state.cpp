/*
 * Keeps the broker's live grants and provider configurations behind two async locks, and reads the
 * operator settings that go with them. A change to the grants is made in memory under the write
 * lock, the lock is released, and then the store saves a snapshot that takes the read lock itself;
 * configurations stay in memory only. Work that spans a network call reads a grant with
 * lookup_stamped and hands the stamp back later, so the conditional writers can tell whether the
 * grant was replaced, deleted or revoked in between.
 */
#include "eib_bin/state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/secret.hpp"
#include "http/root_pem_file.hpp"

namespace vesk_eib_bin::state {

namespace {

constexpr std::string_view kBindingVar = brelk::vars::VESK_EIB_DESTINATION_BINDING;
constexpr std::string_view kAllowlistVar = brelk::vars::VESK_EIB_ENDPOINT_ALLOWLIST;
constexpr std::string_view kAnchorsVar = brelk::vars::VESK_EIB_TLS_TRUST_ANCHORS;

}  // namespace

// EnforceWhenBound leaves the switch for the last return, which also serves a value outside the
// enum. Without a default label, compilers can still warn about an enumerator that has no case.
std::string_view mode_name(DestinationBindingMode mode) {
  switch (mode) {
    case DestinationBindingMode::Off: return "Off";
    case DestinationBindingMode::Required: return "Required";
    case DestinationBindingMode::EnforceWhenBound: break;
  }
  return "EnforceWhenBound";
}

// Case is ignored and empty text means the default. Nothing is trimmed here, so " off" is refused;
// binding_mode_from_env trims before calling. The error quotes the lowercased text.
std::expected<DestinationBindingMode, brelk::Error> parse_binding_mode(std::string_view text) {
  const std::string v = brelk::env::ascii_lower(text);
  if (v.empty() || v == "enforce_when_bound") return DestinationBindingMode::EnforceWhenBound;
  if (v == "off") return DestinationBindingMode::Off;
  if (v == "required") return DestinationBindingMode::Required;
  return std::unexpected(brelk::Error(fmt::format("{}: unrecognized value {}                  (expected one of: off, "
                                                  "enforce_when_bound, required)",
                                                  kBindingVar, brelk::env::quote_escaped(v))));
}

// Set but unreadable is refused, never read as unset: the default would
// pass for a "required" the operator wrote.
std::expected<DestinationBindingMode, brelk::Error> binding_mode_from_env() {
  // The result nests an optional in an expected: the outer error is an unreadable variable, the
  // inner emptiness an unset one, which gives the same default as a blank value.
  auto v = brelk::env::read_utf8_or_refuse(kBindingVar);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return DestinationBindingMode::EnforceWhenBound;
  return parse_binding_mode(brelk::env::trim_whitespace(**v));
}

// Blank pieces are skipped, so stray commas are accepted and " , ,, " gives an empty list. The
// first bad entry fails the whole value, so a partly read list is never returned.
std::expected<AllowlistSetting, brelk::Error> parse_endpoint_allowlist(std::string_view value) {
  AllowlistSetting out;
  for (auto piece : brelk::env::split_commas(value)) {
    piece = brelk::env::trim_whitespace(piece);
    if (piece.empty()) continue;
    auto entry = vesk_eib::EndpointAllowlist::parse_entry(piece);
    if (!entry) return std::unexpected(brelk::Error(fmt::format("{}: {}", kAllowlistVar, entry.error().message())));
    // The origin is copied before the entry is moved away on the next line. Both vectors grow
    // together, so the same index means the same entry.
    out.allowlist.origins.push_back(entry->origin);
    out.audits.push_back(std::move(*entry));
  }
  return out;
}

// Set but unreadable is refused: an empty allowlist admits every public
// https endpoint.
std::expected<AllowlistSetting, brelk::Error> endpoint_allowlist_from_env() {
  auto v = brelk::env::read_utf8_or_refuse(kAllowlistVar);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return AllowlistSetting{};
  return parse_endpoint_allowlist(**v);
}

std::expected<vesk_eib::TlsTrustAnchors, brelk::Error> parse_tls_trust_anchors(std::string_view value) {
  const std::string path(brelk::env::trim_whitespace(value));
  // A blank value is an error here, unlike in the other two settings, where it yields the default.
  if (path.empty())
    return std::unexpected(brelk::Error(fmt::format("{} is set but empty — declare a PEM bundle path or unset it; "
                                                    "refusing to fall back to the built-in roots under a declaration",
                                                    kAnchorsVar)));
  // The size limit bounds how much a wrong path can pull into memory.
  auto bytes = brelk::read_file_within(path, vesk_http::kMaxRootPemFileBytes);
  if (!bytes)
    return std::unexpected(
        brelk::Error(fmt::format("{}={}: cannot read: {}", kAnchorsVar, path, brelk::os_error_text(bytes.error()))));
  auto anchors = vesk_eib::TlsTrustAnchors::from_pem_bundle(std::move(*bytes));
  if (!anchors)
    return std::unexpected(brelk::Error(fmt::format("{}={}: {}", kAnchorsVar, path, anchors.error().text())));
  return std::move(*anchors);
}

std::expected<vesk_eib::TlsTrustAnchors, brelk::Error> tls_trust_anchors_from_env() {
  auto v = brelk::env::read_utf8(kAnchorsVar);
  if (!v) return vesk_eib::TlsTrustAnchors{};
  return parse_tls_trust_anchors(*v);
}

// Loaded grants get no entry in generations_. A key missing there counts as generation 0, which is
// what a stamp of a grant read from disk carries until the grant is first replaced.
EibRuntimeState::EibRuntimeState(Uuid bound, vesk_eib::EibStateStore store, vesk_eib::StateKey key, EibState loaded,
                                 DestinationBindingMode mode, vesk_eib::EndpointAllowlist allowlist,
                                 vesk_eib::TlsTrustAnchors anchors)
    : bound_(bound),
      store_(std::move(store)),
      key_(std::move(key)),
      mode_(mode),
      allowlist_(std::move(allowlist)),
      anchors_(std::move(anchors)),
      grants_(std::move(loaded)) {}

// Compared in constant time, so the time taken does not tell a caller how much of a guessed id was
// right.
bool EibRuntimeState::is_bound_auth_uuid(const Uuid& u) const { return brelk::ct_equal(u.bytes, bound_.bytes); }

// An id other than the bound one is answered as absent, even when the file holds a grant under it.
// The clone lets the caller keep the grant after the lock is released.
boost::asio::awaitable<std::optional<OAuthGrant>> EibRuntimeState::lookup_grant(const Uuid& u,
                                                                                const std::string& provider) const {
  if (!is_bound_auth_uuid(u)) co_return std::nullopt;
  auto guard = co_await grants_lock_.read();
  for (const auto& e : grants_.grants)
    if (e.key.auth_uuid == u && e.key.provider == provider) co_return e.grant.clone();
  co_return std::nullopt;
}

// Takes the read lock itself, so it must not be awaited while the same caller holds the write
// lock.
boost::asio::awaitable<EibState> EibRuntimeState::snapshot_grants() const {
  auto guard = co_await grants_lock_.read();
  co_return grants_.clone();
}

// The callback uses this object and the key is passed from it, so the state must outlive the
// awaited save.
boost::asio::awaitable<EibRuntimeState::Saved> EibRuntimeState::save() {
  // The store serializes saves and takes the snapshot inside each save's
  // turn, so the save that finishes last carries the newest grants.
  co_return co_await store_.save_snapshot([this]() { return snapshot_grants(); }, key_);
}

// Under the write lock: the grant replaces the first entry of the key, or
// is appended, and the key draws a new generation.
void EibRuntimeState::put(const Uuid& u, const std::string& provider, OAuthGrant grant) {
  bool found = false;
  for (auto& e : grants_.grants) {
    if (e.key.auth_uuid == u && e.key.provider == provider) {
      e.grant = std::move(grant);
      found = true;
      break;
    }
  }
  if (!found) grants_.grants.push_back({{u, provider}, std::move(grant)});
  // One rising counter serves all keys and is not reset by a delete or a revocation. A grant that
  // is deleted and stored again thus gets a new number, and a stamp of the earlier one does not
  // match it.
  generations_.insert_or_assign(Key{u.to_string(), provider}, ++last_generation_);
}

// Under the lock.
bool EibRuntimeState::holds(const GrantStamp& read, const Uuid& u, const std::string& provider,
                            StoreIf condition) const {
  // A revocation voids earlier stamps under either condition. NotRevoked asks nothing more, so
  // such a write may land on a replaced or deleted grant; Unchanged goes on to compare the entry
  // itself.
  if (revocations_ != read.revocations) return false;
  if (condition == StoreIf::NotRevoked) return true;
  // Presence needs its own test, because a deleted grant and one loaded from disk both lack a
  // generation and would both read as 0.
  const bool present = std::any_of(grants_.grants.begin(), grants_.grants.end(), [&](const auto& e) {
    return e.key.auth_uuid == u && e.key.provider == provider;
  });
  if (!present) return false;
  auto it = generations_.find(Key{u.to_string(), provider});
  // A grant loaded from disk is stamped 0. If a put meanwhile gave its key generation 7, the
  // comparison is 7 against 0 and the stamp no longer holds.
  return (it == generations_.end() ? 0 : it->second) == read.generation;
}

// The id and provider references are used after a suspension, so the caller's objects must live
// until the result is in. The id is not compared with the bound one; the lookups do that. A failed
// save leaves the grant in memory and returns the error.
boost::asio::awaitable<EibRuntimeState::Saved> EibRuntimeState::upsert_grant_and_save(const Uuid& u,
                                                                                       const std::string& provider,
                                                                                       OAuthGrant grant) {
  {
    // This block releases the write lock before save, whose snapshot needs the read lock; holding
    // it longer would leave the save waiting on its own caller.
    auto guard = co_await grants_lock_.write();
    put(u, provider, std::move(grant));
  }
  co_return co_await save();
}

// Erases each entry of the key, not just the first, so a duplicate cannot surface once the first
// is gone. Deleting an absent key still saves.
boost::asio::awaitable<EibRuntimeState::Saved> EibRuntimeState::delete_grant_and_save(const Uuid& u,
                                                                                      const std::string& provider) {
  {
    auto guard = co_await grants_lock_.write();
    std::erase_if(grants_.grants, [&](const auto& e) { return e.key.auth_uuid == u && e.key.provider == provider; });
    generations_.erase(Key{u.to_string(), provider});
  }
  co_return co_await save();
}

// Grant and stamp are read under one hold of the lock, so the stamp describes exactly the grant
// returned.
boost::asio::awaitable<std::optional<StampedGrant>> EibRuntimeState::lookup_stamped(
    const Uuid& u, const std::string& provider) const {
  if (!is_bound_auth_uuid(u)) co_return std::nullopt;
  auto guard = co_await grants_lock_.read();
  for (const auto& e : grants_.grants) {
    if (e.key.auth_uuid == u && e.key.provider == provider) {
      auto it = generations_.find(Key{u.to_string(), provider});
      co_return StampedGrant{e.grant.clone(), {it == generations_.end() ? 0 : it->second, revocations_}};
    }
  }
  co_return std::nullopt;
}

// The check and the write share one hold of the write lock, so no other writer fits between them.
// Superseded means nothing was changed or saved; an error means the grant is in memory but the
// save failed.
boost::asio::awaitable<EibRuntimeState::Conditional> EibRuntimeState::upsert_grant_if_and_save(
    const Uuid& u, const std::string& provider, const GrantStamp& read, StoreIf condition, OAuthGrant grant) {
  {
    auto guard = co_await grants_lock_.write();
    if (!holds(read, u, provider, condition)) co_return Landed::Superseded;
    put(u, provider, std::move(grant));
  }
  if (auto saved = co_await save(); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return Landed::Stored;
}

// Meant for a grant whose stamp may be out of date: if it was read at generation 3 and is now at
// 4, the newer grant stays and the answer is Superseded.
boost::asio::awaitable<EibRuntimeState::Conditional> EibRuntimeState::delete_grant_if_unchanged_and_save(
    const Uuid& u, const std::string& provider, const GrantStamp& read) {
  {
    auto guard = co_await grants_lock_.write();
    if (!holds(read, u, provider, StoreIf::Unchanged)) co_return Landed::Superseded;
    std::erase_if(grants_.grants, [&](const auto& e) { return e.key.auth_uuid == u && e.key.provider == provider; });
    generations_.erase(Key{u.to_string(), provider});
  }
  if (auto saved = co_await save(); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return Landed::Stored;
}

boost::asio::awaitable<EibRuntimeState::Saved> EibRuntimeState::revoke() {
  // Raised before the first suspension, so code that polls the flag sees the revocation while this
  // call still waits for the lock.
  revoked.store(true);
  {
    auto guard = co_await grants_lock_.write();
    grants_.grants.clear();
    generations_.clear();
    // A count rather than a flag: stamps taken before this point stop matching for good, while
    // those of grants stored afterwards work normally.
    ++revocations_;
  }
  {
    // The two locks are held one after the other and not together, so there is no lock order to
    // keep.
    auto guard = co_await configs_lock_.write();
    configs_.clear();
  }
  co_return co_await save();
}

// Replaces an earlier configuration of the same key. Nothing is saved, so a configuration has to
// be registered again after a restart.
boost::asio::awaitable<void> EibRuntimeState::register_provider_config(const Uuid& u, const std::string& provider,
                                                                       ProviderConfig c) {
  auto guard = co_await configs_lock_.write();
  configs_.insert_or_assign(Key{u.to_string(), provider}, std::move(c));
}

// Looks up by key alone, without the bound-id check the grant lookups make, and returns a clone
// that outlives the lock.
boost::asio::awaitable<std::optional<ProviderConfig>> EibRuntimeState::provider_config(
    const Uuid& u, const std::string& provider) const {
  auto guard = co_await configs_lock_.read();
  auto it = configs_.find(Key{u.to_string(), provider});
  if (it == configs_.end()) co_return std::nullopt;
  co_return it->second.clone();
}

}  // namespace vesk_eib_bin::state
