// Parameter records, the packer's offsets, the packed buffer, the subgraph byte ranges and the
// typed record lookup.
#include "virtual/parameter/pass_compute_parameters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/ir_builders.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {
namespace {

using test::T;

using parameter::ActRegularParameter;
using parameter::ConvParameter;
using parameter::GetParam;
using parameter::NodeParameter;
using parameter::Orvik2ConvParameter;
using parameter::UpsamplingParameter;

// A packer that only collects what the test adds.
struct CollectingPacker : parameter::ParameterPacker {
  void DoIt() override {}
};

std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

uint64_t OffsetOf(const ParameterVariant& record) {
  return std::visit([](const auto& r) { return r.offset; }, record);
}

TEST(ParameterVariant, KeepsRecordOrder) {
  EXPECT_EQ(ParameterVariant(parameter::NodeParameter{}).index(), 0u);
  EXPECT_EQ(ParameterVariant(parameter::ConvParameter{}).index(), 1u);
  EXPECT_EQ(ParameterVariant(parameter::Orvik2ConvParameter{}).index(), 2u);
  EXPECT_EQ(ParameterVariant(parameter::ActRegularParameter{}).index(), 3u);
  EXPECT_EQ(ParameterVariant(parameter::ActRegularBf16Parameter{}).index(), 4u);
  EXPECT_EQ(ParameterVariant(parameter::ActRegularOrvik1Parameter{}).index(), 5u);
  EXPECT_EQ(ParameterVariant(parameter::ActResidualParameter{}).index(), 6u);
  EXPECT_EQ(ParameterVariant(parameter::ActResidualBf16Parameter{}).index(), 7u);
  EXPECT_EQ(ParameterVariant(parameter::ActResidualOrvik1Parameter{}).index(), 8u);
  EXPECT_EQ(ParameterVariant(parameter::UpsamplingParameter{}).index(), 9u);
  EXPECT_EQ(ParameterVariant(parameter::ReshaperParameter{}).index(), 10u);
}

TEST(ParameterPacker, OffsetsAreRunningTotals) {
  CollectingPacker packer;
  packer.Add("a", NodeParameter{.offset = 77, .data = Bytes(3, 1)});
  packer.Add("b", ConvParameter{.data = {}, .input_zp = 4});
  packer.Add("c", UpsamplingParameter{.data = Bytes(5, 10)});
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("a")), 0u);
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("b")), 3u);
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("c")), 3u);
  EXPECT_EQ(packer.next_offset, 8u);
  EXPECT_EQ(std::get<ConvParameter>(packer.node_parameters.at("b")).input_zp, 4);

  ParameterContainer container;
  container.parameters["f"] = packer.node_parameters;
  const std::vector<uint8_t> expected = {1, 2, 3, 10, 11, 12, 13, 14};
  EXPECT_EQ(container.Pack("f"), expected);
}

TEST(ParameterPacker, OverwritesAnEntryAndKeepsCounting) {
  CollectingPacker packer;
  packer.Add("a", NodeParameter{.data = Bytes(2, 0)});
  packer.Add("a", ConvParameter{.data = Bytes(4, 0)});
  EXPECT_TRUE(std::holds_alternative<ConvParameter>(packer.node_parameters.at("a")));
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("a")), 2u);
  EXPECT_EQ(packer.next_offset, 6u);
}

