// Calibration of a ResNet-18-shaped float network (batch 1, 3 x 224 x 224, random weights) with
// the quantizer: images per second of RunCalibrationImage at 1 and 8 threads of the
// interpreter's parallel loops, the float32 interpreter's plain images per second at 8 threads
// beside it (the ratio is the observers' cost; also at 1 thread, and both in turn within one
// loop, which a changing machine load distorts less), and the time of one QuantizeTransform.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_ratio.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "interpreter/dnnl_plan_cache.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "quantizer/quantizer.h"

namespace {

namespace ir = nyra::ir;

// Measures what a network run costs while a quantizer observes it, against the same network merely
// executed. Builder emits the graph, Network() and QuantizerArtifact() keep the module and its
// Quantizer compile in function statics, and the benchmark bodies create a quantizer or executor
// from them before their timed loops. The OpenMP thread setting outlives a body, so a body sets it
// first; the inference rows then clear the oneDNN cache, create their engines and make an untimed
// run. main enters a scratch directory before anything compiles, registers the rows and gives
// RunWithRatios the names to compare.
constexpr int kSide = 224;
const char* const kArch = "arch: AXOK160R0001";

// The target is the sole difference between the two compiles, so the quantizer and the plain
// interpreter start from equal tile limits.
std::string Config(const char* target) {
  return std::string("max_tile_height: 64\nmax_tile_width: 64\ntarget: ") + target;
}

// The host module: the stem, the 3x3 max pooling, the eight residual blocks and the global
// average pooling of ResNet-18, batch norm folded into the convolution biases.
class Builder {
 public:
  // Describes a square NCHW tensor of batch 1; it adds no node to the graph.
  ir::Tensor Activation(const std::string& id, int channels, int side) {
    return {ir::DataType::Float32, ir::Shape({1, channels, side, side}, ir::layout::NCHW), id};
  }
  // Appends a constant drawn from the shared generator, so its values depend on how many draws
  // came before: inserting or reordering a Constant call changes the weights that follow.
  ir::Tensor Constant(const std::string& id, std::vector<std::int32_t> extents,
                      const ir::Layout& layout, float deviation) {
    const ir::Tensor t{ir::DataType::Float32, ir::Shape(std::move(extents), layout), id};
    std::normal_distribution<float> d(0.0f, deviation);
    std::vector<float> values(static_cast<std::size_t>(t.shape.size));
    for (float& v : values) v = d(rng_);
    graph_.operators.emplace_back(ir::FloatVecConstant{std::move(values), t});
    return t;
  }
  template <typename Node>
  ir::Tensor Push(Node node) {
    // Copied before the move, which may leave the node's output id empty.
    const ir::Tensor out = node.output;
    graph_.operators.emplace_back(std::move(node));
    return out;
  }
  // Convolution and bias; He-scaled weights keep the activations in range.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, int out_c, int kernel, int stride,
                  int pad) {
    const int in_c = in.shape.shape[1];
    // Integer division rounds down: the stem gives (224 + 6 - 7) / 2 + 1 = 112, and a 3x3
    // convolution of stride 2 and padding 1 takes 56 to 55 / 2 + 1 = 28.
    const int side = (in.shape.shape[2] + 2 * pad - kernel) / stride + 1;
    const ir::Tensor w = Constant(id + ".w", {out_c, in_c, kernel, kernel}, ir::layout::OIHW,
                                  std::sqrt(2.0f / static_cast<float>(in_c * kernel * kernel)));
    const ir::Tensor conv = Push(ir::Conv2d{{1, 1},
                                            {pad, pad, pad, pad},
                                            {stride, stride},
                                            1,
                                            out_c,
                                            in,
                                            w,
                                            Activation(id, out_c, side)});
    const ir::Tensor b = Constant(id + ".b", {out_c}, ir::layout::C, 0.05f);
    // The caller gets the biased tensor, not the raw convolution, so later nodes read the id
    // ending in ".bias".
    return Push(ir::BiasAdd{conv, b, Activation(id + ".bias", out_c, side)});
  }
  ir::Tensor Relu(const ir::Tensor& in) {
    ir::Tensor out = in;
    out.id += ".relu";
    return Push(ir::ReLU{in, out});
  }

