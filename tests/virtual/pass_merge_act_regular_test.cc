// Regular activation merge: each chain shape and what it contributes, the matcher order, the
// first-generation numbering, failures, the final order, and results within one step of the
// unfused chains.
#include "virtual/pass_merge_act_regular.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "int8_net.h"
#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using test::Find;
using test::Ids;
using test::Int8Net;
using test::OnlyGraph;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests run the pass for two chips, and the act_type codes tell them apart: a clip chain gives
// 2 here and 0 on Orvik1(), a hard swish gives 7 here and 1 there.
Arch Generic() { return test::QuantizedTestArch(); }
Arch Orvik1() { return Arch::FromString("arch: \"AXOM180R0002\"").value(); }

// The worked chain: conv C (Int32 1x16x8x8) -> BiasAdd D (bias B) -> Requantize R (S1, Z1, S2,
// Z2; `type`), then what `tail` appends; the OutputNode reads what `tail` returns.
Int8Net Chain(const std::function<ir::Tensor(Int8Net&, const ir::Tensor&)>& tail,
              ir::DataType type = ir::DataType::Int8) {
  // Nodes are appended in the order they are built, so the graph is in dependency order before the
  // pass runs. WorkedClipChain compares the exact id list and therefore depends on this order.
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 4, 8, 8});
  const ir::Tensor c = net.Conv("C", x, 16, 3, 1, 0);
  const ir::Tensor b = net.I32("B", std::vector<std::int32_t>(16, 5));
  const ir::Tensor d = net.BiasAdd("D", c, b);
  ir::Requantize rq;
  rq.input = d;
  // The four constants get fixed ids, so a test can tell by name which of them ended up in the
  // fused node.
  rq.input_scale = net.F32("S1", {0.001F});
  rq.input_zero_point = net.I32("Z1", {0});
  rq.output_scale = net.F32("S2", {0.1F});
  rq.output_zero_point = net.I32("Z2", {-3});
  rq.output = ir::Tensor{type, d.shape, "R"};
  net.Push(rq);
  // The tail runs after R is pushed and before the OutputNode is, so whatever it appends stands
  // between the two. It must return the tensor the graph ends in.
  net.Output({tail(net, rq.output)});
  return net;
}

// Leaves the Requantize as the end of the chain, so the fused node takes the id R.
ir::Tensor NoTail(Int8Net&, const ir::Tensor& r) { return r; }

// The fractional bounds show how they become integers: truncation toward zero gives -3 and 100,
// where rounding to nearest would give -4 and 101.
ir::Tensor ClipTail(Int8Net& net, const ir::Tensor& r) { return net.Clip("K", r, -3.7F, 100.9F); }

// The constants are named after `id`, so several of these can stand in one net. The output
// parameters (0.2, 1) differ from the input ones (0.1, 0), so a block that kept the wrong pair
// would show. The output is Int8 whatever the type of `in`.
ir::Tensor LeakyRelu(Int8Net& net, const std::string& id, const ir::Tensor& in) {
  ir::LeakyReLU n;
  n.input = in;
  n.input_scale = net.F32(id + "_is", {0.1F});
  n.input_zero_point = net.I32(id + "_iz", {0});
  n.output_scale = net.F32(id + "_os", {0.2F});
  n.output_zero_point = net.I32(id + "_oz", {1});
  n.negative_slope = 0.1;
  n.output = ir::Tensor{ir::DataType::Int8, in.shape, id};
  return net.Push(n);
}

// The output constants are called S3 and Z3 whatever `id` is, to set them apart from the S2 and Z2
// of the Requantize; a net can therefore hold only one of these without repeating an id.
ir::Tensor HardSwish(Int8Net& net, const std::string& id, const ir::Tensor& in,
                     float output_scale = 0.3F) {
  ir::HSwish n;
  n.input = in;
  n.input_scale = net.F32(id + "_is", {0.1F});
  n.input_zero_point = net.I32(id + "_iz", {0});
  n.output_scale = net.F32("S3", {output_scale});
  n.output_zero_point = net.I32("Z3", {2});
  n.output = ir::Tensor{ir::DataType::Int8, in.shape, id};
  return net.Push(n);
}

