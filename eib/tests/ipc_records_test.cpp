// The EIB's JSON records: exact written forms, both reading forms, the
// refusal texts, credentials kept out of refusals, and the key hand-over.
#include "eib/ipc.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "ipc/framing.hpp"
#include "../../ipc/tests/socket_pair.hpp"
#include "refusal_text.hpp"

namespace {

using namespace vesk_eib::ipc;
using test_support::refusal;
using test_support::without_position;

std::string text(const brelk::SecretBytes& b) { return std::string(b.view()); }

constexpr std::string_view kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kReq = R"("provider":"p","auth_uuid":")" + std::string(kUuid) + "\"";

struct Row {
  std::string input;
  std::string want;
};

template <class T>
void expect_refusals(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(refusal(T::from_json(row.input)), row.want);
  }
}

// The same UUID in its text forms, as Python's uuid module writes them.
TEST(EibUuid, ReadsEveryStandardFormAndWritesOne) {
  std::ifstream in(BRELK_SOURCE_DIR "/eib/tests/data/uuid_forms.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    auto r = AssemblerRequest::from_json(R"({"kind":"GetBearerToken","provider":"p","auth_uuid":")" + lines[i] + "\"}");
    ASSERT_TRUE(r) << r.error().message();
    std::string hex;
    for (auto b : r->auth_uuid.bytes) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, lines[4]);
    EXPECT_EQ(r->auth_uuid.to_string(), lines[0]);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"6ba7b810", "invalid length: expected length 32 for simple format, 36 for hyphenated, 38 for braced or 45 "
                   "for URN, found 8"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found an invalid "
       "character at 36"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid group length in group 1: expected 8, found 9"},
      {"6ba7b810-9dad-11d1-80b4000c04fd430c8", "invalid group count: expected 5, found 4"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found an invalid "
       "character at 1"},
  };
  for (const auto& [input, want] : bad) {
    SCOPED_TRACE(input);
    auto u = Uuid::parse(input);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), want);
  }
}

TEST(AssemblerRequest, WritesEveryMemberAndReadsBothForms) {
  auto minimal = AssemblerRequest::from_json("{\"kind\":\"GetBearerToken\"," + kReq + "}");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->requesting_tool, "");
  EXPECT_FALSE(minimal->destination);
  EXPECT_EQ(text(minimal->to_json()), "{\"kind\":\"GetBearerToken\"," + kReq +
                                          R"(,"requesting_tool":"","destination":null})");

  AssemblerRequest q;
  q.kind = AssemblerRequest::Kind::BearerTokenAvailabilityQuery;
  q.provider = "github";
  q.auth_uuid = *Uuid::parse("6BA7B8109DAD11D180B400C04FD430C8");
  q.requesting_tool = "t\u00e9";
  q.destination = SerializableOAuthDestination{"svc", "ab", "pem"};
  const std::string written = text(q.to_json());
  EXPECT_EQ(written, R"({"kind":"BearerTokenAvailabilityQuery","provider":"github","auth_uuid":")" +
                         std::string(kUuid) +
                         R"(","requesting_tool":"t)"
                         "\u00e9"
                         R"(","destination":{"canonical_service_id":"svc","aud_hash":"ab","tls_trust_anchor":"pem"}})");
  auto back = AssemblerRequest::from_json(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(text(back->to_json()), written);

  auto array = AssemblerRequest::from_json(R"(["GetBearerToken","p",")" + std::string(kUuid) + R"("])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->requesting_tool, "");
  auto extra = AssemblerRequest::from_json("{\"extra\":{\"x\":[1]},\"kind\":\"GetBearerToken\"," + kReq +
                                           R"(,"destination":null})");
  ASSERT_TRUE(extra) << extra.error().message();
}

TEST(AssemblerRequest, RefusalTexts) {
  const std::string u = std::string(kUuid);
  expect_refusals<AssemblerRequest>({
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"GetBearerToken","kind":"GetBearerToken"})", "duplicate field `kind`"},
      {R"({"kind":"getbearertoken"})",
       "unknown variant `getbearertoken`, expected `GetBearerToken` or `BearerTokenAvailabilityQuery`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {"{\"kind\":\"GetBearerToken\"," + kReq +
           R"(,"destination":{"canonical_service_id":"s","aud_hash":"a","tls_trust_anchor":"t","endpoint_urls":[]}})",
       "unknown field `endpoint_urls`, expected one of `canonical_service_id`, `aud_hash`, `tls_trust_anchor`"},
      {"{\"kind\":\"GetBearerToken\"," + kReq + R"(,"destination":["s","a"]})",
       "invalid length 2, expected struct SerializableOAuthDestination with 3 elements"},
      {R"(["GetBearerToken","p"])", "invalid length 1, expected struct variant AssemblerRequest::GetBearerToken with 4 elements"},
      {R"(["GetBearerToken","p",")" + u + R"(","t",null,5])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"kind":"GetBearerToken","provider":"p","auth_uuid":5})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"kind":"GetBearerToken","provider":"p","auth_uuid":"6ba7b810"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, 36 for hyphenated, 38 for braced "
       "or 45 for URN, found 8"},
      {R"({"kind":"GetBearerToken","provider":"p"})", "missing field `auth_uuid`"},
      {"{\"kind\":\"GetBearerToken\"," + kReq + R"(,"requesting_tool":null})", "invalid type: null, expected a string"},
      {"{\"kind\":\"GetBearerToken\"," + kReq + "} x", "trailing characters"},
      {"{\"kind\":\"GetBearerToken\"," + kReq + "}{}", "trailing characters"},
      {"", "EOF while parsing a value"},
  });
}

