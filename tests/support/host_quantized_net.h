// Quantized host networks for the simulated roads: a float32 network from host_cnn.h is
// calibrated through the Quantizer target on seeded random samples and quantized, so that the
// Simulator and InterpreterHw targets can be compared on the same int8 module.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "quantizer/quantized_module.h"
#include "quantizer/quantizer.h"
#include "support/host_cnn.h"

namespace nyra::test {

// Uniform values in [-1, 1) from `seed`.
inline std::vector<float> UniformSamples(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  std::vector<float> result(count);
  for (float& v : result) v = values(generator);
  return result;
}

// Calibrates the one-input float32 module `name` on `samples` random images and returns the
// quantized module. Rank-4 buffers of the calibration run are NHWC; the values are random, so
// the order does not matter here. The calibration runs on one OpenMP thread: its tensors are
// small, and on a loaded machine the interpreter's parallel loops spend seconds waiting for
// their threads.
inline ir::Module QuantizeByCalibration(const ir::Module& float_module, const std::string& name,
                                        int samples = 16, unsigned seed = 1000) {
  struct OneThread {
    int previous = omp_get_max_threads();
    OneThread() { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(previous); }
  } one_thread;
  const std::string cfg = "max_tile_height: 64\nmax_tile_width: 64\ntarget: Quantizer";
  const auto quantizer =
      quantizer::CreateQuantizer(compile::Compile(float_module, "arch: AXOM180R0001", cfg));
  const ir::Graph& graph = float_module.functions.at(name);
  std::size_t in_count = 1, out_count = 0;
  for (const ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) {
      for (std::int32_t e : var->output.shape.shape) in_count *= static_cast<std::size_t>(e);
    }
  }
  const ir::Tensor& out = graph.operators.back().get<ir::OutputNode>()->outputs.at(0);
  out_count = 1;
  for (std::int32_t e : out.shape.shape) out_count *= static_cast<std::size_t>(e);
  for (int i = 0; i < samples; ++i) {
    std::vector<float> x = UniformSamples(in_count, seed + static_cast<unsigned>(i));
    std::vector<float> y(out_count);
    quantizer->RunCalibrationImage({x.data(), y.data()});
  }
  return quantizer::LoadNyraQuantizedModule(quantizer->QuantizeTransform(), name);
}

// 3x16x16 input: conv 3x3 + bias + ReLU to 16 channels, [a depthwise 3x3 + bias + ReLU], a
// residual block (conv 3x3 + bias, add, ReLU), 2x2 max pooling, a conv 3x3 + ReLU at half
// size, nearest upsampling back, [concatenation with the full-size branch], and a 1x1 conv +
// bias to eight channels. The bracketed layers are optional: some IP configurations have no
// depthwise unit.
inline ir::Module HostSimCheckCnnModule(bool depthwise, bool concat,
                                        const std::string& name = "simcnn") {
  HostFloatNet net(31);
  const ir::Tensor x = net.Input("x", {1, 3, 16, 16});
  ir::Tensor r1 = net.Conv("r1", x, 16, 3, true);
  if (depthwise) r1 = net.Depthwise("dw", r1, 3, true);
  const ir::Tensor c2 = net.Conv("c2", r1, 16, 3, false);
  const ir::Tensor r2 = net.Relu("r2", net.Add("res", c2, r1));
  const ir::Tensor r3 = net.Conv("r3", net.MaxPool("pool", r2), 16, 3, true);
  const ir::Tensor up = net.Upsample("up", r3);
  const ir::Tensor head = concat ? net.Concat("cat", {up, r2}) : net.Add("sum", up, r2);
  return net.Module(name, {net.Conv("y", head, 8, 1, false)});
}

}  // namespace nyra::test
