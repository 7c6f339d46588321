// The compile road: internal pipeline, per-subgraph tasks and the entry points.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "compile/nv_compile.h"
#include "support/graph_builder.h"
#include "support/host_cnn.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"
#include "support/host_transformer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "virtual/identity.h"

namespace {

using nyra::compile::ExecutionTarget;
using nyra::compile::FuncLow;
using nyra::compile::Identity;

const std::string kArch = "arch: AXOM180R0001";
const std::string kTiles = "max_tile_height: 64\nmax_tile_width: 64\n";

std::string Config(const std::string& target, const std::string& scheduler = "") {
  return kTiles + "target: " + target + "\nscheduler_config:\n  mode: Fast\n" + scheduler;
}

bool Logged(const nyra::test::LogCapture& log, const std::string& text) {
  for (const std::string& m : log.messages) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs in a fresh working directory: checkpoints and dumps land there.
class CompileRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  nyra::test::TempDir dir_;
  std::filesystem::path previous_;
};

// x (uint8 1x3x8x8) handed straight to the output.
nyra::ir::Module PassThroughModule() {
  nyra::ir::Graph g;
  const nyra::ir::Tensor x =
      nyra::test::HostTensor("x", {1, 3, 8, 8}, nyra::ir::layout::NCHW, nyra::ir::DataType::UInt8);
  g.operators.emplace_back(nyra::ir::Var{x});
  g.operators.emplace_back(nyra::ir::OutputNode{{x}});
  g.quantization_params["x"] = {{0.02f, 128}};
  nyra::ir::Module mod;
  mod.functions["pass"] = g;
  return mod;
}

TEST_F(CompileRoad, APassThroughGraphCompilesToNoSubgraphAndTheEmptyArtifact) {
  nyra::test::LogCapture log;
  const std::map<std::string, FuncLow> low =
      nyra::compile::CompileToLow(PassThroughModule(), kArch, Config("Empty"));
  EXPECT_TRUE(Logged(log,
                     "Graph 'pass' compiled successfully. Generated 0 subgraph(s) and 0 "
                     "instructions."));
  const FuncLow& f = low.at("pass");
  EXPECT_TRUE(f.subfunctions.empty());
  ASSERT_EQ(f.identities.size(), 1u);
  const Identity identity = f.identities[0];
  EXPECT_EQ(identity.input_idx, 0);
  EXPECT_EQ(identity.output_idx, 1);

  for (const char* target : {"Empty", "IP", "Simulator", "VerilatorSimulator"}) {
    const std::vector<std::uint8_t> artifact =
        nyra::compile::Compile(PassThroughModule(), kArch, Config(target));
    std::vector<std::uint8_t> expected = {0x04, 0xB9, 0x03, 0x00, 0x01};
    const std::string size = nyra::test::Bytes(identity.size);
    expected.insert(expected.end(), size.begin(), size.end());
    EXPECT_EQ(artifact, expected) << target;
    EXPECT_EQ(nyra::compile::ForEmpty(artifact), identity) << target;
  }
}

TEST_F(CompileRoad, TheSmallCnnCompilesToOneSynchronisedSubgraph) {
  nyra::test::LogCapture log;
  const std::map<std::string, FuncLow> low =
      nyra::compile::CompileToLow(nyra::test::HostQuantizedModule(), kArch, Config("Empty"));
  EXPECT_TRUE(Logged(log,
                     "Scheduling starts, which involves multiple optimization iterations "
                     "and may take a long time. You can early exit the optimization "
                     "process by pressing Ctrl+C."));
  EXPECT_TRUE(Logged(log, "Scheduling stage finished."));
  ASSERT_EQ(low.size(), 1u);
  const FuncLow& f = low.at("qnet");
  EXPECT_FALSE(f.params.empty());
  ASSERT_EQ(f.subfunctions.size(), 1u);
  const nyra::compile::SubFuncLow& sub = f.subfunctions[0];
  EXPECT_EQ(sub.index, 0);
  EXPECT_FALSE(sub.program.empty());
  EXPECT_FALSE(sub.units.empty());
  EXPECT_FALSE(sub.buffers.empty());
  EXPECT_EQ(sub.io.inputs.size(), 1u);
  EXPECT_EQ(sub.io.outputs.size(), 1u);
  // Nothing was spilled.
  EXPECT_EQ(sub.spill_size, 0);
}

TEST_F(CompileRoad, DebugSubgraphIndexKeepsOnlyThatSubgraph) {
  for (const auto& [idx, count] : std::vector<std::pair<int, std::size_t>>{{0, 1}, {3, 0}}) {
    const std::map<std::string, FuncLow> low = nyra::compile::CompileToLow(
        nyra::test::HostQuantizedModule(), kArch,
        Config("Empty", "  debug_sub_idx: " + std::to_string(idx) + "\n"));
    const FuncLow& f = low.at("qnet");
    ASSERT_EQ(f.subfunctions.size(), count) << idx;
    for (const auto& sub : f.subfunctions) EXPECT_EQ(sub.index, idx);
    // Parameters are packed whether or not a subgraph was compiled.
    EXPECT_FALSE(f.params.empty());
  }
}

// A failing task: its message reaches the caller, and no SIGINT handler stays behind.
TEST_F(CompileRoad, AFailingTaskThrowsItsMessageAndRestoresSigint) {
  // The scheduler of subgraph 0 loads a checkpoint that holds no solution.
  {
    std::ofstream file("qnet_sub_0.solution.initial", std::ios::binary);
    file << "not a solution";
  }
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  try {
    nyra::compile::CompileToLow(nyra::test::HostQuantizedModule(), kArch,
                                Config("Empty", "  load_solution: initial\n"));
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("qnet_sub_0.solution.initial"), std::string::npos)
        << e.what();
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // A later compile is not refused by a guard left behind.
  EXPECT_NO_THROW(
      nyra::compile::CompileToLow(nyra::test::HostQuantizedModule(), kArch, Config("Empty")));
}

// The input x is also the second output: the subgraph computes y, an identity copies x.
nyra::ir::Module InputAlsoOutputModule() {
  nyra::ir::Module mod = nyra::test::HostQuantizedModule();
  nyra::ir::Graph& g = mod.functions.at("qnet");
  const nyra::ir::Tensor x = g.operators.front().get<nyra::ir::Var>()->output;
  g.operators.back().get<nyra::ir::OutputNode>()->outputs.push_back(x);
  return mod;
}

TEST_F(CompileRoad, AGraphInputThatIsAlsoAnOutputCarriesItsIdentity) {
  const std::map<std::string, FuncLow> low =
      nyra::compile::CompileToLow(InputAlsoOutputModule(), kArch, Config("Empty"));
  const FuncLow& f = low.at("qnet");
  ASSERT_EQ(f.subfunctions.size(), 1u);
  ASSERT_EQ(f.identities.size(), 1u);
  EXPECT_EQ(f.identities[0].input_idx, 0);
  EXPECT_EQ(f.identities[0].output_idx, 2);
  EXPECT_GT(f.identities[0].size, 0);
}

// The three writers of a compiled network, encoded by the fake translator (its IP image starts
// 0xE1, sub-function number; its records 0x5E; its last byte is the plug-in's version).
TEST_F(CompileRoad, CompiledArtifactsReadBackThroughTheReaders) {
  const nyra::ir::Module mod = nyra::test::HostQuantizedModule();
  const std::string kGeneric = "arch: AXOK145T0001";
  const std::map<std::string, FuncLow> low =
      nyra::compile::CompileToLow(mod, kGeneric, Config("IP"));
  ASSERT_EQ(low.at("qnet").subfunctions.size(), 1u);

  const std::vector<std::uint8_t> ip = nyra::compile::Compile(mod, kGeneric, Config("IP"));
  EXPECT_EQ(ip[0], 3);
  const nyra::execute::IpModule read = nyra::compile::ForIP(ip);
  EXPECT_EQ(read.arch, kGeneric);
  const nyra::axo::Function& f = read.functions.at("qnet");
  EXPECT_EQ(f.params, low.at("qnet").params);
  ASSERT_EQ(f.subfunctions.size(), 1u);
  const std::vector<std::uint8_t>& image = f.subfunctions[0].code;
  ASSERT_GE(image.size(), 2u);
  EXPECT_EQ(image[0], 0xE1);
  EXPECT_EQ(image[1], 0);
  EXPECT_EQ(image.back(), 2);  // the generic translator
  EXPECT_EQ(f.subfunctions[0].inputs.size(), 1u);
  EXPECT_EQ(f.subfunctions[0].outputs.size(), 1u);
  // The external input and output have their quantisation.
  EXPECT_EQ(read.qtz_map.size(), 2u);

  const std::vector<std::uint8_t> verilator =
      nyra::compile::Compile(mod, kGeneric, Config("Simulator:K115"));
  EXPECT_EQ(verilator[0], 5);
  EXPECT_EQ(nyra::compile::ReadVerilatorSettings(verilator).verilator_sim_arch,
            nyra::compile::VerilatorSimulationArch::K115);
  EXPECT_EQ(nyra::compile::ForIP(verilator).functions.at("qnet").subfunctions.size(), 1u);

  // An Empty-target compile that produced code is written as an IP artifact led by Empty.
  EXPECT_EQ(nyra::compile::Compile(mod, kGeneric, Config("Empty"))[0], 4);

  for (const char* target : {"Simulator", "SimulatorBf16"}) {
    const std::vector<std::uint8_t> sim =
        nyra::compile::CompileToBytestream(low, kGeneric, Config(target));
    EXPECT_EQ(sim[0], 2) << target;
    const nyra::execute::SimModule simulated = nyra::compile::ForSim(sim);
    const auto& sub = simulated.functions.at("qnet").subfunctions.at(0);
    ASSERT_FALSE(sub.instructions.empty()) << target;
    for (const auto& [unit, records] : sub.instructions) {
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.front().front(), 0x5E);
    }
  }
}

