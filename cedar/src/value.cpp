/*
 * Equality, hashing and container operations for policy values. Sets hold no duplicates and
 * records are lists sorted by key with one entry per key; comparison and lookup depend on both
 * rules, which SetBuilder, record_put and sort_record establish. value_equal and value_hash must
 * change together, because the hash table compares hashes first and would miss equal values that
 * hash differently. Set operations scan small sets directly and build a table of positions for
 * larger ones.
 */
#include <algorithm>
#include <functional>
#include <cstdint>
#include <vector>

#include "cedar/ast.hpp"

namespace vesk_cedar {

// The two parts are mixed unevenly, so swapping type and id does not simply give the same hash.
std::size_t EntityUidHash::operator()(const EntityUid& u) const noexcept {
  std::size_t h = std::hash<std::string>{}(u.type);
  return h ^ (std::hash<std::string>{}(u.id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace {

std::size_t mix(std::uint64_t x) {
  // splitmix64's finaliser: spreads every input bit over the word, so that
  // the sum of element hashes (a set's hash) stays well distributed.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

// The order of calls matters, which suits record fields and address bytes but not set elements;
// those are summed instead.
std::size_t combine(std::size_t seed, std::size_t h) { return mix(seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6))); }

// Sets this small are searched directly; larger ones through a hash table.
constexpr std::size_t kLinearSetSize = 8;

// Open addressing over positions in a list of values: each slot holds a
// position plus one (0 for empty), probed linearly from the value's hash,
// kept at most half full. No allocation per element.
class PositionTable {
 public:
  // Whether an element equal to `v` (of hash `h`) is among `items`.
  bool contains(const Set& items, const Value& v, std::size_t h) const {
    // A table that was never added to has no slots at all, so even the first probe would be out of
    // range.
    if (slots_.empty()) return false;
    // The loop ends because at least half of the slots are empty. With 16 slots, a hash of 21
    // starts at slot 5 and moves on from there, wrapping at the end.
    for (std::size_t at = h & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
      const std::uint32_t i = slots_[at] - 1;
      // Different values can share a hash, so a match is confirmed by comparing the values; the
      // cheap hash test comes first.
      if (hashes_[i] == h && value_equal(items[i], v)) return true;
    }
    return false;
  }
  // Records that items[hashes_.size()] has hash `h`.
  void add(std::size_t h) {
    // The ninth item would need 18 slots, more than the initial 16, so the table grows to 32
    // before it is added.
    if ((hashes_.size() + 1) * 2 > slots_.size()) grow(hashes_.size() + 1);
    // Stored after growing, since grow places every hash already in the list and this one would
    // otherwise be placed twice.
    hashes_.push_back(h);
    place(static_cast<std::uint32_t>(hashes_.size() - 1));
  }

 private:
  std::vector<std::size_t> hashes_;  // per item
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;

  void grow(std::size_t items) {
    // The size stays a power of two, so that `size - 1` works as a bit mask.
    std::size_t size = 16;
    while (size < items * 2) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    // Slot numbers depend on the mask, so each item is placed again, from its stored hash and
    // without touching the values.
    for (std::uint32_t i = 0; i < hashes_.size(); ++i) place(i);
  }
  void place(std::uint32_t i) {
    std::size_t at = hashes_[i] & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = i + 1;
  }
};

// `set`'s elements, each hashed once; the caller keeps `set` alive.
PositionTable index_of(const Set& set) {
  PositionTable t;
  for (const auto& e : set) t.add(value_hash(e));
  return t;
}

}  // namespace

bool set_contains(const Set& set, const Value& v) {
  return std::any_of(set.begin(), set.end(), [&](const Value& e) { return value_equal(e, v); });
}

// True for an empty `sub`. Building the table hashes the whole set, which does not pay for a small
// set or a single lookup.
bool set_contains_all(const Set& set, const Set& sub) {
  if (set.size() <= kLinearSetSize || sub.size() <= 1)
    return std::all_of(sub.begin(), sub.end(), [&](const Value& e) { return set_contains(set, e); });
  const PositionTable idx = index_of(set);
  return std::all_of(sub.begin(), sub.end(), [&](const Value& e) { return idx.contains(set, e, value_hash(e)); });
}

// False when `other` is empty.
bool set_contains_any(const Set& set, const Set& other) {
  if (set.size() <= kLinearSetSize || other.size() <= 1)
    return std::any_of(other.begin(), other.end(), [&](const Value& e) { return set_contains(set, e); });
  const PositionTable idx = index_of(set);
  return std::any_of(other.begin(), other.end(), [&](const Value& e) { return idx.contains(set, e, value_hash(e)); });
}

// Values of different kinds are unequal with no conversion, so the long 1 is not equal to true.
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
      // With equal sizes and no duplicates, one direction is enough, and order plays no part.
      // Without the size check, {1} would equal {1, 2}.
      return set_contains_all(y, x);
    }
    case 5: return record_equal(std::get<5>(a.v).items, std::get<5>(b.v).items);
    case 6: return std::get<6>(a.v) == std::get<6>(b.v);
    default: return std::get<7>(a.v) == std::get<7>(b.v);
  }
}