TEST(AssemblerResponse, WritesNullForNoAccountAndReadsBack) {
  AssemblerResponse::BearerTokenResponse b;
  b.access_token = brelk::SecretBytes::from_string("gho_token");
  b.expires_at = -5;
  b.scopes = {"repo", "read:org"};
  // Built by moves: the bearer record holds a secret and does not copy.
  std::vector<std::pair<AssemblerResponse, std::string>> rows;
  rows.emplace_back(AssemblerResponse{std::move(b)},
                    R"({"kind":"BearerTokenResponse","access_token":"gho_token","expires_at":-5,"scopes":["repo","read:org"],)"
                    R"("account_ref":null})");
  rows.emplace_back(AssemblerResponse{AssemblerResponse::Available{1700000000}},
                    R"({"kind":"Available","expires_at":1700000000})");
  rows.emplace_back(AssemblerResponse{AssemblerResponse::Unavailable{"token expired, awaiting refresh"}},
                    R"({"kind":"Unavailable","reason":"token expired, awaiting refresh"})");
  for (const auto& [record, want] : rows) {
    SCOPED_TRACE(want);
    EXPECT_EQ(text(record.to_json()), want);
    auto back = AssemblerResponse::from_json(want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(text(back->to_json()), want);
  }
  auto no_account = AssemblerResponse::from_json(
      R"({"scopes":[],"kind":"BearerTokenResponse","access_token":"a","expires_at":1})");
  ASSERT_TRUE(no_account);
  const auto& bearer = std::get<AssemblerResponse::BearerTokenResponse>(no_account->value);
  EXPECT_EQ(bearer.access_token.view(), "a");
  EXPECT_FALSE(bearer.account_ref);
}

TEST(AssemblerResponse, RefusalTexts) {
  expect_refusals<AssemblerResponse>({
      {R"({"kind":"available","expires_at":1})",
       "unknown variant `available`, expected one of `BearerTokenResponse`, `Available`, `Unavailable`"},
      {R"({"kind":"Available","expires_at":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"kind":"Available","expires_at":1e9})", "invalid type: floating point `1000000000.0`, expected i64"},
      {R"({"kind":"Available","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"BearerTokenResponse","access_token":"a","expires_at":1})", "missing field `scopes`"},
      {R"(["Available"])", "invalid length 0, expected struct variant AssemblerResponse::Available with 1 element"},
      {R"(["Unavailable","r","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["BearerTokenResponse","a",1])",
       "invalid length 2, expected struct variant AssemblerResponse::BearerTokenResponse with 4 elements"},
      {"5", "invalid type: integer `5`, expected internally tagged enum AssemblerResponse"},
  });
}

