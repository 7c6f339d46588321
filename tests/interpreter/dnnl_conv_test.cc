// Tests of the oneDNN convolutions: descriptor values, float results against a double
// reference, integer results against an exact reference with either destination layout, and
// cached results against the uncached primitive chain built call by call.
//
// oneDNN's 8-bit kernels are exact only on processors with VNNI instructions
// (interpreter::OnednnInt8ConvIsExact). There the adapter's integer results must equal the exact
// reference; on every processor the interpreter's integer operators, which take oneDNN's road only
// where it is exact, must.
#include <cmath>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread_team.h"
#include "interpreter/dnnl_context.h"
#include "interpreter/dnnl_conv_description.h"
#include "interpreter/dnnl_ops.h"
#include "interpreter/dnnl_plan_cache.h"
#include "interpreter/quantized_conv_ops.h"
#include "qtz_op_rig.h"
#include "support/dnnl_test_util.h"

namespace nyra::execute::dnnl_ops {
namespace {

using nyra::ir::DataType;
using testing::Count;
using testing::MakeTensor;
using Dims = dnnl::memory::dims;
using Tag = dnnl::memory::format_tag;
using DT = dnnl::memory::data_type;

// Geometry of one test convolution, in the IR's terms.
struct ConvCase {
  const char* name;
  int n, c, h, w;  // input
  // Output channels and kernel size. The output height and width are not stored, because one case
  // describes both a convolution and a deconvolution; MakeNode derives them with ConvOut or
  // DeconvOut.
  int oc, kh, kw;
  // Must divide both c and oc: the weights shape and both naive references use c / groups and oc /
  // groups as the channels of one group.
  int groups;
  nyra::ir::Strides strides;
  // Pixels added around the source of a convolution, or cut from the edges of the output of a
  // deconvolution. The two sides of an axis may differ.
  nyra::ir::Padding padding;
  // The IR counts a dense kernel as 1, where oneDNN counts it as 0. A kernel of k taps spans (k -
  // 1) * dilation + 1 pixels, so 3 taps at dilation 2 span 5.
  nyra::ir::Dilations dilations;
};

// GoogleTest finds this by argument-dependent lookup and prints the geometry beside a failing
// parameter. A case with an empty name prints as "case".
void PrintTo(const ConvCase& c, std::ostream* os) {
  *os << (*c.name != '\0' ? c.name : "case") << " {" << c.n << ", " << c.c << ", " << c.h << ", "
      << c.w << "} to " << c.oc << " channels, kernel " << c.kh << "x" << c.kw << ", groups "
      << c.groups << ", strides " << c.strides.h << "x" << c.strides.w << ", padding {"
      << c.padding.t << ", " << c.padding.b << ", " << c.padding.l << ", " << c.padding.r
      << "}, dilations " << c.dilations.h << "x" << c.dilations.w;
}

// Output size along one axis, `pad` being the sum of both sides. The integer division drops a last
// window that does not fit: 13 rows with padding 3, kernel 5 and stride 3 give (13 + 3 - 5) / 3 +
// 1 = 4, the remainder of 2 rows going unread. The kernel's span must fit in the padded input.
int ConvOut(int in, int pad, int k, int dil, int stride) {
  return (in + pad - ((k - 1) * dil + 1)) / stride + 1;
}
// The input size a convolution of the same geometry would need for `in` outputs. With 13 rows,
// padding 3, kernel 5 and stride 3 it gives 12 * 3 - 3 + 4 + 1 = 38, and ConvOut turns 38 back
// into 13. Here the padding makes the output smaller.
int DeconvOut(int in, int pad, int k, int dil, int stride) {
  return (in - 1) * stride - pad + (k - 1) * dil + 1;
}

// Fills the fields that the float and quantized node types share. `deconvolution` only selects the
// formula for the output size and is not checked against Node, so a caller must pass true for the
// TransConv2d types. The tensor names "in", "w" and "out" are the keys the tests use in their
// BufferMap.
template <class Node>
Node MakeNode(const ConvCase& c, DataType in_type, DataType w_type, DataType out_type,
              bool deconvolution) {
  const int oh = deconvolution
                     ? DeconvOut(c.h, c.padding.t + c.padding.b, c.kh, c.dilations.h, c.strides.h)
                     : ConvOut(c.h, c.padding.t + c.padding.b, c.kh, c.dilations.h, c.strides.h);
  const int ow = deconvolution
                     ? DeconvOut(c.w, c.padding.l + c.padding.r, c.kw, c.dilations.w, c.strides.w)
                     : ConvOut(c.w, c.padding.l + c.padding.r, c.kw, c.dilations.w, c.strides.w);
  Node node;
  node.dilations = c.dilations;
  node.padding = c.padding;
  node.strides = c.strides;
  node.groups = c.groups;
  node.output_channels = c.oc;
  // The shape without padding, for integer nodes too, although the integer adapter is handed a
  // source that already holds its padding. DescribeConv adds the padding to the source dimensions
  // there.
  node.input = MakeTensor("in", in_type, {c.n, c.c, c.h, c.w});
  // The second dimension counts the input channels of one group, so the depthwise case, with 8
  // channels in 8 groups, has weights {8, 1, 3, 3}. Deconvolutions use the same order, output
  // channels first.
  node.weight = MakeTensor("w", w_type, {c.oc, c.c / c.groups, c.kh, c.kw}, nyra::ir::layout::OIHW);
  node.output = MakeTensor("out", out_type, {c.n, c.oc, oh, ow});
  return node;
}

// Naive convolution in double (or exact int64) over the IR's dense buffers. The source is
// read with zero padding unless `prepadded`, in which case it already holds the padding.
template <class Acc, class S, class W, class B>
std::vector<Acc> NaiveConv(const ConvCase& c, const std::vector<S>& src, const std::vector<W>& w,
                           const std::vector<B>& bias, bool prepadded) {
  // The output size comes from the unpadded geometry in both modes. Padding held in the source or
  // added while reading gives the same number of windows.
  const int oh_ = ConvOut(c.h, c.padding.t + c.padding.b, c.kh, c.dilations.h, c.strides.h);
  const int ow_ = ConvOut(c.w, c.padding.l + c.padding.r, c.kw, c.dilations.w, c.strides.w);
  // A 6x6 source with padding 1 on each side is indexed as 8x8 when prepadded. Its first window
  // then starts at row 0 rather than at row -1, which is why the offsets below become 0.
  const int sh = prepadded ? c.h + c.padding.t + c.padding.b : c.h;
  const int sw = prepadded ? c.w + c.padding.l + c.padding.r : c.w;
  const int pt = prepadded ? 0 : c.padding.t, pl = prepadded ? 0 : c.padding.l;
  const int icg = c.c / c.groups, ocg = c.oc / c.groups;
  std::vector<Acc> out(static_cast<std::size_t>(c.n * c.oc * oh_ * ow_));
  for (int n = 0; n < c.n; ++n)
    for (int oc = 0; oc < c.oc; ++oc)
      for (int oh = 0; oh < oh_; ++oh)
        for (int ow = 0; ow < ow_; ++ow) {
          // The sum starts from the bias, so `bias` needs one element per output channel even
          // where the operation has none; those callers pass zeros.
          Acc acc = static_cast<Acc>(bias[oc]);
          // With 8 input and 12 output channels in 2 groups, icg is 4 and ocg is 6: output channel
          // 7 falls in group 1 and reads input channels 4 to 7.
          const int g = oc / ocg;
          for (int ic = 0; ic < icg; ++ic)
            for (int y = 0; y < c.kh; ++y)
              for (int x = 0; x < c.kw; ++x) {
                const int ih = oh * c.strides.h - pt + y * c.dilations.h;
                const int iw = ow * c.strides.w - pl + x * c.dilations.w;
                // Skipping a position outside the source is what makes the padding zero. With a
                // prepadded source the condition does not hold for any window, since ConvOut
                // counts only windows that fit, and the padding values enter the sum like other
                // elements.
                if (ih < 0 || ih >= sh || iw < 0 || iw >= sw) continue;
                // Both factors are widened before the multiplication, so float products are formed
                // in double and 8-bit products in the accumulator's own integer type.
                acc += static_cast<Acc>(src[((n * c.c + g * icg + ic) * sh + ih) * sw + iw]) *
                       static_cast<Acc>(w[((oc * icg + ic) * c.kh + y) * c.kw + x]);
              }
          out[((n * c.oc + oc) * oh_ + oh) * ow_ + ow] = acc;
        }
  return out;
}

// Naive deconvolution: every source element scatters into the outputs its kernel covers.
// Weights are {G, OC / G, C / G, KH, KW}, which in dense memory is {OC, C / G, KH, KW}.
template <class Acc, class S, class W>
std::vector<Acc> NaiveDeconv(const ConvCase& c, const std::vector<S>& src,
                             const std::vector<W>& w) {
  const int oh_ = DeconvOut(c.h, c.padding.t + c.padding.b, c.kh, c.dilations.h, c.strides.h);
  const int ow_ = DeconvOut(c.w, c.padding.l + c.padding.r, c.kw, c.dilations.w, c.strides.w);
  // Channels per group on either side. Output channel g * ocg + o is fed only by the icg input
  // channels that start at g * icg.
  const int icg = c.c / c.groups, ocg = c.oc / c.groups;
  // Must start at zero, because outputs are built up by += from several source elements whose
  // kernels overlap.
  std::vector<Acc> out(static_cast<std::size_t>(c.n * c.oc * oh_ * ow_), Acc(0));
  for (int n = 0; n < c.n; ++n)
    for (int g = 0; g < c.groups; ++g)
      for (int ic = 0; ic < icg; ++ic)
        for (int ih = 0; ih < c.h; ++ih)
          for (int iw = 0; iw < c.w; ++iw)
            for (int o = 0; o < ocg; ++o)
              for (int y = 0; y < c.kh; ++y)
                for (int x = 0; x < c.kw; ++x) {
                  // Padding shifts the scattered kernel towards the top left. With top padding 1,
                  // source row 0 and kernel row 0 land on output row -1.
                  const int oh = ih * c.strides.h - c.padding.t + y * c.dilations.h;
                  const int ow = iw * c.strides.w - c.padding.l + x * c.dilations.w;
                  // Drops what falls outside the output, which is how padding crops a
                  // deconvolution.
                  if (oh < 0 || oh >= oh_ || ow < 0 || ow >= ow_) continue;
                  const int oc = g * ocg + o;
                  out[((n * c.oc + oc) * oh_ + oh) * ow_ + ow] +=
                      static_cast<Acc>(src[((n * c.c + g * icg + ic) * c.h + ih) * c.w + iw]) *
                      static_cast<Acc>(w[((oc * icg + ic) * c.kh + y) * c.kw + x]);
                }
  return out;
}

// Each geometry runs as a convolution and as a deconvolution, with either destination layout.
// Between them the cases cover uneven padding, strides and dilations that differ by axis, groups,
// a 1x1 kernel and batch 2. A new case must give a positive output size under both ConvOut and
// DeconvOut.
const ConvCase kCases[] = {
    {"Plain", 1, 8, 9, 9, 16, 3, 3, 1, {1, 1}, {1, 1, 1, 1}, {1, 1}},
    {"StridedAsymmetric", 2, 4, 11, 8, 6, 3, 2, 1, {2, 1}, {1, 1, 0, 0}, {1, 1}},
    {"Grouped", 1, 8, 7, 7, 12, 3, 3, 2, {1, 1}, {0, 2, 1, 0}, {1, 1}},
    {"Depthwise", 1, 8, 10, 10, 8, 3, 3, 8, {1, 1}, {1, 1, 1, 1}, {1, 1}},
    {"Dilated", 1, 16, 12, 12, 16, 3, 3, 1, {1, 1}, {2, 2, 2, 2}, {2, 2}},
    {"Pointwise", 1, 32, 5, 6, 16, 1, 1, 1, {1, 1}, {0, 0, 0, 0}, {1, 1}},
    {"WideStrided", 1, 3, 13, 13, 16, 5, 5, 1, {3, 2}, {2, 1, 2, 1}, {1, 2}},
};

// GoogleTest needs names that are unique and made of letters, digits and underscores. The suffix
// keeps the two destinations of one case apart, as in "GroupedAny" and "GroupedPlain".
std::string CaseName(const ::testing::TestParamInfo<std::tuple<ConvCase, ConvDestination>>& i) {
  return std::string(std::get<0>(i.param).name) +
         (std::get<1>(i.param) == ConvDestination::kAny ? "Any" : "Plain");
}

class ConvTest : public ::testing::TestWithParam<std::tuple<ConvCase, ConvDestination>> {
 protected:
  const ConvCase& Case() const { return std::get<0>(GetParam()); }
  // The null pointer means no weights cache. Tests that exercise a cache build their own
  // ConvOptions around the same destination.
  ConvOptions Options() const { return ConvOptions{std::get<1>(GetParam()), nullptr}; }
};

// Float results within this much of the double reference, relative to the sum of the
// magnitudes of the products (float accumulation over at most a few hundred terms).
constexpr double kFloatTolerance = 1e-5;

// Compares element by element, with a tolerance scaled by `magnitude`, the same sum taken over
// absolute values. Large terms that cancel leave a small result with a comparatively large
// rounding error, so a tolerance relative to the result would be too strict. A magnitude of 200
// allows 1e-5 * 201 = 0.00201; the 1.0 keeps the tolerance above zero where the magnitude is zero.
template <class T>
void ExpectNear(const std::vector<float>& got, const std::vector<double>& want,
                const std::vector<double>& magnitude) {
  // A size mismatch returns here, before the loop could index past the shorter vector. ASSERT
  // leaves only this helper, and the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], kFloatTolerance * (1.0 + magnitude[i])) << "element " << i;
  }
}

// Run through a naive reference in place of the operands, these values give the sum of |x| * |w|
// for each output, the magnitude ExpectNear takes.
std::vector<double> Abs(const std::vector<float>& v) {
  std::vector<double> a(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) a[i] = std::fabs(v[i]);
  return a;
}

TEST_P(ConvTest, FloatConvolutionEqualsTheDoubleReference) {
  const ConvCase& c = Case();
  const auto node =
      MakeNode<nyra::ir::Conv2d>(c, DataType::Float32, DataType::Float32, DataType::Float32, false);
  const auto src = testing::RandomFloats(Count(node.input.shape.shape), 1);
  const auto w = testing::RandomFloats(Count(node.weight.shape.shape), 2);
  // Prefilled with a value that is not a likely result, so an element the convolution leaves
  // unwritten shows up as a mismatch.
  std::vector<float> out(Count(node.output.shape.shape), 99.0f);
  // The map holds mutable pointers, hence the casts on operands that are only inputs here.
  BufferMap buffers{{"in", const_cast<float*>(src.data())},
                    {"w", const_cast<float*>(w.data())},
                    {"out", out.data()}};
  ExecuteConv2D(node, buffers, Options());
  // This entry point is given no bias, so the reference starts its sums from zero.
  const std::vector<double> zero(c.oc, 0.0);
  ExpectNear<float>(out, NaiveConv<double>(c, src, w, zero, false),
                    NaiveConv<double>(c, Abs(src), Abs(w), zero, false));
}

// Dilated float convolutions on a team of one thread, as every small convolution runs: oneDNN's
// AVX-512 "brgconv" kernel got the first two wrong (over a thousand outputs off by up to 8).
const ConvCase kDilatedOnOneThreadCases[] = {
    {"Dilation2Kernel7Of12Channels", 1, 12, 17, 11, 64, 7, 7, 1, {1, 1}, {6, 6, 6, 6}, {2, 2}},
    {"Dilation2Kernel7Of16Channels", 1, 16, 17, 11, 64, 7, 7, 1, {1, 1}, {6, 6, 6, 6}, {2, 2}},
    {"Dilation2Kernel3", 1, 12, 17, 11, 64, 3, 3, 1, {1, 1}, {2, 2, 2, 2}, {2, 2}},
    {"Dilation3Kernel5Strided", 1, 12, 19, 13, 32, 5, 5, 1, {2, 1}, {6, 6, 6, 6}, {3, 3}},
};

class DilatedOnOneThread : public ::testing::TestWithParam<ConvCase> {};

TEST_P(DilatedOnOneThread, FloatConvolutionEqualsTheDoubleReference) {
  const ConvCase& c = GetParam();
  // Has to be in force before the convolution runs, as the thread count can decide which kernel
  // oneDNN uses. It holds to the end of the test and so covers both destinations.
  const nyra::threads::TeamScope team(1);
  const auto node =
      MakeNode<nyra::ir::Conv2d>(c, DataType::Float32, DataType::Float32, DataType::Float32, false);
  const auto src = testing::RandomFloats(Count(node.input.shape.shape), 1);
  const auto w = testing::RandomFloats(Count(node.weight.shape.shape), 2);
  const std::vector<double> zero(c.oc, 0.0);
  for (const ConvDestination destination : {ConvDestination::kAny, ConvDestination::kPlain}) {
    // Made anew for each destination, so that a correct result of the first run cannot hide a
    // missing write in the second.
    std::vector<float> out(Count(node.output.shape.shape), 99.0f);
    BufferMap buffers{{"in", const_cast<float*>(src.data())},
                      {"w", const_cast<float*>(w.data())},
                      {"out", out.data()}};
    ExecuteConv2D(node, buffers, ConvOptions{destination, nullptr});
    ExpectNear<float>(out, NaiveConv<double>(c, src, w, zero, false),
                      NaiveConv<double>(c, Abs(src), Abs(w), zero, false));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DilatedOnOneThread, ::testing::ValuesIn(kDilatedOnOneThreadCases),
                         [](const ::testing::TestParamInfo<ConvCase>& info) {
                           return std::string(info.param.name);
                         });

// The same geometry and weights order as the convolution test, but with the output of DeconvOut:
// the StridedAsymmetric case goes from 11x8 to 21x9. The reference is called a second time on
// absolute values for the tolerance.
TEST_P(ConvTest, FloatDeconvolutionEqualsTheDoubleReference) {
  const ConvCase& c = Case();
  const auto node = MakeNode<nyra::ir::TransConv2d>(c, DataType::Float32, DataType::Float32,
                                                    DataType::Float32, true);
  const auto src = testing::RandomFloats(Count(node.input.shape.shape), 3);
  const auto w = testing::RandomFloats(Count(node.weight.shape.shape), 4);
  std::vector<float> out(Count(node.output.shape.shape), 99.0f);
  ExecuteTransConv2D(node, src.data(), w.data(), out.data(), Options());
  ExpectNear<float>(out, NaiveDeconv<double>(c, src, w), NaiveDeconv<double>(c, Abs(src), Abs(w)));
}

// The unpadded integer source of case `c`.
template <class S>
std::vector<S> Interior(const ConvCase& c, int lo, int hi) {
  return testing::RandomInts<S>(Count({c.n, c.c, c.h, c.w}), lo, hi, 5);
}

// The caller pads the integer source with the input zero point; oneDNN pads nothing.
template <class S>
std::vector<S> Padded(const ConvCase& c, const std::vector<S>& interior, S pad_value) {
  // Rows and columns of the padded image. The buffer below starts out full of the pad value, and
  // only the interior is then overwritten, so the border needs no loop of its own.
  const int ph = c.h + c.padding.t + c.padding.b, pw = c.w + c.padding.l + c.padding.r;
  std::vector<S> src(static_cast<std::size_t>(c.n * c.c * ph * pw), pad_value);
  // Batch and channel are walked as one index, since both buffers are dense with the image planes
  // one after another. For a 6x6 plane with padding 1, the first interior element lands at (0 + 1)
  // * 8 + 1 = 9.
  for (int nc = 0; nc < c.n * c.c; ++nc)
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        src[(nc * ph + y + c.padding.t) * pw + x + c.padding.l] =
            interior[(nc * c.h + y) * c.w + x];
  return src;
}

// For tests that need only the padded form. ExpectIntConv calls Interior and Padded separately,
// because the interpreter's operator takes the source without its padding.
template <class S>
std::vector<S> PaddedSource(const ConvCase& c, int lo, int hi, S pad_value) {
  return Padded(c, Interior<S>(c, lo, hi), pad_value);
}

// Widens to the type RunOperator takes and returns. It also gives room for subtracting a zero
// point: 127 - (-3) = 130 does not fit in int8.
template <class T>
std::vector<std::int64_t> Wide(const std::vector<T>& v) {
  return std::vector<std::int64_t>(v.begin(), v.end());
}

// The interpreter's operator for `node` (the integer convolution or deconvolution) over the given
// operands, zero points `izp` and 0, its tensors declared in a rig of its own. It takes oneDNN's
// road only where that is exact.
template <class Impl, class Node>
std::vector<std::int64_t> RunOperator(Node node, const std::vector<std::int64_t>& src,
                                      const std::vector<std::int64_t>& w, int izp) {
  // The node is a copy whose tensors are replaced by ones declared in this rig, so the rig must
  // outlive the evaluation and the reading of the output.
  interpreter::testing::OpRig rig;
  node.input = rig.Data("in", node.input.type, node.input.shape.shape, src);
  node.weight = rig.Data("w", DataType::Int8, node.weight.shape.shape, w);
  // Both scales are 1 and the output is Int32, so the values read back are the integer sums
  // themselves, which can be compared for equality.
  node.input_scale = rig.Float("in_scale", 1.0f);
  node.input_zero_point = rig.Int32("in_zp", izp);
  node.weight_scale = rig.Float("w_scale", 1.0f);
  node.weight_zero_point = rig.Int32("w_zp", 0);
  node.output = rig.Zeros("out", DataType::Int32, node.output.shape.shape);
  // Comes after the operands and the output are declared, because the operator is bound to the
  // node's final tensors.
  rig.Bind<Impl>(node)->Evaluate();
  return rig.Values(node.output);
}

// The adapter on a source padded with `pad_value` where oneDNN is exact; and on every processor
// the interpreter's operator with input zero point `pad_value`, which gives the sum of
// w * (x - pad_value) with the padding read as `pad_value`.
template <class S>
void ExpectIntConv(const ConvCase& c, DataType in_type, int lo, int hi, S pad_value,
                   const ConvOptions& options) {
  const auto node =
      MakeNode<nyra::ir::QuantizedConv2d>(c, in_type, DataType::Int8, DataType::Int32, false);
  const auto interior = Interior<S>(c, lo, hi);
  // The adapter reads `src`, with the padding in it; the operator further down reads `interior`
  // and pads by itself. Both come from one draw, so the two checks are about the same data.
  const auto src = Padded<S>(c, interior, pad_value);
  const auto w = testing::RandomInts<std::int8_t>(Count(node.weight.shape.shape), -128, 127, 6);
  // Without exact 8-bit kernels the adapter's sums may differ from the reference, so this half is
  // skipped there and the operator is still checked below.
  if (interpreter::OnednnInt8ConvIsExact()) {
    const auto bias = testing::RandomInts<std::int32_t>(c.oc, -5000, 5000, 7);
    std::vector<std::int32_t> out(Count(node.output.shape.shape), 99);
    ExecuteConv2DInt8(node, src.data(), w.data(), bias.data(), out.data(), options);
    // The adapter is told of no zero point, so the reference counts the pad value as ordinary
    // source data: a border element of -3 adds -3 * w.
    const auto want = NaiveConv<std::int64_t>(c, src, w, bias, true);
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], want[i]) << "adapter, element " << i;
    }
  }
  // The operator subtracts its input zero point. Shifting the padded source by the same amount
  // turns the border into zeros and the interior into x - pad_value, which gives the expected sum
  // without a separate zero-point term.
  std::vector<std::int64_t> shifted = Wide(src);
  for (std::int64_t& v : shifted) v -= pad_value;
  // RunOperator sets no bias, so the one drawn for the adapter plays no part here.
  const auto want = NaiveConv<std::int64_t>(c, shifted, w, std::vector<int>(c.oc, 0), true);
  const auto got =
      RunOperator<interpreter::QuantizedConv2dImpl>(node, Wide(interior), Wide(w), pad_value);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "operator, element " << i;
  }
}

