// The host's road from a float32 network to an int8 one: Compile for the Quantizer target,
// calibration through CreateQuantizer, QuantizeTransform, LoadNyraQuantizedModule, Compile for
// InterpreterHw on the first-generation chip and a run through CreateExecutor.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "quantizer/quantized_module.h"
#include "quantizer/quantizer.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"

namespace nyra::quantizer {
namespace {

const std::string kTiles = "max_tile_height: 64\nmax_tile_width: 64\n";
const char* const kFirstGeneration = "arch: AXOM180R0002";
constexpr int kCalibrationSamples = 32;

std::size_t ElementCount(const ir::Tensor& t) { return static_cast<std::size_t>(t.shape.size); }

// One set of caller buffers: the graph inputs with values uniform in [-1, 1], then the outputs.
struct Sample {
  std::vector<std::vector<float>> buffers;
  std::size_t inputs = 0;

  std::vector<void*> Pointers() {
    std::vector<void*> ptrs;
    for (auto& buffer : buffers) ptrs.push_back(buffer.data());
    return ptrs;
  }
};

Sample RandomSample(const ir::Graph& graph, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Sample sample;
  for (const ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<ir::Var>()) {
      std::vector<float> x(ElementCount(var->output));
      for (float& v : x) v = dist(rng);
      sample.buffers.push_back(std::move(x));
      ++sample.inputs;
    }
  }
  for (const ir::Tensor& out : graph.operators.back().get<ir::OutputNode>()->outputs) {
    sample.buffers.emplace_back(ElementCount(out), NAN);
  }
  return sample;
}

// Runs in a fresh working directory, where the interpreter road writes its Graphviz files,
// on two threads: the tensors are small, and a loaded machine makes wide parallel loops slow.
class CalibrationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    threads_ = omp_get_max_threads();
    omp_set_num_threads(2);
  }
  void TearDown() override {
    omp_set_num_threads(threads_);
    std::filesystem::current_path(previous_);
  }

  // Float output and dequantised int8 output of `fresh` fresh samples, after calibrating with
  // kCalibrationSamples others; every calibration output must equal the float32 interpreter's
  // bit for bit (the observers pass every tensor through, and both runs compute each
  // convolution with its bias, residual addition and activation in one primitive, whose kernel
  // may round otherwise than the nodes one by one).
  struct Errors {
    double worst_steps = 0.0;
    double mean_steps = 0.0;
  };
  Errors RunRoad(const ir::Module& float_module, int fresh) {
    const std::string name = float_module.functions.begin()->first;
    const ir::Graph& host_graph = float_module.functions.begin()->second;
    const auto quantizer = CreateQuantizer(
        compile::Compile(float_module, kFirstGeneration, kTiles + "target: Quantizer"));
    const auto float_executor = execute::CreateExecutor(
        compile::Compile(float_module, kFirstGeneration, kTiles + "target: Interpreter"),
        execute::DeviceRunTarget::NONE);

    std::mt19937 rng(7);
    for (int i = 0; i < kCalibrationSamples; ++i) {
      Sample calibrated = RandomSample(host_graph, rng);
      Sample reference = calibrated;
      std::vector<void*> ptrs = calibrated.Pointers();
      quantizer->RunCalibrationImage(ptrs);
      execute::IoBuffers io = reference.Pointers();
      execute::Execute(float_executor.get(), name, io);
      for (std::size_t b = calibrated.inputs; b < calibrated.buffers.size(); ++b) {
        const std::vector<float>& got = calibrated.buffers[b];
        const std::vector<float>& want = reference.buffers[b];
        EXPECT_EQ(got.size(), want.size());
        std::size_t apart = 0, first = 0;
        for (std::size_t e = 0; e < std::min(got.size(), want.size()); ++e) {
          if (std::memcmp(&got[e], &want[e], sizeof(float)) == 0) continue;
          if (apart++ == 0) first = e;
        }
        EXPECT_EQ(apart, 0u) << "sample " << i << " output " << b - calibrated.inputs
                             << ", first at element " << first << ": " << got[first] << " vs "
                             << want[first];
      }
    }

    const ir::Module quantized = LoadNyraQuantizedModule(quantizer->QuantizeTransform(), name);
    const ir::Graph& qgraph = quantized.functions.at(name);
    const auto int_executor = execute::CreateExecutor(
        compile::Compile(quantized, kFirstGeneration, kTiles + "target: InterpreterHw"),
        execute::DeviceRunTarget::NONE);

    Errors errors;
    std::size_t count = 0;
    const auto& outputs = qgraph.operators.back().get<ir::OutputNode>()->outputs;
    for (int i = 0; i < fresh; ++i) {
      Sample float_run = RandomSample(host_graph, rng);
      Sample int_run = float_run;
      execute::IoBuffers float_io = float_run.Pointers();
      execute::Execute(float_executor.get(), name, float_io);
      execute::IoBuffers int_io = int_run.Pointers();
      execute::Execute(int_executor.get(), name, int_io);
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        const float step = qgraph.quantization_params.at(outputs[o].id).at(0).scale;
        const std::vector<float>& want = float_run.buffers[float_run.inputs + o];
        const std::vector<float>& got = int_run.buffers[int_run.inputs + o];
        for (std::size_t j = 0; j < want.size(); ++j) {
          const double steps = std::fabs(double{got[j]} - want[j]) / step;
          EXPECT_TRUE(std::isfinite(steps)) << "element " << j;
          errors.worst_steps = std::max(errors.worst_steps, steps);
          errors.mean_steps += steps;
          ++count;
        }
      }
    }
    errors.mean_steps /= static_cast<double>(count);
    return errors;
  }

  test::TempDir dir_;
  std::filesystem::path previous_;
  int threads_ = 1;
};

// Activations are quantised to seven bits (the reduced range), so the hidden layer's rounding
// reaches the output at up to about one output step on top of the output's own half step: the
// worst element lands between one and two steps, the typical one well below half a step.
TEST_F(CalibrationRoad, TwoLayerNetStaysWithinTwoOutputSteps) {
  const Errors errors = RunRoad(test::HostTwoLayerModule(), 8);
  EXPECT_LE(errors.worst_steps, 2.0) << "mean " << errors.mean_steps;
  EXPECT_LT(errors.mean_steps, 0.5) << "worst " << errors.worst_steps;
}

TEST_F(CalibrationRoad, ResidualCnnMeanErrorIsBelowOneOutputStep) {
  const Errors errors = RunRoad(test::HostResidualCnnModule(), 8);
  EXPECT_LT(errors.mean_steps, 1.0) << "worst " << errors.worst_steps;
}

}  // namespace
}  // namespace nyra::quantizer
