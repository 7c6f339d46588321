// The topological cutter: the working order, where the walk closes regions, the region
// boundaries and the subgraphs built from them.
#include "virtual/graph/cut_graph_topological.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cutter_test_util.h"

namespace nyra::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

using nyra::test::FusedInt8GraphBuilder;
using test::ArchWithTile;
using test::ComputedIds;
using test::Config;
using test::Ids;
using test::OutputIds;
using test::VarIds;

std::vector<ir::InternalGraph> Cut(const ir::InternalGraph& graph, int32_t limit = 8,
                                   const std::string& config = "") {
  return PassCutGraphTopological(graph, ArchWithTile(limit, limit), Config(config));
}

TEST(PassCutGraphTopological, VarFedToTheOutputIsReturnedWhole) {
  FusedInt8GraphBuilder b;
  b.Output({b.Input("x", 4, 8, 8)});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(Ids(subgraphs[0]), ElementsAre("x", "GraphOutputs"));
}

TEST(PassCutGraphTopological, InputOnlyFedToTheOutputGetsItsOwnSubgraph) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor y = b.Input("y", 4, 8, 8);
  // x is also read by p, so it gets no subgraph of its own.
  b.Output({b.MaxPool("p", x, 3, 1, 1), y, x});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("p"));
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("p"));
  EXPECT_THAT(Ids(subgraphs[1]), ElementsAre("y", "GraphOutputs"));
  EXPECT_THAT(OutputIds(subgraphs[1]), ElementsAre("y"));
}

// The subgraph keeps the working order, each constant right before its first reader.
TEST(PassCutGraphTopological, FittingChainIsOneRegionClosedAtItsLastNode) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor a = b.Act("a", b.Conv("c", x, 4, 3));
  b.Output({b.MaxPool("p", a, 3, 1, 1)});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(Ids(subgraphs[0]),
              ElementsAre("x", "c_w", "c_is", "c_iz", "c_ws", "c_wz", "c", "a_b", "a_os", "a_oz",
                          "a_is", "a_iz", "a", "p", "GraphOutputs"));
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("p"));
}

struct HeightCase {
  const char* name;
  int32_t arch_limit;
  const char* config;
  int32_t height;
  std::size_t regions;
};

class TopologicalHeight : public ::testing::TestWithParam<HeightCase> {};

TEST_P(TopologicalHeight, NodeTallerThanTheLimitClosesItsRegion) {
  const HeightCase& c = GetParam();
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, c.height, 8);
  const ir::Tensor p = b.MaxPool("p", x, 1, 1, 0);
  b.Output({b.MaxPool("q", p, 1, 1, 0)});
  const auto subgraphs = Cut(b.graph(), c.arch_limit, c.config);
  ASSERT_THAT(subgraphs, SizeIs(c.regions));
  if (c.regions == 1) {
    EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("p", "q"));
  } else {
    EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("p"));
    EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("q"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TopologicalHeight,
    ::testing::Values(HeightCase{"AtTheLimit", 8, "", 8, 1}, HeightCase{"OneRowMore", 8, "", 9, 2},
                      HeightCase{"OptionLowersTheLimit", 64,
                                 "max_tile_height: 8\nmax_tile_width: 2147483647\n", 9, 2},
                      HeightCase{"DefaultOptionKeepsTheArch", 64, "", 9, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The convolution's output is too large but it does not close the region; the activation
// behind tests the convolution's input, which is too large too, and closes it.
TEST(PassCutGraphTopological, QuantizedConvolutionNeverClosesARegion) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor wide = b.Act("a", b.Conv("c", x, 4, 1, 1, 4));  // 16 x 16
  b.Output({b.MaxPool("p", wide, 2, 2, 0)});
  auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("c", "a"));

  FusedInt8GraphBuilder s;
  const ir::Tensor big = s.Input("x", 4, 16, 16);
  const ir::Tensor small = s.Act("a", s.Conv("c", big, 4, 3, 2));  // 8 x 8
  s.Output({s.MaxPool("p", small, 3, 1, 1)});
  subgraphs = Cut(s.graph());
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("c", "a"));
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("p"));
}

