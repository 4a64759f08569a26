// A real OpenID provider (npm oidc-provider, tests/peers/oidc_provider.mjs)
// on 127.0.0.1 over TLS, and the scripted browser that signs in and
// approves or refuses on its own pages. The provider lives as long as the
// object; its options are the script's (see the top of the .mjs).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_peer.hpp"

namespace test_support {

class OidcProvider {
 public:
  // `options` follow "serve": --client JSON, --scope S, --device-interval N…
  OidcProvider(const std::string& cert_file, const std::string& key_file, std::vector<std::string> options) {
    std::vector<std::string> args{"serve", "--cert", cert_file, "--key", key_file};
    args.insert(args.end(), options.begin(), options.end());
    auto child = spawn_node_peer("oidc_provider.mjs", std::move(args));
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
    const std::string line = read_peer_line(from_);
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_discarded() || !ready.contains("issuer")) {
      stop();
      throw std::runtime_error("oidc_provider.mjs did not start: " + line);
    }
    issuer_ = ready["issuer"].get<std::string>();
    port_ = ready["port"].get<int>();
  }
  ~OidcProvider() { stop(); }
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  const std::string& issuer() const { return issuer_; }
  int port() const { return port_; }
  std::string discovery_url() const { return issuer_ + "/.well-known/openid-configuration"; }

  // Runs the script's "browse" or "revoke" with these arguments; its JSON
  // answer, or {"failed": <wait status>} when it did not exit 0 (its
  // reason is on the test's standard error).
  static nlohmann::json tool(const std::vector<std::string>& args) {
    std::string cmd = "node " BRELK_SOURCE_DIR "/tests/peers/oidc_provider.mjs";
    for (const auto& a : args) cmd += " '" + a + "'";  // test-made values: no single quotes in them
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {{"failed", -1}};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0) return {{"failed", status}};
    return nlohmann::json::parse(out, nullptr, false);
  }

  // The user at the browser: signs in as `login` at `url` and approves or
  // refuses (the device flow's verification URI with its user code, or an
  // authorization request).
  static nlohmann::json browse(const std::string& ca_file, const std::string& url, const std::string& login,
                               bool approve, const std::string& user_code = {}) {
    std::vector<std::string> args{"browse", "--ca", ca_file, "--url", url, "--login", login, "--decision",
                                  approve ? "approve" : "deny"};
    if (!user_code.empty()) args.insert(args.end(), {"--user-code", user_code});
    return tool(args);
  }

 private:
  void stop() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string issuer_;
  int port_ = 0;
};

}  // namespace test_support
