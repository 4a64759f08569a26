// One page of ids in ascending byte order, picked from ids offered one at a
// time in any order: the first `limit` greater than `after`. It keeps at
// most `limit` ids, however many are offered.
#pragma once

#include <cstddef>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_keystore::detail {

class IdPage {
 public:
  IdPage(std::string_view after, std::size_t limit) : after_(after), limit_(limit) {}

  void offer(std::string_view id) {
    if (limit_ == 0 || id <= after_) return;
    if (kept_.size() < limit_) {
      kept_.emplace(id);
    } else if (id < kept_.top()) {
      // The largest kept id makes room for a smaller one.
      kept_.pop();
      kept_.emplace(id);
    }
  }

  std::vector<std::string> take() && {
    std::vector<std::string> ids(kept_.size());
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      *it = kept_.top();
      kept_.pop();
    }
    return ids;
  }

 private:
  std::string after_;
  std::size_t limit_;
  std::priority_queue<std::string> kept_;  // the largest on top
};

}  // namespace vesk_keystore::detail