// A found string is never shown: a credential in the wrong slot would
// otherwise reach the log line that reports the refusal.
TEST(EibReaders, RefusalsNeverEchoAFoundString) {
  const std::string u = std::string(kUuid);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"(["DeliverExchangedGrant","p",")" + u + R"(","at-secret",null,"rt-SECRET-123",[]])",
       "invalid type: string, expected i64"},
      {R"({"kind":"Available","expires_at":"rt-SECRET-123"})", "invalid type: string, expected i64"},
      {R"({"kind":"InitiateOAuthGrant","provider":"p","auth_uuid":")" + u +
           R"(","authorization_code":"c","pkce_verifier":"v","provider_config":"rt-SECRET-123"})",
       "invalid type: string, expected struct SerializableProviderConfig"},
      {R"({"kind":"DeliverExchangedGrant","provider":"p","auth_uuid":")" + u +
           R"(","access_token":"a","expires_at":1,"scopes":"rt-SECRET-123"})",
       "invalid type: string, expected a sequence"},
      {R"("rt-SECRET-123")", "invalid type: string, expected internally tagged enum SupervisorRequest"},
  };
  for (const auto& [input, want] : rows) {
    SCOPED_TRACE(input);
    const auto got = SupervisorRequest::from_json(input);
    const auto other = AssemblerResponse::from_json(input);
    const std::string message = input.find("Available") != std::string::npos ? refusal(other) : refusal(got);
    EXPECT_EQ(message, want);
    EXPECT_EQ(message.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(refusal(ProvideStateEncryptionKey::from_json(R"("k-SECRET")")),
            "invalid type: string, expected struct ProvideStateEncryptionKey");
}

std::string provider_config(const std::string& extra = "") {
  return R"({"provider":"p","auth_url":"https://a","token_url":"https://t","client_id":"c",)"
         R"("redirect_uri":"https://r","scopes":["s"])" +
         extra + "}";
}

TEST(SupervisorRequest, ReadsEveryAlternative) {
  const std::string u = std::string(kUuid);
  for (const std::string input : {R"({"kind":"Revoke"})", R"({"kind":"Revoke","reason":"x"})", R"(["Revoke"])"}) {
    SCOPED_TRACE(input);
    auto r = SupervisorRequest::from_json(input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(std::holds_alternative<SupervisorRequest::Revoke>(r->value));
  }
  auto suspend = SupervisorRequest::from_json(R"({"reason":[1],"kind":"Suspend"})");
  ASSERT_TRUE(suspend);
  EXPECT_TRUE(std::holds_alternative<SupervisorRequest::Suspend>(suspend->value));

  auto initiate = SupervisorRequest::from_json(
      R"({"kind":"InitiateOAuthGrant","provider":"p","auth_uuid":")" + u +
      R"(","authorization_code":"code-1","pkce_verifier":"ver-1","provider_config":)" +
      provider_config(R"(,"client_secret":null)") + "}");
  ASSERT_TRUE(initiate) << initiate.error().message();
  const auto& i = std::get<SupervisorRequest::InitiateOAuthGrant>(initiate->value);
  EXPECT_EQ(i.authorization_code.view(), "code-1");
  EXPECT_EQ(i.pkce_verifier.view(), "ver-1");
  EXPECT_TRUE(i.allowed_tools.empty());
  EXPECT_FALSE(i.provider_config.client_secret);

  auto deliver = SupervisorRequest::from_json(
      R"({"kind":"DeliverExchangedGrant","provider":"p","auth_uuid":")" + u +
      R"(","access_token":"at","refresh_token":null,"expires_at":-1,"scopes":[],"allowed_tools":["t"],)"
      R"("destination":{"tls_trust_anchor":"x","aud_hash":"h","canonical_service_id":"s"}})");
  ASSERT_TRUE(deliver) << deliver.error().message();
  const auto& d = std::get<SupervisorRequest::DeliverExchangedGrant>(deliver->value);
  EXPECT_EQ(d.access_token.view(), "at");
  EXPECT_FALSE(d.refresh_token);
  EXPECT_EQ(d.expires_at, -1);
  EXPECT_EQ(d.destination, (SerializableOAuthDestination{"s", "h", "x"}));
  EXPECT_FALSE(d.provider_config);

  // Array forms: the last four of a delivery and the last three of a
  // provider may be left off.
  auto arrays = SupervisorRequest::from_json(
      R"(["DeliverExchangedGrant","p",")" + u +
      R"(","at","rt",5,["s"],null,[],null,["p","a","t","c","secret","r",[]]])");
  ASSERT_TRUE(arrays) << arrays.error().message();
  const auto& a = std::get<SupervisorRequest::DeliverExchangedGrant>(arrays->value);
  ASSERT_TRUE(a.refresh_token);
  EXPECT_EQ(a.refresh_token->view(), "rt");
  ASSERT_TRUE(a.provider_config && a.provider_config->client_secret);
  EXPECT_EQ(a.provider_config->client_secret->view(), "secret");
  auto short_delivery = SupervisorRequest::from_json(R"(["DeliverExchangedGrant","p",")" + u + R"(","at",null,5,[]])");
  EXPECT_TRUE(short_delivery) << short_delivery.error().message();
  auto refresh = SupervisorRequest::from_json(R"(["RefreshGrant","p",")" + u + "\"," + provider_config() + "]");
  ASSERT_TRUE(refresh) << refresh.error().message();
  EXPECT_EQ(std::get<SupervisorRequest::RefreshGrant>(refresh->value).provider_config.redirect_uri, "https://r");
}