TEST_P(ConvTest, Int8ConvolutionOfAPrePaddedSourceIsExact) {
  // The pad value is not zero, so a border read as zero instead of as the zero point would change
  // the sums. Source and weights are drawn from the full int8 range, -128 included.
  ExpectIntConv<std::int8_t>(Case(), DataType::Int8, -128, 127, std::int8_t{-3}, Options());
}

TEST_P(ConvTest, UInt8ConvolutionOfAPrePaddedSourceIsExact) {
  // With zero point 128 the shifted source spans -128 to 127. Values above 127 would change sign
  // if the bytes were read as signed.
  ExpectIntConv<std::uint8_t>(Case(), DataType::UInt8, 0, 255, std::uint8_t{128}, Options());
}

TEST_P(ConvTest, Int8DeconvolutionIsExactWithoutBias) {
  const ConvCase& c = Case();
  const auto node = MakeNode<nyra::ir::QuantizedTransConv2d>(c, DataType::Int8, DataType::Int8,
                                                             DataType::Int32, true);
  const auto src = testing::RandomInts<std::int8_t>(Count(node.input.shape.shape), -128, 127, 8);
  const auto w = testing::RandomInts<std::int8_t>(Count(node.weight.shape.shape), -128, 127, 9);
  // One reference serves both checks: the zero point is 0, so the adapter and the operator must
  // give the same sums. The source is not padded either, as padding only crops the output of a
  // deconvolution.
  const auto want = NaiveDeconv<std::int64_t>(c, src, w);
  if (interpreter::OnednnInt8ConvIsExact()) {
    std::vector<std::int32_t> out(Count(node.output.shape.shape), 99);
    ExecuteTransConv2DInt8(node, src.data(), w.data(), out.data(), Options());
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], want[i]) << "adapter, element " << i;
    }
  }
  const auto got = RunOperator<interpreter::QuantizedTransConv2dImpl>(node, Wide(src), Wide(w), 0);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "operator, element " << i;
  }
}