// Requantize R (Int32) -> Clip (-128, 127) -> Cast to `type`.
ir::Tensor ClipCast(Int8Net& net, const ir::Tensor& r, ir::DataType type = ir::DataType::Int8) {
  // The Clip comes before the Cast, so values are bounded while still Int32. Callers therefore
  // build the chain with an Int32 Requantize.
  const ir::Tensor k = net.Clip("K1", r, -128.0F, 127.0F);
  return net.Cast("KC", k, type);
}

// A copy of the ActRegular `id` of `g` (a default one when there is none).
ir::ActRegular ActOf(const ir::InternalGraph& g, const std::string& id) {
  // A missing node is recorded as a failure and a default node is returned, so the caller's later
  // expectations run and fail instead of dereferencing null.
  const auto* act = Find<ir::ActRegular>(g, id);
  EXPECT_NE(act, nullptr) << id;
  return act != nullptr ? *act : ir::ActRegular{};
}

// True when every node stands after the producers of the tensors it takes.
bool InDependencyOrder(const ir::InternalGraph& g) {
  // One pass over the nodes in graph order, remembering the ids already met: an argument not yet
  // in `seen` is produced later or not at all. A node without an entry in `arguments` counts as
  // having no producers.
  const Relations rel(g);
  std::set<std::string> seen;
  for (const std::string& id : rel.op_ids) {
    const auto args = rel.arguments.find(id);
    if (args != rel.arguments.end()) {
      for (const std::string& arg : args->second) {
        if (seen.count(arg) == 0) return false;
      }
    }
    seen.insert(id);
  }
  return true;
}

// The fused node takes the id of the last node of the chain, K, so the graph output needs no
// renaming. Its input is what the BiasAdd read, the bias comes from the BiasAdd, and the scales
// and zero points come from the Requantize.
TEST(PassMergeRegularActivation, WorkedClipChain) {
  const Int8Net net = Chain(ClipTail);
  const ir::InternalGraph g = OnlyGraph(passMergeRegularActivation(net.Module(), Generic()));
  const ir::ActRegular act = ActOf(g, "K");
  EXPECT_EQ(act.input.id, "C");
  EXPECT_EQ(act.bias.id, "B");
  EXPECT_EQ(act.input_scale.id, "S1");
  EXPECT_EQ(act.input_zero_point.id, "Z1");
  EXPECT_EQ(act.output_scale.id, "S2");
  EXPECT_EQ(act.output_zero_point.id, "Z2");
  // Comparing the serialized tensor covers id, shape and type in one check.
  EXPECT_EQ(test::Bytes(act.output),
            test::Bytes(test::MakeTensor("K", {1, 16, 8, 8}, ir::DataType::Int8)));
  EXPECT_EQ(act.clip_min, -3);
  EXPECT_EQ(act.clip_max, 100);
  EXPECT_EQ(act.negative_slope, 0.0);
  EXPECT_EQ(act.act_type, 2);
  EXPECT_EQ(act.scale_factor, 0.0);
  // Where the Clip stood: the convolution, then the ActRegular; D and R are gone.
  EXPECT_THAT(Ids(g), ElementsAre("x", "C_w", "C_is", "C_iz", "C_ws", "C_wz", "B", "S1", "Z1", "S2",
                                  "Z2", "C", "K", "GraphOutputs"));
  EXPECT_THAT(g.GetOutputs(), ElementsAre("K"));
  EXPECT_THAT(g.quantization_params, IsEmpty());
  EXPECT_EQ(g.name_counter, 0);

  // The expected node is the generic one with only act_type replaced; comparing the bytes shows
  // that no other field of a clip chain depends on the chip.
  const ir::InternalGraph orvik = OnlyGraph(passMergeRegularActivation(net.Module(), Orvik1()));
  ir::ActRegular expected = act;
  expected.act_type = 0;
  EXPECT_EQ(test::Bytes(ActOf(orvik, "K")), test::Bytes(expected));
}

// Calls the builder directly on nodes looked up by id, without a matcher. The NodeDef passed in
// still lists R as the input of K; the record that comes back keeps the name K but lists the six
// tensors the fused node reads.
TEST(PassMergeRegularActivation, RecordListsTheSixInputs) {
  Int8Net net = Chain(ClipTail);
  const ir::InternalGraph g = net.graph();
  const Relations rel(g);
  const NodeDef record =
      BuildActRegular(*rel.ops.at("R").get<ir::Requantize>(), *rel.ops.at("D").get<ir::BiasAdd>(),
                      *rel.ops.at("K").get<ir::Clip>(), std::nullopt, std::nullopt,
                      NodeDef(rel.ops.at("K"), {"R"}), Generic());
  EXPECT_EQ(record.name, "K");
  EXPECT_EQ(record.op, 17);
  EXPECT_THAT(record.inputs, ElementsAre("C", "B", "S1", "Z1", "S2", "Z2"));
}