  // Call once per Builder: nodes are appended to graph_, which is copied into the module and not
  // cleared. Operands are pushed before the nodes that read them.
  ir::Module Build() {
    const ir::Tensor input = Activation("input", 3, kSide);
    graph_.operators.emplace_back(ir::Var{input});
    ir::Tensor x = Relu(Conv("stem", input, 64, 7, 2, 3));
    // The 56 is written out by hand: (112 + 2 - 3) / 2 + 1 = 56. It must follow any change to
    // kSide or the stem.
    x = Push(ir::MaxPool2d{x, 3, 3, {2, 2}, {1, 1, 1, 1}, Activation("maxpool", 64, 56)});
    int channels = 64;
    const int widths[] = {64, 128, 256, 512};
    for (int stage = 0; stage < 4; ++stage) {
      for (int i = 0; i < 2; ++i) {
        // The first block of stages 1 to 3 halves the side, 56 to 28 to 14 to 7; stage 0 keeps 56.
        const int stride = stage > 0 && i == 0 ? 2 : 1;
        const int width = widths[stage];
        const std::string name = "layer" + std::to_string(stage + 1) + "." + std::to_string(i);
        const ir::Tensor a = Relu(Conv(name + ".conv1", x, width, 3, stride, 1));
        const ir::Tensor second = Conv(name + ".conv2", a, width, 3, 1, 1);
        // The sum needs equal shapes. Stage 0 keeps 64 channels and stride 1, so x passes
        // unchanged; the first block of stage 1 projects 64 x 56 x 56 to 128 x 28 x 28. The
        // projection's nodes are pushed just when this branch is taken.
        const ir::Tensor identity =
            stride != 1 || channels != width ? Conv(name + ".down", x, width, 1, stride, 0) : x;
        ir::Tensor sum = second;
        sum.id = name + ".add";
        x = Relu(Push(ir::AddOp{second, identity, sum}));
        channels = width;
      }
    }
    const ir::Tensor pooled = Push(ir::AvgPooling2d{
        x, {ir::DataType::Float32, ir::Shape({1, 512}, ir::layout::HW), "avgpool"}});
    graph_.operators.emplace_back(ir::OutputNode{{pooled}});
    ir::Module mod;
    // The executor runs below look the function up by this name.
    mod.functions["resnet18"] = graph_;
    return mod;
  }

 private:
  std::mt19937 rng_{18};
  ir::Graph graph_;
};

const ir::Module& Network() {
  static const ir::Module mod = Builder().Build();
  return mod;
}

// Compiled on the first call and reused by later rows, outside their timed loops.
const std::vector<unsigned char>& QuantizerArtifact() {
  static const std::vector<unsigned char> artifact =
      nyra::compile::Compile(Network(), kArch, Config("Quantizer"));
  return artifact;
}

// Calibration images, NHWC, uniform in [-1, 1].
std::vector<float> Image(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> image(static_cast<std::size_t>(3) * kSide * kSide);
  for (float& v : image) v = d(rng);
  return image;
}

