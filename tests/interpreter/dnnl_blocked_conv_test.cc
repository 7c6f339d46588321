// Which float32 convolutions give the same bits on activations in 8-channel blocks (nChw8c) as on
// the channels-last ones the interpreter runs: the primitive oneDNN builds for each order, over
// the depthwise and 1x1 shapes of inverted-residual networks, with and without the fused clip and
// residual sum. An interpreter may move a convolution to the blocked order only where the two
// agree.
//
// The depthwise 3x3 convolutions agree. The 1x1 convolutions agree only while they sum at most
// 128 input channels (jit_1x1:avx2, oneDNN 2.6): over more, the blocked primitive adds the
// channels in another order (with or without a bias) and most results differ in their last bits
// (136->24, 144->24, 160->960, 192->32, 320->1280 and 1280->1000 all do), so the projections of an
// inverted-residual network, and with them the layers between, stay channels-last.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "interpreter/dnnl_context.h"

namespace nyra::execute::dnnl_ops {
namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using DT = memory::data_type;

struct BlockedCase {
  int in_c, out_c;
  int kernel;  // 3: depthwise 3x3 with padding 1; 1: a 1x1 convolution
  int stride;
  int side;
  bool clip;  // ReLU6 after the convolution
  bool sum;   // the residual added into the destination first
};

void PrintTo(const BlockedCase& c, std::ostream* os) {
  *os << c.in_c << "->" << c.out_c << (c.kernel == 3 ? " depthwise 3x3" : " 1x1") << " stride "
      << c.stride << " side " << c.side << (c.clip ? " clip" : "") << (c.sum ? " sum" : "");
}

std::vector<float> Values(std::size_t n, float bound, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-bound, bound);
  std::vector<float> v(n);
  for (float& x : v) x = value(rng);
  return v;
}

// The channels-last result of one convolution whose activations are in `order` for the primitive
// (nhwc or nChw8c), with its inputs and result reordered from and to channels-last.
std::vector<float> RunConvolution(const BlockedCase& c, Tag order, const char** implementation) {
  const dnnl::engine& engine = CpuEngine();
  dnnl::stream stream(engine);
  const int pad = c.kernel == 3 ? 1 : 0;
  const int out_side = (c.side + 2 * pad - c.kernel) / c.stride + 1;
  const bool depthwise = c.kernel == 3;
  const memory::dims src_dims{1, c.in_c, c.side, c.side};
  const memory::dims dst_dims{1, c.out_c, out_side, out_side};
  const memory::dims w_dims =
      depthwise ? memory::dims{c.in_c, 1, 1, 3, 3} : memory::dims{c.out_c, c.in_c, 1, 1};
  const memory::desc w_plain(w_dims, DT::f32, depthwise ? Tag::goihw : Tag::oihw);
  const memory::desc b_md({c.out_c}, DT::f32, Tag::x);
  const memory::desc src_nhwc(src_dims, DT::f32, Tag::nhwc);
  const memory::desc dst_nhwc(dst_dims, DT::f32, Tag::nhwc);

  const dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
      memory::desc(src_dims, DT::f32, order), memory::desc(w_dims, DT::f32, Tag::any), b_md,
      memory::desc(dst_dims, DT::f32, order), {c.stride, c.stride}, {pad, pad}, {pad, pad});
  dnnl::primitive_attr attr;
  dnnl::post_ops ops;
  if (c.sum) ops.append_sum(1.0f);
  if (c.clip) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, 0.0f, 6.0f);
  attr.set_post_ops(ops);
  const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
  *implementation = pd.impl_info_str();

  std::vector<float> src = Values(src_nhwc.get_size() / sizeof(float), 2.0f, 1);
  std::vector<float> w = Values(w_plain.get_size() / sizeof(float), 0.5f, 2);
  std::vector<float> bias = Values(static_cast<std::size_t>(c.out_c), 0.5f, 3);
  std::vector<float> residual = Values(dst_nhwc.get_size() / sizeof(float), 3.0f, 4);
  // Some exact zeros and values at the clip's bounds.
  for (std::size_t i = 0; i < src.size(); i += 7) src[i] = 0.0f;
  for (std::size_t i = 0; i < residual.size(); i += 11) residual[i] = 6.0f;

  memory src_user(src_nhwc, engine, src.data());
  memory w_user(w_plain, engine, w.data());
  memory bias_mem(b_md, engine, bias.data());
  memory residual_user(dst_nhwc, engine, residual.data());
  memory conv_src(pd.src_desc(), engine);
  memory conv_w(pd.weights_desc(), engine);
  memory conv_dst(pd.dst_desc(), engine);
  dnnl::reorder(src_user, conv_src).execute(stream, src_user, conv_src);
  dnnl::reorder(w_user, conv_w).execute(stream, w_user, conv_w);
  if (c.sum) dnnl::reorder(residual_user, conv_dst).execute(stream, residual_user, conv_dst);
  dnnl::convolution_forward(pd).execute(stream, {{DNNL_ARG_SRC, conv_src},
                                                 {DNNL_ARG_WEIGHTS, conv_w},
                                                 {DNNL_ARG_BIAS, bias_mem},
                                                 {DNNL_ARG_DST, conv_dst}});
  std::vector<float> out(dst_nhwc.get_size() / sizeof(float));
  memory out_user(dst_nhwc, engine, out.data());
  dnnl::reorder(conv_dst, out_user).execute(stream, conv_dst, out_user);
  stream.wait();
  return out;
}

