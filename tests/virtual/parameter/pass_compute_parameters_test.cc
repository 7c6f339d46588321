// Parameter records, the packer's offsets, the packed buffer, the subgraph byte ranges, the
// typed record lookup, and the parameter pass with the packer of each IP generation.
#include "virtual/parameter/pass_compute_parameters.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "support/ir_builders.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/parameter/compute_parameters_act_impl.h"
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
  // The tests that use this packer call Add themselves, so there is no graph to walk here.
  void DoIt() override {}
};

// Counts upward from first, so Bytes(3, 1) is {1, 2, 3}. Neighbouring bytes differ, which makes a
// blob copied to the wrong position show up in a comparison. The values wrap to 0 after 255.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// The generic lambda is instantiated for each alternative of the variant, so it compiles only
// while each one has an offset member, and std::visit also needs that member to have the same type
// throughout.
uint64_t OffsetOf(const ParameterVariant& record) {
  return std::visit([](const auto& r) { return r.offset; }, record);
}

// Pins the position of each alternative in the variant. Kinds() and the per-generation table
// further down compare raw index numbers, so inserting or moving an alternative would silently
// change what those numbers mean if this test did not fail first.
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
  // The offset of 77 is a decoy: Add replaces it with the running total, which is still 0 for the
  // first record.
  packer.Add("a", NodeParameter{.offset = 77, .data = Bytes(3, 1)});
  // An empty blob still gets a record, at offset 3, but does not advance the total. "c" therefore
  // also lands on 3, and the total ends at 3 + 0 + 5 = 8.
  packer.Add("b", ConvParameter{.data = {}, .input_zp = 4});
  packer.Add("c", UpsamplingParameter{.data = Bytes(5, 10)});
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("a")), 0u);
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("b")), 3u);
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("c")), 3u);
  EXPECT_EQ(packer.next_offset, 8u);
  // Add changes the offset only; the other fields of the record, such as the zero point, must come
  // through as given.
  EXPECT_EQ(std::get<ConvParameter>(packer.node_parameters.at("b")).input_zp, 4);

  ParameterContainer container;
  // Assigns a copy of the packer's map, offsets included. Pack then lays the blobs out by those
  // offsets, and "b" contributes no bytes between 3 and 10.
  container.parameters["f"] = packer.node_parameters;
  const std::vector<uint8_t> expected = {1, 2, 3, 10, 11, 12, 13, 14};
  EXPECT_EQ(container.Pack("f"), expected);
}

// Adding an id twice replaces the record, even with another alternative, but does not rewind the
// total. The first blob took bytes 0 and 1, so the second starts at 2 and the total becomes 2 + 4
// = 6.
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
  // Moves the running total close to the limit by hand, so the boundary can be tested without
  // allocating a huge blob.
  packer.next_offset = kMaxPackedParameterBytes - 3;
  packer.Add("fits", NodeParameter{.data = Bytes(2, 0)});
  // The limit is exclusive. Two more bytes reach the maximum minus 1 and are accepted, while a
  // single further byte would make the total equal to the maximum and must throw.
  EXPECT_EQ(packer.next_offset, kMaxPackedParameterBytes - 1);
  try {
    packer.Add("too_far", NodeParameter{.data = Bytes(1, 0)});
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    // The message has to name the node, in quotes, so that a user can tell which blob crossed the
    // limit.
    EXPECT_NE(std::string(e.what()).find("'too_far'"), std::string::npos) << e.what();
  }
  // The limit is checked before the record is stored, so a rejected Add leaves no entry behind.
  EXPECT_FALSE(packer.node_parameters.contains("too_far"));
}

// A function without records and a function whose records have only empty blobs both pack to an
// empty buffer; neither is an error.
TEST(ParameterContainer, PacksEmptyFunctions) {
  ParameterContainer container;
  container.parameters["none"] = {};
  container.parameters["empty"] = {{"x", NodeParameter{}}, {"y", ActRegularParameter{}}};
  EXPECT_TRUE(container.Pack("none").empty());
  EXPECT_TRUE(container.Pack("empty").empty());
}

