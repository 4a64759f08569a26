/*
 * Picks the values of known options out of an argument list, and offers every other word to a
 * callback that may refuse it.
 */
#include "common/option_scan.hpp"

namespace brelk {

std::expected<void, Error> scan_options(const std::vector<std::string>& args, std::size_t first,
                                        std::span<const OptionSlot> slots, const OtherWord& other) {
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::optional<std::string>* slot = nullptr;
    for (const auto& s : slots)
      if (s.name == word) slot = s.value;
    if (slot == nullptr) {
      if (other)
        if (auto refusal = other(word)) return std::unexpected(Error(std::move(*refusal)));
      continue;
    }
    // The value is taken whatever it looks like; an option standing last clears any earlier value.
    if (i + 1 < args.size()) *slot = args[++i];
    else slot->reset();
  }
  return {};
}

}  // namespace brelk
