// The internal node variant that passes, the compiler, the quantizer and the interpreter work on,
// beside the external one of host modules, and the serialised index of each node type in both.
// The alternative index is the tag written into every serialised graph, so the order is fixed:
// both variants derive from one table of the nodes with both indices.
#pragma once

#include <cstdint>
#include <type_traits>

#include <nop/types/variant.h>

#include "ir/nodes.h"
#include "nyra/ir/node_variant.h"

namespace nyra::ir {

// The nodes only the compiler knows, with their index in the internal form (the host's variant
// has none): with the host's nodes (NYRA_IR_HOST_NODES) they make the internal variant.
// clang-format off
#define NYRA_IR_COMPILER_NODES(X)    \
  X(ActRegular,            -1, 17)   \
  X(ActResidual,           -1, 18)   \
  X(MinMaxObserver,        -1, 30)   \
  X(MovingAvgObserver,     -1, 31)   \
  X(HistogramObserver,     -1, 32)   \
  X(ActRegularBf16,        -1, 44)   \
  X(ActResidualBf16,       -1, 45)   \
  X(ActInternal,           -1, 46)   \
  X(ConvertMatMulLayout,   -1, 47)   \
  X(MatReduceMax,          -1, 48)
// clang-format on

namespace node_table {
using AllNodes =
    Table<NYRA_IR_HOST_NODES(NYRA_IR_NODE_ROW) NYRA_IR_COMPILER_NODES(NYRA_IR_NODE_ROW) End>;
}  // namespace node_table

// 51 alternatives, each at its internal index.
using InternalNodeVariant =
    node_table::VariantBy<node_table::Index::kInternal, node_table::AllNodes>;

inline constexpr std::int32_t kInternalNodeCount = 51;
inline constexpr std::int32_t kExternalNodeCount = 41;

namespace detail {
template <typename T, typename... Ts>
constexpr std::int32_t IndexIn(nop::Variant<Ts...>*) {
  constexpr bool matches[] = {std::is_same_v<T, Ts>...};
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(sizeof...(Ts)); ++i) {
    if (matches[i]) return i;
  }
  return -1;
}
template <typename... Ts>
constexpr std::int32_t CountOf(nop::Variant<Ts...>*) {
  return static_cast<std::int32_t>(sizeof...(Ts));
}
}  // namespace detail

// Serialised index of node type T in the internal variant.
template <typename T>
inline constexpr std::int32_t kInternalIndexOf =
    detail::IndexIn<T>(static_cast<InternalNodeVariant*>(nullptr));

// Serialised index of node type T in the external variant, -1 for internal-only nodes.
template <typename T>
inline constexpr std::int32_t kExternalIndexOf =
    detail::IndexIn<T>(static_cast<NodeVariant*>(nullptr));

static_assert(detail::CountOf(static_cast<InternalNodeVariant*>(nullptr)) == kInternalNodeCount);
static_assert(detail::CountOf(static_cast<NodeVariant*>(nullptr)) == kExternalNodeCount);
static_assert(kInternalIndexOf<Transpose> == 50 && kExternalIndexOf<Transpose> == 40);
static_assert(kInternalIndexOf<Sigmoid> == 40 && kExternalIndexOf<Sigmoid> == 32);
static_assert(kInternalIndexOf<Upsampling> == 19 && kExternalIndexOf<Upsampling> == 17);
static_assert(kExternalIndexOf<ActRegular> == -1 && kExternalIndexOf<HistogramObserver> == -1);

}  // namespace nyra::ir
