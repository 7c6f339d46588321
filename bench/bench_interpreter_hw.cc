// Whole int8 networks on the bit-exact InterpreterHw target through CreateExecutor, on one
// and on eight OpenMP threads: the calibrated check CNN (3x16x16 input, 16 channels, with its
// depthwise layer and concatenation) on AXOK145T0001 and a ResNet-18-shaped int8 network
// (224x224 input) on AXOK185R0003. InterpreterHw runs an executor built once per process on
// fixed seeded inputs; InterpreterHwFromArtifact creates the executor from the artifact in every
// iteration, as Execute on an artifact does.
//
// Beside them, a float32 ResNet-18 of the same layers (random weights, biases as BiasAdd nodes,
// up to the last block) on the float32 Interpreter target and on the bit-exact bf16 target
// InterpreterHwBf16 (AXOM180R0003); Bf16OverFloat32 runs the two in alternation and reports the
// median of the per-round time ratios ("bf16_over_fp32"). HwOverFloat32 runs the int8 network on
// InterpreterHw and the float32 one on the Interpreter in alternation and reports the median of the
// per-round time ratios ("hw_over_fp32") with the median times of both. HwOverOnednnInt8 pairs it
// in the same way with oneDNN's own int8 chain of the same layers ("hw_over_onednn_int8"), the int8
// engine reference. Both give the range of the per-round ratios beside the median ("_min", "_max").
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "bench_ratio.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_int8_net.h"
#include "support/host_quantized_net.h"
#include "virtual/pass_transform_ir.h"

namespace {

struct Network {
  const char* name;
  const char* arch;
  const char* tiles;  // tile limits of the compile configuration
  std::function<nyra::ir::Module()> build;
};

const Network kNetworks[] = {
    {"SimCnn_AXOK145T0001", "arch: AXOK145T0001", "max_tile_height: 64\nmax_tile_width: 64\n",
     [] {
       return nyra::test::QuantizeByCalibration(nyra::test::HostSimCheckCnnModule(true, true),
                                                "simcnn");
     }},
    {"ResNet18_224x224_AXOK185R0003", "arch: AXOK185R0003",
     "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
     "max_acc_tile_height: 16\nmax_acc_tile_width: 32\n",
     [] { return nyra::test::HostInt8ResNet18(224, 224); }},
};

// The network's InterpreterHw executor, its function name and float32 caller buffers
// (inputs, then outputs), built once per process.
struct Road {
  std::string function;
  std::vector<std::vector<float>> io;
  std::vector<std::uint8_t> artifact;
  std::unique_ptr<nyra::execute::Executor> hw;
};

const Road& RoadOf(const Network& n) {
  static std::map<std::string, Road> roads;
  const auto found = roads.find(n.name);
  if (found != roads.end()) return found->second;
  Road& road = roads[n.name];
  const nyra::ir::Module mod = n.build();
  road.function = mod.functions.begin()->first;
  const nyra::ir::Graph& graph = mod.functions.begin()->second;
  unsigned inputs = 0;
  for (const nyra::ir::NodeVariant& node : graph.operators) {
    if (const auto* var = node.get<nyra::ir::Var>()) {
      road.io.push_back(nyra::test::UniformSamples(static_cast<std::size_t>(var->output.shape.size),
                                                   77 + inputs++));
    }
  }
  for (const nyra::ir::Tensor& out : graph.operators.back().get<nyra::ir::OutputNode>()->outputs) {
    road.io.emplace_back(static_cast<std::size_t>(out.shape.size), NAN);
  }
  road.artifact =
      nyra::compile::Compile(mod, n.arch, std::string(n.tiles) + "target: InterpreterHw\n");
  road.hw = nyra::execute::CreateExecutor(road.artifact, nyra::execute::DeviceRunTarget::NONE);
  return road;
}

// ---- The float32 ResNet-18 ----

nyra::ir::Tensor FloatTensor(const std::string& id, std::vector<std::int32_t> extents,
                             const nyra::ir::Layout& layout = nyra::ir::layout::NCHW) {
  return {nyra::ir::DataType::Float32, nyra::ir::Shape(std::move(extents), layout), id};
}

class FloatResNet {
 public:
  // The layers of HostInt8ResNet18 in float32 on a 1x3x224x224 input, He-scaled weights.
  FloatResNet() : rng_(18) {
    nyra::ir::Tensor x = FloatTensor("x", {1, 3, 224, 224});
    graph_.operators.emplace_back(nyra::ir::Var{x});
    x = Relu(Conv("stem", x, 64, 7, 2, 3));
    x = Add(
        nyra::ir::MaxPool2d{x, 3, 3, {2, 2}, {1, 1, 1, 1}, FloatTensor("pool", {1, 64, 56, 56})});
    const int widths[] = {64, 128, 256, 512};
    for (int stage = 0; stage < 4; ++stage) {
      for (int block = 0; block < 2; ++block) {
        std::string id = "s";
        id += std::to_string(stage + 1);
        id += "b";
        id += std::to_string(block + 1);
        const int stride = stage > 0 && block == 0 ? 2 : 1;
        const int in_c = x.shape.shape[1];
        const nyra::ir::Tensor a = Relu(Conv(id + "_c1", x, widths[stage], 3, stride, 1));
        const nyra::ir::Tensor second = Conv(id + "_c2", a, widths[stage], 3, 1, 1);
        const nyra::ir::Tensor shortcut = stride != 1 || in_c != widths[stage]
                                              ? Conv(id + "_ds", x, widths[stage], 1, stride, 0)
                                              : x;
        nyra::ir::Tensor sum = second;
        sum.id = id + "_add";
        x = Relu(Add(nyra::ir::AddOp{second, shortcut, sum}));
      }
    }
    graph_.operators.emplace_back(nyra::ir::OutputNode{{x}});
  }