// The Part's chain without any cache: engine, stream, descriptors and primitives made for
// this call alone, library-managed scratchpad, memories allocated by oneDNN.
template <class Primitive>
void UncachedConv(const ConvDescription& d, const void* src, const void* weights, void* dst,
                  const void* bias, DT src_t, DT w_t, DT b_t, DT dst_t, ConvDestination dest) {
  // The adapter's team: some float kernels (gemm on AVX2) split their work, and so round,
  // by the number of threads they are built for.
  const nyra::threads::TeamScope team(
      nyra::threads::TeamFor(ConvMacs(d.dst, d.weights), kConvMinMacs));
  dnnl::engine eng(dnnl::engine::kind::cpu, 0);
  dnnl::stream strm(eng);
  // These four memories wrap the caller's buffers in their plain layouts and own nothing. The
  // casts are needed because dnnl::memory takes a mutable pointer.
  dnnl::memory user_src({d.src, src_t, Tag::nchw}, eng, const_cast<void*>(src));
  dnnl::memory user_w({d.weights, w_t, d.weights_tag}, eng, const_cast<void*>(weights));
  dnnl::memory user_dst({d.dst, dst_t, Tag::nchw}, eng, dst);
  dnnl::memory user_bias({d.bias, b_t, Tag::x}, eng, const_cast<void*>(bias));
  // Tag::any leaves the layout of source and weights to oneDNN, while the bias stays plain. The
  // destination is left open only for kAny; for kPlain it is fixed to nchw, which can lead oneDNN
  // to another kernel.
  typename Primitive::desc desc(
      dnnl::prop_kind::forward_inference, d.algorithm, {d.src, src_t, Tag::any},
      {d.weights, w_t, Tag::any}, user_bias.get_desc(),
      {d.dst, dst_t, dest == ConvDestination::kAny ? Tag::any : Tag::nchw}, d.strides, d.dilations,
      d.padding_l, d.padding_r);
  typename Primitive::primitive_desc pd(desc, eng);
  // The steps in the order they must run: reorders of source and weights where needed, the
  // convolution, then the reorder of its result.
  std::vector<std::pair<dnnl::primitive, std::unordered_map<int, dnnl::memory>>> net;
  // A dnnl::memory is a handle, so these copies refer to the caller's buffers until one is
  // replaced below. Where oneDNN picks the plain layout, the primitive works on the caller's
  // buffer directly.
  dnnl::memory conv_src = user_src, conv_w = user_w, conv_dst = user_dst;
  if (pd.src_desc() != user_src.get_desc()) {
    conv_src = dnnl::memory(pd.src_desc(), eng);
    net.push_back(
        {dnnl::reorder(user_src, conv_src), {{DNNL_ARG_FROM, user_src}, {DNNL_ARG_TO, conv_src}}});
  }
  if (pd.weights_desc() != user_w.get_desc()) {
    conv_w = dnnl::memory(pd.weights_desc(), eng);
    net.push_back(
        {dnnl::reorder(user_w, conv_w), {{DNNL_ARG_FROM, user_w}, {DNNL_ARG_TO, conv_w}}});
  }
  // No reorder is queued yet, because the result has to be computed before it can be converted
  // back.
  if (pd.dst_desc() != user_dst.get_desc()) conv_dst = dnnl::memory(pd.dst_desc(), eng);
  net.push_back({Primitive(pd),
                 {{DNNL_ARG_SRC, conv_src},
                  {DNNL_ARG_WEIGHTS, conv_w},
                  {DNNL_ARG_BIAS, user_bias},
                  {DNNL_ARG_DST, conv_dst}}});
  // Differs only if a separate destination was allocated above; otherwise the result is already in
  // the caller's buffer.
  if (conv_dst != user_dst) {
    net.push_back(
        {dnnl::reorder(conv_dst, user_dst), {{DNNL_ARG_FROM, conv_dst}, {DNNL_ARG_TO, user_dst}}});
  }
  for (auto& [p, args] : net) p.execute(strm, args);
  // Execution on a stream may be asynchronous, so the wait must come before the local memories are
  // released and the caller reads `dst`.
  strm.wait();
}