TEST(SupervisorRequest, RefusalTexts) {
  const std::string u = std::string(kUuid);
  const std::string refresh = R"({"kind":"RefreshGrant","provider":"p","auth_uuid":")" + u + R"(","provider_config":)";
  const std::string seven =
      "one of `InitiateOAuthGrant`, `DeliverExchangedGrant`, `RefreshGrant`, `Suspend`, `Resume`, `Revoke`, "
      "`Shutdown`";
  expect_refusals<SupervisorRequest>({
      {R"(["Revoke",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"suspend"})", "unknown variant `suspend`, expected " + seven},
      {R"({"kind":"SHUTDOWN"})", "unknown variant `SHUTDOWN`, expected " + seven},
      {R"({"kind":"InitiateOAuthGrant","provider":"p","auth_uuid":")" + u +
           R"(","authorization_code":"c","pkce_verifier":"v"})",
       "missing field `provider_config`"},
      {R"({"kind":"InitiateOAuthGrant","provider":"p","auth_uuid":")" + u +
           R"(","authorization_code":"c","pkce_verifier":"v","provider_config":null})",
       "invalid type: null, expected struct SerializableProviderConfig"},
      {R"({"kind":"DeliverExchangedGrant","provider":"p","auth_uuid":")" + u +
           R"(","access_token":"a","expires_at":1,"scopes":[],"allowed_tools":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"DeliverExchangedGrant","provider":"p","auth_uuid":")" + u +
           R"(","access_token":"a","expires_at":"1","scopes":[]})",
       "invalid type: string, expected i64"},
      {refresh + R"({"provider":"p","auth_url":"a","token_url":"t","client_id":"c","scopes":[]}})",
       "missing field `redirect_uri`"},
      {refresh + provider_config(R"(,"Provider":"x")") + "}",
       "unknown field `Provider`, expected one of `provider`, `auth_url`, `token_url`, `client_id`, `client_secret`, "
       "`redirect_uri`, `scopes`, `account_ref`, `revocation_url`, `destination`"},
      {refresh + R"(["p","a","t","c"]})", "invalid length 5, expected struct SerializableProviderConfig with 10 elements"},
      {refresh + "1}", "invalid type: integer `1`, expected struct SerializableProviderConfig"},
      {R"(["DeliverExchangedGrant","p",")" + u + R"(","at",null,5])",
       "invalid length 5, expected struct variant SupervisorRequest::DeliverExchangedGrant with 10 elements"},
      {R"(["InitiateOAuthGrant","p"])",
       "invalid length 1, expected struct variant SupervisorRequest::InitiateOAuthGrant with 7 elements"},
      {R"(["RefreshGrant","p",")" + u + R"("])",
       "invalid length 2, expected struct variant SupervisorRequest::RefreshGrant with 3 elements"},
      {"null", "invalid type: null, expected internally tagged enum SupervisorRequest"},
  });
}

