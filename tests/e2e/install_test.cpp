// The install step as `make install` runs it (`cmake --install` of this
// build, DESTDIR honoured) into a staging directory under the build tree:
// the layout, the links reaching their roles, the annotated example naming
// nothing the install did not put there, and an uninstall that removes
// exactly what the install made.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "brelk/version.hpp"
#include "common/file_read.hpp"
#include "process.hpp"

namespace install_test {

namespace fs = std::filesystem;

const std::vector<std::string> kRoleLinks = {"vesk-authenticator", "vesk-tqs-precompute", "vesk-tqs-jit",
                                             "vesk-assembler",     "vesk-eib",            "vesk-supervisor",
                                             "vesk-unseal-orch",   "vesk-manager",        "vesk-sdk"};

// Every entry below `root`: "d 0755" for a directory, "f 0644" for a file,
// "l <target>" for a link.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    const std::string rel = it->path().lexically_relative(root).string();
    if (S_ISLNK(st.st_mode)) out[rel] = "l " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode)) out[rel] = std::string("d ") + mode;
    else out[rel] = std::string("f ") + mode;
  }
  return out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = fs::path(BRELK_BINARY_DIR) / ("install-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(stage_);
    fs::create_directories(stage_);
  }
  void TearDown() override { fs::remove_all(stage_); }

  static e2e::Result install(const std::string& prefix, const std::string& destdir) {
    e2e::Options o;
    o.env = {{"DESTDIR", destdir}};
    return e2e::run(BRELK_CMAKE_COMMAND, {"--install", BRELK_BINARY_DIR, "--prefix", prefix}, o);
  }
  static e2e::Result uninstall(const std::string& prefix, const std::string& destdir) {
    e2e::Options o;
    o.env = {{"DESTDIR", destdir}};
    return e2e::run(BRELK_SOURCE_DIR "/scripts/uninstall", {prefix}, o);
  }

  // The annotated example with its absolute paths moved below the staging
  // directory; `edit` changes it further.
  std::string staged_example(const std::function<void(std::string&)>& edit = {}) {
    std::string text = brelk::read_whole_file(BRELK_SOURCE_DIR "/examples/supervisor/config.toml", UINT64_MAX).value_or("");
    text = std::regex_replace(text, std::regex("\"/(usr|etc|var|run|opt)/"), "\"" + stage_.string() + "/$1/");
    if (edit) edit(text);
    const fs::path p = stage_ / "config.toml";
    std::ofstream(p) << text;
    return p.string();
  }

  static e2e::Result supervisor(const std::string& program, const std::string& config) {
    e2e::Options o;
    o.env = {{"BRELK_AGENT_CONFIG", config}};
    o.unset = {"BRELK_CONFIG", "VESK_SUPERVISOR_EMPLOYEE_ID", "VESK_SUPERVISOR_ORG_ID", "VESK_LOG"};
    return e2e::run(program, {"supervisor", "run"}, o);
  }

  fs::path stage_;
};