TEST_P(ConvTest, CachedResultsEqualTheUncachedChainBitForBit) {
  const ConvCase& c = Case();
  const ConvOptions options = Options();
  const auto conv =
      MakeNode<nyra::ir::Conv2d>(c, DataType::Float32, DataType::Float32, DataType::Float32, false);
  const auto deconv = MakeNode<nyra::ir::TransConv2d>(c, DataType::Float32, DataType::Float32,
                                                      DataType::Float32, true);
  const auto src = testing::RandomFloats(Count(conv.input.shape.shape), 10);
  const auto w = testing::RandomFloats(Count(conv.weight.shape.shape), 11);
  // The uncached chain is built with a bias argument, so it gets zeros; the adapter's float entry
  // points are called without one.
  const std::vector<float> bias(c.oc, 0.0f);

  std::vector<float> want(Count(conv.output.shape.shape));
  // Equality to the bit needs the same kernel, hence the adapter's own description and the same
  // destination.
  UncachedConv<dnnl::convolution_forward>(
      DescribeConv<nyra::ir::Conv2d, dnnl::convolution_forward>(conv, DT::f32), src.data(),
      w.data(), want.data(), bias.data(), DT::f32, DT::f32, DT::f32, DT::f32, options.destination);
  ConstantWeightsCache kept;
  // Three runs: without a cache, with an empty one that the call may fill, and with the same one
  // again, so that weights kept by the second run are what the third reads.
  for (ConstantWeightsCache* cache : {static_cast<ConstantWeightsCache*>(nullptr), &kept, &kept}) {
    std::vector<float> got(want.size(), 99.0f);
    BufferMap buffers{{"in", const_cast<float*>(src.data())},
                      {"w", const_cast<float*>(w.data())},
                      {"out", got.data()}};
    ExecuteConv2D(conv, buffers, ConvOptions{options.destination, cache});
    EXPECT_TRUE(testing::BitwiseEqual(got, want));
  }

  // The source, weights and bias serve here too, since MakeNode gives both nodes the same input
  // and weights shapes; only the output size differs.
  std::vector<float> want_t(Count(deconv.output.shape.shape));
  UncachedConv<dnnl::deconvolution_forward>(
      DescribeConv<nyra::ir::TransConv2d, dnnl::deconvolution_forward>(deconv, DT::f32), src.data(),
      w.data(), want_t.data(), bias.data(), DT::f32, DT::f32, DT::f32, DT::f32,
      options.destination);
  // The second call meets whatever the adapter kept from the first, and must still give the same
  // bits.
  for (int repeat = 0; repeat < 2; ++repeat) {
    std::vector<float> got(want_t.size(), 99.0f);
    ExecuteTransConv2D(deconv, src.data(), w.data(), got.data(), options);
    EXPECT_TRUE(testing::BitwiseEqual(got, want_t));
  }
}

