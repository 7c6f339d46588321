// The bf16 visitor's convolution and activation handlers: weight addresses and row counts per
// path, sub-tile counts, the records left for the activations, the activations' program order
// per channel half, and the refusals.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "bf16_emit_rig.h"
#include "config/ccfg.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using buffer::ABuf;
using buffer::BufferVariant;
using buffer::DBuf;
using instructions::ActRegular;
using instructions::ActResidual;
using instructions::Convolution;
using instructions::DWConvolution;
using instructions::InstructionVariant;
using instructions::LoadWeight;
using instructions::MergeSubTiles;
using ir::DataType;
using nyra::test::FloatGraph;
using test::AddActRegular;
using test::AddActResidual;
using test::AddConv;
using test::Bf16Rig;
using test::OfKind;
using test::T4;

const Tile kOut(0, 0, 4, 2);  // 5 columns, 3 rows

template <typename E, typename F>
void ExpectThrowWhat(F&& f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << "expected an exception: " << what;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), what);
  }
}

// x (in_type, in_c, 12 x 12) -> convolution "conv" -> graph output; the node's blob at 1000
// with `packs` entries, and `pieces` pieces of x of one data buffer each (ids 1, 2, ...).
template <typename Node = ir::Conv2d>
struct ConvRig : Bf16Rig {
  ConvRig(DataType in_type, int32_t in_c, int32_t out_c, int32_t groups, int32_t pieces,
          int32_t packs, int32_t kernel = 1, ir::Dilations dilations = {1, 1},
          DataType out_type = DataType::Float32)
      : Bf16Rig(Graph(in_type, in_c, out_c, groups, kernel, dilations, out_type)) {
    parameter::Orvik2ConvParameter p;
    p.offset = 1000;
    p.input_zp = 3;
    p.pack_info.assign(static_cast<size_t>(packs), parameter::WeightPackInfo{});
    sub.params["conv"] = p;
    for (int64_t i = 1; i <= pieces; ++i) {
      input_pieces.push_back(StructuredOutput{{Output{DBuf{i}, {}}}, {}, 0, 0});
    }
  }

  static ir::InternalGraph Graph(DataType in_type, int32_t in_c, int32_t out_c, int32_t groups,
                                 int32_t kernel, ir::Dilations dilations, DataType out_type) {
    FloatGraph g;
    const ir::Tensor x = g.Add(ir::Var{T4("x", in_type, in_c, 12, 12)});
    g.Output({AddConv<Node>(g, "conv", x, out_c, out_type, groups, kernel, dilations)});
    return g.graph;
  }

  parameter::Orvik2ConvParameter& Param() {
    return std::get<parameter::Orvik2ConvParameter>(sub.params.at("conv"));
  }

  // Compiles the convolution's record of output tile `otile` with the recorded input pieces.
  CompileVisitorBf16 Run(Tile otile = kOut, Tile itile = kOut) {
    CompileVisitorBf16 visitor = Visitor();
    visitor.outputs["x"] = input_pieces;
    visitor.Compile(Record("conv", itile, otile));
    return visitor;
  }

  std::vector<StructuredOutput> input_pieces;
};

