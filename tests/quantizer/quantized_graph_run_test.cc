// Transformed networks run on the quantized interpreter: each float network is evaluated by a
// slow float reference, calibrated from the reference's ranges, quantized, and run; the
// dequantized outputs stay within a few output steps of the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "interpreter/interpreter_binding_table.h"
#include "quantizer/pass_quantize_transform.h"
#include "quantizer/quantize_transform_graphs.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;
using test::Bias;
using test::Convolve;
using test::ConvWeight;
using test::GraphBuilder;
using test::Info;
using test::Input;
using test::Pairs;
using Values = std::map<std::string, std::vector<float>>;

// ---- The float reference: NCHW tensors, OIHW weights ----

struct Dims {
  // The four extents are filled by position in DimsOf, so their order has to stay batch, channels,
  // height, width.
  std::int32_t n, c, h, w;
};

// Takes the extents by position, so the tensor must have four axes in NCHW order. Weights are OIHW
// and are indexed by hand in the convolution instead.
Dims DimsOf(const ir::Tensor& t) {
  return {t.shape.at(0), t.shape.at(1), t.shape.at(2), t.shape.at(3)};
}

// Flat offset of an element with the batch outermost and the width innermost. For d = {1, 3, 6,
// 6}, channel 2, row 1, column 4 lies at ((0 * 3 + 2) * 6 + 1) * 6 + 4 = 82. Nothing here checks
// bounds, so callers keep h and w inside the extents.
std::size_t At(const Dims& d, std::int32_t n, std::int32_t c, std::int32_t h, std::int32_t w) {
  return static_cast<std::size_t>(((n * d.c + c) * d.h + h) * d.w + w);
}

// Visitor that evaluates one node per call, reading its inputs from the shared map and storing the
// result under the id of the output tensor. Nodes must be visited in graph order with the input
// values already in the map, since a tensor not yet made ends in std::out_of_range from v_.at.
class FloatReference {
 public:
  explicit FloatReference(Values& v) : v_(v) {}

