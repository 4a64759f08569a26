// The chat socket and relay over real Unix sockets: a manager client on the
// socket file, a fake agent on the far end of the socket pair that becomes
// an agent's descriptor 3, and the supervisor's tasks in between.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "frame_peer.hpp"
#include "proc_hardening/socket.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"
#include "supervisor/chat.hpp"
#include "supervisor/chat_relay.hpp"
#include "supervisor/chat_socket.hpp"
#include "supervisor/chat_unix.hpp"
#include "typed_frame.hpp"

namespace chat_test {

using test_support::FramePeer;
namespace chat = vesk_supervisor::chat;
namespace chat_socket = vesk_supervisor::chat_socket;
namespace chat_unix = vesk_supervisor::chat_unix;
using Bytes = std::vector<std::uint8_t>;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

void send(FramePeer& p, std::uint8_t type, const std::string& body) { p.write(bytes_of(test_support::typed_frame(type, body))); }

std::string notice(const std::string& message) { return R"({"message":")" + message + R"("})"; }

const std::string kNotAvailableFrame = test_support::typed_frame(0x65, notice("agent chat channel is not available"));

// Waits up to 10 s for `pred`.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the stream ends with nothing more on it.
bool at_end(FramePeer& p) { return p.read_n(1).empty(); }

class ChatSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << "no private directory chain for sockets";
    path_ = root_.mkdir("agent", 0700) + "/agent-chat.sock";
    started_ = start_at(path_, ::geteuid());
  }
  void TearDown() override { stop(started_); }

  chat_socket::StartedChatSocket start_at(const std::string& path, std::uint32_t uid) {
    auto s = chat_socket::start(test_support::shared_runtime().executor(), path, "a1", uid);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : chat_socket::StartedChatSocket{};
  }
  static void stop(chat_socket::StartedChatSocket& s) {
    if (!s.task) return;
    s.task->abort();
    test_support::run(s.task->wait());
    s.task.reset();
  }

  // A fresh agent channel put into the slot (a launch or respawn); its far
  // end as the fake agent.
  FramePeer attach_agent(chat_socket::ChatChannelSlot& slot) {
    auto pair = chat_unix::create_agent_chat_pair(test_support::shared_runtime().executor());
    EXPECT_TRUE(pair);
    slot.put(std::move(pair->channel));
    return FramePeer(pair->agent_end.release());
  }
  FramePeer attach_agent() { return attach_agent(*started_.slot); }

  // A manager whose first prompt reached the agent (so it holds the channel).
  FramePeer attached_manager(FramePeer& agent, const std::string& first = "hello") {
    FramePeer m(path_);
    send(m, 0x62, R"({"text":")" + first + R"("})");
    auto got = agent.read_frame();
    EXPECT_EQ(got.type, 0x62);
    EXPECT_EQ(text_of(got.body), R"({"text":")" + first + R"("})");
    return m;
  }

  test_support::SocketRoot root_;
  std::string path_;
  chat_socket::StartedChatSocket started_;
};

