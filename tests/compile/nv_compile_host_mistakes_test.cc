// A host's common mistakes in what it hands to Compile: each is refused at Compile, on every
// target it concerns, with a standard exception whose text names the node, tensor or key in
// the system's words and, for a name, lists the valid ones.
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "compile/nv_compile.h"
#include "config/arch.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "nyra/execute.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"

namespace nyra::compile_mistakes_test {
namespace {

using test::HostTensor;

const std::string kArch = "arch: AXOM180R0003";
const std::string kTiles = "max_tile_height: 64\nmax_tile_width: 64\n";

// The small CNN of support/host_cnn.h with one node changed by `edit`.
ir::Module EditedCnn(const std::function<void(ir::Graph&)>& edit) {
  ir::Module mod = test::HostCnnModule();
  edit(mod.functions.at("cnn"));
  return mod;
}

template <typename Node>
Node& NodeOf(ir::Graph& graph, const std::string& id) {
  for (ir::NodeVariant& node : graph.operators) {
    Node* found = node.get<Node>();
    if (found != nullptr && found->output.id == id) return *found;
  }
  throw std::logic_error("no node " + id);
}

// Every tensor that reads `id` reads it with `extents`.
void Redeclare(ir::Graph& graph, const std::string& id, std::vector<std::int32_t> extents) {
  const ir::Shape shape(std::move(extents), ir::layout::NCHW);
  for (ir::NodeVariant& node : graph.operators) {
    if (auto* relu = node.get<ir::ReLU>()) {
      if (relu->input.id == id) relu->input.shape = shape;
      if (relu->output.id == id) relu->output.shape = shape;
    } else if (auto* pool = node.get<ir::MaxPool2d>()) {
      if (pool->input.id == id) pool->input.shape = shape;
      if (pool->output.id == id) pool->output.shape = shape;
    } else if (auto* conv = node.get<ir::Conv2d>()) {
      if (conv->input.id == id) conv->input.shape = shape;
      if (conv->output.id == id) conv->output.shape = shape;
    } else if (auto* bias = node.get<ir::BiasAdd>()) {
      if (bias->data.id == id) bias->data.shape = shape;
      if (bias->output.id == id) bias->output.shape = shape;
    }
  }
}

// An Fc of a float 1x16 input to 4 outputs, which only the integer roads compute.
ir::Module FloatFc() {
  ir::Graph g;
  const auto constant = [&g](const std::string& id, std::vector<std::int32_t> extents,
                             const ir::Layout& layout) {
    std::size_t count = 1;
    for (const std::int32_t e : extents) count *= static_cast<std::size_t>(e);
    const ir::Tensor t = HostTensor(id, std::move(extents), layout);
    g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(count, 0.5f), t});
    return t;
  };
  const ir::Tensor x = HostTensor("x", {1, 16}, ir::Layout{'N', 'C'});
  g.operators.emplace_back(ir::Var{x});
  ir::Fc fc;
  fc.input = x;
  fc.weight = constant("w", {4, 16}, ir::Layout{'O', 'I'});
  fc.input_scale = constant("is", {1}, ir::layout::x);
  const auto zero_point = [&g](const std::string& id) {
    const ir::Tensor t = HostTensor(id, {1}, ir::layout::x, ir::DataType::Int32);
    g.operators.emplace_back(ir::Int32VecConstant{{0}, t});
    return t;
  };
  fc.input_zero_point = zero_point("iz");
  fc.weight_scale = constant("ws", {1}, ir::layout::x);
  fc.weight_zero_point = zero_point("wz");
  fc.bias = constant("b", {4}, ir::layout::C);
  fc.output_scale = constant("os", {1}, ir::layout::x);
  fc.output_zero_point = zero_point("oz");
  fc.output = HostTensor("fc", {1, 4}, ir::Layout{'N', 'C'});
  g.operators.emplace_back(fc);
  g.operators.emplace_back(ir::OutputNode{{fc.output}});
  ir::Module mod;
  mod.functions["fcnet"] = g;
  return mod;
}

// An upsampling of a 1x4xHxW input to 1x4x(out_h)x(out_w).
ir::Module Upsampled(std::int32_t h, std::int32_t w, std::int32_t out_h, std::int32_t out_w,
                     const std::string& method, const std::string& coord_mode) {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {1, 4, h, w});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor up = HostTensor("up", {1, 4, out_h, out_w});
  g.operators.emplace_back(ir::UpsamplingFp{x, method, coord_mode, up});
  g.operators.emplace_back(ir::OutputNode{{up}});
  ir::Module mod;
  mod.functions["upnet"] = g;
  return mod;
}

// A 1x8x16 matrix times a 16x16 weight, transposed into a 1x16x8 tensor of `layout`.
ir::Module TransposedMatrix(const ir::Layout& layout) {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {1, 8, 16}, ir::layout::NHW);
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor w = HostTensor("w", {16, 16}, ir::layout::HW);
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(256, 0.125f), w});
  const ir::Tensor m = HostTensor("m", {1, 8, 16}, ir::layout::NHW);
  g.operators.emplace_back(ir::MatMul{x, w, m});
  const ir::Tensor t = HostTensor("t", {1, 16, 8}, layout);
  g.operators.emplace_back(ir::Transpose{m, {{1, 0, 0}, {8, 0, 0}, {16, 0, 0}}, {0, 2, 1}, t});
  g.operators.emplace_back(ir::OutputNode{{t}});
  ir::Module mod;
  mod.functions["tnet"] = g;
  return mod;
}

