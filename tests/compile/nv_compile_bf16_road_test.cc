// The bf16 compile road: float32 host networks compiled for the bf16 targets on the
// second-generation preset, through the bf16 passes, emission, scheduling and lowering, and
// the Simulator artifact written through the fake translator. The integer road on the same
// preset for the Simulator target.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "artifact/artifact.h"
#include "compile/nv_compile.h"
#include "config/arch.h"
#include "support/host_cnn.h"
#include "support/host_quantized_net.h"
#include "support/host_transformer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "virtual/instruction_queries.h"
#include "virtual/lowered_instructions.h"

namespace {

namespace ins = nyra::compile::instructions;
using nyra::compile::FuncLow;
using nyra::compile::SubFuncLow;

const std::string kArch = "arch: AXOM180R0003";

std::string Config(const std::string& target, unsigned workers = 0) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\ncompiler_workers: " + std::to_string(workers) + "\nscheduler_config:\n  mode: Fast\n";
}

bool Logged(const nyra::test::LogCapture& log, const std::string& text) {
  for (const std::string& m : log.messages) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs in a fresh working directory: checkpoints and dumps land there.
class Bf16Road : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  nyra::test::TempDir dir_;
  std::filesystem::path previous_;
};

template <typename Kind>
int CountOf(const SubFuncLow& sub) {
  int count = 0;
  for (const auto& s : sub.program) count += std::holds_alternative<Kind>(s.instruction) ? 1 : 0;
  return count;
}

// Every instruction of every subgraph has a unit and every buffer it reads or writes a
// placement; unset operands need none, and none of these small networks spills. The unit map
// also keeps the merges of sub-tiles, which only place buffers and leave the program.
void ExpectEverythingPlaced(const FuncLow& f) {
  ASSERT_FALSE(f.subfunctions.empty());
  EXPECT_FALSE(f.params.empty());
  for (const SubFuncLow& sub : f.subfunctions) {
    SCOPED_TRACE("subgraph " + std::to_string(sub.index));
    EXPECT_FALSE(sub.program.empty());
    EXPECT_EQ(sub.spill_size, 0);
    EXPECT_GE(sub.units.size(), sub.program.size());
    for (const auto& s : sub.program) {
      const ins::InstrId id = ins::GetId(s.instruction);
      EXPECT_TRUE(sub.units.contains(id)) << "no unit for " << id;
      const auto placed = [&](const nyra::compile::buffer::BufferVariant& b) {
        if (nyra::compile::buffer::IsZeroBuf(b)) return;
        EXPECT_TRUE(sub.buffers.contains(b)) << "no placement for " << b << " of " << id;
      };
      ins::ForEachSource(s.instruction, placed);
      ins::ForEachDestination(s.instruction, placed);
    }
  }
}

struct Network {
  const char* name;
  std::function<nyra::ir::Module()> build;
  const char* function;
  bool matrix;
};

class Bf16Networks : public Bf16Road, public ::testing::WithParamInterface<Network> {};

// conv + bias + ReLU, a residual block, max pooling, upsampling and concatenation in NCHW; a
// transformer block (B 1, N 16, E 64, two heads, LayerNorm, causal attention, GELU) in NHW.
const Network kNetworks[] = {
    {"cnn", [] { return nyra::test::HostResidualCnnModule(); }, "rescnn", false},
    {"transformer", [] { return nyra::test::HostTransformerBlockModule(); }, "block", true},
    {"prenorm", [] { return nyra::test::HostPreNormTransformerBlockModule(); }, "block", true},
};

TEST_P(Bf16Networks, CompileToLowTakesTheBf16RoadForSimulatorBf16) {
  ASSERT_TRUE(nyra::Arch::FromString(kArch)->has_axo2);
  const Network& net = GetParam();
  nyra::test::LogCapture log;
  const std::map<std::string, FuncLow> low =
      nyra::compile::CompileToLow(net.build(), kArch, Config("SimulatorBf16"));
  EXPECT_TRUE(Logged(log, "Finished passes for IP BF16"));
  EXPECT_TRUE(Logged(log, "Scheduling stage finished."));
  ASSERT_EQ(low.size(), 1u);
  const FuncLow& f = low.at(net.function);
  ExpectEverythingPlaced(f);

  // The programs are made of the bf16 and matrix instructions, never of the integer ones.
  int matrix = 0, conv_bf16 = 0, integer = 0;
  for (const SubFuncLow& sub : f.subfunctions) {
    matrix += CountOf<ins::MatMul>(sub) + CountOf<ins::MatMulRunPipelineBf16>(sub) +
              CountOf<ins::Bf16MatReduceMax>(sub);
    conv_bf16 += CountOf<ins::RunPipelineBf16>(sub) + CountOf<ins::RunMaxPoolBf16>(sub);
    integer += CountOf<ins::RunPipeline>(sub) + CountOf<ins::RunMaxPool>(sub) +
               CountOf<ins::RequantizeSetup>(sub);
  }
  EXPECT_EQ(integer, 0);
  if (net.matrix) {
    EXPECT_GT(matrix, 0);
    EXPECT_EQ(conv_bf16, 0);
    // The row maximum of the softmax, one per head pair of the single tile.
    EXPECT_GT(CountOf<ins::Bf16MatReduceMax>(f.subfunctions[0]), 0);
  } else {
    EXPECT_GT(conv_bf16, 0);
    EXPECT_GT(CountOf<ins::Convolution>(f.subfunctions[0]), 0);
    EXPECT_EQ(matrix, 0);
  }
}

