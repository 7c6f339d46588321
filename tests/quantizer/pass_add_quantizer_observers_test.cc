// Observer insertion, and stripping as its inverse: one table of small float32 graphs with the
// node list each one gets.
#include "quantizer/pass_add_quantizer_observers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quantizer/pass_strip_observers.h"
#include "quantizer/quantizer_graphs.h"

namespace nyra::quantizer {
namespace {

using ir::DataType;
using test::Describe;
using test::GraphBuilder;
using test::HistData;
using test::HistTransConv;
using test::MinMaxWeight;
using ::testing::HasSubstr;

// Adds the Var node to the graph as well as returning its tensor, so the order of these calls is
// the order in which the inputs stand in the node list.
ir::Tensor In(GraphBuilder& b, const std::string& id) {
  return b.Var(id, {1, 16, 8, 8}, DataType::Float32);
}

// Both parameterised tests run build on a fresh builder. The insertion test compares expected with
// the described result, while the stripping test ignores expected and uses the input module as its
// own reference.
struct InsertionCase {
  const char* name;
  std::function<void(GraphBuilder&)> build;
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name for the parameter,
// instead of a dump of the bytes of a struct holding a std::function.
void PrintTo(const InsertionCase& c, std::ostream* os) { *os << c.name; }

// The order of the expected lines is part of the check: an observer stands directly before the
// first node that reads the observed value, not after the node that produces it. Observers for
// graph results therefore gather just before Output.
const InsertionCase kInsertionCases[] = {
    {"TwoReadersOneObserver",
     [](GraphBuilder& b) {
       // x gets one observer, placed before c1, and c2 reads the same x_observed. The observer of
       // w2 comes later, just before c2, because nothing reads w2 sooner.
       const auto x = In(b, "x");
       const auto w1 = test::Weight(b, "w1");
       const auto w2 = test::Weight(b, "w2");
       const auto c1 = b.Conv("c1", x, w1);
       const auto c2 = b.Conv("c2", x, w2);
       b.Output({c1, c2});
     },
     {"Var()->x", "f32Const()->w1", "f32Const()->w2", HistData("x"), MinMaxWeight("w1"),
      "Conv2d(x_observed,w1_observed)->c1", MinMaxWeight("w2"),
      "Conv2d(x_observed,w2_observed)->c2", HistData("c1"), HistData("c2"),
      "Output(c1_observed,c2_observed)"}},
    {"AddOfOneTensor",
     [](GraphBuilder& b) {
       // Both operands are the same tensor. Each operand slot is renamed to x_observed, yet one
       // observer is inserted, so a second slot must find the observer made for the first.
       const auto x = In(b, "x");
       b.Output({b.Add("a", x, x)});
     },
     {"Var()->x", HistData("x"), "Add(x_observed,x_observed)->a", HistData("a"),
      "Output(a_observed)"}},
    {"SharedWeight",
     [](GraphBuilder& b) {
       // The weight's observer is made for c1 and reused by c2. c1 itself is measured because a
       // convolution reads it, not because it is a graph result.
       const auto x = In(b, "x");
       const auto w = test::Weight(b, "w");
       const auto c1 = b.Conv("c1", x, w);
       b.Output({b.Conv("c2", c1, w)});
     },
     {"Var()->x", "f32Const()->w", HistData("x"), MinMaxWeight("w"),
      "Conv2d(x_observed,w_observed)->c1", HistData("c1"), "Conv2d(c1_observed,w_observed)->c2",
      HistData("c2"), "Output(c2_observed)"}},
    {"TransConvInput",
     [](GraphBuilder& b) {
       // The kind of observer depends on the reader: as the input of a transposed convolution x
       // gets HistTransConv where a plain convolution would give it HistData. The weight and the
       // result are treated as for a plain convolution.
       const auto x = In(b, "x");
       const auto w = test::Weight(b, "w");
       b.Output({test::TransConv(b, "t", x, w)});
     },
     {"Var()->x", "f32Const()->w", HistTransConv("x"), MinMaxWeight("w"),
      "TransConv2d(x_observed,w_observed)->t", HistData("t"), "Output(t_observed)"}},
    {"ReluAndConcatKeepTheId",
     [](GraphBuilder& b) {
       // ReLU and Concat read the plain ids, even though x_observed already exists when Concat is
       // reached. The observer of x follows the ReLU since the convolution is its first observing
       // reader, and c gets none because its sole reader is the Concat.
       const auto x = In(b, "x");
       const auto w = test::Weight(b, "w");
       const auto r = b.Relu("r", x);
       const auto c = b.Conv("c", x, w);
       b.Output({r, b.Concat("k", {x, c})});
     },
     {"Var()->x", "f32Const()->w", "ReLU(x)->r", HistData("x"), MinMaxWeight("w"),
      "Conv2d(x_observed,w_observed)->c", "Concat(x,c)->k", HistData("r"), HistData("k"),
      "Output(r_observed,k_observed)"}},
    {"PoolingResultsUnobserved",
     [](GraphBuilder& b) {
       // A pooling input is measured but its result is not, whoever reads it: m goes unobserved
       // into the second pooling, the Add and the Output, and p into the convolution. The Add
       // therefore mixes a plain and an observed operand.
       const auto x = In(b, "x");
       const auto w = test::Weight(b, "w");
       const auto m = test::Unary<ir::MaxPool2d>(b, "m", x);
       const auto p = test::Unary<ir::AvgPooling2d>(b, "p", m);
       const auto c = b.Conv("c", p, w);
       b.Output({m, p, b.Add("s", m, c)});
     },
     {"Var()->x", "f32Const()->w", HistData("x"), "MaxPool2d(x_observed)->m", "AvgPooling2d(m)->p",
      MinMaxWeight("w"), "Conv2d(p,w_observed)->c", HistData("c"), "Add(m,c_observed)->s",
      HistData("s"), "Output(m,p,s_observed)"}},
    {"FloatActivations",
     [](GraphBuilder& b) {
       // Upsampling, SiLU and HSwish read observed inputs, while LeakyReLU and HardTanh here read
       // h and l as they are. So h and l have no observer, and the chain is next measured at t,
       // for the Output.
       const auto x = In(b, "x");
       const auto u = test::Unary<ir::UpsamplingFp>(b, "u", x);
       const auto s = test::Unary<ir::SiLUFp>(b, "s", u);
       const auto h = test::Unary<ir::HSwishFp>(b, "h", s);
       const auto l = test::Unary<ir::LeakyReLUFp>(b, "l", h);
       b.Output({test::Unary<ir::HardTanh>(b, "t", l)});
     },
     {"Var()->x", HistData("x"), "UpsamplingFp(x_observed)->u", HistData("u"),
      "SiLU(u_observed)->s", HistData("s"), "HSwish(s_observed)->h", "LeakyReLU(h)->l",
      "HardTanh(l)->t", HistData("t"), "Output(t_observed)"}},
    {"LeakyReluMeasuresTheSumOrConcatenationItReads",
     [](GraphBuilder& b) {
       // The choice depends on the producer of the input: a (Add) and k (Concat) are observed for
       // their LeakyReLU, but ba (Bias) is read plain by l3. The Concat still reads x and ba
       // unobserved, so its result is measured and its operands are not measured for it.
       const auto x = In(b, "x");
       const auto w = test::Weight(b, "w");
       const auto bias = test::Weight(b, "b");
       const auto ba = b.BiasAdd("ba", b.Conv("c", x, w), bias);
       const auto l1 = test::Unary<ir::LeakyReLUFp>(b, "l1", b.Add("a", x, x));
       const auto l2 = test::Unary<ir::LeakyReLUFp>(b, "l2", b.Concat("k", {x, ba}));
       const auto l3 = test::Unary<ir::LeakyReLUFp>(b, "l3", ba);
       b.Output({l1, l2, l3});
     },
     {"Var()->x", "f32Const()->w", "f32Const()->b", HistData("x"), MinMaxWeight("w"),
      "Conv2d(x_observed,w_observed)->c", "Bias(c,b)->ba", "Add(x_observed,x_observed)->a",
      HistData("a"), "LeakyReLU(a_observed)->l1", "Concat(x,ba)->k", HistData("k"),
      "LeakyReLU(k_observed)->l2", "LeakyReLU(ba)->l3", HistData("l1"), HistData("l2"),
      HistData("l3"), "Output(l1_observed,l2_observed,l3_observed)"}},
    {"BiasAddObservesNothing",
     [](GraphBuilder& b) {
       // Bias reads both c and the constant b under their plain ids, so neither is measured. The
       // observer of ba is there for the Output that reads it.
       const auto x = In(b, "x");
       const auto w = test::Weight(b, "w");
       const auto bias = test::Weight(b, "b");
       b.Output({b.BiasAdd("ba", b.Conv("c", x, w), bias)});
     },
     {"Var()->x", "f32Const()->w", "f32Const()->b", HistData("x"), MinMaxWeight("w"),
      "Conv2d(x_observed,w_observed)->c", "Bias(c,b)->ba", HistData("ba"), "Output(ba_observed)"}},
};

class ObserverInsertion : public ::testing::TestWithParam<InsertionCase> {
 protected:
  // Builds a new module on each call, under the function name "f" that the tests look up
  // afterwards.
  ir::InternalModule Input() const {
    GraphBuilder b;
    GetParam().build(b);
    return b.Module("f");
  }
};

TEST_P(ObserverInsertion, GivesTheNodeList) {
  const ir::InternalModule mod = Input();
  // Taken before the pass runs, so the last comparison shows that the caller's module is left as
  // it was.
  const std::string before = nyra::test::Bytes(mod);
  const ir::InternalModule observed = PassAddQuantizerObservers(mod);
  ASSERT_EQ(observed.functions.count("f"), 1u);
  EXPECT_EQ(Describe(nyra::test::OnlyGraph(observed)), GetParam().expected);
  EXPECT_EQ(nyra::test::Bytes(mod), before);
}

TEST_P(ObserverInsertion, StrippingGivesBackTheInput) {
  const ir::InternalModule mod = Input();
  const ir::InternalModule stripped = PassStripObservers(PassAddQuantizerObservers(mod));
  // The function must keep its name through both passes; the test stops here if it does not.
  ASSERT_EQ(stripped.functions.count("f"), 1u);
  // The node lists give a readable difference on failure. The byte comparison below is the
  // stricter one, since shapes and types do not appear in the node text.
  EXPECT_EQ(Describe(nyra::test::OnlyGraph(stripped)), Describe(nyra::test::OnlyGraph(mod)));
  EXPECT_EQ(nyra::test::Bytes(stripped), nyra::test::Bytes(mod));
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Graphs, ObserverInsertion, ::testing::ValuesIn(kInsertionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ObserverInsertion, ObserverCopiesTheObservedTensor) {
  GraphBuilder b;
  // Four different extents, so a shape that was reordered or replaced by a default would show.
  const auto x = b.Var("x", {1, 3, 4, 5}, DataType::Float32);
  const auto w = test::Weight(b, "w", 6);
  b.Output({b.Conv("c", x, w)});
  const ir::InternalModule observed = PassAddQuantizerObservers(b.Module());
  const ir::InternalGraph& graph = nyra::test::OnlyGraph(observed);

  const auto* hist = nyra::test::Find<ir::HistogramObserver>(graph, "x_observed");
  ASSERT_NE(hist, nullptr);
  EXPECT_EQ(nyra::test::Bytes(hist->input), nyra::test::Bytes(x));
  // The expected output is a copy of x with a new id, so the byte comparison demands that every
  // other serialised property is carried over.
  ir::Tensor renamed = x;
  renamed.id = "x_observed";
  EXPECT_EQ(nyra::test::Bytes(hist->output), nyra::test::Bytes(renamed));
  const auto* min_max = nyra::test::Find<ir::MinMaxObserver>(graph, "w_observed");
  ASSERT_NE(min_max, nullptr);
  EXPECT_EQ(nyra::test::Bytes(min_max->input), nyra::test::Bytes(w));
  // For the weight's observer the output is checked by shape and type, not byte for byte as for
  // the histogram observer.
  EXPECT_EQ(min_max->output.shape.shape, w.shape.shape);
  EXPECT_EQ(min_max->output.type, DataType::Float32);
}

TEST(ObserverInsertion, ResultHasNoQuantisationMapAndCounterZero) {
  GraphBuilder b;
  const auto x = In(b, "x");
  b.Output({b.Relu("r", x)});
  ir::InternalModule mod = b.Module("f");
  // The map and the counter are given values that differ from the expected result; with an empty
  // map and a zero counter the test would pass even if the pass copied both.
  mod.functions.at("f").quantization_params["x"] = {{0.5f, 3}};
  mod.functions.at("f").name_counter = 7;
  const ir::InternalModule observed = PassAddQuantizerObservers(mod);
  const ir::InternalGraph& graph = nyra::test::OnlyGraph(observed);
  EXPECT_TRUE(graph.quantization_params.empty());
  EXPECT_EQ(graph.name_counter, 0);
}

// The message is compared in full, so a change of wording in the pass must be repeated in the
// table.
struct RefusedCase {
  const char* name;
  std::function<void(GraphBuilder&)> build;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Where the node has a type, the message names its output id and type.
const RefusedCase kRefusedCases[] = {
    {"Mean", [](GraphBuilder& b) { b.Output({test::Unary<ir::Mean>(b, "m", In(b, "x"))}); },
     "Node 'm' (Mean) cannot be calibrated by the quantizer"},
    {"Observer",
     [](GraphBuilder& b) { b.Output({test::Unary<ir::HistogramObserver>(b, "o", In(b, "x"))}); },
     "Node 'o' (HistogramObserver) cannot be calibrated by the quantizer"},
    {"IntegerPathNode",
     [](GraphBuilder& b) {
       // The type is named Clip in the message, next to the output id q.
       const auto x = In(b, "x");
       b.Output({b.Clip("q", x)});
     },
     "Node 'q' (Clip) cannot be calibrated by the quantizer"},
    {"Bf16Node",
     [](GraphBuilder& b) { b.Output({test::Unary<ir::MatReduceMax>(b, "r", In(b, "x"))}); },
     "Node 'r' (MatReduceMax) cannot be calibrated by the quantizer"},
    {"EmptyNode",
     [](GraphBuilder& b) {
       In(b, "x");
       // A default-constructed operator holds no node, so there is no id or type to report and the
       // message is the variant's own. It follows a valid Var, so the pass meets it after an
       // ordinary node.
       b.graph().operators.emplace_back();
     },
     "Received empty variant"},
};

class ObserverInsertionRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ObserverInsertionRefuses, WithTheNodeType) {
  GraphBuilder b;
  GetParam().build(b);
  try {
    PassAddQuantizerObservers(b.Module());
    // Reached when the pass returns normally. An exception that is not a std::runtime_error is not
    // caught below and fails the test too.
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, ObserverInsertionRefuses, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ObserverInsertion, RefusesModulesWithoutOneFunction) {
  GraphBuilder b;
  In(b, "x");
  ir::InternalModule two = b.Module("a");
  two.AddFunction("b");
  // Covers both sides of the required count of one: no function and two functions. Both give the
  // same text.
  for (const ir::InternalModule& mod : {ir::InternalModule{}, two}) {
    try {
      PassAddQuantizerObservers(mod);
      FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Check failed: mod.functions.size() == 1 Received more than 1 IR functions in "
                   "the module");
    }
  }
}

TEST(ObserverInsertion, InputWithoutProducerIsAnUnknownId) {
  GraphBuilder b;
  const auto w = test::Weight(b, "w");
  // The tensor "ghost" is handed to the convolution without a node that produces it, so its id is
  // unknown to the graph. std::out_of_range derives from std::logic_error, so a handler for
  // std::runtime_error, as in the refusal tests, would not catch it.
  b.Output({b.Conv("c", nyra::test::MakeTensor("ghost"), w)});
  EXPECT_THROW(PassAddQuantizerObservers(b.Module()), std::out_of_range);
}

}  // namespace
}  // namespace nyra::quantizer
