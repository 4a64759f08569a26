// The command-line option scan of the multi-call program's commands: a word
// equal, byte for byte, to a known option takes the next word as its value,
// whatever it is ("--x" included); an option that is the last word clears its
// value; a repeated option keeps its last value. What becomes of any other
// word is the caller's choice (skipped, or refused).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace brelk {

struct OptionSlot {
  std::string_view name;
  std::optional<std::string>* value;
};

// Scans args[first..]. `other` gets every word that is not an option (nor an
// option's value); returning an error text stops the scan with it.
using OtherWord = std::function<std::optional<std::string>(const std::string&)>;
std::expected<void, Error> scan_options(const std::vector<std::string>& args, std::size_t first,
                                        std::span<const OptionSlot> slots, const OtherWord& other = {});

}  // namespace brelk