TEST(Bf16Conv, OrdinaryPathLoadsPaneByPaneAndPieceByPiece) {
  ConvRig<> rig(DataType::BrainFloat16, 64, 128, 1, 2, 4);
  rig.Param().pack_info[1] = parameter::WeightPackInfo{.packed = true, .packed_rows = 5};
  CompileVisitorBf16 visitor = rig.Run();
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 4u);
  // (pane 0, piece 0), (pane 0, piece 1: packed), (pane 1, piece 0), (pane 1, piece 1).
  const std::vector<int32_t> addrs{1000, 1000 + 64 * 64, 1000 + 64 * 64 + 5 * 64,
                                   1000 + 2 * 64 * 64 + 5 * 64};
  const std::vector<int32_t> counts{64, 5, 64, 64};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loads[i].buff_addr, addrs[i]);
    EXPECT_EQ(loads[i].count, counts[i]);
  }
  const std::vector<Convolution> convs = OfKind<Convolution>(rig.code);
  ASSERT_EQ(convs.size(), 4u);
  const std::vector<bool> accumulate{false, true, false, true};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(convs[i].accumulate, accumulate[i]);
    EXPECT_TRUE(convs[i].bf16_on);
    EXPECT_EQ(convs[i].zero_point, 0);
    EXPECT_EQ(convs[i].wbuf, loads[i].dest);
    EXPECT_EQ(convs[i].dbuf.id, static_cast<int64_t>(i % 2 + 1));
  }
  EXPECT_EQ(convs[1].acc, convs[0].dest);
  const std::vector<StructuredOutput>& out = visitor.outputs.at("conv");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].outs.at(0).buf, BufferVariant{convs[3].dest});
  EXPECT_EQ(out[0].tile_maps.size(), 2u);
  EXPECT_EQ(out[0].oh, 3);
  EXPECT_EQ(out[0].ow, 5);
}

TEST(Bf16Conv, ATransposedConvolutionLoadsLikeTheConvolution) {
  ConvRig<> plain(DataType::BrainFloat16, 64, 128, 1, 2, 4);
  ConvRig<ir::TransConv2d> transposed(DataType::BrainFloat16, 64, 128, 1, 2, 4);
  const CompileVisitorBf16 a = plain.Run();
  const CompileVisitorBf16 b = transposed.Run();
  const std::vector<LoadWeight> la = OfKind<LoadWeight>(plain.code);
  const std::vector<LoadWeight> lb = OfKind<LoadWeight>(transposed.code);
  ASSERT_EQ(la.size(), lb.size());
  for (size_t i = 0; i < la.size(); ++i) {
    EXPECT_EQ(la[i].buff_addr, lb[i].buff_addr);
    EXPECT_EQ(la[i].count, lb[i].count);
  }
  ASSERT_EQ(a.outputs.at("conv").size(), b.outputs.at("conv").size());
  EXPECT_EQ(b.outputs.at("conv")[0].oh, a.outputs.at("conv")[0].oh);
  EXPECT_EQ(b.outputs.at("conv")[0].ow, a.outputs.at("conv")[0].ow);
  for (const Convolution& c : OfKind<Convolution>(transposed.code)) EXPECT_TRUE(c.is_transposed);
  for (const Convolution& c : OfKind<Convolution>(plain.code)) EXPECT_FALSE(c.is_transposed);
}

TEST(Bf16Conv, SubTileLimitsCutTheTileIntoAccumulators) {
  ConvRig<> rig(DataType::BrainFloat16, 32, 64, 1, 1, 1);
  rig.ccfg =
      CCfg::FromString(
          "max_tile_height: 64\nmax_tile_width: 64\nmax_acc_tile_height: 2\nmax_acc_tile_width: 2")
          .value();
  CompileVisitorBf16 visitor = rig.Run();
  ASSERT_EQ(visitor.outputs.at("conv").size(), 1u);
  EXPECT_EQ(visitor.outputs.at("conv")[0].outs.size(), 6u);
  EXPECT_EQ(visitor.outputs.at("conv")[0].tile_maps.at(0).size(), 6u);
  EXPECT_EQ(OfKind<Convolution>(rig.code).size(), 6u);
  EXPECT_EQ(OfKind<LoadWeight>(rig.code).size(), 1u);
}