// A calibrated network of every layer kind compiles on the generic and the second-generation
// presets.
TEST_F(CompileRoad, ACalibratedCnnCompilesOnTheGenericAndSecondGenerationPresets) {
  const nyra::ir::Module mod = nyra::test::QuantizeByCalibration(
      nyra::test::HostSimCheckCnnModule(/*depthwise=*/true, /*concat=*/true), "simcnn", 4);
  for (const char* arch : {"arch: AXOK145T0001", "arch: AXOM180R0003"}) {
    const std::map<std::string, FuncLow> low =
        nyra::compile::CompileToLow(mod, arch, Config("Empty"));
    const FuncLow& f = low.at("simcnn");
    EXPECT_FALSE(f.subfunctions.empty()) << arch;
    for (const auto& sub : f.subfunctions) {
      EXPECT_FALSE(sub.program.empty()) << arch;
    }
  }
}

// The activation unit keeps requantisation zero points as signed bytes: an output zero point
// of 128 is refused with its value instead of becoming a program that computes other codes.
TEST_F(CompileRoad, AZeroPointTheActivationUnitCannotHoldIsRefused) {
  nyra::ir::Module mod = nyra::test::HostQuantizedModule();
  nyra::ir::Graph& g = mod.functions.at("qnet");
  const std::string id =
      g.operators[g.operators.size() - 2].get<nyra::ir::Requantize>()->output_zero_point.id;
  for (nyra::ir::NodeVariant& node : g.operators) {
    if (auto* c = node.get<nyra::ir::Int32VecConstant>(); c && c->output.id == id) {
      c->values = {128};
    }
  }
  g.quantization_params["y"] = {{0.05f, 128}};
  try {
    nyra::compile::CompileToLow(mod, kArch, Config("Empty"));
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("output zero point 128"), std::string::npos) << e.what();
  }
}

