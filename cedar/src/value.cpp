#include <algorithm>
#include <functional>

#include "cedar/ast.hpp"

namespace vesk_cedar {

std::size_t EntityUidHash::operator()(const EntityUid& u) const noexcept {
  std::size_t h = std::hash<std::string>{}(u.type);
  return h ^ (std::hash<std::string>{}(u.id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace {
bool set_has(const Set& s, const Value& v) {
  return std::any_of(s.begin(), s.end(), [&](const Value& e) { return value_equal(e, v); });
}
}  // namespace

bool value_equal(const Value& a, const Value& b) {
  if (a.v.index() != b.v.index()) return false;
  switch (a.v.index()) {
    case 0: return std::get<0>(a.v) == std::get<0>(b.v);
    case 1: return std::get<1>(a.v) == std::get<1>(b.v);
    case 2: return std::get<2>(a.v) == std::get<2>(b.v);
    case 3: return std::get<3>(a.v) == std::get<3>(b.v);
    case 4: {
      const Set& x = std::get<4>(a.v).items;
      const Set& y = std::get<4>(b.v).items;
      if (x.size() != y.size()) return false;  // both hold no duplicates
      return std::all_of(x.begin(), x.end(), [&](const Value& e) { return set_has(y, e); });
    }
    case 5: {
      const Record& x = std::get<5>(a.v).items;
      const Record& y = std::get<5>(b.v).items;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !value_equal(x[i].second, y[i].second)) return false;
      return true;
    }
    case 6: return std::get<6>(a.v) == std::get<6>(b.v);
    default: return std::get<7>(a.v) == std::get<7>(b.v);
  }
}

const char* type_name(const Value& v) {
  static const char* const names[] = {"bool", "long", "string", "entity", "set", "record", "ipaddr", "decimal"};
  return names[v.v.index()];
}

void set_insert(Set& set, Value v) {
  if (!set_has(set, v)) set.push_back(std::move(v));
}

const Value* record_get(const Record& r, std::string_view key) {
  auto it = std::lower_bound(r.begin(), r.end(), key,
                             [](const auto& p, std::string_view k) { return p.first < k; });
  return it != r.end() && it->first == key ? &it->second : nullptr;
}

void record_put(Record& r, std::string key, Value v) {
  auto it = std::lower_bound(r.begin(), r.end(), key,
                             [](const auto& p, const std::string& k) { return p.first < k; });
  if (it != r.end() && it->first == key) it->second = std::move(v);
  else r.emplace(it, std::move(key), std::move(v));
}

const Policy* PolicySet::find(std::string_view id) const {
  for (const auto& p : policies)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace vesk_cedar
