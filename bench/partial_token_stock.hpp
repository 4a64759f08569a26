// A fresh copy of one partial token made up front, stamped now: a copy of a
// few fixed fields, so a benchmark of the finalize step keeps the
// precomputation out of the measure.
#pragma once

#include "tqs_common/clock.hpp"
#include "tqs_common/partial_token.hpp"

namespace bench_support {

inline vesk_tqs_common::partial_token::PartialToken stamped_copy(
    const vesk_tqs_common::partial_token::PartialToken& stock) {
  vesk_tqs_common::partial_token::PartialToken p;
  p.k_tok = stock.k_tok.clone();
  p.tqs_sk_bytes = stock.tqs_sk_bytes.clone();
  p.token_iv = stock.token_iv;
  p.jti = stock.jti;
  p.session_id = stock.session_id;
  p.policy_epoch = stock.policy_epoch;
  p.issued_at = vesk_tqs_common::clock::now_secs();
  p.expires_at = p.issued_at + vesk_tqs_common::partial_token::kPartialTokenTtlSecs;
  return p;
}

}  // namespace bench_support