TEST(Bf16Conv, RefusesGroupsBelowOneAndBf16GroupedConvolutions) {
  ConvRig<> zero(DataType::BrainFloat16, 64, 64, 0, 2, 0);
  try {
    zero.Run();
    ADD_FAILURE() << "expected the unknown convolution type";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Check failed: false Unknown convolution type: Conv2d(", 0), 0u)
        << e.what();
  }
  ConvRig<> grouped(DataType::BrainFloat16, 64, 64, 2, 2, 0);
  ExpectThrowWhat<std::runtime_error>(
      [&] { grouped.Run(); },
      "Check failed: n.input.type != ir::DataType::BrainFloat16 BF16 group conv not supported yet: "
      "node 'conv' has groups 2 of 64 channels");
  EXPECT_TRUE(grouped.code.program_order.empty());
  // The same grouping of int8 data is compiled: two output panes of one input piece each.
  ConvRig<ir::QuantizedConv2d> integer(DataType::Int8, 128, 128, 2, 2, 0);
  CompileVisitorBf16 visitor = integer.Run();
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(integer.code);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].buff_addr, 1000);
  EXPECT_EQ(loads[1].buff_addr, 1000 + 64 * 64);
  EXPECT_EQ(OfKind<Convolution>(integer.code).at(0).zero_point, 3);
  EXPECT_EQ(visitor.outputs.at("conv").size(), 2u);
}

TEST(Bf16Conv, OrdinaryInputChannelsMustFillDataPanes) {
  ConvRig<> rig(DataType::BrainFloat16, 48, 64, 1, 2, 2);
  ExpectThrowWhat<std::runtime_error>(
      [&] { rig.Run(); },
      "Check failed: ich % datamem_channels == 0 (16 vs. 0) Expected input channels to be a "
      "multiple of datamem_channels");
}

TEST(Bf16Conv, GroupedPanesReadTheirOwnBlocks) {
  // Two output panes of two int8 input panes each, in a blob of every (output pane, input
  // pane) block: blocks 0, 1 for pane 0 and 6, 7 (pane 1's blocks of input panes 2 and 3) for
  // pane 1 (once 2, 3: pane 0's zero blocks, and the Simulator differed from InterpreterHw).
  ConvRig<ir::QuantizedConv2d> rig(DataType::Int8, 256, 128, 2, 4, 0);
  CompileVisitorBf16 visitor = rig.Run();
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 4u);
  const int32_t blocks[] = {0, 1, 6, 7};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(loads[static_cast<size_t>(i)].buff_addr, 1000 + blocks[i] * 64 * 64);
    EXPECT_EQ(loads[static_cast<size_t>(i)].count, 64);
  }
  const std::vector<Convolution> convs = OfKind<Convolution>(rig.code);
  ASSERT_EQ(convs.size(), 4u);
  EXPECT_EQ(convs[2].dbuf.id, 3);
  EXPECT_FALSE(convs[2].accumulate);
  EXPECT_TRUE(convs[3].accumulate);
}

// A 9x9 block of 64 channels holds 5184 weight words, past a bank of 4096: it is loaded as
// kernel rows 0-3 and 4-8, the second window accumulating onto the first.
TEST(Bf16Conv, BlocksPastABankLoadInWindowsOfKernelRows) {
  struct Case {
    const char* name;
    int32_t groups;
  };
  for (const Case& c : {Case{"plain", 1}, Case{"grouped", 2}}) {
    SCOPED_TRACE(c.name);
    ConvRig<ir::QuantizedConv2d> rig(DataType::Int8, 128, 128, c.groups, 2, c.groups == 1 ? 4 : 0,
                                     9);
    rig.Run(Tile(0, 0, 0, 0), Tile(0, 0, 8, 8));
    const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
    const std::vector<Convolution> convs = OfKind<Convolution>(rig.code);
    // Plain: two input panes per output pane; grouped: one.
    const size_t per_pane = c.groups == 1 ? 4 : 2;
    ASSERT_EQ(loads.size(), 2 * per_pane);
    ASSERT_EQ(convs.size(), loads.size());
    for (size_t i = 0; i < loads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(loads[i].count, rig.arch.weight_mem_bank_size);
      EXPECT_EQ(loads[i].count, i % 2 == 0 ? 4 * 9 * 64 : 5 * 9 * 64);
      if (i % 2 == 1) {
        EXPECT_EQ(loads[i].buff_addr, loads[i - 1].buff_addr + 4 * 9 * 64 * 64);
      }
      EXPECT_EQ(convs[i].wbuf, loads[i].dest);
      EXPECT_EQ(convs[i].accumulate, i % per_pane != 0);
      if (i % per_pane != 0) {
        EXPECT_EQ(convs[i].acc, convs[i - 1].dest);
      }
    }
  }
}

