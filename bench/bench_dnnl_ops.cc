// The oneDNN adapter's convolution and addition on YOLOv5-sized shapes, each against the same
// primitives built once outside the adapter ("direct") and against building everything at
// every call ("uncached"). Counter `vs_direct` is the adapter's time over the direct time.
#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "interpreter/dnnl_conv_description.h"
#include "interpreter/dnnl_ops.h"

namespace {

namespace ops = nyra::execute::dnnl_ops;
using nyra::ir::DataType;
using Tag = dnnl::memory::format_tag;
using DT = dnnl::memory::data_type;

// Input channels, height and width, then output channels, the side of the square kernel, and the
// stride used in both directions.
struct Shape {
  const char* name;
  int c, h, w, oc, k, stride;
};

const Shape kShapes[] = {
    {"c16_20x20_k3", 16, 20, 20, 16, 3, 1},
    {"c64_80x80_k3", 64, 80, 80, 64, 3, 1},
    {"c128_80x80_k3_s2", 128, 80, 80, 256, 3, 2},
    {"c256_20x20_k1", 256, 20, 20, 255, 1, 1},
};

nyra::ir::Tensor T(const std::string& id, DataType type, std::vector<std::int32_t> e,
                   nyra::ir::Layout layout) {
  return {type, nyra::ir::Shape(std::move(e), std::move(layout)), id};
}

nyra::ir::Conv2d MakeConv(const Shape& s) {
  // Half the kernel, rounded down, keeps the image size at stride 1 for odd kernels. For
  // c128_80x80_k3_s2 the pad is 1 and the output side is (80 + 2 - 3) / 2 + 1 = 40, with the
  // division rounding down; for k = 1 the pad is 0 and 20 stays 20.
  const int pad = s.k / 2;
  const int oh = (s.h + 2 * pad - s.k) / s.stride + 1, ow = (s.w + 2 * pad - s.k) / s.stride + 1;
  nyra::ir::Conv2d n;
  n.dilations = {1, 1};
  n.padding = {pad, pad, pad, pad};
  n.strides = {s.stride, s.stride};
  n.groups = 1;
  n.output_channels = s.oc;
  // The ids "in", "w" and "out" are the keys under which BM_ConvAdapter passes its buffers, so
  // both places must change together.
  n.input = T("in", DataType::Float32, {1, s.c, s.h, s.w}, nyra::ir::layout::NCHW);
  n.weight = T("w", DataType::Float32, {s.oc, s.c, s.k, s.k}, nyra::ir::layout::OIHW);
  n.output = T("out", DataType::Float32, {1, s.oc, oh, ow}, nyra::ir::layout::NCHW);
  return n;
}

std::size_t Count(const nyra::ir::Tensor& t) { return static_cast<std::size_t>(t.shape.size); }

// Owns the memory that DirectConv and the buffer map refer to by raw pointer: it must outlive
// them, and its vectors must not be resized while they are in use.
struct ConvBuffers {
  std::vector<float> in, w, out, bias;
  explicit ConvBuffers(const nyra::ir::Conv2d& n)
      : in(Count(n.input), 0.5f),
        w(Count(n.weight), 0.25f),
        out(Count(n.output)),
        bias(static_cast<std::size_t>(n.output_channels), 0.0f) {}
};

// The primitive chain of one convolution: reorders and convolution, built once.
struct DirectConv {
  // Declared before the stream because members are initialised in declaration order and the stream
  // is made from this engine.
  dnnl::engine eng{dnnl::engine::kind::cpu, 0};
  dnnl::stream strm{eng};
  // Steps in execution order, each with its arguments. A dnnl::memory is a shared handle, so the
  // intermediate buffers created in the constructor stay alive through these maps.
  std::vector<std::pair<dnnl::primitive, std::unordered_map<int, dnnl::memory>>> net;

