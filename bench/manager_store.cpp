// The manager's local stores against the floor of the same file work:
// EncryptedFileStore store + load of a 1.5 KB token pair against a bare
// temporary write, fsync, rename and read of the same bytes; and
// list_enrollments of 1,000 records against reading the same files
// unparsed. Both sides touch the disk the same number of times, so the
// ratios show what encryption, JSON and the key file cost on top.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_main.hpp"
#include "common/file_read.hpp"
#include "manager/mgr/keystore.hpp"
#include "manager/mgr/state.hpp"
#include "ratio_reporter.hpp"
#include "temp_dir.hpp"

namespace manager_store_bench {

namespace ks = brelk_manager::subcommands::manager::keystore;
namespace st = brelk_manager::subcommands::manager::state;

// With kRefresh, 1200 + 300 = 1500 bytes. Both the encrypted store and the bare write use these
// two strings, so a changed length moves both sides together.
const std::string kIdToken(1200, 'i');
const std::string kRefresh(300, 'r');

// Every iteration stores under the same issuer and user and then loads that entry back. The store
// is built before the loop, so its construction is not timed.
void BM_FileStoreStoreLoad(benchmark::State& state) {
  test_support::TempDir dir("bench-mgr-store");
  ks::EncryptedFileStore store(dir.path() / ".keystore");
  for (auto _ : state) {
    if (!store.store("https://idp.example", "alice", ks::Tokens(kIdToken, kRefresh))) state.SkipWithError("store");
    auto t = store.load("https://idp.example", "alice");
    // Two levels to check: t itself is empty when the load failed, and *t is empty when it
    // succeeded but found no tokens.
    if (!t || !*t) state.SkipWithError("load");
    benchmark::DoNotOptimize(t);
  }
}

void BM_BareWriteSyncRenameRead(benchmark::State& state) {
  test_support::TempDir dir("bench-mgr-store");
  const auto target = dir.path() / "bare";
  // The temporary file sits in the target's own directory, which keeps the rename within one
  // filesystem, where it replaces the old target in one step.
  const auto tmp = dir.path() / ".bare.tmp";
  const std::string bytes = kIdToken + kRefresh;
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, and fsync comes before the rename so the bytes are on
    // disk before the target name points at them.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      state.SkipWithError("write");
    ::close(fd);
    std::filesystem::rename(tmp, target);
    auto back = brelk::read_whole_file(target, UINT64_MAX);
    benchmark::DoNotOptimize(back);
  }
}

constexpr int kRecords = 1000;

void BM_ListEnrollments1000(benchmark::State& state) {
  test_support::TempDir dir("bench-mgr-list");
  auto sd = st::StateDir::open(dir.path() / "state");
  // Names run from class-1000 (i = 0) down to class-1 (i = 999), all distinct. Write results are
  // ignored here because the size check in the loop notices a missing record.
  for (int i = 0; i < kRecords; ++i)
    (void)sd->write_enrollment(st::EnrollmentRecord{"class-" + std::to_string(kRecords - i), "host", "nonce",
                                                    1893456000, i, st::Time(std::chrono::seconds(1765650000)), "alice"});
  for (auto _ : state) {
    auto list = sd->list_enrollments();
    if (!list || list->size() != kRecords) state.SkipWithError("list");
    benchmark::DoNotOptimize(list);
  }
}

void BM_ReadFilesUnparsed1000(benchmark::State& state) {
  test_support::TempDir dir("bench-mgr-list");
  auto sd = st::StateDir::open(dir.path() / "state");
  // These records must stay identical to those in BM_ListEnrollments1000, or the ratio would
  // compare different files.
  for (int i = 0; i < kRecords; ++i)
    (void)sd->write_enrollment(st::EnrollmentRecord{"class-" + std::to_string(kRecords - i), "host", "nonce",
                                                    1893456000, i, st::Time(std::chrono::seconds(1765650000)), "alice"});
  for (auto _ : state) {
    std::size_t total = 0;
    // The directory is walked afresh in each iteration, so the walk is timed along with the reads.
    for (const auto& e : std::filesystem::directory_iterator(sd->root() / "enrollments")) {
      auto text = brelk::read_whole_file(e.path(), UINT64_MAX);
      total += text ? text->size() : 0;
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_BareWriteSyncRenameRead);
BENCHMARK(BM_FileStoreStoreLoad);
BENCHMARK(BM_ReadFilesUnparsed1000);
BENCHMARK(BM_ListEnrollments1000);

}  // namespace manager_store_bench

BRELK_BENCH_MAIN(manager_store_bench)(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    // Both names must match the registered functions exactly, since a name that is not found
    // prints no line. Neither contains "/real_time", so CPU time is divided and time spent waiting
    // for the disk is left out.
    reporter.ratio("EncryptedFileStore store+load / bare write+fsync+rename+read, 1.5 KB", "BM_FileStoreStoreLoad",
                   "BM_BareWriteSyncRenameRead");
    reporter.ratio("list_enrollments / unparsed reads, 1,000 records", "BM_ListEnrollments1000",
                   "BM_ReadFilesUnparsed1000");
  });
}
