// The claim on the IPC directory: one holder at a time, what a refused
// claim learns of the holder, the wait for one that is stopping, and a
// claim that outlives its holder's crash.
#include "supervisor/ipc_dir_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <memory>
#include <fstream>
#include <thread>

#include "common/file_read.hpp"
#include "shared_runtime.hpp"
#include "temp_dir.hpp"

namespace ipc_dir_lock_test {

namespace fs = std::filesystem;
namespace g = vesk_supervisor::graph;
using Claim = std::variant<g::IpcDirLock, g::HeldBy>;

std::string proc_pid() { return fs::read_symlink("/proc/self").string(); }

// claim_ipc_dir on the shared runtime (whose results must have a default).
using Claimed = std::expected<std::shared_ptr<g::IpcDirLock>, brelk::Error>;
boost::asio::awaitable<Claimed> claim_task(fs::path ipc, std::chrono::steady_clock::duration wait) {
  auto claimed = co_await g::claim_ipc_dir(co_await boost::asio::this_coro::executor, ipc, wait);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  co_return std::make_shared<g::IpcDirLock>(std::move(*claimed));
}
Claimed claim(const fs::path& ipc, std::chrono::steady_clock::duration wait) {
  return test_support::run(claim_task(ipc, wait));
}

TEST(IpcDirLock, OneHolderAtATimeAndWhatTheOthersSeeOfIt) {
  test_support::TempDir root("ipc-lock");
  const fs::path ipc = root.path() / "run" / "brelk" / "ipc";
  auto first = g::try_claim_ipc_dir(ipc);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(std::holds_alternative<g::IpcDirLock>(*first));
  auto& lock = std::get<g::IpcDirLock>(*first);
  // The directories it made are its own to remove again.
  ASSERT_TRUE(lock.made_dir());
  EXPECT_EQ(lock.made_dir()->string(), (root.path() / "run").string());
  const fs::path file = ipc / ".supervisor.lock";
  EXPECT_EQ(brelk::read_whole_file(file, UINT64_MAX).value_or("?"), proc_pid() + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No child keeps it: the descriptor goes at exec.
  EXPECT_TRUE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);

  // Another claim (its own open file, as another process's would be) finds
  // it held and learns by whom.
  auto second = g::try_claim_ipc_dir(ipc);
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<g::HeldBy>(*second));
  const auto held = std::get<g::HeldBy>(*second);
  EXPECT_EQ(held.pid, std::stoull(proc_pid()));
  EXPECT_FALSE(held.stopping);
  const std::string text = g::another_supervisor_text(ipc, held);
  EXPECT_TRUE(text.starts_with("a supervisor already runs on the IPC directory \"" + ipc.string() + "\" (pid " +
                               proc_pid() + ", holding \"" + file.string() + "\"). This start is refused before it "
                               "touched anything"))
      << text;
  EXPECT_NE(text.find("SIGTERM or SIGINT to pid " + proc_pid()), std::string::npos) << text;
  EXPECT_EQ(brelk::read_whole_file(file, UINT64_MAX).value_or("?"), proc_pid() + "\n") << "a refused claim writes nothing";

  lock.mark_stopping();
  auto third = g::try_claim_ipc_dir(ipc);
  ASSERT_TRUE(third && std::holds_alternative<g::HeldBy>(*third));
  EXPECT_TRUE(std::get<g::HeldBy>(*third).stopping);
  EXPECT_NE(g::another_supervisor_text(ipc, std::get<g::HeldBy>(*third)).find(", still stopping, holding"),
            std::string::npos);

  // A holder that ended without its clean-up (killed) leaves the file and
  // no lock: the next claim takes it over and rewrites it.
  first->emplace<g::HeldBy>();
  auto after = g::try_claim_ipc_dir(ipc);
  ASSERT_TRUE(after && std::holds_alternative<g::IpcDirLock>(*after));
  EXPECT_FALSE(std::get<g::IpcDirLock>(*after).made_dir());
  EXPECT_EQ(brelk::read_whole_file(file, UINT64_MAX).value_or("?"), proc_pid() + "\n");
}

TEST(IpcDirLock, ARefusalIsAtOnceAndAStoppingHolderIsWaitedFor) {
  test_support::TempDir root("ipc-lock-wait");
  const fs::path ipc = root.path() / "ipc";
  auto holder = g::try_claim_ipc_dir(ipc);
  ASSERT_TRUE(holder && std::holds_alternative<g::IpcDirLock>(*holder));
  auto& lock = std::get<g::IpcDirLock>(*holder);

  const auto started = std::chrono::steady_clock::now();
  auto refused = claim(ipc, std::chrono::seconds(60));
  ASSERT_FALSE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "a running holder is not waited for";
  EXPECT_TRUE(refused.error().message().starts_with("a supervisor already runs on the IPC directory"));

  // Stopping, and still there when the wait ends: refused all the same.
  lock.mark_stopping();
  auto late = claim(ipc, std::chrono::milliseconds(300));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("still stopping"), std::string::npos) << late.error().message();

  // Stopping, and gone within the wait the way a stop ends: its clean-up
  // removes the file and the directory, then the process ends.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::error_code ec;
    fs::remove(ipc / ".supervisor.lock", ec);
    fs::remove(ipc, ec);  // not empty once the claim made its file: kept
    holder->emplace<g::HeldBy>();
  });
  auto claimed = claim(ipc, std::chrono::seconds(60));
  stop.join();
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(brelk::read_whole_file(ipc / ".supervisor.lock", UINT64_MAX).value_or("?"), proc_pid() + "\n");
  // The file it holds is the one at the path, not the removed one.
  struct stat held {};
  struct stat named {};
  ASSERT_EQ(::fstat((*claimed)->fd(), &held), 0);
  ASSERT_EQ(::lstat((ipc / ".supervisor.lock").c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
}

TEST(IpcDirLock, ALinkInTheFilesPlaceIsNeverFollowed) {
  test_support::TempDir root("ipc-lock-link");
  const fs::path ipc = root.path() / "ipc";
  fs::create_directories(ipc);
  std::ofstream(root.path() / "precious") << "keep";
  fs::create_symlink(root.path() / "precious", ipc / ".supervisor.lock");
  auto claim = g::try_claim_ipc_dir(ipc);
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().message().find("cannot open the supervisor lock file"), std::string::npos);
  EXPECT_EQ(brelk::read_whole_file(root.path() / "precious", UINT64_MAX).value_or("?"), "keep");
}

}  // namespace ipc_dir_lock_test