TEST_F(Install, TheLayoutUnderUsrIsWhatTheExampleNamesAndUninstallLeavesNothing) {
  const std::string dest = stage_.string();
  auto first = install("/usr", dest);
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  std::map<std::string, std::string> want = {
      {"usr", "d 0755"},
      {"usr/bin", "d 0755"},
      {"usr/bin/brelk-manager", "f 0755"},
      {"usr/libexec", "d 0755"},
      {"usr/libexec/brelk", "d 0755"},
      {"usr/share", "d 0755"},
      {"usr/share/brelk-manager", "d 0755"},
      {"usr/share/brelk-manager/install-manifest.txt", "f 0644"},
      {"etc", "d 0755"},
      {"etc/brelk", "d 0755"},
      {"etc/brelk/vesk", "d 0755"},
      {"etc/brelk/classes", "d 0755"},
      {"etc/brelk/policy", "d 0755"},
      {"var", "d 0755"},
      {"var/lib", "d 0755"},
      {"var/lib/brelk", "d 0711"},
      {"var/lib/brelk/keys", "d 0711"},
      {"var/lib/brelk/eib", "d 0711"},
      {"var/lib/brelk/manifests", "d 0755"},
  };
  for (const auto& role : kRoleLinks) want["usr/libexec/brelk/" + role] = "l ../../bin/brelk-manager";
  EXPECT_EQ(tree(stage_), want);

  // The program itself, and a link that reaches its role by its name.
  const std::string program = dest + "/usr/bin/brelk-manager";
  EXPECT_EQ(brelk::read_whole_file(program, UINT64_MAX), brelk::read_whole_file(BRELK_MANAGER_BIN, UINT64_MAX));
  auto version = e2e::run(program, {"--version"});
  EXPECT_EQ(version.out, "brelk-manager " BRELK_VERSION "\n");
  auto role = e2e::run(dest + "/usr/libexec/brelk/vesk-supervisor", {"--help"});
  EXPECT_EQ(role.status, 1);
  EXPECT_NE(role.err.find("unknown subcommand: '--help'"), std::string::npos) << role.err;

  // Every program the example names is in place: as written (one
  // multi-call program) and with the per-role links instead, only the
  // agent's own program is missing, which is the operator's.
  const std::string agent_missing =
      "1 exec target(s) named by this config do not exist:\n  - agent research-1: agent_bin = \"" + dest +
      "/opt/research/agent\" does not exist.";
  auto as_written = supervisor(program, staged_example());
  EXPECT_EQ(as_written.status, 1);
  EXPECT_NE(as_written.err.find(agent_missing), std::string::npos) << as_written.err;
  auto per_role = supervisor(program, staged_example([](std::string& text) {
    text = std::regex_replace(text, std::regex("\nmulticall_bin = [^\n]*"), "");
    text = std::regex_replace(text, std::regex("\n# orch_bin = "), "\norch_bin = ");
  }));
  EXPECT_EQ(per_role.status, 1);
  EXPECT_NE(per_role.err.find(agent_missing), std::string::npos) << per_role.err;
  fs::remove(stage_ / "config.toml");

  // A second install over the first changes nothing, and its record still
  // holds every directory the first one made.
  auto again = install("/usr", dest);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(tree(stage_), want);
  // The EIB's state parent as an earlier layout made it (1733: any principal
  // could make another's state directory there) is closed again.
  fs::permissions(stage_ / "var/lib/brelk/eib", fs::perms(01733));
  auto narrowed = install("/usr", dest);
  ASSERT_EQ(narrowed.status, 0) << narrowed.out << narrowed.err;
  EXPECT_EQ(tree(stage_), want);
  EXPECT_NE(narrowed.out.find("Narrowing: " + dest + "/var/lib/brelk/eib (mode 1733 to 0711: only root writes it)"),
            std::string::npos)
      << narrowed.out;

  // What an operator put there stays, with every directory above it.
  std::ofstream(stage_ / "etc/brelk/vesk/config.toml") << "# the operator's\n";
  fs::permissions(stage_ / "etc/brelk/vesk/config.toml", fs::perms(0644));
  auto removed = uninstall("/usr", dest);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(tree(stage_), (std::map<std::string, std::string>{{"etc", "d 0755"},
                                                              {"etc/brelk", "d 0755"},
                                                              {"etc/brelk/vesk", "d 0755"},
                                                              {"etc/brelk/vesk/config.toml", "f 0644"}}));
  EXPECT_NE(removed.out.find("Kept " + dest + "/etc/brelk/vesk/: not empty"), std::string::npos) << removed.out;

  // Installed and removed again with nothing added: nothing is left.
  fs::remove_all(stage_ / "etc");
  ASSERT_EQ(install("/usr", dest).status, 0);
  ASSERT_EQ(uninstall("/usr", dest).status, 0);
  EXPECT_TRUE(tree(stage_).empty()) << ::testing::PrintToString(tree(stage_));
}

