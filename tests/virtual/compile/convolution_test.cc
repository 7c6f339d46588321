// The convolution handler: weight blocks per output-channel group and input pane, the
// accumulator chain across panes, the records it leaves for the activation, and its errors.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "compile_rig.h"
#include "support/check_failure.h"
#include "virtual/instructions.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {
namespace {

using buffer::ABuf;
using buffer::DBuf;
using instructions::Convolution;
using instructions::DWConvolution;
using instructions::InstructionVariant;
using instructions::LoadWeight;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::Config;
using test::IntegerArch;
using test::OfKind;
using test::VisitorRig;

constexpr int32_t kLanes = 16;

template <typename Node = ir::QuantizedConv2d>
Node Attrs(int32_t out_channels, int32_t groups = 1, ir::Dilations dilations = {1, 1}) {
  Node n;
  n.dilations = dilations;
  n.strides = {1, 1};
  n.groups = groups;
  n.output_channels = out_channels;
  return n;
}

// A configuration with the given options; a parsed text must name the tile limits.
CCfg Options(const std::string& yaml) {
  return yaml.empty() ? CCfg() : Config("max_tile_height: 64\nmax_tile_width: 64\n" + yaml);
}

// "in" {1, in_channels, 12, 12} -> "conv" -> graph output.
template <typename Node = ir::QuantizedConv2d>
ir::InternalGraph OneConv(int32_t in_channels, Node attrs, int32_t kernel, int32_t weight_in = 0) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, in_channels, 12, 12);
  b.Output({b.ConvFrom("conv", in, attrs, kernel, kernel, weight_in)});
  return b.graph();
}

// A visitor rig whose convolution has a blob at `offset`, and a record of one 8 x 8 tile.
struct ConvRig : VisitorRig {
  explicit ConvRig(const ir::InternalGraph& g, Arch a = IntegerArch(), uint64_t offset = 0)
      : VisitorRig(g, std::move(a)) {
    sub.params["conv"] = parameter::ConvParameter{.offset = offset, .data = {}, .input_zp = -5};
  }

  CompileVisitor Visitor(int32_t batch = 0) {
    CompileVisitor v = VisitorRig::Visitor(batch);
    v.output_shapes["in"] = sub.relations.ops.at("in").Visit(GetTensor{}).shape;
    return v;
  }

  Dependencies Tile8() const { return Record("conv", Tile(0, 0, 7, 7), Tile(0, 0, 7, 7)); }
};

// Records pane i of "in" with one data piece per listed buffer id.
void Produce(CompileVisitor& v, std::initializer_list<std::vector<int64_t>> panes) {
  std::vector<StructuredOutput>& recorded = v.outputs["in"];
  for (const auto& pieces : panes) {
    StructuredOutput pane;
    for (int64_t id : pieces) pane.outs.push_back(Output{DBuf{id}, {}});
    recorded.push_back(pane);
  }
}

// The convolution whose accumulator is `acc`.
const Convolution& WriterOf(const std::vector<Convolution>& convs, ABuf acc) {
  for (const Convolution& c : convs) {
    if (c.dest == acc) return c;
  }
  throw std::logic_error("no writer");
}

TEST(ConvolutionHandler, FiveBySevenTileInTwoByFourSubTiles) {
  ConvRig rig(OneConv(kLanes, Attrs(2 * kLanes), 1));
  rig.ccfg = Options("max_acc_tile_height: 2\nmax_acc_tile_width: 4");
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7}});
  v.Compile(rig.Record("conv", Tile(0, 0, 6, 4), Tile(0, 0, 6, 4)));

  const std::vector<StructuredOutput>& groups = v.outputs.at("conv");
  ASSERT_EQ(groups.size(), 2u);
  const std::vector<Convolution> convs = OfKind<Convolution>(rig.code);
  ASSERT_EQ(convs.size(), 12u);
  for (size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(groups[g].oh, 5);
    EXPECT_EQ(groups[g].ow, 7);
    ASSERT_EQ(groups[g].outs.size(), 6u);
    ASSERT_EQ(groups[g].tile_maps.size(), 1u);
    EXPECT_EQ(groups[g].tile_maps[0].size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(groups[g].outs[k].buf, buffer::BufferVariant(convs[g * 6 + k].dest));
      EXPECT_TRUE(groups[g].outs[k].dep.op.is<ir::QuantizedConv2d>());
      EXPECT_EQ(convs[g * 6 + k].zero_point, -5);
    }
  }
  // Per group the block's load, then its six convolutions.
  const std::vector<InstructionVariant> program = rig.Program();
  ASSERT_EQ(program.size(), 14u);
  EXPECT_TRUE(std::holds_alternative<LoadWeight>(program[0]));
  EXPECT_TRUE(std::holds_alternative<LoadWeight>(program[7]));
}

