// The system resolver made to answer as a test needs, for the test's own
// process only: a private mount namespace in which the test's own
// resolv.conf, hosts and nsswitch.conf are bind-mounted over /etc's, and a
// name server on a loopback address that takes every question and answers
// none (or answers when the test says so, at once or after a delay each
// name carries). Needs root; call
// private_mounts_refused() (private_mounts.hpp) first and skip with its
// reason.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_mounts.hpp"

namespace test_support {

// A name server on 127.0.0.x:53 (UDP and TCP; the first such address free
// from 127.0.0.9 up) that reads every question and answers none until
// answer_from_now_on(): from then on, each A question, held or new, is
// answered with its one address, and every other question (AAAA) with no
// address. After answer_after_named_delays() the same, except that a
// question for a name whose first label reads "d<N>-..." is answered N ms
// after it came.
class SilentNameServer {
 public:
  SilentNameServer() {
    for (int last = 9; last < 250 && udp_ < 0; ++last) {
      address_ = "127.0.0.";
      address_ += std::to_string(last);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto* sa = reinterpret_cast<const sockaddr*>(&a);
      if (::bind(udp, sa, sizeof a) == 0 && ::bind(tcp, sa, sizeof a) == 0 && ::listen(tcp, 64) == 0) {
        udp_ = udp;
        tcp_ = tcp;
      } else {
        ::close(udp);
        ::close(tcp);
      }
    }
    if (udp_ >= 0) reader_ = std::thread([this] { read(); });
  }
  ~SilentNameServer() {
    ::shutdown(udp_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    due_changed_.notify_all();
    if (delayer_.joinable()) delayer_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool ok() const { return udp_ >= 0; }
  const std::string& address() const { return address_; }
  // Questions received so far (UDP).
  std::size_t questions() const { return questions_.load(); }

  // From now on every name's A question is answered with `ipv4`.
  void answer_from_now_on(const std::string& ipv4) {
    std::lock_guard lock(mu_);
    answer_locked(ipv4);
  }

  // answer_from_now_on(), with a "d<N>-" name's answer N ms after its
  // question (a held one: N ms from now).
  void answer_after_named_delays(const std::string& ipv4) {
    std::lock_guard lock(mu_);
    delaying_ = true;
    if (!delayer_.joinable()) delayer_ = std::thread([this] { send_when_due(); });
    answer_locked(ipv4);
  }

 private:
  struct Question {
    sockaddr_in from{};
    std::string bytes;
    std::chrono::steady_clock::time_point came;
  };

  void answer_locked(const std::string& ipv4) {
    ::inet_pton(AF_INET, ipv4.c_str(), answer_);
    answering_ = true;
    for (auto& q : held_) {
      q.came = std::chrono::steady_clock::now();
      answer_or_hold(std::move(q));
    }
    held_.clear();
  }

  // Under mu_, once answering: replies now, or files the question to be
  // answered when its name's delay has passed.
  void answer_or_hold(Question q) {
    const auto delay = delaying_ ? named_delay(q.bytes) : std::chrono::milliseconds(0);
    if (delay.count() == 0) return reply(q);
    due_.emplace(q.came + delay, std::move(q));
    due_changed_.notify_all();
  }

  // N of a first label "d<N>-...", else 0.
  static std::chrono::milliseconds named_delay(const std::string& bytes) {
    if (bytes.size() < 14 || bytes[13] != 'd') return std::chrono::milliseconds(0);
    const std::size_t end = 13 + static_cast<unsigned char>(bytes[12]);
    long n = 0;
    std::size_t at = 14;
    for (; at < end && at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && n < 100000; ++at)
      n = n * 10 + (bytes[at] - '0');
    if (at == 14 || at >= end || bytes[at] != '-') return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(n);
  }

  void send_when_due() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (due_.empty()) {
        due_changed_.wait(lock);
      } else if (due_.begin()->first > std::chrono::steady_clock::now()) {
        due_changed_.wait_until(lock, due_.begin()->first);
      } else {
        reply(due_.begin()->second);
        due_.erase(due_.begin());
      }
    }
  }

  void read() {
    for (;;) {
      Question q;
      char buf[512];
      socklen_t len = sizeof q.from;
      const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&q.from), &len);
      if (n <= 0) return;  // shut down
      ++questions_;
      if (n < 12) continue;
      q.bytes.assign(buf, static_cast<std::size_t>(n));
      q.came = std::chrono::steady_clock::now();
      std::lock_guard lock(mu_);
      if (answering_)
        answer_or_hold(std::move(q));
      else
        held_.push_back(std::move(q));
    }
  }

  // The question with its answer: one A record for an A question (type 1),
  // none otherwise. The question section is the one name and its type and
  // class after the 12-byte header.
  void reply(const Question& q) {
    std::size_t at = 12;
    while (at < q.bytes.size() && q.bytes[at] != 0) at += 1 + static_cast<unsigned char>(q.bytes[at]);
    if (at + 5 > q.bytes.size()) return;
    const bool a_question = q.bytes[at + 1] == 0 && q.bytes[at + 2] == 1;
    std::string out = q.bytes.substr(0, at + 5);
    out[2] = static_cast<char>(0x81);  // a response, recursion desired
    out[3] = static_cast<char>(0x80);  // recursion available, no error
    out[6] = 0;
    out[7] = a_question ? 1 : 0;
    out[8] = out[9] = out[10] = out[11] = 0;
    if (a_question) {
      // The question's name by reference, type A, class IN, TTL 60, 4 bytes.
      const char record[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      out.append(record, sizeof record);
      out.append(reinterpret_cast<const char*>(answer_), 4);
    }
    ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  std::string address_;
  int udp_ = -1;
  int tcp_ = -1;
  std::thread reader_;
  std::atomic<std::size_t> questions_{0};
  std::mutex mu_;
  bool answering_ = false;
  bool delaying_ = false;
  bool stopping_ = false;
  unsigned char answer_[4] = {};
  std::vector<Question> held_;
  std::multimap<std::chrono::steady_clock::time_point, Question> due_;
  std::condition_variable due_changed_;
  std::thread delayer_;
};

// The hosts file of a case that needs only loopback's own name.
inline const std::string kLoopbackHosts = "127.0.0.1 localhost\n::1 localhost\n";

// In the calling (child) process: a private mount namespace whose resolver
// asks only `server` (one try, waiting `timeout_seconds` for it) for names
// that are not in `hosts` (the hosts file's lines). `dir` keeps the files.
inline std::string use_private_resolver(const std::filesystem::path& dir, const SilentNameServer& server,
                                        const std::string& hosts, int timeout_seconds = 30) {
  if (!server.ok()) return "no free 127.0.0.x:53 for the test's name server";
  std::ofstream(dir / "resolv.conf") << "nameserver " << server.address() << "\noptions timeout:" << timeout_seconds
                                     << " attempts:1\n";
  std::ofstream(dir / "hosts") << hosts;
  std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
  return mount_privately({{dir / "resolv.conf", "/etc/resolv.conf"},
                          {dir / "hosts", "/etc/hosts"},
                          {dir / "nsswitch.conf", "/etc/nsswitch.conf"}});
}

}  // namespace test_support