// In this chain the Clip follows the Requantize directly and no Cast, LeakyReLU or hard swish
// comes after it, so a matcher for a longer or different shape has to leave `changed` false.
TEST(PassMergeRegularActivation, OnlyTheClipMatcherFindsTheWorkedChain) {
  const ir::InternalModule mod = Chain(ClipTail).Module();
  using Matcher = ir::InternalModule (*)(const ir::InternalModule&, const Arch&, bool&);
  const Matcher others[] = {MatchHSwish, MatchClipCastLeakyReLU, MatchLeakyReLU, MatchClipCastClip,
                            MatchClipCast};
  for (const Matcher matcher : others) {
    bool changed = false;
    matcher(mod, Generic(), changed);
    EXPECT_FALSE(changed);
  }
  bool changed = false;
  const ir::InternalModule fused = MatchClip(mod, Generic(), changed);
  EXPECT_TRUE(changed);
  // Reset by hand, so that the true left by the first call cannot pass for a second match. The
  // fused module holds no clip chain any more, so a caller that repeats the matcher until nothing
  // changes comes to an end.
  changed = false;
  MatchClip(fused, Generic(), changed);
  EXPECT_FALSE(changed);
}

// `min` and `max` are read only when `clipped` is set; otherwise the chain ends at the Requantize
// and the bounds follow from `type`.
struct BoundsCase {
  const char* name;
  ir::DataType type;
  float min, max;
  bool clipped;
  std::int32_t clip_min, clip_max;
};

class ActRegularBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(ActRegularBounds, FromTheClipOrTheOutputType) {
  const BoundsCase& c = GetParam();
  const Int8Net net = Chain(
      [&](Int8Net& n, const ir::Tensor& r) { return c.clipped ? n.Clip("K", r, c.min, c.max) : r; },
      c.type);
  const ir::InternalGraph g = OnlyGraph(passMergeRegularActivation(net.Module(), Generic()));
  // The fused node is named after the last node of the chain: the Clip if there is one, else the
  // Requantize.
  const ir::ActRegular act = ActOf(g, c.clipped ? "K" : "R");
  EXPECT_EQ(act.clip_min, c.clip_min);
  EXPECT_EQ(act.clip_max, c.clip_max);
}

// Without a Clip, Int8 gives -128..127, while UInt8 and Int32 both give 0..255. With one, its
// bounds are truncated toward zero: -0.5 and 0.9 both become 0, and 6.99 becomes 6. The names
// become part of the test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActRegularBounds,
    ::testing::Values(BoundsCase{"Int8", ir::DataType::Int8, 0, 0, false, -128, 127},
                      BoundsCase{"UInt8", ir::DataType::UInt8, 0, 0, false, 0, 255},
                      BoundsCase{"Int32", ir::DataType::Int32, 0, 0, false, 0, 255},
                      BoundsCase{"TruncNeg", ir::DataType::Int8, -0.5F, 6.99F, true, 0, 6},
                      BoundsCase{"TruncPos", ir::DataType::Int8, 0.9F, 127.0F, true, 0, 127}),
    [](const auto& info) { return std::string(info.param.name); });

// The hard swish sits after the Requantize, so the block has to deliver the output domain of H: S3
// and Z3 replace S2 and Z2. With no Clip in the chain, the bounds are the Int8 range.
TEST(PassMergeRegularActivation, HardSwishTakesItsOutputParameters) {
  const Int8Net net = Chain([](Int8Net& n, const ir::Tensor& r) { return HardSwish(n, "H", r); });
  for (const bool orvik : {false, true}) {
    const ir::InternalGraph g =
        OnlyGraph(passMergeRegularActivation(net.Module(), orvik ? Orvik1() : Generic()));
    const ir::ActRegular act = ActOf(g, "H");
    EXPECT_EQ(act.output_scale.id, "S3");
    EXPECT_EQ(act.output_zero_point.id, "Z3");
    EXPECT_EQ(act.clip_min, -128);
    EXPECT_EQ(act.clip_max, 127);
    EXPECT_EQ(act.act_type, orvik ? 1 : 7);
    // The comparison is exact: the factor must be the double nearest to 1/6, not a float widened
    // to double.
    EXPECT_EQ(act.scale_factor, 0.16666666666666666);
    EXPECT_EQ(Find<ir::Requantize>(g, "R"), nullptr);
  }
}