TEST(Bf16Conv, BlocksPastABankThatDoNotSplitAreRefused) {
  ConvRig<ir::QuantizedConv2d> packed(DataType::Int8, 64, 64, 1, 1, 1, 9);
  packed.Param().pack_info[0] = parameter::WeightPackInfo{.packed = true, .packed_rows = 4097};
  EXPECT_THROW(packed.Run(Tile(0, 0, 0, 0), Tile(0, 0, 8, 8)), std::runtime_error);
  ConvRig<ir::TransConv2d> transposed(DataType::BrainFloat16, 64, 64, 1, 1, 1, 9);
  EXPECT_THROW(transposed.Run(Tile(0, 0, 0, 0), Tile(0, 0, 8, 8)), std::runtime_error);
}

TEST(Bf16Conv, GroupedInputWithoutPiecesIsALogicError) {
  ConvRig<ir::QuantizedConv2d> rig(DataType::Int8, 128, 128, 2, 0, 0);
  EXPECT_THROW(rig.Run(), std::logic_error);
}

TEST(Bf16Conv, DepthwisePanesShareOneLoadPerPane) {
  ConvRig<> rig(DataType::BrainFloat16, 64, 64, 64, 2, 0, 3);
  rig.input_pieces[0].outs.push_back(Output{DBuf{7}, {}});
  CompileVisitorBf16 visitor = rig.Run(Tile(0, 0, 3, 3), Tile(0, 0, 5, 5));
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].buff_addr, 1000);
  EXPECT_EQ(loads[1].buff_addr, 1000 + 64 * 9);
  EXPECT_EQ(loads[0].count, 9);
  EXPECT_EQ(OfKind<DWConvolution>(rig.code).size(), 3u);
  // The piece with two data buffers records two structured outputs, the second with both lists.
  const std::vector<StructuredOutput>& out = visitor.outputs.at("conv");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].tile_maps.size(), 1u);
  EXPECT_EQ(out[1].tile_maps.size(), 2u);
  EXPECT_EQ(out[2].tile_maps.size(), 1u);
}

// Two panes of 32 channels over other than two input pieces (a concatenation of parts that are
// not whole panes gives more): refused naming the node, before anything is emitted.
TEST(Bf16Conv, DepthwiseOverOtherPiecesThanPanesIsRefused) {
  for (const int32_t pieces : {1, 3}) {
    ConvRig<> rig(DataType::BrainFloat16, 64, 64, 64, pieces, 0, 3);
    ExpectThrowWhat<std::runtime_error>(
        [&] { rig.Run(Tile(0, 0, 3, 3), Tile(0, 0, 5, 5)); },
        "Check failed: pieces.size() == panes (" + std::to_string(pieces) +
            " vs. 2) Depthwise convolution 'conv' reads its input 'x' in other channel panes "
            "than it writes; a concatenation of parts that are not whole panes is not computed");
    EXPECT_TRUE(rig.code.program_order.empty()) << pieces;
  }
}

TEST(Bf16Conv, DilatedIntegerDepthwiseLoadsTheTakenTaps) {
  ConvRig<ir::QuantizedConv2d> both(DataType::Int8, 64, 64, 64, 1, 0, 3, {2, 2}, DataType::Int32);
  both.Run(Tile(0, 0, 3, 3), Tile(0, 0, 7, 7));
  EXPECT_EQ(OfKind<LoadWeight>(both.code).at(0).count, 3 * 4);
  ConvRig<ir::QuantizedConv2d> one(DataType::Int8, 64, 64, 64, 1, 0, 3, {2, 1}, DataType::Int32);
  one.Run(Tile(0, 0, 3, 3), Tile(0, 0, 5, 7));
  EXPECT_EQ(OfKind<LoadWeight>(one.code).at(0).count, 9);
}

