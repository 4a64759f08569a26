// The service commands' readers of outside text: the first byte picks the
// operator environment file, a Redis URL, or an HGETALL reply of a session
// (lines "field=value"). A file that reads reads the same twice; a Redis URL
// refusal never repeats the URL, which may carry a password (a URL that is
// itself a piece of the reader's fixed advice text is no repetition).
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "manager/daemon/env_file.hpp"
#include "redis/client.hpp"
#include "redis/key_table.hpp"

namespace service_texts_fuzz {
const bool kQuiet = brelk_fuzz::quiet();
namespace win = brelk_manager::subcommands::manager::commands::daemon::win;

// The Redis URL refusals whose words never come from the URL (the advice on
// what to write, "redis://[[user]:password@]host..."). The fuzzer learns
// them from the comparisons and feeds a piece back as the URL; that piece
// then appears in the refusal without the refusal repeating anything the
// operator wrote. Taken from the reader itself, so they follow its wording.
const std::vector<std::string>& fixed_url_refusals() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const char* probe : {"", "rediss://h", "redis://h#f", "unix://h/s", "unix:///", "redis://", "redis://h:0",
                              "redis://h/x"}) {
      if (auto r = vesk_redis::parse_url(probe); !r) out.push_back(r.error().message());
    }
    return out;
  }();
  return all;
}

bool piece_of_fixed_refusal(std::string_view text) {
  const auto& all = fixed_url_refusals();
  return std::any_of(all.begin(), all.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}
}  // namespace service_texts_fuzz

BRELK_FUZZ_ENTRY(service_texts)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  const std::string_view text = brelk_fuzz::text(rest);
  switch (which % 3) {
    case 0: {
      auto first = win::parse_env_file("fuzz.env", text);
      auto second = win::parse_env_file("fuzz.env", text);
      BRELK_FUZZ_CHECK(first.has_value() == second.has_value());
      if (first) {
        BRELK_FUZZ_CHECK(*first == *second);
        for (const auto& [key, value] : *first) BRELK_FUZZ_CHECK(!key.empty());
      } else {
        (void)first.error().message();
      }
      break;
    }
    case 1: {
      auto info = vesk_redis::parse_url(text);
      if (!info && text.size() >= 16 && !piece_of_fixed_refusal(text))
        BRELK_FUZZ_CHECK(info.error().message().find(text) == std::string::npos);
      break;
    }
    case 2: {
      vesk_redis::HashReply reply;
      std::size_t at = 0;
      while (at <= text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        const auto line = text.substr(at, end - at);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) {
          const auto value = line.substr(eq + 1);
          reply[std::string(line.substr(0, eq))] =
              brelk::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
        }
        at = end + 1;
      }
      if (!reply.empty()) (void)vesk_redis::key_table::decode_session(reply);
      break;
    }
  }
  return 0;
}
