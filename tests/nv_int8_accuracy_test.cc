// The int8 roads against float32: networks quantised by the calibration road run on
// InterpreterHw (and, for the small networks that once showed a fault, on each preset's
// Simulator, which must agree with it bit for bit), and each output stays within its
// quantisation error of the float32 network: a cosine similarity near 1 and a bounded worst
// error in output steps.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "nv_compile.h"
#include "nv_execute.h"
#include "support/standard_networks.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

using test::StandardActivation;

// One preset of each IP generation and configuration the int8 road serves: the generic IP with
// and without a depthwise unit, the first-generation chip and the second-generation chip.
const char* const kPresets[] = {"AXOM180R0001", "AXOM180R0002", "AXOM180R0003", "AXOK145T0001",
                                "AXOK185R0003"};

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

std::size_t Count(const ir::Tensor& t) {
  std::size_t n = 1;
  for (std::int32_t e : t.shape.shape) n *= static_cast<std::size_t>(e);
  return n;
}

// The caller's buffers of one run: the inputs uniform in [-1, 1) from `seed`, then the outputs.
struct Io {
  std::vector<std::vector<float>> buffers;
  std::size_t inputs = 0;

  Io(const ir::Graph& graph, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (const ir::NodeVariant& node : graph.operators) {
      const auto* var = node.get<ir::Var>();
      if (var == nullptr) continue;
      std::vector<float>& b = buffers.emplace_back(Count(var->output));
      for (float& v : b) v = d(rng);
      ++inputs;
    }
    for (const ir::Tensor& t : graph.operators.back().get<ir::OutputNode>()->outputs) {
      buffers.emplace_back(Count(t), NAN);
    }
  }
  execute::IoBuffers Pointers() {
    execute::IoBuffers io;
    for (auto& b : buffers) io.push_back(b.data());
    return io;
  }
  const std::vector<float>& Output(std::size_t o) const { return buffers.at(inputs + o); }
  std::size_t Outputs() const { return buffers.size() - inputs; }
};

// Runs `artifact` on `io`, in a scratch working directory (the interpreter road writes its
// Graphviz files there).
void Run(const std::vector<std::uint8_t>& artifact, const std::string& name, Io& io) {
  const test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  execute::IoBuffers pointers = io.Pointers();
  execute::Execute(executor.get(), name, pointers);
  std::filesystem::current_path(previous);
}

// How far an int8 output is from the float32 one.
struct Accuracy {
  double cosine = 1.0;
  double worst_steps = 0.0;
};

Accuracy Compare(const std::vector<float>& want, const std::vector<float>& got, float step) {
  double dot = 0.0, ww = 0.0, gg = 0.0;
  Accuracy a;
  for (std::size_t i = 0; i < want.size(); ++i) {
    dot += double{want[i]} * got[i];
    ww += double{want[i]} * want[i];
    gg += double{got[i]} * got[i];
    a.worst_steps = std::max(a.worst_steps, std::fabs(double{got[i]} - want[i]) / step);
  }
  a.cosine = dot / std::sqrt(ww * gg);
  return a;
}

// The first differing element of each output of two runs; empty when they agree bit for bit.
std::string Differences(const Io& a, const Io& b) {
  std::ostringstream text;
  for (std::size_t o = 0; o < a.Outputs(); ++o) {
    const std::vector<float>& x = a.Output(o);
    const std::vector<float>& y = b.Output(o);
    std::size_t differing = 0, first = 0;
    for (std::size_t e = 0; e < x.size(); ++e) {
      if (std::memcmp(&x[e], &y[e], sizeof(float)) == 0) continue;
      if (differing++ == 0) first = e;
    }
    if (differing == 0) continue;
    text << "output " << o << ": " << differing << " of " << x.size() << " differ, first at "
         << first << ": " << x[first] << " against " << y[first] << "\n";
  }
  return text.str();
}

// Whether `module` holds a hard swish or a SiLU (which runs as one), whose output scale the
// calibration road floors for the generic activation unit only.
bool HasHardSwish(const ir::Module& module) {
  for (const auto& [name, graph] : module.functions) {
    for (const ir::NodeVariant& node : graph.operators) {
      if (node.is<ir::HSwishFp>() || node.is<ir::SiLUFp>()) return true;
    }
  }
  return false;
}

constexpr const char* kFirstGeneration = "AXOM180R0002";

// A float32 network, its int8 modules from the calibration road (one quantized for the generic
// activation unit, one for the first-generation chip where they differ), and the float32
// outputs of one seeded input.
struct Calibrated {
  std::string name;
  ir::Module float_module;
  ir::Module int8_module;
  ir::Module int8_first_generation;
  Io reference;

  Calibrated(const ir::Module& float_net, int samples, unsigned input_seed)
      : name(float_net.functions.begin()->first),
        float_module(float_net),
        int8_module(test::QuantizeStandardNetwork(float_net, samples)),
        int8_first_generation(
            HasHardSwish(float_net)
                ? test::QuantizeStandardNetwork(float_net, samples, 1000, 4,
                                                std::string("arch: ") + kFirstGeneration)
                : int8_module),
        reference(float_net.functions.begin()->second, input_seed) {
    Run(compile::Compile(float_module, "arch: AXOM180R0001", Config("Interpreter")), name,
        reference);
  }

