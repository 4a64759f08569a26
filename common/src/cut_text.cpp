#include "common/cut_text.hpp"

namespace brelk {

std::string cut_to_fit(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  if (max_bytes < kCutMark.size()) return std::string(kCutMark.substr(0, max_bytes));
  std::size_t keep = max_bytes - kCutMark.size();
  // Back off over continuation bytes to the start of the sequence the cut
  // falls in; at most three of them belong to one sequence, so bytes that
  // are no UTF-8 are cut where they fall.
  for (std::size_t back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back)
    --keep;
  if ((static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep = max_bytes - kCutMark.size();
  std::string out(text.substr(0, keep));
  out += kCutMark;
  return out;
}

}  // namespace brelk
