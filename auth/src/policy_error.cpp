#include <fmt/format.h>

#include "auth/policy.hpp"

namespace vesk_auth::policy {
namespace {

struct Info {
  const char* name;
  const char* prefix;  // the message; followed by the text for variants with one
  bool has_text;
};

constexpr Info kInfo[] = {
    {"InvalidPrincipal", "invalid principal", false},
    {"InvalidResource", "invalid resource", false},
    {"InvalidScopeCeiling", "invalid scope ceiling", false},
    {"EntityLookupFailed", "entity lookup failed: ", true},
    {"PrincipalNotFound", "principal not found: ", true},
    {"InvalidPrincipalAttributes", "invalid principal attributes: ", true},
    {"ForbidSkipped", "policy evaluation skipped a forbid, decision refused: ", true},
    {"PolicySourceTooComplex", "policy source too complex to parse safely: ", true},
    {"Internal", "internal policy error", false},
    {"AlreadySubscribed", "directive stream already subscribed", false},
};

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string PolicyError::message() const {
  const Info& i = kInfo[static_cast<int>(kind)];
  return i.has_text ? std::string(i.prefix) + text : std::string(i.prefix);
}

std::string PolicyError::debug() const {
  const Info& i = kInfo[static_cast<int>(kind)];
  return i.has_text ? fmt::format("{}({})", i.name, quoted(text)) : std::string(i.name);
}

}  // namespace vesk_auth::policy