  nyra::ir::Module Module() const {
    nyra::ir::InternalModule internal;
    internal.functions["resnet18"] = graph_;
    return nyra::compile::passTransformToExternalIr(internal);
  }

 private:
  template <typename N>
  nyra::ir::Tensor Add(N node) {
    const nyra::ir::Tensor out = node.output;
    graph_.operators.emplace_back(std::move(node));
    return out;
  }
  nyra::ir::Tensor Constant(const std::string& id, std::vector<std::int32_t> extents,
                            const nyra::ir::Layout& layout, float deviation) {
    std::normal_distribution<float> d(0.0f, deviation);
    const nyra::ir::Tensor t = FloatTensor(id, std::move(extents), layout);
    std::vector<float> values(static_cast<std::size_t>(t.shape.size));
    for (float& v : values) v = d(rng_);
    graph_.operators.emplace_back(nyra::ir::FloatVecConstant{std::move(values), t});
    return t;
  }
  nyra::ir::Tensor Conv(const std::string& id, const nyra::ir::Tensor& in, int out_c, int k,
                        int stride, int pad) {
    const int in_c = in.shape.shape[1];
    const int side = (in.shape.shape[2] + 2 * pad - k) / stride + 1;
    const nyra::ir::Tensor w = Constant(id + "_w", {out_c, in_c, k, k}, nyra::ir::layout::OIHW,
                                        std::sqrt(2.0f / static_cast<float>(in_c * k * k)));
    const nyra::ir::Tensor b = Constant(id + "_b", {out_c}, nyra::ir::layout::C, 0.05f);
    const nyra::ir::Tensor conv = Add(nyra::ir::Conv2d{{1, 1},
                                                       {pad, pad, pad, pad},
                                                       {stride, stride},
                                                       1,
                                                       out_c,
                                                       in,
                                                       w,
                                                       FloatTensor(id, {1, out_c, side, side})});
    return Add(nyra::ir::BiasAdd{conv, b, FloatTensor(id + "_bias", {1, out_c, side, side})});
  }
  nyra::ir::Tensor Relu(const nyra::ir::Tensor& in) {
    nyra::ir::Tensor out = in;
    out.id += "_relu";
    return Add(nyra::ir::ReLU{in, out});
  }