TEST(ChatFrames, BodiesAreReadLenientlyAndWrittenCompactly) {
  struct Row {
    std::string body;
    bool ok;
    std::string text_or_error;
  };
  const Row rows[] = {
      {R"({"text":"hi"})", true, "hi"},
      {R"({"other":[1,{"x":2}],"text":"hi"})", true, "hi"},
      {R"(["hi"])", true, "hi"},
      {R"( {"text":"a\nb"} )", true, "a\nb"},
      {R"({"text":"a","text":"b"})", false, "ChatPrompt JSON: duplicate field `text`"},
      {R"({})", false, "ChatPrompt JSON: missing field `text`"},
      {R"({"text":5})", false, "ChatPrompt JSON: invalid type"},
      {R"({"text":"a"} x)", false, "ChatPrompt JSON: trailing characters"},
  };
  for (const auto& row : rows) {
    auto p = chat::parse_manager_to_agent(0x62, bytes_of(row.body));
    ASSERT_EQ(p.has_value(), row.ok) << row.body;
    if (row.ok) {
      EXPECT_EQ(p->text, row.text_or_error);
    } else {
      EXPECT_EQ(p.error().kind(), vesk_ipc::IpcError::Kind::InvalidPayload);
      EXPECT_EQ(p.error().text().rfind(row.text_or_error, 0), 0u) << p.error().text();
    }
  }
  // Each direction accepts only its own types.
  brelk::log::Capture cap;
  EXPECT_EQ(chat::parse_manager_to_agent(0x63, bytes_of(R"({"text":"x"})")).error().message(), "unknown message type: 0x63");
  EXPECT_EQ(chat::parse_agent_to_manager(0x62, bytes_of(R"({"text":"x"})")).error().message(), "unknown message type: 0x62");
  EXPECT_EQ(cap.find("rejected unknown message type on Manager->Agent chat channel").size(), 1u);
  EXPECT_EQ(cap.find("rejected unknown message type on Agent->Manager chat channel").size(), 1u);
  EXPECT_EQ(chat::parse_agent_to_manager(0x65, bytes_of(R"({"text":"x"})")).error().text(),
            "ChatError JSON: missing field `message` at line 1 column 12");

  vesk_json::Writer w;
  chat::write_json(w, chat::ChatError{"quote \" and \x01"});
  EXPECT_EQ(w.text(), R"({"message":"quote \" and \u0001"})");
}