class BlockedConvolution : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(BlockedConvolution, GivesTheBitsOfTheChannelsLastPrimitive) {
  const BlockedCase& c = GetParam();
  const char* nhwc_kernel = nullptr;
  const char* blocked_kernel = nullptr;
  const std::vector<float> nhwc = RunConvolution(c, Tag::nhwc, &nhwc_kernel);
  const std::vector<float> blocked = RunConvolution(c, Tag::nChw8c, &blocked_kernel);
  // Kernels of different instruction sets (AVX-512 ones for channels-last, AVX2 ones for 8-channel
  // blocks) need not agree, nor does the reference kernel.
  if (std::strcmp(nhwc_kernel, blocked_kernel) != 0) {
    GTEST_SKIP() << nhwc_kernel << " against " << blocked_kernel;
  }
  ASSERT_EQ(nhwc.size(), blocked.size());
  std::size_t differ = 0, first = 0;
  for (std::size_t i = 0; i < nhwc.size(); ++i) {
    if (std::memcmp(&nhwc[i], &blocked[i], sizeof(float)) != 0 && differ++ == 0) first = i;
  }
  EXPECT_EQ(differ, 0u) << "of " << nhwc.size() << ", first at " << first << ": " << nhwc[first]
                        << " against " << blocked[first] << " (" << nhwc_kernel << " against "
                        << blocked_kernel << ")";
}

constexpr BlockedCase kCases[] = {
    // Depthwise 3x3, strides 1 and 2, channels in whole blocks and not.
    {8, 8, 3, 1, 15, true, false},
    {13, 13, 3, 2, 15, true, false},
    {32, 32, 3, 1, 112, true, false},
    {96, 96, 3, 2, 112, true, false},
    {144, 144, 3, 1, 56, true, false},
    {150, 150, 3, 2, 13, false, false},
    {192, 192, 3, 1, 28, true, false},
    {384, 384, 3, 1, 14, true, false},
    {960, 960, 3, 1, 7, true, false},
    {1280, 1280, 3, 2, 7, false, false},
    {37, 37, 3, 1, 9, false, true},
    // 1x1 convolutions summing at most 128 channels, with and without the clip and the sum.
    {8, 48, 1, 1, 14, true, false},
    {13, 37, 1, 1, 15, false, false},
    {16, 96, 1, 1, 28, true, false},
    {24, 144, 1, 1, 56, true, false},
    {32, 16, 1, 1, 28, false, true},
    {64, 384, 1, 1, 14, true, false},
    {96, 24, 1, 1, 56, false, true},
    {96, 576, 1, 1, 14, true, false},
    {125, 29, 1, 1, 9, true, true},
    {128, 24, 1, 1, 14, false, true},
};

INSTANTIATE_TEST_SUITE_P(InvertedResidualShapes, BlockedConvolution, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace nyra::execute::dnnl_ops
