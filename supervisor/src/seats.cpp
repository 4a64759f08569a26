/*
 * Binds the Unix sockets of a seat and holds back its two processes until a client connects. The
 * caller binds the listeners first and passes them to arm_seat, which starts a coroutine that owns
 * them. When the seat socket turns readable, the coroutine spawns the JIT, then the assembler,
 * which is given the listening socket with the connection still queued. The finished pair goes
 * through the seat channel to whoever supervises it; if a later step fails, the processes already
 * started are killed and reaped here.
 */
#include "supervisor/seats.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <signal.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "supervisor/paths.hpp"

namespace vesk_supervisor::seats {
namespace {

namespace asio = boost::asio;
namespace log = brelk::log;

// The index is widened because a uint8_t is a character type and could be logged as a character
// instead of a number.
std::vector<log::Field> seat_fields(const std::string& agent_id, std::uint8_t index) {
  return {log::field("agent", agent_id), log::field("index", static_cast<unsigned>(index))};
}

void seat_error(const std::string& agent_id, std::uint8_t index, const std::string& message) {
  log::error(kLogTarget, message, seat_fields(agent_id, index));
}

// A failed start, then on a line of its own each cause its fixed text
// leaves out (which directory the principal may not pass, and the like).
void spawn_error(const std::string& agent_id, std::uint8_t index, const std::string& step,
                 const error::SupervisorError& failed) {
  seat_error(agent_id, index, step + failed.text());
  for (const auto& cause : failed.causes()) {
    auto fields = seat_fields(agent_id, index);
    fields.push_back(log::field("cause", cause));
    log::error(kLogTarget, "cause of the seat's spawn failure", std::move(fields));
  }
}

// Runs once per armed seat: it ends after one pair is handed over or after the first failure, and
// does not arm the seat again. The parameters are taken by value so that the coroutine frame keeps
// the recipe, channel and listeners alive after arm_seat has returned.
asio::awaitable<void> seat_task(std::shared_ptr<const SeatRecipe> recipe, std::shared_ptr<graph::SeatChannel> sender,
                                std::uint8_t index, vesk_proc_hardening::UnixListener seat_listener,
                                std::optional<vesk_proc_hardening::UnixListener> assembler_tqs) {
  const std::string agent_id = recipe->agent_id;
  // The assembler inherits this open socket, non-blocking as set here.
  const int flags = ::fcntl(seat_listener.fd(), F_GETFL);
  // The current flags are read first and O_NONBLOCK is added to them, because F_SETFL replaces the
  // whole set. The flag belongs to the open file description, so every descriptor that shares it
  // sees the same mode.
  if (flags < 0 || ::fcntl(seat_listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    seat_error(agent_id, index, "seat listener set_nonblocking: " + brelk::os_error_text(errno));
    co_return;
  }
  // The acceptor takes over the listener here; from now on the descriptor is reached through it
  // until release() gives it back.
  auto acceptor = vesk_proc_hardening::into_asio_acceptor(co_await asio::this_coro::executor, std::move(seat_listener));
  if (!acceptor) {
    seat_error(agent_id, index, "seat listener registration with the reactor: " + acceptor.error().message());
    co_return;
  }
  log::info(kLogTarget, "seat armed \u2014 endpoint bound, pair not spawned", seat_fields(agent_id, index));
  // Readability only: the connection stays queued for the assembler.
  auto [ec] = co_await acceptor->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  // Cancellation while waiting is an ordinary end, so it is not logged as an error. No process
  // exists yet, and the listeners go away with the coroutine frame.
  if (ec == asio::error::operation_aborted) co_return;
  if (ec) {
    seat_error(agent_id, index, "seat listener readable: " + brelk::os_error_text(ec));
    co_return;
  }
  // From here to the end nothing yields, so an abort can only ever find the
  // seat armed, never a pair half started.
  log::info(kLogTarget, "seat DEMANDED \u2014 spawning its JIT+Assembler pair", seat_fields(agent_id, index));
  // The JIT gets the second listener's descriptor on loan, or -1 when the seat was armed without
  // one.
  auto jit = recipe->spawn_jit(index, assembler_tqs ? assembler_tqs->fd() : -1);
  // Dropped only after spawn_jit has returned, since the descriptor must be open during the spawn,
  // and before the result is checked, so that success and failure both let go of it.
  assembler_tqs.reset();
  if (!jit) {
    spawn_error(agent_id, index, "seat JIT-TQS spawn failed: ", jit.error());
    co_return;
  }
  boost::system::error_code release_ec;
  // release() takes the socket out of the reactor without closing it, which keeps the queued
  // connection; destroying the acceptor instead would close the descriptor.
  const int seat_fd = acceptor->release(release_ec);
  if (release_ec) {
    // The listener is lost to the reactor; the JIT has nothing to serve.
    graph::kill_and_reap(*jit);
    seat_error(agent_id, index, "seat Assembler spawn failed: " + brelk::os_error_text(release_ec));
    co_return;
  }
  // The bare descriptor gets an owner again at once, so no later return can leak it.
  vesk_proc_hardening::UnixListener seat_copy(seat_fd);
  auto assembler = recipe->spawn_assembler(index, seat_copy.fd());
  // The supervisor gives up its own copy whether or not the spawn worked. This must follow
  // spawn_assembler, which needs the descriptor open.
  seat_copy = vesk_proc_hardening::UnixListener();
  if (!assembler) {
    // A JIT without its assembler would run on unsupervised: stop it.
    graph::kill_and_reap(*jit);
    spawn_error(agent_id, index, "seat Assembler spawn failed: ", assembler.error());
    co_return;
  }
  log::info(kLogTarget, "seat pair spawned", seat_fields(agent_id, index));
  // The pids are read before the handles are moved into the seat, for use in the log if
  // registration fails.
  const pid_t jit_pid = jit->pid();
  const pid_t assembler_pid = assembler->pid();
  graph::SpawnedSeat seat{agent_id, std::move(*jit), std::move(*assembler), index};
  // try_send does not wait for room, which keeps this stretch free of suspension points. After a
  // refusal the pair is still held by seat, and the reaping below depends on that.
  if (sender->try_send(seat)) co_return;
  const std::string_view reason = sender->is_closed() ? "supervisor gone" : "registration channel full";
  auto fields = seat_fields(agent_id, index);
  fields.push_back(log::field("reason", reason));
  fields.push_back(log::field("jit_pid", static_cast<std::int64_t>(jit_pid)));
  fields.push_back(log::field("assembler_pid", static_cast<std::int64_t>(assembler_pid)));
  log::error(kLogTarget, "seat pair could not be registered \u2014 reaping it rather than leaving it unsupervised",
             std::move(fields));
  graph::kill_and_reap(*seat.assembler);
  graph::kill_and_reap(*seat.jit);
}

// Shared by both kinds of seat socket, which differ just in the prefix: "agent-assembler-" with
// index 3 gives the purpose "agent-assembler-3". The purpose feeds the socket path and also names
// the socket when that path is refused.
std::expected<vesk_proc_hardening::UnixListener, error::SupervisorError> bind_seat_socket(
    const std::filesystem::path& agent_dir, std::string_view agent_id, std::uint8_t index, std::uint32_t peer_uid,
    std::string_view purpose_prefix) {
  const std::filesystem::path ipc_dir = paths::ipc_dir_of(agent_dir);
  const std::string purpose = std::string(purpose_prefix) + std::to_string(index);
  auto path = paths::ipc_path_inner(ipc_dir, agent_id, purpose);
  if (!path) return std::unexpected(error::SupervisorError::config_invalid(purpose + " path: " + path.error().text()));
  // A file left by an earlier run (or put there by anyone) is replaced.
  (void)::unlink(path->c_str());
  // The old file has to be gone by now, as binding a Unix socket to an existing path fails with
  // EADDRINUSE. The unlink result is ignored because a missing file is the normal case.
  auto bound = vesk_proc_hardening::bind_peer_owned_uds(path->string(), peer_uid);
  if (!bound) return std::unexpected(error::SupervisorError::ipc_bind_failed(path->string(), bound.error().message()));
  return std::move(*bound);
}

}  // namespace

std::expected<vesk_proc_hardening::UnixListener, error::SupervisorError> bind_seat_listener(
    const std::filesystem::path& agent_dir, std::string_view agent_id, std::uint8_t index, std::uint32_t peer_uid) {
  return bind_seat_socket(agent_dir, agent_id, index, peer_uid, "agent-assembler-");
}

// Its own prefix keeps this path apart from the seat listener's for the same agent and index.
std::expected<vesk_proc_hardening::UnixListener, error::SupervisorError> bind_assembler_tqs_listener(
    const std::filesystem::path& agent_dir, std::string_view agent_id, std::uint8_t index, std::uint32_t peer_uid) {
  return bind_seat_socket(agent_dir, agent_id, index, peer_uid, "assembler-tqs-");
}

graph::TaskHandle arm_seat(const boost::asio::any_io_executor& ex, std::shared_ptr<const SeatRecipe> recipe,
                           std::shared_ptr<graph::SeatChannel> sender, std::uint8_t index,
                           vesk_proc_hardening::UnixListener seat_listener,
                           std::optional<vesk_proc_hardening::UnixListener> assembler_tqs_listener) {
  // The returned handle owns the group that runs the coroutine, so the caller must hold on to it
  // for as long as the seat should stay armed.
  auto task = std::make_unique<brelk::async::TaskGroup>(ex);
  task->spawn(seat_task(std::move(recipe), std::move(sender), index, std::move(seat_listener),
                        std::move(assembler_tqs_listener)));
  return task;
}

}  // namespace vesk_supervisor::seats
