/*
 * Turns a command line into a policy bundle on disk and holds the help text for it. Parsing yields
 * either text to print or a filled argument struct. The run then settles the signing key, reads
 * the JSON input, fixes the creation time and hands all three to the builder, which returns the
 * files it made. Whether the bundle is signed travels as an optional scalar: empty means unsigned.
 * The option table serves the help and the parser alike, and the parser relies on its order.
 */
#include "manager/policy_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "common/file_read.hpp"
#include "common/file_write.hpp"
#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/quote.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "policy_caa/bundle_build.hpp"

namespace brelk_manager::subcommands::manager::commands::policy_bundle {

const std::string_view kAbout =
    "Build the Cedar policy bundle the Authenticator reads at boot (VESK_POLICY_BUNDLE_PATH) from a JSON export of "
    "users and agent classes. `--help` prints the input schema";

// Printed at the end of the long help only. It is plain text that no code checks against the input
// reader, so a changed input key has to be changed here as well.
const std::string_view kSchemaText =
    "INPUT FILE\n"
    "\n"
    "A JSON export of the users and agent classes to entitle. The console holds the\n"
    "source data (`users.grade_level`, `agent_class_templates.class_name`); for a\n"
    "pilot-sized population an export is sufficient.\n"
    "\n"
    "  {\n"
    "    \"version\": 1,\n"
    "    \"agent_classes\": [\n"
    "      { \"class_name\": \"research-agent\", \"min_grade_level\": 5 },\n"
    "      { \"class_name\": \"finance-agent\",  \"min_grade_level\": 8,\n"
    "        \"trust_level\": \"PolicyBound\",\n"
    "        \"scope_ceiling_json\": \"{\\\"resource\\\":\\\"ledger/*\\\"}\",\n"
    "        \"require_ciba\": true, \"ciba_actions\": [\"transfer\"],\n"
    "        \"max_calls\": 100, \"purpose_required\": true }\n"
    "    ],\n"
    "    \"users\": [\n"
    "      { \"user_id\": \"alice@example.com\", \"grade_level\": 7 },\n"
    "      { \"user_id\": \"bob@example.com\",   \"grade_level\": 2 }\n"
    "    ]\n"
    "  }\n"
    "\n"
    "`class_name` must be a real class from the console's agent_class_templates \u2014\n"
    "research-agent, dev-agent, finance-agent, sales-agent, legal-agent, ops-agent\n"
    "in the starter seed. A name nothing else uses compiles fine and silently never\n"
    "matches. Only `class_name` and `min_grade_level` are required per class; only\n"
    "`user_id` and `grade_level` per user. Unknown keys are rejected, so a typo is a\n"
    "loud error rather than a dropped entitlement.\n"
    "\n"
    "OUTPUT\n"
    "\n"
    "  entitlement.cedar    one `permit` per class, gated on principal.grade_level\n"
    "  agent_classes.json   class_name -> AgentClassEntity\n"
    "  principals.json      user_id -> { \"grade_level\": N, ... }\n"
    "  manifest.json        every file with its sha256\n"
    "  manifest.sig         Schnorr signature over manifest.json (signed mode only)\n"
    "\n"
    "Point the Authenticator at the directory with VESK_POLICY_BUNDLE_PATH, and at\n"
    "the verify key with VESK_POLICY_VERIFY_KEY_HEX.";

namespace {

namespace bb = vesk_policy_caa::bundle_build;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;

constexpr std::string_view kUsage = "Usage: brelk-manager policy-bundle [OPTIONS] --input <FILE> --out <DIR>";

// The spelling also drives parsing: the part before the first space is the option's name, and
// having a space at all means that the option takes a value.
struct OptionHelp {
  std::string_view spelling;  // as shown in help and errors
  std::string_view help;
};
// The order is fixed by parse_args, which works with positions: 0, 1, 2 and 5 take values, 3 and 4
// are flags. A new entry also needs a larger `seen` array there, and its own branch in the flag
// choice or the switch.
constexpr OptionHelp kOptions[] = {
    {"--input <FILE>",
     "JSON input describing the agent classes and users. See the long help (`--help`) for the schema"},
    {"--out <DIR>", "Directory to write the bundle into. Must not already contain files"},
    {"--signing-key-file <FILE>",
     "File holding the Ristretto255 signing scalar as 64 hex characters. Read from a file rather than an argument so "
     "the secret does not appear in `ps` output or shell history"},
    {"--generate-signing-key",
     "Generate a fresh signing key into `--signing-key-file` (which must not already exist) and use it for this "
     "build"},
    {"--unsigned",
     "Write an UNSIGNED bundle. Required, and only permitted, when no signing key is given: the Authenticator refuses "
     "an unsigned bundle whenever registration is enabled unless VESK_DEV_NO_POLICY=1 is also set"},
    {"--created-at <UNIX_SECONDS>",
     "`created_at` recorded in the manifest. Defaults to the current Unix time; pin it to make a rebuild "
     "byte-identical to an earlier one"},
};
constexpr std::string_view kVerboseHelp =
    "Increase log verbosity. Pass repeatedly for more detail. Default is warn-only; -v = info, -vv = debug, -vvv = "
    "trace";

std::string usage_error(std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage);
}

// Flushes after each text, so pieces sent in turn to standard output and standard error show up in
// the order of the calls.
void write_out(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

brelk::Error error(std::string message) { return brelk::Error(std::move(message)); }

// The key settled for this run: none for an unsigned bundle.
using Key = std::optional<Scalar>;

// Far more than any key file with white space around its 64 digits.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

// Accepts a file whose text, once trimmed, is exactly 64 hex digits of a canonical, nonzero
// scalar. The descriptor is closed on each way out of the read loop, and the checks that follow
// work on the buffered text alone.
std::expected<Scalar, brelk::Error> read_signing_key(const std::string& path) {
  const std::string shown = brelk::utf8_lossy(path);
  const std::string context = "reading signing key from " + shown;
  // A regular file only: a FIFO or a device at the path is refused before
  // a byte is read.
  const auto opened = brelk::open_regular_file(path, O_RDONLY);
  if (!opened) return std::unexpected(error(brelk::os_error_text(opened.error())).context(context));
  const int fd = *opened;
  // The key text goes straight into wiping storage, never a plain string.
  brelk::SecretBytes text;
  // Room for the common case of 64 digits and a newline, 65 bytes, without the buffer having to
  // grow.
  text.reserve(128);
  brelk::Secret<4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal that arrives before any data is read is no failure; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may set errno itself and hide the cause of the failed read.
      const int e = errno;
      ::close(fd);
      return std::unexpected(error(brelk::os_error_text(e)).context(context));
    }
    if (n == 0) break;
    text.append(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    // A path such as /dev/zero never ends: stop long before memory runs out.
    if (text.size() > kMaxKeyFileBytes) {
      ::close(fd);
      return std::unexpected(
          error(fmt::format("the file holds more than {} bytes; a key file holds 64 hex characters", kMaxKeyFileBytes))
              .context(context));
    }
  }
  ::close(fd);
  if (!brelk::is_valid_utf8(text.view())) {
    return std::unexpected(error("stream did not contain valid UTF-8").context(context));
  }
  const std::string_view digits = brelk::env::trim_whitespace(text.view());
  // Counted after trimming: 64 digits and a newline pass, while the same digits behind a "0x"
  // prefix count as 66 and are refused.
  if (digits.size() != 64) {
    return std::unexpected(error(fmt::format("signing key file {} must hold exactly 64 hex characters (32 bytes), got {}",
                                             shown, digits.size())));
  }
  brelk::Secret<32> raw;
  if (auto d = brelk::codec::hex_decode_into(digits, raw.span()); !d) {
    return std::unexpected(error(d.error().message).context(fmt::format("signing key in {} is not hex", shown)));
  }
  // Canonical means below the group order. A larger value, such as 64 times the digit f, is
  // refused here instead of being reduced to some other key.
  auto scalar = Scalar::from_canonical_bytes(raw.span());
  if (!scalar) return std::unexpected(error(fmt::format("signing key in {} is not a canonical Ristretto255 scalar", shown)));
  // The zero key's public point is the identity, under which a forged
  // signature verifies: never sign with it.
  if (scalar->is_zero()) {
    return std::unexpected(error(fmt::format(
        "signing key in {} is the zero scalar; generate a new key with --generate-signing-key", shown)));
  }
  return std::move(*scalar);
}

// Returns the key only once its file has been written, synced and closed without error, so no
// bundle gets signed with a key that was not saved.
std::expected<Scalar, brelk::Error> generate_signing_key(const std::string& path) {
  const std::string shown = brelk::utf8_lossy(path);
  struct stat st {};
  // An early check that gives the clearer message. It follows links, so a link to nothing passes
  // here and is stopped by the open below.
  if (::stat(path.c_str(), &st) == 0) {
    return std::unexpected(
        error(fmt::format("--generate-signing-key refuses to overwrite {}; remove it or pick another path", shown)));
  }
  Scalar key = Scalar::random_nonzero(qk_crypto_signcrypt::random::os_random());
  brelk::Secret<64> hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    // High half first, the order the reader decodes: the byte 0xAF becomes 'a' at 2i and 'f' at 2i
    // + 1. The digits go straight into the wiping buffer, not through a string.
    hex.data()[2 * i] = static_cast<std::uint8_t>(kHex[key.bytes()[i] >> 4]);
    hex.data()[2 * i + 1] = static_cast<std::uint8_t>(kHex[key.bytes()[i] & 0x0F]);
  }
  const std::string context = "writing signing key to " + shown;
  // The key file itself is created, new (O_EXCL: a file that appeared since
  // the check above is refused, never replaced; no link is followed), so no
  // other file of the user's is touched. A write that fails part-way removes
  // the file it made: a rerun is then not refused by a broken key file.
  const auto opened = brelk::open_regular_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened) return std::unexpected(error(brelk::os_error_text(opened.error())).context(context));
  const int fd = *opened;
  // Holds the first failure. The steps after it are skipped or leave it alone, so the message
  // names the original cause and not a later effect.
  std::error_code failure;
  if (auto written = brelk::write_all(fd, hex.span()); !written) failure = written.error();
  // Repeats only while fsync is interrupted: success ends the loop, and any other error is stored
  // in `failure`, which ends it too.
  while (!failure && ::fsync(fd) != 0)
    if (errno != EINTR) failure = std::error_code(errno, std::generic_category());
  // Runs even after a failure, so the descriptor is released on both paths. The close can itself
  // report a lost write, which counts when nothing failed before it.
  if (::close(fd) != 0 && !failure) failure = std::error_code(errno, std::generic_category());
  if (failure) {
    ::unlink(path.c_str());
    return std::unexpected(error(brelk::os_error_text(failure)).context(context));
  }
  write_out(stderr, fmt::format("Generated a new signing key in {} \u2014 back it up; rebuilding a bundle with a "
                                "different key changes VESK_POLICY_VERIFY_KEY_HEX.\n",
                                shown));
  return key;
}