struct PlainCase {
  const char* name;
  int32_t w_width;
};

class ConvolutionPlainBlocks : public ::testing::TestWithParam<PlainCase> {};

// Two output-channel groups over two input panes of a 3 x 3 convolution: block g * 2 + i for
// group g and pane i, at byte (block elements + offset) * w_width / 8.
TEST_P(ConvolutionPlainBlocks, ChainPanesThroughTheAccumulators) {
  Arch arch = IntegerArch();
  arch.w_width = GetParam().w_width;
  ConvRig rig(OneConv(2 * kLanes, Attrs(2 * kLanes), 3), arch, 1000);
  CompileVisitor v = rig.Visitor(1);
  Produce(v, {{7}, {8}});
  v.Compile(rig.Tile8());

  constexpr int64_t kBlock = 9 * kLanes * kLanes;
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 4u);
  for (int64_t b = 0; b < 4; ++b) {
    EXPECT_EQ(loads[b].buff_addr, (kBlock * b + 1000) * GetParam().w_width / 8);
    EXPECT_EQ(loads[b].count, 9 * kLanes);
    EXPECT_EQ(loads[b].aux, 0);
    EXPECT_EQ(loads[b].batch_index, 1);
  }
  const std::vector<Convolution> convs = OfKind<Convolution>(rig.code);
  ASSERT_EQ(convs.size(), 4u);
  const std::vector<StructuredOutput>& groups = v.outputs.at("conv");
  ASSERT_EQ(groups.size(), 2u);
  for (size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    ASSERT_EQ(groups[g].outs.size(), 1u);
    EXPECT_EQ(groups[g].tile_maps.size(), 2u);
    const Convolution& last = WriterOf(convs, std::get<ABuf>(groups[g].outs[0].buf));
    EXPECT_TRUE(last.accumulate);
    EXPECT_EQ(last.dbuf, DBuf{8});
    EXPECT_EQ(last.wbuf, loads[g * 2 + 1].dest);
    const Convolution& first = WriterOf(convs, last.acc);
    EXPECT_FALSE(first.accumulate);
    EXPECT_EQ(first.dbuf, DBuf{7});
    EXPECT_EQ(first.wbuf, loads[g * 2].dest);
    EXPECT_EQ(first.acc, buffer::ZERO_BUFFER);
    EXPECT_FALSE(first.is_small);
    EXPECT_FALSE(first.is_transposed);
    EXPECT_FALSE(first.bf16_on);
  }
}