// Compile writes the Simulator artifact (led by Simulator, 2) of the same records that
// CompileToLow gives, and it reads back with one record per instruction. The fake translator
// on LD_LIBRARY_PATH stands in for the plug-in.
TEST_P(Bf16Networks, CompileWritesTheSimulatorArtifactAndItReadsBack) {
  const Network& net = GetParam();
  const std::string cfg = Config("SimulatorBf16", 1);
  const std::vector<std::uint8_t> artifact = nyra::compile::Compile(net.build(), kArch, cfg);
  ASSERT_FALSE(artifact.empty());
  EXPECT_EQ(artifact[0], 2);
  const std::map<std::string, FuncLow> low = nyra::compile::CompileToLow(net.build(), kArch, cfg);
  EXPECT_EQ(nyra::compile::CompileToBytestream(low, kArch, cfg), artifact);

  const nyra::execute::SimModule module = nyra::compile::ForSim(artifact);
  EXPECT_EQ(module.arch, kArch);
  EXPECT_EQ(module.sim_freq_mhz, 800);
  const nyra::sim::Function& f = module.functions.at(net.function);
  const FuncLow& compiled = low.at(net.function);
  EXPECT_EQ(f.params, compiled.params);
  ASSERT_EQ(f.subfunctions.size(), compiled.subfunctions.size());
  for (std::size_t i = 0; i < f.subfunctions.size(); ++i) {
    std::size_t records = 0;
    for (const auto& [unit, list] : f.subfunctions[i].instructions) {
      records += list.size();
      // The fake translator under the second-generation file name (its version 1) encoded them.
      for (const auto& record : list) {
        ASSERT_EQ(record.size(), 6u);
        EXPECT_EQ(record.front(), 0x5E);
        EXPECT_EQ(record.back(), 1);
      }
    }
    // One record per entry of the unit map (merges of sub-tiles included).
    EXPECT_EQ(records, compiled.subfunctions[i].units.size()) << i;
    EXPECT_GE(records, compiled.subfunctions[i].program.size()) << i;
    EXPECT_EQ(f.subfunctions[i].inputs.size(), compiled.subfunctions[i].io.inputs.size()) << i;
    EXPECT_EQ(f.subfunctions[i].outputs.size(), compiled.subfunctions[i].io.outputs.size()) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, Bf16Networks, ::testing::ValuesIn(kNetworks),
                         [](const auto& info) { return std::string(info.param.name); });

// The road follows the target alone: the other two bf16 targets go down the bf16 road in
// CompileToLow too, and the Simulator target takes the integer road on the same
// second-generation preset.
TEST_F(Bf16Road, TheRoadIsChosenByTheTargetAlone) {
  for (const char* target : {"InterpreterHwBf16", "InterpreterBf16"}) {
    nyra::test::LogCapture log;
    const std::map<std::string, FuncLow> low =
        nyra::compile::CompileToLow(nyra::test::HostTwoLayerModule(), kArch, Config(target));
    EXPECT_TRUE(Logged(log, "Finished passes for IP BF16")) << target;
    EXPECT_FALSE(low.at("twolayer").subfunctions.empty()) << target;
  }

  nyra::test::LogCapture log;
  const std::map<std::string, FuncLow> low =
      nyra::compile::CompileToLow(nyra::test::HostQuantizedModule(), kArch, Config("Simulator"));
  EXPECT_FALSE(Logged(log, "Finished passes for IP BF16"));
  const FuncLow& f = low.at("qnet");
  ExpectEverythingPlaced(f);
  int bf16 = 0, integer = 0;
  for (const SubFuncLow& sub : f.subfunctions) {
    bf16 += CountOf<ins::RunPipelineBf16>(sub) + CountOf<ins::BiasAddSetupBf16>(sub) +
            CountOf<ins::MatMul>(sub);
    integer += CountOf<ins::RunPipeline>(sub);
  }
  EXPECT_EQ(bf16, 0);
  EXPECT_GT(integer, 0);
}

// A mean of one channel over a plane of a prime side past the tile limits cannot be staged;
// the road refuses its window before the padding would spread its weights over the units'
// channels (9 GB for a 764 x 764 plane).
TEST_F(Bf16Road, AWindowNoTileHoldsIsRefusedBeforeThePadding) {
  nyra::ir::Module mod;
  nyra::ir::Graph& g = mod.functions["pool"];
  const nyra::ir::Tensor in{nyra::ir::DataType::Float32,
                            nyra::ir::Shape({1, 1, 67, 67}, nyra::ir::layout::NCHW), "in"};
  const nyra::ir::Tensor out{nyra::ir::DataType::Float32,
                             nyra::ir::Shape({1, 1, 1, 1}, nyra::ir::layout::NCHW), "mean"};
  g.operators.emplace_back(nyra::ir::Var{in});
  g.operators.emplace_back(nyra::ir::AvgPooling2d{in, out});
  g.operators.emplace_back(nyra::ir::OutputNode{{out}});
  const int verbosity = FLAGS_v;
  FLAGS_v = 1;
  nyra::test::LogCapture log;
  try {
    nyra::compile::CompileToLow(mod, kArch, Config("SimulatorBf16"));
    ADD_FAILURE() << "the mean over a 67 x 67 plane was compiled";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("reads an input window of 67 x 67"), std::string::npos)
        << e.what();
  }
  FLAGS_v = verbosity;
  EXPECT_TRUE(Logged(log, "[BF16] TransformToConv took"));
  EXPECT_FALSE(Logged(log, "[BF16] BlockLayoutPadding took"));
}

}  // namespace