  void operator()(const ir::Var&) {}  // given
  void operator()(const ir::FloatVecConstant& n) { v_[n.output.id] = n.values; }
  // Direct convolution that reads the padding but neither strides, dilations nor groups, so its
  // values hold for what Convolve builds: stride 1, dilation 1, one group. It also computes batch
  // 0 alone.
  void operator()(const ir::Conv2d& n) {
    const Dims in = DimsOf(n.input), out = DimsOf(n.output);
    // One extent serves both kernel axes, so the weight has to be square.
    const std::int32_t k = n.weight.shape.at(2);
    const auto& x = v_.at(n.input.id);
    const auto& w = v_.at(n.weight.id);
    std::vector<float> y(static_cast<std::size_t>(n.output.shape.size), 0.0f);
    for (std::int32_t o = 0; o < out.c; ++o)
      for (std::int32_t oh = 0; oh < out.h; ++oh)
        for (std::int32_t ow = 0; ow < out.w; ++ow) {
          // The sum runs in double and is rounded to float once per output element, which keeps
          // the reference's own rounding error far below a quantization step.
          double acc = 0.0;
          for (std::int32_t c = 0; c < in.c; ++c)
            for (std::int32_t kh = 0; kh < k; ++kh)
              for (std::int32_t kw = 0; kw < k; ++kw) {
                // Maps a kernel cell back to the input. With padding 1, output row 0 and kernel
                // row 0 give input row -1, which is outside and is skipped; skipping equals
                // padding with zeros. On a 6-row input, output row 5 with kernel row 2 gives row 6
                // and is skipped too.
                const std::int32_t ih = oh - n.padding.t + kh, iw = ow - n.padding.l + kw;
                if (ih < 0 || ih >= in.h || iw < 0 || iw >= in.w) continue;
                acc += double{w[static_cast<std::size_t>(((o * in.c + c) * k + kh) * k + kw)]} *
                       x[At(in, 0, c, ih, iw)];
              }
          y[At(out, 0, o, oh, ow)] = static_cast<float>(acc);
        }
    v_[n.output.id] = std::move(y);
  }
  // Adds one bias value per channel. Dividing the flat index by the plane size gives the channel:
  // in a 1 x 4 x 6 x 6 tensor, element 80 is in plane 80 / 36 = 2 and gets b[2]. The modulo would
  // start over at channel 0 for a second batch.
  void operator()(const ir::BiasAdd& n) {
    const Dims d = DimsOf(n.data);
    std::vector<float> y = v_.at(n.data.id);
    const auto& b = v_.at(n.bias.id);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += b[(i / (d.h * d.w)) % d.c];
    v_[n.output.id] = std::move(y);
  }
  void operator()(const ir::ReLU& n) {
    Map(n, [](float x) { return std::max(x, 0.0f); });
  }
  // x times the sigmoid of x, in one division. For a large negative x such as -100 the exponential
  // overflows to infinity and the quotient becomes zero, the function's limit, so no NaN appears.
  void operator()(const ir::SiLUFp& n) {
    Map(n, [](float x) { return x / (1.0f + std::exp(-x)); });
  }
  // The clamp makes this 0 for x at or below -3 and x itself from 3 upwards; between them, x = 1
  // gives 1 * 4 / 6, about 0.667.
  void operator()(const ir::HSwishFp& n) {
    Map(n, [](float x) { return x * std::clamp(x + 3.0f, 0.0f, 6.0f) / 6.0f; });
  }
  // Pairs the operands by flat index without broadcasting, so both need the same shape.
  // ResidualAdd meets this by padding its convolutions to keep 6 x 6.
  void operator()(const ir::AddOp& n) {
    std::vector<float> y = v_.at(n.lhs.id);
    const auto& r = v_.at(n.rhs.id);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += r[i];
    v_[n.output.id] = std::move(y);
  }
  // Reads no padding, and the window positions are not checked against the input. The output
  // extents must therefore fit: for 6 rows, kernel 2 and stride 2, the last of 3 output rows
  // covers input rows 4 and 5.
  void operator()(const ir::MaxPool2d& n) {
    const Dims in = DimsOf(n.input), out = DimsOf(n.output);
    const auto& x = v_.at(n.input.id);
    std::vector<float> y(static_cast<std::size_t>(n.output.shape.size));
    for (std::int32_t c = 0; c < out.c; ++c)
      for (std::int32_t oh = 0; oh < out.h; ++oh)
        for (std::int32_t ow = 0; ow < out.w; ++ow) {
          // Starting below any finite value lets a window of negative numbers return its true
          // maximum; a start of 0 would hide it.
          float m = -INFINITY;
          for (std::int32_t kh = 0; kh < n.kernel_h; ++kh)
            for (std::int32_t kw = 0; kw < n.kernel_w; ++kw) {
              m = std::max(m, x[At(in, 0, c, oh * n.strides.h + kh, ow * n.strides.w + kw)]);
            }
          y[At(out, 0, c, oh, ow)] = m;
        }
    v_[n.output.id] = std::move(y);
  }
  void operator()(const ir::UpsamplingFp& n) {  // nearest neighbour, source i * in / out
    const Dims in = DimsOf(n.input), out = DimsOf(n.output);
    const auto& x = v_.at(n.input.id);
    std::vector<float> y(static_cast<std::size_t>(n.output.shape.size));
    for (std::int32_t c = 0; c < out.c; ++c)
      for (std::int32_t h = 0; h < out.h; ++h)
        for (std::int32_t w = 0; w < out.w; ++w) {
          // Multiplying before the integer division matters. Going from 4 rows to 8, output row 5
          // reads row 5 * 4 / 8 = 2, while 4 / 8 taken first would be 0 and send all rows to row
          // 0.
          y[At(out, 0, c, h, w)] = x[At(in, 0, c, h * in.h / out.h, w * in.w / out.w)];
        }
    v_[n.output.id] = std::move(y);
  }
  // With batch 1 the channels are the outermost axis that varies, so appending the buffers is the
  // same as joining the channels: 2 * 36 values followed by 3 * 36 make a 5-channel 6 x 6 tensor.
  void operator()(const ir::Concatenate& n) {  // along channels, batch 1
    std::vector<float> y;
    for (const auto& in : n.inputs) {
      const auto& x = v_.at(in.id);
      y.insert(y.end(), x.begin(), x.end());
    }
    v_[n.output.id] = std::move(y);
  }
  // The output node makes no tensor, but it needs its own overload or the catch-all below would
  // report a failure for it.
  void operator()(const ir::OutputNode&) {}
  // Catches node types without an overload above, which win over the template on an exact match.
  // FAIL records the failure and leaves this call only, so the walk goes on and a later reader of
  // the missing tensor may still throw.
  template <typename Node>
  void operator()(const Node&) {
    FAIL() << "no float reference for " << typeid(Node).name();
  }