INSTANTIATE_TEST_SUITE_P(WeightWidths, ConvolutionPlainBlocks,
                         ::testing::Values(PlainCase{"W8", 8}, PlainCase{"W16", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

struct GroupedCase {
  const char* name;
  int32_t in_channels;
  int32_t out_channels;
  int32_t groups;
  int32_t panes;
  int32_t weight_in;             // the padded weight's input channels
  std::vector<int32_t> blocks;   // of every load, in order
  std::vector<int64_t> data;     // the pane buffer of every convolution, in order
  std::vector<bool> accumulate;  // of every convolution
  bool straddling = false;       // a weight byte of output block 0 in pane 2 (Layout D)
};

class ConvolutionGrouped : public ::testing::TestWithParam<GroupedCase> {};

TEST_P(ConvolutionGrouped, SelectsPanesAndBlocks) {
  const GroupedCase& c = GetParam();
  ConvRig rig(OneConv(c.in_channels, Attrs(c.out_channels, c.groups), 1, c.weight_in),
              IntegerArch(), 100);
  constexpr int32_t kBlock = kLanes * kLanes;
  if (c.straddling) {
    auto& blob = std::get<parameter::ConvParameter>(rig.sub.params.at("conv")).data;
    blob.assign(static_cast<size_t>(kBlock * c.panes * c.out_channels / kLanes), 0);
    blob[2 * kBlock] = 1;
  }
  CompileVisitor v = rig.Visitor();
  for (int32_t i = 0; i < c.panes; ++i) Produce(v, {{10 + i}});
  v.Compile(rig.Tile8());

  std::vector<int32_t> blocks;
  for (const LoadWeight& l : OfKind<LoadWeight>(rig.code)) {
    EXPECT_EQ(l.count, kLanes);
    blocks.push_back((l.buff_addr - 100) / kBlock);
  }
  EXPECT_EQ(blocks, c.blocks);
  std::vector<int64_t> data;
  std::vector<bool> accumulate;
  for (const Convolution& conv : OfKind<Convolution>(rig.code)) {
    data.push_back(conv.dbuf.id);
    accumulate.push_back(conv.accumulate);
  }
  EXPECT_EQ(data, c.data);
  EXPECT_EQ(accumulate, c.accumulate);
  EXPECT_EQ(v.outputs.at("conv").size(), static_cast<size_t>(c.out_channels / kLanes));
}

INSTANTIATE_TEST_SUITE_P(
    Selections, ConvolutionGrouped,
    ::testing::Values(GroupedCase{"FourGroupsTwoPanes",
                                  32,
                                  64,
                                  2,
                                  2,
                                  kLanes,
                                  {0, 1, 2, 3},
                                  {10, 10, 11, 11},
                                  {false, false, false, false}},
                      // A dense weight: each group reads every pane.
                      GroupedCase{"FourGroupsTwoPanesDense",
                                  32,
                                  64,
                                  2,
                                  2,
                                  32,
                                  {0, 1, 2, 3, 4, 5, 6, 7},
                                  {10, 11, 10, 11, 10, 11, 10, 11},
                                  {false, true, false, true, false, true, false, true}},
                      GroupedCase{"TwoGroupsFourPanes",
                                  64,
                                  32,
                                  4,
                                  4,
                                  64,
                                  {0, 1, 6, 7},
                                  {10, 11, 12, 13},
                                  {false, true, false, true}},
                      // A group straddles the shares: every pane.
                      GroupedCase{"TwoGroupsFourPanesStraddling",
                                  64,
                                  32,
                                  4,
                                  4,
                                  64,
                                  {0, 1, 2, 3, 4, 5, 6, 7},
                                  {10, 11, 12, 13, 10, 11, 12, 13},
                                  {false, true, true, true, false, true, true, true},
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

struct DilationCase {
  const char* name;
  ir::Dilations dilations;
  int32_t kp;
};

class ConvolutionDepthwiseDilation : public ::testing::TestWithParam<DilationCase> {};

TEST_P(ConvolutionDepthwiseDilation, KernelPositionsPerBlock) {
  const DilationCase& c = GetParam();
  ConvRig rig(OneConv(2 * kLanes, Attrs(2 * kLanes, 2 * kLanes, c.dilations), 3));
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7}, {8}});
  v.Compile(rig.Tile8());

  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  for (int32_t g = 0; g < 2; ++g) {
    EXPECT_EQ(loads[g].count, c.kp);
    EXPECT_EQ(loads[g].buff_addr, c.kp * kLanes * g);
  }
  const std::vector<DWConvolution> convs = OfKind<DWConvolution>(rig.code);
  ASSERT_EQ(convs.size(), 2u);
  EXPECT_EQ(convs[1].dbuf, DBuf{8});
  EXPECT_FALSE(convs[1].accumulate);
  EXPECT_TRUE(convs[1].is_fast);
  EXPECT_TRUE(OfKind<Convolution>(rig.code).empty());
}

// A dilation of 2 in both directions reads the 3 x 3 kernel as three rows of the plan's four
// packed columns (ranges of three and one of the spread row).
INSTANTIATE_TEST_SUITE_P(Dilations, ConvolutionDepthwiseDilation,
                         ::testing::Values(DilationCase{"None", {1, 1}, 9},
                                           DilationCase{"HeightOnly", {2, 1}, 9},
                                           DilationCase{"WidthOnly", {1, 2}, 9},
                                           DilationCase{"Both", {2, 2}, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConvolutionHandler, DepthwiseRecordsOneResultPerPiece) {
  ConvRig rig(OneConv(kLanes, Attrs(kLanes, kLanes), 3));
  rig.ccfg = Options("use_fast_dwconv: false");
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7, 8}});
  v.Compile(rig.Tile8());
  const std::vector<StructuredOutput>& groups = v.outputs.at("conv");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].tile_maps.size(), 1u);
  EXPECT_EQ(groups[1].tile_maps.size(), 2u);
  EXPECT_EQ(OfKind<LoadWeight>(rig.code).size(), 1u);  // both pieces read one block
  const std::vector<DWConvolution> convs = OfKind<DWConvolution>(rig.code);
  ASSERT_EQ(convs.size(), 2u);
  EXPECT_FALSE(convs[0].is_fast);
  EXPECT_FALSE(convs[1].accumulate);
  EXPECT_EQ(convs[1].acc, convs[0].dest);
}

