// A global pool of a plane taller than max_tile_height reads, for its one output pixel, a window
// that no tile holds. A one-channel pool is an ungrouped convolution over the graph input, whose
// weights the small-channel plan lays out with kernel rows merged: it is not read a kernel row
// at a time, and the Simulator refuses it as it refuses the depthwise pool of two channels,
// instead of writing an artifact that loads weights past its own parameters. Where the Simulator
// compiles such a pool, it computes what InterpreterHw computes, bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/host_quantized_net.h"

namespace nyra {
namespace {

// A calibrated global pool of an image of `c` channels over h x w.
ir::Module GlobalPool(std::int32_t c, std::int32_t h, std::int32_t w) {
  ir::Graph g;
  const ir::Tensor x = test::HostTensor("x", {1, c, h, w});
  const ir::Tensor p = test::HostTensor("p", {1, c, 1, 1});
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::AvgPooling2d{x, p});
  g.operators.emplace_back(ir::OutputNode{{p}});
  ir::Module mod;
  mod.functions["gpool"] = g;
  return test::QuantizeByCalibration(mod, "gpool");
}

// The pool's output of `artifact` run on `input`.
std::vector<float> RunPool(const std::vector<std::uint8_t>& artifact, std::vector<float> input,
                           std::int32_t c) {
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  std::vector<float> out(static_cast<std::size_t>(c), NAN);
  execute::IoBuffers io{input.data(), out.data()};
  execute::Execute(executor.get(), "gpool", io);
  return out;
}

TEST(GlobalPoolRoads, SimulatorRefusesOrComputesAPoolTallerThanTheTileHeight) {
  const std::string config =
      "max_tile_height: 16\nmax_tile_width: 256\ncompiler_workers: 1\nscheduler_config:\n"
      "  mode: Fast\ntarget: ";
  const std::string kNoTile = "Cannot satisfy tile constraints: subgraph ";
  const std::string kLimits =
      " has no tile size within the tile height, width and area limits (max_tile_height 16, "
      "max_tile_width 256 of the compiler configuration)";
  const struct {
    std::int32_t h, w, c;
    bool fits;  // the plane's window fits a tile of 16 rows
  } cases[] = {
      {16, 1, 1, true},  {16, 2, 1, true},  {16, 1, 2, true},  {16, 2, 2, true},
      {17, 1, 1, false}, {17, 2, 1, false}, {17, 1, 2, false}, {17, 2, 2, false},
      {31, 1, 1, false}, {31, 2, 1, false}, {31, 1, 2, false}, {31, 2, 2, false},
  };
  for (const auto& c : cases) {
    const ir::Module mod = GlobalPool(c.c, c.h, c.w);
    const std::vector<float> input = test::UniformSamples(
        static_cast<std::size_t>(c.c) * static_cast<std::size_t>(c.h * c.w), 7);
    for (const char* preset : {"AXOM180R0002", "AXOM180R0003", "AXOK145T0001", "AXOK185R0003"}) {
      SCOPED_TRACE(std::string(preset) + ": " + std::to_string(c.c) + " x " + std::to_string(c.h) +
                   " x " + std::to_string(c.w));
      const std::string arch = std::string("arch: ") + preset;
      const std::vector<float> hw =
          RunPool(compile::Compile(mod, arch, config + "InterpreterHw"), input, c.c);
      std::vector<std::uint8_t> sim;
      try {
        sim = compile::Compile(mod, arch, config + "Simulator");
      } catch (const std::invalid_argument& error) {
        EXPECT_FALSE(c.fits) << error.what();
        EXPECT_THAT(error.what(), ::testing::StartsWith(kNoTile));
        EXPECT_THAT(error.what(), ::testing::EndsWith(kLimits));
        continue;
      }
      std::vector<float> got;
      EXPECT_NO_THROW(got = RunPool(sim, input, c.c));
      EXPECT_EQ(got, hw);
    }
  }
}

}  // namespace
}  // namespace nyra
