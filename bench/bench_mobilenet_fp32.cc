// MobileNetV2 (the standard network of the test support folder, 1x3x224x224, 1000 classes) on the
// float32 Interpreter against oneDNN's own float32 chain of the same layers, the way an inference
// engine runs them: activations in the layouts oneDNN picks, bias and ReLU6 fused into each
// convolution, the residual sums as sum post-ops into the shortcut's buffer, weights reordered
// once, the input reordered from NCHW. Paired rounds on state.range(0) OpenMP threads:
// "interpreter_over_onednn" is the median of the per-round time ratios, with its range and the
// median times of both. The second row pairs the Interpreter with the same chain on channels-last
// activations, the order the Interpreter keeps between its layers: there the two run the same
// primitives, and what differs is memory. oneDNN's depthwise layers run faster on 8-channel
// blocks (whose 1x1 layers over more than 128 channels give other bits) when their source comes
// from memory; the Interpreter passes a result that only the next convolution reads through a
// scratch buffer the cache keeps, which gains more than the blocks do.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "bench_ratio.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "support/standard_networks.h"

namespace {

struct Interpreted {
  std::vector<float> input, output;
  std::unique_ptr<nyra::execute::Executor> executor;
};

const Interpreted& InterpreterRoad() {
  static const Interpreted road = [] {
    Interpreted r;
    r.input.resize(std::size_t{3} * 224 * 224);
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& v : r.input) v = value(rng);
    r.output.assign(1000, 0.0f);
    const std::vector<std::uint8_t> artifact =
        nyra::compile::Compile(nyra::test::StandardMobileNetV2(), "arch: AXOK160R0001",
                               "max_tile_height: 64\nmax_tile_width: 64\ntarget: Interpreter");
    r.executor = nyra::execute::CreateExecutor(artifact, nyra::execute::DeviceRunTarget::NONE);
    return r;
  }();
  return road;
}

void RunInterpreter(const Interpreted& road) {
  std::vector<float> output = road.output;
  nyra::execute::IoBuffers io{const_cast<float*>(road.input.data()), output.data()};
  nyra::execute::Execute(road.executor.get(), "mobilenetv2", io);
}