TEST(ConvolutionHandler, SmallChannelBlocksCountTheSubKernels) {
  // Three input channels of a 16-lane IP whose data rows merge 8: the weight is padded to
  // the lanes, and the 3 x 3 kernel is covered by sub-kernels of at most 16 / 8 taps.
  ConvRig rig(OneConv(3, Attrs(2 * kLanes), 3, kLanes));
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7}});
  v.Compile(rig.Tile8());
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].count, 5 * kLanes);
  EXPECT_EQ(loads[1].buff_addr, 5 * kLanes * kLanes);
  for (const LoadWeight& l : loads) EXPECT_EQ(l.aux, 0);
  // Fewer input channels than lanes: the copy map gains one entry per block address.
  EXPECT_EQ(rig.weight_copy_next, (std::map<int32_t, int32_t>{{0, 0}, {5 * kLanes * kLanes, 0}}));
  for (const Convolution& c : OfKind<Convolution>(rig.code)) EXPECT_TRUE(c.is_small);
}

TEST(ConvolutionHandler, FewerOutputChannelsThanLanesEmitNothing) {
  ConvRig rig(OneConv(kLanes, Attrs(kLanes / 2), 3));
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7}});
  v.Compile(rig.Tile8());
  EXPECT_TRUE(rig.code.program_order.empty());
  EXPECT_EQ(v.outputs.count("conv"), 0u);
}

TEST(ConvolutionHandler, NoPanesRecordUnsetAccumulators) {
  ConvRig rig(OneConv(kLanes, Attrs(2 * kLanes), 3));
  rig.ccfg = Options("max_acc_tile_height: 4");
  CompileVisitor v = rig.Visitor();
  v.outputs["in"];  // recorded, but without panes
  v.Compile(rig.Tile8());
  EXPECT_TRUE(rig.code.program_order.empty());
  const std::vector<StructuredOutput>& groups = v.outputs.at("conv");
  ASSERT_EQ(groups.size(), 2u);
  for (const StructuredOutput& g : groups) {
    ASSERT_EQ(g.outs.size(), 2u);
    for (const Output& o : g.outs) EXPECT_EQ(o.buf, buffer::BufferVariant(buffer::ZERO_BUFFER));
  }
}

TEST(ConvolutionHandler, RepeatedBlockIsLoadedOnceAndStillSpendsIds) {
  ConvRig rig(OneConv(kLanes, Attrs(kLanes), 3));
  CompileVisitor first = rig.Visitor();
  CompileVisitor second = rig.Visitor(1);
  Produce(first, {{7}});
  Produce(second, {{8}});
  first.Compile(rig.Tile8());
  const int64_t weights = rig.code.id_gen->weight_counter;
  const int64_t instrs = rig.code.id_gen->instr_counter;
  second.Compile(rig.Tile8());
  EXPECT_EQ(OfKind<LoadWeight>(rig.code).size(), 1u);
  EXPECT_EQ(OfKind<Convolution>(rig.code).size(), 2u);
  EXPECT_EQ(rig.code.id_gen->weight_counter, weights + 1);
  EXPECT_EQ(rig.code.id_gen->instr_counter, instrs + 2);
  EXPECT_EQ(OfKind<Convolution>(rig.code)[1].wbuf, OfKind<LoadWeight>(rig.code)[0].dest);
}

