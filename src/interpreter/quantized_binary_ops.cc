// Evaluation of the quantized addition and multiplication on the kernels of quantized_ops.
#include "interpreter/quantized_binary_ops.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "base/user_error.h"
#include "interpreter/execute_util.h"
#include "interpreter/quantized_ops.h"

namespace nyra::execute::interpreter {
namespace {

// The kernels read rhs and write the output at every flat index of lhs.
template <typename N>
void CheckCoversLhs(const char* kind, const N& n) {
  const std::string node = std::string(kind) + " " + n.output.id + ": ";
  if (n.rhs.shape.size < n.lhs.shape.size) {
    FailCheckValues("rhs size >= lhs size", n.rhs.shape.size, n.lhs.shape.size,
                    node + "rhs " + n.rhs.id + " holds fewer elements than lhs " + n.lhs.id);
  }
  if (n.output.shape.size < n.lhs.shape.size) {
    FailCheckValues("output size >= lhs size", n.output.shape.size, n.lhs.shape.size,
                    node + "the output holds fewer elements than lhs " + n.lhs.id);
  }
}

struct Scalars {
  float ls;
  int lzp;
  float rs;
  int rzp;
  float os;
  int ozp;
};

template <typename N>
Scalars ReadScalars(const N& n, const BufferMap& bufs) {
  return Scalars{GetChecked<const float>(n.lhs_scale, bufs)[0],
                 GetChecked<const std::int32_t>(n.lhs_zero_point, bufs)[0],
                 GetChecked<const float>(n.rhs_scale, bufs)[0],
                 GetChecked<const std::int32_t>(n.rhs_zero_point, bufs)[0],
                 GetChecked<const float>(n.output_scale, bufs)[0],
                 GetChecked<const std::int32_t>(n.output_zero_point, bufs)[0]};
}

// Elements looked up per item of the team's loop.
constexpr std::int64_t kLookUpBlock = std::int64_t{1} << 14;

// From this many elements the operator is looked up in a table of all 65536 operand pairs,
// which costs that many of its elements to fill.
constexpr std::int64_t kTableThreshold = std::int64_t{1} << 18;

// Each output element is a function of the lhs and rhs elements at its index: `kernel` (the
// worker's kernel with the node's scalars) run once on the 256 x 256 operand pairs gives the
// table, and every element is looked up in it, so the output is the kernel's bit for bit.
template <typename T, typename Kernel>
void LookUpPairs(T* output, const T* lhs, const T* rhs, std::int64_t count, const Kernel& kernel) {
  constexpr int kLow = std::numeric_limits<T>::min();
  std::vector<T> row_side(256 * 256);
  std::vector<T> column_side(256 * 256);
  for (int l = 0; l < 256; ++l) {
    for (int r = 0; r < 256; ++r) {
      row_side[static_cast<std::size_t>(l * 256 + r)] = static_cast<T>(kLow + l);
      column_side[static_cast<std::size_t>(l * 256 + r)] = static_cast<T>(kLow + r);
    }
  }
  std::vector<T> table(256 * 256);
  kernel(table.data(), row_side.data(), column_side.data(),
         ir::Shape({1, 1, 256, 256}, ir::layout::NCHW));
  const T* looked_up = table.data();
  const std::int64_t blocks = (count + kLookUpBlock - 1) / kLookUpBlock;
  const int team = threads::PoolTeamFor(count, kParallelWalkThreshold);
  threads::ForEachItem(blocks, team, [&](std::int64_t b) {
    const std::int64_t end = std::min(count, (b + 1) * kLookUpBlock);
    for (std::int64_t i = b * kLookUpBlock; i < end; ++i) {
      output[i] =
          looked_up[(static_cast<int>(lhs[i]) - kLow) * 256 + static_cast<int>(rhs[i]) - kLow];
    }
  });
}

// The kernel on the node's elements: directly, or through the table for large rank-4 operands
// (the kernel refuses other ranks; they keep its walk).
template <typename T, typename Kernel>
void Run(T* output, const T* lhs, const T* rhs, const ir::Shape& shape, const Kernel& kernel) {
  if (shape.rank == 4 && shape.size >= kTableThreshold) {
    LookUpPairs(output, lhs, rhs, shape.size, kernel);
    return;
  }
  kernel(output, lhs, rhs, shape);
}

}  // namespace

template <typename T>
void EvaluateImpl(const ir::QuantizedAdd& n, const BufferMap& bufs) {
  const T* lhs = GetChecked<const T>(n.lhs, bufs);
  const T* rhs = GetChecked<const T>(n.rhs, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const Scalars s = ReadScalars(n, bufs);
  Run(output, lhs, rhs, n.lhs.shape, [&s](T* out, const T* a, const T* b, const ir::Shape& shape) {
    quantized_ops::QuantizedAdd(out, a, b, s.ls, s.lzp, s.rs, s.rzp, s.os, s.ozp, shape);
  });
}

template <typename T>
void EvaluateImpl(const ir::QuantizedMul& n, const BufferMap& bufs) {
  const T* lhs = GetChecked<const T>(n.lhs, bufs);
  const T* rhs = GetChecked<const T>(n.rhs, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const Scalars s = ReadScalars(n, bufs);
  Run(output, lhs, rhs, n.lhs.shape, [&s](T* out, const T* a, const T* b, const ir::Shape& shape) {
    quantized_ops::QuantizedMul(out, a, b, s.ls, s.lzp, s.rs, s.rzp, s.os, s.ozp, shape);
  });
}

template void EvaluateImpl<std::int8_t>(const ir::QuantizedAdd&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::QuantizedAdd&, const BufferMap&);
template void EvaluateImpl<std::int8_t>(const ir::QuantizedMul&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::QuantizedMul&, const BufferMap&);

QuantizedAddImpl::QuantizedAddImpl(const ir::QuantizedAdd& node,
                                   const compile::Relations& relations, BufferMap& buffers,
                                   const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckCoversLhs("QuantizedAdd", node);
}

void QuantizedAddImpl::Evaluate() {
  if (node_->lhs.type == ir::DataType::Int8) return EvaluateImpl<std::int8_t>(*node_, bufs);
  EvaluateImpl<std::uint8_t>(*node_, bufs);
}

QuantizedMulImpl::QuantizedMulImpl(const ir::QuantizedMul& node,
                                   const compile::Relations& relations, BufferMap& buffers,
                                   const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckCoversLhs("QuantizedMul", node);
}

void QuantizedMulImpl::Evaluate() {
  if (node_->lhs.type == ir::DataType::Int8) return EvaluateImpl<std::int8_t>(*node_, bufs);
  EvaluateImpl<std::uint8_t>(*node_, bufs);
}

}  // namespace nyra::execute::interpreter