// The layers of StandardMobileNetV2 as oneDNN float32 primitives.
class OnednnMobileNet {
 public:
  // `channels_last`: every activation NHWC instead of the layouts oneDNN picks.
  explicit OnednnMobileNet(bool channels_last = false)
      : engine_(dnnl::engine::kind::cpu, 0),
        stream_(engine_),
        rng_(2),
        activation_tag_(channels_last ? dnnl::memory::format_tag::nhwc
                                      : dnnl::memory::format_tag::any) {
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::desc nchw({1, 3, 224, 224}, dnnl::memory::data_type::f32, tag::nchw);
    input_ = dnnl::memory(nchw, engine_);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    auto* in = static_cast<float*>(input_.get_data_handle());
    for (std::size_t i = 0; i < nchw.get_size() / sizeof(float); ++i) in[i] = value(rng_);
    struct Stage {
      int expansion, channels, repeats, stride;
    };
    static constexpr Stage kStages[] = {{1, 16, 1, 1}, {6, 24, 2, 2},  {6, 32, 3, 2}, {6, 64, 4, 2},
                                        {6, 96, 3, 1}, {6, 160, 3, 2}, {6, 320, 1, 1}};
    dnnl::memory a = Conv(input_, 32, 3, 2, 1, true, 1, nullptr, true);
    for (const Stage& stage : kStages) {
      for (int r = 0; r < stage.repeats; ++r) {
        const int stride = r == 0 ? stage.stride : 1;
        const int in_c = Channels(a);
        const int hidden = in_c * stage.expansion;
        dnnl::memory h = a;
        if (stage.expansion != 1) h = Conv(h, hidden, 1, 1, 0, true, 1, nullptr);
        h = Conv(h, hidden, 3, stride, 1, true, hidden, nullptr);
        const bool residual = stride == 1 && in_c == stage.channels;
        a = Conv(h, stage.channels, 1, 1, 0, false, 1, residual ? &a : nullptr);
      }
    }
    a = Conv(a, 1280, 1, 1, 0, true, 1, nullptr);
    a = Pool(a);
    output_ = Conv(a, 1000, 1, 1, 0, false, 1, nullptr);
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

  // A convolution with its bias and, when `relu6`, ReLU6; with a `shortcut` it adds into the
  // shortcut's buffer, which becomes its output. `first` reorders the NCHW input.
  dnnl::memory Conv(const dnnl::memory& in, int out_c, int k, int stride, int pad, bool relu6,
                    int groups, const dnnl::memory* shortcut, bool first = false) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::dims in_dims = in.get_desc().dims();
    const int in_c = static_cast<int>(in_dims[1]);
    const int side = static_cast<int>((in_dims[2] + 2 * pad - k) / stride + 1);
    const dnnl::memory::dims w_dims =
        groups > 1 ? dnnl::memory::dims{groups, out_c / groups, in_c / groups, k, k}
                   : dnnl::memory::dims{out_c, in_c, k, k};
    const dnnl::memory::desc w_any(w_dims, dt::f32, tag::any);
    const dnnl::memory::desc b_md({out_c}, dt::f32, tag::x);
    const dnnl::memory::desc dst_md =
        shortcut != nullptr ? shortcut->get_desc()
                            : dnnl::memory::desc({1, out_c, side, side}, dt::f32, activation_tag_);
    const dnnl::memory::desc src_md =
        first ? dnnl::memory::desc(in_dims, dt::f32, activation_tag_) : in.get_desc();
    const dnnl::convolution_forward::desc desc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_md, w_any,
        b_md, dst_md, {stride, stride}, {pad, pad}, {pad, pad});
    dnnl::primitive_attr attr;
    dnnl::post_ops ops;
    if (shortcut != nullptr) ops.append_sum(1.0f);
    if (relu6) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, 0.0f, 6.0f);
    attr.set_post_ops(ops);
    const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine_);
    dnnl::memory src = in;
    if (first) {
      src = dnnl::memory(pd.src_desc(), engine_);
      steps_.push_back({dnnl::reorder(in, src), {{DNNL_ARG_FROM, in}, {DNNL_ARG_TO, src}}});
    }
    const dnnl::memory::desc plain_md(w_dims, dt::f32, groups > 1 ? tag::goihw : tag::oihw);
    dnnl::memory plain(plain_md, engine_);
    std::uniform_real_distribution<float> weight(-0.1f, 0.1f);
    auto* w = static_cast<float*>(plain.get_data_handle());
    for (std::size_t i = 0; i < plain_md.get_size() / sizeof(float); ++i) w[i] = weight(rng_);
    dnnl::memory weights(pd.weights_desc(), engine_);
    dnnl::reorder(plain, weights).execute(stream_, plain, weights);
    stream_.wait();
    dnnl::memory bias(b_md, engine_);
    std::fill_n(static_cast<float*>(bias.get_data_handle()), out_c, 0.01f);
    const dnnl::memory dst = shortcut != nullptr ? *shortcut : dnnl::memory(pd.dst_desc(), engine_);
    steps_.push_back({dnnl::convolution_forward(pd),
                      {{DNNL_ARG_SRC, src},
                       {DNNL_ARG_WEIGHTS, weights},
                       {DNNL_ARG_BIAS, bias},
                       {DNNL_ARG_DST, dst}}});
    return dst;
  }

  // The mean over each channel's plane.
  dnnl::memory Pool(const dnnl::memory& in) {
    const dnnl::memory::dims d = in.get_desc().dims();
    const dnnl::memory::desc dst_md({1, d[1], 1, 1}, dnnl::memory::data_type::f32, activation_tag_);
    const dnnl::pooling_forward::desc desc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_avg_exclude_padding,
        in.get_desc(), dst_md, {1, 1}, {d[2], d[3]}, {0, 0}, {0, 0});
    const dnnl::pooling_forward::primitive_desc pd(desc, engine_);
    const dnnl::memory dst(pd.dst_desc(), engine_);
    steps_.push_back({dnnl::pooling_forward(pd), {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, dst}}});
    return dst;
  }

  dnnl::engine engine_;
  dnnl::stream stream_;
  std::mt19937 rng_;
  dnnl::memory::format_tag activation_tag_;
  dnnl::memory input_, output_;
  std::vector<Step> steps_;
};

// The chain on channels-last activations.
class OnednnMobileNetChannelsLast : public OnednnMobileNet {
 public:
  OnednnMobileNetChannelsLast() : OnednnMobileNet(true) {}
};

template <class Chain>
void PairWithChain(benchmark::State& state, const std::string& ratio,
                   const std::string& reference_ms) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const Interpreted& road = InterpreterRoad();
  Chain& chain = nyra::bench::ChainForThreadCount<Chain>();
  RunInterpreter(road);
  chain.Run();
  nyra::bench::PairedRounds(
      state, ratio, "interpreter_ms", reference_ms, [&] { RunInterpreter(road); },
      [&] { chain.Run(); });
  omp_set_num_threads(threads);
}

void BM_InterpreterOverOnednn(benchmark::State& state) {
  PairWithChain<OnednnMobileNet>(state, "interpreter_over_onednn", "onednn_ms");
}

void BM_InterpreterOverOnednnChannelsLast(benchmark::State& state) {
  PairWithChain<OnednnMobileNetChannelsLast>(state, "interpreter_over_onednn_nhwc",
                                             "onednn_nhwc_ms");
}

}  // namespace

BENCHMARK(BM_InterpreterOverOnednn)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpreterOverOnednnChannelsLast)
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
