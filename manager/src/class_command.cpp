/*
 * Checks one signed class manifest from the command line and prints what it grants. Control runs
 * one way: the arguments are scanned, the admin key is decoded, the file is read and its format
 * peeked at, the signature is verified, and then the optional org and agent expectations are
 * compared. A step that fails returns its error at once, so the report is built only from a
 * manifest that passed them all. No state is kept between calls.
 */
#include "manager/class_command.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "class_manifest/admin_key.hpp"
#include "class_manifest/loader.hpp"
#include "common/option_scan.hpp"
#include "core/class_manifest.hpp"
#include "json/text.hpp"

namespace brelk_manager::subcommands::class_ {
namespace {

namespace cm = vesk_core::class_manifest;
namespace vcm = vesk_class_manifest;
using vesk_json::debug_quote;

constexpr std::string_view kUsage =
    "usage: brelk-manager class validate --manifest <path> --admin-key <64-hex> [--org <id>] [--agent <class>]";

brelk::Error fail(std::string message) { return brelk::Error(std::move(message)); }

// The separator goes in front of each element but the first, so an empty list comes out as "[]"
// and a single action carries no comma.
std::string action_list(const std::vector<std::string>& actions) {
  std::string out = "[";
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(actions[i]);
  }
  return out + "]";
}

// Prints the signature as VALID without testing anything itself, so it may be called only with a
// manifest that verify_v2 has returned.
std::string report(const std::string& path, const cm::ClassManifestV2& m) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("manifest      : {}", path));
  line("signature     : VALID (brelk-class-manifest-v2, canonical_v2)");
  line(fmt::format("org_id        : {}", m.org_id));
  line(fmt::format("agent_class   : {}", m.agent_class));
  line(fmt::format("version       : {}", m.version));
  // Two-way choice: whatever is not Active prints as Superseded, so a further status would need
  // its own branch here.
  line(fmt::format("status        : {}", m.status == cm::ManifestStatus::Active ? "Active" : "Superseded"));
  line(fmt::format("signing kid   : {}", m.admin_signing_kid));
  line(fmt::format("issued_at     : {} (+{} s max age)", m.issued_at, m.max_age_secs));
  line("");
  line(fmt::format("entitled tools ({}) -- the attach proxy will advertise and mint for EXACTLY these:",
                   m.entitled_tools.size()));
  // An empty tool list is still a valid manifest: the command ends with status 0 and this line
  // tells the reader what the zero means.
  if (m.entitled_tools.empty()) line("  (none -- this manifest grants nothing; the proxy would refuse every call)");
  for (const auto& [name, t] : m.entitled_tools) {
    line(fmt::format("  {}  ->  {} {}  (resource={}, action={}, provider={})", name, t.http_method, t.target_rs_url,
                     t.resource, action_list(t.action), t.provider));
  }
  line("");
  const auto& selectors = m.runtime.allowed_workload_selectors;
  line(fmt::format("allowed workload selectors ({}):", selectors.size()));
  // Empty has the opposite sense here from the tool list above: no selectors means no constraint,
  // not that nothing is allowed.
  if (selectors.empty()) line("  (none -- code-identity is unconstrained by this manifest)");
  for (const auto& s : selectors) line("  " + s);
  line("");
  line(fmt::format("OK. NOTE: the persisted rollback floor was NOT consulted or advanced, so this says nothing about "
                   "whether a running proxy would accept version {} as a forward transition. Validation deliberately "
                   "does not mutate that state.",
                   m.version));
  return out;
}

}  // namespace

// A missing option is not an error here: its slot stays empty, and run decides which ones are
// required. Scanning starts at index 2, past the program name and the word "validate".
std::expected<ValidateOpts, brelk::Error> parse_validate_args(const Args& args) {
  ValidateOpts opts;
  // The slots point into opts, so opts has to stay in place until the scan is over.
  const brelk::OptionSlot slots[] = {
      {"--manifest", &opts.manifest}, {"--admin-key", &opts.admin_key}, {"--org", &opts.org}, {"--agent", &opts.agent}};
  auto scanned = brelk::scan_options(args, 2, slots, [](const std::string& a) -> std::optional<std::string> {
    return fmt::format(
        "brelk-manager class validate: unknown argument {} (expected --manifest, --admin-key, --org, --agent)",
        debug_quote(a));
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return opts;
}

Outcome run(Args args) {
  if (args.size() < 2 || args[1] != "validate") return std::unexpected(fail(std::string(kUsage)));
  auto opts = parse_validate_args(args);
  if (!opts) return std::unexpected(std::move(opts.error()));
  if (!opts->manifest) return std::unexpected(fail("brelk-manager class validate: --manifest is required"));
  if (!opts->admin_key) {
    return std::unexpected(
        fail("brelk-manager class validate: --admin-key is required (64 hex chars, the org admin public key the "
             "manifest is signed under). Without it this would only be a schema check, and an "
             "unsigned-but-well-formed manifest is exactly what the signature exists to reject."));
  }
  // The key first: a bad key must not look like a bad manifest.
  auto key = vcm::decode_admin_key_hex(*opts->admin_key);
  if (!key) return std::unexpected(fail(key.error().message()).context("--admin-key is not a valid Ristretto255 point"));

  const std::string path = vcm::path_text(*opts->manifest);
  auto bytes = vcm::read_file_bytes(*opts->manifest);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("reading " + path));
  // Peeked at before verification, so that a manifest in the older format gets a refusal of its
  // own instead of a signature failure.
  if (!vcm::peeks_as_v2(*bytes)) return std::unexpected(fail(vcm::ClassManifestLoadError::v1_refused(path).message()));
  auto m = cm::verify_v2(*bytes, *key);
  if (!m) return std::unexpected(fail(fmt::format("signature/schema verification FAILED: {}", cm::name(m.error()))));

  // Compared after verification, so the values come from signed content. Both differences are
  // collected before returning: a manifest wrong in org and agent is reported in one message. An
  // expectation that was not passed is not checked.
  std::vector<std::string> mismatches;
  if (opts->org && *opts->org != m->org_id) {
    mismatches.push_back(fmt::format("org_id: expected {}, manifest says {}", debug_quote(*opts->org), debug_quote(m->org_id)));
  }
  if (opts->agent && *opts->agent != m->agent_class) {
    mismatches.push_back(
        fmt::format("agent_class: expected {}, manifest says {}", debug_quote(*opts->agent), debug_quote(m->agent_class)));
  }
  if (!mismatches.empty()) {
    return std::unexpected(fail(fmt::format(
        "manifest identity does not match what was expected:\n  {}\nThe signature is VALID -- this is the right key "
        "over the wrong file.",
        fmt::join(mismatches, "\n  "))));
  }

  const std::string text = report(path, *m);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace brelk_manager::subcommands::class_
