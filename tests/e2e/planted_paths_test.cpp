// What a command reads by a path it is given or keeps, with a FIFO, a
// directory or a link to /dev/zero planted there: each command ends at once
// with an error naming the path, never waiting on the FIFO or reading the
// device without end. (The broker's state file: eib_test.cpp.)
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace planted_paths_test {

namespace fs = std::filesystem;

// The Ristretto255 base point: a key that decodes, so a command goes on to
// read its file.
constexpr const char* kKeyHex = "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76";

struct Planted {
  const char* kind;
  const char* error;  // as the command shows it
};

void plant(const fs::path& p, std::string_view kind) {
  fs::create_directories(p.parent_path());
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  }
  if (kind == "directory") fs::create_directory(p);
  if (kind == "zero") fs::create_symlink("/dev/zero", p);
}

TEST(PlantedPaths, EachCommandNamesThePathAndEndsAtOnce) {
  const Planted planted[] = {
      {"fifo", "not a regular file"},
      {"directory", "Is a directory (os error 21)"},
      {"zero", "not a regular file"},
  };
  struct Command {
    const char* name;
    // The planted path, the arguments and the settings.
    std::function<std::pair<std::vector<std::string>, e2e::Options>(const fs::path& dir, fs::path& path)> make;
    // What the error says before the path and between the path and the error.
    std::string before, between;
  };
  const std::vector<Command> commands = {
      {"supervisor config",
       [](const fs::path& dir, fs::path& path) {
         path = dir / "config.toml";
         e2e::Options o;
         o.env = {{"BRELK_AGENT_CONFIG", path.string()}};
         o.unset = {"BRELK_CONFIG", "VESK_LOG"};
         return std::pair(std::vector<std::string>{"supervisor", "run"}, o);
       },
       "failed to read config at ", ": "},
      {"status: session.json",
       [](const fs::path& dir, fs::path& path) {
         path = dir / "state" / "session.json";
         e2e::Options o;
         o.env = {{"BRELK_AGENT_MANAGER_STATE_DIR", (dir / "state").string()},
                  {"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", "https://127.0.0.1:9/v1/enroll"},
                  {"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "https://127.0.0.1:9/.well-known/openid-configuration"},
                  {"BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "cli"},
                  {"VESK_MANAGER_TOKEN_STORE", "file"}};
         o.unset = {"VESK_LOG"};
         return std::pair(std::vector<std::string>{"status"}, o);
       },
       "io error at ", ": "},
      {"mcp --manifest",
       [](const fs::path& dir, fs::path& path) {
         path = dir / "m" / "demo.json";
         e2e::Options o;
         o.env = {{"BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX", kKeyHex}};
         o.unset = {"VESK_LOG", "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "VESK_PRODUCTION_MODE"};
         return std::pair(std::vector<std::string>{"mcp", "--agent", "demo", "--socket", (dir / "s").string(),
                                                   "--manifest", path.string(), "--org", "org"},
                          o);
       },
       "reading class manifest ", ": "},
      {"class validate --manifest",
       [](const fs::path& dir, fs::path& path) {
         path = dir / "m" / "demo.json";
         return std::pair(std::vector<std::string>{"class", "validate", "--manifest", path.string(), "--admin-key",
                                                   kKeyHex},
                          e2e::Options{});
       },
       "reading ", "\n\nCaused by:\n    "},
  };
  for (const auto& p : planted) {
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(c.name) + " with a " + p.kind);
      test_support::TempDir tmp("planted");
      fs::path path;
      auto [args, options] = c.make(tmp.path(), path);
      plant(path, p.kind);
      // A liveness bound: run() kills the command after a minute (-1).
      const auto r = e2e::run(e2e::manager_bin(), args, options);
      EXPECT_NE(r.status, -1) << "the command waited on the " << p.kind;
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.before + path.string() + c.between + p.error), std::string::npos) << r.err;
    }
  }
}

}  // namespace planted_paths_test