  nyra::ir::InternalGraph graph_;
  std::mt19937 rng_;
};

// The float32 ResNet-18 compiled for `target`, its executor and caller buffers, made once.
struct FloatRoad {
  std::vector<float> input, output;
  std::unique_ptr<nyra::execute::Executor> executor;
};

const FloatRoad& FloatRoadOf(const char* arch, const char* target) {
  static std::map<std::string, FloatRoad> roads;
  const auto found = roads.find(target);
  if (found != roads.end()) return found->second;
  FloatRoad& road = roads[target];
  road.input = nyra::test::UniformSamples(std::size_t{3} * 224 * 224, 77);
  road.output.assign(std::size_t{512} * 7 * 7, NAN);
  const std::vector<std::uint8_t> artifact = nyra::compile::Compile(
      FloatResNet().Module(), arch,
      std::string("max_tile_height: 64\nmax_tile_width: 64\ntarget: ") + target);
  road.executor = nyra::execute::CreateExecutor(artifact, nyra::execute::DeviceRunTarget::NONE);
  return road;
}

const FloatRoad& Float32Road() { return FloatRoadOf("arch: AXOK160R0001", "Interpreter"); }
const FloatRoad& Bf16Road() { return FloatRoadOf("arch: AXOM180R0003", "InterpreterHwBf16"); }

void RunFloat(const FloatRoad& road) {
  std::vector<float> output = road.output;
  nyra::execute::IoBuffers io{const_cast<float*>(road.input.data()), output.data()};
  nyra::execute::Execute(road.executor.get(), "resnet18", io);
}

// A float road on state.range(0) OpenMP threads.
void BM_FloatRoad(benchmark::State& state, const FloatRoad& (*road)()) {
  const FloatRoad& r = road();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  RunFloat(r);
  for (auto _ : state) RunFloat(r);
  omp_set_num_threads(threads);
}

// Paired rounds on state.range(0) threads: the int8 ResNet-18 on InterpreterHw, then the float32
// one on the Interpreter; the counters are medians over the rounds.
void BM_HwOverFloat32(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  const FloatRoad& fp32 = Float32Road();
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  nyra::execute::Execute(road.hw.get(), road.function, ptrs);
  RunFloat(fp32);
  nyra::bench::PairedRounds(
      state, "hw_over_fp32", "hw_ms", "fp32_ms",
      [&] { nyra::execute::Execute(road.hw.get(), road.function, ptrs); }, [&] { RunFloat(fp32); });
  omp_set_num_threads(threads);
}

// Paired rounds on state.range(0) threads: the float ResNet-18 on InterpreterHwBf16, then on the
// float32 Interpreter; the counters are medians over the rounds.
void BM_Bf16OverFloat32(benchmark::State& state) {
  const FloatRoad& bf16 = Bf16Road();
  const FloatRoad& fp32 = Float32Road();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  RunFloat(bf16);
  RunFloat(fp32);
  nyra::bench::PairedRounds(
      state, "bf16_over_fp32", "bf16_ms", "fp32_ms", [&] { RunFloat(bf16); },
      [&] { RunFloat(fp32); });
  omp_set_num_threads(threads);
}

// ---- oneDNN's own int8 chain of the same ResNet-18 ----

// The layers of HostInt8ResNet18 as oneDNN int8 primitives, the way an int8 inference engine runs
// them: uint8 activations in the layouts oneDNN picks, each convolution with its requantisation
// and ReLU fused (the residual sum as a sum post-op into the shortcut's buffer), weights
// reordered once, the input reordered from NCHW and the output back to it. Its sums are not kept
// exact: it is the speed reference, not a result reference.
class OnednnInt8ResNet {
 public:
  OnednnInt8ResNet() : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_), rng_(18) {
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::desc nchw({1, 3, 224, 224}, dnnl::memory::data_type::u8, tag::nchw);
    input_ = dnnl::memory(nchw, engine_);
    std::uniform_int_distribution<int> byte(0, 255);
    auto* in = static_cast<std::uint8_t*>(input_.get_data_handle());
    for (std::size_t i = 0; i < nchw.get_size(); ++i) in[i] = static_cast<std::uint8_t>(byte(rng_));
    dnnl::memory x = Conv(input_, 64, 7, 2, 3, true, nullptr, true);
    x = Pool(x);
    const int widths[] = {64, 128, 256, 512};
    for (int stage = 0; stage < 4; ++stage) {
      for (int block = 0; block < 2; ++block) {
        const int stride = stage > 0 && block == 0 ? 2 : 1;
        const bool down = stride != 1 || Channels(x) != widths[stage];
        const dnnl::memory a = Conv(x, widths[stage], 3, stride, 1, true, nullptr);
        const dnnl::memory shortcut =
            down ? Conv(x, widths[stage], 1, stride, 0, false, nullptr) : x;
        x = Conv(a, widths[stage], 3, 1, 1, true, &shortcut);
      }
    }
    const dnnl::memory::dims dims = x.get_desc().dims();
    output_ = dnnl::memory({dims, dnnl::memory::data_type::u8, tag::nchw}, engine_);
    steps_.push_back({dnnl::reorder(x, output_), {{DNNL_ARG_FROM, x}, {DNNL_ARG_TO, output_}}});
  }