TEST(ParameterPacker, RejectsABufferOf2GiB) {
  CollectingPacker packer;
  packer.next_offset = kMaxPackedParameterBytes - 3;
  packer.Add("fits", NodeParameter{.data = Bytes(2, 0)});
  EXPECT_EQ(packer.next_offset, kMaxPackedParameterBytes - 1);
  try {
    packer.Add("too_far", NodeParameter{.data = Bytes(1, 0)});
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'too_far'"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(packer.node_parameters.contains("too_far"));
}

TEST(ParameterContainer, PacksEmptyFunctions) {
  ParameterContainer container;
  container.parameters["none"] = {};
  container.parameters["empty"] = {{"x", NodeParameter{}}, {"y", ActRegularParameter{}}};
  EXPECT_TRUE(container.Pack("none").empty());
  EXPECT_TRUE(container.Pack("empty").empty());
}

TEST(ParameterContainerDeath, PackNeedsTheFunction) {
  ParameterContainer container;
  container.parameters["f"] = {};
  EXPECT_DEATH(container.Pack("g"), "Check failed: parameters.contains\\(graph_id\\) ");
}

// Subgraph byte ranges.
ir::InternalGraph Subgraph(const std::vector<std::string>& act_ids) {
  ir::InternalGraph graph;
  graph.operators.emplace_back(ir::Var{.output = T("in")});
  ir::OutputNode out;
  for (const std::string& id : act_ids) {
    ir::ActRegular act;
    act.input = T("in");
    act.output = T(id);
    graph.operators.emplace_back(act);
    out.outputs.push_back(T(id));
  }
  graph.operators.emplace_back(out);
  return graph;
}

NodeParameterMap Records(const std::vector<std::tuple<std::string, uint64_t, size_t>>& rows) {
  NodeParameterMap params;
  for (const auto& [id, offset, size] : rows) {
    params[id] = ActRegularParameter{.offset = offset, .data = std::vector<uint8_t>(size)};
  }
  return params;
}

TEST(FindParamOffsets, VarAndOutputOnlyHaveNoRange) {
  const NodeParameterMap params = Records({{"in", 0, 16}});
  EXPECT_EQ(FindParamOffsets(0, Subgraph({}), params), std::make_pair(-1, -1));
}

TEST(FindParamOffsets, SpansFromTheLowestOffsetBySummedSizes) {
  const NodeParameterMap params = Records({{"a", 100, 20}, {"b", 40, 10}, {"other", 0, 40}});
  EXPECT_EQ(FindParamOffsets(3, Subgraph({"a", "b", "no_record"}), params), std::make_pair(40, 70));
}

TEST(FindParamOffsets, EmptyBlobsHaveNoRange) {
  const NodeParameterMap params = Records({{"a", 12, 0}, {"b", 12, 0}});
  EXPECT_EQ(FindParamOffsets(0, Subgraph({"a", "b"}), params), std::make_pair(-1, -1));
  EXPECT_EQ(FindParamOffsets(0, ir::InternalGraph{}, params), std::make_pair(-1, -1));
}

TEST(FindParamOffsets, RejectsAnEndBeyond32Bits) {
  const NodeParameterMap params = Records({{"a", (uint64_t{1} << 31) - 4, 8}});
  EXPECT_THROW(FindParamOffsets(0, Subgraph({"a"}), params), std::runtime_error);
}

TEST(GetParam, CopiesTheRecord) {
  const NodeParameterMap params = {
      {"conv", ConvParameter{.offset = 8, .data = {1, 2}, .input_zp = -3}}};
  const ConvParameter record = GetParam<ConvParameter>(params, "conv");
  EXPECT_EQ(record.offset, 8u);
  EXPECT_EQ(record.data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(record.input_zp, -3);
}

TEST(GetParamDeath, NamesTheNodeAndTheType) {
  const NodeParameterMap params = {{"conv", Orvik2ConvParameter{}}};
  EXPECT_DEATH(GetParam<ConvParameter>(params, "missing"),
               "Check failed: params.contains\\(id\\) Parameter container doesn't have data for "
               "node 'missing'.*N4nyra7compile9parameter13ConvParameterE");
  EXPECT_DEATH(GetParam<ConvParameter>(params, "conv"),
               "Check failed: std::holds_alternative<T>\\(p\\) Parameter for 'conv' is not of "
               "type N4nyra7compile9parameter13ConvParameterE");
}

}  // namespace
}  // namespace nyra::compile
