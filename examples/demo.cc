// Example host program: builds a small convolution network in the exported IR, compiles it for
// the float32 Interpreter target and, quantised by hand from the float run's value ranges, for
// the integer InterpreterHw target, runs both artifacts through CreateExecutor / Execute, prints
// the outputs and the metrics, and checks that the integer road stays within its quantisation
// error of the float one. Then the quantizer's road: a residual CNN is compiled for the
// Quantizer target, calibrated with random samples, quantized, reloaded and compiled for the
// first-generation chip's InterpreterHw target, and its outputs are compared with float32;
// last, the same module is compiled for the chip's Simulator target and must give the
// InterpreterHw outputs bit for bit.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "nyra/compile.h"
#include "nyra/execute.h"
#include "nyra/interpreter_tensor_access.h"
#include "nyra/ir/graph.h"
#include "nyra/quantizer.h"
#include "nyra/version.h"

namespace ir = nyra::ir;
namespace ex = nyra::execute;

namespace {

constexpr int kIn = 3, kMid = 8, kOut = 4, kSide = 8;
const char* const kArch = "arch: AXOK160R0001";

ir::Tensor Tensor(const std::string& id, std::vector<std::int32_t> extents, ir::DataType type,
                  const ir::Layout& layout = ir::layout::NCHW) {
  return {type, ir::Shape(std::move(extents), layout), id};
}

std::vector<float> Random(std::size_t count, float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = d(rng);
  return values;
}

// The network's float parameters: a 3x3 convolution with bias and ReLU, then a 1x1 one.
struct Weights {
  std::vector<float> w1 = Random(kMid * kIn * 9, 0.3f, 1), b1 = Random(kMid, 0.1f, 2);
  std::vector<float> w2 = Random(kOut * kMid, 0.4f, 3), b2 = Random(kOut, 0.1f, 4);
};

void AddConv(ir::Graph& g, const ir::Tensor& in, const ir::Tensor& w, int out_c, int pad,
             const ir::Tensor& out) {
  g.operators.emplace_back(ir::Conv2d{{1, 1}, {pad, pad, pad, pad}, {1, 1}, 1, out_c, in, w, out});
}

ir::Module FloatModule(const Weights& p) {
  ir::Graph g;
  const auto f32 = ir::DataType::Float32;
  const ir::Tensor x = Tensor("x", {1, kIn, kSide, kSide}, f32);
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w1 = Tensor("w1", {kMid, kIn, 3, 3}, f32, ir::layout::OIHW);
  const ir::Tensor b1 = Tensor("b1", {kMid}, f32, ir::layout::C);
  const ir::Tensor w2 = Tensor("w2", {kOut, kMid, 1, 1}, f32, ir::layout::OIHW);
  const ir::Tensor b2 = Tensor("b2", {kOut}, f32, ir::layout::C);
  g.operators.emplace_back(ir::FloatVecConstant{p.w1, w1});
  g.operators.emplace_back(ir::FloatVecConstant{p.b1, b1});
  g.operators.emplace_back(ir::FloatVecConstant{p.w2, w2});
  g.operators.emplace_back(ir::FloatVecConstant{p.b2, b2});
  const ir::Tensor c1 = Tensor("c1", {1, kMid, kSide, kSide}, f32);
  AddConv(g, x, w1, kMid, 1, c1);
  const ir::Tensor a1 = Tensor("a1", {1, kMid, kSide, kSide}, f32);
  g.operators.emplace_back(ir::BiasAdd{c1, b1, a1});
  const ir::Tensor r1 = Tensor("r1", {1, kMid, kSide, kSide}, f32);
  g.operators.emplace_back(ir::ReLU{a1, r1});
  const ir::Tensor c2 = Tensor("c2", {1, kOut, kSide, kSide}, f32);
  AddConv(g, r1, w2, kOut, 0, c2);
  const ir::Tensor y = Tensor("y", {1, kOut, kSide, kSide}, f32);
  g.operators.emplace_back(ir::BiasAdd{c2, b2, y});
  g.operators.emplace_back(ir::OutputNode{{y}});
  ir::Module mod;
  mod.functions["demo"] = g;
  return mod;
}

// Scales of the integer road, chosen from the float run's ranges.
struct Scales {
  float x, w1, r1, w2, y;
};

float MaxAbs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float f : v) m = std::max(m, std::fabs(f));
  return m;
}

std::vector<std::int8_t> QuantizeWeights(const std::vector<float>& w, float scale) {
  std::vector<std::int8_t> q(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    q[i] = static_cast<std::int8_t>(std::clamp(std::lround(w[i] / scale), -127L, 127L));
  }
  return q;
}