TEST(SupervisorResponse, WritesKindFirst) {
  const std::vector<std::pair<SupervisorResponse, std::string>> rows = {
      {{SupervisorResponse::Ok{}}, R"({"kind":"Ok"})"},
      {{SupervisorResponse::GrantInitiated{"github", -3, {"repo"}}},
       R"({"kind":"GrantInitiated","provider":"github","expires_at":-3,"scopes":["repo"]})"},
      {{SupervisorResponse::Error{"auth_uuid not bound to this broker"}},
       R"({"kind":"Error","reason":"auth_uuid not bound to this broker"})"},
  };
  for (const auto& [record, want] : rows) EXPECT_EQ(text(record.to_json()), want);
}

ProvideStateEncryptionKey key_of(std::uint8_t fill) {
  ProvideStateEncryptionKey k;
  for (std::size_t i = 0; i < 32; ++i) k.key[i] = fill;
  return k;
}

std::string numbers(std::size_t n, const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + v;
  return out;
}

TEST(ProvideStateEncryptionKey, WritesPlainDecimalAndReadsBack) {
  const std::string zeros = text(key_of(0).to_json());
  EXPECT_EQ(zeros, R"({"key":[)" + numbers(32, "0") + "]}");
  EXPECT_EQ(zeros.size(), 73u);
  const std::string high = text(key_of(255).to_json());
  EXPECT_EQ(high.size(), 137u);
  auto back = ProvideStateEncryptionKey::from_json(high);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->key == key_of(255).key);

  ProvideStateEncryptionKey mixed;
  for (std::size_t i = 0; i < 32; ++i) mixed.key[i] = static_cast<std::uint8_t>(i * 8);
  auto again = ProvideStateEncryptionKey::from_json(text(mixed.to_json()));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->key == mixed.key);

  for (const std::string& ok : std::vector<std::string>{"[[" + numbers(32, "7") + "]]", R"({"kind":"X","key":[)" + numbers(32, "7") + "]}",
                               R"({"key":[)" + numbers(32, "7") + R"(],"other":{"a":[null]}})"}) {
    SCOPED_TRACE(ok);
    auto r = ProvideStateEncryptionKey::from_json(ok);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->key == key_of(7).key);
  }
}

