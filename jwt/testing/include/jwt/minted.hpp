// Runs the Python minter (python3-cryptography) and returns its JWK set and
// one token per algorithm. For tests only. Starting the minter costs most of
// a second, so a test that needs several tokens orders them all with
// mint_all, which runs the minter once.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk_jwt::testing {

struct Minted {
  std::string jwks;                           // {"keys":[...]} with kid = algorithm
  std::map<std::string, std::string> tokens;  // algorithm -> token
};

// One order: the claims and the minter's options ("--kid=ID" or "--no-kid",
// then algorithm names; no algorithm means all nine).
struct MintRequest {
  nlohmann::json claims;
  std::string options;
};

namespace detail {

inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline std::string run_minter(const std::string& args) {
  const std::string cmd = std::string("python3 ") + BRELK_SOURCE_DIR "/tests/peers/mint_jwt.py " + args;
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot run the minter");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (::pclose(f) != 0) throw std::runtime_error("minter failed: " + out);
  return out;
}

inline Minted minted_of(const nlohmann::json& j) {
  Minted m;
  m.jwks = nlohmann::json{{"keys", j["keys"]}}.dump();
  for (const auto& [alg, tok] : j["tokens"].items()) m.tokens[alg] = tok.get<std::string>();
  return m;
}

}  // namespace detail

inline Minted mint(const nlohmann::json& claims, const std::string& algs = "") {
  return detail::minted_of(nlohmann::json::parse(detail::run_minter(detail::shell_quoted(claims.dump()) + " " + algs)));
}

// Every order minted by one run of the minter, results in order.
inline std::vector<Minted> mint_all(const std::vector<MintRequest>& orders) {
  auto batch = nlohmann::json::array();
  for (const auto& o : orders) {
    auto args = nlohmann::json::array();
    for (std::size_t at = 0; at < o.options.size();) {
      const std::size_t end = std::min(o.options.find(' ', at), o.options.size());
      if (end > at) args.push_back(o.options.substr(at, end - at));
      at = end + 1;
    }
    batch.push_back({{"claims", o.claims}, {"args", args}});
  }
  const auto j = nlohmann::json::parse(detail::run_minter("--batch " + detail::shell_quoted(batch.dump())));
  std::vector<Minted> out;
  for (const auto& one : j) out.push_back(detail::minted_of(one));
  return out;
}

// The token with one character of its signature segment changed.
inline std::string tamper_signature(std::string token) {
  char& c = token[token.rfind('.') + 2];
  c = c == 'A' ? 'B' : 'A';
  return token;
}

}  // namespace vesk_jwt::testing