std::vector<std::int32_t> QuantizeBias(const std::vector<float>& b, float scale) {
  std::vector<std::int32_t> q(b.size());
  for (std::size_t i = 0; i < b.size(); ++i)
    q[i] = static_cast<std::int32_t>(std::lround(b[i] / scale));
  return q;
}

// Input x (uint8, zero point 128), conv + bias + requantisation to uint8 with zero point 0
// (which is the ReLU), conv + bias + requantisation to the uint8 output (zero point 128).
ir::Module QuantizedModule(const Weights& p, const Scales& s) {
  ir::Graph g;
  const auto u8 = ir::DataType::UInt8, i8 = ir::DataType::Int8, i32 = ir::DataType::Int32,
             f32 = ir::DataType::Float32;
  int constants = 0;
  auto scalar_f = [&](float v) {
    const ir::Tensor t = Tensor("s" + std::to_string(constants++), {1}, f32, ir::layout::x);
    g.operators.emplace_back(ir::FloatVecConstant{{v}, t});
    return t;
  };
  auto scalar_i = [&](std::int32_t v) {
    const ir::Tensor t = Tensor("z" + std::to_string(constants++), {1}, i32, ir::layout::x);
    g.operators.emplace_back(ir::Int32VecConstant{{v}, t});
    return t;
  };
  auto conv = [&](const std::string& id, const ir::Tensor& in, float in_scale, int in_zp,
                  const std::vector<float>& w, float w_scale, const std::vector<float>& b,
                  int out_c, int kernel, int pad) {
    const int in_c = in.shape.shape[1];
    const ir::Tensor wt = Tensor(id + "_w", {out_c, in_c, kernel, kernel}, i8, ir::layout::OIHW);
    g.operators.emplace_back(ir::Int8VecConstant{QuantizeWeights(w, w_scale), wt});
    ir::QuantizedConv2d c;
    c.dilations = {1, 1};
    c.padding = {pad, pad, pad, pad};
    c.strides = {1, 1};
    c.groups = 1;
    c.output_channels = out_c;
    c.input = in;
    c.weight = wt;
    c.input_scale = scalar_f(in_scale);
    c.input_zero_point = scalar_i(in_zp);
    c.weight_scale = scalar_f(w_scale);
    c.weight_zero_point = scalar_i(0);
    c.output = Tensor(id, {1, out_c, kSide, kSide}, i32);
    g.operators.emplace_back(c);
    const ir::Tensor bias = Tensor(id + "_b", {out_c}, i32, ir::layout::C);
    g.operators.emplace_back(ir::Int32VecConstant{QuantizeBias(b, in_scale * w_scale), bias});
    const ir::Tensor sum = Tensor(id + "_sum", {1, out_c, kSide, kSide}, i32);
    g.operators.emplace_back(ir::BiasAdd{c.output, bias, sum});
    return std::pair{sum, in_scale * w_scale};
  };
  auto requantize = [&](const std::string& id, const std::pair<ir::Tensor, float>& acc,
                        float out_scale, int out_zp) {
    ir::Requantize r;
    r.input = acc.first;
    r.input_scale = scalar_f(acc.second);
    r.input_zero_point = scalar_i(0);
    r.output_scale = scalar_f(out_scale);
    r.output_zero_point = scalar_i(out_zp);
    r.output = Tensor(id, acc.first.shape.shape, u8);
    g.operators.emplace_back(r);
    return r.output;
  };
  const ir::Tensor x = Tensor("x", {1, kIn, kSide, kSide}, u8);
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor r1 =
      requantize("r1", conv("c1", x, s.x, 128, p.w1, s.w1, p.b1, kMid, 3, 1), s.r1, 0);
  const ir::Tensor y =
      requantize("y", conv("c2", r1, s.r1, 0, p.w2, s.w2, p.b2, kOut, 1, 0), s.y, 128);
  g.operators.emplace_back(ir::OutputNode{{y}});
  // The caller's buffers hold floats: the input is quantised and the output dequantised with
  // these parameters.
  g.quantization_params["x"] = {{s.x, 128}};
  g.quantization_params["y"] = {{s.y, 128}};
  ir::Module mod;
  mod.functions["demo_int8"] = g;
  return mod;
}

std::string Config(const char* target) {
  return std::string("max_tile_height: 64\nmax_tile_width: 64\ntarget: ") + target;
}