// A host's dilated depthwise layer: refused naming the node, in either direction of dilation.
TEST(Bf16Conv, DilatedDepthwiseWithFloat32OutputIsRefused) {
  for (const ir::Dilations d : {ir::Dilations{2, 2}, ir::Dilations{1, 2}}) {
    ConvRig<> rig(DataType::BrainFloat16, 64, 64, 64, 2, 0, 3, d);
    ExpectThrowWhat<std::runtime_error>(
        [&] { rig.Run(Tile(0, 0, 3, 3), Tile(0, 0, 7, 7)); },
        "Check failed: n.dilations.h == 1 && n.dilations.w == 1 Dilated DwConv not supported for "
        "BF16: node 'conv' has dilations " +
            std::to_string(d.h) + " x " + std::to_string(d.w));
    EXPECT_TRUE(rig.code.program_order.empty());
  }
}

// The whole graph a convolution's subgraph was cut from: "x" (96 channels) is the concatenation
// of `listing` (an empty one: a graph input) over bf16 parts a and b of 32 channels, k = a ++ b
// (a cut may store it and load it in the reader's subgraph as a tile of its own), and the bf16
// casts f1 and f2 of a float32 input f; "conv" reads x.
ir::InternalGraph WholeGraph(const std::vector<std::string>& listing) {
  FloatGraph g;
  std::map<std::string, ir::Tensor> parts;
  for (const char* id : {"a", "b"}) {
    parts[id] = g.Add(ir::Var{T4(id, DataType::BrainFloat16, 32, 12, 12)});
  }
  const ir::Tensor f = g.Add(ir::Var{T4("f", DataType::Float32, 32, 12, 12)});
  for (const char* id : {"f1", "f2"}) {
    parts[id] = g.Add(ir::Cast{f, T4(id, DataType::BrainFloat16, 32, 12, 12)});
  }
  parts["k"] = g.Add(
      ir::Concatenate{{parts["a"], parts["b"]}, 1, T4("k", DataType::BrainFloat16, 64, 12, 12)});
  const ir::Tensor x = T4("x", DataType::BrainFloat16, 96, 12, 12);
  if (listing.empty()) {
    g.Add(ir::Var{x});
  } else {
    std::vector<ir::Tensor> inputs;
    for (const std::string& id : listing) inputs.push_back(parts.at(id));
    g.Add(ir::Concatenate{inputs, 1, x});
  }
  g.Output({AddConv(g, "conv", x, 64, DataType::Float32)});
  return g.graph;
}

// The convolutions the rig's convolution emits over its three pieces, with `whole` as the
// graph the subgraph was cut from.
template <typename Node>
std::vector<Convolution> EmittedAgainst(ConvRig<Node>&& rig, const Relations& whole) {
  CompileVisitorBf16 visitor(rig.arch, rig.ccfg, rig.sub.relations, rig.sub.params, rig.emitter,
                             rig.sub.input_offsets, rig.sub.output_offsets, 1, rig.weight_copy_next,
                             0, whole);
  visitor.outputs["x"] = rig.input_pieces;
  visitor.Compile(rig.Record("conv", kOut, kOut));
  return OfKind<Convolution>(rig.code);
}

// A bf16 convolution whose concatenation lists one tensor twice, in the whole graph, keeps its
// chunks in the plain order (`plain_order` on each of its convolutions), whatever tiles its own
// subgraph reads them from: here three tiles of their own, as a cut that stored k gives them. An
// integer convolution's sums are exact in any order, and stay unmarked.
TEST(Bf16Conv, ConcatenationsListingATensorTwiceKeepThePlainOrder) {
  struct Case {
    std::vector<std::string> listing;
    bool integer;
    bool plain_order;
  };
  const Case cases[] = {
      {{"k", "b"}, false, true},        {{"k", "a"}, false, true},
      {{"a", "f1", "f2"}, false, true}, {{"k", "f1"}, false, false},
      {{"a", "b", "f1"}, false, false}, {{}, false, false},
      {{"k", "b"}, true, false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& id : c.listing) name += id + " ";
    SCOPED_TRACE(name + (c.integer ? "integer" : "bf16"));
    const Relations whole(WholeGraph(c.listing));
    const std::vector<Convolution> convs =
        c.integer
            ? EmittedAgainst(ConvRig<ir::QuantizedConv2d>(DataType::Int8, 192, 64, 1, 3, 3), whole)
            : EmittedAgainst(ConvRig<>(DataType::BrainFloat16, 96, 64, 1, 3, 3), whole);
    ASSERT_EQ(convs.size(), 3u);
    for (const Convolution& conv : convs) EXPECT_EQ(conv.plain_order, c.plain_order);
  }
}

