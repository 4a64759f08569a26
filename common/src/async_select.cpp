#include "common/async_select.hpp"

#include <random>

namespace brelk::async::detail {

std::size_t random_start(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace brelk::async::detail
