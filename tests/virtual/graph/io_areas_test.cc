// The external I/O layout of a function: function inputs in id order, subgraph outputs in list
// order, Identity records for inputs passed straight to outputs.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/check_failure.h"
#include "support/fused_int8_graph.h"
#include "virtual/graph/cut_graph.h"
#include "virtual/graph/cut_graph_legacy.h"
#include "virtual/graph/cut_graph_topological.h"
#include "virtual/graph/graph_code_emit.h"

namespace nyra::compile {
namespace {

Arch Arch16() {
  Arch arch = Arch::FromString("arch: AXOK145T0001").value();
  arch.channels = 16;
  arch.a_width = 8;
  return arch;
}

ir::Tensor A(const std::string& id, std::vector<int32_t> extents,
             ir::DataType type = ir::DataType::Int8) {
  return ir::Tensor{type, ir::Shape(std::move(extents), ir::layout::NCHW), id};
}

// The external graph: only its Vars (in the order given) and its OutputNode are read.
ir::Graph External(const std::vector<ir::Tensor>& inputs, const std::vector<ir::Tensor>& outputs) {
  ir::Graph graph;
  for (const ir::Tensor& t : inputs) graph.operators.emplace_back(ir::Var{t});
  graph.operators.emplace_back(ir::OutputNode{outputs});
  return graph;
}

template <typename... Nodes>
ir::InternalGraph Sub(const Nodes&... nodes) {
  ir::InternalGraph graph;
  (graph.operators.emplace_back(nodes), ...);
  return graph;
}

const ir::Tensor x = A("x", {1, 3, 5, 5});
const ir::Tensor y = A("y", {1, 20, 2, 2});
const ir::Tensor o = A("o", {1, 3, 5, 5});
const ir::Tensor z = A("z", {1, 3, 5, 5});

TEST(AssignIoAreas, InputsInIdOrderThenSubgraphOutputs) {
  // y comes first in the graph, x first in id order.
  const ir::Graph graph = External({y, x}, {z});
  const std::vector<ir::InternalGraph> subs = {
      Sub(ir::Var{x}, ir::Var{y}, ir::ReLU{x, o}, ir::OutputNode{{o}}),
      Sub(ir::Var{o}, ir::ReLU{o, z}, ir::OutputNode{{z}})};
  std::vector<Identity> identities;
  const ir::QuantizationParamMap qtz = {{"x", {{0.5F, 3}}}};
  const IoAreaAllocation io = AssignIoAreas(graph, subs, Arch16(), identities, qtz);
  ASSERT_EQ(io.areas.size(), 2u);
  EXPECT_TRUE(identities.empty());
  const SubGraphIoArea& first = io.areas[0];
  ASSERT_EQ(first.inputs.size(), 2u);
  const IoArea& ax = first.inputs[0];
  EXPECT_EQ(std::make_tuple(ax.is_internal, ax.layout_flag, ax.idx, ax.start, ax.size),
            std::make_tuple(false, false, 1, 0, 75));
  ASSERT_EQ(ax.qtz_info.size(), 1u);
  EXPECT_EQ(ax.qtz_info[0].zero_point, 3);
  const IoArea& ay = first.inputs[1];
  EXPECT_EQ(std::make_tuple(ay.is_internal, ay.layout_flag, ay.idx, ay.start, ay.size),
            std::make_tuple(false, true, 0, 80, 128));
  EXPECT_EQ(first.offset, (std::map<std::string, int32_t>{{"x", 0}, {"y", 80}}));
  ASSERT_EQ(first.outputs.size(), 1u);
  const IoArea& ao = first.outputs[0];
  EXPECT_EQ(std::make_tuple(ao.is_internal, ao.layout_flag, ao.idx, ao.start, ao.size),
            std::make_tuple(true, true, 0, 208, 400));
  EXPECT_EQ(first.output_offset.at("o"), 208);
  const SubGraphIoArea& second = io.areas[1];
  EXPECT_EQ(second.offset.at("o"), 208);
  EXPECT_TRUE(second.inputs.at(0).is_internal);
  const IoArea& az = second.outputs.at(0);
  EXPECT_EQ(std::make_tuple(az.is_internal, az.idx, az.start, az.size),
            std::make_tuple(false, 2, 608, 400));
  EXPECT_EQ(io.total_size, 1008);
}

TEST(AssignIoAreas, LoneVarPassedToTheOutputIsOneIdentity) {
  const std::vector<ir::InternalGraph> subs = {Sub(ir::Var{x}, ir::OutputNode{{x}})};
  std::vector<Identity> identities;
  const IoAreaAllocation io = AssignIoAreas(External({x}, {x}), subs, Arch16(), identities, {});
  EXPECT_TRUE(io.areas.empty());
  EXPECT_EQ(identities, (std::vector<Identity>{{0, 1, 75}}));
  EXPECT_EQ(io.total_size, 80);
}

TEST(AssignIoAreas, AWideActivationScalesTheIdentity) {
  Arch arch = Arch16();
  arch.a_width = 16;
  std::vector<Identity> identities;
  AssignIoAreas(External({x}, {x}), {Sub(ir::Var{x}, ir::OutputNode{{x}})}, arch, identities, {});
  EXPECT_EQ(identities, (std::vector<Identity>{{0, 1, 150}}));
}

// An input that only an empty subgraph reads takes no room; one that code reads too keeps it.
TEST(AssignIoAreas, EmptySubgraphInputTakesRoomOnlyWhenCodeReadsIt) {
  const ir::Graph graph = External({x, y}, {x, z});
  const ir::InternalGraph pass = Sub(ir::Var{x}, ir::OutputNode{{x}});
  struct Case {
    const char* name;
    ir::InternalGraph work;
    int32_t y_start;
  };
  const Case cases[] = {
      {"OnlyEmptyReader", Sub(ir::Var{y}, ir::ReLU{y, z}, ir::OutputNode{{z}}), 0},
      {"CodeReadsItToo", Sub(ir::Var{x}, ir::Var{y}, ir::AddOp{x, y, z}, ir::OutputNode{{z}}), 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Identity> identities;
    const IoAreaAllocation io = AssignIoAreas(graph, {pass, c.work}, Arch16(), identities, {});
    EXPECT_EQ(identities, (std::vector<Identity>{{0, 2, 75}}));
    EXPECT_EQ(io.areas.at(0).offset.at("y"), c.y_start);
    EXPECT_EQ(io.areas.at(0).output_offset.at("z"), c.y_start + 128);
  }
}

TEST(AssignIoAreas, InputThatIsAlsoAnOutputGetsItsIdentity) {
  const ir::Graph graph = External({x}, {z, x});
  const std::vector<ir::InternalGraph> subs = {
      Sub(ir::Var{x}, ir::ReLU{x, z}, ir::OutputNode{{z}})};
  std::vector<Identity> identities = {{7, 7, 7}};  // records of the caller stay
  const IoAreaAllocation io = AssignIoAreas(graph, subs, Arch16(), identities, {});
  EXPECT_EQ(identities, (std::vector<Identity>{{7, 7, 7}, {0, 2, 75}}));
  EXPECT_EQ(io.areas.at(0).inputs.at(0).is_internal, true);  // also an output
  EXPECT_EQ(io.areas.at(0).outputs.at(0).idx, 1);
}

TEST(AssignIoAreas, InputThatIsAlsoAnOutputUnderEveryCutter) {
  using Cutter =
      std::vector<ir::InternalGraph> (*)(const ir::InternalGraph&, const Arch&, const CCfg&);
  const std::pair<const char*, Cutter> cutters[] = {{"default", &PassCutGraph},
                                                    {"legacy", &PassCutGraphLegacy},
                                                    {"topological", &PassCutGraphTopological}};
  test::FusedInt8GraphBuilder b;
  const ir::Tensor in = b.Input("in", 16, 8, 8);
  const ir::Tensor act = b.Act("act", b.Conv("conv", in, 16, 3));
  b.Output({in, act});
  const ir::Graph graph = External({in}, {in, act});
  for (const auto& [name, cut] : cutters) {
    SCOPED_TRACE(name);
    const std::vector<ir::InternalGraph> subs = cut(b.graph(), Arch16(), CCfg());
    std::vector<Identity> identities;
    const IoAreaAllocation io = AssignIoAreas(graph, subs, Arch16(), identities, {});
    EXPECT_EQ(identities, (std::vector<Identity>{{0, 1, 16 * 8 * 8}}));
    EXPECT_FALSE(io.areas.empty());
  }
}

// A Float32 result cast from a function output stands for that output.
TEST(AssignIoAreas, CastResultStandsForTheFunctionOutput) {
  const ir::Tensor f = A("f", {1, 3, 5, 5}, ir::DataType::Float32);
  const ir::Graph graph = External({x}, {o});
  const std::vector<ir::InternalGraph> subs = {
      Sub(ir::Var{x}, ir::ReLU{x, o}, ir::Cast{o, f}, ir::OutputNode{{f}})};
  std::vector<Identity> identities;
  const IoAreaAllocation io = AssignIoAreas(graph, subs, Arch16(), identities, {});
  const IoArea& area = io.areas.at(0).outputs.at(0);
  EXPECT_EQ(std::make_tuple(area.is_internal, area.idx, area.size, area.dtype),
            std::make_tuple(false, 1, 1600, static_cast<int32_t>(ir::DataType::Int8)));
}

// A Float32 result cast from the activation that reads a function output (the bf16 road's copy
// of a result that is also read on) stands for that output, whether the cut leaves the Cast
// beside the activation or in a subgraph of its own after it.
TEST(AssignIoAreas, CastOfTheActivationOfAFunctionOutputFillsItsBuffer) {
  using DT = ir::DataType;
  const ir::Tensor in = A("in", {1, 8, 1, 1}, DT::BrainFloat16);
  const ir::Tensor p = A("p", {1, 8, 1, 1}, DT::BrainFloat16);
  const ir::Tensor caller_p = A("p", {1, 8, 1, 1}, DT::Float32);
  const ir::Tensor bias{DT::Float32, ir::Shape({8}, ir::layout::C), "bias"};
  const ir::Tensor act = A("p_act", {1, 8, 1, 1}, DT::BrainFloat16);
  const ir::Tensor f = A("p_fp32", {1, 8, 1, 1}, DT::Float32);
  const ir::ActRegularBf16 copy{.input = p, .bias = bias, .output = act};
  struct Case {
    const char* name;
    std::vector<ir::InternalGraph> subs;
  };
  const Case cases[] = {
      {"cast beside the activation",
       {Sub(ir::Var{in}, ir::ReLU{in, p}, copy, ir::Cast{act, f}, ir::OutputNode{{f}})}},
      {"cast in a subgraph after the activation",
       {Sub(ir::Var{in}, ir::ReLU{in, p}, copy, ir::OutputNode{{act}}),
        Sub(ir::Var{act}, ir::Cast{act, f}, ir::OutputNode{{f}})}},
      {"cast of the output itself in a later subgraph",
       {Sub(ir::Var{in}, ir::ReLU{in, p}, ir::OutputNode{{p}}),
        Sub(ir::Var{p}, ir::Cast{p, f}, ir::OutputNode{{f}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Identity> identities;
    const IoAreaAllocation io =
        AssignIoAreas(External({in}, {caller_p}), c.subs, Arch16(), identities, {});
    ASSERT_EQ(io.areas.size(), c.subs.size());
    for (size_t s = 0; s + 1 < c.subs.size(); ++s) {
      EXPECT_TRUE(io.areas[s].outputs.at(0).is_internal);
    }
    const IoArea& cast = io.areas.back().outputs.at(0);
    EXPECT_EQ(std::make_tuple(cast.is_internal, cast.idx, cast.dtype),
              std::make_tuple(false, 1, static_cast<int32_t>(DT::Float32)));
  }
}

// Two function outputs, one computed from the other by an activation (a linear's result from
// its product, both returned): the cast of each fills its own buffer, in either output order,
// the product's through the identity copy the bf16 road reads it with.
TEST(AssignIoAreas, CastOfAnOutputComputedFromAnotherOutputFillsItsOwnBuffer) {
  using DT = ir::DataType;
  const ir::Tensor in = A("in", {1, 8, 1, 1}, DT::BrainFloat16);
  const ir::Tensor m = A("m", {1, 8, 1, 1}, DT::BrainFloat16);
  const ir::Tensor p = A("p", {1, 8, 1, 1}, DT::BrainFloat16);
  const ir::Tensor caller_m = A("m", {1, 8, 1, 1}, DT::Float32);
  const ir::Tensor caller_p = A("p", {1, 8, 1, 1}, DT::Float32);
  const ir::Tensor bias{DT::Float32, ir::Shape({8}, ir::layout::C), "bias"};
  const ir::Tensor m_act = A("m_act", {1, 8, 1, 1}, DT::BrainFloat16);
  const ir::Tensor m_f = A("m_fp32", {1, 8, 1, 1}, DT::Float32);
  const ir::Tensor p_f = A("p_fp32", {1, 8, 1, 1}, DT::Float32);
  ir::ActInternal biased{};
  biased.input = m;
  biased.residual = bias;
  biased.output = p;
  ir::ActInternal copy{};
  copy.input = m;
  copy.output = m_act;
  struct Case {
    const char* name;
    bool result_first;  // the caller lists p before m
    ir::InternalNodeVariant step;
  };
  const ir::InternalNodeVariant bf16_step(
      ir::ActRegularBf16{.input = m, .bias = bias, .output = p});
  const Case cases[] = {
      {"bias step, result first", true, ir::InternalNodeVariant(biased)},
      {"bias step, product first", false, ir::InternalNodeVariant(biased)},
      {"bf16 activation, result first", true, bf16_step},
      {"bf16 activation, product first", false, bf16_step},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ir::InternalGraph> subs = {Sub(ir::Var{in}, ir::ReLU{in, m}, c.step,
                                                     ir::Cast{p, p_f}, copy, ir::Cast{m_act, m_f},
                                                     ir::OutputNode{{p_f, m_f}})};
    const std::vector<ir::Tensor> caller = c.result_first
                                               ? std::vector<ir::Tensor>{caller_p, caller_m}
                                               : std::vector<ir::Tensor>{caller_m, caller_p};
    std::vector<Identity> identities;
    IoAreaAllocation io;
    EXPECT_NO_THROW(io = AssignIoAreas(External({in}, caller), subs, Arch16(), identities, {}));
    if (io.areas.empty()) continue;
    const std::vector<IoArea>& areas = io.areas.at(0).outputs;
    ASSERT_EQ(areas.size(), 2u);
    const int32_t p_idx = c.result_first ? 1 : 2;
    const int32_t m_idx = c.result_first ? 2 : 1;
    EXPECT_EQ(std::make_tuple(areas[0].is_internal, areas[0].idx), std::make_tuple(false, p_idx));
    EXPECT_EQ(std::make_tuple(areas[1].is_internal, areas[1].idx), std::make_tuple(false, m_idx));
  }
}

// A result the cut lists twice among its subgraph's outputs (a function output also read on)
// is stored where its last area lies: that area alone fills the caller's buffer, and the
// reader reads there.
TEST(AssignIoAreas, ResultListedTwiceFillsTheCallerFromItsLastArea) {
  const ir::Tensor p = A("p", {1, 3, 5, 5});
  const std::vector<ir::InternalGraph> subs = {
      Sub(ir::Var{x}, ir::ReLU{x, o}, ir::ReLU{o, p}, ir::OutputNode{{o, p, o}}),
      Sub(ir::Var{o}, ir::Var{p}, ir::AddOp{o, p, z}, ir::OutputNode{{z}})};
  std::vector<Identity> identities;
  const IoAreaAllocation io = AssignIoAreas(External({x}, {z, o}), subs, Arch16(), identities, {});
  const std::vector<IoArea>& areas = io.areas.at(0).outputs;
  ASSERT_EQ(areas.size(), 3u);
  EXPECT_TRUE(areas[0].is_internal);
  EXPECT_EQ(std::make_tuple(areas[2].is_internal, areas[2].idx), std::make_tuple(false, 2));
  EXPECT_EQ(io.areas.at(0).output_offset.at("o"), areas[2].start);
  EXPECT_EQ(io.areas.at(1).offset.at("o"), areas[2].start);
}

// A result the graph itself lists more than once among its outputs fills each of its caller
// buffers: a computed one from its one area or, cast once for each listing (the bf16 road),
// from one cast each; an input through one copy for each.
TEST(AssignIoAreas, ResultTheGraphListsAgainFillsEveryBuffer) {
  const ir::Tensor w = A("w", {1, 3, 5, 5});
  const ir::Tensor f1 = A("f1", {1, 3, 5, 5}, ir::DataType::Float32);
  const ir::Tensor f2 = A("f2", {1, 3, 5, 5}, ir::DataType::Float32);
  struct Case {
    const char* name;
    std::vector<ir::Tensor> listed;
    std::vector<ir::InternalGraph> subs;
    // Caller buffer -> (start, size) of the area filling it, or (-1, bytes) for a copy of x.
    std::map<int32_t, std::pair<int32_t, int32_t>> filled;
  };
  const ir::InternalGraph relu = Sub(ir::Var{x}, ir::ReLU{x, z}, ir::OutputNode{{z}});
  const ir::InternalGraph two =
      Sub(ir::Var{x}, ir::ReLU{x, z}, ir::ReLU{x, w}, ir::OutputNode{{z, w}});
  const Case cases[] = {
      {"computed twice", {z, z}, {relu}, {{1, {80, 400}}, {2, {80, 400}}}},
      {"computed three times", {z, z, z}, {relu}, {{1, {80, 400}}, {2, {80, 400}}, {3, {80, 400}}}},
      {"between others", {w, z, w}, {two}, {{1, {480, 400}}, {2, {80, 400}}, {3, {480, 400}}}},
      {"cast once for each listing",
       {z, z},
       {Sub(ir::Var{x}, ir::ReLU{x, z}, ir::Cast{z, f1}, ir::Cast{z, f2},
            ir::OutputNode{{f1, f2}})},
       {{1, {80, 1600}}, {2, {1680, 1600}}}},
      {"lone input twice",
       {x, x},
       {Sub(ir::Var{x}, ir::OutputNode{{x}})},
       {{1, {-1, 75}}, {2, {-1, 75}}}},
      {"input twice beside a result",
       {z, x, x},
       {relu},
       {{1, {80, 400}}, {2, {-1, 75}}, {3, {-1, 75}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Identity> identities;
    const IoAreaAllocation io =
        AssignIoAreas(External({x}, c.listed), c.subs, Arch16(), identities, {});
    std::map<int32_t, std::pair<int32_t, int32_t>> filled;
    for (const SubGraphIoArea& area : io.areas) {
      for (const IoArea& a : area.outputs) {
        if (a.is_internal) continue;
        EXPECT_TRUE(filled.emplace(a.idx, std::pair{a.start, a.size}).second);
      }
    }
    for (const Identity& identity : identities) {
      EXPECT_EQ(identity.input_idx, 0);
      EXPECT_TRUE(filled.emplace(identity.output_idx, std::pair{-1, identity.size}).second);
    }
    EXPECT_EQ(filled, c.filled);
  }
}

// A bf16 result returned to the caller and read by a later subgraph leaves its subgraph twice:
// raw for the reader and through its cast for the caller. Only the cast area fills the caller's
// buffer, whatever the order of the two; the raw one is passed on internally.
TEST(AssignIoAreas, RawBf16ResultAlsoCastForTheCallerIsInternal) {
  const ir::Tensor in = A("in", {1, 8, 1, 2}, ir::DataType::BrainFloat16);
  const ir::Tensor r = A("r", {1, 8, 1, 2}, ir::DataType::BrainFloat16);
  const ir::Tensor r_out = A("r", {1, 8, 1, 2}, ir::DataType::Float32);
  const ir::Tensor f = A("r_fp32", {1, 8, 1, 2}, ir::DataType::Float32);
  const ir::Tensor g = A("g", {1, 8, 1, 2}, ir::DataType::BrainFloat16);
  const ir::Graph graph = External({in}, {r_out});
  struct Case {
    const char* name;
    bool raw_first;
  };
  for (const Case& c : {Case{"raw first", true}, Case{"cast first", false}}) {
    SCOPED_TRACE(c.name);
    const std::vector<ir::Tensor> listed =
        c.raw_first ? std::vector<ir::Tensor>{r, f} : std::vector<ir::Tensor>{f, r};
    const std::vector<ir::InternalGraph> subs = {
        Sub(ir::Var{in}, ir::ReLU{in, r}, ir::Cast{r, f}, ir::OutputNode{listed}),
        Sub(ir::Var{r}, ir::ReLU{r, g}, ir::OutputNode{{g}})};
    std::vector<Identity> identities;
    const IoAreaAllocation io = AssignIoAreas(graph, subs, Arch16(), identities, {});
    const std::vector<IoArea>& areas = io.areas.at(0).outputs;
    ASSERT_EQ(areas.size(), 2u);
    const IoArea& raw = areas.at(c.raw_first ? 0 : 1);
    const IoArea& cast = areas.at(c.raw_first ? 1 : 0);
    EXPECT_TRUE(raw.is_internal);
    EXPECT_EQ(std::make_tuple(cast.is_internal, cast.idx, cast.dtype),
              std::make_tuple(false, 1, static_cast<int32_t>(ir::DataType::Float32)));
    EXPECT_EQ(io.areas.at(1).offset.at("r"), io.areas.at(0).output_offset.at("r"));
  }
}

// An input lies in blocks of `channels` bytes, its last one padded (the copy into device memory
// writes whole blocks): with 16 lanes, a float32 block holds 4 channels and a bf16 one 8, so a
// float32 input of 5 channels takes two blocks. The next area starts after them.
TEST(AssignIoAreas, InputTakesWholeBlocksOfItsElementSize) {
  struct Case {
    const char* name;
    ir::DataType type;
    int32_t channels;
    int32_t size;
  };
  const Case cases[] = {
      {"float32 within a block", ir::DataType::Float32, 3, 3 * 4 * 4},
      {"float32 of whole blocks", ir::DataType::Float32, 8, 8 * 4 * 4},
      {"float32 past one block", ir::DataType::Float32, 5, 8 * 4 * 4},
      {"float32 past two blocks", ir::DataType::Float32, 10, 12 * 4 * 4},
      {"bf16 past one block", ir::DataType::BrainFloat16, 9, 16 * 4 * 2},
      {"int8 past one block", ir::DataType::Int8, 20, 32 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ir::Tensor in = A("in", {1, c.channels, 2, 2}, c.type);
    const ir::Tensor out = A("out", {1, c.channels, 2, 2}, c.type);
    std::vector<Identity> identities;
    const IoAreaAllocation io = AssignIoAreas(
        External({in}, {out}), {Sub(ir::Var{in}, ir::ReLU{in, out}, ir::OutputNode{{out}})},
        Arch16(), identities, {});
    ASSERT_EQ(io.areas.size(), 1u);
    EXPECT_EQ(io.areas[0].inputs.at(0).size, c.size);
    EXPECT_GE(io.areas[0].outputs.at(0).start, c.size);
  }
}

// A function output's area moves on per batch element by the caller's channels in whole
// blocks of the caller's type; one a later subgraph also reads back moves on by its own shape,
// the step the reader takes (a bf16 result of a float32 output read by a next subgraph: with 16
// lanes, its own 8 bf16 channels, not 4 float32 ones).
TEST(AssignIoAreas, BatchShapeOfAFunctionOutput) {
  const ir::Tensor in = A("in", {2, 8, 1, 1}, ir::DataType::BrainFloat16);
  const ir::Tensor p = A("p", {2, 8, 1, 1}, ir::DataType::BrainFloat16);
  const ir::Tensor caller_p = A("p", {2, 1, 1, 1}, ir::DataType::Float32);
  const ir::Tensor q = A("q", {2, 8, 1, 1}, ir::DataType::BrainFloat16);
  struct Case {
    const char* name;
    bool read_later;
    std::vector<int32_t> batch_shape;
  };
  const Case cases[] = {
      {"read by the caller only", false, {2, 4, 1, 1}},
      {"read back by a later subgraph", true, {2, 8, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ir::InternalGraph> subs = {Sub(ir::Var{in}, ir::ReLU{in, p}, ir::OutputNode{{p}})};
    if (c.read_later) subs.push_back(Sub(ir::Var{p}, ir::ReLU{p, q}, ir::OutputNode{{q}}));
    std::vector<Identity> identities;
    const IoAreaAllocation io =
        AssignIoAreas(External({in}, {caller_p}), subs, Arch16(), identities, {});
    ASSERT_EQ(io.areas.size(), subs.size());
    EXPECT_EQ(io.areas[0].output_shapes.at("p").shape, c.batch_shape);
    if (c.read_later) {
      EXPECT_EQ(io.areas[1].input_shapes.at("p").shape, c.batch_shape);
    }
  }
}

// A matrix result (a layout without channels) is stored with its columns packed: its area holds
// its elements and no more, where a channel tensor's area rounds its channels up to whole
// blocks. A bf16 linear's 8 x 512 rows of 3072 features take 24 MiB, not 128 times that.
TEST(AssignIoAreas, MatrixOutputTakesItsElementsOnly) {
  struct Case {
    const char* name;
    std::vector<int32_t> extents;
    ir::Layout layout;
    int32_t size;
  };
  const Case cases[] = {
      {"batch of matrices", {2, 5, 3}, ir::layout::NHW, 2 * 5 * 3 * 2},
      {"one matrix", {5, 3}, ir::layout::HW, 5 * 3 * 2},
      {"feed-forward layer of 8 x 512 tokens", {8, 512, 3072}, ir::layout::NHW, 8 * 512 * 3072 * 2},
      {"channels round up", {1, 3, 5, 5}, ir::layout::NCHW, 5 * 5 * 16 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ir::Shape shape(c.extents, c.layout);
    const ir::Tensor in{ir::DataType::BrainFloat16, shape, "in"};
    const ir::Tensor mid{ir::DataType::BrainFloat16, shape, "mid"};
    const ir::Tensor out{ir::DataType::BrainFloat16, shape, "out"};
    std::vector<Identity> identities;
    const IoAreaAllocation io =
        AssignIoAreas(External({in}, {out}),
                      {Sub(ir::Var{in}, ir::ReLU{in, mid}, ir::OutputNode{{mid}}),
                       Sub(ir::Var{mid}, ir::ReLU{mid, out}, ir::OutputNode{{out}})},
                      Arch16(), identities, {});
    ASSERT_EQ(io.areas.size(), 2u);
    const IoArea& first = io.areas[0].outputs.at(0);
    EXPECT_EQ(first.size, c.size);
    EXPECT_EQ(io.areas[1].outputs.at(0).start, first.start + c.size);
    EXPECT_EQ(io.total_size, first.start + 2 * c.size);
  }
}

TEST(AssignIoAreas, SizeBeyondIntThrows) {
  const ir::Tensor big = A("big", {1, 64, 4096, 16384});
  std::vector<Identity> identities;
  EXPECT_THROW(AssignIoAreas(External({big}, {z}),
                             {Sub(ir::Var{big}, ir::ReLU{big, z}, ir::OutputNode{{z}})}, Arch16(),
                             identities, {}),
               std::runtime_error);
}

TEST(AssignIoAreasDeathTest, InputOfALaterSubgraphIsNotAvailable) {
  const std::vector<ir::InternalGraph> subs = {
      Sub(ir::Var{o}, ir::ReLU{o, z}, ir::OutputNode{{z}}),
      Sub(ir::Var{x}, ir::ReLU{x, o}, ir::OutputNode{{o}})};
  std::vector<Identity> identities;
  EXPECT_CHECK_FAILURE(AssignIoAreas(External({x}, {z}), subs, Arch16(), identities, {}),
                       "Input to subgraph not available: o");
}

// A function output that no subgraph returns would reach the caller unwritten.
TEST(AssignIoAreasDeathTest, FunctionOutputThatNoSubgraphWrites) {
  const std::vector<ir::InternalGraph> subs = {
      Sub(ir::Var{x}, ir::ReLU{x, o}, ir::OutputNode{{o}})};
  std::vector<Identity> identities;
  EXPECT_CHECK_FAILURE(AssignIoAreas(External({x}, {o, z}), subs, Arch16(), identities, {}),
                       "Function output z \\(buffer 2\\) is written by no subgraph");
}

TEST(InputTensors, IndicesFollowNodeOrderAndOutputsContinue) {
  const ir::Tensor w = A("w", {1, 1, 1, 1});
  const ir::Graph graph = External({y, x, w}, {z, o});
  const IndexedTensors inputs = InputTensors(graph);
  EXPECT_EQ(inputs.at("y").first, 0);
  EXPECT_EQ(inputs.at("w").first, 2);
  const IndexedTensors outputs = OutputTensors(graph, 3);
  EXPECT_EQ(outputs.at("z").first, 3);
  EXPECT_EQ(outputs.at("o").first, 4);
}

TEST(InputTensorShape, LaterSubgraphsReplaceEarlierEntries) {
  const ir::Tensor x2 = A("x", {1, 1, 2, 2});
  const auto shapes = InputTensorShape(
      {Sub(ir::Var{x}, ir::OutputNode{{x}}), Sub(ir::Var{x2}, ir::Var{y}, ir::OutputNode{{y}})});
  EXPECT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes.at("x").shape.shape, (std::vector<int32_t>{1, 1, 2, 2}));
}

}  // namespace
}  // namespace nyra::compile