TEST(ParameterContainerDeath, PackNeedsTheFunction) {
  ParameterContainer container;
  // The container holds another function, so the failure comes from looking up an unknown name and
  // not from the container being empty. An empty entry such as "f" is valid.
  container.parameters["f"] = {};
  EXPECT_CHECK_FAILURE(container.Pack("g"), "Check failed: parameters.contains\\(graph_id\\) ");
}

// Subgraph byte ranges.
ir::InternalGraph Subgraph(const std::vector<std::string>& act_ids) {
  // Builds one Var named "in", one ActRegular per id that reads it, and an output node listing
  // those ids. With no ids only the Var and an output node without outputs remain.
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

// Each row is (node id, offset, blob size). The blobs are zero-filled because the range
// computation is tested on offsets and sizes, not on content.
NodeParameterMap Records(const std::vector<std::tuple<std::string, uint64_t, size_t>>& rows) {
  NodeParameterMap params;
  for (const auto& [id, offset, size] : rows) {
    params[id] = ActRegularParameter{.offset = offset, .data = std::vector<uint8_t>(size)};
  }
  return params;
}

TEST(FindParamOffsets, VarAndOutputOnlyHaveNoRange) {
  // The record is stored under the Var's own id and has 16 bytes, yet the range stays (-1, -1): a
  // Var does not count towards a subgraph's parameters.
  const NodeParameterMap params = Records({{"in", 0, 16}});
  EXPECT_EQ(FindParamOffsets(0, Subgraph({}), params), std::make_pair(-1, -1));
}

TEST(FindParamOffsets, SpansFromTheLowestOffsetBySummedSizes) {
  const NodeParameterMap params = Records({{"a", 100, 20}, {"b", 40, 10}, {"other", 0, 40}});
  // The start is the lowest offset, min(100, 40) = 40, and the end is the start plus the summed
  // sizes, 40 + 20 + 10 = 70. It is not the highest end, which would be 120. "other" is outside
  // the subgraph and "no_record" has no entry, so neither adds anything.
  EXPECT_EQ(FindParamOffsets(3, Subgraph({"a", "b", "no_record"}), params), std::make_pair(40, 70));
}

// Records that exist but sum to zero bytes give the same (-1, -1) as having no records, although
// their offset of 12 is a valid position. A graph without operators gives that result too.
TEST(FindParamOffsets, EmptyBlobsHaveNoRange) {
  const NodeParameterMap params = Records({{"a", 12, 0}, {"b", 12, 0}});
  EXPECT_EQ(FindParamOffsets(0, Subgraph({"a", "b"}), params), std::make_pair(-1, -1));
  EXPECT_EQ(FindParamOffsets(0, ir::InternalGraph{}, params), std::make_pair(-1, -1));
}

TEST(FindParamOffsets, RejectsAnEndBeyond32Bits) {
  // The start, 2^31 - 4, still fits a signed 32-bit integer, but the end is 2^31 + 4 and does not.
  // Only the sum reveals the overflow, so checking the start alone would miss it.
  const NodeParameterMap params = Records({{"a", (uint64_t{1} << 31) - 4, 8}});
  EXPECT_THROW(FindParamOffsets(0, Subgraph({"a"}), params), std::runtime_error);
}

// The lookup must return the complete record, with the offset and the type-specific zero point as
// well as the bytes.
TEST(GetParam, CopiesTheRecord) {
  const NodeParameterMap params = {
      {"conv", ConvParameter{.offset = 8, .data = {1, 2}, .input_zp = -3}}};
  const ConvParameter record = GetParam<ConvParameter>(params, "conv");
  EXPECT_EQ(record.offset, 8u);
  EXPECT_EQ(record.data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(record.input_zp, -3);
}

TEST(GetParamDeath, NamesTheNodeAndTheType) {
  // The stored record is of a different type from the one requested, which lets a single map
  // trigger both failures: an unknown id, and a known id with the wrong alternative. Both messages
  // name the requested type, not the stored one.
  const NodeParameterMap params = {{"conv", Orvik2ConvParameter{}}};
  EXPECT_CHECK_FAILURE(
      GetParam<ConvParameter>(params, "missing"),
      "Check failed: params.contains\\(id\\) Parameter container doesn't have data for "
      "node 'missing'.*N4nyra7compile9parameter13ConvParameterE");
  EXPECT_CHECK_FAILURE(
      GetParam<ConvParameter>(params, "conv"),
      "Check failed: std::holds_alternative<T>\\(p\\) Parameter for 'conv' is not of "
      "type N4nyra7compile9parameter13ConvParameterE");
}

// ---- The parameter pass ----

Arch PresetArch(const std::string& name) { return *Arch::FromString("arch: " + name); }

CCfg Config() { return *CCfg::FromString("max_tile_height: 8\nmax_tile_width: 16\n"); }

// Used as input and output channel count alike. The 1x1 kernels therefore need kC * kC = 4096
// weights and the per-channel constants kC values; both are sized from this constant, so it can be
// changed in one place.
constexpr int kC = 64;

ir::Tensor Shaped(const std::string& id, std::vector<int32_t> extents, ir::Layout layout,
                  ir::DataType type) {
  return ir::Tensor{.type = type, .shape = ir::Shape(std::move(extents), layout), .id = id};
}

// One graph with a node of every kind that some packer gives a record, plus a ReLU, which
// none does. Node ids are the kind names in lower case.
struct MixedGraph {
  // Nodes are linked by tensor id, not by pointer. The constructor appends a node before the nodes
  // that read it.
  ir::InternalGraph graph;

  template <typename N>
  void Add(N node) {
    graph.operators.emplace_back(std::move(node));
  }
  // Appends the constant node and returns its tensor, so that the caller can pass the result
  // straight on as another node's input. Int below does the same for 32-bit integers, without a
  // shape.
  ir::Tensor Float(const std::string& id, std::vector<float> values, ir::Shape shape = {}) {
    const ir::Tensor t{.type = ir::DataType::Float32, .shape = std::move(shape), .id = id};
    Add(ir::FloatVecConstant{.values = std::move(values), .output = t});
    return t;
  }
  ir::Tensor Int(const std::string& id, std::vector<int32_t> values) {
    const ir::Tensor t{.type = ir::DataType::Int32, .id = id};
    Add(ir::Int32VecConstant{.values = std::move(values), .output = t});
    return t;
  }

  MixedGraph() {
    // The two inputs have the same extents and differ only in type: the quantized nodes read in8,
    // the floating-point ones inf.
    const ir::Tensor in8 = Shaped("in8", {1, kC, 8, 8}, ir::layout::NCHW, ir::DataType::Int8);
    const ir::Tensor inf = Shaped("inf", {1, kC, 8, 8}, ir::layout::NCHW, ir::DataType::Float32);
    Add(ir::Var{.output = in8});
    Add(ir::Var{.output = inf});
    const ir::Tensor w8 = Shaped("w8", {kC, kC, 1, 1}, ir::layout::OIHW, ir::DataType::Int8);
    Add(ir::Int8VecConstant{.values = std::vector<int8_t>(kC * kC, 3), .output = w8});
    const ir::Tensor wf =
        Float("wf", std::vector<float>(kC * kC, 0.5f), ir::Shape({kC, kC, 1, 1}, ir::layout::OIHW));
    const ir::Tensor izp = Int("izp", {0});
    const ir::Tensor bias = Int("bias", std::vector<int32_t>(kC, 7));
    const ir::Tensor scales = Float("scales", std::vector<float>(kC, 0.01f));
    // The name refers to the element count, not the value: this is a single scale of 0.05, shared
    // across channels, whereas scales holds one entry for each of the kC channels.
    const ir::Tensor one = Float("one", {0.05f});
    const ir::Tensor zero = Int("zero", {0});
    const ir::Tensor fbias = Float("fbias", std::vector<float>(kC, 1.5f));

    // The id passed here is the key under which a node's record appears, so it must match the
    // spelling in the expected tables of the dispatch test.
    const auto out4 = [](const std::string& id, ir::DataType type) {
      return Shaped(id, {1, kC, 8, 8}, ir::layout::NCHW, type);
    };
    Add(ir::QuantizedConv2d{.dilations = {1, 1},
                            .groups = 1,
                            .output_channels = kC,
                            .input = in8,
                            .weight = w8,
                            .input_zero_point = izp,
                            .output = out4("qconv", ir::DataType::Int32)});
    // Takes the same input, weights and zero point as the plain quantized convolution, so a
    // different record type can only come from the node kind.
    Add(ir::QuantizedTransConv2d{.dilations = {1, 1},
                                 .groups = 1,
                                 .output_channels = kC,
                                 .input = in8,
                                 .weight = w8,
                                 .input_zero_point = izp,
                                 .output = out4("qtconv", ir::DataType::Int32)});
    Add(ir::Conv2d{.dilations = {1, 1},
                   .groups = 1,
                   .output_channels = kC,
                   .input = inf,
                   .weight = wf,
                   .output = out4("conv", ir::DataType::Float32)});
    Add(ir::TransConv2d{.dilations = {1, 1},
                        .groups = 1,
                        .output_channels = kC,
                        .input = inf,
                        .weight = wf,
                        .output = out4("tconv", ir::DataType::Float32)});
    const ir::Tensor mm_in = Shaped("mm_in", {1, 4, 40}, ir::layout::NHW, ir::DataType::Float32);
    Add(ir::Var{.output = mm_in});
    // Multiplies {1, 4, 40} by {1, 40, 48} into {1, 4, 48}. The shared extent of 40 must agree
    // between the two inputs, and the constant holds 40 * 48 = 1920 values.
    const ir::Tensor mm_data = Float("mm_data", std::vector<float>(40 * 48, 0.25f),
                                     ir::Shape({1, 40, 48}, ir::layout::NHW));
    Add(ir::MatMul{.input = mm_in,
                   .data = mm_data,
                   .output = Shaped("matmul", {1, 4, 48}, ir::layout::NHW, ir::DataType::Float32)});
    ir::ActRegular act;
    // Refers to the quantized convolution by its id. Bias and input scale have one value per
    // channel, while the zero points and the output scale have a single one.
    act.input = T("qconv", ir::DataType::Int32);
    act.bias = bias;
    act.input_scale = scales;
    act.input_zero_point = zero;
    act.output_scale = one;
    act.output_zero_point = zero;
    act.output = out4("actregular", ir::DataType::Int8);
    // -128 to 127 is the complete int8 range, so the clip bounds cut off nothing that the output
    // type could hold.
    act.clip_min = -128;
    act.clip_max = 127;
    Add(act);
    ir::ActResidual res;
    // The first operand is the convolution result with bias and per-channel scales; the second is
    // the int8 graph input with a single scale and zero point.
    res.input0 = T("qconv", ir::DataType::Int32);
    res.input1 = in8;
    res.bias0 = bias;
    res.input0_scale = scales;
    res.input0_zero_point = zero;
    res.input1_scale = one;
    res.input1_zero_point = zero;
    res.output_scale = one;
    res.output_zero_point = zero;
    res.output = out4("actresidual", ir::DataType::Int8);
    Add(res);
    ir::Upsampling up;
    up.input = in8;
    up.input_scale = one;
    up.input_zero_point = zero;
    up.method = "nearest_neighbor";
    up.coord_mode = "asymmetric";
    up.output = Shaped("upsampling", {1, kC, 16, 16}, ir::layout::NCHW, ir::DataType::Int8);
    Add(up);
    Add(ir::UpsamplingFp{.input = inf,
                         .method = "bilinear",
                         .coord_mode = "half_pixel",
                         .output = Shaped("upsamplingfp", {1, kC, 16, 16}, ir::layout::NCHW,
                                          ir::DataType::Float32)});
    Add(ir::ActRegularBf16{.input = T("conv"),
                           .bias = fbias,
                           .output = out4("actregularbf16", ir::DataType::BrainFloat16),
                           .act_type = ir::ActApproxBf16Type::SiLU});
    Add(ir::ActResidualBf16{.input0 = T("conv"),
                            .input1 = inf,
                            .bias0 = fbias,
                            .output = out4("actresidualbf16", ir::DataType::BrainFloat16)});
    // Although this is not a residual node, the Orvik2c table expects alternative 7 for it, the
    // same record type that actresidualbf16 gets.
    ir::ActInternal internal{.input = T("matmul"), .output = T("actinternal")};
    internal.op = ir::ActInternalOp::Exp;
    Add(internal);
    // The two Float calls run while the argument is being built, so the constants "cs" and "cz"
    // enter the graph ahead of the node that reads them.
    Add(ir::ConvertType{
        .input = T("conv"),
        .scale = Float("cs", {0.5f}, ir::Shape({1}, ir::layout::x)),
        .zero_point = Float("cz", {3.0f}, ir::Shape({1}, ir::layout::x)),
        .output = Shaped("converttype", {1, 8, 8}, ir::layout::NHW, ir::DataType::Int8)});
    Add(ir::Transpose{.input = T("matmul"),
                      .dims = {{3, 0, 0}, {11, 0, 0}},
                      .perm = {1, 0},
                      .output = ir::Tensor{.type = ir::DataType::BrainFloat16, .id = "transpose"}});
    // The output node lists only this tensor. The expected tables still contain records for nodes
    // such as actregular, so a node gets its record whether or not the graph output depends on it.
    Add(ir::ReLU{.input = inf, .output = T("relu")});
    Add(ir::OutputNode{.outputs = {T("relu")}});
  }
};

ir::InternalModule ModuleOf(std::map<std::string, ir::InternalGraph> functions) {
  ir::InternalModule module;
  module.functions = std::move(functions);
  return module;
}

// Node id -> record alternative of one function.
std::map<std::string, size_t> Kinds(const NodeParameterMap& records) {
  // Nodes without a record have no key here. Comparing the complete map therefore catches an
  // unexpected record as well as a missing one.
  std::map<std::string, size_t> kinds;
  for (const auto& [id, record] : records) kinds[id] = record.index();
  return kinds;
}

struct PackerCase {
  // Becomes the suffix of the generated test name, for which GoogleTest accepts only letters,
  // digits and underscores, and which must be unique within the suite.
  const char* name;
  const char* preset;
  // The complete expectation for one preset. A node left out must have no record: "conv" appears
  // for Orvik2c only, so the other two packers have to skip floating-point convolutions.
  std::map<std::string, size_t> kinds;
};

class PackerDispatch : public ::testing::TestWithParam<PackerCase> {};

// Inside this fixture GetParam() is GoogleTest's accessor for the current case; as a class member
// it hides the parameter::GetParam imported at the top.
TEST_P(PackerDispatch, GivesTheRecordKindsOfItsGeneration) {
  const ParameterContainer container = PassComputeParameters(
      ModuleOf({{"f", MixedGraph().graph}}), PresetArch(GetParam().preset), Config());
  EXPECT_EQ(Kinds(container.parameters.at("f")), GetParam().kinds);
}

// Alternatives: 0 NodeParameter, 1 ConvParameter, 2 Orvik2ConvParameter, 3 ActRegularParameter,
// 4 ActRegularBf16Parameter, 5 ActRegularOrvik1Parameter, 6 ActResidualParameter,
// 7 ActResidualBf16Parameter, 8 ActResidualOrvik1Parameter, 9 UpsamplingParameter,
// 10 ReshaperParameter.
INSTANTIATE_TEST_SUITE_P(Generations, PackerDispatch,
                         ::testing::Values(PackerCase{"Latest",
                                                      "AXOK140R0001",
                                                      {{"qconv", 1},
                                                       {"qtconv", 1},
                                                       {"actregular", 3},
                                                       {"actresidual", 6},
                                                       {"upsampling", 9}}},
                                           PackerCase{"Orvik1",
                                                      "AXOM180R0002",
                                                      {{"qconv", 1},
                                                       {"qtconv", 1},
                                                       {"actregular", 5},
                                                       {"actresidual", 8},
                                                       {"upsampling", 9}}},
                                           PackerCase{"Orvik2c",
                                                      "AXOM180R0003",
                                                      {{"conv", 2},
                                                       {"qconv", 2},
                                                       {"tconv", 2},
                                                       // The chip compiles an int8 transposed
                                                       // convolution on the integer path, which
                                                       // reads the generic record.
                                                       {"qtconv", 1},
                                                       {"matmul", 2},
                                                       {"actregular", 3},
                                                       {"actresidual", 6},
                                                       {"upsampling", 9},
                                                       {"upsamplingfp", 9},
                                                       {"actregularbf16", 4},
                                                       {"actresidualbf16", 7},
                                                       {"actinternal", 7},
                                                       {"converttype", 0},
                                                       {"transpose", 10}}}),
                         [](const ::testing::TestParamInfo<PackerCase>& info) {
                           return info.param.name;
                         });

TEST(PassComputeParameters, RecordsMatchTheirComputeFunctions) {
  const MixedGraph mixed;
  // Built from the same graph that is copied into the module, so the direct call below sees the
  // same inputs as the packer did.
  const Relations relations(mixed.graph);
  const Arch arch = PresetArch("AXOM180R0003");
  const ParameterContainer container =
      PassComputeParameters(ModuleOf({{"f", mixed.graph}}), arch, Config());
  const NodeParameterMap& records = container.parameters.at("f");
  const auto* act = relations.ops.at("actregularbf16").get<ir::ActRegularBf16>();
  // Computes the record without a packer as the reference. Offsets are not compared, because the
  // packer assigns them from the blobs added earlier.
  const auto expected = parameter::ComputeActRegularBf16Parameters(*act, relations, arch);
  const auto stored = GetParam<parameter::ActRegularBf16Parameter>(records, "actregularbf16");
  EXPECT_EQ(stored.data, expected.data);
  EXPECT_EQ(stored.word_size, 8u);
  EXPECT_EQ(stored.lut_scale, expected.lut_scale);
  EXPECT_EQ(GetParam<parameter::ReshaperParameter>(records, "transpose").code_size, 192u);
}

TEST(PassComputeParameters, PackedBufferHoldsEveryBlobAtItsOffset) {
  const ParameterContainer container = PassComputeParameters(ModuleOf({{"f", MixedGraph().graph}}),
                                                             PresetArch("AXOM180R0003"), Config());
  const NodeParameterMap& records = container.parameters.at("f");
  const std::vector<uint8_t> packed = container.Pack("f");
  // Records are added in id order and the map iterates in that same order, so each offset must
  // equal the summed sizes of the blobs already visited.
  uint64_t expected_offset = 0;
  for (const auto& [id, record] : records) {
    const uint64_t offset = OffsetOf(record);
    // The explicit reference return type avoids copying the blob; the reference stays valid
    // because container outlives the loop.
    const std::vector<uint8_t>& data =
        std::visit([](const auto& r) -> const std::vector<uint8_t>& { return r.data; }, record);
    EXPECT_EQ(offset, expected_offset) << id;
    // Must stop the test on failure, since the slice below would otherwise read past the end of
    // the packed buffer.
    ASSERT_LE(offset + data.size(), packed.size()) << id;
    EXPECT_EQ(
        std::vector<uint8_t>(packed.begin() + static_cast<std::ptrdiff_t>(offset),
                             packed.begin() + static_cast<std::ptrdiff_t>(offset + data.size())),
        data)
        << id;
    expected_offset += data.size();
  }
  // Equality here rules out padding between blobs and trailing bytes after the last one.
  EXPECT_EQ(expected_offset, packed.size());
}

// Offsets restart for each function instead of continuing through the module. "a" and "c" hold the
// same graph, so any state carried over from one function to the next would make their packed
// buffers differ. "b" needs no parameters but still gets an empty entry.
TEST(PassComputeParameters, EveryFunctionGetsAnEntryFromOffsetZero) {
  ir::InternalGraph empty;
  empty.operators.emplace_back(ir::Var{.output = T("x")});
  empty.operators.emplace_back(ir::OutputNode{.outputs = {T("x")}});
  const ParameterContainer container = PassComputeParameters(
      ModuleOf({{"a", MixedGraph().graph}, {"b", empty}, {"c", MixedGraph().graph}}),
      PresetArch("AXOM180R0003"), Config());
  ASSERT_EQ(container.parameters.size(), 3u);
  EXPECT_TRUE(container.parameters.at("b").empty());
  EXPECT_EQ(OffsetOf(container.parameters.at("a").begin()->second), 0u);
  EXPECT_EQ(OffsetOf(container.parameters.at("c").begin()->second), 0u);
  EXPECT_EQ(container.Pack("a"), container.Pack("c"));
}

TEST(PassComputeParameters, FirstGenerationNameWinsOverTheSecondGenerationFlag) {
  Arch arch = PresetArch("AXOM180R0002");
  // Sets the second-generation flag on a preset whose name selects the first-generation packer.
  // The name decides: actregular keeps alternative 5, and the nodes that only Orvik2c handles stay
  // without records.
  arch.has_axo2 = true;
  const ParameterContainer container =
      PassComputeParameters(ModuleOf({{"f", MixedGraph().graph}}), arch, Config());
  const auto kinds = Kinds(container.parameters.at("f"));
  EXPECT_EQ(kinds.at("actregular"), 5u);
  EXPECT_FALSE(kinds.contains("conv"));
  EXPECT_FALSE(kinds.contains("actinternal"));
}

TEST(PassComputeParameters, ChecksTheArchitectureFirst) {
  Arch arch = PresetArch("AXOM180R0003");
  arch.channels = 4;
  ir::InternalGraph empty;
  // The graph has nothing to compute parameters for, so the exception can only come from checking
  // the altered channel count.
  empty.operators.emplace_back(ir::OutputNode{});
  EXPECT_THROW(PassComputeParameters(ModuleOf({{"f", empty}}), arch, Config()),
               std::invalid_argument);
}

// A packer whose every Var gets a 4-byte blob; it records the order of its calls.
struct FourBytePacker : parameter::LatestParameterPacker {
  using LatestParameterPacker::LatestParameterPacker;
  // Mutable because the call operator that appends to it is const.
  mutable std::vector<std::string> calls;

  // Passing the derived type lets the traversal find the Var overload below. That overload hides
  // the call operators inherited from the base class, as only the constructors are brought in with
  // a using-declaration.
  void DoIt() override { Impl<FourBytePacker>(); }
  std::optional<ParameterVariant> operator()(const ir::Var& node) const {
    calls.push_back(node.output.id);
    return NodeParameter{.data = {1, 2, 3, 4}};
  }
};

TEST(LatestParameterPacker, VisitsNodesInByteWiseIdOrder) {
  ir::InternalGraph graph;
  // Inserted in neither numeric nor byte-wise order. The expected visit is a10, a7, b1, because
  // '1' sorts before '7' regardless of the number it starts. With 4 bytes apiece the offsets
  // become 0, 4 and 8.
  for (const char* id : {"b1", "a7", "a10"}) graph.operators.emplace_back(ir::Var{.output = T(id)});
  graph.operators.emplace_back(ir::OutputNode{});
  const Relations relations(graph);
  const Arch arch = PresetArch("AXOM180R0003");
  const CCfg ccfg = Config();
  FourBytePacker packer(relations, arch, ccfg);
  packer.DoIt();
  EXPECT_EQ(packer.calls, (std::vector<std::string>{"a10", "a7", "b1"}));
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("a10")), 0u);
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("a7")), 4u);
  EXPECT_EQ(OffsetOf(packer.node_parameters.at("b1")), 8u);
  EXPECT_EQ(packer.next_offset, 12u);
}

}  // namespace
}  // namespace nyra::compile
