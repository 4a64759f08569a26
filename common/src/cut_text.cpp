#include "common/cut_text.hpp"

namespace brelk {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Steps `n` back over at most three continuation bytes, so a cut never
// splits a character; a longer run is no UTF-8 and is cut where it stands.
std::size_t on_boundary(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text.size();
  for (std::size_t back = 0; back <= 3 && back <= n; ++back)
    if (!continuation(text[n - back])) return n - back;
  return n;
}

std::size_t plain_size(unsigned char) { return 1; }

}  // namespace

std::size_t head_within(std::string_view text, std::size_t limit) { return on_boundary(text, limit); }

std::string cut_to_fit(std::string_view text, std::size_t limit) { return cut_to_fit(text, limit, plain_size); }

std::string cut_to_fit(std::string_view text, std::size_t limit, std::size_t (*written_size)(unsigned char)) {
  std::size_t total = 0;
  for (const char c : text) total += written_size(static_cast<unsigned char>(c));
  if (total <= limit) return std::string(text);
  std::size_t mark = 0;
  for (const char c : kCutMark) mark += written_size(static_cast<unsigned char>(c));
  if (limit < mark) return std::string(kCutMark.substr(0, limit));
  const std::size_t room = limit - mark;
  std::size_t n = 0;
  for (std::size_t used = 0; n < text.size(); ++n) {
    const std::size_t next = written_size(static_cast<unsigned char>(text[n]));
    if (used + next > room) break;
    used += next;
  }
  std::string out(text.substr(0, on_boundary(text, n)));
  out += kCutMark;
  return out;
}

}  // namespace brelk