void BM_Calibration(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // oneDNN plans its kernels for the thread count at creation: build them for this one.
  nyra::execute::dnnl_ops::ClearDnnlCache();
  const auto quantizer = nyra::quantizer::CreateQuantizer(QuantizerArtifact());
  std::vector<float> image = Image(1), features(512);
  // Raw addresses, input first and output second; neither vector may be resized while these are in
  // use.
  const std::vector<void*> ptrs{image.data(), features.data()};
  // An untimed run keeps first-run work out of the measurement.
  quantizer->RunCalibrationImage(ptrs);
  for (auto _ : state) {
    quantizer->RunCalibrationImage(ptrs);
    benchmark::DoNotOptimize(features.data());
  }
  // The batch is 1, so iterations equal images.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Float32Interpreter(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  nyra::execute::dnnl_ops::ClearDnnlCache();
  const auto executor =
      nyra::execute::CreateExecutor(nyra::compile::Compile(Network(), kArch, Config("Interpreter")),
                                    nyra::execute::DeviceRunTarget::NONE);
  std::vector<float> image = Image(1), features(512);
  nyra::execute::IoBuffers io{image.data(), features.data()};
  executor->Run("resnet18", io);
  for (auto _ : state) {
    executor->Run("resnet18", io);
    benchmark::DoNotOptimize(features.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Takes a copy, so the caller's samples keep their order. An even count yields the upper middle
// value: {1, 2, 3, 4} gives 3. No samples give 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Calibration and plain inference in turn within every iteration, so that a change of the
// machine's load between separate measurements does not show up as the observers' cost.
// Counters: the median milliseconds of each and their ratio.
void BM_Paired(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  nyra::execute::dnnl_ops::ClearDnnlCache();
  const auto quantizer = nyra::quantizer::CreateQuantizer(QuantizerArtifact());
  const auto executor =
      nyra::execute::CreateExecutor(nyra::compile::Compile(Network(), kArch, Config("Interpreter")),
                                    nyra::execute::DeviceRunTarget::NONE);
  std::vector<float> image = Image(1), features(512);
  const std::vector<void*> ptrs{image.data(), features.data()};
  nyra::execute::IoBuffers io{image.data(), features.data()};
  quantizer->RunCalibrationImage(ptrs);
  executor->Run("resnet18", io);
  std::vector<double> calibration_ms, inference_ms;
  // Both clock readings are taken before push_back runs, so growth of the vector is not timed.
  const auto time = [](std::vector<double>& times, auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  };
  for (auto _ : state) {
    time(calibration_ms, [&] { quantizer->RunCalibrationImage(ptrs); });
    time(inference_ms, [&] { executor->Run("resnet18", io); });
  }
  const double c = Median(calibration_ms), i = Median(inference_ms);
  state.counters["calibration_ms"] = c;
  state.counters["inference_ms"] = i;
  // Medians of 30 ms and 20 ms give 1.5; a single slow iteration barely moves it.
  state.counters["ratio"] = c / i;
}

// One transform after eight calibration images.
void BM_QuantizeTransform(benchmark::State& state) {
  omp_set_num_threads(8);
  const auto quantizer = nyra::quantizer::CreateQuantizer(QuantizerArtifact());
  std::vector<float> features(512);
  // Eight different seeds give eight different images, all run before timing starts.
  for (unsigned i = 0; i < 8; ++i) {
    std::vector<float> image = Image(i);
    quantizer->RunCalibrationImage({image.data(), features.data()});
  }
  for (auto _ : state) benchmark::DoNotOptimize(quantizer->QuantizeTransform());
}

}  // namespace

int main(int argc, char** argv) {
  // Compile writes a Graphviz file into the working directory: use a folder of our own.
  const std::filesystem::path work = std::filesystem::temp_directory_path() /
                                     ("nyra-bench-calibration-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);
  // Argument name, minimum time and real-time flag become part of the row's name; changing one
  // here means changing the strings passed to RunWithRatios.
  for (const int threads : {1, 8}) {
    benchmark::RegisterBenchmark("calibration", BM_Calibration)
        ->Arg(threads)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  for (const int threads : {1, 8}) {
    benchmark::RegisterBenchmark("float32_interpreter", BM_Float32Interpreter)
        ->Arg(threads)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  // One iteration holds both runs, so the two share these four seconds.
  for (const int threads : {1, 8}) {
    benchmark::RegisterBenchmark("paired", BM_Paired)
        ->Arg(threads)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(4.0);
  }
  // A fixed count spares the library's search for an iteration count, which would re-enter the
  // body and repeat the eight calibration runs.
  benchmark::RegisterBenchmark("quantize_transform", BM_QuantizeTransform)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  const int status =
      nyra::bench::RunWithRatios(argc, argv,
                                 {{"calibration/threads:8/min_time:2.000/real_time",
                                   "float32_interpreter/threads:8/min_time:2.000/real_time"},
                                  {"calibration/threads:1/min_time:2.000/real_time",
                                   "calibration/threads:8/min_time:2.000/real_time"}});
  // Leave the folder before deleting it, so that the process does not remove its own working
  // directory.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(work);
  return status;
}