// The generic unit holds round(6 / scale) in 9 bits: below 6/255 the hard swish would saturate
// there, so the generic IP refuses it; the first-generation chip works in the accumulator domain
// and takes it.
TEST(PassMergeRegularActivation, HardSwishBelowTheSmallestScaleIsRefusedOnTheGenericIp) {
  // 6 / 0.0106 is about 566, far beyond 255, the top of a signed 9-bit value; 6 / 0.0234 is about
  // 256.4 and misses it only just, which tests the limit closely from below.
  for (const float scale : {0.0106F, 0.0234F}) {
    const Int8Net net =
        Chain([scale](Int8Net& n, const ir::Tensor& r) { return HardSwish(n, "H", r, scale); });
    std::ostringstream want;
    // The scale is printed with the stream's default precision, so the pass has to format it the
    // same way. Only the start of the message is compared; what follows may change freely.
    want << "Hard swish H: its scale " << scale << " is below 0.0235294 (6/255)";
    try {
      passMergeRegularActivation(net.Module(), Generic());
      ADD_FAILURE() << "no exception for scale " << scale;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(want.str()));
    }
    EXPECT_EQ(ActOf(OnlyGraph(passMergeRegularActivation(net.Module(), Orvik1())), "H").act_type,
              1);
  }
  // The limit itself is allowed: a scale equal to kHardSwishMinScale still fuses, so the check
  // must refuse only smaller values.
  const Int8Net at_bound = Chain(
      [](Int8Net& n, const ir::Tensor& r) { return HardSwish(n, "H", r, kHardSwishMinScale); });
  EXPECT_EQ(
      ActOf(OnlyGraph(passMergeRegularActivation(at_bound.Module(), Generic())), "H").act_type, 7);
}

// The Requantize stays in Int32 and the Clip and Cast narrow its result before the LeakyReLU. The
// fused node takes its output parameters and slope from the LeakyReLU.
TEST(PassMergeRegularActivation, ClipCastLeakyReLUFusesAllSixNodes) {
  const Int8Net net =
      Chain([](Int8Net& n, const ir::Tensor& r) { return LeakyRelu(n, "L", ClipCast(n, r)); },
            ir::DataType::Int32);
  const ir::InternalGraph g = OnlyGraph(passMergeRegularActivation(net.Module(), Generic()));
  const ir::ActRegular act = ActOf(g, "L");
  EXPECT_EQ(act.clip_min, -128);
  EXPECT_EQ(act.clip_max, 127);
  EXPECT_EQ(act.negative_slope, 0.1);
  EXPECT_EQ(act.act_type, 2);
  EXPECT_EQ(act.output_scale.id, "L_os");
  for (const char* gone : {"D", "R", "K1", "KC"}) {
    EXPECT_EQ(test::Find<ir::Clip>(g, gone), nullptr) << gone;
    EXPECT_EQ(test::Find<ir::Cast>(g, gone), nullptr) << gone;
  }
  // The LeakyReLU's own input parameters stay, unread.
  EXPECT_NE(Find<ir::FloatVecConstant>(g, "L_is"), nullptr);
}