std::vector<float> TensorValues(const ex::Executor& executor, const std::string& id) {
  // The executor of an interpreter target also gives access to the tensors of its last run.
  const auto& access = dynamic_cast<const nyra::interpreter::Interpreter_&>(executor);
  const auto info = access.GetInterpreterBuffer(id);
  const auto* data = static_cast<const float*>(info->data);
  return std::vector<float>(data, data + info->size);
}

void PrintRow(const char* label, const std::vector<float>& v) {
  std::printf("  %-12s", label);
  for (std::size_t i = 0; i < 8; ++i) std::printf(" %8.4f", v[i]);
  std::printf(" ...\n");
}

// ---- The quantizer's road ----

// A float network built layer by layer; weights scaled by their fan-in.
class FloatNet {
 public:
  ir::Tensor Input(const std::string& id, std::vector<std::int32_t> extents) {
    const ir::Tensor x = Tensor(id, std::move(extents), ir::DataType::Float32);
    g_.operators.emplace_back(ir::Var{x});
    return x;
  }
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, int out_c, int k, bool relu) {
    const auto f32 = ir::DataType::Float32;
    const int in_c = in.shape.shape[1];
    const ir::Tensor w = Tensor(id + "_w", {out_c, in_c, k, k}, f32, ir::layout::OIHW);
    const float scale = 1.0f / std::sqrt(static_cast<float>(in_c * k * k));
    g_.operators.emplace_back(ir::FloatVecConstant{
        Random(static_cast<std::size_t>(out_c * in_c * k * k), scale, seed_++), w});
    std::vector<std::int32_t> extents = in.shape.shape;
    extents[1] = out_c;
    const ir::Tensor c = Tensor(id + "_c", extents, f32);
    AddConv(g_, in, w, out_c, k / 2, c);
    const ir::Tensor b = Tensor(id + "_b", {out_c}, f32, ir::layout::C);
    g_.operators.emplace_back(
        ir::FloatVecConstant{Random(static_cast<std::size_t>(out_c), 0.1f, seed_++), b});
    const ir::Tensor sum = Tensor(relu ? id + "_s" : id, extents, f32);
    g_.operators.emplace_back(ir::BiasAdd{c, b, sum});
    return relu ? Unary<ir::ReLU>(id, sum, sum.shape.shape) : sum;
  }
  ir::Tensor Add(const std::string& id, const ir::Tensor& a, const ir::Tensor& b) {
    const ir::Tensor out = Tensor(id, a.shape.shape, ir::DataType::Float32);
    g_.operators.emplace_back(ir::AddOp{a, b, out});
    return out;
  }
  ir::Tensor Relu(const std::string& id, const ir::Tensor& in) {
    return Unary<ir::ReLU>(id, in, in.shape.shape);
  }
  ir::Tensor MaxPool(const std::string& id, const ir::Tensor& in) {
    std::vector<std::int32_t> e = in.shape.shape;
    e[2] /= 2;
    e[3] /= 2;
    const ir::Tensor out = Tensor(id, e, ir::DataType::Float32);
    g_.operators.emplace_back(ir::MaxPool2d{in, 2, 2, {2, 2}, {0, 0, 0, 0}, out});
    return out;
  }
  ir::Tensor Upsample(const std::string& id, const ir::Tensor& in) {
    std::vector<std::int32_t> e = in.shape.shape;
    e[2] *= 2;
    e[3] *= 2;
    const ir::Tensor out = Tensor(id, e, ir::DataType::Float32);
    g_.operators.emplace_back(ir::UpsamplingFp{in, "nearest_neighbor", "asymmetric", out});
    return out;
  }
  ir::Tensor Concat(const std::string& id, const ir::Tensor& a, const ir::Tensor& b) {
    std::vector<std::int32_t> e = a.shape.shape;
    e[1] += b.shape.shape[1];
    const ir::Tensor out = Tensor(id, e, ir::DataType::Float32);
    g_.operators.emplace_back(ir::Concatenate{{a, b}, 1, out});
    return out;
  }
  ir::Module Module(const std::string& name, const ir::Tensor& output) {
    g_.operators.emplace_back(ir::OutputNode{{output}});
    ir::Module mod;
    mod.functions[name] = g_;
    return mod;
  }

 private:
  template <typename Node>
  ir::Tensor Unary(const std::string& id, const ir::Tensor& in, std::vector<std::int32_t> e) {
    const ir::Tensor out = Tensor(id, std::move(e), ir::DataType::Float32);
    g_.operators.emplace_back(Node{in, out});
    return out;
  }

  ir::Graph g_;
  unsigned seed_ = 100;
};