  const ir::Module& ModuleFor(const std::string& preset) const {
    return preset == kFirstGeneration ? int8_first_generation : int8_module;
  }

  float Step(const std::string& preset, std::size_t output) const {
    const ir::Graph& g = ModuleFor(preset).functions.at(name);
    const ir::Tensor& t = g.operators.back().get<ir::OutputNode>()->outputs.at(output);
    return g.quantization_params.at(t.id).at(0).scale;
  }

  // The worst accuracy over the outputs of `target` on `preset`; the run's buffers in `io`.
  Accuracy Measure(const std::string& preset, const std::string& target, Io& io) const {
    Run(compile::Compile(ModuleFor(preset), "arch: " + preset, Config(target)), name, io);
    Accuracy worst;
    for (std::size_t o = 0; o < io.Outputs(); ++o) {
      const Accuracy a = Compare(reference.Output(o), io.Output(o), Step(preset, o));
      worst.cosine = std::min(worst.cosine, a.cosine);
      worst.worst_steps = std::max(worst.worst_steps, a.worst_steps);
    }
    return worst;
  }
};

// The interpreter's kernels on these tensors gain little from many threads, and on a loaded
// machine waiting threads cost seconds.
class FewThreads : public ::testing::Environment {
 public:
  void SetUp() override {
    previous_ = omp_get_max_threads();
    omp_set_num_threads(std::min(previous_, 4));
  }
  void TearDown() override { omp_set_num_threads(previous_); }

 private:
  int previous_ = 1;
};
const auto* const kFewThreads = ::testing::AddGlobalTestEnvironment(new FewThreads);

// ---- Small networks that showed a fault: InterpreterHw and the Simulator of every preset ----

// a = ReLU(conv1x1 x), y = ReLU(conv3x3 a), out = a + y: the residual merge absorbs y's block,
// whose ReLU the merged block has to keep.
ir::Module ReluBranchNet() {
  test::StandardNetBuilder net(90);
  const ir::Tensor x = net.Input("x", {1, 8, 24, 24});
  const ir::Tensor a = net.Conv("a", x, 32, 1, 1, 0, StandardActivation::kReLU);
  const ir::Tensor y = net.Conv("y", a, 32, 3, 1, 1, StandardActivation::kReLU);
  return net.Module("relubranch", {net.Add("out", a, y)});
}

// One 3x3 convolution with hard swish, whose calibrated output range alone gives a scale near
// 0.01, where the generic unit's 9-bit constants would saturate.
ir::Module HardSwishNet() {
  test::StandardNetBuilder net(91);
  const ir::Tensor x = net.Input("x", {1, 8, 24, 24});
  return net.Module("hswish", {net.Conv("out", x, 16, 3, 1, 1, StandardActivation::kHardSwish)});
}

// a = conv1x1 x is read by the convolution y and by the concatenation of a with a second
// branch, the wider sum y + conv3x3 y; the head reads the concatenation. a keeps the domain its
// convolution reader measured and has to enter the concatenation's on its way in (unmended:
// 19.6 steps off).
ir::Module ConcatDomainNet() {
  test::StandardNetBuilder net(92);
  const ir::Tensor x = net.Input("x", {1, 8, 24, 24});
  const ir::Tensor a = net.Conv("a", x, 16, 1, 1, 0, StandardActivation::kLeakyReLU);
  const ir::Tensor y = net.Conv("y", a, 16, 3, 1, 1, StandardActivation::kLeakyReLU);
  const ir::Tensor z = net.Conv("z", y, 16, 3, 1, 1, StandardActivation::kLeakyReLU);
  const ir::Tensor cat = net.Concat("cat", {a, net.Add("s", y, z)});
  return net.Module("concatdomain", {net.Conv("out", cat, 16, 1, 1, 0, StandardActivation::kNone)});
}

struct FaultCase {
  const char* name;
  ir::Module (*build)();
  // Bounds that hold on every preset; before the mends the worst errors were 75.9, 37.7 and 19.6
  // output steps.
  double min_cosine;
  double max_steps;
};

class Int8Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Int8Fault, EveryPresetStaysNearFloatAndTheSimulatorAgrees) {
  const FaultCase& c = GetParam();
  const Calibrated net(c.build(), 8, 77);
  for (const char* preset : kPresets) {
    Io interpreter(net.float_module.functions.at(net.name), 77);
    const Accuracy a = net.Measure(preset, "InterpreterHw", interpreter);
    std::cout << c.name << " " << preset << ": cosine " << a.cosine << ", worst " << a.worst_steps
              << " steps\n";
    EXPECT_GE(a.cosine, c.min_cosine) << preset;
    EXPECT_LE(a.worst_steps, c.max_steps) << preset;
    Io simulator(net.float_module.functions.at(net.name), 77);
    net.Measure(preset, "Simulator", simulator);
    EXPECT_EQ(Differences(simulator, interpreter), "") << preset;
  }
}

