// The supervisor's configuration reader: the input is the TOML text. A
// refusal must point at a line the text has and carry its message into the
// operator's description; a text that reads is then checked by the
// validation the loader runs next, which refuses or accepts but never fails
// any other way.
#include <algorithm>
#include <string>

#include "config_read.hpp"
#include "fuzz.hpp"
#include "supervisor/config.hpp"

namespace supervisor_config_fuzz {
const bool kQuiet = brelk_fuzz::quiet();
}  // namespace supervisor_config_fuzz

BRELK_FUZZ_ENTRY(supervisor_config)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  const std::string_view text = brelk_fuzz::text({data, size});
  namespace config = vesk_supervisor::config;
  auto read = config::parse_config_text(text);
  if (!read) {
    const auto& failure = read.error();
    BRELK_FUZZ_CHECK(!failure.message.empty());
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    BRELK_FUZZ_CHECK(failure.line <= lines);
    const std::string described = config::describe_parse_failure(text, failure);
    BRELK_FUZZ_CHECK(described.find(failure.message) != std::string::npos);
    if (failure.line != 0)
      BRELK_FUZZ_CHECK(described.starts_with("TOML parse error at line " + std::to_string(failure.line) + ","));
    return 0;
  }
  auto valid = read->validate();
  if (!valid) BRELK_FUZZ_CHECK(!valid.error().message().empty());
  (void)config::auth_uuid_launch_list(*read);
  return 0;
}