// 3x32x32: conv + bias + ReLU, a residual block, max pooling, a conv at half size, upsampling,
// concatenation with the full-size branch, and a 1x1 conv + bias to four channels.
ir::Module ResidualCnn() {
  FloatNet net;
  const ir::Tensor x = net.Input("x", {1, 3, 32, 32});
  const ir::Tensor r1 = net.Conv("r1", x, 8, 3, true);
  const ir::Tensor r2 = net.Relu("r2", net.Add("res", net.Conv("c2", r1, 8, 3, false), r1));
  const ir::Tensor r3 = net.Conv("r3", net.MaxPool("pool", r2), 8, 3, true);
  return net.Module("rescnn",
                    net.Conv("y", net.Concat("cat", net.Upsample("up", r3), r2), 4, 1, false));
}

// The compile road: the quantized module is compiled for the chip (cut into subgraphs, tiled,
// scheduled, allocated, encoded by the chip's translator plug-in) and run instruction by
// instruction on its cycle-level simulator; the outputs must equal the InterpreterHw run's
// bit for bit.
bool SimulatedRoad(const ir::Module& quantized, const std::string& name, std::size_t in_count,
                   std::size_t out_count) {
  const char* const first_generation = "arch: AXOM180R0002";
  const std::string cfg = Config("Simulator") + "\nscheduler_config:\n  mode: Fast\n";
  const std::vector<std::uint8_t> artifact =
      nyra::compile::Compile(quantized, first_generation, cfg);
  const auto simulator = ex::CreateExecutor(artifact, ex::DeviceRunTarget::NONE);
  const auto interpreter = ex::CreateExecutor(
      nyra::compile::Compile(quantized, first_generation, Config("InterpreterHw")),
      ex::DeviceRunTarget::NONE);
  bool identical = true;
  ex::ExecutorMetrics metrics;
  for (int i = 0; i < 2; ++i) {
    std::vector<float> x = Random(in_count, 1.0f, 3000 + static_cast<unsigned>(i));
    std::vector<float> want(out_count), got(out_count);
    ex::IoBuffers want_io{x.data(), want.data()};
    ex::Execute(interpreter.get(), name, want_io);
    ex::IoBuffers got_io{x.data(), got.data()};
    metrics = ex::Execute(simulator.get(), name, got_io);
    identical = identical && got == want;
  }
  std::printf("Simulator (first-generation chip): artifact of %zu bytes, %s\n", artifact.size(),
              metrics.AsString(ex::ExecutorMetrics::MetricsType::Performance).c_str());
  std::printf("Simulator outputs %s the InterpreterHw outputs\n",
              identical ? "equal" : "DIFFER FROM");
  return identical;
}

// Calibrates, quantizes and runs the residual CNN; true when the calibration outputs equal
// the float32 interpreter's and the int8 outputs stay within a mean of one output step.
bool QuantizerRoad() {
  const ir::Module float_module = ResidualCnn();
  const std::string name = "rescnn";
  const char* const first_generation = "arch: AXOM180R0002";
  const std::size_t in_count = 3 * 32 * 32, out_count = 4 * 32 * 32;
  const auto quantizer = nyra::quantizer::CreateQuantizer(
      nyra::compile::Compile(float_module, first_generation, Config("Quantizer")));
  const auto float_executor = ex::CreateExecutor(
      nyra::compile::Compile(float_module, first_generation, Config("Interpreter")),
      ex::DeviceRunTarget::NONE);

  constexpr int kSamples = 32;
  bool identical = true;
  for (int i = 0; i < kSamples; ++i) {
    std::vector<float> x = Random(in_count, 1.0f, 1000 + static_cast<unsigned>(i));
    std::vector<float> calibrated(out_count), reference(out_count);
    quantizer->RunCalibrationImage({x.data(), calibrated.data()});
    ex::IoBuffers io{x.data(), reference.data()};
    ex::Execute(float_executor.get(), name, io);
    identical = identical && calibrated == reference;
  }
  std::printf("Quantizer: %d calibration samples, outputs %s the float32 interpreter's\n", kSamples,
              identical ? "equal to" : "DIFFERENT FROM");

  const std::vector<unsigned char> bytes = quantizer->QuantizeTransform();
  const ir::Module quantized = nyra::quantizer::LoadNyraQuantizedModule(bytes, name);
  const ir::Graph& qgraph = quantized.functions.at(name);
  const std::string& y = qgraph.operators.back().get<ir::OutputNode>()->outputs.at(0).id;
  const float step = qgraph.quantization_params.at(y).at(0).scale;
  const auto int_executor = ex::CreateExecutor(
      nyra::compile::Compile(quantized, first_generation, Config("InterpreterHw")),
      ex::DeviceRunTarget::NONE);
  std::printf("QuantizeTransform: quantized module of %zu bytes, output step %.5f\n", bytes.size(),
              step);

  double sum = 0.0, worst = 0.0;
  constexpr int kFresh = 8;
  for (int i = 0; i < kFresh; ++i) {
    std::vector<float> x = Random(in_count, 1.0f, 2000 + static_cast<unsigned>(i));
    std::vector<float> want(out_count), got(out_count);
    ex::IoBuffers float_io{x.data(), want.data()};
    ex::Execute(float_executor.get(), name, float_io);
    ex::IoBuffers int_io{x.data(), got.data()};
    ex::Execute(int_executor.get(), name, int_io);
    for (std::size_t j = 0; j < out_count; ++j) {
      const double steps = std::fabs(double{got[j]} - want[j]) / step;
      sum += steps;
      worst = std::max(worst, steps);
    }
  }
  const double mean = sum / (kFresh * static_cast<double>(out_count));
  std::printf("int8 on the first-generation chip: mean error %.3f steps, worst %.3f steps: %s\n",
              mean, worst, mean < 1.0 ? "ok" : "TOO LARGE");
  return identical && mean < 1.0 && SimulatedRoad(quantized, name, in_count, out_count);
}

}  // namespace