  void Run() {
    for (Step& s : steps_) s.primitive.execute(stream_, s.args);
    stream_.wait();
  }

 private:
  struct Step {
    dnnl::primitive primitive;
    std::unordered_map<int, dnnl::memory> args;
  };

  static int Channels(const dnnl::memory& m) { return static_cast<int>(m.get_desc().dims()[1]); }

  // A convolution to `out_c` channels with requantisation and, when `relu`, a ReLU; with a
  // `shortcut` it adds into the shortcut's buffer, which becomes its output. `first` takes the
  // NCHW input through a reorder into the layout the convolution picks.
  dnnl::memory Conv(const dnnl::memory& in, int out_c, int k, int stride, int pad, bool relu,
                    const dnnl::memory* shortcut, bool first = false) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::dims in_dims = in.get_desc().dims();
    const int in_c = static_cast<int>(in_dims[1]);
    const int side = static_cast<int>((in_dims[2] + 2 * pad - k) / stride + 1);
    const dnnl::memory::desc src_any({in_dims}, dt::u8, tag::any);
    const dnnl::memory::desc w_any({out_c, in_c, k, k}, dt::s8, tag::any);
    const dnnl::memory::desc b_md({out_c}, dt::s32, tag::x);
    const dnnl::memory::desc dst_md =
        shortcut != nullptr ? shortcut->get_desc()
                            : dnnl::memory::desc({1, out_c, side, side}, dt::u8, tag::any);
    const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::convolution_direct,
                                               first ? src_any : in.get_desc(), w_any, b_md, dst_md,
                                               {stride, stride}, {pad, pad}, {pad, pad});
    dnnl::primitive_attr attr;
    attr.set_output_scales(0, {1.0f / 512.0f});
    dnnl::post_ops ops;
    if (shortcut != nullptr) ops.append_sum(1.0f);
    if (relu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    attr.set_post_ops(ops);
    const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine_);
    dnnl::memory src = in;
    if (first) {
      src = dnnl::memory(pd.src_desc(), engine_);
      steps_.push_back({dnnl::reorder(in, src), {{DNNL_ARG_FROM, in}, {DNNL_ARG_TO, src}}});
    }
    // The weights reordered once from OIHW into the primitive's layout.
    const dnnl::memory::desc oihw({out_c, in_c, k, k}, dt::s8, tag::oihw);
    dnnl::memory plain(oihw, engine_);
    std::uniform_int_distribution<int> weight(-127, 127);
    auto* w = static_cast<std::int8_t*>(plain.get_data_handle());
    for (std::size_t i = 0; i < oihw.get_size(); ++i) w[i] = static_cast<std::int8_t>(weight(rng_));
    dnnl::memory weights(pd.weights_desc(), engine_);
    dnnl::reorder(plain, weights).execute(stream_, plain, weights);
    stream_.wait();
    dnnl::memory bias(b_md, engine_);
    std::fill_n(static_cast<std::int32_t*>(bias.get_data_handle()), out_c, 0);
    const dnnl::memory dst = shortcut != nullptr ? *shortcut : dnnl::memory(pd.dst_desc(), engine_);
    steps_.push_back({dnnl::convolution_forward(pd),
                      {{DNNL_ARG_SRC, src},
                       {DNNL_ARG_WEIGHTS, weights},
                       {DNNL_ARG_BIAS, bias},
                       {DNNL_ARG_DST, dst}}});
    return dst;
  }

  // 3x3/2 max pooling with padding 1.
  dnnl::memory Pool(const dnnl::memory& in) {
    const dnnl::memory::dims in_dims = in.get_desc().dims();
    const dnnl::memory::dim side = (in_dims[2] + 2 - 3) / 2 + 1;
    const dnnl::memory::desc dst_md({1, in_dims[1], side, side}, dnnl::memory::data_type::u8,
                                    dnnl::memory::format_tag::any);
    const dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                           dnnl::algorithm::pooling_max, in.get_desc(), dst_md,
                                           {2, 2}, {3, 3}, {1, 1}, {1, 1});
    const dnnl::pooling_forward::primitive_desc pd(desc, engine_);
    const dnnl::memory dst(pd.dst_desc(), engine_);
    steps_.push_back({dnnl::pooling_forward(pd), {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, dst}}});
    return dst;
  }

  dnnl::engine engine_;
  dnnl::stream stream_;
  std::mt19937 rng_;
  dnnl::memory input_, output_;
  std::vector<Step> steps_;
};

