// get_session on a 25-field hash in a local redis-server against a bare
// hiredis HGETALL of the same key: what decoding and wiping add to the round
// trip.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_main.hpp"
#include "ratio_reporter.hpp"
#include "redis/client.hpp"
#include "redis/key_table.hpp"

namespace redis_session_bench {

namespace fs = std::filesystem;

// Owns a redis-server child process and its directory: the constructor starts it and waits for its
// socket, the destructor stops it and deletes the directory.
struct Server {
  fs::path dir;
  std::string sock;
  // Stays -1 if fork fails. The destructor signals only a positive pid, because kill with -1 would
  // reach every process the user may signal.
  pid_t pid = -1;
  Server() {
    // A private directory under the build tree, as the tests use.
    dir = fs::path(BRELK_BINARY_DIR) / ("redis-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0700));
    sock = (dir / "redis.sock").string();
    pid = ::fork();
    // The child listens on the Unix socket only (port 0 turns TCP off) and saves nothing to disk.
    // If exec fails, _exit ends it without running the parent's exit handlers.
    if (pid == 0) {
      // The server's own log would interleave with the table.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/redis-server", "redis-server", "--port", "0", "--unixsocket", sock.c_str(), "--save", "",
              "--appendonly", "no", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 200 × 20 ms = 4 s. On a timeout it simply goes on, and make_sides then fails to
    // connect.
    for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // child has been reaped by now, so it no longer uses the directory.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Started on the first call, from make_sides, so a run that filters this benchmark out starts no
// server. All repetitions share it.
Server& server() {
  static Server s;
  return s;
}

// Writes the hash with one HSET of 2 + 25 × 2 = 52 arguments.
void seed(redisContext* c) {
  std::vector<std::string> words = {"HSET", "brelk:session:1"};
  auto add = [&](std::string f, std::string v) {
    words.push_back(std::move(f));
    words.push_back(std::move(v));
  };
  const char* texts[] = {"pop_transcript_version", "agent_instance_id", "client_id", "audience", "scope_ceiling",
                         "profile", "org_id", "registered_scope_json"};
  for (const char* t : texts) add(t, std::string(t) + "-value");
  for (const char* k : {"pop_pub", "pk_c", "tqs_public", "sek_secret", "sek_public", "verifier_secret",
                        "k_session_root"})
    add(k, std::string(32, 'k'));
  // Eight equal bytes read as the same integer in either byte order.
  for (const char* u : {"session_created_at", "session_expires_at", "sek_valid_from", "sek_valid_until",
                        "current_epoch"})
    add(u, std::string(8, '\1'));
  add("status", "active");
  add("trust_level", "\x02");
  // The count constructor keeps the zero bytes; a plain "\0" literal would give an empty string.
  add("max_calls", std::string(4, '\0'));
  add("require_attestation", "\x01");
  add("sek_id", std::string(16, 's'));
  std::vector<const char*> argv;
  // Explicit lengths let values hold zero bytes. The pointers are taken only once words is
  // complete, since its growth would move the strings.
  std::vector<std::size_t> lens;
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  freeReplyObject(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

// Both sides share one server; each has its own connection.
struct Sides {
  vesk_redis::Connection conn;
  redisContext* bare;
  ~Sides() { redisFree(bare); }
  bool subject() {
    auto r = vesk_redis::key_table::get_session(conn, 1);
    return r && r->has_value();
  }
  bool floor() {
    auto* r = static_cast<redisReply*>(redisCommand(bare, "HGETALL %s", "brelk:session:1"));
    // HGETALL returns fields and values in one flat array, so 25 fields make 50 elements. Adding a
    // field to seed means changing this number.
    const bool ok = r && r->type == REDIS_REPLY_ARRAY && r->elements == 50;
    freeReplyObject(r);
    return ok;
  }
};

// Runs once per repetition. Seeding again overwrites the same fields, so the hash stays at 25; a
// null return makes add_pair skip with "set-up failed".
std::unique_ptr<Sides> make_sides() {
  vesk_redis::ConnectInfo info;
  info.unix_socket = true;
  info.host = server().sock;
  auto conn = vesk_redis::Connection::open(info);
  redisContext* bare = redisConnectUnix(server().sock.c_str());
  // hiredis reports a failed connection through err on a non-null context, which still has to be
  // freed.
  if (!conn || !bare || bare->err) {
    if (bare) redisFree(bare);
    return nullptr;
  }
  seed(bare);
  return std::unique_ptr<Sides>(new Sides{std::move(*conn), bare});
}

}  // namespace redis_session_bench

BRELK_BENCH_MAIN(redis_session_bench)(int argc, char** argv) {
  return bench_support::run_pairs(
      argc, argv,
      [] {
        // Wall time, because the thread's CPU clock would miss the wait for the server process.
        // The default 200 rounds of 10 give 2,000 timed calls per side in each repetition.
        bench_support::add_pair("BM_get_session_25_fields",
                                bench_support::PairSpec{"get_session / bare HGETALL, 25 fields", std::nullopt,
                                                        bench_support::Timing::Wall},
                                make_sides);
      },
      [](const bench_support::RatioReporter&) {});
}