int main() {
  // Compiling writes Graphviz files into the working directory: use a folder of our own.
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("nyra-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);
  std::printf("%s\n", nyra::GetNyraxoVersionStr().c_str());

  const Weights weights;
  const std::vector<float> input = Random(kIn * kSide * kSide, 1.0f, 5);  // NHWC
  const std::size_t out_count = static_cast<std::size_t>(kOut) * kSide * kSide;

  // The float road.
  const std::vector<std::uint8_t> float_artifact =
      nyra::compile::Compile(FloatModule(weights), kArch, Config("Interpreter"));
  const auto float_executor = ex::CreateExecutor(float_artifact, ex::DeviceRunTarget::NONE);
  std::vector<float> x = input, float_out(out_count);
  ex::IoBuffers io{x.data(), float_out.data()};
  const ex::ExecutorMetrics float_metrics = ex::Execute(float_executor.get(), "demo", io);
  std::printf("Interpreter (float32): artifact of %zu bytes, %s\n", float_artifact.size(),
              float_metrics.AsString(ex::ExecutorMetrics::MetricsType::Performance).c_str());

  // Hand quantisation from the float run's ranges: symmetric int8 weights, uint8 activations.
  Scales s{};
  s.x = MaxAbs(input) / 127.0f;
  s.w1 = MaxAbs(weights.w1) / 127.0f;
  s.r1 = MaxAbs(TensorValues(*float_executor, "r1")) / 255.0f;
  s.w2 = MaxAbs(weights.w2) / 127.0f;
  s.y = MaxAbs(float_out) / 127.0f;

  const std::vector<std::uint8_t> int_artifact =
      nyra::compile::Compile(QuantizedModule(weights, s), kArch, Config("InterpreterHw"));
  const auto int_executor = ex::CreateExecutor(int_artifact, ex::DeviceRunTarget::NONE);
  std::vector<float> int_out(out_count);
  x = input;
  ex::IoBuffers int_io{x.data(), int_out.data()};
  const ex::ExecutorMetrics int_metrics = ex::Execute(int_executor.get(), "demo_int8", int_io);
  std::printf("InterpreterHw (int8): artifact of %zu bytes, %s\n", int_artifact.size(),
              int_metrics.AsString(ex::ExecutorMetrics::MetricsType::Performance).c_str());

  PrintRow("float32", float_out);
  PrintRow("int8", int_out);
  double worst = 0.0;
  for (std::size_t i = 0; i < out_count; ++i) {
    worst = std::max(worst, std::fabs(double{float_out[i]} - int_out[i]));
  }
  // Rounding of the input, the weights, the hidden activations and the output each moves the
  // result by a fraction of a step; a few output steps bound their sum here.
  const double bound = 4.0 * s.y;
  std::printf("largest difference %.5f, bound %.5f (4 output steps of %.5f): %s\n", worst, bound,
              s.y, worst <= bound ? "ok" : "TOO LARGE");
  const bool quantizer_ok = QuantizerRoad();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(work);
  return worst <= bound && quantizer_ok ? 0 : 1;
}