 private:
  // Applies f elementwise to a copy, so the input's values stay in the map for calibration and for
  // other readers of the same tensor.
  template <typename Node, typename F>
  void Map(const Node& n, F f) {
    std::vector<float> y = v_.at(n.input.id);
    for (float& x : y) x = f(x);
    v_[n.output.id] = std::move(y);
  }
  // The caller's map, which must outlive the visitor. After the walk it holds the values of the
  // whole network, which calibration and the final comparison read.
  Values& v_;
};

// Asymmetric UInt8 pairs over each observed data tensor's range (0 included), symmetric Int8 pairs
// per weight channel.
QuantizationInfoMap CalibrateFrom(const ir::InternalModule& observed, const Values& values) {
  QuantizationInfoMap map;
  for (const auto& node : observed.functions.begin()->second.operators) {
    if (const auto* hist = node.get<ir::HistogramObserver>()) {
      // An observer on a tensor the reference never evaluated throws here, so a missing range
      // can't go unnoticed.
      const auto& v = values.at(hist->input.id);
      // Pulling 0 into the range makes real zero representable and keeps the zero point within 0
      // to 255. A range of [-1, 3] gives scale 4 / 255, about 0.0157, and zero point 63.75 rounded
      // to 64; a ReLU output has lo = 0 and so zero point 0.
      const float lo = std::min(0.0f, *std::min_element(v.begin(), v.end()));
      const float hi = std::max(0.0f, *std::max_element(v.begin(), v.end()));
      // The floor keeps the division on the next line defined for a tensor that is zero
      // everywhere, which gets scale 1e-6 and zero point 0.
      const float scale = std::max((hi - lo) / 255.0f, 1e-6f);
      const auto zp = static_cast<std::int32_t>(std::lround(-lo / scale));
      map[hist->input.id] = Info(hist->input.id, {{scale, zp}});
    } else if (const auto* minmax = node.get<ir::MinMaxObserver>()) {
      const auto& w = values.at(minmax->input.id);
      const std::int32_t channels = minmax->input.shape.at(0);
      // OIHW puts the output channel outermost, so one filter is a contiguous run of this many
      // values: 4 x 3 x 3 x 3 = 108 weights over 4 channels make 27.
      const std::size_t per = w.size() / static_cast<std::size_t>(channels);
      Pairs pairs;
      for (std::int32_t c = 0; c < channels; ++c) {
        float m = 0.0f;
        for (std::size_t i = 0; i < per; ++i) m = std::max(m, std::fabs(w[c * per + i]));
        // The largest magnitude maps to 127 and the zero point stays 0, so a filter reaching 0.5
        // gets scale 0.5 / 127, about 0.0039. The floor covers a filter of zeros.
        pairs.push_back({std::max(m / 127.0f, 1e-6f), 0});
      }
      map[minmax->input.id] = Info(minmax->input.id, pairs, 0, DataType::Int8);
    }
  }
  return map;
}

// Moves the channel from outermost to innermost, for batch 1. In a 1 x 3 x 6 x 6 tensor, channel
// 2, row 1, column 4 goes from offset 82 to (1 * 6 + 4) * 3 + 2 = 32.
std::vector<float> ToNhwc(const std::vector<float>& x, const Dims& d) {
  std::vector<float> y(x.size());
  for (std::int32_t c = 0; c < d.c; ++c)
    for (std::int32_t h = 0; h < d.h; ++h)
      for (std::int32_t w = 0; w < d.w; ++w) y[(h * d.w + w) * d.c + c] = x[At(d, 0, c, h, w)];
  return y;
}

// ---- Availability of the quantized operators ----

template <typename Cell>
struct IsPending : std::false_type {};
// Matches the placeholder cell whatever implementation it names; other cells fall to the primary
// template and count as ready.
template <typename Impl>
struct IsPending<execute::interpreter::binding::NotYetBuilt<Impl>> : std::true_type {};

// Looks up the quantized cell of each node type at compile time and folds the answers with &&, so
// one pending operator makes the whole result false.
template <typename... Nodes>
constexpr bool AllBound() {
  using execute::interpreter::binding::CellOf;
  using execute::interpreter::binding::kQuantized;
  return (!IsPending<CellOf<Nodes, kQuantized>>::value && ...);
}

// A single flag for the whole suite: while one of these operators is pending, the interpreter run
// is skipped for networks that don't use it as well.
constexpr bool kQuantizedOperatorsBuilt =
    AllBound<ir::QuantizedConv2d, ir::QuantizedAdd, ir::MaxPool2d, ir::Upsampling, ir::Concatenate,
             ir::SiLU, ir::HSwish>();

// ---- The networks ----