TEST(CompileToLow, RefusesTheInterpreterTargetsAndModulesOfTwoFunctions) {
  for (const char* target : {"Interpreter", "InterpreterHw"}) {
    EXPECT_THROW(
        nyra::compile::CompileToLow(nyra::test::HostQuantizedModule(), kArch, Config(target)),
        std::invalid_argument)
        << target;
  }
  EXPECT_THROW(nyra::compile::CompileToLow(nyra::test::HostQuantizedModule(), kArch, "text"),
               std::runtime_error);
  try {
    nyra::compile::CompileToLow(nyra::test::HostQuantizedModule(), "arch: nothing",
                                Config("Empty"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(),
              "Wrong arch config 'arch: nothing': 'nothing' is not a preset; the "
              "presets are " +
                  nyra::ArchPresetNames());
  }
  nyra::ir::Module two = nyra::test::HostQuantizedModule("a");
  two.functions["b"] = two.functions.at("a");
  try {
    nyra::compile::CompileToLow(two, kArch, Config("Empty"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "The module has 2 functions ('a', 'b'), and a module holds one: Received "
                 "multiple functions per mod.");
  }
  EXPECT_THROW(nyra::compile::CompileToBytestream({}, kArch, Config("Empty")),
               std::invalid_argument);
}

// For every target of the compile road, Compile writes what CompileToBytestream writes of the
// records that CompileToLow gives of the same module: the two entry points open alike.
TEST_F(CompileRoad, CompileIsCompileToLowThenCompileToBytestream) {
  const nyra::ir::Module mod = nyra::test::HostQuantizedModule();
  const std::string kGeneric = "arch: AXOK145T0001";
  for (const char* target : {"Empty", "IP", "Simulator", "Simulator:K115"}) {
    SCOPED_TRACE(target);
    const std::string cfg = Config(target);
    const std::map<std::string, FuncLow> low = nyra::compile::CompileToLow(mod, kGeneric, cfg);
    EXPECT_EQ(nyra::compile::Compile(mod, kGeneric, cfg),
              nyra::compile::CompileToBytestream(low, kGeneric, cfg));
  }
}

// A Simulator compile encodes each sub-function as its task ends, and writes the same bytes as
// the writer of the whole records: a network of several subgraphs on every preset, with tasks
// that finish out of order on several workers, the bf16 road, and wide-kernel mode.
TEST_F(CompileRoad, StreamedSimulatorArtifactEqualsTheWholeRecordsArtifact) {
  const nyra::ir::Module int8 = nyra::test::HostInt8ResNet18(32, 32);
  const nyra::ir::Module block = nyra::test::HostTransformerBlockModule();
  const struct {
    const char* arch;
    const nyra::ir::Module* mod;
    const char* target;
    const char* extra;
  } cases[] = {
      {"arch: AXOM180R0002", &int8, "Simulator", "compiler_workers: 1\n"},
      {"arch: AXOM180R0003", &int8, "Simulator", "compiler_workers: 3\n"},
      {"arch: AXOK145T0001", &int8, "Simulator", "compiler_workers: 3\n"},
      {"arch: AXOK185R0003", &int8, "Simulator", "compiler_workers: 1\n"},
      {"arch: AXOM180R0003", &block, "SimulatorBf16", "compiler_workers: 2\n"},
      // Split kernels: their weight loads are moved once every task has ended.
      {"arch: AXOM180R0002", &int8, "Simulator", "  wide_kernel_mode: true\ncompiler_workers: 2\n"},
      {"arch: AXOM180R0003", &int8, "Simulator", "  wide_kernel_mode: true\ncompiler_workers: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.target + " " + c.extra);
    const std::string cfg = Config(c.target, c.extra);
    std::map<std::string, FuncLow> low;
    ASSERT_NO_THROW(low = nyra::compile::CompileToLow(*c.mod, c.arch, cfg));
    ASSERT_GT(low.begin()->second.subfunctions.size(), c.mod == &int8 ? 1u : 0u);
    const std::vector<std::uint8_t> whole = nyra::compile::CompileToBytestream(low, c.arch, cfg);
    EXPECT_EQ(nyra::compile::Compile(*c.mod, c.arch, cfg), whole);
  }
}

// Each entry point refuses a bad input in its own words and in its own order: Compile checks
// the module before it reads the architecture, CompileToLow reads the architecture first.
TEST(EntryPoints, RefuseABadInputInTheirOwnWords) {
  nyra::ir::Module two = nyra::test::HostQuantizedModule("a");
  two.functions["b"] = two.functions.at("a");
  const std::string two_functions =
      "The module has 2 functions ('a', 'b'), and a module holds one: ";
  const struct {
    const char* name;
    nyra::ir::Module mod;
    std::string arch;
    std::string compile;
    std::string compile_to_low;
  } cases[] = {
      {"AnArchitectureThatIsNoMap", nyra::test::HostQuantizedModule(), "[not, a, map]",
       "ERROR while parsing arch string: Wrong arch config '[not, a, map]'",
       "Wrong arch config '[not, a, map]'"},
      {"TwoFunctions", two, kArch,
       two_functions + "Received more than 1 IR functions in the module",
       two_functions + "Received multiple functions per mod."},
      {"TwoFunctionsAndAnArchitectureThatIsNoMap", two, "[not, a, map]",
       two_functions + "Received more than 1 IR functions in the module",
       "Wrong arch config '[not, a, map]'"},
  };
  const auto refusal = [](const std::function<void()>& compile) {
    try {
      compile();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("compiled");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg = Config("Empty");
    EXPECT_EQ(refusal([&] { nyra::compile::Compile(c.mod, c.arch, cfg); }), c.compile);
    EXPECT_EQ(refusal([&] { nyra::compile::CompileToLow(c.mod, c.arch, cfg); }), c.compile_to_low);
  }
}

}  // namespace
