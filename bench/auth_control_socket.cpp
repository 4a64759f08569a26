// The authenticator's control socket and its durable records, each against
// its floor in the same run, alternated round by round (wall clock):
//   status round trip / bare echo round trip, with 1 and with 64
//       connections: the real program (started as a process, a supervisor
//       stand-in answering its hello) answers status requests; the floor is
//       a one-thread poll echo server on a Unix socket of the same directory
//       answering the same request frames with the same reply bytes. With 64
//       connections one round writes a request on each, then reads every
//       reply, so the figure is the daemon's throughput under a full queue.
//   sealed record store + load / bare write, fsync and rename of the same
//       bytes, then read back: what a registration record costs over
//       writing its file at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.hpp"
#include "daemon.hpp"
#include "keystore/file_store.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"
#include "socket_root.hpp"

namespace auth_control_socket_bench {

using Bytes = std::vector<std::uint8_t>;
using bench_support::Goal;
using bench_support::PairSpec;
using bench_support::Timing;

const Bytes kStatusRequest = {0, 0, 0, 1, 1};

bool read_frame(int fd, Bytes& out) {
  std::uint8_t head[4];
  if (!bench_support::read_full(fd, head, 4)) return false;
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | head[3];
  if (n == 0 || n > 65536) return false;
  out.assign(head, head + 4);
  out.resize(4 + n);
  return bench_support::read_full(fd, out.data() + 4, n);
}

int connect_with_deadline(const std::string& path) {
  return bench_support::with_read_deadline(test_support::connect_to(path), std::chrono::seconds(10));
}

// A poll loop on one thread: every complete frame read is answered with
// `reply`.
class EchoServer {
 public:
  EchoServer(const std::string& path, Bytes reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 128) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back(fd);
      }
      Bytes frame;
      for (std::size_t i = 1; i < fds.size(); ++i)
        if ((fds[i].revents & POLLIN) && read_frame(fds[i].fd, frame)) (void)bench_support::write_full(fds[i].fd, reply_);
    }
  }
  Bytes reply_;
  int listen_fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread thread_;
};

// One running authenticator (memory mode, no registration) whose supervisor
// link is held open, with `n` connections to its control socket, and an
// echo server with `n` connections of its own.
struct ControlPair {
  test_support::SocketRoot dir;
  int supervisor_listener = -1, supervisor = -1;
  std::unique_ptr<test_support::Daemon> daemon;
  std::unique_ptr<EchoServer> echo;
  std::vector<int> control, bare;
  Bytes reply;
  bool ready = false;

  explicit ControlPair(std::size_t n) { ready = set_up(n); }

  bool set_up(std::size_t n) {
    if (!dir.ok()) return false;
    const std::string sup = dir / "supervisor.sock";
    supervisor_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sup.c_str(), sizeof a.sun_path - 1);
    if (::bind(supervisor_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(supervisor_listener, 1) != 0)
      return false;
    test_support::ProcessOptions o;
    o.argv0 = "vesk-authenticator";
    o.env = {{"VESK_AGENT_CLASS", "coder"},
             {"VESK_ORG_ID", "6f1c2a54-96a1-4d0e-9a35-0a6a3b7f4e21"},
             {"VESK_AGENT_INSTANCE_ID", "agent-dir-1"},
             {"VESK_AUTH_UUID", "00112233-4455-6677-8899-aabbccddeeff"},
             {"VESK_ALLOW_UNHARDENED_DEV", "1"},
             {"VESK_AUTH_SUPERVISOR_SOCK", sup},
             {"VESK_AUTH_CONTROL_SOCK", dir / "auth-control.sock"},
             {"VESK_TQS_SOCKET_DIR", dir.path()},
             // The pipe the harness reads the daemon's lines from is not the
             // work measured.
             {"VESK_LOG", "warn"}};
    o.unset = {"VESK_AS_URL", "VESK_PINNED_IK_SP_HEX", "VESK_PRODUCTION_MODE", "VESK_AUTH_CONTROL_PEER_UID",
               "VESK_KEYSTORE_MODE", "VESK_POLICY_BUNDLE_PATH", "VESK_AUTH_EIB_SOCK"};
    daemon = std::make_unique<test_support::Daemon>(BRELK_MANAGER_BIN, std::vector<std::string>{}, o);
    pollfd p{supervisor_listener, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return fail("no supervisor connection");
    supervisor = ::accept4(supervisor_listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::uint8_t hello[14];
    if (supervisor < 0 || !bench_support::read_full(supervisor, hello, sizeof hello)) return fail("no hello");
    hello[13] = 1;  // the supervisor's role
    if (!bench_support::write_full(supervisor, Bytes(hello, hello + 14))) return fail("hello not written");
    if (!daemon->wait_for_socket(dir / "auth-control.sock", std::chrono::seconds(30))) return fail("no control socket");
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = connect_with_deadline(dir / "auth-control.sock");
      if (fd < 0) return fail("control connect");
      control.push_back(fd);
    }
    if (!bench_support::write_full(control[0], kStatusRequest) || !read_frame(control[0], reply))
      return fail("no status reply");
    echo = std::make_unique<EchoServer>(dir / "echo.sock", reply);
    if (!echo->ok()) return fail("echo server");
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = connect_with_deadline(dir / "echo.sock");
      if (fd < 0) return fail("echo connect");
      bare.push_back(fd);
    }
    return true;
  }
  ~ControlPair() {
    for (int fd : control) ::close(fd);
    for (int fd : bare) ::close(fd);
    echo.reset();
    if (supervisor >= 0) ::close(supervisor);  // a closed link ends the daemon
    if (daemon) daemon->wait_exit(std::chrono::seconds(30));
    if (supervisor_listener >= 0) ::close(supervisor_listener);
  }
  bool fail(const char* what) {
    std::fprintf(stderr, "authenticator set-up failed (%s); its output:\n%s\n", what,
                 daemon ? daemon->out().c_str() : "");
    return false;
  }