// A transpose of a 1x8x16 input that keeps every axis in place.
ir::Module UnmovedTranspose() {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {1, 8, 16}, ir::layout::NHW);
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor t = HostTensor("t", {1, 8, 16}, ir::layout::NHW);
  g.operators.emplace_back(ir::Transpose{x, {{1, 0, 0}, {8, 0, 0}, {16, 0, 0}}, {0, 1, 2}, t});
  g.operators.emplace_back(ir::OutputNode{{t}});
  ir::Module mod;
  mod.functions["tnet"] = g;
  return mod;
}

// A 2x2 max pooling of a 1x4x8x8 input, then a bias.
ir::Module PooledBias() {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {1, 4, 8, 8});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor p = HostTensor("p", {1, 4, 4, 4});
  g.operators.emplace_back(ir::MaxPool2d{x, 2, 2, {2, 2}, {0, 0, 0, 0}, p});
  const ir::Tensor b = HostTensor("b", {4}, ir::layout::C);
  g.operators.emplace_back(ir::FloatVecConstant{{0.1f, 0.2f, 0.3f, 0.4f}, b});
  const ir::Tensor y = HostTensor("y", {1, 4, 4, 4});
  g.operators.emplace_back(ir::BiasAdd{p, b, y});
  g.operators.emplace_back(ir::OutputNode{{y}});
  ir::Module mod;
  mod.functions["pooled"] = g;
  return mod;
}

// One float32 operator of no float-only kind on a 1x4x8x8 input: a 2x2 max pooling, a ReLU or
// the sum of two inputs, in network "fnet".
ir::Module FloatOperator(const std::string& kind) {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {1, 4, 8, 8});
  g.operators.emplace_back(ir::Var{x});
  ir::Tensor y = HostTensor("y", {1, 4, 8, 8});
  if (kind == "MaxPool2d") {
    y = HostTensor("y", {1, 4, 4, 4});
    g.operators.emplace_back(ir::MaxPool2d{x, 2, 2, {2, 2}, {0, 0, 0, 0}, y});
  } else if (kind == "ReLU") {
    g.operators.emplace_back(ir::ReLU{x, y});
  } else {
    const ir::Tensor z = HostTensor("z", {1, 4, 8, 8});
    g.operators.emplace_back(ir::Var{z});
    g.operators.emplace_back(ir::AddOp{x, z, y});
  }
  g.operators.emplace_back(ir::OutputNode{{y}});
  ir::Module mod;
  mod.functions["fnet"] = g;
  return mod;
}

enum class Type { kInvalidArgument, kRuntimeError };

using Targets = std::vector<const char*>;

const Targets kTargets = {"Interpreter", "InterpreterHw", "Quantizer", "InterpreterBf16",
                          "Simulator"};
const Targets kIntegerTargets = {"InterpreterHw", "Simulator"};
const Targets kBf16Targets = {"InterpreterBf16", "InterpreterHwBf16", "SimulatorBf16"};
const Targets kBf16UnitTargets = {"InterpreterHwBf16", "SimulatorBf16"};

struct Mistake {
  const char* name;
  std::function<ir::Module()> module;
  std::string arch;
  std::string config;  // the whole text; empty: the tile sizes and each target of `targets`
  Type type;
  std::string message;  // "{target}" stands for the target's name
  Targets targets = kTargets;
};

// The host quantized module of support/host_cnn.h with its convolution changed by `edit`.
ir::Module EditedQuantized(const std::function<void(ir::QuantizedConv2d&)>& edit) {
  ir::Module mod = test::HostQuantizedModule();
  for (ir::NodeVariant& node : mod.functions.at("qnet").operators) {
    if (auto* conv = node.get<ir::QuantizedConv2d>()) edit(*conv);
  }
  return mod;
}

const std::string kTargetList =
    "; the targets are Interpreter, InterpreterHw, Simulator, IP, Empty, VerilatorSimulator, "
    "Quantizer, InterpreterHwBf16, InterpreterBf16, SimulatorBf16, Simulator:<model> with "
    "<model> one of K115 K120 K140 K170 M115 M120 M140 M170 M180 M190";

std::string FloatOperatorOnAnIntegerTarget(const std::string& kind) {
  return "Target {target} compiles quantized networks, but network 'fnet' is a float network "
         "(node 'y' (" +
         kind + ") computes Float32 values): quantize it, or compile it for a bf16 target";
}