struct Network {
  // Becomes the suffix of the test name, so it has to be unique in the table and made of letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::function<GraphBuilder()> build;
  // The quantized SiLU and HSwish read the int32 result of their Requantize; the generic
  // operators read 8-bit inputs, so only the integer road's activation merging gives their
  // values. Those networks are checked to bind and run.
  bool compare = true;
};

// Builds convolution, bias and ReLU, deriving the inner ids from `id`: "r1" yields r1_w, r1_c,
// r1_b and r1_ba, and the ReLU's output is r1 itself. Two calls in one graph need different ids,
// because ExpectSound refuses a tensor made twice. The 3 x 3 kernel with padding 1 keeps height
// and width.
ir::Tensor ConvBiasRelu(GraphBuilder& b, const std::string& id, const ir::Tensor& in,
                        std::int32_t out_channels) {
  const auto w = ConvWeight(b, id + "_w", out_channels, in.shape.at(1), 3);
  const auto c = Convolve(b, id + "_c", in, w, 1);
  std::vector<float> bias;
  // The subtraction happens in signed integers, so four channels get -0.1, 0, 0.1 and 0.2: a
  // negative, a zero and positive biases.
  for (std::int32_t i = 0; i < out_channels; ++i) bias.push_back(0.1f * static_cast<float>(i - 1));
  return b.Relu(id, b.BiasAdd(id + "_ba", c, Bias(b, id + "_b", bias)));
}