// Compares position by position, which is right only because both records are sorted by key.
bool record_equal(const Record& x, const Record& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i].first != y[i].first || !value_equal(x[i].second, y[i].second)) return false;
  return true;
}

std::size_t value_hash(const Value& v) {
  // The kind seeds the hash, so that false and the long 0, which both add zero, start from
  // different values.
  const std::size_t kind = mix(v.v.index());
  switch (v.v.index()) {
    case 0: return combine(kind, std::get<0>(v.v) ? 1 : 0);
    case 1: return combine(kind, static_cast<std::uint64_t>(std::get<1>(v.v)));
    case 2: return combine(kind, std::hash<std::string>{}(std::get<2>(v.v)));
    case 3: return combine(kind, EntityUidHash{}(std::get<3>(v.v)));
    case 4: {
      // Order-free: a sum of well-mixed element hashes (no duplicates).
      std::size_t sum = 0;
      for (const auto& e : std::get<4>(v.v).items) sum += mix(value_hash(e));
      return combine(kind, sum);
    }
    case 5: {
      std::size_t h = kind;
      for (const auto& [k, e] : std::get<5>(v.v).items)
        h = combine(combine(h, std::hash<std::string>{}(k)), value_hash(e));
      return h;
    }
    case 6: {
      const IpAddr& ip = std::get<6>(v.v);
      // The version flag sits above the prefix bits: a /24 gives 0x18 for IPv4 and 0x118 for IPv6.
      std::size_t h = combine(kind, (ip.v6 ? 0x100u : 0u) | ip.prefix);
      for (auto b : ip.addr) h = combine(h, b);
      return h;
    }
    default: return combine(kind, static_cast<std::uint64_t>(std::get<7>(v.v).scaled));
  }
}

const char* type_name(const Value& v) {
  static const char* const names[] = {"bool", "long", "string", "entity", "set", "record", "ipaddr", "decimal"};
  return names[v.v.index()];
}

struct SetBuilder::Table {
  PositionTable positions;
};

SetBuilder::SetBuilder() : table_(std::make_unique<Table>()) {}
// Defaulted here, after Table is defined, because destroying the unique_ptr needs the complete
// type.
SetBuilder::~SetBuilder() = default;

// Keeps the first of equal values and the order of first insertion: 3, 1, 3 gives 3, 1. The hash
// and the item are added together, so that position i means the same in both lists.
void SetBuilder::insert(Value v) {
  const std::size_t h = value_hash(v);
  if (table_->positions.contains(items_, v, h)) return;
  table_->positions.add(h);
  items_.push_back(std::move(v));
}

Set SetBuilder::take() {
  // The old positions refer to the items being handed out; if kept, a later insert could look up
  // items that are gone.
  table_ = std::make_unique<Table>();
  return std::move(items_);
}

// A binary search, so `r` must be sorted. The result points into the record and may dangle once
// the record changes; a missing key gives null.
const Value* record_get(const Record& r, std::string_view key) {
  auto it = std::lower_bound(r.begin(), r.end(), key,
                             [](const RecordEntry& p, std::string_view k) { return p.first < k; });
  return it != r.end() && it->first == key ? &it->second : nullptr;
}

// Inserting at the lower bound keeps the order, and a key already present has its value replaced.
void record_put(Record& r, std::string key, Value v) {
  auto it = std::lower_bound(r.begin(), r.end(), key,
                             [](const RecordEntry& p, const std::string& k) { return p.first < k; });
  if (it != r.end() && it->first == key) it->second = std::move(v);
  else r.insert(it, RecordEntry{std::move(key), std::move(v)});
}

void sort_record(Record& r) {
  // The sort must be stable: equal keys stay in input order, so the last of a run is the latest
  // given. Entries b=1, a=2, b=3 end as a=2, b=3.
  std::stable_sort(r.begin(), r.end(), [](const RecordEntry& a, const RecordEntry& b) { return a.first < b.first; });
  // Keep the last of each run of one key.
  std::size_t out = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i + 1 < r.size() && r[i + 1].first == r[i].first) continue;
    // Kept entries move down over dropped ones; the test avoids moving an entry onto itself.
    if (out != i) r[out] = std::move(r[i]);
    ++out;
  }
  r.erase(r.begin() + static_cast<std::ptrdiff_t>(out), r.end());
}

// Returns the first policy with this id, as a pointer into `policies` that holds only while that
// list is unchanged.
const Policy* PolicySet::find(std::string_view id) const {
  for (const auto& p : policies)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace vesk_cedar
