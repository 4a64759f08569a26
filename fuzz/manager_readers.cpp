// What the manager reads from outside: the enrollment endpoint's answer,
// the identity provider's discovery, device-code and token answers, its own
// state files (which anyone with the user's rights may have edited) and the
// authenticator's control-socket reply. The first byte picks the reader; for
// the HTTP answers the next byte picks the status. What reads and has a
// writer must write back and read again to the same bytes.
#include <array>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "json/reader.hpp"
#include "manager/mgr/caa_client.hpp"
#include "manager/mgr/control_exchange.hpp"
#include "manager/mgr/device_flow.hpp"
#include "manager/mgr/keystore.hpp"
#include "manager/mgr/state.hpp"

namespace manager_readers_fuzz {

namespace mgr = brelk_manager::subcommands::manager;

const bool kQuiet = brelk_fuzz::quiet();

constexpr std::array<unsigned, 8> kStatuses{200, 201, 204, 302, 400, 401, 409, 503};

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

template <class Record>
std::optional<std::string> state_text(const Record& r) {
  return mgr::state::to_json(r);
}

template <class Record>
void state_file(std::string_view text) {
  brelk_fuzz::second_trip(
      [](std::string_view t) -> std::optional<Record> {
        auto r = vesk_json::read_text<Record>(t);
        if (!r) return std::nullopt;
        return std::move(*r);
      },
      state_text<Record>, text);
}

}  // namespace manager_readers_fuzz

BRELK_FUZZ_ENTRY(manager_readers)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  const unsigned status = rest.empty() ? 200 : kStatuses[rest[0] % kStatuses.size()];
  const std::string_view answer = brelk_fuzz::text(rest.empty() ? rest : rest.subspan(1));
  switch (which % 8) {
    case 0: {
      auto r = mgr::caa_client::read_answer(status, answer);
      BRELK_FUZZ_CHECK(!r || is_2xx(status));
      break;
    }
    case 1:
      (void)mgr::device_flow::read_discovery(brelk_fuzz::text(rest));
      break;
    case 2: {
      auto r = mgr::device_flow::read_device_authorization(status, answer);
      BRELK_FUZZ_CHECK(!r || is_2xx(status));
      break;
    }
    case 3: {
      auto r = mgr::device_flow::read_token_answer(status, answer);
      BRELK_FUZZ_CHECK(!r || is_2xx(status) || !std::holds_alternative<mgr::device_flow::poll::Ready>(*r));
      break;
    }
    case 4:
      state_file<mgr::state::SessionMetadata>(brelk_fuzz::text(rest));
      break;
    case 5:
      state_file<mgr::state::EnrollmentRecord>(brelk_fuzz::text(rest));
      break;
    case 6: {
      using Store = mgr::keystore::EncryptedFileStore;
      brelk_fuzz::second_trip(
          [](std::string_view t) -> std::optional<std::vector<mgr::keystore::Record>> {
            auto r = Store::parse_records(t);
            if (!r) return std::nullopt;
            return std::move(*r);
          },
          [](const std::vector<mgr::keystore::Record>& r) -> std::optional<std::string> {
            auto t = Store::records_text(r);
            if (!t) return std::nullopt;
            return std::move(*t);
          },
          brelk_fuzz::text(rest));
      break;
    }
    case 7: {
      // A reply frame after its length: the type byte, then the body.
      if (rest.empty()) break;
      const std::uint8_t type = rest[0];
      const auto body = rest.subspan(1);
      auto prepared = mgr::ipc::classify_prepare_response(type, body);
      BRELK_FUZZ_CHECK(!prepared || type == mgr::ipc::MSG_REGISTER_PREPARE_RESP);
      auto registered = mgr::ipc::classify_register_response(type, body);
      BRELK_FUZZ_CHECK(!registered || type == mgr::ipc::MSG_REGISTER_RESP);
      (void)mgr::ipc::degraded_reason_from_register_response(body);
      break;
    }
  }
  return 0;
}
