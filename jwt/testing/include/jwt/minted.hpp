// Runs the Python minter (python3-cryptography) and returns its JWK set and
// one token per algorithm. For tests only.
#pragma once

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk_jwt::testing {

struct Minted {
  std::string jwks;                           // {"keys":[...]} with kid = algorithm
  std::map<std::string, std::string> tokens;  // algorithm -> token
};

inline Minted mint(const nlohmann::json& claims, const std::string& algs = "") {
  std::string quoted;
  for (char c : claims.dump()) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  const std::string cmd =
      std::string("python3 ") + BRELK_SOURCE_DIR "/tests/peers/mint_jwt.py '" + quoted + "' " + algs;
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot run the minter");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (::pclose(f) != 0) throw std::runtime_error("minter failed: " + out);
  const auto j = nlohmann::json::parse(out);
  Minted m;
  m.jwks = nlohmann::json{{"keys", j["keys"]}}.dump();
  for (const auto& [alg, tok] : j["tokens"].items()) m.tokens[alg] = tok.get<std::string>();
  return m;
}

// The token with one character of its signature segment changed.
inline std::string tamper_signature(std::string token) {
  char& c = token[token.rfind('.') + 2];
  c = c == 'A' ? 'B' : 'A';
  return token;
}

}  // namespace vesk_jwt::testing
