// Observer stripping: redirected inputs, dropped observers and refused node types.
#include "quantizer/pass_strip_observers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quantizer/quantizer_graphs.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;
using test::Describe;
using test::GraphBuilder;

// The suffix counts only at the very end and with its leading underscore, and one call removes one
// copy: "x_observed_observed" becomes "x_observed", not "x". An id that is nothing but the suffix
// ends up empty.
TEST(RedirectInput, DropsOneTrailingSuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"x_observed", "x"},
      {"x", "x"},
      {"x_observed_observed", "x_observed"},
      {"_observed", ""},
      {"observed", "observed"},
      {"x_observed_", "x_observed_"},
  };
  for (const auto& [id, expected] : cases) {
    ir::Tensor t = nyra::test::MakeTensor(id);
    RedirectInput(t);
    EXPECT_EQ(t.id, expected) << id;
  }
}

// Includes tensors with several readers, since x feeds both Conv and Concat and m fills both Add
// inputs, so rebuilding the graph must keep shared edges intact.
TEST(PassStripObservers, GraphWithoutObserversKeepsItsNodes) {
  GraphBuilder b;
  const auto x = b.Var("x", {1, 16, 8, 8}, DataType::Float32);
  const auto w = test::Weight(b, "w");
  const auto bias = test::Weight(b, "b");
  const auto r = b.Relu("r", b.BiasAdd("ba", b.Conv("c", x, w), bias));
  const auto m = test::Unary<ir::MaxPool2d>(b, "m", r);
  b.Output({b.Concat("k", {m, x}), b.Add("s", m, m)});
  ir::InternalModule mod = b.Module("f");
  // Non-default values are planted here so that the empty params and zero counter expected below
  // show a reset rather than values that were never set.
  mod.functions.at("f").quantization_params["x"] = {{0.5f, 3}};
  mod.functions.at("f").name_counter = 4;

  const ir::InternalModule stripped = PassStripObservers(mod);
  // Fatal on purpose, because the at() call below would throw if the key "f" had been lost.
  ASSERT_EQ(stripped.functions.count("f"), 1u);
  const ir::InternalGraph& graph = stripped.functions.at("f");
  // Comparing serialized bytes covers operator order and attributes as well as tensor ids.
  EXPECT_EQ(nyra::test::Bytes(graph.operators), nyra::test::Bytes(b.graph().operators));
  EXPECT_TRUE(graph.quantization_params.empty());
  EXPECT_EQ(graph.name_counter, 0);
}

TEST(PassStripObservers, DropsEveryObserverKindAndRedirectsItsReaders) {
  GraphBuilder b;
  const auto x = b.Var("x", {1, 16, 8, 8}, DataType::Float32);
  // Each observer's output is named after its input plus "_observed". Dropping the suffix from a
  // reader's input therefore yields the id of the tensor that was observed, so x_seen turns back
  // into x for both ReLU and Output.
  const auto x_seen = test::Unary<ir::HistogramObserver>(b, "x_observed", x);
  const auto r = b.Relu("r", x_seen);
  const auto r_seen = test::Unary<ir::MovingAvgObserver>(b, "r_observed", r);
  const auto w = test::Weight(b, "w");
  const auto w_seen = test::Unary<ir::MinMaxObserver>(b, "w_observed", w);
  const auto t = test::TransConv(b, "t", r_seen, w_seen);
  b.Output({t, x_seen});

  EXPECT_EQ(Describe(nyra::test::OnlyGraph(PassStripObservers(b.Module()))),
            (std::vector<std::string>{"Var()->x", "ReLU(x)->r", "f32Const()->w",
                                      "TransConv2d(r,w)->t", "Output(t,x)"}));
}

TEST(PassStripObservers, RefusesNodesWithoutARule) {
  GraphBuilder mean;
  mean.Output({test::Unary<ir::Mean>(mean, "m", mean.Var("x"))});
  GraphBuilder quantized;
  quantized.Output({quantized.Clip("c", quantized.Var("x"))});
  GraphBuilder empty;
  empty.Var("x");
  // Appends a default-constructed node that holds no operator, which is reported as
  // nop::EmptyVariant.
  empty.graph().operators.emplace_back();
  const std::pair<ir::InternalModule, const char*> cases[] = {
      {mean.Module(), "Observer stripping for node N4nyra2ir4MeanE not supported"},
      {quantized.Module(), "Observer stripping for node N4nyra2ir4ClipE not supported"},
      {empty.Module(), "Observer stripping for node N3nop12EmptyVariantE not supported"},
  };
  for (const auto& [mod, message] : cases) {
    try {
      PassStripObservers(mod);
      // Reached only if nothing was thrown. The failure is non-fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(PassStripObservers, RefusesModulesWithoutOneFunction) {
  ir::InternalModule two;
  two.AddFunction("a");
  two.AddFunction("b");
  // Zero and two functions sit on either side of the required count, and both fail the same
  // equality check with the same message.
  for (const ir::InternalModule& mod : {ir::InternalModule{}, two}) {
    try {
      PassStripObservers(mod);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Check failed: mod.functions.size() == 1 Received more than 1 IR functions in "
                   "the module");
    }
  }
}

}  // namespace
}  // namespace nyra::quantizer
