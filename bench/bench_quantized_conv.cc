// The quantized interpreter's convolution (QuantizedConv2dImpl, bound in a quantized interpreter
// with constant weights) on ResNet-18's convolution shapes against the float convolution of the
// float32 interpreter on the same shapes (the oneDNN call that Conv2dImpl makes, with its weights
// kept as Conv2dImpl keeps constant ones). The reference loop, taken for weights with a zero
// point, is timed as well. Prints "<int8> / <float> = ratio" and "<reference> / <float>" per shape.
//
// The transposed convolution's exact kernel (QuantizedTransConv2dExact, its weights kept as
// QuantizedTransConv2dImpl keeps constant ones) against its reference loop on decoder shapes, in
// paired rounds on state.range(0) threads: "exact_over_reference" is the median over the rounds
// of the exact kernel's time over the reference loop's, with the median times of both.
//
// FirstCallOverKept pairs a call of the exact kernel that packs its weights with one that finds
// them packed ("first_over_kept"), on ResNet-18's shapes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/thread_team.h"
#include "bench_ratio.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/dnnl_constant_weights.h"
#include "interpreter/dnnl_ops.h"
#include "interpreter/interpreter.h"
#include "interpreter/quantized_conv_kernel.h"
#include "interpreter/quantized_ops.h"
#include "ir/graph.h"
#include "ir/nodes.h"

namespace {

namespace ops = nyra::execute::dnnl_ops;
using nyra::ir::DataType;

struct Shape {
  const char* name;
  int c, hw, oc, k, stride;
};

// Every distinct convolution of ResNet-18 at 224 x 224, padding k / 2.
const Shape kShapes[] = {
    {"conv1_7x7_3_64_s2", 3, 224, 64, 7, 2},       {"layer1_3x3_64", 64, 56, 64, 3, 1},
    {"layer2_3x3_64_128_s2", 64, 56, 128, 3, 2},   {"layer2_3x3_128", 128, 28, 128, 3, 1},
    {"layer2_1x1_64_128_s2", 64, 56, 128, 1, 2},   {"layer3_3x3_128_256_s2", 128, 28, 256, 3, 2},
    {"layer3_3x3_256", 256, 14, 256, 3, 1},        {"layer3_1x1_128_256_s2", 128, 28, 256, 1, 2},
    {"layer4_3x3_256_512_s2", 256, 14, 512, 3, 2}, {"layer4_3x3_512", 512, 7, 512, 3, 1},
    {"layer4_1x1_256_512_s2", 256, 14, 512, 1, 2},
};

nyra::ir::Tensor T(const std::string& id, DataType type, std::vector<std::int32_t> e,
                   nyra::ir::Layout layout = nyra::ir::layout::NCHW) {
  return {type, nyra::ir::Shape(std::move(e), std::move(layout)), id};
}

int OutExtent(const Shape& s) { return (s.hw + 2 * (s.k / 2) - s.k) / s.stride + 1; }

template <class Node>
void SetGeometry(Node& n, const Shape& s) {
  const int pad = s.k / 2;
  n.dilations = {1, 1};
  n.padding = {pad, pad, pad, pad};
  n.strides = {s.stride, s.stride};
  n.groups = 1;
  n.output_channels = s.oc;
}

// A graph of constants and one quantized convolution, bound by the quantized binder.
class QuantizedConv {
 public:
  QuantizedConv(const Shape& s, int weight_zero_point) {
    nyra::ir::InternalGraph graph;
    auto& ops_list = graph.operators;
    ops_list.emplace_back(nyra::ir::Var{T("unused", DataType::Int8, {1}, nyra::ir::layout::x)});
    nyra::ir::QuantizedConv2d n;
    SetGeometry(n, s);
    n.input = T("in", DataType::UInt8, {1, s.c, s.hw, s.hw});
    n.weight = T("w", DataType::Int8, {s.oc, s.c, s.k, s.k}, nyra::ir::layout::OIHW);
    n.input_scale = T("in_scale", DataType::Float32, {1}, nyra::ir::layout::x);
    n.input_zero_point = T("in_zp", DataType::Int32, {1}, nyra::ir::layout::x);
    n.weight_scale = T("w_scale", DataType::Float32, {1}, nyra::ir::layout::x);
    n.weight_zero_point = T("w_zp", DataType::Int32, {1}, nyra::ir::layout::x);
    n.output = T("out", DataType::Int32, {1, s.oc, OutExtent(s), OutExtent(s)});
    std::vector<std::int8_t> input(static_cast<std::size_t>(n.input.shape.size));
    std::vector<std::int8_t> weight(static_cast<std::size_t>(n.weight.shape.size));
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::int8_t>(i * 7);
    for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<std::int8_t>(i * 13);
    ops_list.emplace_back(nyra::ir::Int8VecConstant{input, n.input});
    ops_list.emplace_back(nyra::ir::Int8VecConstant{weight, n.weight});
    ops_list.emplace_back(nyra::ir::FloatVecConstant{{0.02f}, n.input_scale});
    ops_list.emplace_back(nyra::ir::Int32VecConstant{{128}, n.input_zero_point});
    ops_list.emplace_back(nyra::ir::FloatVecConstant{{0.01f}, n.weight_scale});
    ops_list.emplace_back(nyra::ir::Int32VecConstant{{weight_zero_point}, n.weight_zero_point});
    ops_list.emplace_back(n);
    ops_list.emplace_back(nyra::ir::OutputNode{{n.output}});
    interpreter_ = std::make_unique<nyra::execute::interpreter::QtzInterpreter>(
        graph, "bench", nyra::Arch::FromString("arch: AXOK160R0001").value(),
        nyra::compile::CCfg());
    interpreter_
        ->BindOperators<nyra::execute::interpreter::QtzInterpreter::QtzInterpreterOpBinder>();
    for (const auto& [id, op] : interpreter_->op_impls()) {
      if (id != "out") op->Evaluate();  // the constants
    }
    conv_ = interpreter_->op_impls().at("out").get();
  }
  void Run() { conv_->Evaluate(); }