// ---- Activations ----

// x (bf16, 64) -> conv (out_c, depthwise or not) -> act "act" (act_c channels, regular or
// residual with x) -> graph output; the act's parameters at 2000 with the given word count.
struct ActRig : Bf16Rig {
  ActRig(bool residual, bool depthwise, int32_t conv_c, int32_t act_c, int32_t words = 8)
      : Bf16Rig(Graph(residual, depthwise, conv_c, act_c)) {
    parameter::ActRegularBf16Parameter p;
    p.offset = 2000;
    p.lut_off = 4;
    p.bias_off = 0;
    p.lut_scale = 0x3f80;
    p.lut_zp = 0x4000;
    p.act_type = words == 8 ? 1 : 0;
    p.word_size = static_cast<uint32_t>(words);
    p.group_size = static_cast<uint32_t>(words * 64);
    if (residual) {
      parameter::ActResidualBf16Parameter r;
      r.offset = p.offset;
      r.lut_off = p.lut_off;
      r.lut_scale = p.lut_scale;
      r.lut_zp = p.lut_zp;
      r.act_type = p.act_type;
      r.word_size = p.word_size;
      r.group_size = p.group_size;
      sub.params["act"] = r;
    } else {
      sub.params["act"] = p;
    }
  }

  static ir::InternalGraph Graph(bool residual, bool depthwise, int32_t conv_c, int32_t act_c) {
    FloatGraph g;
    const ir::Tensor x = g.Add(ir::Var{T4("x", DataType::BrainFloat16, 64, 8, 8)});
    const ir::Tensor conv =
        AddConv(g, "conv", x, conv_c, DataType::Float32, depthwise ? conv_c : 1, 1);
    const ir::Tensor act =
        residual ? AddActResidual(g, "act", conv, x, act_c) : AddActRegular(g, "act", conv, act_c);
    g.Output({act});
    return g.graph;
  }

  // One conv piece per entry: `subs` sub-tiles of the 5 x 3 tile, split along x.
  void Pieces(CompileVisitorBf16& v, int32_t pieces, int32_t subs) {
    int64_t next = 1;
    for (int32_t i = 0; i < pieces; ++i) {
      StructuredOutput s;
      std::vector<TileMap> maps;
      for (int32_t k = 0; k < subs; ++k) {
        s.outs.push_back(Output{ABuf{next++}, {}});
        TileMap tm;
        tm.otile = subs == 1 ? Tile(0, 0, 4, 2) : (k == 0 ? Tile(0, 0, 2, 2) : Tile(3, 0, 4, 2));
        tm.osub_off = tm.otile.start_x;
        tm.y = tm.otile.start_y;
        tm.x = tm.otile.start_x;
        maps.push_back(tm);
      }
      s.tile_maps.push_back(maps);
      s.oh = 3;
      s.ow = 5;
      v.outputs["conv"].push_back(s);
    }
  }
};

// Tile limits above the test tiles, with the small accumulator memory's merge.
CCfg MergingConfig() {
  return CCfg::FromString(
             "max_tile_height: 64\nmax_tile_width: 64\nmax_acc_tile_height: 64\n"
             "max_acc_tile_width: 64\nuse_small_acc_mem: true")
      .value();
}