// Any other prefix keeps the configuration and state directories below
// itself, and a directory that was there before the install stays.
TEST_F(Install, AnotherPrefixKeepsEverythingBelowItAndWhatWasThereBefore) {
  const fs::path prefix = stage_ / "opt" / "brelk";
  fs::create_directories(stage_ / "opt");
  fs::permissions(stage_ / "opt", fs::perms(0755));
  std::ofstream(stage_ / "opt" / "README") << "not ours\n";
  fs::permissions(stage_ / "opt" / "README", fs::perms(0644));
  auto r = install(prefix.string(), "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* dir : {"bin", "libexec/brelk", "etc/brelk/vesk", "etc/brelk/classes", "var/lib/brelk/keys",
                          "var/lib/brelk/eib"})
    EXPECT_TRUE(fs::is_directory(prefix / dir)) << dir;
  EXPECT_TRUE(fs::equivalent(prefix / "libexec/brelk/vesk-unseal-orch", prefix / "bin/brelk-manager"));

  auto u = uninstall(prefix.string(), "");
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_EQ(tree(stage_), (std::map<std::string, std::string>{{"opt", "d 0755"}, {"opt/README", "f 0644"}}));

  // Nothing left to uninstall: said so, nothing touched.
  auto none = uninstall(prefix.string(), "");
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("no install record at " + prefix.string() +
                          "/share/brelk-manager/install-manifest.txt: nothing was installed under the prefix"),
            std::string::npos)
      << none.err;
  EXPECT_EQ(tree(stage_).size(), 2u);
}

// scripts/install-deps as a user who is not root, against stand-ins for the
// package tools on a PATH of their own (nothing is installed): without sudo
// it names what is missing and how to get it installed, and calls nothing;
// with sudo it goes through it; with nothing missing it succeeds.
TEST(InstallDeps, WithoutRootItNamesTheMissingPackagesAndWhatToDo) {
  const fs::path bin = fs::path(BRELK_BINARY_DIR) / ("install-deps-test-" + std::to_string(::getpid()));
  fs::remove_all(bin);
  fs::create_directories(bin);
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / name, fs::perms(0755));
  };
  const fs::path calls = bin / "calls";
  tool("id", "echo 1000");
  // Every package is installed but those named in FAKE_MISSING.
  tool("dpkg-query", "for p in $FAKE_MISSING; do [ \"$p\" = \"$3\" ] && exit 1; done; echo 'install ok installed'");
  tool("apt-get", "echo \"apt-get $*\" >> " + calls.string());
  tool("node", "echo v22.1.0");
  tool("npm", "exit 0");
  tool("strace", "exit 0");
  for (const char* real : {"grep", "dirname"}) fs::create_symlink(fs::path("/usr/bin") / real, bin / real);
  auto run = [&](const std::string& missing) {
    e2e::Options o;
    o.env = {{"PATH", bin.string()}, {"FAKE_MISSING", missing}};
    return e2e::run("/bin/bash", {BRELK_SOURCE_DIR "/scripts/install-deps", "--test"}, o);
  };
  auto calls_made = [&] { return brelk::read_whole_file(calls, UINT64_MAX).value_or(""); };

  auto refused = run("libfmt-dev socat");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "scripts/install-deps: these Debian packages are missing: libfmt-dev socat\n"
            "Installing them needs root, and this user is not root and has no sudo.\n"
            "Run scripts/install-deps as root (or with sudo), then run make again.\n");
  EXPECT_EQ(calls_made(), "");

  auto nothing_missing = run("");
  EXPECT_EQ(nothing_missing.status, 0) << nothing_missing.err;
  EXPECT_EQ(nothing_missing.err, "");
  EXPECT_EQ(calls_made(), "");

  tool("sudo", "\"$@\"");
  auto through_sudo = run("socat");
  EXPECT_EQ(through_sudo.status, 0) << through_sudo.err;
  EXPECT_NE(through_sudo.err.find("missing: socat\nInstalling them through sudo.\n"), std::string::npos)
      << through_sudo.err;
  EXPECT_EQ(calls_made(), "apt-get update -q\napt-get install -y -q --no-install-recommends socat\n");
  fs::remove_all(bin);
}

}  // namespace install_test