// Seven geometries by two destinations make 14 instances of each ConvTest test.
INSTANTIATE_TEST_SUITE_P(Cases, ConvTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(ConvDestination::kAny,
                                                              ConvDestination::kPlain)),
                         CaseName);

TEST(DescribeConv, GivesOneDnnTheDescriptorValuesOfTheNode) {
  const ConvCase dilated1{"", 1, 8, 9, 9, 16, 3, 3, 1, {1, 1}, {0, 0, 0, 0}, {1, 1}};
  const ConvCase dilated2{"", 1, 8, 9, 9, 16, 3, 3, 1, {1, 1}, {0, 0, 0, 0}, {2, 2}};
  const ConvCase strided{"", 1, 8, 9, 9, 16, 3, 3, 1, {2, 1}, {1, 1, 0, 0}, {1, 1}};
  const ConvCase depthwise{"", 1, 8, 9, 9, 8, 3, 3, 8, {1, 1}, {1, 1, 1, 1}, {1, 1}};

  auto describe = [](const ConvCase& c) {
    return DescribeConv<nyra::ir::Conv2d, dnnl::convolution_forward>(
        MakeNode<nyra::ir::Conv2d>(c, DataType::Float32, DataType::Float32, DataType::Float32,
                                   false),
        DT::f32);
  };
  // The IR's dilation 1 must arrive as 0, oneDNN's count of the gaps between taps. Passing it
  // through unchanged would spread a 3x3 kernel over 5x5 inputs.
  EXPECT_EQ(describe(dilated1).dilations, (Dims{0, 0}));
  const ConvDescription d2 = describe(dilated2);
  EXPECT_EQ(d2.dilations, (Dims{1, 1}));
  EXPECT_EQ(d2.dst, (Dims{1, 16, 5, 5}));  // the 3x3 kernel covers 5x5 inputs
  const ConvDescription s = describe(strided);
  EXPECT_EQ(s.strides, (Dims{2, 1}));
  // oneDNN takes the padding as {top, left} and {bottom, right}. One row above and below and
  // nothing at the sides therefore gives {1, 0} twice.
  EXPECT_EQ(s.padding_l, (Dims{1, 0}));
  EXPECT_EQ(s.padding_r, (Dims{1, 0}));
  const ConvDescription dw = describe(depthwise);
  // Grouped weights carry the group as a dimension of their own: {8, 8 / 8, 8 / 8, 3, 3}. The
  // dense memory is the same as that of the IR's {8, 1, 3, 3}, so only the description changes.
  EXPECT_EQ(dw.weights, (Dims{8, 1, 1, 3, 3}));
  EXPECT_EQ(dw.weights_tag, Tag::goihw);
  const ConvDescription plain = describe(dilated1);
  EXPECT_EQ(plain.weights, (Dims{16, 8, 3, 3}));
  EXPECT_EQ(plain.weights_tag, Tag::oihw);
  EXPECT_EQ(plain.bias, (Dims{16}));
  EXPECT_EQ(plain.algorithm, dnnl::algorithm::convolution_direct);
}