// Has three outcomes: a key, a success that holds no key, or an error when neither a key file nor
// --unsigned was given. Going unsigned therefore takes an explicit choice. parse_args has already
// refused --unsigned together with a key file; for a caller that fills the struct itself, the key
// file wins.
std::expected<Key, brelk::Error> settle_key(const PolicyBundleArgs& a) {
  if (a.signing_key_file) {
    auto k = a.generate_signing_key ? generate_signing_key(*a.signing_key_file) : read_signing_key(*a.signing_key_file);
    if (!k) return std::unexpected(std::move(k.error()));
    return Key(std::move(*k));
  }
  // A success with an empty optional, not an error: run tells the two apart by checking the outer
  // and the inner layer separately.
  if (a.unsigned_bundle) return Key();
  return std::unexpected(error(
      "no signing key given. Pass --signing-key-file <FILE> to sign the bundle (add --generate-signing-key to create "
      "one), or --unsigned to deliberately produce a dev-only unsigned bundle."));
}

// When the build error has an underlying cause, the cause becomes the error and the builder's
// message its context; otherwise the message stands alone.
brelk::Error build_failure(const bb::BuildError& e) {
  if (auto src = e.source()) return error(*src).context(e.message());
  return error(e.message());
}

constexpr std::string_view kUnsignedWarning =
    "\n"
    "*** UNSIGNED BUNDLE ***\n"
    "No manifest.sig was written. This bundle loads only via load_unsigned_bundle,\n"
    "which the Authenticator refuses whenever registration is enabled (VESK_AS_URL set)\n"
    "unless VESK_DEV_NO_POLICY=1 is ALSO set. Do not ship this to a customer.\n"
    "Re-run with --signing-key-file to produce a signed bundle.\n";

}  // namespace