// A LeakyReLU of slope 0 is a ReLU into another domain (of a pool, say); the block applies no
// slope of 0, so it clips at the output's zero point. Without that bound a signed output kept
// its negative values (a ReLU of a pool read by a transposed convolution, whose input domain is
// symmetric, passed them on); a leaky one keeps the full range of its type.
TEST(PassMergeRegularActivation, LeakyReLUOfSlopeZeroClipsAtTheOutputZeroPoint) {
  const struct {
    const char* name;
    double slope;
    ir::DataType type;
    // Example: with zero point -20 the real value 0 is level -20, so a ReLU must not go below -20,
    // and clip_min is -20. The leaky row has zero point 1 but keeps -128, as its negative values
    // are wanted.
    std::int32_t zero_point, clip_min, clip_max;
  } cases[] = {
      {"Leaky", 0.1, ir::DataType::Int8, 1, -128, 127},
      {"ReLUIntoASymmetricDomain", 0.0, ir::DataType::Int8, 0, 0, 127},
      {"ReLUIntoASignedDomain", 0.0, ir::DataType::Int8, -20, -20, 127},
      {"ReLUIntoAnUnsignedDomain", 0.0, ir::DataType::UInt8, 0, 0, 255},
  };
  for (const auto& c : cases) {
    const Int8Net net = Chain(
        [&](Int8Net& n, const ir::Tensor& r) {
          ir::LeakyReLU l;
          // ClipCast clips to -128..127 even when it casts to UInt8, yet the unsigned row expects
          // 0..255. The bounds therefore come from the LeakyReLU's output type and zero point, not
          // from the inner Clip.
          l.input = ClipCast(n, r, c.type);
          l.input_scale = n.F32("L_is", {0.1F});
          l.input_zero_point = n.I32("L_iz", {0});
          l.output_scale = n.F32("L_os", {0.2F});
          l.output_zero_point = n.I32("L_oz", {c.zero_point});
          l.negative_slope = c.slope;
          l.output = ir::Tensor{c.type, r.shape, "L"};
          return n.Push(l);
        },
        ir::DataType::Int32);
    for (const bool orvik : {false, true}) {
      const ir::ActRegular act = ActOf(
          OnlyGraph(passMergeRegularActivation(net.Module(), orvik ? Orvik1() : Generic())), "L");
      EXPECT_EQ(act.clip_min, c.clip_min) << c.name;
      EXPECT_EQ(act.clip_max, c.clip_max) << c.name;
      EXPECT_EQ(act.negative_slope, c.slope) << c.name;
    }
  }
}

// K1 allows -128..127 and K2 only 0..127. A block that kept the bounds of K1 would let negative
// levels through.
TEST(PassMergeRegularActivation, ClipCastClipTakesTheLastBounds) {
  const Int8Net net = Chain(
      [](Int8Net& n, const ir::Tensor& r) { return n.Clip("K2", ClipCast(n, r), 0.0F, 127.0F); },
      ir::DataType::Int32);
  const ir::ActRegular act =
      ActOf(OnlyGraph(passMergeRegularActivation(net.Module(), Generic())), "K2");
  EXPECT_EQ(act.clip_min, 0);
  EXPECT_EQ(act.clip_max, 127);
}

// Only the part up to the Cast is fused, so the new node is called KC and the hard swish goes on
// reading that id. The bounds are those of the Clip, -128..127, although the output is UInt8: an
// explicit Clip wins over the range of the type.
TEST(PassMergeRegularActivation, HardSwishAfterClipCastStaysSeparate) {
  const Int8Net net = Chain(
      [](Int8Net& n, const ir::Tensor& r) {
        return HardSwish(n, "H", ClipCast(n, r, ir::DataType::UInt8));
      },
      ir::DataType::Int32);
  const ir::InternalGraph g = OnlyGraph(passMergeRegularActivation(net.Module(), Generic()));
  const ir::ActRegular act = ActOf(g, "KC");
  EXPECT_EQ(act.output.type, ir::DataType::UInt8);
  EXPECT_EQ(act.clip_min, -128);
  EXPECT_EQ(act.clip_max, 127);
  ASSERT_NE(Find<ir::HSwish>(g, "H"), nullptr);
  EXPECT_EQ(Find<ir::HSwish>(g, "H")->input.id, "KC");
}

// Two near misses in one graph: D adds its bias to a graph input instead of a convolution result,
// and R2 requantizes C with no BiasAdd between them. Neither may fuse, and the module must come
// back byte for byte the same.
TEST(PassMergeRegularActivation, ChainsWithoutQuantizedConvolutionOrBiasStay) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 4, 8, 8}, ir::DataType::Int32);
  const ir::Tensor b = net.I32("B", std::vector<std::int32_t>(4, 5));
  const ir::Tensor d = net.BiasAdd("D", x, b);
  const ir::Tensor r = net.Requantize("R", d, {0.1F}, 0, 0.1F, 0, ir::DataType::Int8);
  const ir::Tensor c = net.Conv("C", r, 4, 1, 0, 0);
  const ir::Tensor r2 = net.Requantize("R2", c, {0.1F}, 0, 0.1F, 0, ir::DataType::Int8);
  net.Output({r2});
  const ir::InternalModule mod = net.Module();
  const ir::InternalModule result = passMergeRegularActivation(mod, Generic());
  EXPECT_EQ(test::Bytes(result), test::Bytes(mod));
}