TEST(DescribeConv, IntegerConvolutionReadsAPrePaddedSourceWithoutOneDnnPadding) {
  const ConvCase c{"", 1, 8, 6, 6, 4, 3, 3, 1, {1, 1}, {1, 1, 1, 1}, {1, 1}};
  for (DataType in_type : {DataType::Int8, DataType::UInt8}) {
    const auto node =
        MakeNode<nyra::ir::QuantizedConv2d>(c, in_type, DataType::Int8, DataType::Int32, false);
    const ConvDescription d =
        DescribeConv<nyra::ir::QuantizedConv2d, dnnl::convolution_forward>(node, DT::s32);
    // The source grows to 6 + 1 + 1 = 8 on each axis and the padding drops to 0. The output stays
    // at 8 - 3 + 1 = 6; leaving the padding in as well would count it twice.
    EXPECT_EQ(d.src, (Dims{1, 8, 8, 8}));
    EXPECT_EQ(d.padding_l, (Dims{0, 0}));
    EXPECT_EQ(d.padding_r, (Dims{0, 0}));
    EXPECT_EQ(d.dst, (Dims{1, 4, 6, 6}));
  }
  const auto deconv = MakeNode<nyra::ir::QuantizedTransConv2d>(c, DataType::Int8, DataType::Int8,
                                                               DataType::Int32, true);
  const ConvDescription t =
      DescribeConv<nyra::ir::QuantizedTransConv2d, dnnl::deconvolution_forward>(deconv, DT::s32);
  // A deconvolution keeps its source shape and its padding, because there the padding crops the
  // output and cannot be written into the source beforehand.
  EXPECT_EQ(t.src, (Dims{1, 8, 6, 6}));
  EXPECT_EQ(t.padding_l, (Dims{1, 1}));
  EXPECT_EQ(t.padding_r, (Dims{1, 1}));
  EXPECT_EQ(t.algorithm, dnnl::algorithm::deconvolution_direct);
}

TEST(ExecuteConv2D, MissingBufferThrowsOutOfRange) {
  const ConvCase c{"", 1, 8, 6, 6, 4, 3, 3, 1, {1, 1}, {1, 1, 1, 1}, {1, 1}};
  const auto node =
      MakeNode<nyra::ir::Conv2d>(c, DataType::Float32, DataType::Float32, DataType::Float32, false);
  // Sized for the node, 8 * 6 * 6 = 288 and 4 * 6 * 6 = 144, so the missing "w" entry is the only
  // thing wrong with the call.
  std::vector<float> in(288), out(144);
  BufferMap buffers{{"in", in.data()}, {"out", out.data()}};
  EXPECT_THROW(ExecuteConv2D(node, buffers), std::out_of_range);
}