  DirectConv(const ops::ConvDescription& d, ConvBuffers& b, bool reorder_weights_every_call) {
    dnnl::memory user_src({d.src, DT::f32, Tag::nchw}, eng, b.in.data());
    dnnl::memory user_w({d.weights, DT::f32, d.weights_tag}, eng, b.w.data());
    dnnl::memory user_dst({d.dst, DT::f32, Tag::nchw}, eng, b.out.data());
    dnnl::memory bias({d.bias, DT::f32, Tag::x}, eng, b.bias.data());
    // Follows the adapter's default destination choice, so that the direct chain and the adapter
    // are compared with the same kind of output layout.
    const bool any_dst = ops::DefaultConvDestination() == ops::ConvDestination::kAny;
    // Tag::any lets oneDNN pick the source and weight layouts; the checks below then add a reorder
    // only where its pick differs from the caller's layout.
    dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, d.algorithm,
                                         {d.src, DT::f32, Tag::any}, {d.weights, DT::f32, Tag::any},
                                         bias.get_desc(),
                                         {d.dst, DT::f32, any_dst ? Tag::any : Tag::nchw},
                                         d.strides, d.dilations, d.padding_l, d.padding_r);
    dnnl::convolution_forward::primitive_desc pd(desc, eng);
    dnnl::memory src = user_src, w = user_w, dst = user_dst;
    if (pd.src_desc() != user_src.get_desc()) {
      src = dnnl::memory(pd.src_desc(), eng);
      net.push_back(
          {dnnl::reorder(user_src, src), {{DNNL_ARG_FROM, user_src}, {DNNL_ARG_TO, src}}});
    }
    if (pd.weights_desc() != user_w.get_desc()) {
      w = dnnl::memory(pd.weights_desc(), eng);
      dnnl::reorder r(user_w, w);
      // With the flag set, the weight reorder becomes a step of every Run; otherwise it is
      // executed once here and later runs reuse the reordered copy.
      if (reorder_weights_every_call) {
        net.push_back({r, {{DNNL_ARG_FROM, user_w}, {DNNL_ARG_TO, w}}});
      } else {
        r.execute(strm, user_w, w);
        // Execution may be asynchronous, so the reorder is finished before the constructor
        // returns.
        strm.wait();
      }
    }
    if (pd.dst_desc() != user_dst.get_desc()) dst = dnnl::memory(pd.dst_desc(), eng);
    net.push_back(
        {dnnl::convolution_forward(pd),
         {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_BIAS, bias}, {DNNL_ARG_DST, dst}}});
    // Compares handles, not contents: true only if a separate destination was created above, whose
    // result must then be copied back after the convolution.
    if (dst != user_dst) {
      net.push_back(
          {dnnl::reorder(dst, user_dst), {{DNNL_ARG_FROM, dst}, {DNNL_ARG_TO, user_dst}}});
    }
  }

  // The wait belongs to the measured work, since execute may return before a primitive has
  // finished.
  void Run() {
    for (auto& [p, args] : net) p.execute(strm, args);
    strm.wait();
  }
};

// Nanoseconds per iteration of the direct chain, by benchmark name, measured first.
std::map<std::string, double>& DirectTimes() {
  // Shared by all benchmarks of the process: reference runs write their time here and the others
  // read it.
  static std::map<std::string, double> times;
  return times;
}

// Takes its own clock around the whole loop because the ratio needs the mean time while the
// benchmark is still running. For example, 1200 ns against a stored 1000 ns gives vs_direct = 1.2;
// a reference divides by the value it has just stored and reports 1.
template <class F>
void TimedLoop(benchmark::State& state, const std::string& key, bool is_reference, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  // The library may call a benchmark several times with different iteration counts; the latest
  // call replaces the earlier value.
  if (is_reference) DirectTimes()[key] = ns;
  auto it = DirectTimes().find(key);
  // Without a stored reference, for instance when a filter leaves out the direct benchmark, the
  // counter is omitted.
  if (it != DirectTimes().end()) state.counters["vs_direct"] = ns / it->second;
}