std::string short_help() {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, kUsage);
  for (const auto& o : kOptions) out += fmt::format("      {:<28} {}\n", o.spelling, o.help);
  out += fmt::format("  -v, --verbose...{:<18} {}\n", "", kVerboseHelp);
  out += fmt::format("  -h, --help{:<24} {}\n", "", "Print help (see more with '--help')");
  return out;
}

std::string long_help() {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, kUsage);
  for (const auto& o : kOptions) out += fmt::format("      {}\n          {}\n\n", o.spelling, o.help);
  out += fmt::format("  -v, --verbose...\n          {}\n\n", kVerboseHelp);
  out += "  -h, --help\n          Print help (see a summary with '-h')\n\n";
  out += kSchemaText;
  out += '\n';
  return out;
}

// Reads from left to right and returns at the first problem or help request, so `-h` wins over
// mistakes after it but not over those before it. `args` is filled only at the very end; until
// then the result carries text to print.
Parsed parse_args(std::span<const std::string> args) {
  Parsed p;
  PolicyBundleArgs a;
  // One mark for each entry of kOptions, by position. It catches repeats, and it shows at the end
  // whether a required option was given, even with an empty value.
  bool seen[6] = {};
  auto fail = [&p](std::string message) {
    p.text = usage_error(message);
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      p.text = arg == "-h" ? short_help() : long_help();
      p.to_stdout = true;
      return p;
    }
    if (arg == "--verbose") {
      ++p.verbose;
      continue;
    }
    // Counts the letters after the dash: "-vvv" adds 3. A mix such as "-vx" does not match and is
    // refused further down as unexpected.
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == 'v' && arg.find_first_not_of('v', 1) == std::string::npos) {
      p.verbose += static_cast<unsigned>(arg.size() - 1);
      continue;
    }
    // Splits at the first '=' only, so "--out=a=b" gives the name "--out" and the value "a=b".
    // With no '=' the position is npos, and the name is the whole argument.
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    // The table's size stands for "not found"; the loop replaces it when a name matches in full.
    // Shortened names are not accepted.
    std::size_t index = std::size(kOptions);
    for (std::size_t k = 0; k < std::size(kOptions); ++k) {
      const auto sp = kOptions[k].spelling;
      if (sp.substr(0, sp.find(' ')) == name) index = k;
    }
    if (!arg.starts_with("--") || index == std::size(kOptions)) {
      return fail(fmt::format("unexpected argument {} found", brelk::quoted(arg)));
    }
    const OptionHelp& opt = kOptions[index];
    const bool takes_value = opt.spelling.find(' ') != std::string_view::npos;
    if (seen[index]) return fail(fmt::format("the argument '{}' cannot be used multiple times", opt.spelling));
    seen[index] = true;
    if (!takes_value) {
      // Tests for the '=' itself and not for text behind it, so "--unsigned=" is refused as well.
      if (eq != std::string::npos) {
        return fail(fmt::format("unexpected value {} for '{}' found; no more were expected",
                                brelk::quoted(arg.substr(eq + 1)), opt.spelling));
      }
      (index == 3 ? a.generate_signing_key : a.unsigned_bundle) = true;
      continue;
    }
    // The value follows '=' or is the next argument. A next argument that starts with '-' and is
    // longer than that one character is taken for an option: "--out -x" reports a missing value,
    // "--out=-x" works, and a lone "-" is accepted as a value.
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      return fail(fmt::format("a value is required for '{}' but none was supplied", opt.spelling));
    }
    switch (index) {
      case 0: a.input = value; break;
      case 1: a.out = value; break;
      case 2: a.signing_key_file = value; break;
      default: {
        // Only position 5, --created-at, gets here: 0 to 2 have their own cases and the flags have
        // already gone on to the next argument.
        const auto v = brelk::parse_int<std::uint64_t>(value);
        if (!v) {
          return fail(fmt::format("invalid value {} for '{}': {}", brelk::quoted(value), opt.spelling,
                                  v.error().message()));
        }
        a.created_at = *v;
      }
    }
  }
  // Checked after the loop, so the order in which the two options were given makes no difference.
  if (a.unsigned_bundle && a.signing_key_file) {
    return fail("the argument '--unsigned' cannot be used with '--signing-key-file <FILE>'");
  }
  // Gathers all missing options before failing, so the user sees them in one message.
  // --signing-key-file joins the list only when --generate-signing-key was given without it.
  std::string missing;
  if (!seen[0]) missing += "\n  --input <FILE>";
  if (!seen[1]) missing += "\n  --out <DIR>";
  if (a.generate_signing_key && !a.signing_key_file) missing += "\n  --signing-key-file <FILE>";
  if (!missing.empty()) return fail("the following required arguments were not provided:" + missing);
  p.args = std::move(a);
  return p;
}

