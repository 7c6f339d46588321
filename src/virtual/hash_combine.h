// Hash combining of field values: each value is widened to 64 bits (signed integers
// sign-extended, unsigned ones, bools and enums zero-extended, buffers by id) and folded into a
// seed that starts at 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "virtual/buffers.h"

namespace nyra::compile {

namespace hash_detail {

inline void Step(uint64_t& seed, uint64_t h) {
  seed ^= h + uint64_t{0x9e3779b9} + (seed << 6) + (seed >> 2);
}

template <typename T>
uint64_t Widen(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::make_unsigned_t<std::underlying_type_t<T>>;
    return static_cast<uint64_t>(static_cast<U>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    static_assert(std::is_unsigned_v<T>, "not an integer, bool or enum");
    return static_cast<uint64_t>(v);
  }
}

template <typename T>
void Fold(uint64_t& seed, const T& v);

template <typename Kind>
void FoldOne(uint64_t& seed, const buffer::Buffer<Kind>& b) {
  Step(seed, static_cast<uint64_t>(b.id));
}
inline void FoldOne(uint64_t& seed, const buffer::BufferVariant& b) {
  std::visit([&seed](const auto& held) { Step(seed, static_cast<uint64_t>(held.id)); }, b);
}
template <typename T>
void FoldOne(uint64_t& seed, const std::vector<T>& v) {
  for (const T& e : v) Fold(seed, e);
}
template <typename... Ts>
void FoldOne(uint64_t& seed, const std::tuple<Ts...>& t) {
  std::apply([&seed](const auto&... e) { (Fold(seed, e), ...); }, t);
}
// A variant of records: the held record's own cache key (found by argument-dependent lookup).
template <typename... Ts>
void FoldOne(uint64_t& seed, const std::variant<Ts...>& v) {
  std::visit([&seed](const auto& record) { Fold(seed, CacheKey(record)); }, v);
}

template <typename T>
void Fold(uint64_t& seed, const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    Step(seed, Widen(v));
  } else {
    FoldOne(seed, v);
  }
}

}  // namespace hash_detail

// Folds its arguments, in order, into the running seed it refers to.
struct HashCombineFrom {
  uint64_t& seed;

  template <typename... Ts>
  void operator()(const Ts&... values) const {
    (hash_detail::Fold(seed, values), ...);
  }
};

// The seed folded from 0 over `values`, in order.
template <typename... Ts>
uint64_t hash_combine(const Ts&... values) {
  uint64_t seed = 0;
  HashCombineFrom{seed}(values...);
  return seed;
}

}  // namespace nyra::compile