// The convolution c is read by two activations, and the pool q stands between c and them in
// the graph: c moves down to its first activation, the second follows, and none of them
// closes the region before both have read c's accumulators, although a1 and a2 read a tensor
// that does not fit.
TEST(PassCutGraphTopological, ConvolutionStaysWithEveryActivationThatReadsIt) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 16, 16);
  const ir::Tensor c = b.Conv("c", x, 4, 1);
  const ir::Tensor q = b.MaxPool("q", x, 3, 1, 1);
  const ir::Tensor a1 = b.Act("a1", c);
  const ir::Tensor a2 = b.Act("a2", c);
  b.Output({q, a1, a2});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("q"));
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("c", "a1", "a2"));
}

// A residual activation reading c waits for r, which the working order puts after the node
// that would close the region: the region stays open until it has read c's accumulators,
// whether the regular activation or a node behind it comes last before r.
TEST(PassCutGraphTopological, ConvolutionWaitsForALaterResidualReader) {
  struct Case {
    const char* name;
    bool node_behind;
  };
  for (const Case& c : {Case{"ActivationLast", false}, Case{"NodeBehindLast", true}}) {
    SCOPED_TRACE(c.name);
    FusedInt8GraphBuilder b;
    const ir::Tensor x = b.Input("x", 4, 8, 8);
    const ir::Tensor conv = b.Conv("c", x, 4, 1);
    const ir::Tensor a = b.Act("a", conv);
    std::vector<ir::Tensor> outputs = {c.node_behind ? b.MaxPool("m", a, 3, 1, 1) : a};
    const ir::Tensor r = b.MaxPool("r", x, 3, 1, 1);
    outputs.push_back(b.Residual("s", conv, r));
    b.Output(outputs);
    const auto subgraphs = Cut(b.graph());
    ASSERT_THAT(subgraphs, SizeIs(1));
    if (c.node_behind) {
      EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("c", "a", "m", "r", "s"));
    } else {
      EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("c", "a", "r", "s"));
    }
  }
}

// The bf16 convolution and activation of the second-generation graph: a depthwise
// convolution whose kernel covers the whole input plane (a global mean) and the activation
// that takes it out of the accumulators.
ir::Tensor Bf16Mean(FusedInt8GraphBuilder& b, const std::string& id, const ir::Tensor& input) {
  const std::vector<int32_t>& in = input.shape.shape;
  ir::FloatVecConstant weight;
  weight.output = ir::Tensor{ir::DataType::BrainFloat16,
                             ir::Shape({in[1], 1, in[2], in[3]}, ir::layout::OIHW), id + "_w"};
  weight.values.assign(static_cast<std::size_t>(weight.output.shape.size), 0.25F);
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {1, 1};
  conv.groups = in[1];
  conv.output_channels = in[1];
  conv.input = input;
  conv.weight = b.Push(weight);
  conv.output =
      FusedInt8GraphBuilder::Activation(id, ir::DataType::BrainFloat16, {in[0], in[1], 1, 1});
  return b.Push(conv);
}

ir::Tensor Bf16Act(FusedInt8GraphBuilder& b, const std::string& id, const ir::Tensor& input) {
  const ir::Tensor bias = b.Push(ir::FloatVecConstant{
      std::vector<float>(static_cast<std::size_t>(input.shape.shape[1]), 0.0F),
      ir::Tensor{ir::DataType::Float32, ir::Shape({input.shape.shape[1]}, ir::layout::C),
                 id + "_b"}});
  return b.Push(ir::ActRegularBf16{
      .input = input,
      .bias = bias,
      .output = FusedInt8GraphBuilder::Activation(id, input.type, input.shape.shape)});
}