// Both BiasAdds read C, so fusing the first chain must neither remove the convolution nor copy it.
// It has to stay once, ahead of both fused nodes, and each bias ahead of its own.
TEST(PassMergeRegularActivation, ConvolutionFeedingTwoChainsFusesBothInDependencyOrder) {
  Int8Net net;
  const ir::Tensor x = net.Input("x", {1, 4, 8, 8});
  const ir::Tensor c = net.Conv("C", x, 16, 3, 1, 0);
  std::vector<ir::Tensor> outputs;
  for (const std::string id : {"1", "2"}) {
    const ir::Tensor d = net.BiasAdd("D" + id, c, net.I32("B" + id, std::vector<std::int32_t>(16)));
    outputs.push_back(net.Requantize("R" + id, d, {0.01F}, 0, 0.1F, 0, ir::DataType::Int8));
  }
  net.Output(outputs);
  const ir::InternalGraph g = OnlyGraph(passMergeRegularActivation(net.Module(), Generic()));
  ASSERT_NE(Find<ir::ActRegular>(g, "R1"), nullptr);
  ASSERT_NE(Find<ir::ActRegular>(g, "R2"), nullptr);
  const std::vector<std::string> ids = Ids(g);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "C"), 1);
  EXPECT_TRUE(InDependencyOrder(g));
}

// The two functions use the same ids for their inner nodes (C, B, D, R) but end differently, so
// matches must be looked up within one function: `main` ends in K, `other` in R.
TEST(PassMergeRegularActivation, FunctionsAreMergedOneByOne) {
  ir::InternalModule mod = Chain(ClipTail).Module();
  mod.functions["other"] = Chain(NoTail).graph();
  const ir::InternalModule result = passMergeRegularActivation(mod, Generic());
  EXPECT_NE(Find<ir::ActRegular>(result.functions.at("main"), "K"), nullptr);
  EXPECT_NE(Find<ir::ActRegular>(result.functions.at("other"), "R"), nullptr);
}

TEST(PassMergeRegularActivation, InnerNodeReadOutsideTheChainIsAnError) {
  Int8Net net = Chain(ClipTail);
  // Drops the OutputNode that Chain appended last; the new one reads R as well as K. Fusing would
  // remove R while the output still needs it, so the pass has to throw.
  net.graph().operators.pop_back();
  net.Output({test::MakeTensor("K", {1, 16, 8, 8}), test::MakeTensor("R", {1, 16, 8, 8})});
  EXPECT_THROW(
      {
        try {
          passMergeRegularActivation(net.Module(), Generic());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Nodes are not preserved");
          // Rethrown after the message check so that the outer EXPECT_THROW still sees the
          // exception; without it the test would fail even with the right message.
          throw;
        }
      },
      std::runtime_error);
}

// The fused block rounds as the IP does, the unfused chain requantises in float: the outputs
// differ by at most one step.
struct EquivalenceCase {
  const char* name;
  // 0 no clip, 1 clip, 2 clip and cast to UInt8; a leaky ReLU of slope 0 (a ReLU) into a domain
  // of the same scale whose zero point lies above the type's bottom, 3 after a clip and cast to
  // UInt8, 4 straight after the requantisation.
  int tail;
  // Seeds the net's random draws, so a failing case can be repeated.
  unsigned seed;
};

// A leaky ReLU of slope 0 of `in` (in scale 0.1 and zero point `in_zp`) into scale 0.1 and zero
// point `out_zp`.
ir::Tensor ReluIntoAnotherZeroPoint(Int8Net& net, const std::string& id, const ir::Tensor& in,
                                    std::int32_t in_zp, std::int32_t out_zp) {
  // Both scales are 0.1, so only the zero point moves: a level at or above `in_zp` becomes level -
  // in_zp + out_zp, and a lower one becomes out_zp. With in_zp -10 and out_zp 40, level 30 gives
  // 80 and level -50 gives 40.
  ir::LeakyReLU n;
  n.input = in;
  n.input_scale = net.F32(id + "_is", {0.1F});
  n.input_zero_point = net.I32(id + "_iz", {in_zp});
  n.output_scale = net.F32(id + "_os", {0.1F});
  n.output_zero_point = net.I32(id + "_oz", {out_zp});
  n.negative_slope = 0.0;
  n.output = ir::Tensor{in.type, in.shape, id};
  return net.Push(n);
}