TEST(Bf16Activation, MergedSubTilesOfEachHalfInProgramOrder) {
  ActRig rig(false, false, 64, 64, 4);
  rig.ccfg = MergingConfig();
  CompileVisitorBf16 visitor = rig.Visitor();
  rig.Pieces(visitor, 1, 2);
  visitor.Compile(rig.Record("act", kOut, kOut));

  const std::vector<InstructionVariant> program = rig.Program();
  ASSERT_EQ(program.size(), 7u);
  const std::vector<size_t> kinds{program[0].index(), program[1].index(), program[2].index(),
                                  program[3].index(), program[4].index(), program[5].index(),
                                  program[6].index()};
  const size_t lw = InstructionVariant(LoadWeight{}).index();
  const size_t ar = InstructionVariant(ActRegular{}).index();
  const size_t ms = InstructionVariant(MergeSubTiles{}).index();
  EXPECT_EQ(kinds, (std::vector<size_t>{lw, ar, ar, ms, ar, ar, ms}));
  const LoadWeight& load = std::get<LoadWeight>(program[0]);
  EXPECT_EQ(load.buff_addr, 2000);
  EXPECT_EQ(load.count, 4);

  const std::vector<ActRegular> acts = OfKind<ActRegular>(rig.code);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& impl = std::get<ActRegular::ActRegularBf16Impl>(acts[i].impl);
    EXPECT_EQ(impl.ch_half, i >= 2);
    EXPECT_EQ(impl.lut_off, 4);
    EXPECT_EQ(impl.lut_scale, 0x3f80);
    EXPECT_EQ(impl.lut_zp, 0x4000);
    EXPECT_FALSE(impl.ch_dconv);
    EXPECT_FALSE(impl.int32_to_fp32_en);
    EXPECT_EQ(acts[i].param_buf, load.dest);
    EXPECT_EQ(acts[i].input_buf.id, static_cast<int64_t>(i % 2 + 1));
    EXPECT_EQ(acts[i].height, 3);
    EXPECT_EQ(acts[i].width, i % 2 == 0 ? 3 : 2);
    EXPECT_EQ(acts[i].out_stride, 5);
    EXPECT_EQ(acts[i].osub_off, i % 2 == 0 ? 0 : 3);
    EXPECT_EQ(acts[i].loc.pane, i >= 2 ? 1 : 0);
    EXPECT_EQ(acts[i].loc.off_x, i % 2 == 0 ? 0 : 3);
  }
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(merges.size(), 2u);
  EXPECT_EQ(merges[1].inputs, (std::vector<BufferVariant>{acts[2].dest, acts[3].dest}));
  EXPECT_EQ(merges[1].oH, 3);
  EXPECT_EQ(merges[1].oW, 5);
  const std::vector<StructuredOutput>& out = visitor.outputs.at("act");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].outs.at(0).buf, merges[0].dest);
  EXPECT_TRUE(out[0].tile_maps.empty());
  EXPECT_EQ(out[0].oh, 0);
}

// A second tile whose first sub-tile equals one of an earlier tile (accumulator 1, columns 0 to
// 2) but whose merge differs: each merge takes sub-tiles of its own, each an activation's result.
TEST(Bf16Activation, MergesOfTwoTilesTakeSubTilesOfTheirOwn) {
  ActRig rig(false, false, 64, 64, 4);
  rig.ccfg = MergingConfig();
  CompileVisitorBf16 visitor = rig.Visitor();
  rig.Pieces(visitor, 1, 2);
  visitor.Compile(rig.Record("act", kOut, kOut));
  visitor.outputs["conv"].front().outs.back().buf = ABuf{9};
  visitor.Compile(rig.Record("act", kOut, kOut));

  const std::vector<ActRegular> acts = OfKind<ActRegular>(rig.code);
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  // Per tile and half two sub-tiles and their merge.
  EXPECT_EQ(acts.size(), 8u);
  ASSERT_EQ(merges.size(), 4u);
  std::set<BufferVariant> taken;
  for (const MergeSubTiles& m : merges) {
    for (const BufferVariant& input : m.inputs) {
      EXPECT_TRUE(taken.insert(input).second) << "a sub-tile taken by two merges";
      EXPECT_TRUE(std::any_of(acts.begin(), acts.end(),
                              [&](const ActRegular& a) { return a.dest == input; }));
    }
  }
}

