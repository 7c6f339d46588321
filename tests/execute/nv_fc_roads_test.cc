// Fully connected layers on the integer roads: a bare Fc over a rank-2 input and a classifier
// head (global average pool, then Fc over the pooled 1x1 plane) at input feature counts below,
// at and past the channel multiple and past one weight block, run on InterpreterHw and on the
// Simulator of every preset (the float32 Interpreter refuses the quantised node). The Simulator
// must give InterpreterHw's outputs bit for bit, and each road stays within one output step of the
// exact result of the quantised operands.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

const char* const kPresets[] = {"AXOM180R0001", "AXOM180R0002", "AXOM180R0003", "AXOK145T0001",
                                "AXOK185R0003"};

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

constexpr float kInputScale = 1.0F / 127.0F;
constexpr std::int32_t kInputZeroPoint = 127;
constexpr std::int32_t kOutputZeroPoint = 127;

enum class Head { kBare, kPooled };

struct FcCase {
  const char* name;
  Head head;
  std::int32_t batch;
  std::int32_t features;  // input features (channels of the pooled plane)
  std::int32_t outputs;
  bool bias;
  std::int32_t plane = 1;     // side of the pooled plane
  bool float_weight = false;  // the weight as float32 values, quantised by the conversion
};

// The network of one case, with the values the exact result needs.
struct FcNet {
  ir::Module module;
  std::vector<std::int8_t> weights;  // [outputs][features]
  std::vector<std::int32_t> bias;    // [outputs], zeros without a bias
  float weight_scale = 0.0F;
  float output_scale = 0.0F;
  std::vector<std::int32_t> input_extents;
};

ir::Tensor Make(const std::string& id, std::vector<std::int32_t> extents, ir::DataType type,
                ir::Layout layout) {
  return {type, ir::Shape(std::move(extents), std::move(layout)), id};
}

FcNet BuildFc(const FcCase& c) {
  FcNet net;
  ir::Graph g;
  std::mt19937 rng(static_cast<unsigned>(c.features * 131 + c.outputs * 7 + c.batch));
  const auto scalar_f = [&g](const std::string& id, float v) {
    const ir::Tensor t = Make(id, {1}, ir::DataType::Float32, ir::layout::x);
    g.operators.emplace_back(ir::FloatVecConstant{{v}, t});
    return t;
  };
  const auto scalar_i = [&g](const std::string& id, std::int32_t v) {
    const ir::Tensor t = Make(id, {1}, ir::DataType::Int32, ir::layout::x);
    g.operators.emplace_back(ir::Int32VecConstant{{v}, t});
    return t;
  };
  ir::Tensor fc_input;
  if (c.head == Head::kBare) {
    net.input_extents = {c.batch, c.features};
    fc_input = Make("x", net.input_extents, ir::DataType::UInt8, ir::Layout{'N', 'C'});
    g.operators.emplace_back(ir::Var{fc_input});
  } else {
    net.input_extents = {c.batch, c.features, c.plane, c.plane};
    const ir::Tensor x = Make("x", net.input_extents, ir::DataType::UInt8, ir::layout::NCHW);
    g.operators.emplace_back(ir::Var{x});
    fc_input = Make("gap", {c.batch, c.features, 1, 1}, ir::DataType::UInt8, ir::layout::NCHW);
    g.operators.emplace_back(ir::AvgPooling2d{.input = x, .output = fc_input});
    g.quantization_params["gap"] = {{kInputScale, kInputZeroPoint}};
  }
  g.quantization_params["x"] = {{kInputScale, kInputZeroPoint}};

  const std::size_t count = static_cast<std::size_t>(c.outputs) * c.features;
  std::uniform_int_distribution<int> wd(-127, 127);
  net.weights.resize(count);
  for (std::int8_t& w : net.weights) w = static_cast<std::int8_t>(wd(rng));
  net.weight_scale = 1.0F / (127.0F * std::sqrt(static_cast<float>(c.features)));
  // |x| < 1 with an rms near 1/sqrt(3) (a pooled plane's mean near 1/sqrt(3 plane^2)), weights
  // of an rms near 1/sqrt(3 K): outputs of an rms near 1/3, held to +-4 rms.
  net.output_scale = 8.0F / 3.0F / 255.0F;
  net.bias.assign(static_cast<std::size_t>(c.outputs), 0);
  if (c.bias) {
    std::uniform_real_distribution<float> bd(-0.3F, 0.3F);
    for (std::int32_t& b : net.bias) {
      b = static_cast<std::int32_t>(std::lround(bd(rng) / (kInputScale * net.weight_scale)));
    }
  }

  ir::Fc fc;
  fc.input = fc_input;
  fc.weight = Make("w", {c.outputs, c.features}, ir::DataType::Int8, ir::Layout{'O', 'I'});
  if (c.float_weight) {
    // Levels times the scale quantise back to the same levels.
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = net.weights[i] * net.weight_scale;
    fc.weight.type = ir::DataType::Float32;
    g.operators.emplace_back(ir::FloatVecConstant{values, fc.weight});
  } else {
    g.operators.emplace_back(ir::Int8VecConstant{net.weights, fc.weight});
  }
  fc.input_scale = scalar_f("is", kInputScale);
  fc.input_zero_point = scalar_i("iz", kInputZeroPoint);
  fc.weight_scale = scalar_f("ws", net.weight_scale);
  fc.weight_zero_point = scalar_i("wz", 0);
  fc.bias = Make("b", {c.outputs}, ir::DataType::Int32, ir::layout::C);
  g.operators.emplace_back(ir::Int32VecConstant{net.bias, fc.bias});
  fc.output_scale = scalar_f("os", net.output_scale);
  fc.output_zero_point = scalar_i("oz", kOutputZeroPoint);
  fc.output = Make("y", {c.batch, c.outputs}, ir::DataType::UInt8, ir::Layout{'N', 'C'});
  g.operators.emplace_back(fc);
  g.quantization_params["y"] = {{net.output_scale, kOutputZeroPoint}};
  g.operators.emplace_back(ir::OutputNode{{fc.output}});
  net.module.functions["fc"] = g;
  return net;
}