  // One request on each connection, then every reply.
  bool round(const std::vector<int>& fds) {
    for (int fd : fds)
      if (!bench_support::write_full(fd, kStatusRequest)) return false;
    Bytes got;
    for (int fd : fds)
      if (!read_frame(fd, got) || got != reply) return false;
    return true;
  }
  bool subject() { return round(control); }
  bool floor() { return round(bare); }
};

// ---- records ----------------------------------------------------------------

// A session context's size: what registration keeps most often.
constexpr std::size_t kBlobLen = 230;

struct RecordPair {
  test_support::SocketRoot dir;  // a private directory under the build tree
  std::shared_ptr<vesk_keystore::file_store::WrappedFileKeyStore> files;
  Bytes blob = Bytes(kBlobLen, 0x42);
  Bytes sealed_size_bytes = Bytes(vesk_keystore::sealed_record::kHeaderLen + kBlobLen + vesk_keystore::sealed_record::kTagLen, 0x42);
  std::string bare_path, bare_tmp;

  RecordPair() {
    if (!dir.ok()) return;
    auto made = vesk_keystore::file_store::WrappedFileKeyStore::create(std::filesystem::path(dir / "keys"));
    if (made) files = *made;
    bare_path = dir / "keys/bare.bin";
    bare_tmp = dir / "keys/bare.bin.tmp";
  }
  bool ok() const { return files != nullptr; }

  bool subject() {
    if (!files->write_record("agent-1-session-ctx", vesk_keystore::KeyPurpose::SessionContext, blob)) return false;
    auto back = files->read_record("agent-1-session-ctx", vesk_keystore::KeyPurpose::SessionContext);
    return back && back->size() == blob.size();
  }
  bool floor() {
    const int fd = ::open(bare_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, sealed_size_bytes.data(), sealed_size_bytes.size()) ==
                             static_cast<ssize_t>(sealed_size_bytes.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(bare_tmp.c_str(), bare_path.c_str()) != 0) return false;
    const int in = ::open(bare_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    Bytes back(sealed_size_bytes.size());
    const bool read = bench_support::read_full(in, back.data(), back.size());
    ::close(in);
    return read;
  }
};

void add_pairs() {
  using bench_support::add_pair;
  for (std::size_t n : {std::size_t{1}, std::size_t{64}}) {
    add_pair("BM_control_status_" + std::to_string(n) + "_conn",
             PairSpec{"control status, " + std::to_string(n) + " conn / bare echo", std::nullopt, Timing::Wall,
                      n == 1 ? 50 : 10, n == 1 ? 10 : 2},
             [n]() -> std::unique_ptr<ControlPair> {
               auto p = std::make_unique<ControlPair>(n);
               if (!p->ready) return nullptr;
               return p;
             });
  }
  add_pair("BM_sealed_record_store_load",
           PairSpec{"sealed record store + load / write+fsync+rename", std::nullopt, Timing::Wall, 20, 5},
           []() -> std::unique_ptr<RecordPair> {
             auto p = std::make_unique<RecordPair>();
             if (!p->ok()) return nullptr;
             return p;
           });
}

}  // namespace auth_control_socket_bench

BRELK_BENCH_MAIN(auth_control_socket_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
