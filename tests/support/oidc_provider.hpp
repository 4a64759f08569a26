// A real OpenID provider (npm oidc-provider, tests/peers/oidc_provider.mjs)
// on 127.0.0.1 over TLS, and the scripted browser that signs in and
// approves or refuses on its own pages. The provider lives as long as the
// object; its options are the script's (see the top of the .mjs).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

class OidcProvider {
 public:
  // `options` follow "serve": --client JSON, --scope S, --device-interval N…
  OidcProvider(const std::string& cert_file, const std::string& key_file, std::vector<std::string> options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{"node", BRELK_SOURCE_DIR "/tests/peers/oidc_provider.mjs", "serve", "--cert",
                                  cert_file, "--key", key_file};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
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
  // answer, or {"failed": stderr-less exit status} when it did not exit 0.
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
    to_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  std::string issuer_;
  int port_ = 0;
};

}  // namespace test_support
