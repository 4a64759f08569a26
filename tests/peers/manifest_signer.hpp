// Test helper: has the independent signer (sign_manifest.mjs, @noble/curves)
// sign class manifests, so the tests check our verifier against bytes we did
// not write ourselves. Header-only; include it by relative path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace manifest_signer {

// Secret scalars (little-endian) of the test administrators. Test keys only.
inline constexpr const char* kAdminSecret = "1111111111111111111111111111111111111111111111111111111111111101";
inline constexpr const char* kOtherSecret = "2222222222222222222222222222222222222222222222222222222222222202";

struct Signed {
  std::string text;     // the file text: canonical, signature included
  std::string sig_hex;  // R ‖ s
};

struct Batch {
  std::string pub_hex;  // the administrator's public key
  std::vector<Signed> manifests;
};

// An integer the signer writes with all its digits (beyond 2^53 too).
inline nlohmann::json u64(std::uint64_t v) { return {{"$u", std::to_string(v)}}; }

// The document with every {"$u": …} turned into the plain integer, as our
// own reader takes it.
inline nlohmann::json plain(const nlohmann::json& j) {
  if (j.is_object() && j.size() == 1 && j.contains("$u")) return std::stoull(j["$u"].get<std::string>());
  nlohmann::json out = j;
  if (j.is_structured()) {
    for (auto it = out.begin(); it != out.end(); ++it) *it = plain(*it);
  }
  return out;
}

// A complete manifest without signature: one tool, no egress.
inline nlohmann::json base_manifest(const std::string& org = "org-1", const std::string& cls = "analyst",
                                    std::uint64_t version = 7) {
  return {
      {"org_id", org},
      {"agent_class", cls},
      {"version", u64(version)},
      {"status", "active"},
      {"issued_at", u64(1700000000)},
      {"max_age_secs", u64(4000000000)},
      {"entitled_tools",
       {{"crm.read",
         {{"target_rs_url", "https://crm.example.com/api"},
          {"http_method", "GET"},
          {"action", {"read"}},
          {"resource", "accounts/*"},
          {"provider", "crm"}}}}},
      {"runtime",
       {{"profile", "Enterprise"},
        {"assembler_pool_n", 2},
        {"eib_required", false},
        {"provider_sidecars", nlohmann::json::array()},
        {"mcp_transports", {"stdio"}},
        {"allowed_workload_selectors", {std::string("sha256:") + std::string(64, 'a')}}}},
  };
}

inline std::string run_node(const std::string& script, const std::string& request) {
  char path[] = "/tmp/manifest-signer-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const bool wrote = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  ::close(fd);
  if (!wrote) {
    ::unlink(path);
    throw std::runtime_error("writing the signer request failed");
  }
  const std::string cmd = "node '" + script + "' '" + path + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    ::unlink(path);
    if (status != 0) throw std::runtime_error("the node signer failed: " + cmd);
    return out;
  }
  ::unlink(path);
  throw std::runtime_error("could not start node");
}

// Signs each manifest (written as given; members absent stay absent).
inline Batch sign(const std::vector<nlohmann::json>& manifests, const char* secret_hex = kAdminSecret) {
  nlohmann::json req = {{"secret", secret_hex}, {"manifests", manifests}};
  const auto answer =
      nlohmann::json::parse(run_node(BRELK_SOURCE_DIR "/tests/peers/sign_manifest.mjs", req.dump()));
  Batch b;
  b.pub_hex = answer.at("pub").get<std::string>();
  for (const auto& s : answer.at("signed")) {
    b.manifests.push_back({s.at("text").get<std::string>(), s.at("sig").get<std::string>()});
  }
  return b;
}

inline Signed sign_one(const nlohmann::json& manifest, const char* secret_hex = kAdminSecret) {
  return sign({manifest}, secret_hex).manifests.at(0);
}

// The admin_signature text of a signed file, and the file with that text
// replaced (for respelled or forged signatures).
inline std::string signature_text(const std::string& file) {
  const std::string tag = "\"admin_signature\":\"";
  const auto at = file.find(tag) + tag.size();
  return file.substr(at, file.find('"', at) - at);
}
inline std::string with_signature_text(const std::string& file, const std::string& sig) {
  const std::string tag = "\"admin_signature\":\"";
  const auto at = file.find(tag) + tag.size();
  return file.substr(0, at) + sig + file.substr(file.find('"', at));
}

// The 64 signature bytes with s replaced by s + l (little-endian; s < l <
// 2^253, so it fits): the same signature in a second, non-canonical spelling.
inline std::vector<std::uint8_t> with_s_plus_order(std::vector<std::uint8_t> sig) {
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return sig;
}

}  // namespace manifest_signer