INSTANTIATE_TEST_SUITE_P(Nets, Int8Fault,
                         ::testing::Values(FaultCase{"ReluBranch", ReluBranchNet, 0.999, 3.0},
                                           FaultCase{"HardSwish", HardSwishNet, 0.999, 2.0},
                                           FaultCase{"ConcatDomain", ConcatDomainNet, 0.999, 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A calibrated hard swish whose output scale is forced below 6/255 compiles for the
// first-generation chip, which works in the accumulator domain, and is refused for the others
// with the node, its scale and the bound.
TEST(Int8HardSwishScale, BelowTheBoundIsRefusedOnTheGenericActivationUnit) {
  ir::Module mod = test::QuantizeStandardNetwork(HardSwishNet(), 4);
  ir::Graph& g = mod.functions.at("hswish");
  std::string scale_id, node_id;
  for (const ir::NodeVariant& node : g.operators) {
    if (const auto* h = node.get<ir::HSwish>()) {
      scale_id = h->output_scale.id;
      node_id = h->output.id;
    }
  }
  ASSERT_FALSE(scale_id.empty());
  for (ir::NodeVariant& node : g.operators) {
    auto* constant = node.get<ir::FloatVecConstant>();
    if (constant != nullptr && constant->output.id == scale_id) constant->values = {0.0106f};
  }
  EXPECT_NO_THROW(compile::Compile(mod, "arch: AXOM180R0002", Config("InterpreterHw")));
  for (const char* preset : {"AXOM180R0003", "AXOK145T0001", "AXOK185R0003"}) {
    for (const char* target : {"InterpreterHw", "Simulator"}) {
      try {
        compile::Compile(mod, std::string("arch: ") + preset, Config(target));
        ADD_FAILURE() << preset << " " << target << ": no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Hard swish " + node_id +
                                             ": its scale 0.0106 is below 0.0235294 (6/255)"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// ---- The standard networks at their real sizes, on InterpreterHw of every preset ----

struct StandardCase {
  const char* name;
  ir::Module (*build)();
  // The smallest cosine and the worst output error in steps allowed on each preset of kPresets;
  // the steps about a quarter above what was measured.
  double min_cosine[std::size(kPresets)];
  double max_steps[std::size(kPresets)];
};

ir::Module ResNet18() { return test::StandardResNet18(); }
ir::Module MobileNetV2() { return test::StandardMobileNetV2(); }
ir::Module YoloHardSwish() { return test::StandardYoloV5s(StandardActivation::kHardSwish); }
ir::Module YoloLeakyReLU() { return test::StandardYoloV5s(StandardActivation::kLeakyReLU); }

class StandardInt8Network : public ::testing::TestWithParam<StandardCase> {};

// One calibrated module serves every preset.
TEST_P(StandardInt8Network, EveryPresetStaysNearFloat) {
  const StandardCase& c = GetParam();
  const Calibrated net(c.build(), 2, 99);
  for (std::size_t p = 0; p < std::size(kPresets); ++p) {
    Io io(net.float_module.functions.at(net.name), 99);
    const Accuracy a = net.Measure(kPresets[p], "InterpreterHw", io);
    std::cout << c.name << " " << kPresets[p] << ": cosine " << a.cosine << ", worst "
              << a.worst_steps << " steps\n";
    EXPECT_GE(a.cosine, c.min_cosine[p]) << kPresets[p];
    EXPECT_LE(a.worst_steps, c.max_steps[p]) << kPresets[p];
  }
}

// The hard-swish detector's signal shrinks along its depth to under two steps of 6/255, the
// smallest scale whose constants the generic activation unit holds, and that unit rounds a hard
// swish's input at its output scale before the product, which biases the results upwards (a
// sixth of a step near zero, up to half a step in places). Its error therefore accumulates to
// cosine 0.9856 on the generic presets. The first-generation chip applies the hard swish in the
// accumulator domain and takes the module quantized for it, whose hard-swish scales keep their
// calibrated ranges: cosine 0.9995, worst 5.5 steps (with the generic unit's floor it was
// 0.9903 and 15.4 steps).
INSTANTIATE_TEST_SUITE_P(Nets, StandardInt8Network,
                         ::testing::Values(StandardCase{"ResNet18",
                                                        ResNet18,
                                                        {0.99, 0.99, 0.99, 0.99, 0.99},
                                                        {4.5, 4.5, 4.5, 4.5, 4.5}},
                                           StandardCase{"MobileNetV2",
                                                        MobileNetV2,
                                                        {0.99, 0.99, 0.99, 0.99, 0.99},
                                                        {4.5, 4.5, 4.5, 4.5, 4.5}},
                                           StandardCase{"YoloHardSwish",
                                                        YoloHardSwish,
                                                        {0.984, 0.999, 0.984, 0.984, 0.984},
                                                        {25.5, 7, 25.5, 25.5, 25.5}},
                                           StandardCase{"YoloLeakyReLU",
                                                        YoloLeakyReLU,
                                                        {0.99, 0.99, 0.99, 0.99, 0.99},
                                                        {11.5, 9.5, 11.5, 11.5, 11.5}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra
