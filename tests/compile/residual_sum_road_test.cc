// A sum whose residual operand is a ReLU that no calibration image lifts above zero, on every
// int8 preset: Simulator against InterpreterHw bit for bit, and the sum within its quantisation
// error of the float32 network. The quantizer gives such a ReLU its least step (1.19e-07); the
// generic activation unit held the other operand in nine bits of that step, and the sum came
// out 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/host_quantized_net.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

using test::HostTensor;
using test::SeededValues;

const char* const kPresets[] = {"AXOM180R0001", "AXOM180R0002", "AXOM180R0003", "AXOK145T0001",
                                "AXOK185R0003"};

constexpr std::int32_t kChannels = 4;
constexpr std::int32_t kSide = 6;
constexpr std::size_t kPlane = std::size_t{kChannels} * kSide * kSide;

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

// Where the sum's other operand comes from.
enum class Branch {
  kFromTheInput,     // a convolution of the input; a convolution of the dead ReLU (its bias
                     // alone) is added to the sum after
  kFromTheDeadReLU,  // a convolution of the dead ReLU itself: its bias alone
};

// x (1x4x6x6) -> dead = ReLU(conv 1x1 of x + bias near -5): |conv| < 4 for inputs in [-1, 1) and
// weights in [-1, 1), so every value is 0. branch = conv 3x3 pad 1 + bias of x or of dead;
// sum = branch + dead, the output or, of x, the left operand of the output's sum.
ir::Module DeadResidualNet(Branch from) {
  ir::Graph g;
  const ir::Tensor x = HostTensor("x", {1, kChannels, kSide, kSide});
  g.operators.emplace_back(ir::Var{x});
  auto conv = [&](const std::string& id, const ir::Tensor& in, std::int32_t k, float bias_shift,
                  unsigned seed) {
    const std::int32_t pad = k / 2;
    const ir::Tensor w = HostTensor(id + "_w", {kChannels, kChannels, k, k}, ir::layout::OIHW);
    std::vector<float> weights = SeededValues(std::size_t{kChannels} * kChannels * k * k, seed);
    // The 1x1 weights sum to below 4 in magnitude whatever the input; the 3x3 ones are scaled
    // to keep the branch's values near 1.
    if (k > 1) {
      for (float& v : weights) v /= 6.0F;
    }
    g.operators.emplace_back(ir::FloatVecConstant{weights, w});
    const ir::Tensor out = HostTensor(id, {1, kChannels, kSide, kSide});
    g.operators.emplace_back(
        ir::Conv2d{{1, 1}, {pad, pad, pad, pad}, {1, 1}, 1, kChannels, in, w, out});
    const ir::Tensor b = HostTensor(id + "_b", {kChannels}, ir::layout::C);
    std::vector<float> bias = SeededValues(kChannels, seed + 1);
    for (float& v : bias) v = v / 4.0F + bias_shift;
    g.operators.emplace_back(ir::FloatVecConstant{bias, b});
    const ir::Tensor biased = HostTensor(id + "_bias", {1, kChannels, kSide, kSide});
    g.operators.emplace_back(ir::BiasAdd{out, b, biased});
    return biased;
  };
  const ir::Tensor dead = HostTensor("dead", {1, kChannels, kSide, kSide});
  g.operators.emplace_back(ir::ReLU{conv("pre", x, 1, -5.0F, 11), dead});
  const ir::Tensor branch = conv("branch", from == Branch::kFromTheInput ? x : dead, 3, 0.0F, 21);
  const ir::Tensor sum = HostTensor("sum", {1, kChannels, kSide, kSide});
  g.operators.emplace_back(ir::AddOp{branch, dead, sum});
  ir::Tensor out = sum;
  if (from == Branch::kFromTheInput) {
    out = HostTensor("out", {1, kChannels, kSide, kSide});
    g.operators.emplace_back(ir::AddOp{sum, conv("tail", dead, 1, 0.0F, 31), out});
  }
  g.operators.emplace_back(ir::OutputNode{{out}});
  ir::Module mod;
  mod.functions["net"] = std::move(g);
  return mod;
}

// The output of `artifact` on `input`, run in a scratch working directory (the
// interpreter road writes its Graphviz files there).
std::vector<float> RunOn(const std::vector<std::uint8_t>& artifact, std::vector<float> input) {
  const test::TempDir dir;
  struct Cd {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit Cd(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~Cd() { std::filesystem::current_path(previous); }
  } cd(dir.path());
  std::vector<float> out(kPlane, NAN);
  execute::IoBuffers io{input.data(), out.data()};
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  execute::Execute(executor.get(), "net", io);
  return out;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Case {
  const char* name;
  Branch from;
};

class DeadResidualSum : public ::testing::TestWithParam<Case> {};

TEST_P(DeadResidualSum, KeepsItsOtherOperandOnEveryPreset) {
  const Case& c = GetParam();
  const ir::Module float_net = DeadResidualNet(c.from);
  const ir::Module int8_net = test::QuantizeByCalibration(float_net, "net", 4);
  const std::vector<float> input = test::UniformSamples(kPlane, 4242);
  const std::vector<float> want =
      RunOn(compile::Compile(float_net, "arch: AXOM180R0003", Config("Interpreter")), input);
  double largest = 0.0;
  for (float v : want) largest = std::max(largest, std::fabs(double{v}));
  ASSERT_GT(largest, 0.1);
  // The step of the sum's calibrated 8-bit domain.
  const ir::Graph& g = int8_net.functions.at("net");
  const double step =
      g.quantization_params.at(g.operators.back().get<ir::OutputNode>()->outputs.at(0).id)
          .at(0)
          .scale;
  for (const char* preset : kPresets) {
    SCOPED_TRACE(preset);
    const std::string arch = std::string("arch: ") + preset;
    const std::vector<float> hw =
        RunOn(compile::Compile(int8_net, arch, Config("InterpreterHw")), input);
    const std::vector<float> sim =
        RunOn(compile::Compile(int8_net, arch, Config("Simulator")), input);
    EXPECT_TRUE(SameBits(sim, hw));
    double dot = 0.0, ww = 0.0, gg = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      dot += double{want[i]} * hw[i];
      ww += double{want[i]} * want[i];
      gg += double{hw[i]} * hw[i];
      worst = std::max(worst, std::fabs(double{hw[i]} - want[i]));
    }
    EXPECT_GE(dot / std::sqrt(ww * gg), 0.999);
    EXPECT_LE(worst / step, 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DeadResidualSum,
                         ::testing::Values(Case{"BranchOfTheInput", Branch::kFromTheInput},
                                           Case{"BranchOfTheDeadReLU", Branch::kFromTheDeadReLU}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nyra
