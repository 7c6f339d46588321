// Matrix-layout operators of the bf16 interpreter kind (3-D tensors of layout N, H, W, one matrix
// row per W elements): the bf16 and the uint8 x int8 matrix products, the conversion between
// column blocks and whole rows, the row maximum, and the conversions between int32, 8-bit and
// bf16 that carry quantised values into and out of bf16. Products accumulate in the IP's MAC
// model and conversions use the IP's fp40, fp32 and bf16 arithmetic, in the IP's rounding order.
#pragma once

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// Checks the ranks of a MatMul (input 2 or 3, data 2 or 3, output 2 or 3: fatal checks) and
// writes the matrix extents. A data tensor of layout exactly HW is one matrix: its rows are w_h,
// its columns w_w; a rank-3 input folds its leading extents into rows, or, with a rank-2 output
// of the same first extent, its last two extents into one row. Otherwise all three tensors are
// read by letter as N, H, W, and only then are the three batch counts written.
void CheckMatMulParams(const ir::MatMul& n, int& in_h, int& in_w, int& w_h, int& w_w, int& out_h,
                       int& out_w, int& in_b, int& w_b, int& out_b);

// input x data^T per batch into float32 accumulators; a side of batch 1 serves every batch.
class MatMulBf16Impl final : public InterpreterOpImpl_<ir::MatMul> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// The exact uint8 x int8 product into int32, without zero points. The product reads rows of the
// input's width from the data: data or input holding fewer values than that, or an output
// smaller than the product, is refused when bound (std::runtime_error naming the node).
class MatMulInt8Impl final : public InterpreterOpImpl_<ir::MatMul> {
 public:
  MatMulInt8Impl(const ir::MatMul& node, const compile::Relations& relations, BufferMap& buffers,
                 const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// Cuts every row into num_columns blocks of `width` columns from column `offset`, each block its
// own matrix, or (invert) joins such blocks back into rows. Blocks reaching past the input row or
// an output too small for them are refused when bound (std::runtime_error naming the node).
class ConvertMatMulLayoutImpl final : public InterpreterOpImpl_<ir::ConvertMatMulLayout> {
 public:
  ConvertMatMulLayoutImpl(const ir::ConvertMatMulLayout& node, const compile::Relations& relations,
                          BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

// The maximum of every row, from negative infinity.
class MatReduceMaxBf16Impl final : public InterpreterOpImpl_<ir::MatReduceMax> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;
  void Evaluate() override;
};

// int32 to bf16 through fp40 and the fp32 adder, 8-bit to bf16 and bf16 to 8-bit with bf16 scale
// and zero point; per channel for NCHW input, one scale and zero point for NHW input. An NHW input
// whose scale or zero point is empty is refused when bound (std::runtime_error naming the node).
class ConvertTypeBf16Impl final : public InterpreterOpImpl_<ir::ConvertType> {
 public:
  ConvertTypeBf16Impl(const ir::ConvertType& node, const compile::Relations& relations,
                      BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
