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
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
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
  // Back to the previous directory also when the run throws, before the scratch one goes.
  struct Cd {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit Cd(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~Cd() { std::filesystem::current_path(previous); }
  } cd(dir.path());
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  execute::IoBuffers pointers = io.Pointers();
  execute::Execute(executor.get(), name, pointers);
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

// x 16x32x32 -> a, b = 3x3 convolutions to 16 channels with ReLU -> the output concat(a, b):
// its second part starts inside the first channel group (unmended: channels 16-31 read 0).
ir::Module ConcatOutputNet() {
  test::StandardNetBuilder net(118);
  const ir::Tensor x = net.Input("x", {1, 16, 32, 32});
  const ir::Tensor a = net.Conv("a", x, 16, 3, 1, 1, StandardActivation::kReLU);
  const ir::Tensor b = net.Conv("b", x, 16, 3, 1, 1, StandardActivation::kReLU);
  return net.Module("concat", {net.Concat("y", {a, b})});
}

// x 16x32x32 -> conv1x1(x) + upsample2x(conv3x3/2(x)): the sum's accumulators lie inside x's
// wider tile past the first tile (unmended: cosine 0.714 on the Simulator). Both branches are
// linear and their sum is requantised once more, so InterpreterHw itself is 6.75 steps off at
// worst.
ir::Module UpsampleAddNet() {
  test::StandardNetBuilder net(119);
  const ir::Tensor x = net.Input("x", {1, 16, 32, 32});
  const ir::Tensor lateral = net.Conv("lat", x, 16, 1, 1, 0, StandardActivation::kNone);
  const ir::Tensor down = net.Conv("down", x, 16, 3, 2, 1, StandardActivation::kNone);
  return net.Module("upadd", {net.Add("y", lateral, net.Upsample("up", down))});
}

// x 16x48x48 -> 3x3 conv to 32 with ReLU -> 2x2 max pool -> global average pool over 24x24,
// pooled in two stages (unmended: no tile size for the Simulator).
ir::Module LargeGlobalPoolNet() {
  test::StandardNetBuilder net(121);
  const ir::Tensor x = net.Input("x", {1, 16, 48, 48});
  const ir::Tensor a = net.Conv("a", x, 32, 3, 1, 1, StandardActivation::kReLU);
  return net.Module("gap", {net.GlobalAvgPool("gap", net.MaxPool("pool", a, 2, 2, 0))});
}

// x 8xHxW -> 1x1 conv to 16 with ReLU -> global average pool over a plane of more than 256
// pixels whose sides share no divisor that stages it in square windows: pooled in equal
// windows per axis (unmended: no tile size for the Simulator on every plane); a plane taller or
// wider than a tile, of 256 pixels or fewer (105x1), is staged too, and no stage is left wider
// than a tile (1x300 once left 1x150).
template <std::int32_t H, std::int32_t W>
ir::Module WideGlobalPoolNet() {
  test::StandardNetBuilder net(128);
  const ir::Tensor x = net.Input("x", {1, 8, H, W});
  const ir::Tensor a = net.Conv("a", x, 16, 1, 1, 0, StandardActivation::kReLU);
  return net.Module("widegap", {net.GlobalAvgPool("gap", a)});
}

// The output concat(ReLU6(conv1x1 x), x): the clipped part takes the concatenation's domain,
// whose zero point the input's negative values raise above 0, so the clip's floor is that zero
// point (unmended: its floor stayed level 0; the first-generation interpreter refused the
// clip at run time and the Simulator passed values below 0).
ir::Module ClippedBesideInputNet() {
  test::StandardNetBuilder net(129);
  const ir::Tensor x = net.Input("x", {1, 16, 8, 8});
  const ir::Tensor a = net.Conv("a", x, 16, 1, 1, 0, StandardActivation::kReLU6);
  return net.Module("clipcat", {net.Concat("y", {a, x})});
}

// a = conv3x3 x is read by the convolution b and by the output concat(a, b): a keeps the
// domain its convolution reader measured, so the parts enter the output's domain on their way.
ir::Module ConcatRequantisedOutputNet() {
  test::StandardNetBuilder net(124);
  const ir::Tensor x = net.Input("x", {1, 16, 8, 8});
  const ir::Tensor a = net.Conv("a", x, 16, 3, 1, 1, StandardActivation::kReLU);
  const ir::Tensor b = net.Conv("b", a, 16, 3, 1, 1, StandardActivation::kNone);
  return net.Module("concatreq", {net.Concat("y", {a, b})});
}

// concat(a, b) of two 16-channel convolutions of x 16x16x16, read by `reader`: its second part
// starts inside the first channel group, which a pool, an up-sampling, a sum or a depthwise
// convolution cannot read past. In the swapped sum the concatenation is the operand the
// residual merge does not absorb (once refused, then one step off while only the compile road
// repacked).
enum class NarrowReader { kMaxPool, kUpsample, kAdd, kAddSwapped, kDepthwise, kGlobalPool };
ir::Module NarrowConcatNet(NarrowReader reader) {
  test::StandardNetBuilder net(125);
  const ir::Tensor x = net.Input("x", {1, 16, 16, 16});
  const ir::Tensor a = net.Conv("a", x, 16, 3, 1, 1, StandardActivation::kReLU);
  const ir::Tensor b = net.Conv("b", x, 16, 1, 1, 0, StandardActivation::kReLU);
  const ir::Tensor cat = net.Concat("cat", {a, b});
  switch (reader) {
    case NarrowReader::kMaxPool:
      return net.Module("catpool", {net.MaxPool("y", cat, 2, 2, 0)});
    case NarrowReader::kUpsample:
      return net.Module("catup", {net.Upsample("y", cat)});
    case NarrowReader::kAdd:
      return net.Module(
          "catadd", {net.Add("y", cat, net.Conv("c", x, 32, 1, 1, 0, StandardActivation::kNone))});
    case NarrowReader::kAddSwapped:
      return net.Module(
          "cataddr", {net.Add("y", net.Conv("c", x, 32, 1, 1, 0, StandardActivation::kNone), cat)});
    case NarrowReader::kDepthwise:
      return net.Module(
          "catdw", {net.Conv("y", cat, 32, 3, 1, 1, StandardActivation::kReLU, /*groups=*/32)});
    case NarrowReader::kGlobalPool:
      return net.Module("catgap", {net.GlobalAvgPool("y", cat)});
  }
  return {};
}
ir::Module NarrowConcatPooledNet() { return NarrowConcatNet(NarrowReader::kMaxPool); }
ir::Module NarrowConcatUpsampledNet() { return NarrowConcatNet(NarrowReader::kUpsample); }
ir::Module NarrowConcatAddedNet() { return NarrowConcatNet(NarrowReader::kAdd); }
ir::Module NarrowConcatAddedSwappedNet() { return NarrowConcatNet(NarrowReader::kAddSwapped); }
ir::Module NarrowConcatDepthwiseNet() { return NarrowConcatNet(NarrowReader::kDepthwise); }
ir::Module NarrowConcatGlobalPoolNet() { return NarrowConcatNet(NarrowReader::kGlobalPool); }

// The concatenation of x with itself read by two 1x1 convolutions, one pooled and summed with
// the other, at 72x72, past one tile: the cut put both readers in the concatenation's region and
// the pool apart (unmended: "Found cycles while performing topological sort").
ir::Module ConcatReadersAroundAPoolNet() {
  using A = StandardActivation;
  test::StandardNetBuilder net(127);
  const ir::Tensor x = net.Input("x", {1, 8, 72, 72});
  const ir::Tensor cat = net.Concat("cat", {x, x});
  const ir::Tensor pooled = net.MaxPool("p", net.Conv("a", cat, 16, 1, 1, 0, A::kReLU), 3, 1, 1);
  return net.Module("catcycle", {net.Add("y", net.Conv("b", cat, 16, 1, 1, 0, A::kNone), pooled)});
}

// A detector's neck at its real sizes: on f 32x80x80, c3 = conv3x3/2 f (64x40x40) and c4 =
// conv3x3/2 c3; the sum p3 = conv1x1 c3 + up(conv1x1 c4) (96x40x40) feeds both the 3x3
// convolution of one pyramid output and the up-sample-and-add p2 = conv1x1 f + up(p3) that is
// the other.
ir::Module DetectorNeckNet() {
  using A = StandardActivation;
  test::StandardNetBuilder net(126);
  const ir::Tensor f = net.Input("x", {1, 32, 80, 80});
  const ir::Tensor c3 = net.Conv("c3", f, 64, 3, 2, 1, A::kReLU);
  const ir::Tensor c4 = net.Conv("c4", c3, 128, 3, 2, 1, A::kReLU);
  const ir::Tensor p4 = net.Conv("l4", c4, 96, 1, 1, 0, A::kNone);
  const ir::Tensor p3 =
      net.Add("p3", net.Conv("l3", c3, 96, 1, 1, 0, A::kNone), net.Upsample("u4", p4));
  const ir::Tensor p2 =
      net.Add("p2", net.Conv("l2", f, 96, 1, 1, 0, A::kNone), net.Upsample("u3", p3));
  return net.Module("neck", {net.Conv("o3", p3, 96, 3, 1, 1, A::kNone), p2});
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

INSTANTIATE_TEST_SUITE_P(
    Nets, Int8Fault,
    ::testing::Values(
        FaultCase{"ReluBranch", ReluBranchNet, 0.999, 3.0},
        FaultCase{"HardSwish", HardSwishNet, 0.999, 2.0},
        FaultCase{"ConcatDomain", ConcatDomainNet, 0.999, 3.0},
        FaultCase{"ConcatOutput", ConcatOutputNet, 0.999, 3.0},
        FaultCase{"UpsampleAdd", UpsampleAddNet, 0.999, 8.5},
        FaultCase{"LargeGlobalPool", LargeGlobalPoolNet, 0.999, 3.0},
        FaultCase{"GlobalPool41x41", WideGlobalPoolNet<41, 41>, 0.999, 3.0},
        FaultCase{"GlobalPool64x19", WideGlobalPoolNet<64, 19>, 0.999, 3.0},
        FaultCase{"GlobalPool64x9", WideGlobalPoolNet<64, 9>, 0.999, 3.0},
        FaultCase{"GlobalPool63x16", WideGlobalPoolNet<63, 16>, 0.999, 3.0},
        FaultCase{"GlobalPool105x1", WideGlobalPoolNet<105, 1>, 0.999, 3.0},
        FaultCase{"GlobalPool1x300", WideGlobalPoolNet<1, 300>, 0.999, 3.0},
        FaultCase{"ClippedBesideInput", ClippedBesideInputNet, 0.999, 3.0},
        FaultCase{"ConcatRequantisedOutput", ConcatRequantisedOutputNet, 0.999, 3.0},
        FaultCase{"NarrowConcatPooled", NarrowConcatPooledNet, 0.999, 3.0},
        FaultCase{"NarrowConcatUpsampled", NarrowConcatUpsampledNet, 0.999, 3.0},
        FaultCase{"NarrowConcatAdded", NarrowConcatAddedNet, 0.999, 3.0},
        FaultCase{"NarrowConcatAddedSwapped", NarrowConcatAddedSwappedNet, 0.999, 3.0},
        FaultCase{"NarrowConcatDepthwise", NarrowConcatDepthwiseNet, 0.999, 3.0},
        FaultCase{"NarrowConcatGlobalPool", NarrowConcatGlobalPoolNet, 0.999, 3.0},
        FaultCase{"ConcatReadersAroundAPool", ConcatReadersAroundAPoolNet, 0.999, 3.0},
        FaultCase{"DetectorNeck", DetectorNeckNet, 0.998, 8.5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Transposed, dilated and dead-channel convolutions ----

using A = StandardActivation;

// The decoder's up-convolution of a U-Net: a 2x2/2 transposed convolution 32 -> 16 of the
// graph input, with `bias` and `act`.
ir::Module UpConv(A act, bool bias) {
  test::StandardNetBuilder net(93);
  const ir::Tensor x = net.Input("x", {1, 32, 32, 32});
  return net.Module("upconv", {net.TransConv("tc", x, 16, 2, 2, act, bias)});
}

// A 3x3/2 up-convolution whose padding 1 crops its output to 2S - 1 (once the quantizer padded
// its input instead: cosine 0.27, and the compile road had no input for it).
ir::Module PaddedUpConv() {
  test::StandardNetBuilder net(93);
  const ir::Tensor x = net.Input("x", {1, 32, 16, 16});
  return net.Module("paddedup", {net.TransConv("tc", x, 16, 3, 2, A::kReLU, true, 1)});
}

// The up-convolution behind a 1x1 convolution, before a 3x3 convolution, and beside a skip sum.
ir::Module UpConvAfterConv() {
  test::StandardNetBuilder net(94);
  const ir::Tensor x = net.Input("x", {1, 16, 32, 32});
  const ir::Tensor a = net.Conv("a", x, 32, 1, 1, 0, A::kReLU);
  return net.Module("upafter", {net.TransConv("tc", a, 16, 2, 2, A::kReLU)});
}
ir::Module UpConvThenConv() {
  test::StandardNetBuilder net(95);
  const ir::Tensor x = net.Input("x", {1, 32, 32, 32});
  const ir::Tensor u = net.TransConv("tc", x, 16, 2, 2, A::kReLU);
  return net.Module("upthen", {net.Conv("c", u, 16, 3, 1, 1, A::kReLU)});
}
ir::Module UpConvSkipAdd() {
  test::StandardNetBuilder net(96);
  const ir::Tensor x = net.Input("x", {1, 32, 32, 32});
  const ir::Tensor skip = net.Input("skip", {1, 16, 64, 64});
  const ir::Tensor u = net.TransConv("tc", x, 16, 2, 2, A::kNone);
  return net.Module("upskip", {net.Add("y", u, skip)});
}

// A U-Net's smallest level: a = conv3x3 x, pooled and convolved to b, up-sampled by the
// transposed convolution and summed with a, then a 3x3 convolution. The sum's residual
// alignment once cut the up-convolution's tile to b's 4 x 4 extent.
ir::Module UpConvSumThenConv() {
  test::StandardNetBuilder net(7);
  const ir::Tensor x = net.Input("x", {1, 16, 8, 8});
  const ir::Tensor a = net.Conv("a", x, 16, 3, 1, 1, A::kReLU);
  const ir::Tensor b = net.Conv("b", net.MaxPool("p", a, 2, 2, 0), 32, 3, 1, 1, A::kReLU);
  const ir::Tensor up = net.TransConv("up", b, 16, 2, 2, A::kReLU);
  return net.Module("upsum", {net.Conv("out", net.Add("sum", up, a), 16, 3, 1, 1, A::kReLU)});
}

// An up-convolution of a pooled map that another convolution reads too: the pooled map keeps
// its unsigned domain, which a transposed convolution cannot read (once the interpreter ended
// the process on it).
ir::Module PooledUpConv() {
  test::StandardNetBuilder net(99);
  const ir::Tensor x = net.Input("x", {1, 16, 16, 16});
  const ir::Tensor a = net.Conv("a", x, 16, 3, 1, 1, A::kReLU);
  const ir::Tensor up = net.TransConv("up", net.MaxPool("p", a, 2, 2, 0), 16, 2, 2, A::kReLU);
  return net.Module("pooledup", {up, net.Conv("side", a, 16, 1, 1, 0, A::kReLU)});
}

// An up-convolution whose 1 x 1 kernel is shorter than its stride 2: no kernel tap reaches the
// output positions between the inputs', which the chips' instruction leaves unwritten.
ir::Module SparseUpConv() {
  test::StandardNetBuilder net(99);
  const ir::Tensor x = net.Input("x", {1, 16, 16, 16});
  return net.Module("sparseup", {net.TransConv("tc", x, 16, 1, 2, A::kReLU)});
}

// A k x k convolution of dilation d ("same" padding) of `channels` channels at `size` x `size`;
// depthwise when `depthwise`.
ir::Module Dilated(std::int32_t channels, std::int32_t size, std::int32_t k, std::int32_t d,
                   bool depthwise) {
  test::StandardNetBuilder net(97);
  const ir::Tensor x = net.Input("x", {1, channels, size, size});
  return net.Module("dilated", {net.Conv("y", x, channels, k, 1, d * (k - 1) / 2, A::kReLU,
                                         depthwise ? channels : 1, d)});
}

// A trained network's dead channels: a depthwise 5x5 convolution with hard swish whose channels
// 3 and 17 have weights near 1e-15, so that 6/s of their input scale s passes 2^31.
ir::Module DeadChannels() {
  test::StandardNetBuilder net(98);
  const ir::Tensor x = net.Input("x", {1, 64, 16, 16});
  ir::Module m = net.Module("dead", {net.Conv("y", x, 64, 5, 1, 2, A::kHardSwish, /*groups=*/64)});
  for (ir::NodeVariant& node : m.functions.at("dead").operators) {
    auto* weights = node.get<ir::FloatVecConstant>();
    if (weights == nullptr || weights->output.id != "y_w") continue;
    for (const std::size_t channel : {3u, 17u}) {
      for (std::size_t i = 0; i < 25; ++i) weights->values.at(channel * 25 + i) *= 1e-15f;
    }
  }
  return m;
}

// A recognition CNN as trained ones are: depthwise 5x5 and 3x3 convolutions with hard swish
// between 1x1 ones, and dead channels in the first depthwise kernel; channel 0 of every 1x1
// convolution has sixteen times the others' weights, so that a few wide channels set the
// per-tensor activation ranges (ten to forty times the others'). Its accuracy is what per-tensor
// quantisation gives: the other channels hold few levels of the wide ones' step, and the
// 1x1 convolutions sum their rounding errors (cosine 0.93-0.94; 0.995 without the wide
// channels); the roads agree bit for bit.
ir::Module WideRangeRecognition() {
  test::StandardNetBuilder net(123);
  ir::Tensor a = net.Input("x", {1, 3, 64, 64});
  a = net.Conv("stem", a, 16, 3, 2, 1, A::kHardSwish);
  struct Block {
    std::int32_t k, stride, out;
  };
  const Block blocks[] = {{5, 1, 32}, {3, 1, 32}, {5, 2, 64}, {3, 1, 64}};
  int i = 0;
  for (const Block& b : blocks) {
    const std::string id = "b" + std::to_string(i++);
    const std::int32_t c = a.shape.shape.at(1);
    a = net.Conv(id + "_dw", a, c, b.k, b.stride, b.k / 2, A::kHardSwish, c);
    a = net.Conv(id + "_pw", a, b.out, 1, 1, 0, A::kHardSwish);
  }
  ir::Module m = net.Module("recognition",
                            {net.Conv("fc", net.GlobalAvgPool("pool", a), 10, 1, 1, 0, A::kNone)});
  for (ir::NodeVariant& node : m.functions.at("recognition").operators) {
    auto* values = node.get<ir::FloatVecConstant>();
    if (values == nullptr) continue;
    const std::string& id = values->output.id;
    if (id.ends_with("_pw_w") || id.ends_with("_pw_b")) {
      const auto per_channel =
          values->values.size() / static_cast<std::size_t>(values->output.shape.shape.at(0));
      for (std::size_t j = 0; j < per_channel; ++j) values->values[j] *= 16.0f;
    }
    if (id == "b0_dw_w") {
      for (const std::size_t channel : {3u, 9u}) {
        for (std::size_t j = 0; j < 25; ++j) values->values.at(channel * 25 + j) *= 1e-15f;
      }
    }
  }
  return m;
}

// DeepLab's atrous pyramid on a backbone map x of `in_c` channels at `size` x `size`, batch
// `batch`: a 1x1 branch and one 3x3 branch per dilation d (padding d, the plane kept), each to
// `out_c` channels with ReLU, concatenated and projected by a 1x1 convolution. From dilation 12
// one output pixel of a branch reads more inputs than a tile holds (25 x 25 at 12); those
// branches run a kernel row at a time (once both integer roads refused them: "Cannot satisfy
// tile constraints: node '...' reads an input window of 25 x 25 ...").
ir::Module AtrousPyramid(std::int32_t batch, std::int32_t in_c, std::int32_t out_c,
                         std::int32_t size, const std::vector<std::int32_t>& dilations) {
  test::StandardNetBuilder net(130);
  const ir::Tensor x = net.Input("x", {batch, in_c, size, size});
  std::vector<ir::Tensor> branches = {net.Conv("b1", x, out_c, 1, 1, 0, A::kReLU)};
  for (const std::int32_t d : dilations) {
    branches.push_back(
        net.Conv("d" + std::to_string(d), x, out_c, 3, 1, d, A::kReLU, /*groups=*/1, d));
  }
  return net.Module("aspp",
                    {net.Conv("proj", net.Concat("cat", branches), out_c, 1, 1, 0, A::kReLU)});
}
ir::Module AtrousPyramid512At33() { return AtrousPyramid(1, 512, 64, 33, {6, 12}); }
ir::Module AtrousPyramid512At33Batch2() { return AtrousPyramid(2, 512, 64, 33, {6, 12}); }
ir::Module AtrousPyramid512At65() { return AtrousPyramid(1, 512, 64, 65, {12}); }
ir::Module AtrousPyramidTo24() { return AtrousPyramid(1, 64, 32, 33, {6, 12, 18, 24}); }
// One branch of dilation 12 alone beside the 1x1 one.
ir::Module AtrousBranch() { return AtrousPyramid(1, 64, 32, 33, {12}); }
// A k x k convolution of dilation d and padding p (every side) of 64 channels at `size` x `size`
// into 32.
template <std::int32_t K, std::int32_t D, std::int32_t P, std::int32_t S>
ir::Module AtrousConv() {
  test::StandardNetBuilder net(130);
  const ir::Tensor x = net.Input("x", {1, 64, S, S});
  return net.Module("atrous", {net.Conv("a", x, 32, K, 1, P, A::kReLU, /*groups=*/1, D)});
}

ir::Module UpConvReLU() { return UpConv(A::kReLU, true); }
ir::Module UpConvHardSwish() { return UpConv(A::kHardSwish, true); }
ir::Module UpConvNoBiasReLU() { return UpConv(A::kReLU, false); }
ir::Module UpConvLeakyReLU() { return UpConv(A::kLeakyReLU, true); }
ir::Module SmallUNet() { return test::StandardUNet(32); }
ir::Module Dilated3x3By2() { return Dilated(16, 16, 3, 2, false); }
ir::Module Dilated5x5By4() { return Dilated(64, 32, 5, 4, false); }
ir::Module DilatedDepthwise() { return Dilated(32, 32, 3, 2, true); }

struct VariantCase {
  const char* name;
  ir::Module (*build)();
  double min_cosine;
  // The presets whose chip cannot compute a node of the network; both of their roads refuse
  // it at compile time with a text holding `refusal`.
  std::vector<std::string> refused_on;
  const char* refusal;
};

class Int8ConvVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(Int8ConvVariant, EveryPresetStaysNearFloatOrRefusesAndTheSimulatorAgrees) {
  const VariantCase& c = GetParam();
  const Calibrated net(c.build(), 4, 78);
  for (const char* preset : kPresets) {
    const bool refused =
        std::find(c.refused_on.begin(), c.refused_on.end(), preset) != c.refused_on.end();
    if (refused) {
      for (const char* target : {"InterpreterHw", "Simulator"}) {
        try {
          compile::Compile(net.int8_module, std::string("arch: ") + preset, Config(target));
          ADD_FAILURE() << preset << " " << target << ": no exception";
        } catch (const std::invalid_argument& e) {
          EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
      }
      continue;
    }
    Io interpreter(net.float_module.functions.at(net.name), 78);
    const Accuracy a = net.Measure(preset, "InterpreterHw", interpreter);
    std::cout << c.name << " " << preset << ": cosine " << a.cosine << ", worst " << a.worst_steps
              << " steps\n";
    EXPECT_GE(a.cosine, c.min_cosine) << preset;
    Io simulator(net.float_module.functions.at(net.name), 78);
    const Accuracy s = net.Measure(preset, "Simulator", simulator);
    EXPECT_EQ(Differences(simulator, interpreter), "")
        << preset << ": Simulator cosine " << s.cosine;
  }
}

const std::vector<std::string> kFirstGenerationPresets = {"AXOM180R0002"};
const std::vector<std::string> kPresetNames(std::begin(kPresets), std::end(kPresets));
constexpr const char* kNoTransposed = "QuantizedTransConv2d";

INSTANTIATE_TEST_SUITE_P(
    Nets, Int8ConvVariant,
    ::testing::Values(
        VariantCase{"UpConvReLU", UpConvReLU, 0.999, kFirstGenerationPresets, kNoTransposed},
        VariantCase{"UpConvHardSwish", UpConvHardSwish, 0.999, kFirstGenerationPresets,
                    kNoTransposed},
        VariantCase{"UpConvNoBiasReLU", UpConvNoBiasReLU, 0.999, kFirstGenerationPresets,
                    kNoTransposed},
        VariantCase{"UpConvLeakyReLU", UpConvLeakyReLU, 0.999, kFirstGenerationPresets,
                    kNoTransposed},
        VariantCase{"PaddedUpConv", PaddedUpConv, 0.999, kFirstGenerationPresets, kNoTransposed},
        VariantCase{"UpConvAfterConv", UpConvAfterConv, 0.999, kFirstGenerationPresets,
                    kNoTransposed},
        VariantCase{"UpConvThenConv", UpConvThenConv, 0.999, kFirstGenerationPresets,
                    kNoTransposed},
        VariantCase{"UpConvSkipAdd", UpConvSkipAdd, 0.999, kFirstGenerationPresets, kNoTransposed},
        VariantCase{"UpConvSumThenConv", UpConvSumThenConv, 0.999, kFirstGenerationPresets,
                    kNoTransposed},
        VariantCase{"PooledUpConv", PooledUpConv, 0.999, kPresetNames, kNoTransposed},
        VariantCase{"SparseUpConv", SparseUpConv, 0.999, kPresetNames, kNoTransposed},
        VariantCase{"SmallUNet", SmallUNet, 0.99, kFirstGenerationPresets, kNoTransposed},
        VariantCase{"Dilated3x3By2", Dilated3x3By2, 0.999, {}, ""},
        VariantCase{"Dilated5x5By4", Dilated5x5By4, 0.999, {}, ""},
        VariantCase{"DilatedDepthwise", DilatedDepthwise, 0.999, {}, ""},
        VariantCase{"DeadChannels", DeadChannels, 0.99, {}, ""},
        VariantCase{"WideRangeRecognition", WideRangeRecognition, 0.9, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Atrous convolutions ----

struct AtrousCase {
  const char* name;
  ir::Module (*build)();
  // Per preset whose roads both refuse the network at compile time, a text the refusal holds.
  std::map<std::string, std::string> refused;
};

class Int8Atrous : public ::testing::TestWithParam<AtrousCase> {};

TEST_P(Int8Atrous, EveryPresetStaysNearFloatOrRefusesAndTheSimulatorAgrees) {
  const AtrousCase& c = GetParam();
  const Calibrated net(c.build(), 4, 80);
  for (const char* preset : kPresets) {
    const auto refused = c.refused.find(preset);
    if (refused != c.refused.end()) {
      for (const char* target : {"InterpreterHw", "Simulator"}) {
        try {
          compile::Compile(net.int8_module, std::string("arch: ") + preset, Config(target));
          ADD_FAILURE() << preset << " " << target << ": no exception";
        } catch (const std::invalid_argument& e) {
          EXPECT_NE(std::string(e.what()).find(refused->second), std::string::npos) << e.what();
        }
      }
      continue;
    }
    Io interpreter(net.float_module.functions.at(net.name), 80);
    const Accuracy a = net.Measure(preset, "InterpreterHw", interpreter);
    std::cout << c.name << " " << preset << ": cosine " << a.cosine << ", worst " << a.worst_steps
              << " steps\n";
    EXPECT_GE(a.cosine, 0.999) << preset;
    EXPECT_LE(a.worst_steps, 3.0) << preset;
    Io simulator(net.float_module.functions.at(net.name), 80);
    net.Measure(preset, "Simulator", simulator);
    EXPECT_EQ(Differences(simulator, interpreter), "") << preset;
  }
}

// The presets that pad at most 15 rows refuse a padding of 16 or more, and so do the kernel rows
// on the others (their Simulator's sums were wrong there); the IP with the bf16 unit computes no
// window past a tile yet.
const std::string kWindow = "which no tile holds";
INSTANTIATE_TEST_SUITE_P(
    Nets, Int8Atrous,
    ::testing::Values(
        AtrousCase{"Pyramid512At33", AtrousPyramid512At33, {{"AXOM180R0003", kWindow}}},
        AtrousCase{"Pyramid512At33Batch2", AtrousPyramid512At33Batch2, {{"AXOM180R0003", kWindow}}},
        AtrousCase{"Pyramid512At65", AtrousPyramid512At65, {{"AXOM180R0003", kWindow}}},
        AtrousCase{"Branch", AtrousBranch, {{"AXOM180R0003", kWindow}}},
        AtrousCase{"Dilation16Unpadded", AtrousConv<3, 16, 0, 48>, {{"AXOM180R0003", kWindow}}},
        AtrousCase{"Dilation14Padded12", AtrousConv<3, 14, 12, 33>, {{"AXOM180R0003", kWindow}}},
        AtrousCase{"Kernel5Dilation8", AtrousConv<5, 8, 8, 40>, {{"AXOM180R0003", kWindow}}},
        AtrousCase{"PyramidTo24",
                   AtrousPyramidTo24,
                   {{"AXOM180R0001", "pads 18 rows at the top"},
                    {"AXOK145T0001", "pads 18 rows at the top"},
                    {"AXOM180R0002", "node 'd18_conv' reads an input window of 33 x 33"},
                    {"AXOK185R0003", "node 'd18_conv' reads an input window of 33 x 33"},
                    {"AXOM180R0003", kWindow}}},
        AtrousCase{"Padded16",
                   AtrousConv<3, 16, 16, 48>,
                   {{"AXOM180R0001", "pads 16 rows at the top"},
                    {"AXOK145T0001", "pads 16 rows at the top"},
                    {"AXOM180R0002", kWindow},
                    {"AXOK185R0003", kWindow},
                    {"AXOM180R0003", kWindow}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Grouped convolutions ----

// A 3x3 grouped convolution of `groups` groups of `inputs` input and `outputs` output channels
// each. On the 32-channel chips a group of more than 32 channels spans several blocks, which no
// stacked layout of the groups fits (once each block of outputs read only its own input pane:
// 13,503 of 18,432 outputs wrong for 2 groups of 64).
struct GroupedCase {
  const char* name;
  std::int32_t inputs;
  std::int32_t outputs;
  std::int32_t groups;
};

class Int8GroupedConv : public ::testing::TestWithParam<GroupedCase> {};

TEST_P(Int8GroupedConv, EveryPresetStaysNearFloatAndTheSimulatorAgrees) {
  const GroupedCase& c = GetParam();
  test::StandardNetBuilder net(117);
  const ir::Tensor x = net.Input("x", {1, c.inputs * c.groups, 8, 8});
  const Calibrated calibrated(
      net.Module("grouped", {net.Conv("y", x, c.outputs * c.groups, 3, 1, 1, A::kReLU, c.groups)}),
      4, 79);
  for (const char* preset : kPresets) {
    Io interpreter(calibrated.float_module.functions.at(calibrated.name), 79);
    const Accuracy a = calibrated.Measure(preset, "InterpreterHw", interpreter);
    EXPECT_GE(a.cosine, 0.999) << preset;
    Io simulator(calibrated.float_module.functions.at(calibrated.name), 79);
    calibrated.Measure(preset, "Simulator", simulator);
    EXPECT_EQ(Differences(simulator, interpreter), "") << preset;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Int8GroupedConv,
    ::testing::Values(GroupedCase{"TwoOf32", 32, 32, 2}, GroupedCase{"FourOf32", 32, 32, 4},
                      GroupedCase{"TwoOf48", 48, 48, 2}, GroupedCase{"ThreeOf48", 48, 48, 3},
                      GroupedCase{"FourOf48", 48, 48, 4}, GroupedCase{"TwoOf64", 64, 64, 2},
                      GroupedCase{"ThreeOf64", 64, 64, 3}, GroupedCase{"FourOf64", 64, 64, 4},
                      GroupedCase{"TwoOf96", 96, 96, 2}, GroupedCase{"ThreeOf96", 96, 96, 3},
                      GroupedCase{"TwoOf32To64", 32, 64, 2}, GroupedCase{"FourOf12To12", 12, 12, 4},
                      GroupedCase{"FourOf8To16", 8, 16, 4}, GroupedCase{"ThreeOf16To32", 16, 32, 3},
                      GroupedCase{"TwoOf24To48", 24, 48, 2}, GroupedCase{"FourOf32To16", 32, 16, 4},
                      GroupedCase{"TwoOf64To32", 64, 32, 2}),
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

namespace nyra {
namespace {

// The feature pyramid cut by the topological cutter. At 160 the graph's order put a head's
// convolution apart from its activation and a duplicated lateral's second activation before
// its convolution (unmended: "Expected previous outputs to be in data mem", "Expected final
// outputs to be in data mem" on "AXOM180R0003"); at 96 and 64 every node fits one tile and
// the walk gathered regions no tile size serves ("Cannot satisfy tile constraints").
class TopologicalPyramid : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(TopologicalPyramid, EveryPresetCompilesAndTheSimulatorAgrees) {
  const Calibrated net(test::StandardFeaturePyramid(false, GetParam()), 2, 77);
  for (const char* preset : kPresets) {
    Io simulator(net.float_module.functions.at(net.name), 77);
    nyra::Run(compile::Compile(net.ModuleFor(preset), std::string("arch: ") + preset,
                               "cutting_type: Topological\n" + Config("Simulator")),
              net.name, simulator);
    Io interpreter(net.float_module.functions.at(net.name), 77);
    net.Measure(preset, "InterpreterHw", interpreter);
    EXPECT_EQ(Differences(simulator, interpreter), "") << preset;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TopologicalPyramid, ::testing::Values(64, 96, 160),
                         [](const auto& info) { return "S" + std::to_string(info.param); });

}  // namespace
}  // namespace nyra
