// A counting limit on work in progress (connections served at once): a permit
// is taken without waiting and given back when its holder goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace brelk::async {

class Permits;

// One permit; returned when destroyed. Movable; a moved-from permit holds
// nothing. Safe to release after the Permits object is gone.
class Permit {
 public:
  Permit(Permit&& other) noexcept : pool_(std::move(other.pool_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

 private:
  friend class Permits;
  explicit Permit(std::shared_ptr<std::atomic<std::size_t>> pool) : pool_(std::move(pool)) {}
  void release() noexcept {
    if (pool_) {
      pool_->fetch_add(1);
      pool_.reset();
    }
  }
  std::shared_ptr<std::atomic<std::size_t>> pool_;
};

class Permits {
 public:
  explicit Permits(std::size_t count) : pool_(std::make_shared<std::atomic<std::size_t>>(count)) {}

  // A permit when one is free now; never waits.
  std::optional<Permit> try_acquire() {
    std::size_t n = pool_->load();
    while (n > 0) {
      if (pool_->compare_exchange_weak(n, n - 1)) return Permit(pool_);
    }
    return std::nullopt;
  }

  std::size_t available() const { return pool_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> pool_;
};

}  // namespace brelk::async