TEST(ExecuteConv2D, WeightsThatDoNotFitFailInOneDnn) {
  const ConvCase c{"", 1, 8, 6, 6, 4, 3, 3, 1, {1, 1}, {1, 1, 1, 1}, {1, 1}};
  auto node =
      MakeNode<nyra::ir::Conv2d>(c, DataType::Float32, DataType::Float32, DataType::Float32, false);
  // Three dimensions where a two-dimensional convolution needs four. The error expected is
  // oneDNN's own, which shows that the shape reaches the library and that its exception passes
  // through the adapter.
  node.weight = MakeTensor("w", DataType::Float32, {4, 8, 3});
  // The weights buffer holds 4 * 8 * 3 = 96 elements, matching the shape declared above.
  std::vector<float> in(288), w(96), out(144);
  BufferMap buffers{{"in", in.data()}, {"w", w.data()}, {"out", out.data()}};
  EXPECT_THROW(ExecuteConv2D(node, buffers), dnnl::error);
}

TEST(ConstantWeightsCache, ReordersOncePerBufferAndLayout) {
  // Used only for their two distinct addresses, which play the part of weights buffers.
  const int a = 1, b = 2;
  const dnnl::memory::desc blocked({16, 16, 3, 3}, DT::f32, Tag::OIhw8i8o);
  const dnnl::memory::desc other({16, 16, 3, 3}, DT::f32, Tag::OIhw16i16o);
  const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  int reorders = 0;
  // Builds the callback handed to Get. Each run of it adds to `reorders`, so the count tells
  // whether the cache used its kept memory or asked for a new one. The memory is left unfilled, as
  // the test looks only at handles and descriptors.
  const auto reorder = [&](const dnnl::memory::desc& target) {
    return [&, target] {
      ++reorders;
      return dnnl::memory(target, engine);
    };
  };
  ConstantWeightsCache cache;
  const dnnl::memory first = cache.Get(&a, blocked, reorder(blocked));
  EXPECT_EQ(reorders, 1);
  // An equal data handle shows that the kept memory itself comes back, not an equal copy.
  EXPECT_EQ(cache.Get(&a, blocked, reorder(blocked)).get_data_handle(), first.get_data_handle());
  EXPECT_EQ(reorders, 1) << "the same buffer for the same layout is not reordered again";
  cache.Get(&b, blocked, reorder(blocked));
  EXPECT_EQ(reorders, 2) << "another buffer";
  cache.Get(&b, other, reorder(other));
  EXPECT_EQ(reorders, 3) << "another layout";
  // The repeated request returns the memory for the layout last asked for and leaves the count at
  // 3.
  EXPECT_EQ(cache.Get(&b, other, reorder(other)).get_desc(), other);
  EXPECT_EQ(reorders, 3);
}

// Whether oneDNN's convolution for `node` on this processor reads its weights in another layout
// than the plain one, which the adapter then reorders them into.
bool OneDnnReordersTheWeights(const nyra::ir::Conv2d& node, ConvDestination destination) {
  // Asks oneDNN by building the primitive descriptor with the weights layout left open, then
  // compares its choice with the plain layout. Nothing is executed. The answer can vary with the
  // processor and the destination.
  const ConvDescription d =
      DescribeConv<nyra::ir::Conv2d, dnnl::convolution_forward>(node, DT::f32);
  const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  const dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, d.algorithm, {d.src, DT::f32, Tag::any},
      {d.weights, DT::f32, Tag::any}, {d.bias, DT::f32, Tag::x},
      {d.dst, DT::f32, destination == ConvDestination::kAny ? Tag::any : Tag::nchw}, d.strides,
      d.dilations, d.padding_l, d.padding_r);
  const dnnl::convolution_forward::primitive_desc pd(desc, engine);
  return pd.weights_desc() != dnnl::memory::desc(d.weights, DT::f32, d.weights_tag);
}

class ConstantWeightsCacheTest : public ::testing::TestWithParam<ConvDestination> {};

// With a cache the weights are reordered once per buffer where oneDNN wants another layout, and
// read from the buffer at every call where it reads them as they are. Overwriting a buffer
// declared constant is outside the contract; it shows which of the two happened.
TEST_P(ConstantWeightsCacheTest, KeepsTheReorderedWeightsOfOneBuffer) {
  const ConvCase c{"", 1, 16, 8, 8, 16, 3, 3, 1, {1, 1}, {1, 1, 1, 1}, {1, 1}};
  const auto node =
      MakeNode<nyra::ir::Conv2d>(c, DataType::Float32, DataType::Float32, DataType::Float32, false);
  // Decides which of two outcomes is expected after the weights are overwritten, since a cache has
  // nothing to keep where the plain layout is read directly.
  const bool reordered = OneDnnReordersTheWeights(node, GetParam());
  const auto src = testing::RandomFloats(Count(node.input.shape.shape), 12);
  auto w = testing::RandomFloats(Count(node.weight.shape.shape), 13);
  // Equal values at another address, taken before `w` is overwritten; it serves later as the
  // second weights buffer.
  const auto w_copy = w;
  std::vector<float> first(Count(node.output.shape.shape)), again(first.size()),
      other(first.size());
  const std::vector<float> zeros(first.size(), 0.0f);
  BufferMap buffers{{"in", const_cast<float*>(src.data())}, {"w", w.data()}, {"out", first.data()}};
  ConstantWeightsCache cache;
  const ConvOptions options{GetParam(), &cache};
  ExecuteConv2D(node, buffers, options);
  // A run without the cache must give the same bits, so filling the cache does not alter the first
  // result.
  std::vector<float> uncached(first.size());
  buffers["out"] = uncached.data();
  ExecuteConv2D(node, buffers, ConvOptions{GetParam(), nullptr});
  EXPECT_TRUE(testing::BitwiseEqual(first, uncached));
  // The later checks tell old weights from new by whether the output is zero, so they would show
  // nothing if the first result were zero too.
  ASSERT_NE(first, zeros);

  // Overwritten in place: the address, by which the cache knows the buffer, stays the same while
  // its contents change.
  std::fill(w.begin(), w.end(), 0.0f);
  buffers["out"] = again.data();
  ExecuteConv2D(node, buffers, options);
  if (reordered) {
    EXPECT_TRUE(testing::BitwiseEqual(first, again)) << "the kept reordered weights are used";
  } else {
    EXPECT_EQ(again, zeros) << "weights read as they are: nothing is kept, the buffer is read";
  }
  // Another weights buffer is reordered anew (or read).
  buffers["w"] = const_cast<float*>(w_copy.data());
  // A separate output for each run keeps `first` intact for the comparisons.
  buffers["out"] = other.data();
  ExecuteConv2D(node, buffers, options);
  EXPECT_TRUE(testing::BitwiseEqual(first, other));
  // And so is the first again, now that the cache holds the other one.
  std::vector<float> last(first.size(), 99.0f);
  // `w` still holds zeros. Nonzero output here would mean that weights kept for an earlier buffer
  // were used for this one.
  buffers["w"] = w.data();
  buffers["out"] = last.data();
  ExecuteConv2D(node, buffers, options);
  // Compared by value rather than by bits, so a negative zero in the output also passes.
  EXPECT_EQ(last, zeros);
}

