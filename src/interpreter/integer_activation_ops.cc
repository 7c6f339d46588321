// Evaluation of the stand-alone integer activations through float arithmetic. Built with
// -ffp-contract=off: every float step and its precision is fixed.
#include "interpreter/integer_activation_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "base/user_error.h"
#include "interpreter/execute_util.h"
#include "interpreter/quantized_ops.h"

namespace nyra::execute::interpreter {
namespace {

// The workers write one output element per input element.
template <typename N>
void CheckOutputCoversInput(const char* kind, const N& n) {
  if (n.output.shape.size >= n.input.shape.size) return;
  FailCheckValues("output size >= input size", n.output.shape.size, n.input.shape.size,
                  std::string(kind) + " " + n.output.id + ": the output holds fewer elements " +
                      "than input " + n.input.id);
}

// A value rounded by roundf, saturated to T in float (so that no out-of-range conversion
// happens); NaN gives the zero point, itself saturated.
template <typename T>
T SaturateRounded(float rounded, int zero_point) {
  constexpr auto kLo = std::numeric_limits<T>::min();
  constexpr auto kHi = std::numeric_limits<T>::max();
  if (std::isnan(rounded)) {
    return static_cast<T>(zero_point < kLo ? kLo : zero_point > kHi ? kHi : zero_point);
  }
  if (rounded <= static_cast<float>(kLo)) return kLo;
  if (rounded >= static_cast<float>(kHi)) return kHi;
  return static_cast<T>(static_cast<std::int32_t>(rounded));
}

std::uint64_t ElementCount(const ir::Tensor& t) {
  return t.shape.size > 0 ? static_cast<std::uint64_t>(t.shape.size) : 0;
}

}  // namespace

template <typename T>
void EvaluateImpl(const ir::LeakyReLU& n, const BufferMap& bufs) {
  const T* input = GetChecked<const T>(n.input, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const float is = GetChecked<const float>(n.input_scale, bufs)[0];
  const int izp = GetChecked<const std::int32_t>(n.input_zero_point, bufs)[0];
  const float os = GetChecked<const float>(n.output_scale, bufs)[0];
  const int ozp = GetChecked<const std::int32_t>(n.output_zero_point, bufs)[0];
  const float ozp_f = static_cast<float>(ozp);
  const std::uint64_t count = ElementCount(n.input);
  for (std::uint64_t i = 0; i < count; ++i) {
    // A 32-bit difference, formed without signed overflow for any zero point.
    const auto centred = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(std::int32_t{input[i]}) - static_cast<std::uint32_t>(izp));
    float x = static_cast<float>(centred) * is;
    if (x < 0.0f) x = static_cast<float>(static_cast<double>(x) * n.negative_slope);
    output[i] = SaturateRounded<T>(std::roundf(x / os + ozp_f), ozp);
  }
}

template <typename T>
void EvaluateImpl(const ir::SiLU& n, const BufferMap& bufs) {
  const T* input = GetChecked<const T>(n.input, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const float is = GetChecked<const float>(n.input_scale, bufs)[0];
  const int izp = GetChecked<const std::int32_t>(n.input_zero_point, bufs)[0];
  const float ss = GetChecked<const float>(n.sigmoid_scale, bufs)[0];
  const int szp = GetChecked<const std::int32_t>(n.sigmoid_zero_point, bufs)[0];
  const float os = GetChecked<const float>(n.output_scale, bufs)[0];
  const int ozp = GetChecked<const std::int32_t>(n.output_zero_point, bufs)[0];
  const std::uint64_t count = ElementCount(n.input);
  std::vector<float> values(count);
  quantized_ops::Dequantize(values.data(), input, is, izp, count);
  for (float& v : values) v = static_cast<float>(1.0 / (static_cast<double>(std::exp(-v)) + 1.0));
  std::vector<T> sigmoid(count);
  quantized_ops::Quantize(sigmoid.data(), values.data(), &ss, szp, 1, 1, n.input.shape);
  quantized_ops::QuantizedMul(output, input, sigmoid.data(), is, izp, ss, szp, os, ozp,
                              n.input.shape);
}

template <typename T>
void EvaluateImpl(const ir::HSwish& n, const BufferMap& bufs) {
  const T* input = GetChecked<const T>(n.input, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const float is = GetChecked<const float>(n.input_scale, bufs)[0];
  const int izp = GetChecked<const std::int32_t>(n.input_zero_point, bufs)[0];
  const float os = GetChecked<const float>(n.output_scale, bufs)[0];
  const int ozp = GetChecked<const std::int32_t>(n.output_zero_point, bufs)[0];
  const std::uint64_t count = ElementCount(n.input);
  std::vector<float> values(count);
  quantized_ops::Dequantize(values.data(), input, is, izp, count);
  for (float& v : values) {
    const double x = v;
    const double t = x + 3.0;
    // NaN fails both comparisons and would pass as t: it counts as 0.
    const double gate = !(t > 0.0) ? 0.0 : t > 6.0 ? 6.0 : t;
    v = static_cast<float>((x * gate) * 0.16666666666666666);
  }
  quantized_ops::Quantize(output, values.data(), &os, ozp, 1, 1, n.input.shape);
}

template void EvaluateImpl<std::int8_t>(const ir::LeakyReLU&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::LeakyReLU&, const BufferMap&);
template void EvaluateImpl<std::int8_t>(const ir::SiLU&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::SiLU&, const BufferMap&);
template void EvaluateImpl<std::int8_t>(const ir::HSwish&, const BufferMap&);
template void EvaluateImpl<std::uint8_t>(const ir::HSwish&, const BufferMap&);

namespace {

// Elements looked up per item of the team's loop.
constexpr std::int64_t kLookUpBlock = std::int64_t{1} << 14;

// Each activation is a function of one 8-bit input value: the worker run once on the 256
// patterns (as a 1x1x1x256 tensor, with the node's own scalars) gives its table, and every
// element of the node is looked up in it, so the output is the worker's bit for bit at one read
// per element. `scalars` are the node's scale and zero-point tensors.
template <typename T, typename N>
void EvaluateByTable(const N& n, const BufferMap& bufs,
                     std::initializer_list<const ir::Tensor*> scalars) {
  constexpr int kLow = std::numeric_limits<T>::min();
  std::array<T, 256> patterns{};
  std::array<T, 256> table{};
  for (int i = 0; i < 256; ++i) patterns[static_cast<std::size_t>(i)] = static_cast<T>(kLow + i);
  N probe = n;
  const ir::Shape pattern_shape({1, 1, 1, 256}, ir::layout::NCHW);
  probe.input.shape = pattern_shape;
  probe.output.shape = pattern_shape;
  probe.input.id = "\x01patterns";
  probe.output.id = "\x01table";
  BufferMap probe_bufs;
  for (const ir::Tensor* t : scalars) probe_bufs[t->id] = GetChecked<void>(*t, bufs);
  probe_bufs[probe.input.id] = patterns.data();
  probe_bufs[probe.output.id] = table.data();
  EvaluateImpl<T>(probe, probe_bufs);

  const T* input = GetChecked<const T>(n.input, bufs);
  T* output = GetChecked<T>(n.output, bufs);
  const auto count = static_cast<std::int64_t>(ElementCount(n.input));
  const T* looked_up = table.data();
  const std::int64_t blocks = (count + kLookUpBlock - 1) / kLookUpBlock;
  const int team = threads::PoolTeamFor(count, kParallelWalkThreshold);
  threads::ForEachItem(blocks, team, [&](std::int64_t b) {
    const std::int64_t end = std::min(count, (b + 1) * kLookUpBlock);
    for (std::int64_t i = b * kLookUpBlock; i < end; ++i) {
      output[i] = looked_up[static_cast<int>(input[i]) - kLow];
    }
  });
}

// Below this many elements the worker runs directly: the table costs 256 of its elements.
constexpr std::uint64_t kTableThreshold = 1024;

// The worker of the node's 8-bit type, directly or through its table.
template <typename N>
void EvaluateOfType(const N& n, const BufferMap& bufs,
                    std::initializer_list<const ir::Tensor*> scalars, bool by_table) {
  if (n.input.type == ir::DataType::Int8) {
    return by_table ? EvaluateByTable<std::int8_t>(n, bufs, scalars)
                    : EvaluateImpl<std::int8_t>(n, bufs);
  }
  by_table ? EvaluateByTable<std::uint8_t>(n, bufs, scalars) : EvaluateImpl<std::uint8_t>(n, bufs);
}

}  // namespace

LeakyReLUImpl::LeakyReLUImpl(const ir::LeakyReLU& node, const compile::Relations& relations,
                             BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckOutputCoversInput("LeakyReLU", node);
}

void LeakyReLUImpl::Evaluate() {
  const ir::LeakyReLU& n = *node_;
  const std::initializer_list<const ir::Tensor*> scalars = {&n.input_scale, &n.input_zero_point,
                                                            &n.output_scale, &n.output_zero_point};
  const bool by_table = ElementCount(n.input) >= kTableThreshold;
  EvaluateOfType(n, bufs, scalars, by_table);
}

SiLUImpl::SiLUImpl(const ir::SiLU& node, const compile::Relations& relations, BufferMap& buffers,
                   const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckOutputCoversInput("SiLU", node);
}

void SiLUImpl::Evaluate() {
  const ir::SiLU& n = *node_;
  const std::initializer_list<const ir::Tensor*> scalars = {&n.input_scale,   &n.input_zero_point,
                                                            &n.sigmoid_scale, &n.sigmoid_zero_point,
                                                            &n.output_scale,  &n.output_zero_point};
  // The worker refuses other ranks; they keep its walk.
  const bool by_table = n.input.shape.rank == 4 && ElementCount(n.input) >= kTableThreshold;
  EvaluateOfType(n, bufs, scalars, by_table);
}

HSwishImpl::HSwishImpl(const ir::HSwish& node, const compile::Relations& relations,
                       BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  CheckOutputCoversInput("HSwish", node);
}

void HSwishImpl::Evaluate() {
  const ir::HSwish& n = *node_;
  const std::initializer_list<const ir::Tensor*> scalars = {&n.input_scale, &n.input_zero_point,
                                                            &n.output_scale, &n.output_zero_point};
  // The worker refuses other ranks; they keep its walk.
  const bool by_table = n.input.shape.rank == 4 && ElementCount(n.input) >= kTableThreshold;
  EvaluateOfType(n, bufs, scalars, by_table);
}

}  // namespace nyra::execute::interpreter
