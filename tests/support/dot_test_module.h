// A module for the Graphviz export tests whose one function holds every operator that a
// graph index accepts, with attribute values that show each number format.
#pragma once

#include <string>
#include <vector>

#include "support/graph_builder.h"

namespace nyra::test {

// Every label form: the input and output tables, constants, observers, generic records,
// the requantize table and the record tables with each parameter text.
inline ir::InternalGraph DotFixtureGraph() {
  using ir::DataType;
  // The nodes form one graph by passing tensors along: the tensor a Push returns, or the output
  // field of the node pushed, becomes an input of a later node. A node therefore has to stand
  // below its producers, and moving a block can break the ones that read its result.
  GraphBuilder b;
  // Feeds the integer operators that need no convolution before them: pad, lrelu, silu, hswish, fc
  // and mean. The float operators start from y.
  const auto x = b.Var("x", {1, 16, 8, 8}, DataType::Int8);
  const auto y = b.Var("y", {1, 16, 8, 8}, DataType::Float32);

  // Quantisation constants; the three-valued scale shows the "..." form on edges.
  const auto qs = b.FloatConst("qs", {0.5F, 0.25F, 0.125F});
  // Has three entries to pair with qs. s1 and z1 are the one-valued pair, so nodes that mix the
  // two, such as rq, show both forms side by side.
  const auto qz = b.IntConst("qz", {1, 2, 3});
  const auto s1 = b.FloatConst("s1", {0.75F});
  const auto z1 = b.IntConst("z1", {-4});

  ir::Quantize quantize;
  quantize.input = y;
  quantize.scale = qs;
  quantize.zero_point = qz;
  quantize.output = T("q", {1, 16, 8, 8}, DataType::Int8);
  const auto q = b.Push(quantize);

  // Holds two values beside a shape of 16 * 16 * 3 * 3 = 2304 elements. The graph is there to be
  // drawn, so the data need not fill the shape, and code that walks the values by shape cannot use
  // it.
  ir::Int8VecConstant wq;
  wq.values = {1, 2};
  wq.output = T("wq", {16, 16, 3, 3}, DataType::Int8);
  b.Push(wq);
  // One input channel for each of four outputs, the depthwise weight shape. Its values stay unset,
  // which gives a constant with a shape and no data.
  ir::Int8VecConstant wdw;
  wdw.output = T("wdw", {4, 1, 3, 3}, DataType::Int8);
  b.Push(wdw);

  // Builds the quantized convolutions that differ only in id, weight, groups and channels. The
  // four paddings are all different, so a label that swaps two sides reads differently. The 4x4
  // output plane is written by hand, not computed from kernel, stride and padding.
  auto qconv = [&](const std::string& id, const ir::Tensor& weight, int groups, int channels) {
    ir::QuantizedConv2d n;
    n.dilations = {1, 1};
    n.padding = {1, 2, 3, 4};
    n.strides = {2, 2};
    n.groups = groups;
    n.output_channels = channels;
    n.input = q;
    n.weight = weight;
    n.input_scale = s1;
    n.input_zero_point = z1;
    n.weight_scale = s1;
    n.weight_zero_point = z1;
    n.output = T(id, {1, channels, 4, 4}, DataType::Int32);
    return b.Push(n);
  };
  // The three calls cover the group forms: one group, as many groups as output channels (4 and 4),
  // and a count in between (2 groups, 8 channels). Nothing reads the result of the last one.
  const auto qc = qconv("qc", wq.output, 1, 16);
  const auto qdw = qconv("qdw", wdw.output, 4, 4);
  qconv("qgrp", wq.output, 2, 8);

  // Reads qc on both sides, which gives two edges between the same pair of nodes. The operands
  // have one-valued scales and the output a three-valued one.
  ir::QuantizedAdd qadd;
  qadd.lhs = qc;
  qadd.rhs = qc;
  qadd.lhs_scale = s1;
  qadd.lhs_zero_point = z1;
  qadd.rhs_scale = s1;
  qadd.rhs_zero_point = z1;
  qadd.output_scale = qs;
  qadd.output_zero_point = qz;
  qadd.output = T("qadd", {1, 16, 4, 4}, DataType::Int8);
  b.Push(qadd);

  ir::Requantize rq;
  rq.input = qadd.output;
  rq.input_scale = s1;
  rq.input_zero_point = z1;
  rq.output_scale = qs;
  rq.output_zero_point = qz;
  rq.output = T("rq", {1, 16, 4, 4}, DataType::Int8);
  // Kept because it has two readers, dq and the graph output. The id "rq" is also a key of
  // quantization_params below.
  const auto rq_out = b.Push(rq);

  ir::Dequantize dq;
  dq.input = rq_out;
  dq.input_scale = qs;
  dq.input_zero_point = qz;
  dq.output = T("dq", {1, 16, 4, 4});
  b.Push(dq);

  // Shared as bias by actreg, actres and fc, so one constant node has several consumers.
  const auto ib = b.IntConst("ib", {7, 8});
  ir::ActRegular ar;
  ar.input = qc;
  ar.bias = ib;
  ar.input_scale = s1;
  ar.input_zero_point = z1;
  ar.output_scale = s1;
  ar.output_zero_point = z1;
  ar.output = T("actreg", {1, 16, 4, 4}, DataType::Int8);
  // The limits span the whole int8 range, while actres uses 0 to 6. The slope 0.1 has no exact
  // binary value, so its text depends on how many digits are printed; -0.25 in actres and the
  // factor 1.0 are exact.
  ar.clip_min = -128;
  ar.clip_max = 127;
  ar.negative_slope = 0.1;
  ar.act_type = 2;
  ar.scale_factor = 1.0;
  b.Push(ar);

  ir::ActResidual ares;
  ares.input0 = qc;
  ares.input1 = qdw;
  ares.bias0 = ib;
  ares.input0_scale = s1;
  ares.input0_zero_point = z1;
  ares.input1_scale = s1;
  ares.input1_zero_point = z1;
  ares.output_scale = s1;
  ares.output_zero_point = z1;
  ares.output = T("actres", {1, 16, 4, 4}, DataType::Int8);
  ares.clip_min = 0;
  ares.clip_max = 6;
  ares.negative_slope = -0.25;
  ares.act_type = 1;
  ares.add_before_act = true;
  b.Push(ares);

  ir::Pad pad;
  pad.input = x;
  pad.padding = {1, 1, 1, 1};
  pad.pad_value = 0.5;
  // One row or column is added on each side: 8 + 1 + 1 = 10.
  pad.output = T("pad", {1, 16, 10, 10}, DataType::Int8);
  const auto pad_out = b.Push(pad);

  ir::Upsampling up;
  up.input = pad_out;
  up.input_scale = s1;
  up.input_zero_point = z1;
  up.method = "nearest";
  up.coord_mode = "asymmetric";
  up.output = T("up", {1, 16, 20, 20}, DataType::Int8);
  b.Push(up);

  ir::MaxPool2d mp;
  mp.input = pad_out;
  // Height and width differ in kernel and stride, and the four paddings differ too, so exchanged
  // values would be visible in the label.
  mp.kernel_h = 3;
  mp.kernel_w = 2;
  mp.strides = {2, 1};
  mp.padding = {0, 1, 2, 3};
  mp.output = T("mp", {1, 16, 4, 9}, DataType::Int8);
  b.Push(mp);

  ir::LeakyReLU lrelu;
  lrelu.input = x;
  lrelu.input_scale = s1;
  lrelu.input_zero_point = z1;
  lrelu.output_scale = s1;
  lrelu.output_zero_point = z1;
  lrelu.negative_slope = 0.1;
  lrelu.output = T("lrelu", {1, 16, 8, 8}, DataType::Int8);
  b.Push(lrelu);

  ir::SiLU silu;
  silu.input = x;
  silu.input_scale = s1;
  silu.input_zero_point = z1;
  silu.sigmoid_scale = s1;
  silu.sigmoid_zero_point = z1;
  silu.output_scale = s1;
  silu.output_zero_point = z1;
  silu.output = T("silu", {1, 16, 8, 8}, DataType::Int8);
  b.Push(silu);

  ir::HSwish hswish;
  hswish.input = x;
  hswish.input_scale = s1;
  hswish.input_zero_point = z1;
  hswish.output_scale = s1;
  hswish.output_zero_point = z1;
  hswish.output = T("hswish", {1, 16, 8, 8}, DataType::Int8);
  b.Push(hswish);

  const auto fcw = b.Int8Const("fcw", {10, 16});
  ir::Fc fc;
  fc.input = x;
  fc.weight = fcw;
  fc.input_scale = s1;
  fc.input_zero_point = z1;
  fc.weight_scale = s1;
  fc.weight_zero_point = z1;
  fc.bias = ib;
  fc.output_scale = s1;
  fc.output_zero_point = z1;
  fc.output = T("fc", {1, 10}, DataType::Int8);
  b.Push(fc);

  ir::Mean mean;
  mean.input = x;
  mean.input_scale = s1;
  mean.input_zero_point = z1;
  mean.output_scale = s1;
  mean.output_zero_point = z1;
  mean.output = T("mean", {1, 16, 1, 1}, DataType::Int8);
  b.Push(mean);

  // Float operators on y.
  const auto relu = b.Relu("relu", y);
  ir::AddOp add;
  add.lhs = relu;
  add.rhs = relu;
  add.output = T("add", {1, 16, 8, 8});
  const auto add_out = b.Push(add);

  // Serves as the weight of both conv and tconv.
  const auto fw = b.FloatConst("fw", {1.0F, -1.0F});
  ir::Conv2d conv;
  conv.dilations = {1, 2};
  conv.padding = {1, 2, 3, 4};
  conv.strides = {2, 1};
  conv.groups = 4;
  conv.output_channels = 16;
  conv.input = y;
  conv.weight = fw;
  conv.output = T("conv", {1, 16, 8, 8});
  const auto conv_out = b.Push(conv);

  ir::Clip clip;
  clip.min = -1.5F;
  // 6.9F is stored as about 6.9000001, so printing it with few digits gives 6.9 and widening it to
  // double with full digits does not. The lower limit -1.5 is exact in either form. The hardtanh
  // node repeats both limits.
  clip.max = 6.9F;
  clip.input = conv_out;
  clip.output = T("clip", {1, 16, 8, 8});
  b.Push(clip);

  const auto fb = b.FloatConst("fb", {0.5F});
  ir::BiasAdd bias;
  bias.data = conv_out;
  bias.bias = fb;
  bias.output = T("bias", {1, 16, 8, 8});
  const auto bias_out = b.Push(bias);

  ir::Cast cast;
  cast.input = bias_out;
  cast.output = T("cast", {1, 16, 8, 8}, DataType::BrainFloat16);
  b.Push(cast);

  ir::AvgPooling2d avg;
  avg.input = y;
  avg.output = T("avg", {1, 16, 1, 1});
  b.Push(avg);

  b.Concat("cat", {relu, add_out, conv_out});

  ir::UpsamplingFp upfp;
  upfp.input = y;
  upfp.method = "bilinear";
  upfp.coord_mode = "align_corners";
  upfp.output = T("upfp", {1, 16, 16, 16});
  b.Push(upfp);

  // The three observers each name a different dtype, a field separate from the type of their
  // output tensor.
  ir::MinMaxObserver mmo;
  mmo.input = y;
  mmo.dtype = DataType::Int8;
  mmo.output = T("mmo", {1, 16, 8, 8});
  b.Push(mmo);
  ir::MovingAvgObserver mao;
  mao.input = y;
  mao.dtype = DataType::UInt8;
  mao.output = T("mao", {1, 16, 8, 8});
  b.Push(mao);
  ir::HistogramObserver hio;
  hio.input = y;
  hio.dtype = DataType::Int32;
  // An empty extent list, so this label has to cope with a tensor without dimensions.
  hio.output = T("hio", {});
  b.Push(hio);

  ir::LeakyReLUFp lfp;
  lfp.input = y;
  lfp.slope = 0.2;
  lfp.output = T("lrelufp", {1, 16, 8, 8});
  b.Push(lfp);
  ir::SiLUFp sfp;
  sfp.input = y;
  sfp.output = T("silufp", {1, 16, 8, 8});
  b.Push(sfp);
  ir::HSwishFp hfp;
  hfp.input = y;
  hfp.output = T("hswishfp", {1, 16, 8, 8});
  b.Push(hfp);

  ir::HardTanh ht;
  ht.input = y;
  ht.min_val = -1.5F;
  ht.max_val = 6.9F;
  ht.output = T("hardtanh", {1, 16, 8, 8});
  b.Push(ht);

  ir::TransConv2d tconv;
  tconv.dilations = {1, 1};
  tconv.padding = {0, 0, 0, 0};
  tconv.strides = {2, 2};
  tconv.groups = 4;
  tconv.output_channels = 16;
  tconv.input = y;
  tconv.weight = fw;
  tconv.output = T("tconv", {1, 16, 16, 16});
  b.Push(tconv);

  ir::QuantizedTransConv2d qtc;
  qtc.dilations = {1, 1};
  qtc.padding = {1, 1, 1, 1};
  qtc.strides = {2, 2};
  qtc.groups = 4;
  qtc.output_channels = 4;
  qtc.input = q;
  qtc.weight = wdw.output;
  qtc.input_scale = s1;
  qtc.input_zero_point = z1;
  qtc.weight_scale = s1;
  qtc.weight_zero_point = z1;
  qtc.output = T("qtconv", {1, 4, 16, 16}, DataType::Int32);
  b.Push(qtc);

  ir::GELU gelu;
  gelu.input = y;
  gelu.output = T("gelu", {1, 16, 8, 8});
  const auto gelu_out = b.Push(gelu);

  ir::Sigmoid sig;
  sig.input = y;
  sig.output = T("sig", {1, 16, 8, 8});
  b.Push(sig);

  const auto lnw = b.FloatConst("lnw", {1.0F});
  ir::LayerNorm ln;
  ln.input = y;
  ln.weight = lnw;
  ln.bias = fb;
  // The flag is false although a bias tensor is set, so the result shows whether the exporter goes
  // by the flag or by the tensor.
  ln.has_bias = false;
  ln.output = T("ln", {1, 16, 8, 8});
  b.Push(ln);

  ir::MatMul mm;
  mm.input = y;
  mm.data = relu;
  mm.output = T("mm", {1, 16, 8, 8});
  b.Push(mm);

  ir::Attention att;
  att.input_value = y;
  att.input_query = relu;
  att.input_key = gelu_out;
  // The seven numbers are all different and the two flags are opposite, so no two attributes can
  // be exchanged unnoticed. The output {1, 128, 64} repeats seq_length and dim.
  att.dim = 64;
  att.num_heads = 8;
  att.seq_length = 128;
  att.query_length = 32;
  att.slice_value = 1;
  att.slice_query = 2;
  att.slice_key = 3;
  att.has_mask = true;
  att.constant_query = false;
  att.output = T("att", {1, 128, 64});
  b.Push(att);

  ir::ActRegularBf16 arb;
  arb.input = y;
  arb.bias = fb;
  arb.negative_slope = 0.1;
  arb.min_val = -1.5;
  arb.max_val = 6.25;
  arb.act_type = ir::ActApproxBf16Type::GELU;
  arb.output = T("actregbf", {1, 16, 8, 8}, DataType::BrainFloat16);
  b.Push(arb);

  ir::ActResidualBf16 arsb;
  arsb.input0 = y;
  arsb.input1 = relu;
  arsb.bias0 = fb;
  arsb.negative_slope = 0.2;
  arsb.min_val = -1.0;
  arsb.max_val = 1.0;
  arsb.add_before_act = false;
  arsb.act_type = ir::ActApproxBf16Type::SiLU;
  arsb.output = T("actresbf", {1, 16, 8, 8}, DataType::BrainFloat16);
  b.Push(arsb);

  // Leaves the residual fields and the offset at their defaults; ai2 sets them all, so the pair
  // shows the node with and without its second input.
  ir::ActInternal ai1;
  ai1.input = y;
  ai1.op = ir::ActInternalOp::Exp;
  ai1.approx_op = ir::ActApproxBf16Type::None;
  ai1.output = T("actint", {1, 16, 8, 8});
  b.Push(ai1);
  ir::ActInternal ai2;
  ai2.input = y;
  ai2.residual = relu;
  ai2.has_residual = true;
  ai2.residual_before_act = true;
  ai2.offset = 7;
  ai2.residual_op = ir::ActInternalResidualOp::ResidualMul;
  ai2.op = ir::ActInternalOp::Square;
  ai2.approx_op = ir::ActApproxBf16Type::HardSwish;
  ai2.output = T("actintres", {1, 16, 8, 8});
  b.Push(ai2);

  ir::ConvertMatMulLayout cml;
  cml.input = y;
  cml.invert = true;
  cml.offset = 2;
  cml.width = 16;
  cml.num_columns = 4;
  cml.output = T("cml", {1, 16, 8, 8});
  b.Push(cml);

  ir::MatReduceMax mrm;
  mrm.input = y;
  mrm.output = T("mrm", {1, 16, 8, 1});
  b.Push(mrm);

  ir::ConvertType ct;
  ct.input = y;
  ct.scale = s1;
  ct.zero_point = z1;
  ct.output = T("ct", {1, 16, 8, 8}, DataType::Int8);
  b.Push(ct);

  // Leaves dims and perm at their defaults, in contrast to tr2.
  ir::Transpose tr;
  tr.input = y;
  tr.output = T("tr", {1, 16, 8, 8});
  b.Push(tr);
  ir::Transpose tr2;
  tr2.input = y;
  // The output extents follow from the sums of these triples: 16 + 1 + 2 = 19 for axis 1 and 8 + 0
  // + 0 = 8 for axis 2. The permutation then exchanges the two axes, turning {1, 19, 8, 8} into
  // {1, 8, 19, 8}.
  tr2.dims = {{16, 1, 2}, {8, 0, 0}};
  tr2.perm = {0, 2, 1, 3};
  tr2.output = T("tr2", {1, 8, 19, 8});
  b.Push(tr2);

  // Comes after the last Push, since helpers such as OutputIds expect the OutputNode at the end of
  // the operators. Many nodes, dq and clip among them, lead to none of these outputs, so a pass
  // that drops unused nodes would remove them.
  b.Output({add_out, rq_out, tr.output});
  // A graph object of its own: the parameters below are added to it, not to the builder, so this
  // is the one to return.
  ir::InternalGraph graph = b.graph();
  // Entries are scale and zero point pairs under a tensor id. A tensor renamed above needs its key
  // changed here as well. "x" has one pair and "rq" three, whose values differ from qs and qz, so
  // text taken from this map can be told from text taken from the constants.
  graph.quantization_params["x"] = {{0.125F, 0}};
  graph.quantization_params["rq"] = {{0.5F, 3}, {0.25F, 1}, {0.0625F, -2}};
  return graph;
}

// sub_0 feeds both its outputs to sub_1; sub_1's output and sub_0's third output go to
// the graph output.
inline ir::InternalModule DotFixtureTwoFunctions() {
  ir::InternalModule mod;
  {
    // Each function gets its own builder and scope, which lets the ids "a" and "c" occur in both
    // graphs.
    GraphBuilder b;
    const auto in = b.Var("in", {1, 16, 8, 8}, ir::DataType::Float32);
    const auto a = b.Relu("a", in);
    const auto c = b.Relu("c", in);
    const auto d = b.Relu("d", in);
    b.Output({a, c, d});
    mod.AddFunction("sub_0") = b.graph();
  }
  {
    GraphBuilder b;
    // The two Vars repeat the ids of sub_0's outputs, and these equal names are what links the
    // functions. Renaming one side alone would cut the edge. "d" has no Var here, so it bypasses
    // sub_1.
    const auto a = b.Var("a", {1, 16, 8, 8}, ir::DataType::Float32);
    const auto c = b.Var("c", {1, 16, 8, 8}, ir::DataType::Float32);
    ir::AddOp add;
    add.lhs = a;
    add.rhs = c;
    add.output = T("sum", {1, 16, 8, 8});
    b.Push(add);
    b.Output({add.output});
    mod.AddFunction("sub_1") = b.graph();
  }
  return mod;
}

}  // namespace nyra::test