TEST(Bf16Activation, SeveralSubTilesWithoutTheMergeAreRefusedBeforeEmission) {
  ActRig rig(false, false, 64, 64);
  CompileVisitorBf16 visitor = rig.Visitor();
  rig.Pieces(visitor, 1, 2);
  EXPECT_THROW(visitor.Compile(rig.Record("act", kOut, kOut)), std::logic_error);
  EXPECT_TRUE(rig.code.program_order.empty());
}

TEST(Bf16Activation, ANarrowerOutputDropsTheLastHalf) {
  ActRig rig(false, false, 128, 96);
  CompileVisitorBf16 visitor = rig.Visitor();
  rig.Pieces(visitor, 2, 1);
  visitor.Compile(rig.Record("act", kOut, kOut));
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].buff_addr, 2000 + 8 * 64);
  EXPECT_EQ(loads[1].count, 8);
  EXPECT_EQ(OfKind<ActRegular>(rig.code).size(), 3u);
  EXPECT_EQ(visitor.outputs.at("act").size(), 3u);
  EXPECT_EQ(visitor.outputs.at("act")[0].outs.at(0).buf, OfKind<ActRegular>(rig.code)[0].dest);
}

TEST(Bf16Activation, DepthwisePiecesAreHalvesOfOneParameterGroup) {
  ActRig rig(true, true, 64, 64);
  CompileVisitorBf16 visitor = rig.Visitor();
  rig.Pieces(visitor, 2, 1);
  visitor.outputs["x"].push_back(
      StructuredOutput{{Output{DBuf{50}, rig.Record("x", kOut, Tile(0, 0, 6, 3))}}, {}, 0, 0});
  visitor.outputs["x"].push_back(
      StructuredOutput{{Output{DBuf{51}, rig.Record("x", kOut, Tile(0, 0, 6, 3))}}, {}, 0, 0});
  Dependencies d = rig.Record("act", kOut, kOut);
  d.input_offsets["x"] = 9;
  visitor.Compile(d);
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].buff_addr, 2000);
  const std::vector<ActResidual> acts = OfKind<ActResidual>(rig.code);
  ASSERT_EQ(acts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& impl = std::get<ActResidual::ActResidualBf16Impl>(acts[i].impl);
    EXPECT_EQ(impl.ch_half, i == 1);
    EXPECT_TRUE(impl.ch_dconv);
    EXPECT_EQ(impl.aux1, 9);  // res_offset
    EXPECT_TRUE(impl.aux2);   // add_before_act
    EXPECT_EQ(impl.i1w, 7);
    EXPECT_EQ(impl.i0s, 3);
    EXPECT_EQ(impl.i1s, 3);
    EXPECT_EQ(impl.res_in_sub_off, 0);
    EXPECT_EQ(acts[i].i1_buf.id, static_cast<int64_t>(50 + i));
    EXPECT_EQ(acts[i].i0h, 3);
    EXPECT_EQ(acts[i].i0w, 5);
  }
  EXPECT_EQ(visitor.outputs.at("act").size(), 2u);
}

TEST(Bf16Activation, AResidualWithoutItsOffsetIsMapAt) {
  ActRig rig(true, false, 64, 64);
  CompileVisitorBf16 visitor = rig.Visitor();
  rig.Pieces(visitor, 1, 1);
  visitor.outputs["x"].push_back(StructuredOutput{{Output{DBuf{50}, {}}}, {}, 0, 0});
  visitor.outputs["x"].push_back(StructuredOutput{{Output{DBuf{51}, {}}}, {}, 0, 0});
  ExpectThrowWhat<std::out_of_range>([&] { visitor.Compile(rig.Record("act", kOut, kOut)); },
                                     "map::at");
}

}  // namespace
}  // namespace nyra::compile