 private:
  std::unique_ptr<nyra::execute::interpreter::QtzInterpreter> interpreter_;
  nyra::execute::interpreter::InterpreterOpImpl* conv_ = nullptr;
};

void BM_QuantizedConv2dImpl(benchmark::State& state, Shape s, int weight_zero_point) {
  QuantizedConv conv(s, weight_zero_point);
  conv.Run();
  for (auto _ : state) conv.Run();
}

void BM_Conv2dImpl(benchmark::State& state, Shape s) {
  nyra::ir::Conv2d n;
  SetGeometry(n, s);
  n.input = T("in", DataType::Float32, {1, s.c, s.hw, s.hw});
  n.weight = T("w", DataType::Float32, {s.oc, s.c, s.k, s.k}, nyra::ir::layout::OIHW);
  n.output = T("out", DataType::Float32, {1, s.oc, OutExtent(s), OutExtent(s)});
  std::vector<float> in(static_cast<std::size_t>(n.input.shape.size), 0.5f);
  std::vector<float> w(static_cast<std::size_t>(n.weight.shape.size), 0.25f);
  std::vector<float> out(static_cast<std::size_t>(n.output.shape.size));
  ops::BufferMap buffers{{"in", in.data()}, {"w", w.data()}, {"out", out.data()}};
  ops::ConstantWeightsCache cache;
  ops::ConvOptions options;
  options.constant_weights = &cache;
  ops::ExecuteConv2D(n, buffers, options);
  for (auto _ : state) ops::ExecuteConv2D(n, buffers, options);
}

struct TransShape {
  const char* name;
  int c, hw, oc, k, stride, pad;
};

// Upsampling steps of decoders: the 4x4 and 2x2 stride-2 forms and a 3x3 one.
const TransShape kTransShapes[] = {
    {"4x4_256_128_s2_14", 256, 14, 128, 4, 2, 1},
    {"2x2_128_64_s2_28", 128, 28, 64, 2, 2, 0},
    {"3x3_64_32_s2_56", 64, 56, 32, 3, 2, 1},
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

void BM_TransConvExactOverReference(benchmark::State& state, TransShape s) {
  const int out = (s.hw - 1) * s.stride - 2 * s.pad + s.k;
  const nyra::ir::Shape in_shape({1, s.c, s.hw, s.hw}, nyra::ir::layout::NCHW);
  const nyra::ir::Shape w_shape({s.oc, s.c, s.k, s.k}, nyra::ir::layout::OIHW);
  const nyra::ir::Shape out_shape({1, s.oc, out, out}, nyra::ir::layout::NCHW);
  std::mt19937 rng(95);
  std::uniform_int_distribution<int> byte(-128, 127);
  std::vector<std::int8_t> in(static_cast<std::size_t>(in_shape.size));
  std::vector<std::int8_t> w(static_cast<std::size_t>(w_shape.size));
  for (auto& v : in) v = static_cast<std::int8_t>(byte(rng));
  for (auto& v : w) v = static_cast<std::int8_t>(byte(rng));
  std::vector<std::int32_t> exact(static_cast<std::size_t>(out_shape.size));
  std::vector<std::int32_t> reference(exact.size());
  const nyra::ir::Dilations dilations{1, 1};
  const nyra::ir::Padding padding{s.pad, s.pad, s.pad, s.pad};
  const nyra::ir::Strides strides{s.stride, s.stride};
  nyra::execute::quantized_ops::PackedTransConvWeights cache;
  const nyra::threads::TeamScope team(static_cast<int>(state.range(0)));
  const auto run_exact = [&] {
    nyra::execute::quantized_ops::QuantizedTransConv2dExact(
        exact.data(), in.data(), w.data(), in_shape, w_shape, out_shape, dilations, padding,
        strides, 1, nyra::cpu::KernelIsa(), &cache);
  };
  run_exact();
  std::vector<double> exact_ms, reference_ms, ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run_exact();
    const auto t1 = std::chrono::steady_clock::now();
    nyra::execute::quantized_ops::QuantizedTransConv2d(reference.data(), in.data(), w.data(),
                                                       in_shape, w_shape, out_shape, dilations,
                                                       padding, strides, 1);
    const auto t2 = std::chrono::steady_clock::now();
    exact_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reference_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ratios.push_back(exact_ms.back() / reference_ms.back());
  }
  if (exact != reference) state.SkipWithError("the exact kernel differs from the reference loop");
  state.counters["exact_over_reference"] = Median(ratios);
  state.counters["exact_ms"] = Median(exact_ms);
  state.counters["reference_ms"] = Median(reference_ms);
}

// The exact kernel's byte form against its 16-bit form on the AVX2 form, in paired rounds on
// state.range(0) threads: ReLU-like uint8 inputs (half 0, the rest up to 127, so no residual)
// with weights over the whole signed byte range, the best case, which the first layers of the
// int8 ResNet-18 meet. The 16-bit side runs on weights with one -128 and a zero point of 1, which
// keeps a centred weight out of a byte: the same products by count and layout. On the 3x3 shapes
// of stride 1 from 64 input channels on, the 16-bit side is the 2x2-tile (Winograd) form.
// "bytes_over_16bit" is the median over the rounds of the byte form's time over the 16-bit form's.
void BM_ExactBytesOverSixteenBits(benchmark::State& state, Shape s) {
  if (nyra::cpu::ProcessorIsa() < nyra::cpu::Isa::kAvx2) {
    state.SkipWithError("the byte form needs AVX2");
    return;
  }
  const int pad = s.k / 2;
  const nyra::ir::Shape in_shape({1, s.c, s.hw, s.hw}, nyra::ir::layout::NCHW);
  const nyra::ir::Shape w_shape({s.oc, s.c, s.k, s.k}, nyra::ir::layout::OIHW);
  const nyra::ir::Shape out_shape({1, s.oc, OutExtent(s), OutExtent(s)}, nyra::ir::layout::NCHW);
  std::mt19937 rng(18);
  std::uniform_int_distribution<int> relu(-126, 127), weight(-127, 127);
  std::vector<std::uint8_t> in(static_cast<std::size_t>(in_shape.size));
  std::vector<std::int8_t> w(static_cast<std::size_t>(w_shape.size));
  for (auto& v : in) v = static_cast<std::uint8_t>(std::max(relu(rng), 0));
  for (auto& v : w) v = static_cast<std::int8_t>(weight(rng));
  std::vector<std::int8_t> wide = w;
  wide[0] = -128;
  std::vector<std::int32_t> out(static_cast<std::size_t>(out_shape.size));
  const nyra::ir::Dilations dilations{1, 1};
  const nyra::ir::Padding padding{pad, pad, pad, pad};
  const nyra::ir::Strides strides{s.stride, s.stride};
  nyra::execute::quantized_ops::PackedConvWeights bytes_cache, wide_cache;
  const nyra::threads::TeamScope team(static_cast<int>(state.range(0)));
  const auto run = [&](const std::vector<std::int8_t>& weights, int weight_zero_point,
                       nyra::execute::quantized_ops::PackedConvWeights& cache) {
    nyra::execute::quantized_ops::QuantizedConv2dExact(
        out.data(), in.data(), weights.data(), in_shape, w_shape, out_shape, dilations, padding,
        strides, 1, 0, weight_zero_point, nyra::cpu::Isa::kAvx2, &cache);
  };
  run(w, 0, bytes_cache);
  run(wide, 1, wide_cache);
  if (bytes_cache.byte_blocks.empty() || !wide_cache.byte_blocks.empty()) {
    state.SkipWithError("the forms compared are not the byte and the 16-bit one");
    return;
  }
  nyra::bench::PairedRounds(
      state, "bytes_over_16bit", "bytes_ms", "16bit_ms", [&] { run(w, 0, bytes_cache); },
      [&] { run(wide, 1, wide_cache); });
}

// A call that packs the weights against one that finds them packed, in paired rounds on
// state.range(0) threads, on the 16-bit form of the instruction set this processor runs (weights
// with one -128 and a zero point of 1, as above): the executor's first run of a convolution, and
// every run of one created afresh from its artifact, pays the packing. "first_over_kept" is the
// median over the rounds of the packing call's time over the kept one's.
void BM_FirstCallOverKept(benchmark::State& state, Shape s) {
  const int pad = s.k / 2;
  const nyra::ir::Shape in_shape({1, s.c, s.hw, s.hw}, nyra::ir::layout::NCHW);
  const nyra::ir::Shape w_shape({s.oc, s.c, s.k, s.k}, nyra::ir::layout::OIHW);
  const nyra::ir::Shape out_shape({1, s.oc, OutExtent(s), OutExtent(s)}, nyra::ir::layout::NCHW);
  std::mt19937 rng(18);
  std::uniform_int_distribution<int> byte(0, 255), weight(-127, 127);
  std::vector<std::uint8_t> in(static_cast<std::size_t>(in_shape.size));
  std::vector<std::int8_t> w(static_cast<std::size_t>(w_shape.size));
  for (auto& v : in) v = static_cast<std::uint8_t>(byte(rng));
  for (auto& v : w) v = static_cast<std::int8_t>(weight(rng));
  w[0] = -128;
  std::vector<std::int32_t> out(static_cast<std::size_t>(out_shape.size));
  const nyra::ir::Dilations dilations{1, 1};
  const nyra::ir::Padding padding{pad, pad, pad, pad};
  const nyra::ir::Strides strides{s.stride, s.stride};
  nyra::execute::quantized_ops::PackedConvWeights kept;
  const nyra::threads::TeamScope team(static_cast<int>(state.range(0)));
  const auto run = [&](nyra::execute::quantized_ops::PackedConvWeights& cache) {
    nyra::execute::quantized_ops::QuantizedConv2dExact(
        out.data(), in.data(), w.data(), in_shape, w_shape, out_shape, dilations, padding, strides,
        1, 0, 1, nyra::cpu::KernelIsa(), &cache);
  };
  run(kept);
  nyra::bench::PairedRounds(
      state, "first_over_kept", "first_ms", "kept_ms",
      [&] {
        nyra::execute::quantized_ops::PackedConvWeights fresh;
        run(fresh);
      },
      [&] { run(kept); });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> ratios;
  for (const Shape& s : kShapes) {
    const std::string name = s.name;
    const std::string fp = "Conv2dImpl/" + name;
    const std::string q = "QuantizedConv2dImpl/" + name;
    const std::string ref = "QuantizedConv2dImpl_wzp1/" + name;
    benchmark::RegisterBenchmark(fp.c_str(), BM_Conv2dImpl, s)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(q.c_str(), BM_QuantizedConv2dImpl, s, 0)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(ref.c_str(), BM_QuantizedConv2dImpl, s, 1)
        ->Unit(benchmark::kMicrosecond);
    ratios.emplace_back(q, fp);
    ratios.emplace_back(ref, fp);
  }
  for (const TransShape& s : kTransShapes) {
    benchmark::RegisterBenchmark(
        (std::string("QuantizedTransConv2dExactOverReference/") + s.name).c_str(),
        BM_TransConvExactOverReference, s)
        ->Arg(1)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const Shape& s : kShapes) {
    benchmark::RegisterBenchmark((std::string("ExactBytesOverSixteenBits/") + s.name).c_str(),
                                 BM_ExactBytesOverSixteenBits, s)
        ->Arg(1)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const Shape& s : kShapes) {
    benchmark::RegisterBenchmark((std::string("FirstCallOverKept/") + s.name).c_str(),
                                 BM_FirstCallOverKept, s)
        ->Arg(1)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return nyra::bench::RunWithRatios(argc, argv, ratios);
}