void BM_ConvDirect(benchmark::State& state, Shape s, bool weights_every_call) {
  const auto node = MakeConv(s);
  ConvBuffers b(node);
  DirectConv direct(ops::DescribeConv<nyra::ir::Conv2d, dnnl::convolution_forward>(node, DT::f32),
                    b, weights_every_call);
  // One untimed run first, which keeps first-use costs out of the mean.
  direct.Run();
  TimedLoop(state, std::string(s.name) + (weights_every_call ? "/w" : "/kept"), true,
            [&] { direct.Run(); });
}

void BM_ConvAdapter(benchmark::State& state, Shape s, bool constant_weights) {
  const auto node = MakeConv(s);
  ConvBuffers b(node);
  ops::BufferMap buffers{{"in", b.in.data()}, {"w", b.w.data()}, {"out", b.out.data()}};
  // Local to this call, so it starts empty each time the library enters the function; the untimed
  // call below comes before any measurement.
  ops::ConstantWeightsCache cache;
  const ops::ConvOptions options{ops::DefaultConvDestination(),
                                 constant_weights ? &cache : nullptr};
  ops::ExecuteConv2D(node, buffers, options);
  // The suffix picks the reference with the same weight handling: "/kept" for weights reordered
  // once, "/w" for weights reordered at every call.
  TimedLoop(state, std::string(s.name) + (constant_weights ? "/kept" : "/w"), false,
            [&] { ops::ExecuteConv2D(node, buffers, options); });
}

// Everything built at every call, as without the cache.
void BM_ConvUncached(benchmark::State& state, Shape s) {
  const auto node = MakeConv(s);
  ConvBuffers b(node);
  const auto d = ops::DescribeConv<nyra::ir::Conv2d, dnnl::convolution_forward>(node, DT::f32);
  TimedLoop(state, std::string(s.name) + "/w", false, [&] {
    // Engine, stream, primitives and reorders are all constructed inside the timed body; only the
    // node, buffers and description are made outside. The weights are reordered at every call,
    // hence the "/w" reference.
    DirectConv chain(d, b, true);
    chain.Run();
  });
}

void BM_AddAdapter(benchmark::State& state) {
  const std::vector<std::int32_t> e{1, 128, 80, 80};
  nyra::ir::AddOp node{T("a", DataType::Float32, e, nyra::ir::layout::NCHW),
                       T("b", DataType::Float32, e, nyra::ir::layout::NCHW),
                       T("out", DataType::Float32, e, nyra::ir::layout::NCHW)};
  std::vector<float> a(Count(node.lhs), 1.0f), b(a.size(), 2.0f), out(a.size());
  ops::BufferMap buffers{{"a", a.data()}, {"b", b.data()}, {"out", out.data()}};
  for (auto _ : state) ops::ExecuteAdd(node, buffers);
  // Counts two inputs and one output: 128 * 80 * 80 = 819200 floats are 3276800 bytes per tensor,
  // so 9830400 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 *
                          static_cast<std::int64_t>(a.size() * sizeof(float)));
}

// Benchmarks run in registration order, so the direct variants of a shape must be registered
// before the adapter and uncached ones that divide by their times.
void Register() {
  for (const Shape& s : kShapes) {
    const std::string n = s.name;
    benchmark::RegisterBenchmark(("ConvDirect/" + n + "/kept").c_str(), BM_ConvDirect, s, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ConvDirect/" + n + "/w").c_str(), BM_ConvDirect, s, true)
        ->Unit(benchmark::kMicrosecond);
    // The flag has the opposite sense to that of BM_ConvDirect: true means constant weights here,
    // while there it means a reorder at every call, so "/kept" pairs true with false.
    benchmark::RegisterBenchmark(("ConvAdapter/" + n + "/kept").c_str(), BM_ConvAdapter, s, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ConvAdapter/" + n + "/w").c_str(), BM_ConvAdapter, s, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ConvUncached/" + n).c_str(), BM_ConvUncached, s)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("AddAdapter/c128_80x80", BM_AddAdapter)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

// Registration comes before RunSpecifiedBenchmarks, which runs only what is registered by then.
int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