// The two node kinds share every step of the handler. Their windows differ in general; with a
// 1 x 1 kernel, stride 1, no padding and one sub-tile per tile both rules read the whole
// input tile.
TEST(ConvolutionHandler, TransposedConvolutionDiffersOnlyInTheFlag) {
  ConvRig plain(OneConv(kLanes, Attrs(2 * kLanes), 1));
  ConvRig transposed(
      OneConv<ir::QuantizedTransConv2d>(kLanes, Attrs<ir::QuantizedTransConv2d>(2 * kLanes), 1));
  for (ConvRig* rig : {&plain, &transposed}) {
    CompileVisitor v = rig->Visitor();
    Produce(v, {{7}});
    v.Compile(rig->Tile8());
  }
  const std::vector<InstructionVariant> a = plain.Program();
  const std::vector<InstructionVariant> b = transposed.Program();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(a[i].index(), b[i].index());
    if (const auto* load = std::get_if<LoadWeight>(&a[i])) {
      EXPECT_EQ(*load, std::get<LoadWeight>(b[i]));
      continue;
    }
    Convolution c = std::get<Convolution>(b[i]);
    EXPECT_TRUE(c.is_transposed);
    c.is_transposed = false;
    EXPECT_EQ(std::get<Convolution>(a[i]), c);
    EXPECT_EQ(std::get<Convolution>(a[i]).dest, c.dest);
  }
}

TEST(ConvolutionHandler, FirstGenerationVisitorUsesTheSameHandler) {
  ConvRig rig(OneConv(kLanes, Attrs(kLanes), 3));
  CompileVisitorOrvik1 v(rig.arch, rig.ccfg, rig.sub.relations, rig.sub.params, rig.emitter,
                         rig.sub.input_offsets, rig.sub.output_offsets, 1, rig.weight_copy_next, 0,
                         rig.sub.relations);
  v.output_shapes["in"] = ir::Shape({1, kLanes, 12, 12}, ir::layout::NCHW);
  v.outputs["in"].push_back(StructuredOutput{{Output{DBuf{7}, {}}}, {}, 0, 0});
  v.Compile(rig.Tile8());
  EXPECT_EQ(OfKind<Convolution>(rig.code).size(), 1u);
}

struct ErrorCase {
  const char* name;
  ir::InternalGraph graph;
  const char* config;
  bool record_input;
  bool record_shape;
  const char* message;
};

class ConvolutionErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConvolutionErrors, ThrowBeforeEmitting) {
  const ErrorCase& c = GetParam();
  ConvRig rig(c.graph);
  rig.ccfg = Options(c.config);
  CompileVisitor v = rig.Visitor();
  if (!c.record_shape) v.output_shapes.clear();
  if (c.record_input) Produce(v, {{7}});
  try {
    v.Compile(rig.Tile8());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  EXPECT_TRUE(rig.code.program_order.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvolutionErrors,
    ::testing::Values(
        ErrorCase{"AccHeight", OneConv(kLanes, Attrs(kLanes), 3), "max_acc_tile_height: 0", true,
                  true, "max_acc_tile_height"},
        ErrorCase{"AccWidth", OneConv(kLanes, Attrs(kLanes), 3), "max_acc_tile_width: -2", true,
                  true, "max_acc_tile_width"},
        ErrorCase{"PlainNoPanes", OneConv(kLanes, Attrs(kLanes), 3), "", false, true,
                  "Expected to find previous outputs"},
        ErrorCase{"DepthwiseNoPanes", OneConv(kLanes, Attrs(kLanes, kLanes), 3), "", false, true,
                  "Expected to find previous outputs"},
        ErrorCase{"DepthwisePaneCount", OneConv(2 * kLanes, Attrs(2 * kLanes, 2 * kLanes), 3), "",
                  true, true, "Expected previous outputs size to be equal to output channels high"},
        ErrorCase{"InputChannels", OneConv(kLanes, Attrs(kLanes), 3, 12), "", true, true,
                  "Expected input channels to be a multiple of Arch.channels"},
        ErrorCase{"NoShape", OneConv(kLanes, Attrs(kLanes), 3), "", true, false, "'in'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConvolutionHandler, ErrorKinds) {
  ConvRig rig(OneConv(kLanes, Attrs(kLanes), 3));
  rig.ccfg = Options("max_acc_tile_height: 0");
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7}});
  EXPECT_THROW(v.Compile(rig.Tile8()), std::invalid_argument);
  rig.ccfg = CCfg();
  v.output_shapes.clear();
  EXPECT_THROW(v.Compile(rig.Tile8()), std::out_of_range);
}

TEST(ConvolutionHandler, GroupedWithoutPanesNamesTheNode) {
  ConvRig rig(OneConv(2 * kLanes, Attrs(4 * kLanes, 2), 1, 2 * kLanes));
  CompileVisitor v = rig.Visitor();
  v.outputs["in"];
  try {
    v.Compile(rig.Tile8());
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("'conv'"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(rig.code.program_order.empty());
}

TEST(ConvolutionHandlerDeathTest, GroupsBelowOneAreFatal) {
  for (int32_t groups : {0, -1}) {
    ConvRig rig(OneConv(kLanes, Attrs(kLanes, 1), 3));
    auto node = *rig.sub.relations.ops.at("conv").get<ir::QuantizedConv2d>();
    node.groups = groups;
    CompileVisitor v = rig.Visitor();
    Produce(v, {{7}});
    EXPECT_CHECK_FAILURE(
        v.CompileConv(node),
        "Check failed: false Unknown convolution type: QuantizedConv2d\\(input=in, ");
  }
  ConvRig rig(
      OneConv<ir::QuantizedTransConv2d>(kLanes, Attrs<ir::QuantizedTransConv2d>(kLanes), 1));
  auto node = *rig.sub.relations.ops.at("conv").get<ir::QuantizedTransConv2d>();
  node.groups = 0;
  CompileVisitor v = rig.Visitor();
  EXPECT_CHECK_FAILURE(v.CompileConv(node),
                       "Unknown convolution type: QuantizedTransConv2d\\(input=in, ");
}

TEST(ConvolutionHandlerDeathTest, InconsistentGroupedConvolutionsAreFatal) {
  {
    ConvRig rig(OneConv(2 * kLanes, Attrs(4 * kLanes, 2, {1, 2}), 1, 2 * kLanes));
    CompileVisitor v = rig.Visitor();
    Produce(v, {{7}, {8}});
    EXPECT_CHECK_FAILURE(v.Compile(rig.Tile8()),
                         "Check failed: n.dilations.h == 1 && n.dilations.w == 1 "
                         "Expected group convolution without dilations");
  }
  {
    ConvRig rig(OneConv(2 * kLanes, Attrs(4 * kLanes, 2), 1, 2 * kLanes));
    CompileVisitor v = rig.Visitor();
    EXPECT_CHECK_FAILURE(
        v.Compile(rig.Tile8()),
        "Check failed: outputs.count\\(n.input.id\\) > 0 Expected to find previous outputs");
  }
  {
    // Four output groups over three panes, of a stacked weight of one block per group (a
    // weight of all three blocks is dense and reads every pane).
    ConvRig rig(OneConv(3 * kLanes, Attrs(4 * kLanes, 2), 1, kLanes));
    CompileVisitor v = rig.Visitor();
    Produce(v, {{7}, {8}, {9}});
    EXPECT_CHECK_FAILURE(v.Compile(rig.Tile8()),
                         "och_high % num_inputs == 0 \\(1 vs. 0\\) och_high is "
                         "not a multiple of the number of inputs");
  }
}

// Two output groups over three panes share no whole panes: each reads all three (once a
// "Number of inputs panes are not a multiple of och_high" check stopped the compile).
TEST(ConvolutionHandler, OutputGroupsThatShareNoWholePanesReadEveryPane) {
  ConvRig rig(OneConv(3 * kLanes, Attrs(2 * kLanes, 3), 1, 3 * kLanes));
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7}, {8}, {9}});
  v.Compile(rig.Tile8());
  std::vector<int64_t> data;
  for (const Convolution& conv : OfKind<Convolution>(rig.code)) data.push_back(conv.dbuf.id);
  EXPECT_EQ(data, (std::vector<int64_t>{7, 8, 9, 7, 8, 9}));
}

// A kernel whose block of one output-channel group and input pane passes a weight bank is
// loaded a window at a time: whole kernel rows while one row fits a bank, else one row's
// columns. Every window's convolution accumulates onto the sub-tile's accumulator, and between
// them they read each input position the whole kernel reads exactly once, with the weight of
// that kernel position; a sub-tile a window reaches no input of (its rows all in the padding)
// gets no convolution from it. Before, one load of the whole block failed to allocate.
struct WindowCase {
  const char* name;
  int32_t kernel, pad, stride, dilation, panes, groups;
  int64_t bank;                             // weight words
  std::vector<std::vector<int32_t>> loads;  // {first position, positions} per load of a block
};

class ConvolutionBankWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ConvolutionBankWindows, CoverTheKernelOnceAcrossLoads) {
  const WindowCase& c = GetParam();
  const int32_t in_channels = c.panes * kLanes;
  auto attrs = Attrs(kLanes * (c.groups > 1 ? c.groups : 1), c.groups, {c.dilation, c.dilation});
  attrs.strides = {c.stride, c.stride};
  attrs.padding = {c.pad, c.pad, c.pad, c.pad};
  Arch arch = IntegerArch();
  arch.weight_mem_bank_size = static_cast<int32_t>(c.bank);
  constexpr uint64_t kOffset = 1000;
  ConvRig rig(OneConv(in_channels, attrs, c.kernel, c.groups > 1 ? kLanes : 0), arch, kOffset);
  rig.ccfg = Options("max_acc_tile_height: 3\nmax_acc_tile_width: 8");
  CompileVisitor v = rig.Visitor();
  std::initializer_list<std::vector<int64_t>> one{{7}}, two{{7}, {8}};
  Produce(v, c.panes == 1 ? one : two);
  // An 8 x 8 input tile with the border on every side; 8 / stride output rows and columns.
  Dependencies d = rig.Record("conv", Tile(0, 0, 7, 7), Tile(0, 0, 7 / c.stride, 7 / c.stride));
  d.top = d.left = d.right = d.bottom = c.pad;
  v.Compile(d);

  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  const std::vector<Convolution> convs = OfKind<Convolution>(rig.code);
  constexpr int64_t kPosition = kLanes * kLanes;
  const int64_t block = int64_t{c.kernel} * c.kernel * kPosition;
  const int32_t blocks = c.groups > 1 ? c.groups : c.panes;
  ASSERT_EQ(loads.size(), c.loads.size() * blocks);
  std::map<int64_t, std::pair<int64_t, int64_t>> load_of;  // weight buffer -> block, position
  for (size_t l = 0; l < loads.size(); ++l) {
    SCOPED_TRACE(l);
    const std::vector<int32_t>& expected = c.loads[l % c.loads.size()];
    const int64_t b = static_cast<int64_t>(l / c.loads.size());
    EXPECT_EQ(loads[l].buff_addr, block * b + expected[0] * kPosition + int64_t{kOffset});
    EXPECT_EQ(loads[l].count, expected[1] * kLanes);
    EXPECT_LE(loads[l].count, c.bank);
    load_of[loads[l].dest.id] = {b, expected[0]};
  }
  // (output row, output column, kernel row, kernel column) -> times read, per output group.
  const int32_t outputs = 7 / c.stride + 1;
  const int32_t out_groups = c.groups > 1 ? c.groups : 1;
  std::vector<std::map<std::vector<int32_t>, int32_t>> reads(static_cast<size_t>(out_groups));
  for (int32_t g = 0; g < out_groups; ++g) {
    const StructuredOutput& group = v.outputs.at("conv")[static_cast<size_t>(g)];
    for (size_t k = 0; k < group.outs.size(); ++k) {
      const int32_t origin = static_cast<int32_t>(k) * 3;
      // The chain from the last convolution back to the first.
      std::vector<Convolution> chain;
      for (ABuf acc = std::get<ABuf>(group.outs[k].buf); acc != buffer::ZERO_BUFFER;) {
        chain.insert(chain.begin(), WriterOf(convs, acc));
        acc = chain.front().acc;
      }
      ASSERT_FALSE(chain.empty());
      for (size_t i = 0; i < chain.size(); ++i) {
        const Convolution& conv = chain[i];
        EXPECT_EQ(conv.accumulate, i > 0);
        EXPECT_GE(conv.tih, 1);
        EXPECT_GE(conv.tiw, 1);
        const auto [b, first] = load_of.at(conv.wbuf.id);
        const int32_t row0 = static_cast<int32_t>(first) / c.kernel;
        const int32_t col0 = static_cast<int32_t>(first) % c.kernel;
        const int32_t sy = conv.isub_off / conv.inStride, sx = conv.isub_off % conv.inStride;
        for (int32_t oy = 0; oy < conv.toh; ++oy) {
          for (int32_t ox = 0; ox < conv.tow; ++ox) {
            for (int32_t ky = 0; ky < conv.kh; ++ky) {
              for (int32_t kx = 0; kx < conv.kw; ++kx) {
                const int32_t y = oy * conv.ys + ky * conv.dil_h - conv.tpad;
                const int32_t x = ox * conv.xs + kx * conv.dil_w - conv.lpad;
                if (y < 0 || y >= conv.tih || x < 0 || x >= conv.tiw) continue;
                const int32_t ry = row0 + ky, rx = col0 + kx;
                // The input position the whole kernel's position (ry, rx) reads.
                EXPECT_EQ(sy + y, (origin + oy) * c.stride + ry * c.dilation - c.pad);
                EXPECT_EQ(sx + x, ox * c.stride + rx * c.dilation - c.pad);
                ++reads[static_cast<size_t>(g)][{origin + oy, ox, ry, rx}];
              }
            }
          }
        }
      }
    }
    // Every position the whole kernel reads inside the tile, once per pane.
    for (int32_t oy = 0; oy < outputs; ++oy) {
      for (int32_t ox = 0; ox < outputs; ++ox) {
        for (int32_t ry = 0; ry < c.kernel; ++ry) {
          for (int32_t rx = 0; rx < c.kernel; ++rx) {
            const int32_t y = oy * c.stride + ry * c.dilation - c.pad;
            const int32_t x = ox * c.stride + rx * c.dilation - c.pad;
            const bool inside = y >= 0 && y < 8 && x >= 0 && x < 8;
            const auto found = reads[static_cast<size_t>(g)].find({oy, ox, ry, rx});
            const int32_t times = found == reads[static_cast<size_t>(g)].end() ? 0 : found->second;
            EXPECT_EQ(times, inside ? (c.groups > 1 ? 1 : c.panes) : 0)
                << oy << " " << ox << " " << ry << " " << rx;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvolutionBankWindows,
    ::testing::Values(
        // 5 x 5 of 16 lanes, 80 words a row: three rows a load, the rows shared evenly.
        WindowCase{"RowsOfFiveByFive", 5, 2, 1, 1, 1, 1, 240, {{0, 10}, {10, 15}}},
        WindowCase{"RowsOverTwoPanes", 5, 2, 1, 1, 2, 1, 240, {{0, 10}, {10, 15}}},
        WindowCase{"RowsStrided", 5, 2, 2, 1, 1, 1, 240, {{0, 10}, {10, 15}}},
        WindowCase{"RowsDilated", 3, 2, 1, 2, 1, 1, 48, {{0, 3}, {3, 3}, {6, 3}}},
        WindowCase{"RowsGrouped", 3, 1, 1, 1, 1, 2, 96, {{0, 3}, {3, 6}}},
        // A row of 5 x 16 words past a bank of 32: one row's columns, two and three.
        WindowCase{"ColumnsOfOneRow",
                   5,
                   2,
                   1,
                   1,
                   1,
                   1,
                   48,
                   {{0, 2},
                    {2, 3},
                    {5, 2},
                    {7, 3},
                    {10, 2},
                    {12, 3},
                    {15, 2},
                    {17, 3},
                    {20, 2},
                    {22, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A block past a bank that the emission does not split is refused, naming the node and the
// bank: a transposed kernel, a small-channel plan, a depthwise kernel of more positions than a
// bank holds words.
TEST(ConvolutionHandler, BlocksPastABankThatDoNotSplitAreRefused) {
  Arch arch = IntegerArch();
  arch.weight_mem_bank_size = 32;
  {
    ConvRig rig(
        OneConv<ir::QuantizedTransConv2d>(kLanes, Attrs<ir::QuantizedTransConv2d>(kLanes), 3),
        arch);
    CompileVisitor v = rig.Visitor();
    Produce(v, {{7}});
    try {
      v.Compile(rig.Tile8());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'conv'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("weight bank of 32 words"), std::string::npos)
          << e.what();
    }
  }
  {
    ConvRig rig(OneConv(2 * kLanes, Attrs(2 * kLanes, 2 * kLanes), 7, 1), arch);
    CompileVisitor v = rig.Visitor();
    Produce(v, {{7}, {8}});
    try {
      v.Compile(rig.Tile8());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("depthwise convolution holds 49"), std::string::npos)
          << e.what();
    }
  }
}

TEST(ConvolutionHandlerDeathTest, MissingParameterIsFatal) {
  ConvRig rig(OneConv(kLanes, Attrs(kLanes), 3));
  rig.sub.params.clear();
  CompileVisitor v = rig.Visitor();
  Produce(v, {{7}});
  EXPECT_CHECK_FAILURE(v.Compile(rig.Tile8()),
                       "Parameter container doesn't have data for node 'conv'");
}

}  // namespace
}  // namespace nyra::compile