TEST(ProvideStateEncryptionKey, RefusalTexts) {
  expect_refusals<ProvideStateEncryptionKey>({
      {R"({"key":[)" + numbers(31, "1") + "]}", "invalid length 31, expected an array of length 32"},
      {R"({"key":[)" + numbers(33, "1") + "]}", "trailing characters"},
      {R"({"key":[256,)" + numbers(31, "1") + "]}", "invalid value: integer `256`, expected u8"},
      {R"({"key":[-1,)" + numbers(31, "1") + "]}", "invalid value: integer `-1`, expected u8"},
      {R"({"key":[1.0,)" + numbers(31, "1") + "]}", "invalid type: floating point `1.0`, expected u8"},
      {R"({"key":[)" + numbers(31, "1") + ",]}", "trailing comma"},
      {R"({"key":"abc"})", "invalid type: string, expected an array of length 32"},
      {"{}", "missing field `key`"},
      {R"({"key":[],"key":[]})", "invalid length 0, expected an array of length 32"},
      {"[]", "invalid length 0, expected struct ProvideStateEncryptionKey with 1 element"},
      {"[[" + numbers(32, "1") + "],1]", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct ProvideStateEncryptionKey"},
  });
  EXPECT_EQ(refusal(ProvideStateEncryptionKey::from_json(R"({"key":[)" + numbers(32, "1") + R"(],"key":[]})")),
            "duplicate field `key`");
}

TEST(ProvideStateEncryptionKey, KeyIsWipedOnDropAndMove) {
  alignas(ProvideStateEncryptionKey) unsigned char storage[sizeof(ProvideStateEncryptionKey)];
  auto* k = new (storage) ProvideStateEncryptionKey(key_of(0xa5));
  k->~ProvideStateEncryptionKey();
  for (unsigned char c : storage) EXPECT_EQ(c, 0);

  ProvideStateEncryptionKey from = key_of(0x5a);
  ProvideStateEncryptionKey to = std::move(from);
  EXPECT_TRUE(to.key == key_of(0x5a).key);
  EXPECT_TRUE(from.key == key_of(0).key);
  to.wipe();
  EXPECT_TRUE(to.key == key_of(0).key);
}

// One record of each EIB channel crosses a real socket pair as one JSON frame.
TEST(EibRecords, TravelOverJsonFrames) {
  using vesk_ipc::framing::read_json_frame;
  using vesk_ipc::framing::write_json_frame;
  ipc_test::SocketPair p;
  auto send = [&p](const brelk::SecretBytes& json) {
    return p.run(p.a, write_json_frame(p.a, [&json](brelk::SecretBytes& out) -> std::expected<void, brelk::Error> {
      out = json.clone();
      return {};
    }));
  };

  auto request = p.spawn(p.b, read_json_frame(p.b, AssemblerRequest::from_json));
  AssemblerRequest q;
  q.provider = "github";
  q.auth_uuid = *Uuid::parse(kUuid);
  ASSERT_TRUE(send(q.to_json()));
  auto got_request = ipc_test::SocketPair::get(std::move(request));
  ASSERT_TRUE(got_request) << got_request.error().message();
  EXPECT_EQ(got_request->provider, "github");

  auto sup = p.spawn(p.b, read_json_frame(p.b, SupervisorRequest::from_json));
  ASSERT_TRUE(p.run(p.a, write_json_frame(p.a, R"({"kind":"Shutdown"})")));
  auto got_sup = ipc_test::SocketPair::get(std::move(sup));
  ASSERT_TRUE(got_sup);
  EXPECT_TRUE(std::holds_alternative<SupervisorRequest::Shutdown>(got_sup->value));

  auto key = p.spawn(p.b, read_json_frame(p.b, ProvideStateEncryptionKey::from_json));
  ASSERT_TRUE(send(key_of(0x42).to_json()));
  auto got_key = ipc_test::SocketPair::get(std::move(key));
  ASSERT_TRUE(got_key);
  EXPECT_TRUE(got_key->key == key_of(0x42).key);

  // A refused body is InvalidPayload with the reader's message.
  auto bad = p.spawn(p.b, read_json_frame(p.b, AssemblerRequest::from_json));
  ASSERT_TRUE(p.run(p.a, write_json_frame(p.a, R"({"kind":"getbearertoken"})")));
  auto got_bad = ipc_test::SocketPair::get(std::move(bad));
  ASSERT_FALSE(got_bad);
  EXPECT_EQ(without_position(got_bad.error().message()),
            "invalid payload: unknown variant `getbearertoken`, expected `GetBearerToken` or "
            "`BearerTokenAvailabilityQuery`");
}

}  // namespace