// Paired rounds on state.range(0) threads: the int8 ResNet-18 on InterpreterHw, then oneDNN's own
// int8 chain of its layers; the counters are medians over the rounds ("hw_over_onednn_int8").
void BM_HwOverOnednnInt8(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  OnednnInt8ResNet& chain = nyra::bench::ChainForThreadCount<OnednnInt8ResNet>();
  nyra::execute::Execute(road.hw.get(), road.function, ptrs);
  chain.Run();
  nyra::bench::PairedRounds(
      state, "hw_over_onednn_int8", "hw_ms", "onednn_int8_ms",
      [&] { nyra::execute::Execute(road.hw.get(), road.function, ptrs); }, [&] { chain.Run(); });
  omp_set_num_threads(threads);
}

// oneDNN's int8 chain alone, on state.range(0) OpenMP threads.
void BM_OnednnInt8(benchmark::State& state) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  OnednnInt8ResNet& chain = nyra::bench::ChainForThreadCount<OnednnInt8ResNet>();
  chain.Run();
  for (auto _ : state) chain.Run();
  omp_set_num_threads(threads);
}

// On state.range(0) OpenMP threads.
void BM_InterpreterHw(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) nyra::execute::Execute(road.hw.get(), road.function, ptrs);
  omp_set_num_threads(threads);
}

// Execute on the artifact: every iteration creates the executor (reading the artifact, binding
// the operators), runs it once and destroys it.
void BM_InterpreterHwFromArtifact(benchmark::State& state, const Network* n) {
  const Road& road = RoadOf(*n);
  std::vector<std::vector<float>> io = road.io;
  nyra::execute::IoBuffers ptrs;
  for (auto& b : io) ptrs.push_back(b.data());
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nyra::execute::Execute(road.artifact, road.function, ptrs,
                           nyra::execute::DeviceRunTarget::NONE);
  }
  omp_set_num_threads(threads);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Network& n : kNetworks) {
    benchmark::RegisterBenchmark((std::string("InterpreterHw/") + n.name).c_str(), BM_InterpreterHw,
                                 &n)
        ->Arg(1)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("InterpreterHwFromArtifact/") + n.name).c_str(),
                                 BM_InterpreterHwFromArtifact, &n)
        ->Arg(1)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  const Network* resnet = &kNetworks[1];
  benchmark::RegisterBenchmark("HwOverFloat32/ResNet18_224x224", BM_HwOverFloat32, resnet)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("HwOverOnednnInt8/ResNet18_224x224", BM_HwOverOnednnInt8, resnet)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("OnednnInt8/ResNet18_224x224", BM_OnednnInt8)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interpreter/FloatResNet18_224x224", BM_FloatRoad, &Float32Road)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Bf16OverFloat32/FloatResNet18_224x224", BM_Bf16OverFloat32)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("InterpreterHwBf16/FloatResNet18_224x224", BM_FloatRoad, &Bf16Road)
      ->Arg(1)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
