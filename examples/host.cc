// The smallest host program: one 3x3 convolution over a 1x3x8x8 input, compiled for the float32
// Interpreter target, its buffers sized from the executor and run once. It prints the
// library's version and the first output value.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "nyra/compile.h"
#include "nyra/execute.h"
#include "nyra/ir/graph.h"
#include "nyra/version.h"

namespace ir = nyra::ir;
namespace ex = nyra::execute;

#if NYRAXO_VERSION_MAJOR != 1
#error "this host is written for the library's major version 1"
#endif

int main() try {
  // Tensors are declared in NCHW; the caller's buffers hold them in NHWC (execute.h).
  const ir::Tensor x{ir::DataType::Float32, ir::Shape({1, 3, 8, 8}, ir::layout::NCHW), "x"};
  const ir::Tensor w{ir::DataType::Float32, ir::Shape({4, 3, 3, 3}, ir::layout::OIHW), "w"};
  const ir::Tensor y{ir::DataType::Float32, ir::Shape({1, 4, 8, 8}, ir::layout::NCHW), "y"};
  ir::Graph graph;
  graph.operators.emplace_back(ir::Var{x});
  graph.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(4 * 3 * 3 * 3, 0.1f), w});
  // Dilations, padding, strides, groups, output channels, then the tensors.
  graph.operators.emplace_back(ir::Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, 4, x, w, y});
  graph.operators.emplace_back(ir::OutputNode{{y}});
  ir::Module module;
  module.functions["net"] = graph;

  const std::vector<std::uint8_t> artifact =
      nyra::compile::Compile(module, "arch: AXOM180R0003",
                             "max_tile_height: 64\nmax_tile_width: 64\ntarget: Interpreter\n");
  const auto executor = ex::CreateExecutor(artifact, ex::DeviceRunTarget::NONE);

  const ex::FunctionBuffers layout = executor->Buffers("net");
  std::vector<float> input(layout.inputs.at(0).bytes / sizeof(float), 1.0f);
  std::vector<float> output(layout.outputs.at(0).bytes / sizeof(float));
  ex::IoBuffers io{input.data(), output.data()};
  executor->Run("net", io);
  // An inner pixel sees 27 inputs of 1 times weights of 0.1.
  std::printf("%s: y[0,1,1,0] = %.2f\n", nyra::GetNyraxoVersionStr().c_str(), output[(8 + 1) * 4]);
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "host: %s\n", error.what());
  return 1;
}
