// An answer read over TLS leaves no plaintext in the memory OpenSSL frees.
//
// OpenSSL decrypts each record in place in its read buffer, which Asio frees
// as soon as it is read empty (SSL_MODE_RELEASE_BUFFERS): unless OpenSSL is
// told to cleanse its plaintext, an identity provider's answer (a master
// key) would stay whole in freed memory. The program gives OpenSSL memory
// functions of its own, installed before OpenSSL's first allocation of the
// process (hence a program of its own), whose free searches each block for a
// secret while a test watches. The test servers run in this process too:
// what they send is encrypted in place, so the secret of an answer can only
// be found in a block of the client's.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/secret.hpp"
#include "http/client.hpp"
#include "http/secret.hpp"
#include "http/testing.hpp"
#include "test_pki.hpp"

namespace tls_wipe_test {

// The answer's secret, long enough to be found only where it was copied.
constexpr std::string_view kSecret = "master-key-kept-secret-5d0c9a71e3b8f246";

std::atomic<bool> g_hooked{false};
std::atomic<bool> g_watching{false};
std::atomic<unsigned> g_found{0};

// Each block carries its size in front of it.
constexpr std::size_t kHead = 16;

void search(const void* block, std::size_t size) {
  if (g_watching.load() && memmem(block, size, kSecret.data(), kSecret.size()) != nullptr) g_found.fetch_add(1);
}

// Each block starts zeroed: memory the C library hands out again may still
// hold what other code (the test server's own strings) put there and freed,
// and only what OpenSSL itself leaves in its blocks counts.
void* hooked_malloc(std::size_t size, const char*, int) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHead));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  std::memset(raw + kHead, 0, size);
  return raw + kHead;
}

std::size_t size_of(void* block) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<unsigned char*>(block) - kHead, sizeof size);
  return size;
}

void hooked_free(void* block, const char*, int) {
  if (block == nullptr) return;
  search(block, size_of(block));
  std::free(static_cast<unsigned char*>(block) - kHead);
}

// A block moved by a realloc is freed where it was, as it was.
void* hooked_realloc(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return hooked_malloc(size, file, line);
  void* moved = hooked_malloc(size, file, line);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, size_of(block)));
  hooked_free(block, file, line);
  return moved;
}

// Before every static initialiser of the program (Asio's OpenSSL start-up
// among them), so OpenSSL has allocated nothing yet.
__attribute__((constructor(101))) void install() {
  g_hooked = CRYPTO_set_mem_functions(hooked_malloc, hooked_realloc, hooked_free) == 1;
}

using vesk_http::test_pki::pki;
using vesk_http::test_pki::trusting_test_ca;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;

std::string answer() { return "{\"master_key_hex\":\"" + std::string(kSecret) + "\",\"expires_at\":1}"; }

// The two forms a secret answer is asked for in: a plain request whose
// answer lands in the wiped buffer, and the credential-carrying form.
boost::asio::awaitable<std::string> ask(std::string url, bool secret_request) {
  auto options = trusting_test_ca();
  options.keep_alive_idle = std::chrono::milliseconds(0);
  if (secret_request) {
    const vesk_http::Client client(options);
    vesk_http::SecretRequest request;
    request.url = url;
    request.body = brelk::SecretBytes::from_string("grant_type=x");
    auto r = co_await vesk_http::send_secret(client, std::move(request));
    co_return r ? std::string(r->body.view()) : "failed: " + r.error().message;
  }
  options.secret_body = true;
  const vesk_http::Client client(options);
  vesk_http::Request request{"POST", url, {}, "{}"};
  auto r = co_await client.send(std::move(request));
  co_return r ? std::string(r->secret_body.begin(), r->secret_body.end()) : "failed: " + r.error().message;
}

TEST(HttpTlsWipe, AnAnswerReadOverTlsLeavesNoPlaintextInOpenSslsFreedMemory) {
  ASSERT_TRUE(g_hooked) << "OpenSSL allocated before the memory functions could be installed";
  // The search itself: a block of OpenSSL's freed with the secret in it is
  // found.
  g_watching = true;
  void* probe = OPENSSL_malloc(kSecret.size());
  std::memcpy(probe, kSecret.data(), kSecret.size());
  OPENSSL_free(probe);
  g_watching = false;
  ASSERT_EQ(g_found.exchange(0), 1u);

  for (const bool secret_request : {false, true}) {
    SCOPED_TRACE(secret_request ? "send_secret" : "secret_body");
    {
      TestServer server(pki().localhost);
      server.route("POST", "/v1/unseal/request", [](auto&) { return Reply{200, {}, answer()}; });
      g_watching = true;
      boost::asio::io_context io;
      const std::string url = server.base_url() + "/v1/unseal/request";
      auto got = boost::asio::co_spawn(io, ask(url, secret_request), boost::asio::use_future);
      io.run();
      EXPECT_EQ(got.get(), answer());
      // The server and its connections go too, while the search goes on.
    }
    g_watching = false;
    EXPECT_EQ(g_found.exchange(0), 0u) << "the answer's plaintext was left in a block OpenSSL freed";
  }
}

}  // namespace tls_wipe_test