// A bf16 convolution keeps its result in the accumulators as an integer one does: it never
// closes a region, and the activations that read it share its region, also when its input is
// larger than a tile or another node stands between them in the graph. Cut apart, the
// convolution's region would hand on accumulators as its output, which no store reads.
TEST(PassCutGraphTopological, Bf16ConvolutionStaysWithTheActivationsThatReadIt) {
  struct Case {
    const char* name;
    bool pool_between;
    std::vector<std::vector<std::string>> regions;
  };
  const Case cases[] = {
      {"mean over a plane wider than a tile", false, {{"k"}, {"c", "a1"}}},
      {"a pool between the mean and its two activations", true, {{"k"}, {"q"}, {"c", "a1", "a2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusedInt8GraphBuilder b;
    const ir::Tensor x = b.Input("x", 4, 16, 16, ir::DataType::Float32);
    const ir::Tensor k = b.Cast("k", x, ir::DataType::BrainFloat16);
    const ir::Tensor mean = Bf16Mean(b, "c", k);
    std::vector<ir::Tensor> outputs;
    if (c.pool_between) outputs.push_back(b.MaxPool("q", k, 3, 1, 1));
    outputs.push_back(Bf16Act(b, "a1", mean));
    if (c.pool_between) outputs.push_back(Bf16Act(b, "a2", mean));
    b.Output(outputs);
    const auto subgraphs = Cut(b.graph());
    std::vector<std::vector<std::string>> regions;
    for (const ir::InternalGraph& subgraph : subgraphs) regions.push_back(ComputedIds(subgraph));
    EXPECT_EQ(regions, c.regions);
  }
}

// The working order moves a reader of a concatenation up behind it, a bf16 convolution too:
// its activation comes along, so the pool that stands between them in the graph, which
// closes a region, does not part them.
TEST(PassCutGraphTopological, Bf16ConvolutionAfterAConcatenationBringsItsActivation) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8, ir::DataType::BrainFloat16);
  const ir::Tensor mean = Bf16Mean(b, "c", b.Concat("k", {x, x}));
  const ir::Tensor q = b.MaxPool("q", x, 3, 1, 1);
  b.Output({q, Bf16Act(b, "a", mean)});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("k", "c", "a", "q"));
}

// "o" stands between the concatenation and its reader in the graph; the working order
// moves the reader and its activation directly behind the concatenation.
TEST(PassCutGraphTopological, ConcatenationReadersFollowItWithTheirActivations) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor p1 = b.MaxPool("p1", x, 3, 1, 1);
  const ir::Tensor p2 = b.MaxPool("p2", x, 3, 1, 1);
  const ir::Tensor c = b.Concat("cat", {p1, p2});
  const ir::Tensor o = b.MaxPool("o", x, 3, 1, 1);
  const ir::Tensor a = b.Act("a", b.Conv("c", c, 4, 1));
  b.Output({a, o});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(3));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("p1"));
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("p2"));
  EXPECT_THAT(ComputedIds(subgraphs[2]), ElementsAre("cat", "c", "a", "o"));
  EXPECT_THAT(VarIds(subgraphs[2]), ElementsAre("x", "p1", "p2"));
  EXPECT_THAT(OutputIds(subgraphs[2]), ElementsAre("a", "o"));
}

// A global pool in two stages over a concatenation listing x twice: the stage c reads the
// concatenation and holds the region open for its activation a, but the last stage d reads
// neither the concatenation nor an accumulator there, and with it no tile size serves the
// region (one output pixel of d reads all 16 columns of the concatenation, twice the width
// limit), so the region closes before d.
TEST(PassCutGraphTopological, NodeAfterAConcatenationsReadersLeavesARegionWithoutTileSize) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 1, 16);
  const auto row = [&](const std::string& id, const ir::Tensor& in, int32_t width) {
    ir::QuantizedConv2d attrs;
    attrs.dilations = {1, 1};
    attrs.strides = {1, width};
    attrs.groups = 1;
    attrs.output_channels = 8;
    return b.Act("a" + id, b.ConvFrom(id, in, attrs, 1, width));
  };
  const ir::Tensor half = row("c", b.Concat("cat", {x, x}), 2);  // 1 x 8
  b.Output({row("d", half, 8)});                                 // 1 x 1
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("cat", "c", "ac"));
  EXPECT_THAT(ComputedIds(subgraphs[1]), ElementsAre("d", "ad"));
}

// An integer convolution whose result two nodes read has an activation per reader: a1 for
// the convolution d, a2 for the graph output. Both follow c behind the concatenation, so
// neither the pool q nor d, which stand between them in the graph, parts c from a2.
TEST(PassCutGraphTopological, ConvolutionAfterConcatenationBringsEachActivation) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor c = b.Conv("c", b.Concat("cat", {x, x}), 4, 1);
  const ir::Tensor q = b.MaxPool("q", x, 3, 1, 1);
  const ir::Tensor a1 = b.Act("a1", c);
  const ir::Tensor d = b.Act("ad", b.Conv("d", a1, 4, 1));
  b.Output({q, d, b.Act("a2", c)});
  const auto subgraphs = Cut(b.graph());
  std::vector<std::vector<std::string>> regions;
  for (const ir::InternalGraph& subgraph : subgraphs) regions.push_back(ComputedIds(subgraph));
  EXPECT_EQ(regions,
            (std::vector<std::vector<std::string>>{{"cat", "c", "a1", "a2", "q"}, {"d", "ad"}}));
}

TEST(PassCutGraphTopological, ConvolutionAfterConcatenationReadByANonActivationThrows) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor c = b.Conv("c", b.Concat("cat", {x, x}), 4, 1);
  b.Output({b.Act("a", c), b.MaxPool("p", c, 3, 1, 1)});
  EXPECT_THROW(
      {
        try {
          Cut(b.graph());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(),
                       "Check failed: every reader of the convolution is an ActRegular or an "
                       "ActResidual conv after concat should be read by activations only");
          throw;
        }
      },
      std::runtime_error);
}

TEST(PassCutGraphTopological, ConstantOfTwoRegionsIsCopiedIntoBoth) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor u1 = b.Upsample("u1", x, 2);
  ir::Upsampling second = *b.graph().operators.back().get<ir::Upsampling>();
  second.output.id = "u2";
  const ir::Tensor u2 = b.Push(second);  // reads the scale and zero point of u1
  b.Output({u1, u2});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(2));
  EXPECT_THAT(Ids(subgraphs[0]), ElementsAre("x", "u1_is", "u1_iz", "u1", "GraphOutputs"));
  EXPECT_THAT(Ids(subgraphs[1]), ElementsAre("x", "u1_is", "u1_iz", "u2", "GraphOutputs"));
}

TEST(PassCutGraphTopological, OutputNodeListsIdsInAscendingOrder) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x = b.Input("x", 4, 8, 8);
  const ir::Tensor z = b.MaxPool("z", x, 3, 1, 1);
  b.Output({z, b.MaxPool("a", z, 3, 1, 1)});
  const auto subgraphs = Cut(b.graph());
  ASSERT_THAT(subgraphs, SizeIs(1));
  EXPECT_THAT(ComputedIds(subgraphs[0]), ElementsAre("z", "a"));
  EXPECT_THAT(OutputIds(subgraphs[0]), ElementsAre("a", "z"));
}

TEST(PassCutGraphTopological, OutputOfRankTwoInTheFitTestThrows) {
  FusedInt8GraphBuilder b;
  const ir::Tensor x =
      b.Push(ir::Var{ir::Tensor{ir::DataType::Int8, ir::Shape({8, 8}, ir::layout::HW), "x"}});
  const ir::Tensor k = b.Push(ir::Cast{x, ir::Tensor{x.type, x.shape, "k"}});
  b.Output({b.Push(ir::Cast{k, ir::Tensor{x.type, x.shape, "k2"}})});
  EXPECT_THROW(Cut(b.graph()), std::out_of_range);
}

}  // namespace
}  // namespace nyra::compile