std::size_t Count(const std::vector<std::int32_t>& extents) {
  std::size_t n = 1;
  for (const std::int32_t e : extents) n *= static_cast<std::size_t>(e);
  return n;
}

std::int32_t QuantizeInput(float v) {
  return std::clamp(static_cast<std::int32_t>(std::nearbyint(v / kInputScale)) + kInputZeroPoint, 0,
                    255);
}

// The output in real values computed in double from the quantised input (the pooled mean
// rounded to a level as the pool's own requantisation does), the weights and the bias. The
// caller's buffers hold NHWC order.
std::vector<double> Exact(const FcCase& c, const FcNet& net, const std::vector<float>& input) {
  const std::size_t plane = static_cast<std::size_t>(c.plane) * c.plane;
  std::vector<double> out(static_cast<std::size_t>(c.batch) * c.outputs);
  for (std::int32_t n = 0; n < c.batch; ++n) {
    std::vector<double> x(static_cast<std::size_t>(c.features));
    for (std::int32_t k = 0; k < c.features; ++k) {
      double sum = 0.0;
      for (std::size_t p = 0; p < plane; ++p) {
        sum += QuantizeInput(input[(static_cast<std::size_t>(n) * plane + p) * c.features + k]);
      }
      // The pool of a uint8 plane adds -plane/2 before it rounds the mean (its documented
      // bias), so its levels lean half a level down.
      const double level =
          c.head == Head::kPooled
              ? std::nearbyint((sum - static_cast<double>(plane / 2)) / static_cast<double>(plane))
              : sum;
      x[static_cast<std::size_t>(k)] = (level - kInputZeroPoint) * kInputScale;
    }
    for (std::int32_t o = 0; o < c.outputs; ++o) {
      double acc = net.bias[static_cast<std::size_t>(o)] * double{kInputScale} * net.weight_scale;
      for (std::int32_t k = 0; k < c.features; ++k) {
        acc += x[static_cast<std::size_t>(k)] * net.weight_scale *
               net.weights[static_cast<std::size_t>(o) * c.features + k];
      }
      out[static_cast<std::size_t>(n) * c.outputs + o] = acc;
    }
  }
  return out;
}

