// Evaluation of the bf16 matrix-layout operators.
#include "interpreter/interpreter_op_bf16_matrix.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "interpreter/execute_util.h"
#include "interpreter/quantized_ops.h"

namespace nyra::execute::interpreter {
namespace {

using brain_float::bf16;

// Runs matrix products, the cutting and joining of column blocks, row maxima and integer/bf16
// conversions, mostly one output element at a time from its flat index. Constructors compare
// buffer sizes with what the loops will touch and refuse a misfit by throwing, while the
// evaluations verify types and shapes with checks that abort the process. Both matrix products
// pass through one shape-reading routine, which the int8 constructor also calls, so binding and
// evaluation work from the same extents. Constructors stay silent on shapes that the evaluation
// rejects itself, so those errors surface at evaluation.
[[noreturn]] void Refuse(const char* op, const std::string& id, const std::string& what) {
  throw std::runtime_error(std::string(op) + " " + id + ": " + what);
}

// Screens ranks before CheckMatMulParams runs at binding: a failed CHECK there aborts the process
// instead of throwing, so a catch block could not intercept it.
bool IsMatMulRank(int rank) { return rank == 2 || rank == 3; }

}  // namespace

// Reduces the three shapes to batch, height and width numbers for the kernels. The batch
// references are written only when the weight layout is not HW, so callers must set them to 1
// beforehand; the height and width references are written on every path that returns.
void CheckMatMulParams(const ir::MatMul& n, int& in_h, int& in_w, int& w_h, int& w_w, int& out_h,
                       int& out_w, int& in_b, int& w_b, int& out_b) {
  CHECK(n.input.shape.rank == 3 || n.input.shape.rank == 2) << "Input must be 3D or 2D";
  CHECK(n.data.shape.rank == 2 || n.data.shape.rank == 3) << "Weight must be 2D or 3D";
  CHECK(n.output.shape.rank == 3 || n.output.shape.rank == 2) << "Output must be 2D or 3D";
  const ir::Shape& i_shape = n.input.shape;
  const ir::Shape& o_shape = n.output.shape;
  // One HW weight matrix serves the whole input, so the leading input axes are folded into rows
  // and no batch remains.
  if (n.data.shape.layout == ir::layout::HW) {
    w_h = n.data.shape.at(0);
    w_w = n.data.shape.at(1);
    if (i_shape.rank == 2) {
      CHECK_EQ(o_shape.rank, 2);
      in_h = i_shape.at(0);
      in_w = i_shape.at(1);
      out_h = o_shape.at(0);
      out_w = o_shape.at(1);
      return;
    }
    // Batch and height fold into rows on both sides: input {2,3,4} with output {2,3,5} becomes 6x4
    // and 6x5.
    if (o_shape.rank == 3) {
      in_h = i_shape.at(0) * i_shape.at(1);
      in_w = i_shape.at(2);
      out_h = o_shape.at(0) * o_shape.at(1);
      out_w = o_shape.at(2);
      return;
    }
    // A rank-2 output leaves two readings of a rank-3 input, and the first extents decide. Input
    // {2,3,4} with output {2,5} flattens each sample into a row, 2x12; with output {6,5} it stacks
    // the rows, 6x4.
    if (i_shape.at(0) == o_shape.at(0)) {
      in_h = i_shape.at(0);
      in_w = i_shape.at(1) * i_shape.at(2);
    } else {
      in_h = i_shape.at(0) * i_shape.at(1);
      in_w = i_shape.at(2);
    }
    out_h = o_shape.at(0);
    out_w = o_shape.at(1);
    return;
  }
  // With any other weight layout all three tensors are read as N, H, W. A shape that cannot be
  // read that way throws std::runtime_error, which the int8 constructor relies on when it catches.
  const auto [ib, ih, iw] = i_shape.UnpackAs<3>(ir::layout::NHW);
  const auto [wb, wh, ww] = n.data.shape.UnpackAs<3>(ir::layout::NHW);
  const auto [ob, oh, ow] = o_shape.UnpackAs<3>(ir::layout::NHW);
  in_b = ib;
  in_h = ih;
  in_w = iw;
  w_b = wb;
  w_h = wh;
  w_w = ww;
  out_b = ob;
  out_h = oh;
  out_w = ow;
}

// Multiplies bf16 input by bf16 weights into float32 output values. Types are checked first, since
// the buffers are then read as bf16.
void MatMulBf16Impl::Evaluate() {
  const ir::MatMul& n = *node_;
  CHECK(n.input.type == ir::DataType::BrainFloat16);
  CHECK(n.data.type == ir::DataType::BrainFloat16);
  int in_h = 0, in_w = 0, w_h = 0, w_w = 0, out_h = 0, out_w = 0;
  // The batch counts start at 1 because CheckMatMulParams leaves them alone for an HW weight.
  int in_b = 1, w_b = 1, out_b = 1;
  CheckMatMulParams(n, in_h, in_w, w_h, w_w, out_h, out_w, in_b, w_b, out_b);
  // The batch counts go in as output, input, weight, whereas the int8 kernel takes input, weight,
  // output. All are plain ints, so a swapped order would still compile.
  brain_float::BatchMatMul(static_cast<float*>(output_data_), GetChecked<const bf16>(n.input, bufs),
                           GetChecked<const bf16>(n.data, bufs), out_b, in_b, w_b, in_h, in_w, w_h,
                           w_w, out_h, out_w, {}, ir::Padding{0, 0, 0, 0}, ir::Strides{1, 1});
}

// Works out at binding how many values the product reads and writes, and refuses the node when a
// tensor holds fewer. Returning early means no verdict here, not acceptance.
MatMulInt8Impl::MatMulInt8Impl(const ir::MatMul& node, const compile::Relations& relations,
                               BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Shapes the evaluation's own checks refuse are left to them.
  if (!IsMatMulRank(node.input.shape.rank) || !IsMatMulRank(node.data.shape.rank) ||
      !IsMatMulRank(node.output.shape.rank)) {
    return;
  }
  // CheckMatMulParams would hit its fatal rank check for this combination and end the process
  // during binding, so the case is kept for the evaluation.
  if (node.data.shape.layout == ir::layout::HW && node.input.shape.rank == 2 &&
      node.output.shape.rank != 2) {
    return;
  }
  int in_h = 0, in_w = 0, w_h = 0, w_w = 0, out_h = 0, out_w = 0;
  int in_b = 1, w_b = 1, out_b = 1;
  try {
    CheckMatMulParams(node, in_h, in_w, w_h, w_w, out_h, out_w, in_b, w_b, out_b);
  } catch (const std::runtime_error&) {
    return;  // a layout that cannot be read as N, H, W fails the evaluation the same way
  }
  // With no batches, input rows or weight rows there is no output element to size.
  if (out_b < 1 || in_h < 1 || w_h < 1) return;
  // A batch count of 1 is shared by all output batches; otherwise it must equal the output's.
  // Other combinations get no size check here.
  if ((in_b != out_b && in_b != 1) || (w_b != out_b && w_b != 1)) return;
  // Each output value combines one input row with one weight row, both in_w long. Input {2,3,4},
  // weight {1,5,4} and two output batches need 24 input, 20 weight and 30 output values. The first
  // factor is widened to 64 bits so that the products do not overflow int.
  const std::int64_t k = std::max(in_w, 0);
  const std::int64_t input_needed = std::int64_t{in_b} * in_h * k;
  const std::int64_t data_needed = std::int64_t{w_b} * w_h * k;
  const std::int64_t output_needed = std::int64_t{out_b} * in_h * w_h;
  std::ostringstream what;
  if (node.input.shape.size < input_needed || node.data.shape.size < data_needed) {
    what << "the product reads " << input_needed << " input and " << data_needed
         << " data values, but " << node.input.id << " holds " << node.input.shape.size << " and "
         << node.data.id << " " << node.data.shape.size;
    Refuse("MatMul", node.output.id, what.str());
  }
  if (node.output.shape.size < output_needed) {
    what << "the product writes " << output_needed << " values, but the output holds "
         << node.output.shape.size;
    Refuse("MatMul", node.output.id, what.str());
  }
}

// Multiplies unsigned 8-bit input by signed 8-bit weights into int32 accumulators. The kernel
// receives no weight width or output extents; it works from the input's height and width and the
// weight's height, the numbers the constructor sized the buffers with.
void MatMulInt8Impl::Evaluate() {
  const ir::MatMul& n = *node_;
  CHECK(n.input.type == ir::DataType::UInt8);
  CHECK(n.data.type == ir::DataType::Int8);
  int in_h = 0, in_w = 0, w_h = 0, w_w = 0, out_h = 0, out_w = 0;
  int in_b = 1, w_b = 1, out_b = 1;
  CheckMatMulParams(n, in_h, in_w, w_h, w_w, out_h, out_w, in_b, w_b, out_b);
  quantized_ops::BatchMatMul<unsigned char>(
      GetChecked<const unsigned char>(n.input, bufs), GetChecked<const std::int8_t>(n.data, bufs),
      static_cast<std::int32_t*>(output_data_), in_b, w_b, out_b, in_h, in_w, w_h);
}

// Checks that the blocks to be cut lie inside the input rows and fit the output. The inverse
// direction needs no such check at binding.
ConvertMatMulLayoutImpl::ConvertMatMulLayoutImpl(const ir::ConvertMatMulLayout& node,
                                                 const compile::Relations& relations,
                                                 BufferMap& buffers, const Arch& arch,
                                                 const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Joining blocks back is bounded by the evaluation's equality checks; cutting them is not.
  if (node.invert || node.input.shape.rank != 3) return;
  std::int32_t iN = 0, iH = 0, iW = 0;
  try {
    const auto extents = node.input.shape.UnpackAs<3>(ir::layout::NHW);
    iN = extents[0];
    iH = extents[1];
    iW = extents[2];
  } catch (const std::runtime_error&) {
    return;  // the evaluation raises the same unpack error
  }
  const std::int64_t C = node.num_columns;
  const std::int64_t width = node.width;
  // The evaluation returns without writing for these same extents, so there is nothing to bound.
  // The two conditions must stay in step.
  if (iN < 1 || C < 1 || iH < 1 || width < 1) return;
  std::ostringstream what;
  // The blocks sit side by side from the offset: offset 2 with 3 blocks of width 4 covers columns
  // 2 to 13, so the rows need at least 14 columns.
  if (node.offset < 0 || node.offset + C * width > iW) {
    what << "blocks of columns " << node.offset << " to " << node.offset + C * width - 1
         << " lie outside the rows of " << iW << " columns of " << node.input.id;
    Refuse("ConvertMatMulLayout", node.output.id, what.str());
  }
  const std::int64_t written = std::int64_t{iN} * C * iH * width;
  if (written > node.output.shape.size) {
    what << "the blocks fill " << written << " values, but the output holds "
         << node.output.shape.size;
    Refuse("ConvertMatMulLayout", node.output.id, what.str());
  }
}

// Cuts each row into C column blocks, which become separate matrices along the batch axis, or with
// invert joins such blocks back into full rows. Both directions compute the source position from
// the output index.
void ConvertMatMulLayoutImpl::Evaluate() {
  const ir::ConvertMatMulLayout& n = *node_;
  CHECK_EQ(n.input.shape.rank, 3) << "Only 3D tensors allowed";
  CHECK_EQ(n.input.shape.size, n.output.shape.size);
  CHECK(n.input.type == ir::DataType::BrainFloat16);
  CHECK(n.output.type == ir::DataType::BrainFloat16);
  const bf16* in = GetChecked<const bf16>(n.input, bufs);
  auto* out = static_cast<bf16*>(output_data_);
  const std::int64_t C = n.num_columns;
  if (!n.invert) {
    const auto [iN, iH, iW] = n.input.shape.UnpackAs<3>(ir::layout::NHW);
    const std::int64_t width = n.width;
    // Besides skipping empty work, this keeps zero out of the divisions below and a negative count
    // out of the unsigned cast.
    if (iN < 1 || C < 1 || iH < 1 || width < 1) return;
    const std::int64_t offset = n.offset;
    const std::int64_t rows = std::int64_t{iN} * C * iH;
    // Plain copies of the unpacked extents, because C++17 lambdas cannot capture structured
    // bindings.
    const std::int64_t row_length = iW;
    const std::int64_t height = iH;
    // The index splits into column, row, block and sample, fastest first. With H 2, W 6, three
    // blocks of width 2 and offset 0, output 7 gives w 1, h 1, c 1, b 0 and reads input 9.
    ForEachOutputElement(out, static_cast<std::uint64_t>(rows * width), [=](std::uint64_t i) {
      const std::int64_t idx = static_cast<std::int64_t>(i);
      const std::int64_t w = idx % width;
      const std::int64_t h = idx / width % height;
      const std::int64_t c = idx / (width * height) % C;
      const std::int64_t b = idx / (width * height * C);
      return in[(b * height + h) * row_length + offset + c * width + w];
    });
    return;
  }
  const auto [iN, iH, iW] = n.input.shape.UnpackAs<3>(ir::layout::NHW);
  const auto [N, H, W] = n.output.shape.UnpackAs<3>(ir::layout::NHW);
  // Joining needs C input matrices per output sample, each a C-th of the output width and of equal
  // height; these equalities bound the reads below.
  CHECK_EQ(W, C * iW);
  CHECK_EQ(iN, N * C);
  CHECK_EQ(iH, H);
  if (N < 1 || H < 1 || C < 1 || iW < 1) return;
  const std::int64_t block_width = iW;
  const std::int64_t height = H;
  const std::int64_t row_length = W;
  // Mirrors the cut: here the block number varies faster than the row. With H 2, W 6 and three
  // blocks of width 2, output 9 gives w 1, c 1, h 1, b 0 and reads input 7.
  ForEachOutputElement(out, static_cast<std::uint64_t>(std::int64_t{N} * H * W),
                       [=](std::uint64_t i) {
                         const std::int64_t idx = static_cast<std::int64_t>(i);
                         const std::int64_t w = idx % block_width;
                         const std::int64_t c = idx % row_length / block_width;
                         const std::int64_t h = idx / row_length % height;
                         const std::int64_t b = idx / (row_length * height);
                         return in[((b * C + c) * height + h) * block_width + w];
                       });
}

// Reduces each row along W to its maximum, giving an output of shape N, H, 1.
void MatReduceMaxBf16Impl::Evaluate() {
  const ir::MatReduceMax& n = *node_;
  CHECK_EQ(n.input.shape.rank, 3) << "Only 3D tensors allowed";
  CHECK_EQ(n.input.shape.at(0), n.output.shape.at(0));
  CHECK_EQ(n.input.shape.at(1), n.output.shape.at(1));
  CHECK_EQ(n.output.shape.at(2), 1);
  CHECK(n.input.type == ir::DataType::BrainFloat16);
  CHECK(n.output.type == ir::DataType::BrainFloat16);
  const auto [N, H, W] = n.input.shape.UnpackAs<3>(ir::layout::NHW);
  const bf16* in = GetChecked<const bf16>(n.input, bufs);
  const std::int64_t row_length = W;
  const std::int64_t rows = std::int64_t{N} * H;
  if (rows < 1) return;
  ForEachOutputElement(static_cast<bf16*>(output_data_), static_cast<std::uint64_t>(rows),
                       [=](std::uint64_t r) {
                         const bf16* row = in + static_cast<std::int64_t>(r) * row_length;
                         // Starting from minus infinity lets any larger first value replace it; a
                         // row of width 0 yields minus infinity.
                         bf16 m = brain_float::BF16_MINUS_INFINITY;
                         for (std::int64_t w = 0; w < row_length; ++w) {
                           m = brain_float::max(row[w], m);
                         }
                         return m;
                       });
}

// Only an NHW input is checked here. For NCHW the evaluation itself compares the scale and zero
// point lengths with the channel count.
ConvertTypeBf16Impl::ConvertTypeBf16Impl(const ir::ConvertType& node,
                                         const compile::Relations& relations, BufferMap& buffers,
                                         const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // An NHW input reads the first scale and zero point for every element.
  if (!(node.input.shape.layout == ir::layout::NHW)) return;
  if (node.scale.shape.size >= 1 && node.zero_point.shape.size >= 1) return;
  std::ostringstream what;
  what << "the scale " << node.scale.id << " holds " << node.scale.shape.size
       << " values and the zero point " << node.zero_point.id << " " << node.zero_point.shape.size
       << ", but every element reads the first of each";
  Refuse("ConvertType", node.output.id, what.str());
}

// Converts int32, int8 or uint8 to bf16, or bf16 to int8 or uint8, with a scale and zero point per
// channel. Int32 input takes float32 scales, the other conversions bf16 ones.
void ConvertTypeBf16Impl::Evaluate() {
  const ir::ConvertType& n = *node_;
  CHECK_EQ(n.input.shape.size, n.output.shape.size);
  const ir::DataType in_type = n.input.type;
  const ir::DataType out_type = n.output.type;
  const bool int32_to_bf16 =
      in_type == ir::DataType::Int32 && out_type == ir::DataType::BrainFloat16;
  const bool int8_to_bf16 = (in_type == ir::DataType::Int8 || in_type == ir::DataType::UInt8) &&
                            out_type == ir::DataType::BrainFloat16;
  const bool bf16_to_int8 = in_type == ir::DataType::BrainFloat16 &&
                            (out_type == ir::DataType::Int8 || out_type == ir::DataType::UInt8);
  if (int32_to_bf16) {
    CHECK(n.scale.type == ir::DataType::Float32);
  } else if (int8_to_bf16 || bf16_to_int8) {
    CHECK(n.scale.type == ir::DataType::BrainFloat16);
    CHECK(n.zero_point.type == ir::DataType::BrainFloat16);
  } else {
    // None of the three flags holds on this branch, so the check fails and stops an unsupported
    // type pair.
    CHECK(int32_to_bf16 || int8_to_bf16 || bf16_to_int8);
  }
  if (n.input.shape.layout == ir::layout::NCHW) {
    CHECK_EQ(n.input.shape.DimOf('C'), n.scale.shape.size);
    CHECK_EQ(n.input.shape.DimOf('C'), n.zero_point.shape.size);
  } else if (n.input.shape.layout == ir::layout::NHW) {
    CHECK(n.scale.shape.layout == ir::layout::x);
    CHECK(n.zero_point.shape.layout == ir::layout::x);
  } else {
    LOG(FATAL) << "Unsupported Convert type rank " << n.input.shape.rank;
  }
  const auto [N, C, H, W] = n.input.shape.UnpackAs<4>(ir::layout::NCHW);
  const std::int64_t plane = std::int64_t{H} * W;
  const std::int64_t channels = C;
  // Clamping at zero stops a negative product from turning into a huge unsigned count.
  const std::uint64_t count =
      static_cast<std::uint64_t>(std::max<std::int64_t>(std::int64_t{N} * C * plane, 0));
  // Maps a flat index to its channel. With C 3 and 2x2 planes, index 17 gives 17 / 4 = 4, and 4
  // mod 3 = 1: channel 1 of the second sample.
  const auto channel = [=](std::uint64_t i) {
    return static_cast<std::int64_t>(i) / plane % channels;
  };
  if (int32_to_bf16) {
    const auto* in = GetChecked<const std::int32_t>(n.input, bufs);
    const float* scale = GetChecked<const float>(n.scale, bufs);
    const float* zero_point = GetChecked<const float>(n.zero_point, bufs);
    ForEachOutputElement(static_cast<bf16*>(output_data_), count, [=](std::uint64_t i) {
      const std::int64_t c = channel(i);
      // The order fixes the result: the integer enters as fp40 and is scaled, the zero point is
      // then added by the fp32 adder, and rounding to bf16 comes last.
      const float scaled = brain_float::fp40(in[i]) * scale[c];
      return bf16(ToFloat(Fp32Add(ToBinary(scaled), ToBinary(zero_point[c]), true)), true);
    });
    return;
  }
  const bf16* scale = GetChecked<const bf16>(n.scale, bufs);
  const bf16* zero_point = GetChecked<const bf16>(n.zero_point, bufs);
  if (int8_to_bf16) {
    auto* out = static_cast<bf16*>(output_data_);
    // The signed and unsigned cases differ in the pointer type, which decides how a byte widens:
    // 0xFF becomes -1 here and 255 in the branch below. Both fit the int16 passed on.
    if (in_type == ir::DataType::Int8) {
      const auto* in = GetChecked<const std::int8_t>(n.input, bufs);
      ForEachOutputElement(out, count, [=](std::uint64_t i) {
        const std::int64_t c = channel(i);
        return brain_float::ToBf16(static_cast<std::int16_t>(in[i]), scale[c], zero_point[c]);
      });
      return;
    }
    const auto* in = GetChecked<const std::uint8_t>(n.input, bufs);
    ForEachOutputElement(out, count, [=](std::uint64_t i) {
      const std::int64_t c = channel(i);
      return brain_float::ToBf16(static_cast<std::int16_t>(in[i]), scale[c], zero_point[c]);
    });
    return;
  }
  const bf16* in = GetChecked<const bf16>(n.input, bufs);
  const bool is_signed = out_type == ir::DataType::Int8;
  // Both output types are stored through an int8_t pointer, with is_signed telling ToInt8 which
  // one is wanted. An unsigned 200 has the same byte as a signed -56.
  ForEachOutputElement(static_cast<std::int8_t*>(output_data_), count, [=](std::uint64_t i) {
    const std::int64_t c = channel(i);
    return brain_float::ToInt8(in[i], scale[c], zero_point[c], is_signed);
  });
}

}  // namespace nyra::execute::interpreter