TEST_F(ChatSocketTest, TurnsFlowInOrderAndTheConversationRulesHold) {
  FramePeer agent = attach_agent();
  FramePeer m = attached_manager(agent, "first");

  // While the turn is open: a second prompt is refused, a frame of another
  // type and a bad body are unrecognised; the turn goes on.
  send(m, 0x62, R"({"text":"second"})");
  EXPECT_EQ(text_of(m.read_frame().body),
            notice("a turn is already open; wait for Final or Error before sending another Prompt"));
  send(m, 0x63, R"({"text":"x"})");
  EXPECT_EQ(text_of(m.read_frame().body), notice("unrecognized message on chat channel"));
  send(m, 0x62, R"({"text":7})");
  EXPECT_EQ(text_of(m.read_frame().body), notice("unrecognized message on chat channel"));

  for (const char* d : {"a", "b", "c"}) send(agent, 0x63, std::string(R"({"text":")") + d + R"("})");
  send(agent, 0x64, R"({"text":"done","extra":1})");
  // A delta after the final answer waits in the stream for the next turn.
  send(agent, 0x63, R"({"text":"early"})");
  for (const char* d : {"a", "b", "c"}) {
    auto f = m.read_frame();
    EXPECT_EQ(f.type, 0x63);
    EXPECT_EQ(text_of(f.body), std::string(R"({"text":")") + d + R"("})");
  }
  auto fin = m.read_frame();
  EXPECT_EQ(fin.type, 0x64);
  EXPECT_EQ(text_of(fin.body), R"({"text":"done"})");  // re-written compactly, unknown member dropped

  // The next prompt (array form) opens the next turn, which starts with the
  // early delta.
  send(m, 0x62, R"(["next"])");
  auto p = agent.read_frame();
  EXPECT_EQ(p.type, 0x62);
  EXPECT_EQ(text_of(p.body), R"({"text":"next"})");
  auto early = m.read_frame();
  EXPECT_EQ(early.type, 0x63);
  EXPECT_EQ(text_of(early.body), R"({"text":"early"})");
  send(agent, 0x65, R"({"message":"tool failed"})");
  auto e = m.read_frame();
  EXPECT_EQ(e.type, 0x65);
  EXPECT_EQ(text_of(e.body), notice("tool failed"));
  // The error closed the turn: another prompt goes through.
  send(m, 0x62, R"({"text":"third"})");
  EXPECT_EQ(text_of(agent.read_frame().body), R"({"text":"third"})");
}

TEST_F(ChatSocketTest, TheChannelServesOneConnectionUntilTheAgentIsRespawned) {
  brelk::log::Capture cap;
  FramePeer agent = attach_agent();
  {
    FramePeer first = attached_manager(agent);
    // A second manager while the first holds the channel: exactly one
    // notice, then the end of the stream.
    FramePeer second(path_);
    EXPECT_EQ(text_of(second.read_n(kNotAvailableFrame.size())), kNotAvailableFrame);
    EXPECT_TRUE(at_end(second));
  }
  // The first manager left: the supervisor's end of descriptor 3 closes.
  EXPECT_TRUE(at_end(agent));
  EXPECT_TRUE(eventually([&] { return cap.find("chat relay ended").size() == 1; }));
  auto ended = cap.find("chat relay ended").at(0);
  EXPECT_EQ(ended.get("agent_id"), "a1");
  EXPECT_EQ(ended.get("error"), "manager control connection closed");
  // Used up: later connections get the notice too.
  FramePeer third(path_);
  EXPECT_EQ(text_of(third.read_n(kNotAvailableFrame.size() + 1)), kNotAvailableFrame);

  // A respawned agent's fresh channel is reached by the next connection.
  FramePeer respawned = attach_agent();
  FramePeer fourth = attached_manager(respawned, "again");
  send(respawned, 0x64, R"({"text":"ok"})");
  EXPECT_EQ(fourth.read_frame().type, 0x64);
}

TEST_F(ChatSocketTest, AgentSideFailuresReachTheManagerAsNotices) {
  using Act = void (*)(FramePeer&);
  struct Row {
    const char* name;
    Act act;
    std::string notice_text;
  };
  const Row rows[] = {
      {"agent exits mid-turn", [](FramePeer& a) { a = FramePeer(-1); },
       "agent channel closed mid-turn: connection closed"},
      {"a frame of the prompt type", [](FramePeer& a) { send(a, 0x62, R"({"text":"x"})"); },
       "agent channel closed mid-turn: unknown message type: 0x62"},
      {"a delta without text", [](FramePeer& a) { send(a, 0x63, R"({"txt":"x"})"); },
       "agent channel closed mid-turn: invalid payload: ChatDelta JSON: missing field `text` at line 1 column 11"},
      {"a final that is not JSON", [](FramePeer& a) { send(a, 0x64, "nope"); },
       "agent channel closed mid-turn: invalid payload: ChatFinal JSON: "},
      {"length 0", [](FramePeer& a) { a.write({0, 0, 0, 0}); },
       "agent channel closed mid-turn: message too short: expected at least 1 bytes"},
      {"length 65537", [](FramePeer& a) { a.write({0, 1, 0, 1}); },
       "agent channel closed mid-turn: message too large: 65537 bytes (max 65536)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FramePeer agent = attach_agent();
    FramePeer m = attached_manager(agent);
    row.act(agent);
    auto f = m.read_frame();
    EXPECT_EQ(f.type, 0x65);
    const std::string expected = notice(row.notice_text);
    const std::string got = text_of(f.body);
    // The JSON reader's own wording after the prefix is not pinned.
    EXPECT_EQ(got.substr(0, expected.size() - 2), expected.substr(0, expected.size() - 2)) << got;
    // The agent side is gone for this connection.
    send(m, 0x62, R"({"text":"more"})");
    EXPECT_EQ(text_of(m.read_frame().body), notice("agent channel is not available"));
  }

  // An agent that died between turns is noticed at the next prompt.
  FramePeer agent = attach_agent();
  FramePeer m = attached_manager(agent);
  send(agent, 0x64, R"({"text":"ok"})");
  EXPECT_EQ(m.read_frame().type, 0x64);
  agent = FramePeer(-1);
  send(m, 0x62, R"({"text":"anyone?"})");
  const std::string got = text_of(m.read_frame().body);
  EXPECT_EQ(got.rfind(R"({"message":"failed to deliver prompt to agent: io: )", 0), 0u) << got;
  send(m, 0x62, R"({"text":"anyone?"})");
  EXPECT_EQ(text_of(m.read_frame().body), notice("agent channel is not available"));
}

TEST_F(ChatSocketTest, ABadLengthFromTheManagerEndsTheConversationSilently) {
  for (Bytes header : {Bytes{0, 0, 0, 0}, Bytes{0, 1, 0, 1}}) {
    FramePeer agent = attach_agent();
    FramePeer m = attached_manager(agent);
    m.write(header);
    EXPECT_TRUE(at_end(m));
    EXPECT_TRUE(at_end(agent));
  }
}

TEST_F(ChatSocketTest, AManagerThatStopsReadingStallsTheAgentNotTheSupervisor) {
  FramePeer agent = attach_agent();
  FramePeer m = attached_manager(agent);
  constexpr int kDeltas = 100;
  const std::string body = R"({"text":")" + std::string(60000, 'x') + R"("})";
  std::atomic<int> sent{0};
  std::thread writer([&] {
    for (int i = 0; i < kDeltas; ++i) {
      send(agent, 0x63, body);
      sent.store(i + 1);
    }
    send(agent, 0x64, R"({"text":"end"})");
  });
  // With the manager not reading, the agent's writes stop: the bounded
  // channels and socket buffers hold a few frames, not 24 MB.
  int before = -1;
  while (sent.load() != before) {
    before = sent.load();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_LT(sent.load(), kDeltas);
  // The supervisor itself still answers.
  FramePeer other(path_);
  EXPECT_EQ(text_of(other.read_n(kNotAvailableFrame.size())), kNotAvailableFrame);

  // Reading again drains everything, in order and complete.
  for (int i = 0; i < kDeltas; ++i) {
    auto f = m.read_frame();
    ASSERT_EQ(f.type, 0x63) << i;
    ASSERT_EQ(f.body.size(), body.size()) << i;
  }
  EXPECT_EQ(m.read_frame().type, 0x64);
  writer.join();
}

// A body in the one-element array form is written again as an object, 7 or
// 10 bytes longer: at 65,535 bytes it no longer fits a frame. The sender's
// side is answered in its place and the agent's channel goes on.
TEST_F(ChatSocketTest, AMessageThatOutgrowsItsFrameWhenWrittenAgainIsAnsweredAndTheChannelGoesOn) {
  const std::string array_body = R"([")" + std::string(65531, 'x') + R"("])";
  ASSERT_EQ(array_body.size(), 65535u);  // the largest payload of a frame
  const std::string relay_failed = "failed to relay agent answer: message too large: ";
  brelk::log::Capture cap;
  FramePeer agent = attach_agent();
  FramePeer m = attached_manager(agent);

  // The agent's Final ({"text":…}, 65,543 bytes as a frame) and Error
  // ({"message":…}, 65,546): a notice ends the turn instead.
  send(agent, 0x64, array_body);
  auto f = m.read_frame();
  EXPECT_EQ(f.type, 0x65);
  EXPECT_EQ(text_of(f.body), notice(relay_failed + "65543 bytes (max 65536)"));
  send(m, 0x62, R"({"text":"two"})");
  EXPECT_EQ(text_of(agent.read_frame().body), R"({"text":"two"})");
  send(agent, 0x65, array_body);
  EXPECT_EQ(text_of(m.read_frame().body), notice(relay_failed + "65546 bytes (max 65536)"));

  // A Delta cuts the answer: the rest of it is held back, and the turn's
  // end brings the notice.
  send(m, 0x62, R"({"text":"three"})");
  EXPECT_EQ(text_of(agent.read_frame().body), R"({"text":"three"})");
  send(agent, 0x63, R"({"text":"a"})");
  send(agent, 0x63, array_body);
  send(agent, 0x63, R"({"text":"c"})");
  send(agent, 0x64, R"({"text":"done"})");
  f = m.read_frame();
  EXPECT_EQ(f.type, 0x63);
  EXPECT_EQ(text_of(f.body), R"({"text":"a"})");
  f = m.read_frame();
  EXPECT_EQ(f.type, 0x65);
  EXPECT_EQ(text_of(f.body), notice(relay_failed + "65543 bytes (max 65536)"));
  EXPECT_EQ(cap.find("an agent message too large for the manager's chat frame was not relayed").size(), 3u);

  // The manager's prompt: answered, and the agent never sees it; the next
  // one, the largest that fits, reaches the agent whole.
  send(m, 0x62, array_body);
  EXPECT_EQ(text_of(m.read_frame().body),
            notice("failed to deliver prompt to agent: message too large: 65543 bytes (max 65536)"));
  const std::string largest = R"({"text":")" + std::string(65524, 'y') + R"("})";
  ASSERT_EQ(largest.size(), 65535u);
  send(m, 0x62, largest);
  f = agent.read_frame();
  EXPECT_EQ(f.type, 0x62);
  EXPECT_EQ(text_of(f.body), largest);
  send(agent, 0x64, R"({"text":"ok"})");
  f = m.read_frame();
  EXPECT_EQ(f.type, 0x64);
  EXPECT_EQ(text_of(f.body), R"({"text":"ok"})");
}

// An agent Final that is a bare JSON string of 20,000 escaped quotes (a
// 40,002-byte frame, well inside the limit): the reader's refusal would
// quote the whole string, four bytes a quote once written in the notice.
// The notice still comes, quoting only a marked head; the turn closes and
// the conversation goes on.
TEST_F(ChatSocketTest, ABadAgentAnswerOfAnySizeClosesTheTurnWithANotice) {
  FramePeer agent = attach_agent();
  FramePeer m = attached_manager(agent);
  std::string body = "\"";
  for (int i = 0; i < 20000; ++i) body += "\\\"";
  body += "\"";
  ASSERT_EQ(body.size(), 40002u);
  send(agent, 0x64, body);
  auto f = m.read_frame();
  ASSERT_EQ(f.type, 0x65);
  auto notice_record = chat::parse_agent_to_manager(0x65, f.body);
  ASSERT_TRUE(notice_record);
  const std::string text = std::get<chat::ChatError>(*notice_record).message;
  const std::string head = "agent channel closed mid-turn: invalid payload: ChatFinal JSON: invalid type: string \"";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("\\\"\" [truncated]"), std::string::npos) << text.substr(0, 200);
  // The turn is closed: the next prompt is answered at once.
  send(m, 0x62, R"({"text":"more"})");
  EXPECT_EQ(text_of(m.read_frame().body), notice("agent channel is not available"));
  send(m, 0x62, R"({"text":"again"})");
  EXPECT_EQ(text_of(m.read_frame().body), notice("agent channel is not available"));
}

// A supervisor notice is never dropped for its size: its text is cut so
// that the notice fills at most one frame, marked, and it is written.
TEST(ChatNotices, ANoticeTooLargeForItsFrameIsCutToFitAndSent) {
  namespace chat_relay = vesk_supervisor::chat_relay;
  auto written = [](const std::string& text) {
    vesk_json::Writer w;
    chat::write_json(w, chat::ChatError{text});
    return std::move(w).take().size();
  };
  // {"message":""} takes 14 bytes of the 65,535: a text written as 65,521
  // bytes fills the frame exactly and is kept whole; one more byte is cut.
  const std::string fills = std::string(65521 - 2 * 100, 'x') + std::string(100, '"');
  ASSERT_EQ(written(fills), 65535u);
  EXPECT_EQ(chat_relay::notice_that_fits(fills), fills);
  for (const std::string& over : {fills + "x", std::string(40000, '"'), std::string(70000, '\x01'),
                                  std::string(1 << 20, 'y')}) {
    SCOPED_TRACE(over.size());
    const std::string cut = chat_relay::notice_that_fits(over);
    ASSERT_TRUE(cut.ends_with(" [truncated]"));
    EXPECT_TRUE(over.starts_with(cut.substr(0, cut.size() - 12)));
    EXPECT_LE(written(cut), 65535u);
    EXPECT_GT(written(cut), 65535u - 6);
  }

  // Written on a real socket: one frame, the cut notice.
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  FramePeer reader(sp[1]);
  chat_relay::Socket socket(test_support::shared_runtime().executor());
  socket.assign(boost::asio::local::stream_protocol(), sp[0]);
  std::thread drain([&] {
    auto f = reader.read_frame();
    EXPECT_EQ(f.type, 0x65);
    EXPECT_LE(f.body.size(), 65535u);
    EXPECT_TRUE(text_of(f.body).ends_with(R"( [truncated]"})")) << f.body.size();
  });
  auto sent = test_support::run(chat_relay::write_relay_error(socket, std::string(40000, '"')));
  drain.join();
  EXPECT_TRUE(sent) << sent.error().message();
}

TEST_F(ChatSocketTest, TheSeventeenthConnectionIsClosedAtOnce) {
  std::vector<FramePeer> agents;
  std::vector<FramePeer> managers;
  for (int i = 0; i < 16; ++i) {
    agents.push_back(attach_agent());
    managers.push_back(attached_manager(agents.back()));
  }
  FramePeer seventeenth(path_);
  EXPECT_TRUE(at_end(seventeenth));  // no notice: it never got a permit
  managers.pop_back();
  EXPECT_TRUE(at_end(agents.back()));  // that relay is ending; its permit comes back with it
  EXPECT_TRUE(eventually([&] {
    FramePeer next(path_);
    return text_of(next.read_n(kNotAvailableFrame.size())) == kNotAvailableFrame;
  }));
}

TEST_F(ChatSocketTest, ALiveListenerIsNeverDisplacedAndAStaleFileIs) {
  // Another supervisor's listener, bound (and so marked) as every daemon's is.
  const std::string live = root_.mkdir("live", 0700) + "/agent-chat.sock";
  auto other = vesk_proc_hardening::bind_peer_owned_uds(live, ::geteuid());
  ASSERT_TRUE(other.has_value()) << other.error().message();
  auto refused = chat_socket::start(test_support::shared_runtime().executor(), live, "a1", ::geteuid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "chat socket " + live + " is live (something answered); refusing to displace it");
  FramePeer still(live);
  EXPECT_TRUE(still.ok());

  // The running socket's own file: stopping leaves a stale file behind,
  // which a new start replaces.
  stop(started_);
  started_ = start_at(path_, ::geteuid());
  ASSERT_TRUE(started_.task);
  FramePeer agent = attach_agent();
  FramePeer m = attached_manager(agent);
}

TEST_F(ChatSocketTest, APeerOfAnotherUidReadsNothingAndLeavesOneAuditWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the socket for another uid";
  const std::string path = root_.mkdir("foreign", 0700) + "/agent-chat.sock";
  auto foreign = start_at(path, 4242);
  ASSERT_TRUE(foreign.task);
  FramePeer agent = attach_agent(*foreign.slot);
  brelk::log::Capture cap;
  {
    FramePeer root_peer(path);  // uid 0: root may open the file, the gate still refuses it
    ASSERT_TRUE(root_peer.ok());
    EXPECT_TRUE(at_end(root_peer));
  }
  EXPECT_TRUE(eventually([&] { return !cap.find("rejected chat socket connection: peer UID mismatch").empty(); }));
  auto w = cap.find("rejected chat socket connection: peer UID mismatch");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(w[0].target, "vesk.audit.security");
  EXPECT_EQ(w[0].get("event"), "chat_socket.peer_uid_mismatch");
  EXPECT_EQ(w[0].get("peer_uid"), "0");
  EXPECT_EQ(w[0].get("expected_peer_uid"), "4242");
  EXPECT_EQ(w[0].get("agent_id"), "a1");
  // Nothing was read or relayed: the channel is still in the slot.
  EXPECT_NE(foreign.slot->take(), nullptr);
  stop(foreign);
}

}  // namespace chat_test