std::vector<float> RunRoad(const std::vector<std::uint8_t>& artifact,
                           const std::vector<float>& input, std::size_t outputs) {
  const test::TempDir dir;
  struct Cd {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit Cd(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~Cd() { std::filesystem::current_path(previous); }
  } cd(dir.path());
  std::vector<float> in = input;
  std::vector<float> out(outputs, NAN);
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  execute::IoBuffers pointers{in.data(), out.data()};
  execute::Execute(executor.get(), "fc", pointers);
  return out;
}

// The worst distance in output steps between a road's output and the exact one (saturated to
// the output range as the road saturates).
double WorstSteps(const std::vector<float>& got, const std::vector<double>& exact, float scale) {
  double worst = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double level = std::clamp(exact[i] / scale + kOutputZeroPoint, 0.0, 255.0);
    const double want = (level - kOutputZeroPoint) * scale;
    worst = std::max(worst, std::fabs(double{got[i]} - want) / scale);
  }
  return worst;
}

std::size_t Differing(const std::vector<float>& a, const std::vector<float>& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
  return n;
}

class FcRoads : public ::testing::TestWithParam<FcCase> {};

TEST_P(FcRoads, SimulatorAgreesWithInterpreterHwNearTheExactResult) {
  const FcCase& c = GetParam();
  const FcNet net = BuildFc(c);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> d(-1.0F, 1.0F);
  std::vector<float> input(Count(net.input_extents));
  for (float& v : input) v = d(rng);
  const std::vector<double> exact = Exact(c, net, input);
  const std::size_t outputs = static_cast<std::size_t>(c.batch) * c.outputs;
  // The Interpreter is the float32 road, which has no quantised Fc: it refuses the node at
  // compile.
  try {
    compile::Compile(net.module, "arch: AXOM180R0001", Config("Interpreter"));
    ADD_FAILURE() << "the Interpreter compiled an Fc";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Node 'y' (Fc) cannot run on the float32 interpreter"),
              std::string::npos)
        << e.what();
  }
  for (const char* preset : kPresets) {
    SCOPED_TRACE(preset);
    const std::string arch = std::string("arch: ") + preset;
    const std::vector<float> hw =
        RunRoad(compile::Compile(net.module, arch, Config("InterpreterHw")), input, outputs);
    EXPECT_LE(WorstSteps(hw, exact, net.output_scale), 1.0);
    const std::vector<float> sim =
        RunRoad(compile::Compile(net.module, arch, Config("Simulator")), input, outputs);
    EXPECT_EQ(Differing(sim, hw), 0U);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Heads, FcRoads,
    ::testing::Values(
        FcCase{"Bare1To10", Head::kBare, 1, 1, 10, true},
        FcCase{"Bare31To10", Head::kBare, 1, 31, 10, true},
        FcCase{"Bare64To1", Head::kBare, 1, 64, 1, true},
        FcCase{"Bare65To10NoBias", Head::kBare, 1, 65, 10, false},
        FcCase{"Bare512To1000", Head::kBare, 1, 512, 1000, true},
        FcCase{"Bare2080To10", Head::kBare, 1, 2080, 10, true},
        FcCase{"BareBatch2", Head::kBare, 2, 65, 10, true},
        FcCase{"BareFloatWeight", Head::kBare, 1, 65, 10, true, 1, true},
        FcCase{"Pooled64To10", Head::kPooled, 1, 64, 10, true, 4},
        FcCase{"Pooled1x1Plane", Head::kPooled, 1, 64, 10, true, 1},
        FcCase{"Pooled31To1000NoBias", Head::kPooled, 1, 31, 1000, false, 2},
        FcCase{"PooledBatch2", Head::kPooled, 2, 512, 10, true, 2}),
    [](const ::testing::TestParamInfo<FcCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace nyra
