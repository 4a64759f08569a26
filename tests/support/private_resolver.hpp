// The system resolver made to answer as a test needs, for the test's own
// process only: a private mount namespace in which the test's own
// resolv.conf, hosts and nsswitch.conf are bind-mounted over /etc's, and a
// name server on a loopback address that takes every question and answers
// none (or answers when the test says so). Needs root; call
// private_mounts_refused() (private_mounts.hpp) first and skip with its
// reason.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
// address.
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
    ::inet_pton(AF_INET, ipv4.c_str(), answer_);
    answering_ = true;
    for (const auto& q : held_) reply(q);
    held_.clear();
  }

 private:
  struct Question {
    sockaddr_in from{};
    std::string bytes;
  };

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
      std::lock_guard lock(mu_);
      if (answering_)
        reply(q);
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
  unsigned char answer_[4] = {};
  std::vector<Question> held_;
};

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