class MergeKeepsResults : public ::testing::TestWithParam<EquivalenceCase> {};

TEST_P(MergeKeepsResults, WithinOneStep) {
  const EquivalenceCase& c = GetParam();
  Int8Net net(c.seed);
  const ir::Tensor x = net.Input("x", {1, 4, 6, 6});
  const ir::Tensor conv = net.Conv("conv", x, 8, 3, 1, 0, -20, 20);
  std::vector<std::int32_t> bias(8);
  for (auto& v : bias) v = net.Uniform(-500, 500);
  const ir::Tensor d = net.BiasAdd("d", conv, net.I32("b", bias));
  // One scale per output channel, between 0.0004 and 0.0012, so that the test also covers a block
  // that requantizes each channel differently.
  std::vector<float> scales(8);
  for (auto& s : scales) s = 0.0004F + 0.0001F * static_cast<float>(net.Uniform(0, 8));
  const std::int32_t zp = net.Uniform(-10, 10);
  ir::Tensor out;
  if (c.tail == 2) {
    // Adding 100 moves the zero point to 90..110, well inside 0..255, so negative sums stay
    // visible in UInt8 instead of all clipping to 0.
    const ir::Tensor r = net.Requantize("r", d, scales, 0, 0.1F, zp + 100, ir::DataType::Int32);
    out = net.Cast("out", net.Clip("k", r, 0.0F, 255.0F), ir::DataType::UInt8);
  } else if (c.tail == 3) {
    const ir::Tensor r = net.Requantize("r", d, scales, 0, 0.1F, zp + 100, ir::DataType::Int32);
    const ir::Tensor kc = net.Cast("kc", net.Clip("k", r, 0.0F, 255.0F), ir::DataType::UInt8);
    out = ReluIntoAnotherZeroPoint(net, "out", kc, zp + 100, 127);
  } else if (c.tail == 4) {
    const ir::Tensor r = net.Requantize("r", d, scales, 0, 0.1F, zp, ir::DataType::Int8);
    out = ReluIntoAnotherZeroPoint(net, "out", r, zp, 40);
  } else {
    out = net.Requantize("r", d, scales, 0, 0.1F, zp, ir::DataType::Int8);
    // A lower bound equal to the zero point makes this Clip a ReLU, since that level stands for
    // the real value 0.
    if (c.tail == 1) out = net.Clip("out", out, static_cast<float>(zp), 60.0F);
  }
  net.Output({out});
  const ir::InternalGraph fused = OnlyGraph(passMergeRegularActivation(net.Module(), Generic()));
  // The fused node keeps the id of the chain's last node, which is why the results of both graphs
  // can be looked up under the same `out.id` below.
  ASSERT_NE(Find<ir::ActRegular>(fused, out.id), nullptr);
  const std::vector<std::int8_t> input = net.Random(4 * 6 * 6);
  const auto expected = test::RunQuantized(net.graph(), {input}).at(out.id);
  const auto actual = test::RunQuantized(fused, {input}).at(out.id);
  ASSERT_EQ(actual.size(), expected.size());
  int differing = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_LE(std::abs(actual[i] - expected[i]), 1) << i;
    differing += actual[i] != expected[i] ? 1 : 0;
  }
  // One step of difference is allowed but has to be rare: of the 8 x 6 x 6 = 288 outputs fewer
  // than 72 may differ. This catches a steady bias that the check of each element would let pass.
  EXPECT_LT(differing, static_cast<int>(actual.size() / 4));
  // Demands more than ten distinct levels in the reference, so that a constant or fully saturated
  // output cannot make the comparison pass without testing anything.
  EXPECT_GT(std::set<std::int64_t>(expected.begin(), expected.end()).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, MergeKeepsResults,
    ::testing::Values(EquivalenceCase{"NoClip1", 0, 1}, EquivalenceCase{"NoClip2", 0, 2},
                      EquivalenceCase{"Clip1", 1, 3}, EquivalenceCase{"Clip2", 1, 4},
                      EquivalenceCase{"ClipCast1", 2, 5}, EquivalenceCase{"ClipCast2", 2, 6},
                      EquivalenceCase{"ClipCastRelu", 3, 7}, EquivalenceCase{"Relu", 4, 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::compile