// A network added here must use rank-4 tensors with batch 1 and nodes FloatReference can evaluate,
// and must end with its Output call, since the test takes the last operator as the output node.
const Network kNetworks[] = {
    {"ConvBiasRelu",
     [] {
       GraphBuilder b;
       b.Output({ConvBiasRelu(b, "r", Input(b, "x", {1, 3, 6, 6}), 4)});
       return b;
     }},
    {"ResidualAdd",
     [] {
       GraphBuilder b;
       // x feeds both the first convolution and the final sum, so one tensor and its quantization
       // parameters serve two readers.
       const auto x = Input(b, "x", {1, 4, 6, 6});
       const auto r1 = ConvBiasRelu(b, "r1", x, 4);
       const auto c2 = Convolve(b, "c2", r1, ConvWeight(b, "w2", 4, 4, 3), 1);
       const auto ba2 = b.BiasAdd("ba2", c2, Bias(b, "b2", {0.2f, -0.1f, 0.0f, 0.3f}));
       b.Output({b.Relu("out", b.Add("sum", ba2, x))});
       return b;
     }},
    {"MaxPool",
     [] {
       GraphBuilder b;
       const auto r = ConvBiasRelu(b, "r", Input(b, "x", {1, 3, 6, 6}), 4);
       // The output extents are written by hand and drive the reference's loops, so they have to
       // agree with kernel and stride: (6 - 2) / 2 + 1 = 3.
       b.Output({b.Push(ir::MaxPool2d{.input = r,
                                      .kernel_h = 2,
                                      .kernel_w = 2,
                                      .strides = {2, 2},
                                      .output = test::F32("m", {1, 4, 3, 3})})});
       return b;
     }},
    {"Upsampling",
     [] {
       GraphBuilder b;
       const auto r = ConvBiasRelu(b, "r", Input(b, "x", {1, 3, 4, 4}), 2);
       b.Output({b.Push(ir::UpsamplingFp{.input = r,
                                         .method = "nearest_neighbor",
                                         .coord_mode = "asymmetric",
                                         .output = test::F32("u", {1, 2, 8, 8})})});
       return b;
     }},
    {"Concatenation",
     [] {
       GraphBuilder b;
       const auto x = Input(b, "x", {1, 3, 6, 6});
       // Branches of 2 and 3 channels make the second input start at channel 2 of 5, which an
       // equal split or swapped inputs would get wrong.
       b.Output({b.Concat("k", {ConvBiasRelu(b, "r1", x, 2), ConvBiasRelu(b, "r2", x, 3)})});
       return b;
     }},
    {"SiLU",
     [] {
       GraphBuilder b;
       // Without padding the 3 x 3 kernel shrinks 6 x 6 to 4 x 4. The activation follows the
       // convolution directly here, while HSwish below puts a bias between them.
       const auto c = Convolve(b, "c", Input(b, "x", {1, 3, 6, 6}), ConvWeight(b, "w", 4, 3, 3));
       b.Output({test::Unary<ir::SiLUFp>(b, "s", c)});
       return b;
     },
     false},
    {"HSwish",
     [] {
       GraphBuilder b;
       const auto c = Convolve(b, "c", Input(b, "x", {1, 3, 6, 6}), ConvWeight(b, "w", 4, 3, 3));
       const auto ba = b.BiasAdd("ba", c, Bias(b, "b", {0.5f, -0.5f, 0.25f, 0.0f}));
       b.Output({test::Unary<ir::HSwishFp>(b, "h", ba)});
       return b;
     },
     false},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Network's namespace;
// otherwise failures would print the struct's raw bytes.
void PrintTo(const Network& net, std::ostream* os) { *os << net.name; }

class QuantizedRun : public ::testing::TestWithParam<Network> {};

// The values map plays three parts in turn: input for the reference, source of the calibration
// ranges and expected result. The ranges thus come from the very data that is compared.
TEST_P(QuantizedRun, MatchesTheFloatReference) {
  const Network& net = GetParam();
  // Held in a local because float_graph, the Var pointers in `inputs` and float_outputs all refer
  // into it until the end of the test.
  const ir::InternalModule float_module = net.build().Module();
  const ir::InternalGraph& float_graph = float_module.functions.begin()->second;

  Values values;
  // The fixed seed repeats the same inputs on every run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  // Collected in graph order, which later fixes the order of the input buffers.
  std::vector<const ir::Var*> inputs;
  for (const auto& node : float_graph.operators) {
    const auto* var = node.get<ir::Var>();
    if (var == nullptr) continue;
    inputs.push_back(var);
    auto& x = values[var->output.id];
    x.resize(static_cast<std::size_t>(var->output.shape.size));
    for (float& v : x) v = dist(rng);
  }
  FloatReference reference(values);
  for (const auto& node : float_graph.operators) node.Visit(reference);

  const ir::InternalModule observed = PassAddQuantizerObservers(float_module);
  const auto [quantized, derived] =
      PassQuantizeTransform(observed, CalibrateFrom(observed, values));
  // Comes before the skip so that the transformed graph is checked even when the interpreter can't
  // run it yet.
  test::ExpectSound(quantized);
  const ir::InternalGraph& graph = quantized.functions.begin()->second;
  if (!kQuantizedOperatorsBuilt) GTEST_SKIP() << "the quantized interpreter lacks operators";

  execute::interpreter::QtzInterpreter interpreter(
      graph, "main", Arch::FromString("arch: AXOK160R0001").value(), compile::CCfg());
  interpreter.BindOperators<execute::interpreter::QtzInterpreter::QtzInterpreterOpBinder>();
  std::vector<std::vector<float>> buffers;
  for (const ir::Var* var : inputs) {
    // Buffers cross the interpreter's boundary in NHWC, while the reference works in NCHW; the
    // expected outputs are converted the same way below.
    buffers.push_back(ToNhwc(values.at(var->output.id), DimsOf(var->output)));
  }
  const auto& float_outputs = float_graph.operators.back().get<ir::OutputNode>()->outputs;
  for (const auto& out : float_outputs) {
    // NaN marks elements the interpreter never writes, and the finiteness check below then reports
    // them.
    buffers.emplace_back(static_cast<std::size_t>(out.shape.size), NAN);
  }
  std::vector<void*> ptrs;
  for (auto& buffer : buffers) ptrs.push_back(buffer.data());
  interpreter.Run(ptrs);
  // For networks that aren't compared, getting here without an exception is the result.
  if (!net.compare) return;

  // Outputs are paired by position, as the two graphs need not use the same ids: the scale is
  // looked up by the quantized graph's id and the reference values by the float graph's.
  const auto& outputs = graph.operators.back().get<ir::OutputNode>()->outputs;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const float scale = graph.quantization_params.at(outputs[i].id).at(0).scale;
    const std::vector<float> expected =
        ToNhwc(values.at(float_outputs[i].id), DimsOf(float_outputs[i]));
    // The outputs follow the inputs in `buffers`, so with one input the first output is
    // buffers[1].
    const std::vector<float>& got = buffers[inputs.size() + i];
    float worst = 0.0f;
    for (std::size_t j = 0; j < expected.size(); ++j) {
      const float error = std::fabs(got[j] - expected[j]);
      // A NaN error would never count as the worst.
      ASSERT_TRUE(std::isfinite(error)) << outputs[i].id << " element " << j;
      worst = std::max(worst, error);
    }
    // The bound grows with the output's range: at scale 0.02 an error up to 0.08 passes. Rounding
    // of inputs, weights and intermediate results adds up, which a bound of half a step would not
    // allow for.
    EXPECT_LE(worst, 4.0f * scale)
        << outputs[i].id << ": worst error " << worst / scale << " output steps";
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, QuantizedRun, ::testing::ValuesIn(kNetworks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::quantizer
