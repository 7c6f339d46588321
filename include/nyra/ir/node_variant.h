// The node variant of the IR a host builds, which host modules and saved IR files carry. The
// alternative index is the tag written into every serialised graph, so the order is fixed.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include <nop/types/variant.h>

#include "nyra/ir/nodes.h"

// Every node type of the host's IR once, with its serialised index in the host's variant and
// in the compiler's internal one. Indices 0 to 16 agree; from 17 on a node's index must be
// mapped by its type. The compiler adds its own nodes (fused activations, observers, bf16
// nodes) to the internal form, and NodeVariant is this table in the order of its first index.
// clang-format off
#define NYRA_IR_HOST_NODES(X)        \
  X(Var,                   0,  0)    \
  X(FloatVecConstant,      1,  1)    \
  X(Int32VecConstant,      2,  2)    \
  X(ReLU,                  3,  3)    \
  X(AddOp,                 4,  4)    \
  X(Quantize,              5,  5)    \
  X(Dequantize,            6,  6)    \
  X(Conv2d,                7,  7)    \
  X(Clip,                  8,  8)    \
  X(QuantizedConv2d,       9,  9)    \
  X(QuantizedAdd,          10, 10)   \
  X(QuantizedMul,          11, 11)   \
  X(Requantize,            12, 12)   \
  X(BiasAdd,               13, 13)   \
  X(Cast,                  14, 14)   \
  X(Pad,                   15, 15)   \
  X(Int8VecConstant,       16, 16)   \
  X(Upsampling,            17, 19)   \
  X(OutputNode,            18, 20)   \
  X(MaxPool2d,             19, 21)   \
  X(LeakyReLU,             20, 22)   \
  X(SiLU,                  21, 23)   \
  X(HSwish,                22, 24)   \
  X(Fc,                    23, 25)   \
  X(AvgPooling2d,          24, 26)   \
  X(Mean,                  25, 27)   \
  X(Concatenate,           26, 28)   \
  X(UpsamplingFp,          27, 29)   \
  X(LeakyReLUFp,           28, 33)   \
  X(SiLUFp,                29, 34)   \
  X(HSwishFp,              30, 35)   \
  X(HardTanh,              31, 36)   \
  X(Sigmoid,               32, 40)   \
  X(TransConv2d,           33, 37)   \
  X(QuantizedTransConv2d,  34, 38)   \
  X(GELU,                  35, 39)   \
  X(LayerNorm,             36, 41)   \
  X(MatMul,                37, 42)   \
  X(Attention,             38, 43)   \
  X(ConvertType,           39, 49)   \
  X(Transpose,             40, 50)
// clang-format on

namespace nyra::ir {
namespace node_table {

// One row of a node table: the type and its serialised index in the host's variant (-1 for a
// node only the compiler knows) and in the internal one.
template <typename T, int External, int Internal>
struct Row {
  using type = T;
  static constexpr int external = External;
  static constexpr int internal = Internal;
};

// A table's rows, ended by a row no index selects.
template <typename... Rows>
struct Table {};
using End = Row<void, -1, -1>;

enum class Index { kExternal, kInternal };

template <Index I, typename R>
constexpr int IndexOf() {
  return I == Index::kExternal ? R::external : R::internal;
}

// The number of rows with an index of kind I.
template <Index I, typename... Rows>
constexpr std::size_t CountOf(Table<Rows...>) {
  return ((IndexOf<I, Rows>() >= 0 ? 1 : 0) + ...);
}

// The place in the table of the one row whose index of kind I is k; a k that no row or two
// rows hold stops the build.
template <Index I, std::size_t k, typename... Rows>
constexpr std::size_t RowWith() {
  constexpr int indices[] = {IndexOf<I, Rows>()...};
  std::size_t found = sizeof...(Rows);
  std::size_t count = 0;
  for (std::size_t r = 0; r < sizeof...(Rows); ++r) {
    if (indices[r] != static_cast<int>(k)) continue;
    found = r;
    ++count;
  }
  return count == 1 ? found : sizeof...(Rows);
}

// The variant whose alternative k is the type of the row whose index of kind I is k.
template <Index I, typename Table, typename Seq>
struct VariantOf;
template <Index I, typename... Rows, std::size_t... k>
struct VariantOf<I, Table<Rows...>, std::index_sequence<k...>> {
  using type = nop::Variant<
      typename std::tuple_element_t<RowWith<I, k, Rows...>(), std::tuple<Rows...>>::type...>;
};

template <Index I, typename T>
using VariantBy = typename VariantOf<I, T, std::make_index_sequence<CountOf<I>(T{})>>::type;

#define NYRA_IR_NODE_ROW(T, external, internal) ::nyra::ir::node_table::Row<T, external, internal>,
using HostNodes = Table<NYRA_IR_HOST_NODES(NYRA_IR_NODE_ROW) End>;

}  // namespace node_table

// 41 alternatives, in the order of NYRA_IR_HOST_NODES.
using NodeVariant = node_table::VariantBy<node_table::Index::kExternal, node_table::HostNodes>;

}  // namespace nyra::ir
