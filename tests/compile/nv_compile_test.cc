// Compile-road checks: bf16 targets and validation of the configuration against the
// architecture.
#include "compile/nv_compile.h"
#include "compile/compile_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "artifact/artifact.h"
#include "compile/compile_steps.h"
#include "execute/nv_execute.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "support/float_graph_builder.h"
#include "support/graph_builder.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"
#include "virtual/pass_duplicate_nodes.h"
#include "virtual/pass_transform_ir.h"

namespace {

using nyra::compile::CCfg;
using nyra::compile::ExecutionTarget;

// Starts from a parsed preset and overrides only the bank size, so a validation case can put its
// tile area above, at or below the bank without needing a preset for each size.
nyra::Arch ArchWithBank(int acc_mem_bank_size) {
  std::optional<nyra::Arch> arch = nyra::Arch::FromString("arch: \"AXOM180R0003\"");
  EXPECT_TRUE(arch.has_value());
  arch->acc_mem_bank_size = acc_mem_bank_size;
  return *arch;
}

// The tile limits every configuration must give, followed by `text`.
CCfg Cfg(const std::string& text) {
  // The fixed prefix ends in a newline, so the caller's text starts on a line of its own and needs
  // no leading break.
  std::optional<CCfg> cfg = CCfg::FromString("max_tile_height: 64\nmax_tile_width: 64\n" + text);
  EXPECT_TRUE(cfg.has_value()) << text;
  // A failed parse is already recorded by the EXPECT above; falling back to a default
  // configuration lets the test go on and report it instead of dereferencing an empty optional.
  return cfg.value_or(CCfg());
}

// Turns the outcome of Validate into one string: the message when it throws std::invalid_argument,
// the empty string when it returns. An exception of another type is not caught here and fails the
// test that called this.
std::string ErrorOf(const nyra::Arch& arch, const CCfg& cfg) {
  try {
    nyra::compile::Validate(arch, cfg);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(IsBf16Target, HoldsForTheThreeBf16TargetsOnly) {
  // Walks the raw enum numbers 0 to 9 and expects true for 7, 8 and 9 only. The cast ties the test
  // to the numbering, so inserting a target before the bf16 ones breaks it. The artifact tests
  // below meet the same numbers as first byte: 0x07 for InterpreterHwBf16 and 0x08 for
  // InterpreterBf16.
  for (int value = 0; value < 10; ++value) {
    EXPECT_EQ(nyra::compile::IsBf16Target(static_cast<ExecutionTarget>(value)), value >= 7)
        << value;
  }
}

// One row of the validation table. The name becomes the suffix of the generated test, so it must
// be unique and made of characters GoogleTest accepts in a test name. The cfg text is appended to
// the tile limits by Cfg, and bank goes to ArchWithBank.
struct ValidateCase {
  const char* name;
  const char* cfg;
  int bank;
  const char* error;  // "" when valid
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// Compares the complete message, not a part of it, so rewording an error in Validate means
// changing the row as well. A row with an empty error demands that nothing is thrown.
TEST_P(ValidateTest, RefusesBadConfigurationWithItsMessage) {
  const ValidateCase& c = GetParam();
  EXPECT_EQ(ErrorOf(ArchWithBank(c.bank), Cfg(c.cfg)), c.error);
}

// The area rows circle the limit of 2048: 64x64 = 4096 is refused, 32x64 = 2048 is still accepted,
// and 16x16 = 256 passes, where only the absence of an exception is checked, not a warning.
// 65536x65536 = 2^32 would be 0 in 32-bit arithmetic and slip under the limit, so its message must
// show 4294967296. 640x640 = 409600 passes because use_small_acc_mem is not set. The factor rows
// refuse 0 and -3 on the default target, and 2 but not 1 with VerilatorSimulator.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(
        ValidateCase{"AreaAboveBank",
                     "use_small_acc_mem: true\nmax_acc_tile_height: 64\nmax_acc_tile_width: 64\n",
                     2048,
                     "Config options max_acc_tile_height and max_acc_tile_width give "
                     "accumulator tiles of 4096 entries, more than the architecture's "
                     "acc_mem_bank_size 2048: Acc tile area exceeds acc bank size: 64x64 vs 2048"},
        ValidateCase{"AreaEqualToBank",
                     "use_small_acc_mem: true\nmax_acc_tile_height: 32\nmax_acc_tile_width: 64\n",
                     2048, ""},
        ValidateCase{"AreaBelowBankOnlyWarns",
                     "use_small_acc_mem: true\nmax_acc_tile_height: 16\nmax_acc_tile_width: 16\n",
                     2048, ""},
        // The product of the two limits must not wrap around.
        ValidateCase{"HugeAreaDoesNotWrap",
                     "use_small_acc_mem: true\nmax_acc_tile_height: 65536\n"
                     "max_acc_tile_width: 65536\n",
                     2048,
                     "Config options max_acc_tile_height and max_acc_tile_width give "
                     "accumulator tiles of 4294967296 entries, more than the architecture's "
                     "acc_mem_bank_size 2048: Acc tile area exceeds acc bank size: 65536x65536 vs "
                     "2048"},
        ValidateCase{"SmallAccMemOffChecksNoArea",
                     "max_acc_tile_height: 640\nmax_acc_tile_width: 640\n", 2048, ""},
        ValidateCase{"BatchCuttingWithVerilator",
                     "target: VerilatorSimulator\nbatch_cutting_factor: 2\n", 2048,
                     "batch_cutting_factor feature is not supported for VerilatorSimulator"},
        ValidateCase{"NoBatchCuttingWithVerilator",
                     "target: VerilatorSimulator\nbatch_cutting_factor: 1\n", 2048, ""},
        ValidateCase{"BatchCuttingWithIp", "target: IP\nbatch_cutting_factor: 4\n", 2048, ""},
        ValidateCase{"ZeroBatchFactor", "batch_cutting_factor: 0\n", 2048,
                     "Invalid value for batch_factor. Expected >0."},
        ValidateCase{"NegativeBatchFactor", "batch_cutting_factor: -3\n", 2048,
                     "Invalid value for batch_factor. Expected >0."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Picks the extents by the number of layout letters, so shape and layout agree in rank: four
// letters give {1, 3, 4, 4}, and any other layout gets the three extents {1, 4, 4}.
nyra::ir::Tensor TensorIn(const nyra::ir::Layout& layout, const std::string& id) {
  nyra::ir::Tensor t;
  t.shape = layout.letters.size() == 4 ? nyra::ir::Shape({1, 3, 4, 4}, layout)
                                       : nyra::ir::Shape({1, 4, 4}, layout);
  t.id = id;
  return t;
}

// The smallest graph with both ends: the output node reads the id "x" that the input defines, with
// no operator between them. Each end carries its own layout, which lets a case put a channel axis
// on one end alone.
nyra::ir::InternalGraph Graph(const nyra::ir::Layout& in, const nyra::ir::Layout& out) {
  nyra::ir::InternalGraph graph;
  graph.operators.emplace_back(nyra::ir::Var{TensorIn(in, "x")});
  graph.operators.emplace_back(nyra::ir::OutputNode{{TensorIn(out, "x")}});
  return graph;
}

// The two mixed cases show that a channel axis on a single end is enough. A graph without
// operators has no such axis anywhere and therefore counts as non-convolutional.
TEST(IsNonConvGraph, ChannelAxisOnAnInputOrOutputMakesItConvolutional) {
  EXPECT_FALSE(
      nyra::compile::IsNonConvGraph(Graph(nyra::ir::layout::NCHW, nyra::ir::layout::NCHW)));
  EXPECT_FALSE(nyra::compile::IsNonConvGraph(Graph(nyra::ir::layout::NHW, nyra::ir::layout::NCHW)));
  EXPECT_FALSE(nyra::compile::IsNonConvGraph(Graph(nyra::ir::layout::NCHW, nyra::ir::layout::NHW)));
  EXPECT_TRUE(nyra::compile::IsNonConvGraph(Graph(nyra::ir::layout::NHW, nyra::ir::layout::NHW)));
  EXPECT_TRUE(nyra::compile::IsNonConvGraph(nyra::ir::InternalGraph()));
}

TEST(GetQuantizationInfo, CopiesTheOneFunctionsMap) {
  nyra::ir::Module mod;
  mod.functions["net"].quantization_params["x"] = {nyra::ir::QuantizationParameter{0.5f, 3}};
  const auto info = nyra::compile::GetQuantizationInfo(mod);
  ASSERT_EQ(info.count("x"), 1u);
  EXPECT_EQ(info.at("x")[0].zero_point, 3);
  // Indexing the map with a new key creates an empty function, so the module now holds two and the
  // call must refuse it. The next line checks the other side, a module with no function. Exactly
  // one is the precondition.
  mod.functions["other"];
  EXPECT_THROW(nyra::compile::GetQuantizationInfo(mod), std::invalid_argument);
  EXPECT_THROW(nyra::compile::GetQuantizationInfo(nyra::ir::Module()), std::invalid_argument);
}

// Runs in a fresh working directory, where the interpreter road writes its Graphviz file.
class CompileTest : public ::testing::Test {
 protected:
  // The old directory is saved before the switch, since it cannot be asked for afterwards. The
  // working directory belongs to the whole process, so tests of this fixture must not run side by
  // side in threads.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the fixture's members are destroyed, so the process has already left the temporary
  // folder when dir_ goes away.
  void TearDown() override { std::filesystem::current_path(previous_); }

  nyra::test::TempDir dir_;
  std::filesystem::path previous_;
};

// The same limits that Cfg puts in front, kept as text because Compile takes the configuration as
// a string. The closing newline lets each test append "target: ..." directly.
const std::string kTiles = "max_tile_height: 64\nmax_tile_width: 64\n";

// Compiles the host CNN and returns the message of the expected exception type, or the empty
// string when the compile succeeds. Only Error is caught, so a failure of another type escapes and
// fails the test: type and message are checked together.
template <typename Error>
std::string CompileError(const std::string& arch, const std::string& cfg) {
  try {
    nyra::compile::Compile(nyra::test::HostCnnModule(), arch, cfg);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(CompileTest, InterpreterArtifactHoldsTheTextsAndTheModule) {
  const std::string cfg = kTiles + "target: Interpreter";
  // The float target does not parse the architecture; the text is stored as given.
  const std::vector<std::uint8_t> artifact =
      nyra::compile::Compile(nyra::test::HostCnnModule(), "not an arch", cfg);
  // An ASSERT, not an EXPECT, because the two lines after it index the vector and must not run on
  // a shorter one.
  ASSERT_GE(artifact.size(), 2u);
  // Across these tests the first byte follows the target, and the second is 1 only for
  // InterpreterHw on AXOM180R0002. ReadInterpreterArtifact is checked separately below, so writer
  // and reader cannot drift apart together unnoticed.
  EXPECT_EQ(artifact[0], 0x00);
  EXPECT_EQ(artifact[1], 0x00);
  const nyra::compile::InterpreterArtifact read = nyra::compile::ReadInterpreterArtifact(artifact);
  EXPECT_EQ(read.target, ExecutionTarget::Interpreter);
  EXPECT_FALSE(read.is_orvik1);
  EXPECT_EQ(read.cfg, cfg);
  EXPECT_EQ(read.arch, "not an arch");
  // The expected module goes through conversion and validation only, in that order. Equal bytes
  // therefore show that the float target adds no further pass.
  const nyra::ir::InternalModule expected = nyra::compile::PassValidateInputIr(
      nyra::compile::passTransformToInternalIr(nyra::test::HostCnnModule()));
  EXPECT_EQ(nyra::test::Bytes(read.module), nyra::test::Bytes(expected));
  // The path is relative and resolves inside the fixture's temporary folder, so a file from an
  // earlier run cannot satisfy it.
  EXPECT_TRUE(std::filesystem::exists("cnn_int_initial.dot"));
}

TEST_F(CompileTest, RefusesTextsThatDoNotParse) {
  // The two calls isolate one bad text each. Here the architecture is a preset and only the
  // configuration is wrong; in the next call the configuration parses and the target is
  // InterpreterHw, because Interpreter would store the bad architecture text without parsing it.
  EXPECT_EQ(CompileError<std::runtime_error>("arch: AXOK160R0001", "just text"),
            "Wrong compiler config 'just text'");
  EXPECT_EQ(CompileError<std::runtime_error>("[not, a, map]", kTiles + "target: InterpreterHw"),
            "ERROR while parsing arch string: Wrong arch config '[not, a, map]'");
}

// An unknown preset gets one answer on every target, also on those that store the text
// unparsed, and the answer lists the presets.
TEST_F(CompileTest, RefusesAnUnknownPresetOnEveryTarget) {
  // Interpreter, Quantizer and InterpreterBf16 accept the text "not an arch" in other tests of
  // this file, so for them the refusal depends on the text having the form of a preset line with
  // an unknown name.
  for (const char* target : {"Interpreter", "InterpreterHw", "Quantizer", "InterpreterBf16",
                             "InterpreterHwBf16", "Simulator", "Empty"}) {
    // The list of presets is taken from ArchPresetNames, so adding a preset does not break this
    // expectation.
    EXPECT_EQ(CompileError<std::runtime_error>("arch: AXOM999R0000",
                                               kTiles + "target: " + std::string(target)),
              "Wrong arch config 'arch: AXOM999R0000': 'AXOM999R0000' is not a preset; the "
              "presets are " +
                  nyra::ArchPresetNames())
        << target;
  }
}

// A batch of three cut by two: the simulated integer road refuses it in its batch limiting;
// the targets that run the whole batch at once, or lay out the areas of a chunk without cutting
// their code's batch, refuse it too, before they compile anything. A factor that divides the
// batch compiles.
TEST_F(CompileTest, RefusesABatchCuttingFactorThatDoesNotDivideTheBatch) {
  nyra::ir::Module mod;
  nyra::ir::Graph& g = mod.functions["batched"];
  const nyra::ir::Tensor x = nyra::test::HostTensor("x", {3, 16, 8, 8});
  const nyra::ir::Tensor y = nyra::test::HostTensor("y", {3, 16, 4, 4});
  g.operators.emplace_back(nyra::ir::Var{x});
  // A 2x2 window with stride 2 and no padding takes 8x8 to 4x4, as y declares, and leaves the
  // batch of three as it is.
  g.operators.emplace_back(nyra::ir::MaxPool2d{x, 2, 2, {2, 2}, {0, 0, 0, 0}, y});
  g.operators.emplace_back(nyra::ir::OutputNode{{y}});
  // An empty error stands for a compile that succeeds. 3 % 2 = 1 makes the two chip roads refuse
  // factor 2, while InterpreterBf16 and Interpreter accept the same factor. Factors 3 and 1 divide
  // the batch and pass.
  const struct {
    const char* target;
    int factor;
    const char* error;
  } cases[] = {
      {"InterpreterHwBf16", 2,
       "Number of batches 3 of the graph input 'x' is not a multiple of batch_factor 2 "
       "(batch_cutting_factor)"},
      {"SimulatorBf16", 2,
       "Number of batches 3 of the graph input 'x' is not a multiple of batch_factor 2 "
       "(batch_cutting_factor)"},
      {"InterpreterBf16", 2, ""},
      {"Interpreter", 2, ""},
      {"InterpreterHwBf16", 3, ""},
      {"SimulatorBf16", 1, ""},
  };
  for (const auto& c : cases) {
    const std::string cfg = kTiles + "target: " + c.target +
                            "\nbatch_cutting_factor: " + std::to_string(c.factor) + "\n";
    // Declared inside the loop so that a message from one case cannot be carried into the next.
    // The handler below takes any std::exception, so an unrelated failure shows up as a differing
    // text.
    std::string error;
    try {
      nyra::compile::Compile(mod, "arch: AXOM180R0003", cfg);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.target << " cut by " << c.factor;
  }
  // The integer interpreter of the chip, on a calibrated network's form of the same batch.
  nyra::ir::Module int8 = nyra::test::HostQuantizedModule();
  // Raises the batch of the inputs to three. The element count is stored beside the extents and
  // has to be scaled with them; multiplying by three is right only for a batch that was one
  // before. The other nodes keep their shapes, which suffices here because CheckBatchCutting is
  // called directly and nothing is compiled.
  for (nyra::ir::NodeVariant& node : int8.functions.begin()->second.operators) {
    if (auto* var = node.get<nyra::ir::Var>()) {
      var->output.shape.shape[0] = 3;
      var->output.shape.size *= 3;
    }
  }
  EXPECT_THROW(
      {
        try {
          nyra::compile::CheckBatchCutting(
              int8, *CCfg::FromString(kTiles + "target: InterpreterHw\nbatch_cutting_factor: 2"));
        } catch (const std::invalid_argument& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr("is not a multiple of batch_factor 2"));
          // Passed on so that the surrounding EXPECT_THROW still sees the exception. The message
          // check alone would stay silent if nothing were thrown.
          throw;
        }
      },
      std::invalid_argument);
}

// The finer cuttings a compile may fall back to: each divides every input's batch and splits
// the configured chunk, so a factor that divides only one input's batch, or that is no multiple
// of the configured one, is never offered.
TEST_F(CompileTest, OffersOnlyFinerCuttingsThatSplitEveryInputsBatch) {
  // For batch 12 cut by 2, the divisors above 2 are 3, 4, 6 and 12, and 3 drops out because it is
  // no multiple of 2, leaving {4, 6, 12}. Batches 4 and 6 share only the divisor 2; batches 3 and
  // 4 share none above 1, so the list is empty. A batch of 4 already cut by 4 cannot be split
  // further. The vectors are compared element by element, so the factors must come in ascending
  // order.
  const struct {
    const char* name;
    std::vector<std::int32_t> batches;
    int factor;
    std::vector<int> finer;
  } cases[] = {
      {"batch four uncut", {4}, 1, {2, 4}},    {"batch twelve cut by two", {12}, 2, {4, 6, 12}},
      {"batch six cut by three", {6}, 3, {6}}, {"batch four and six", {4, 6}, 1, {2}},
      {"batch three and four", {3, 4}, 1, {}}, {"batch one", {1}, 1, {}},
      {"cut into single images", {4}, 4, {}},
  };
  for (const auto& c : cases) {
    nyra::ir::Module mod;
    nyra::ir::Graph& g = mod.functions["batched"];
    std::vector<nyra::ir::Tensor> outputs;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      // Each input gets its own id and its own pool, so inputs with different batches can sit in
      // one graph without an operator having to join them.
      const std::string id = "x" + std::to_string(i);
      g.operators.emplace_back(nyra::ir::Var{nyra::test::HostTensor(id, {c.batches[i], 4, 2, 2})});
      outputs.push_back(nyra::test::HostTensor(id + "_pool", {c.batches[i], 4, 1, 1}));
      g.operators.emplace_back(
          nyra::ir::MaxPool2d{nyra::test::HostTensor(id, {c.batches[i], 4, 2, 2}),
                              2,
                              2,
                              {2, 2},
                              {0, 0, 0, 0},
                              outputs.back()});
    }
    // One output node gathers the results of all pools, after the loop has added every producer.
    g.operators.emplace_back(nyra::ir::OutputNode{outputs});
    EXPECT_EQ(nyra::compile::FinerBatchCuttings(mod, c.factor), c.finer) << c.name;
  }
}

// Accumulator tiles past the bank: every target of the chip refuses them, the chip-exact
// interpreters as the simulated roads do.
TEST_F(CompileTest, EveryTargetOfTheChipRefusesAccumulatorTilesPastTheBank) {
  // The text stops right after "target: ", and each case completes it with its own name. The tiles
  // hold 64x32 = 2048 entries, which the message sets against a bank of 512 for this preset; here
  // the bank comes from the parsed architecture, not from ArchWithBank.
  const std::string acc = kTiles +
                          "use_small_acc_mem: true\nmax_acc_tile_height: 64\nmax_acc_tile_width: "
                          "32\ntarget: ";
  // The integer targets get the quantised network and the bf16 targets the float one, so that the
  // tile area, not the kind of module, is what each of them refuses.
  const struct {
    const char* target;
    nyra::ir::Module mod;
  } cases[] = {
      {"InterpreterHw", nyra::test::HostQuantizedModule()},
      {"Simulator", nyra::test::HostQuantizedModule()},
      {"InterpreterHwBf16", nyra::test::HostCnnModule()},
      {"SimulatorBf16", nyra::test::HostCnnModule()},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      nyra::compile::Compile(c.mod, "arch: AXOM180R0003", acc + c.target);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_THAT(error, ::testing::HasSubstr("Acc tile area exceeds acc bank size: 64x32 vs 512"))
        << c.target;
  }
}

TEST_F(CompileTest, QuantizerArtifactHoldsTheObservedGraph) {
  const std::string cfg = kTiles + "target: Quantizer";
  // The architecture is stored unparsed, as for the float target.
  const std::vector<std::uint8_t> artifact =
      nyra::compile::Compile(nyra::test::HostCnnModule(), "not an arch", cfg);
  ASSERT_GE(artifact.size(), 2u);
  EXPECT_EQ(artifact[0], 0x06);
  EXPECT_EQ(artifact[1], 0x00);
  const nyra::compile::InterpreterArtifact read = nyra::compile::ReadInterpreterArtifact(artifact);
  EXPECT_EQ(read.target, ExecutionTarget::Quantizer);
  EXPECT_FALSE(read.is_orvik1);
  EXPECT_EQ(read.cfg, cfg);
  EXPECT_EQ(read.arch, "not an arch");
  nyra::ir::InternalModule expected = nyra::compile::PassValidateInputIr(
      nyra::compile::passTransformToInternalIr(nyra::test::HostCnnModule()));
  // The observer pass comes last, so it observes the graph that duplication, merging and pruning
  // leave behind. Another order could give different nodes and so different bytes.
  expected = nyra::compile::PassDuplicateNodesF32(expected);
  expected = nyra::compile::PassMergeCats(expected);
  expected = nyra::compile::PassPruneGraph(expected);
  expected = nyra::quantizer::PassAddQuantizerObservers(expected);
  EXPECT_EQ(nyra::test::Bytes(read.module), nyra::test::Bytes(expected));
  const auto& ops = read.module.functions.at("cnn").operators;
  // Keeps the comparison above from being empty of meaning: if the observer pass added nothing,
  // both sides would still be equal.
  EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const auto& n) {
    // The word template is required because n has a dependent type in this generic lambda; without
    // it the < would be read as less-than.
    return n.template is<nyra::ir::HistogramObserver>();
  }));
  EXPECT_TRUE(std::filesystem::exists("cnn_int_initial.dot"));
}

TEST_F(CompileTest, InterpreterHwRunsTheFusionPassesAndFlagsTheFirstGeneration) {
  const std::string cfg = kTiles + "target: InterpreterHw";
  // Both presets run the same target and configuration, so the difference in the second byte can
  // come only from the architecture.
  for (const auto& [arch, flag] : std::vector<std::pair<std::string, std::uint8_t>>{
           {"arch: AXOM180R0002", 1}, {"arch: AXOK160R0001", 0}}) {
    const std::vector<std::uint8_t> artifact =
        nyra::compile::Compile(nyra::test::HostQuantizedModule(), arch, cfg);
    ASSERT_GE(artifact.size(), 2u);
    EXPECT_EQ(artifact[0], 0x01) << arch;
    EXPECT_EQ(artifact[1], flag) << arch;
    const nyra::compile::InterpreterArtifact read =
        nyra::compile::ReadInterpreterArtifact(artifact);
    // Refers into read, which lives until the end of this loop turn.
    const nyra::ir::InternalGraph& graph = read.module.functions.at("qnet");
    // The convolution, bias and requantisation became one convolution and ActRegular, and the
    // host's quantisation map travels along.
    EXPECT_TRUE(std::any_of(graph.operators.begin(), graph.operators.end(), [](const auto& n) {
      return n.template is<nyra::ir::ActRegular>();
    })) << arch;
    EXPECT_EQ(graph.quantization_params.count("y"), 1u);
  }
}

// An int8 module for the float32 Interpreter target is refused by Compile, naming its first
// quantised node and the target, instead of ending the process when the executor binds it.
TEST_F(CompileTest, RefusesAModuleTheTargetsInterpreterCannotBind) {
  // The lambda is handed over without being called, because ThrowsMessage calls it itself. Given a
  // plain string, the matcher compares the whole message, so the node name, its kind and the
  // target must all be right.
  EXPECT_THAT(
      [] {
        nyra::compile::Compile(nyra::test::HostQuantizedModule(), "arch: AXOK160R0001",
                               kTiles + "target: Interpreter");
      },
      ::testing::ThrowsMessage<std::invalid_argument>(
          "Node 'c' (QConv) cannot run on the float32 interpreter of target Interpreter"));
}

// The module Compile prepares from the host's: its internal form, validated.
nyra::ir::InternalModule Validated(const nyra::ir::Module& mod) {
  return nyra::compile::PassValidateInputIr(nyra::compile::passTransformToInternalIr(mod));
}

TEST_F(CompileTest, InterpreterHwBf16RunsBothBf16ListsAndExportsTheBf16Graph) {
  const std::string cfg = kTiles + "target: InterpreterHwBf16";
  const nyra::ir::Module host = nyra::test::HostCnnModule();
  const std::vector<std::uint8_t> artifact =
      nyra::compile::Compile(host, "arch: AXOM180R0003", cfg);
  ASSERT_GE(artifact.size(), 2u);
  EXPECT_EQ(artifact[0], 0x07);
  EXPECT_EQ(artifact[1], 0x00);
  const nyra::compile::InterpreterArtifact read = nyra::compile::ReadInterpreterArtifact(artifact);
  EXPECT_EQ(read.target, ExecutionTarget::InterpreterHwBf16);
  EXPECT_EQ(read.cfg, cfg);
  EXPECT_EQ(read.arch, "arch: AXOM180R0003");
  // The cast list runs first and its result feeds the second list. The input order is read from
  // the host's module, not from the converted one.
  const nyra::ir::InternalModule expected = nyra::compile::RunNyraPassesForIntBF16(
      nyra::compile::RunNyraPassesForBf16Cast(Validated(host)), nyra::compile::GetInputOrder(host));
  EXPECT_EQ(nyra::test::Bytes(read.module), nyra::test::Bytes(expected));
  EXPECT_TRUE(std::filesystem::exists("cnn_int_initial.dot"));
  // This second drawing belongs to the road that also runs the integer bf16 list; the test for
  // InterpreterBf16 checks that it is absent there.
  EXPECT_TRUE(std::filesystem::exists("cnn_bf16.dot"));
  // This target parses the architecture.
  EXPECT_EQ(CompileError<std::runtime_error>("[not, a, map]", cfg),
            "ERROR while parsing arch string: Wrong arch config '[not, a, map]'");
}

TEST_F(CompileTest, InterpreterBf16RunsTheCastListOnly) {
  const std::string cfg = kTiles + "target: InterpreterBf16";
  const nyra::ir::Module host = nyra::test::HostCnnModule();
  // The architecture text is stored as given, without parsing.
  const std::vector<std::uint8_t> artifact = nyra::compile::Compile(host, "not an arch", cfg);
  ASSERT_GE(artifact.size(), 2u);
  EXPECT_EQ(artifact[0], 0x08);
  EXPECT_EQ(artifact[1], 0x00);
  const nyra::compile::InterpreterArtifact read = nyra::compile::ReadInterpreterArtifact(artifact);
  EXPECT_EQ(read.arch, "not an arch");
  // Only the cast list is applied to the expected module, so a pass of the second list that
  // changed the graph would show as a difference.
  EXPECT_EQ(nyra::test::Bytes(read.module),
            nyra::test::Bytes(nyra::compile::RunNyraPassesForBf16Cast(Validated(host))));
  EXPECT_TRUE(std::filesystem::exists("cnn_int_initial.dot"));
  EXPECT_FALSE(std::filesystem::exists("cnn_bf16.dot"));
}

// Multiplies seeded values by a scale, so a constant's size can be set apart from its seed. The
// transformer below gives each constant a seed of its own, 11 to 16.
std::vector<float> Uniform(std::size_t count, unsigned seed, float scale) {
  std::vector<float> values = nyra::test::SeededValues(count, seed);
  for (float& v : values) v *= scale;
  return values;
}

// One transformer layer on 4 tokens of 16 features: layer normalisation, an MLP of 32 hidden
// GELU units, and the residual addition.
nyra::ir::Module HostTransformerModule() {
  using nyra::ir::Tensor;
  using nyra::test::FT;
  namespace layout = nyra::ir::layout;
  nyra::test::FloatGraph g;
  const Tensor x = g.Var("x", {1, 4, 16}, layout::NHW);
  nyra::ir::LayerNorm ln;
  ln.input = x;
  ln.weight = g.Const("ln_w", {16}, layout::W, Uniform(16, 11, 0.5f));
  // Shifts every normalisation weight up by one. It changes the last operator of the graph, so it
  // must directly follow the g.Const call for ln_w; with another node added in between, it would
  // reach for the wrong one.
  for (float& v : g.graph.operators.back().get<nyra::ir::FloatVecConstant>()->values) v += 1.0f;
  ln.bias = g.Const("ln_b", {16}, layout::W, Uniform(16, 12, 0.2f));
  ln.has_bias = true;
  ln.output = FT("ln", {1, 4, 16}, layout::NHW);
  const Tensor normed = g.Add(ln);
  // Weights are written with the output features first: {32, 16} widens 16 features to 32, and w2
  // with {16, 32} brings them back, so the result has the shape of x again.
  const Tensor w1 = g.Const("w1", {32, 16}, layout::HW, Uniform(32 * 16, 13, 0.3f));
  const Tensor h1 = g.Add(nyra::ir::MatMul{normed, w1, FT("h1", {1, 4, 32}, layout::NHW)});
  const Tensor b1 = g.Const("b1", {32}, layout::W, Uniform(32, 14, 0.3f));
  const Tensor act = g.Unary<nyra::ir::GELU>("gelu", g.BiasAdd("a1", h1, b1));
  const Tensor w2 = g.Const("w2", {16, 32}, layout::HW, Uniform(16 * 32, 15, 0.3f));
  const Tensor h2 = g.Add(nyra::ir::MatMul{act, w2, FT("h2", {1, 4, 16}, layout::NHW)});
  const Tensor b2 = g.Const("b2", {16}, layout::W, Uniform(16, 16, 0.3f));
  // The residual adds the layer's original input x, not the normalised tensor.
  g.Output({g.Sum("y", x, g.BiasAdd("a2", h2, b2))});
  // The graph is built in the internal form, whereas Compile expects a host module and converts it
  // itself, so it is turned back into the external form here.
  return nyra::compile::passTransformToExternalIr(g.Module("block"));
}

// Runs one function of an artifact on a single input and returns its output. The input is taken by
// value because the buffers want a pointer to writable data.
std::vector<float> RunArtifact(const std::vector<std::uint8_t>& artifact,
                               const std::string& function, std::vector<float> input,
                               std::size_t output_count) {
  const auto executor =
      nyra::execute::CreateExecutor(artifact, nyra::execute::DeviceRunTarget::NONE);
  // Sized before the call, since Execute receives only a raw pointer and cannot grow the vector.
  // output_count must cover all the function writes.
  std::vector<float> output(output_count);
  nyra::execute::IoBuffers io{input.data(), output.data()};
  nyra::execute::Execute(executor.get(), function, io);
  return output;
}

TEST_F(CompileTest, Bf16InterpreterTargetsAgreeWithFloat32WithinBf16Rounding) {
  struct Net {
    nyra::ir::Module module;
    std::string function;
    std::size_t inputs, outputs;
  };
  // The counts are the elements of one input and one output: 192 in and 32 out for the CNN, 64
  // each way for the transformer layer.
  const std::vector<Net> nets{{nyra::test::HostCnnModule(), "cnn", 3 * 8 * 8, 2 * 4 * 4},
                              {HostTransformerModule(), "block", 4 * 16, 4 * 16}};
  for (const Net& net : nets) {
    const std::vector<float> input = nyra::test::SeededValues(net.inputs, 21);
    const std::vector<float> expected = RunArtifact(
        nyra::compile::Compile(net.module, "arch: AXOM180R0003", kTiles + "target: Interpreter"),
        net.function, input, net.outputs);
    // Makes sure the comparison has something to compare. More than half of the reference values
    // must exceed 0.1 in magnitude, at least 17 of 32 for the CNN; with outputs near zero the
    // fixed tolerance of 0.03 would accept almost any result.
    const std::size_t large = static_cast<std::size_t>(std::count_if(
        expected.begin(), expected.end(), [](float v) { return std::fabs(v) > 0.1f; }));
    EXPECT_GT(large, net.outputs / 2) << net.function;
    for (const char* target : {"InterpreterHwBf16", "InterpreterBf16"}) {
      const std::vector<float> actual = RunArtifact(
          nyra::compile::Compile(net.module, "arch: AXOM180R0003", kTiles + "target: " + target),
          net.function, input, net.outputs);
      // The tolerance is absolute up to magnitude 1 and relative above it: an expected 0.2 allows
      // 0.03, an expected 4 allows 0.12. One rounding of 2^-9 is about 0.002, so 0.03 leaves room
      // for roughly fifteen of them.
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // A few bf16 roundings (2^-9 relative each) and the activation tables in a row.
        EXPECT_NEAR(actual[i], expected[i], 0.03 * std::max(1.0f, std::fabs(expected[i])))
            << net.function << " " << target << " element " << i;
      }
    }
  }
}

}  // namespace