// Each step needs the one before it to succeed, and nothing goes to standard output until the
// bundle is built. The key is settled first, so a key problem is reported before the input file is
// even opened.
Outcome run(const PolicyBundleArgs& args) {
  auto key = settle_key(args);
  if (!key) return std::unexpected(std::move(key.error()));

  auto input = bb::read_input(args.input);
  if (!input) return std::unexpected(build_failure(input.error()).context("reading " + brelk::utf8_lossy(args.input)));

  // Stays 0 when no time was given and the clock has no usable value: time() returns -1 on
  // failure, and the test for more than 0 keeps that from turning into a huge unsigned number.
  std::uint64_t created_at = 0;
  if (args.created_at) {
    created_at = *args.created_at;
  } else if (const std::time_t now = std::time(nullptr); now > 0) {
    created_at = static_cast<std::uint64_t>(now);
  }

  const std::string out = brelk::utf8_lossy(args.out);
  // The first star unwraps the expected, the second the optional, and the address of the scalar is
  // passed on. A null pointer tells the builder to leave the bundle unsigned. `key` owns the
  // scalar, so it has to live through the call.
  auto files = bb::build(*input, args.out, created_at, *key ? &**key : nullptr);
  if (!files) return std::unexpected(build_failure(files.error()).context("building bundle in " + out));

  std::string text = fmt::format("Wrote {} classes and {} users to {}\n", input->agent_classes.size(),
                                 input->users.size(), out);
  for (const auto& f : *files) text += "  " + f.first + "\n";
  text += "  manifest.json\n";
  if (*key) {
    // The public half is derived again from the scalar by multiplying the base point. It is 32
    // bytes, so 64 hex digits are printed; the signing scalar itself is not shown.
    const auto verify_key = Point::mul_base(**key).compress();
    text += "  manifest.sig\n\nSIGNED. Configure the Authenticator with:\n";
    text += "  VESK_POLICY_BUNDLE_PATH=" + out + "\n";
    text += "  VESK_POLICY_VERIFY_KEY_HEX=" + brelk::codec::hex_encode(verify_key) + "\n";
    write_out(stdout, text);
    return 0;
  }
  // The file list first, then the warning, then the settings: on a terminal
  // showing both streams the warning sits right above the unsigned settings.
  write_out(stdout, text);
  write_out(stderr, kUnsignedWarning);
  write_out(stdout,
            "\nUNSIGNED (dev only). Configure with:\n  VESK_POLICY_BUNDLE_PATH=" + out +
                "\n  (leave VESK_POLICY_VERIFY_KEY_HEX unset)\n");
  return 0;
}

}  // namespace brelk_manager::subcommands::manager::commands::policy_bundle