std::vector<Mistake> Mistakes() {
  return {
      // The Interpreter's run stopped at an internal check; the other roads named a graph input
      // that has its Var.
      {"OutputNodeOfNoTensor",
       [] { return EditedCnn([](ir::Graph& g) { g.operators.back() = ir::OutputNode{{}}; }); },
       kArch,
       "",
       Type::kInvalidArgument,
       "Function 'cnn' has an OutputNode that lists no tensor; a graph has at least one output",
       {"Interpreter", "InterpreterHw", "Quantizer", "InterpreterBf16", "InterpreterHwBf16",
        "Simulator", "SimulatorBf16"}},
      // The chip-exact interpreter of the second generation stopped at an internal check when it
      // ran the network.
      {"FloatConvolutionOnAnIntegerTarget", [] { return test::HostCnnModule(); }, kArch, "",
       Type::kInvalidArgument,
       "Target {target} compiles quantized networks, but network 'cnn' is a float network (node "
       "'conv1' is a Conv2d): quantize it, or compile it for a bf16 target",
       kIntegerTargets},
      // Both integer roads of the first generation pooled the floats' bytes: every output was
      // wrong.
      {"FloatMaxPoolOnTheFirstGeneration", [] { return FloatOperator("MaxPool2d"); },
       "arch: AXOM180R0002", "", Type::kInvalidArgument,
       FloatOperatorOnAnIntegerTarget("MaxPool2d"), kIntegerTargets},
      {"FloatMaxPoolOnAGenericPreset", [] { return FloatOperator("MaxPool2d"); },
       "arch: AXOK145T0001", "", Type::kInvalidArgument,
       FloatOperatorOnAnIntegerTarget("MaxPool2d"), kIntegerTargets},
      // The Simulator stopped in its passes ("Multiple Var with conversions can only go to Cast
      // node") or its code generation, naming the node by a mangled type name.
      {"FloatMaxPoolOnAnIntegerTarget", [] { return FloatOperator("MaxPool2d"); }, kArch, "",
       Type::kInvalidArgument, FloatOperatorOnAnIntegerTarget("MaxPool2d"), kIntegerTargets},
      {"FloatReLUOnAnIntegerTarget", [] { return FloatOperator("ReLU"); }, kArch, "",
       Type::kInvalidArgument, FloatOperatorOnAnIntegerTarget("ReLU"), kIntegerTargets},
      {"FloatSumOnAnIntegerTarget", [] { return FloatOperator("Add"); }, "arch: AXOM180R0002", "",
       Type::kInvalidArgument, FloatOperatorOnAnIntegerTarget("Add"), kIntegerTargets},
      {"ConvolutionOutputOfHalfItsHeight",
       [] { return EditedCnn([](ir::Graph& g) {
              Redeclare(g, "conv1", {1, 4, 4, 8});
            }); }, kArch,
       "", Type::kInvalidArgument,
       "Node 'conv1' (Conv2d): output 'conv1' is declared 1x4x4x8, but input 'x' 1x3x8x8, weight "
       "'w1' 4x3x3x3 and the attributes give 1x4x8x8"},
      {"MaxPoolOutputWithItsInputsExtents",
       [] { return EditedCnn([](ir::Graph& g) {
              Redeclare(g, "pool", {1, 4, 8, 8});
            }); }, kArch,
       "", Type::kInvalidArgument,
       "Node 'pool' (MaxPool2d): output 'pool' is declared 1x4x8x8, but input 'relu1' 1x4x8x8 "
       "and the attributes give 1x4x4x4"},
      {"ConvolutionWithZeroGroups",
       [] {
         return EditedCnn([](ir::Graph& g) {
           ir::Conv2d& conv = NodeOf<ir::Conv2d>(g, "conv1");
           conv.groups = 0;
           conv.strides = {};
           conv.dilations = {};
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Node 'conv1' (Conv2d): groups is 0, it must be at least 1"},
      {"ConvolutionWithZeroStrides",
       [] {
         return EditedCnn([](ir::Graph& g) { NodeOf<ir::Conv2d>(g, "conv2").strides = {0, 1}; });
       },
       kArch, "", Type::kInvalidArgument,
       "Node 'conv2' (Conv2d): strides.h is 0, it must be at least 1"},
      {"ActivationOutputSmallerThanItsInput",
       [] {
         return EditedCnn([](ir::Graph& g) {
           NodeOf<ir::ReLU>(g, "relu1").output.shape = ir::Shape({1, 4, 4, 4}, ir::layout::NCHW);
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Node 'relu1' (ReLU): output 'relu1' is declared 1x4x4x4, but the extents of its input "
       "'bias1' give 1x4x8x8"},
      {"GraphInputDeclaredNhwc",
       [] {
         return EditedCnn([](ir::Graph& g) {
           g.operators.front().get<ir::Var>()->output.shape =
               ir::Shape({1, 8, 8, 3}, ir::layout::NHWC);
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Graph input 'x' of function 'cnn' is declared in layout NHWC; graph tensors are declared "
       "in NCHW (the caller's buffer is NHWC)"},
      {"TileHeightInWords", [] { return test::HostCnnModule(); }, kArch,
       "max_tile_height: sixty\nmax_tile_width: 64\ntarget: Simulator\n", Type::kInvalidArgument,
       "Config option 'max_tile_height' takes an integer, not 'sixty'"},
      // The simulators wrote the clock into their artifacts: 0 failed every run after it had
      // simulated, a negative clock gave 18446744073709551611 MHz and times of 0.
      {"SimulatedClockOfZero", [] { return test::HostQuantizedModule(); }, kArch,
       kTiles + "target: Simulator\nsim_freq_mhz: 0\n", Type::kInvalidArgument,
       "Config option 'sim_freq_mhz' is 0, but the simulated clock of target Simulator must be "
       "at least 1 MHz"},
      {"NegativeSimulatedClock", [] { return test::HostCnnModule(); }, kArch,
       kTiles + "target: SimulatorBf16\nsim_freq_mhz: -5\n", Type::kInvalidArgument,
       "Config option 'sim_freq_mhz' is -5, but the simulated clock of target SimulatorBf16 must "
       "be at least 1 MHz"},
      // A selection of no subgraph wrote the Empty artifact, whose writer then named only the
      // missing identity.
      {"DebugSelectionOfNoSubgraph", [] { return test::HostQuantizedModule(); }, kArch,
       kTiles + "target: Simulator\nscheduler_config:\n  debug_sub_idx: 7\n",
       Type::kInvalidArgument,
       "Config option 'debug_sub_idx' is 7, and no subgraph of function 'qnet' has that index: "
       "The Empty artifact needs an identity, but function 'qnet' has none"},
      {"NegativeDebugSelection", [] { return test::HostCnnModule(); }, kArch,
       kTiles + "target: SimulatorBf16\nscheduler_config:\n  debug_sub_idx: -1\n",
       Type::kInvalidArgument,
       "Config option 'debug_sub_idx' is -1, and no subgraph of function 'cnn' has that index: "
       "The Empty artifact needs an identity, but function 'cnn' has none"},
      // The search took the count as an int: these ran no iteration at all.
      {"SearchOfMoreIterationsThanItCounts", [] { return test::HostQuantizedModule(); }, kArch,
       kTiles + "target: Simulator\nscheduler_config:\n  mode: Slow\n  "
                "main_scheduling_iterations: 4294967295\n",
       Type::kInvalidArgument,
       "Config option 'main_scheduling_iterations' is 4294967295, more than the 2147483647 "
       "iterations a search runs"},
      {"PartitionSearchOfMoreIterationsThanItCounts", [] { return test::HostCnnModule(); }, kArch,
       kTiles + "target: SimulatorBf16\nscheduler_config:\n  mode: Slow\n  partitions: 2\n  "
                "pre_scheduling_iterations: 2147483648\n",
       Type::kInvalidArgument,
       "Config option 'pre_scheduling_iterations' is 2147483648, more than the 2147483647 "
       "iterations a search runs"},
      // Spread as if no size were set, then failed the fixed-spread check ("Check failed:
      // !found_incomplete") on every convolution that spread in two groups.
      {"NegativeFixedInterconnectSize", [] { return test::HostQuantizedModule(); }, kArch,
       kTiles + "target: Simulator\nscheduler_config:\n  wide_input_mode: true\n  "
                "fixed_interconnect_size: -1\n",
       Type::kInvalidArgument,
       "Config option 'fixed_interconnect_size' is -1; it takes 0 (the compiler chooses the "
       "interconnect's length) or a positive length"},
      {"MisspelledTarget", [] { return test::HostCnnModule(); }, kArch,
       kTiles + "target: Simulater\n", Type::kInvalidArgument,
       "Incorrect target Simulater" + kTargetList},
      {"UnknownPresetOnTheFloatInterpreter", [] { return test::HostCnnModule(); },
       "arch: AXOM999R0000", kTiles + "target: Interpreter\n", Type::kRuntimeError,
       "Wrong arch config 'arch: AXOM999R0000': 'AXOM999R0000' is not a preset; the presets are " +
           ArchPresetNames()},
      {"ReadOfATensorNoNodeProduces",
       [] {
         return EditedCnn([](ir::Graph& g) { NodeOf<ir::ReLU>(g, "relu1").input.id = "bias"; });
       },
       kArch, "", Type::kRuntimeError,
       "Node 'relu1' (ReLU) reads 'bias', which no node of function 'cnn' produces: Input tensor "
       "producer of bias does not exist in the graph"},
      {"GraphOutputNoNodeProduces",
       [] {
         return EditedCnn([](ir::Graph& g) {
           g.operators.back().get<ir::OutputNode>()->outputs.front().id = "conv3";
         });
       },
       kArch, "", Type::kRuntimeError,
       "The OutputNode reads 'conv3', which no node of function 'cnn' produces: Input tensor "
       "producer of conv3 does not exist in the graph"},
      {"ReadAsAnotherTypeThanProduced",
       [] {
         return EditedCnn(
             [](ir::Graph& g) { NodeOf<ir::ReLU>(g, "relu1").input.type = ir::DataType::Int8; });
       },
       kArch, "", Type::kRuntimeError,
       "Node 'relu1' (ReLU) reads 'bias1' as Int8, but node 'bias1' (Bias) produces it as "
       "Float32: Mismatch tensor types at id bias1"},
      // Before the check the float32 Interpreter ran such a graph.
      {"TensorOfTwoProducers",
       [] {
         return EditedCnn([](ir::Graph& g) {
           NodeOf<ir::MaxPool2d>(g, "pool").input.id = "bias1";
           NodeOf<ir::ReLU>(g, "relu1").output.id = "bias1";
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Tensor 'bias1' of function 'cnn' is the output of two nodes, a Bias and a ReLU; each "
       "tensor has one producer"},
      {"GraphWithoutOutputNode",
       [] { return EditedCnn([](ir::Graph& g) { g.operators.pop_back(); }); }, kArch, "",
       Type::kInvalidArgument,
       "Function 'cnn' has no OutputNode; a graph lists its outputs in one"},
      {"GraphWithTwoOutputNodes",
       [] { return EditedCnn([](ir::Graph& g) { g.operators.push_back(g.operators.back()); }); },
       kArch, "", Type::kInvalidArgument,
       "Function 'cnn' has two OutputNodes; a graph lists all its outputs in one"},
      // The float32 Interpreter failed at its run with "map::at".
      {"OutputNodeNotLast",
       [] {
         return EditedCnn([](ir::Graph& g) {
           std::rotate(g.operators.begin(), g.operators.end() - 1, g.operators.end());
         });
       },
       kArch, "", Type::kRuntimeError,
       "Function 'cnn' lists its OutputNode at position 0 of 10; a graph ends with it: Graph does "
       "not end with its OutputNode"},
      // The other roads order the nodes themselves; the bf16 cast took them as given and its
      // interpreter computed other values.
      {"NodeBeforeItsInputOnABf16Target",
       [] { return EditedCnn([](ir::Graph& g) { std::swap(g.operators[4], g.operators[5]); }); },
       kArch, "", Type::kInvalidArgument,
       "Target {target} takes a graph in evaluation order, and node 'relu1' (ReLU) of function "
       "'cnn' reads 'bias1' before node 'bias1' (Bias) produces it",
       kBf16Targets},
      {"EmptyNode",
       [] {
         return EditedCnn(
             [](ir::Graph& g) { g.operators.insert(g.operators.begin() + 1, ir::NodeVariant{}); });
       },
       kArch, "", Type::kInvalidArgument,
       "Node 1 of function 'cnn' is empty: it holds none of the node kinds"},
      {"ModuleOfTwoFunctions",
       [] {
         ir::Module mod = test::HostCnnModule();
         mod.functions["head"] = mod.functions.at("cnn");
         return mod;
       },
       kArch, "", Type::kRuntimeError,
       "The module has 2 functions ('cnn', 'head'), and a module holds one: Received more than 1 "
       "IR functions in the module"},
      {"ModuleWithoutFunction", [] { return ir::Module{}; }, kArch, "", Type::kRuntimeError,
       "The module has no function; a module holds one"},
      // The float32 Interpreter read past the end of a bias shorter than the channels.
      {"BiasOfOtherLengthThanTheChannels",
       [] {
         return EditedCnn([](ir::Graph& g) {
           for (ir::NodeVariant& node : g.operators) {
             if (auto* b = node.get<ir::FloatVecConstant>(); b && b->output.id == "b1") {
               b->values.resize(2);
               b->output.shape = ir::Shape({2}, ir::layout::C);
             }
           }
           NodeOf<ir::BiasAdd>(g, "bias1").bias.shape = ir::Shape({2}, ir::layout::C);
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Node 'bias1' (BiasAdd): bias 'b1' holds 2 values, but its data 'conv1' 1x4x8x8 has 4 "
       "channels"},
      {"SumOfOperandsThatDoNotBroadcast",
       [] {
         return EditedCnn([](ir::Graph& g) {
           const ir::Tensor relu = NodeOf<ir::ReLU>(g, "relu1").output;
           const ir::Tensor pool = NodeOf<ir::MaxPool2d>(g, "pool").output;
           const ir::Tensor sum = HostTensor("sum", {1, 4, 8, 8});
           g.operators.insert(g.operators.end() - 1, ir::NodeVariant(ir::AddOp{relu, pool, sum}));
           g.operators.back().get<ir::OutputNode>()->outputs.push_back(sum);
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Node 'sum' (AddOp): operand 'pool' 1x4x4x4 neither matches nor broadcasts to operand "
       "'relu1' 1x4x8x8"},
      {"ScaleNamedByNoTensor",
       [] { return EditedQuantized([](ir::QuantizedConv2d& c) { c.input_scale.id.clear(); }); },
       kArch, "", Type::kInvalidArgument, "Node 'c' (QConv) names no scale tensor for 'x'",
       kIntegerTargets},
      {"ScaleNoNodeProduces",
       [] { return EditedQuantized([](ir::QuantizedConv2d& c) { c.input_scale.id = "s9"; }); },
       kArch, "", Type::kRuntimeError,
       "Node 'c' (QConv) reads 's9', which no node of function 'qnet' produces", kIntegerTargets},
      {"ScaleFromAnInt32Constant",
       [] {
         return EditedQuantized([](ir::QuantizedConv2d& c) { c.input_scale = c.input_zero_point; });
       },
       kArch, "", Type::kRuntimeError,
       "Node 'c' (QConv) takes its scale 'z1' of 'x' from node 'z1' (i32Const), and a scale is a "
       "float constant: Scale is not a float constant",
       kIntegerTargets},
      // Borders that keep the 8x8 output of the 3x3 convolution by their stride. A border as
      // wide as the kernel left tiles that read only padding (the Simulator failed a check); one
      // of a million rows made the interpreter pad the 192-byte input to 60 MB (a million on
      // every side would ask for 12 TB).
      {"ConvolutionPaddedPastItsKernel",
       [] {
         return EditedQuantized([](ir::QuantizedConv2d& c) {
           c.padding = {8, 8, 8, 8};
           c.strides = {3, 3};
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Target {target} cannot compile network 'qnet': node 'c' (QuantizedConv2d) pads 8 rows at "
       "the top, as many as its dilated kernel spans (3), so its outer rows read only padding; "
       "the padding stays below the kernel's extent",
       kIntegerTargets},
      {"ConvolutionPaddedPastTheChips",
       [] {
         return EditedQuantized([](ir::QuantizedConv2d& c) {
           c.padding = {1, 1, 260, 260};
           c.strides = {1, 75};
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Target {target} cannot compile network 'qnet': node 'c' (QuantizedConv2d) pads 260 "
       "columns at the left, and architecture 'AXOM180R0003' pads at most 256",
       kIntegerTargets},
      {"ConvolutionPaddedAMillionRows",
       [] {
         return EditedQuantized([](ir::QuantizedConv2d& c) {
           c.padding = {1000000, 1000000, 1, 1};
           c.strides = {285715, 1};
         });
       },
       kArch, "", Type::kInvalidArgument,
       "Target {target} cannot compile network 'qnet': node 'c' (QuantizedConv2d) pads 1000000 "
       "rows at the top, and architecture 'AXOM180R0003' pads at most 256",
       kIntegerTargets},
      // The interpreter's input mover failed a check with its expression at CreateExecutor, the
      // Simulator at its run.
      {"GraphInputQuantisedPerChannel",
       [] {
         ir::Module mod = test::HostQuantizedModule();
         mod.functions.at("qnet").quantization_params["x"] = {{0.02f, 128}, {0.03f, 128}};
         return mod;
       },
       kArch, "", Type::kRuntimeError,
       "Graph input 'x' of function 'qnet' has 2 quantisation parameters, and the tensors at a "
       "graph's ends are quantised per tensor: Only per tensor quant/dequant allowed",
       kIntegerTargets},
      // The bf16 cast has no form of a quantized node; it ended with a checked expression or a
      // mangled type name.
      {"QuantizedNetworkOnABf16Target", [] { return test::HostQuantizedModule(); }, kArch, "",
       Type::kInvalidArgument,
       "Target {target} compiles float networks, but network 'qnet' is a quantized network (node "
       "'c' is a QuantizedConv2d): compile it for an integer target",
       kBf16Targets},
      {"FcOnABf16Target", FloatFc, kArch, "", Type::kInvalidArgument,
       "Target {target} compiles float networks, but network 'fcnet' is a quantized network (node "
       "'fc' is a Fc): compile it for an integer target",
       kBf16Targets},
      // The bf16 unit's sampling tables take the upper neighbour past one half, the bf16 road's
      // operator the lower one (it rounds with "align_corners"): SimulatorBf16 and
      // InterpreterHwBf16 gave different rows and columns.
      {"NearestUpsamplingByThreeOnABf16Target",
       [] { return Upsampled(4, 4, 12, 12, "nearest_neighbor", "asymmetric"); }, kArch, "",
       Type::kInvalidArgument,
       "Target {target} cannot compile network 'upnet': node 'up' (UpsamplingFp) samples 4 rows "
       "into 12 by nearest neighbours in mode \"asymmetric\": output row 2 reads source row 0, "
       "and the bf16 unit's sampling table, which takes the upper neighbour past one half, reads "
       "row 1",
       kBf16UnitTargets},
      {"NearestHalfPixelColumnsOnABf16Target",
       [] { return Upsampled(4, 4, 4, 8, "nearest_neighbor", "half_pixel"); }, kArch, "",
       Type::kInvalidArgument,
       "Target {target} cannot compile network 'upnet': node 'up' (UpsamplingFp) samples 4 "
       "columns into 8 by nearest neighbours in mode \"half_pixel\": output column 2 reads "
       "source column 0, and the bf16 unit's sampling table, which takes the upper neighbour past "
       "one half, reads column 1",
       kBf16UnitTargets},
      {"NearestAlignCornersOnABf16Target",
       [] { return Upsampled(2, 2, 3, 3, "nearest_neighbor", "align_corners"); }, kArch, "",
       Type::kInvalidArgument,
       "Target {target} cannot compile network 'upnet': node 'up' (UpsamplingFp) samples 2 rows "
       "into 3 by nearest neighbours in mode \"align_corners\": output row 1 reads source row "
       "1, and the bf16 unit's sampling table, which takes the upper neighbour past one half, "
       "reads row 0",
       kBf16UnitTargets},
      // The bf16 matrix road met the channel axis only in its lowering, with an internal check.
      {"TransposeOfAMatrixIntoChannelsOnABf16Target",
       [] {
         return TransposedMatrix({'N', 'C', 'W'});
       },
       kArch, "", Type::kInvalidArgument,
       "Target {target} cannot compile network 'tnet': node 't' (Transpose) declares its output in "
       "layout NCW, with a channel axis, in a network whose inputs have none; the bf16 matrix "
       "road computes matrices of rows and columns only",
       kBf16UnitTargets},
      // The main IP's translator stopped at the permutator run with an instruction type name,
      // and only on the simulated road; the chip-exact interpreter computed the transpose.
      {"TransposeOfAMatrixWithoutAPermutator", [] { return TransposedMatrix(ir::layout::NHW); },
       kArch, "", Type::kInvalidArgument,
       "Target {target} cannot compile network 'tnet': node 't' (Transpose) runs on a permutator "
       "(reshaper) unit, and architecture 'AXOM180R0003' has none",
       kBf16UnitTargets},
      {"UnmovedTransposeWithoutAPermutator", UnmovedTranspose, kArch, "", Type::kInvalidArgument,
       "Target {target} cannot compile network 'tnet': node 't' (Transpose) runs on a permutator "
       "(reshaper) unit, and architecture 'AXOM180R0003' has none",
       kBf16UnitTargets},
      {"ArchTextThatIsNoYaml", [] { return test::HostCnnModule(); }, "arch: [AXOM180R0003",
       kTiles + "target: InterpreterHw\n", Type::kRuntimeError,
       "ERROR while parsing arch string: Wrong arch config 'arch: [AXOM180R0003': yaml-cpp: error "
       "at line 1, column 1: end of sequence flow not found"},
      {"ConfigTextThatIsNoYaml", [] { return test::HostCnnModule(); }, kArch,
       "max_tile_height: 64\ntarget: [Simulator", Type::kRuntimeError,
       "Wrong compiler config 'max_tile_height: 64\ntarget: [Simulator': yaml-cpp: error at line "
       "2, column 1: end of sequence flow not found"},
      {"ConcatenationInputOfAnotherHeight",
       [] {
         ir::Module mod = test::HostResidualCnnModule();
         for (ir::NodeVariant& node : mod.functions.at("rescnn").operators) {
           if (auto* cat = node.get<ir::Concatenate>()) {
             cat->inputs[1].shape = ir::Shape({1, 8, 16, 16}, ir::layout::NCHW);
           }
         }
         return mod;
       },
       kArch, "", Type::kRuntimeError,
       "Node 'cat' (Concatenate): input 'r2' 1x8x16x16 and output 'cat' 1x16x32x32 differ in the "
       "height extent: Shape validation failed. Tensor height dimension does not match between "
       "'cat' and 'r2'"},
      // The float32 Interpreter read past the end of the weight.
      {"ConstantOfFewerValuesThanItsExtents",
       [] {
         return EditedCnn([](ir::Graph& g) {
           for (ir::NodeVariant& node : g.operators) {
             if (auto* w = node.get<ir::FloatVecConstant>(); w && w->output.id == "w1") {
               w->values.resize(10);
             }
           }
         });
       },
       kArch, "", Type::kRuntimeError,
       "Node 'w1' (f32Const) of function 'cnn' holds 10 values, and its extents 4x3x3x3 need 108: "
       "Constant w1 holds fewer values than its shape needs"},
      {"QuantizedMul",
       [] {
         ir::Module mod = test::HostQuantizedModule();
         ir::Graph& g = mod.functions.at("qnet");
         const ir::Requantize rq = *g.operators[g.operators.size() - 2].get<ir::Requantize>();
         ir::QuantizedMul mul{rq.output,       rq.output,
                              rq.output_scale, rq.output_zero_point,
                              rq.output_scale, rq.output_zero_point,
                              rq.output_scale, rq.output_zero_point,
                              rq.output};
         mul.output.id = "m";
         g.operators.insert(g.operators.end() - 1, ir::NodeVariant(mul));
         g.operators.back().get<ir::OutputNode>()->outputs = {mul.output};
         return mod;
       },
       kArch, "", Type::kRuntimeError,
       "Node 'm' (QMul) of function 'qnet' is a QuantizedMul, which no target compiles: Unknown "
       "operator relations.",
       kIntegerTargets},
      // The quantize transform refused it after calibration, with a checked expression.
      {"BiasAfterAPoolingThroughTheQuantizer", PooledBias, kArch, kTiles + "target: Quantizer\n",
       Type::kRuntimeError,
       "Node 'y' (BiasAdd) of network 'pooled' adds its bias to 'p', which a MaxPool2d produces, "
       "and the quantizer takes a bias only right after a convolution: Input on data path to y is "
       "not a Conv, instead it's a MaxPool2d"},
      // The quantizer takes the nodes in graph order; the first it cannot observe is the
      // Fc's integer zero point.
      {"FcThroughTheQuantizer", FloatFc, kArch, kTiles + "target: Quantizer\n", Type::kRuntimeError,
       "Node 'iz' (i32Const) cannot be calibrated by the quantizer"},
  };
}

// What Compile threw: the type's name and the text, or "nothing".
std::pair<std::string, std::string> Thrown(const ir::Module& mod, const std::string& arch,
                                           const std::string& config) {
  try {
    compile::Compile(mod, arch, config);
  } catch (const std::invalid_argument& e) {
    return {"std::invalid_argument", e.what()};
  } catch (const std::runtime_error& e) {
    return {"std::runtime_error", e.what()};
  } catch (const std::exception& e) {
    return {typeid(e).name(), e.what()};
  }
  return {"nothing", ""};
}

TEST(CompileHostMistakes, EachIsRefusedNamingWhatTheHostWrote) {
  // The interpreter road writes its Graphviz files into the working directory.
  const test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const Mistake& mistake : Mistakes()) {
    std::vector<std::string> configs;
    if (!mistake.config.empty()) configs.push_back(mistake.config);
    std::vector<std::string> messages;
    if (!mistake.config.empty()) messages.push_back(mistake.message);
    for (const char* target : mistake.targets) {
      if (!mistake.config.empty()) break;
      configs.push_back(kTiles + "target: " + target + "\n");
      std::string message = mistake.message;
      if (const std::size_t at = message.find("{target}"); at != std::string::npos) {
        message.replace(at, std::string_view("{target}").size(), target);
      }
      messages.push_back(message);
    }
    const std::string type =
        mistake.type == Type::kInvalidArgument ? "std::invalid_argument" : "std::runtime_error";
    for (std::size_t i = 0; i < configs.size(); ++i) {
      const auto [thrown_type, text] = Thrown(mistake.module(), mistake.arch, configs[i]);
      EXPECT_EQ(thrown_type, type) << mistake.name << " with " << configs[i];
      EXPECT_EQ(text, messages[i]) << mistake.name << " with " << configs[i];
    }
  }
  std::filesystem::current_path(previous);
}

// Worker counts no system runs (Linux runs at most 4194304 threads, and each compile starts two
// pools): 4294967295 asked for 32 GB of thread slots before its first thread, 100000 started
// every thread the machine had free, and both ended in "Resource temporarily unavailable".
// Refused before any worker starts, naming the option and the value, on the roads that start
// the pools.
TEST(CompileHostMistakes, WorkerCountNoSystemRunsIsRefusedNamingTheOption) {
  const struct {
    const char* workers;
    const char* target;
  } cases[] = {
      {"4294967295", "Simulator"},
      {"2097153", "Simulator"},
      {"0x80000000", "SimulatorBf16"},
  };
  for (const auto& c : cases) {
    const ir::Module mod = std::string_view(c.target) == "SimulatorBf16"
                               ? test::HostCnnModule()
                               : test::HostQuantizedModule();
    const auto [type, text] = Thrown(
        mod, kArch, kTiles + "target: " + c.target + "\ncompiler_workers: " + c.workers + "\n");
    const std::string value = std::to_string(std::stoull(c.workers, nullptr, 0));
    EXPECT_EQ(type, "std::invalid_argument") << c.workers;
    EXPECT_THAT(text, ::testing::StartsWith("Config option 'compiler_workers' is " + value +
                                            ", but the compiler starts two pools of that many "
                                            "worker threads and this system runs at most "))
        << c.workers;
  }
}

// The float32 Interpreter does not read the architecture text; it keeps one that is no YAML.
// The float32 Interpreter stores the architecture text as it is; its executor then refuses a
// text that is no YAML with Compile's words for it, the text and the parser's place.
TEST(CompileHostMistakes, InterpreterKeepsAnArchTextThatIsNoYaml) {
  const test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::vector<std::uint8_t> artifact = compile::Compile(
      test::HostCnnModule(), "arch: [AXOM180R0003", kTiles + "target: Interpreter\n");
  std::filesystem::current_path(previous);
  EXPECT_FALSE(artifact.empty());
  EXPECT_THAT([&] { execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(
                  "Wrong arch config 'arch: [AXOM180R0003': yaml-cpp: error at line 1, column 1: "
                  "end of sequence flow not found")));
}

// The compile's logging set-up happens once per process, so each case runs in a process of its
// own, started with the glog variable of the case. The test program's own main sets the glog
// flags after glog read the variables: a kept flag is one that Compile leaves as it was.
struct LoggingCase {
  const char* name;
  const char* variable;  // null: the host sets none
  bool (*holds)(int minloglevel_before, bool logtostderr_before);
};

const LoggingCase kLoggingCases[] = {
    {"Defaults", nullptr,
     [](int, bool) {
       return FLAGS_minloglevel == 0 && FLAGS_alsologtostderr && !FLAGS_logtostderr;
     }},
    {"MinLogLevel", "GLOG_minloglevel",
     [](int before, bool) { return FLAGS_minloglevel == before; }},
    {"LogToStderr", "GLOG_logtostderr",
     [](int, bool before) { return FLAGS_logtostderr == before; }},
    {"StderrThreshold", "GLOG_stderrthreshold", [](int, bool) { return !FLAGS_alsologtostderr; }},
};

TEST(CompileLogging, KeepsTheGlogVariablesAHostSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test::TempDir dir;
  for (const LoggingCase& c : kLoggingCases) {
    SCOPED_TRACE(c.name);
    if (c.variable != nullptr) setenv(c.variable, "1", 1);
    EXPECT_EXIT(
        {
          std::filesystem::current_path(dir.path());
          const int level = FLAGS_minloglevel;
          const bool to_stderr = FLAGS_logtostderr;
          compile::Compile(test::HostCnnModule(), kArch, kTiles + "target: Interpreter\n");
          std::_Exit(c.holds(level, to_stderr) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    if (c.variable != nullptr) unsetenv(c.variable);
  }
}

}  // namespace
}  // namespace nyra::compile_mistakes_test