// oneDNN's blocked kernels, which the destination of oneDNN's choice brings on every vector width,
// read these 16-channel weights blocked: the kept weights are exercised on every processor.
TEST(ConstantWeightsCache, BlockedDestinationBringsAWeightsReorder) {
  const ConvCase c{"", 1, 16, 8, 8, 16, 3, 3, 1, {1, 1}, {1, 1, 1, 1}, {1, 1}};
  EXPECT_TRUE(OneDnnReordersTheWeights(
      MakeNode<nyra::ir::Conv2d>(c, DataType::Float32, DataType::Float32, DataType::Float32, false),
      ConvDestination::kAny));
}

INSTANTIATE_TEST_SUITE_P(Destinations, ConstantWeightsCacheTest,
                         ::testing::Values(ConvDestination::kAny, ConvDestination::kPlain),
                         [](const auto& info) {
                           return std::string(info.param == ConvDestination::kAny ? "Any"
                                                                                  : "Plain");
                         });

// The entry points without options run the default options; where oneDNN's 8-bit kernels are
// exact, their results are the exact sums.
TEST(ExecuteConv2DInt8, EntryPointsWithoutOptionsRunTheDefaultOptions) {
  // Strides, padding and dilations all differ between the axes, so swapping height and width would
  // show. The 9x7 source gives 4x6 as a convolution and 18x8 as a deconvolution.
  const ConvCase c{"", 2, 16, 9, 7, 24, 3, 3, 2, {2, 1}, {1, 0, 2, 1}, {1, 2}};
  const auto conv = MakeNode<nyra::ir::QuantizedConv2d>(c, DataType::Int8, DataType::Int8,
                                                        DataType::Int32, false);
  const auto src = PaddedSource<std::int8_t>(c, -128, 127, std::int8_t{9});
  // Used for the deconvolution below as well, whose weights have the same shape.
  const auto w = testing::RandomInts<std::int8_t>(Count(conv.weight.shape.shape), -128, 127, 15);
  const auto bias = testing::RandomInts<std::int32_t>(c.oc, -99, 99, 16);
  // The two outputs start from different values, 0 and 99, so an element that neither call writes
  // makes the comparison fail.
  std::vector<std::int32_t> out(Count(conv.output.shape.shape)), with_options(out.size(), 99);
  ExecuteConv2DInt8(conv, src.data(), w.data(), bias.data(), out.data());
  ExecuteConv2DInt8(conv, src.data(), w.data(), bias.data(), with_options.data(), ConvOptions{});
  EXPECT_EQ(out, with_options);

  const auto deconv = MakeNode<nyra::ir::QuantizedTransConv2d>(c, DataType::Int8, DataType::Int8,
                                                               DataType::Int32, true);
  const auto dsrc =
      testing::RandomInts<std::int8_t>(Count(deconv.input.shape.shape), -128, 127, 17);
  std::vector<std::int32_t> dout(Count(deconv.output.shape.shape)), dwith(dout.size(), 99);
  ExecuteTransConv2DInt8(deconv, dsrc.data(), w.data(), dout.data());
  ExecuteTransConv2DInt8(deconv, dsrc.data(), w.data(), dwith.data(), ConvOptions{});
  EXPECT_EQ(dout, dwith);

  if (interpreter::OnednnInt8ConvIsExact()) {
    // An int32 accumulator is enough: each output sums at most 8 * 3 * 3 = 72 products of
    // magnitude up to 16384, about 1.18 million, plus a bias of at most 99.
    EXPECT_EQ(out, (NaiveConv<std::int32_t>(c, src, w, bias, true)));
    EXPECT_EQ(dout, (NaiveDeconv<std::int32_t>(c, dsrc, w)));
  }
}

// Calls on several threads sharing one weights cache give the bits of the same calls made one
// after another on one thread (the exact sums where oneDNN's 8-bit kernels are exact).
TEST(DnnlConvCache, ConcurrentConvolutionsOnDifferentBuffersMatchSequentialOnes) {
  constexpr int kThreads = 4;
  const ConvCase c{"", 1, 16, 14, 14, 32, 3, 3, 1, {1, 1}, {1, 1, 1, 1}, {1, 1}};
  const auto node = MakeNode<nyra::ir::QuantizedConv2d>(c, DataType::UInt8, DataType::Int8,
                                                        DataType::Int32, false);
  // One weights buffer for all threads, so that their calls meet on the same entry of the shared
  // cache.
  const auto w = testing::RandomInts<std::int8_t>(Count(node.weight.shape.shape), -128, 127, 14);
  const std::vector<std::int32_t> bias(c.oc, 17);
  // The sequential runs use no weights cache, which keeps the expected results independent of the
  // cache under test.
  const ConvOptions options{DefaultConvDestination(), nullptr};
  std::vector<std::vector<std::uint8_t>> srcs;
  // `got` has its outer elements before any thread starts, so each thread touches only its own
  // inner vector and the outer one is not resized while they run.
  std::vector<std::vector<std::int32_t>> want, got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The pad value t gives each thread a source with its own border, so that results mixed up
    // between threads can show.
    srcs.push_back(PaddedSource<std::uint8_t>(c, 0, 255, std::uint8_t(t)));
    want.emplace_back(Count(node.output.shape.shape));
    ExecuteConv2DInt8<std::uint8_t>(node, srcs[t].data(), w.data(), bias.data(), want[t].data(),
                                    options);
    if (interpreter::OnednnInt8ConvIsExact()) {
      EXPECT_EQ(want[t], (NaiveConv<std::int32_t>(c, srcs[t], w, bias, true)));
    }
  }
  // Declared before the threads and destroyed after they are joined, as each of them holds a
  // reference to it.
  ConstantWeightsCache shared_weights;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop goes on changing it while earlier threads run.
    threads.emplace_back([&, t] {
      got[t].resize(want[t].size());
      // The first calls may reach the empty cache together; the later ones run while it is already
      // in use.
      for (int repeat = 0; repeat < 10; ++repeat) {
        ExecuteConv2DInt8<std::uint8_t>(node, srcs[t].data(), w.data(), bias.data(), got[t].data(),
                                        ConvOptions{options.destination, &shared_weights});
      }
    });
  }
  // The results may be read only after the joins, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want[t]);
}

}  // namespace
}  // namespace nyra::execute::dnnl_ops
