// The casting, folding and staging passes of the bf16 road.
#include "virtual/bf16/brain_float_graph_passes.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/float_graph_builder.h"
#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using ir::DataType;
using test::Bytes;
using test::Find;
using test::FloatGraph;
using test::FT;
using test::Ids;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr DataType kF32 = DataType::Float32;
constexpr DataType kBf16 = DataType::BrainFloat16;

// Records a failure unless the module holds exactly one function. The returned reference points
// into `mod`, so the module must outlive it; RunPass returns its graph by value because its own
// module is a local.
const ir::InternalGraph& Only(const ir::InternalModule& mod) {
  EXPECT_EQ(mod.functions.size(), 1u);
  return mod.functions.begin()->second;
}

// Looks a node up by position and type. An index past the end throws from `at`, while a wrong type
// only records a failure and yields a default-constructed T, so the checks after a failed lookup
// read an empty node instead of a null pointer. T must therefore be default constructible.
template <typename T>
const T& NodeAt(const ir::InternalGraph& graph, std::size_t i) {
  const T* node = graph.operators.at(i).get<T>();
  EXPECT_NE(node, nullptr) << "node " << i << " has another type";
  static const T empty{};
  return node != nullptr ? *node : empty;
}

// Runs `pass` and checks that it leaves its input as it was.
template <typename Pass>
ir::InternalGraph RunPass(Pass pass, const ir::InternalModule& mod) {
  // The snapshot has to be taken before the pass runs; taken afterwards, it would already contain
  // any change the pass had made.
  const std::string before = Bytes(mod);
  const ir::InternalModule out = pass(mod);
  EXPECT_EQ(Bytes(mod), before) << "the pass changed its input";
  return Only(out);
}

// x; w; c = conv(x, w); k; b = c + k; r = ReLU(b); out(r), all float32.
FloatGraph WorkedExample() {
  // Base graph of the cast and fold tests. With its output node it holds seven operators, which is
  // where the counter in the new ids starts: x_7, k_8, r_9. The values of k all differ, so a fold
  // that lost or reordered them would show.
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  const ir::Tensor w = g.Const("w", {8, 8, 1, 1}, ir::layout::OIHW);
  const ir::Tensor c = g.Conv("c", x, w, 8);
  const ir::Tensor k = g.Const("k", {8}, ir::layout::C, {1, 2, 3, 4, 5, 6, 7, 8});
  const ir::Tensor b = g.BiasAdd("b", c, k);
  const ir::Tensor r = g.Unary<ir::ReLU>("r", b);
  g.Output({r});
  return g;
}

// ---- PassCastToBf16 ----

TEST(PassCastToBf16, WorkedExample) {
  const ir::InternalGraph out = RunPass(PassCastToBf16, WorkedExample().Module());
  // Each cast stands directly before the node that reads it, so producers still precede their
  // readers. Its id joins the source id, the running counter and the target type.
  EXPECT_THAT(Ids(out), ElementsAre("x", "w", "x_7_bf16", "c", "k", "k_8_fp32", "b", "r",
                                    "r_9_fp32", kGraphOutputsId));
  // The counter is left at the next free number: seven operators in the input plus three casts
  // gives 10.
  EXPECT_EQ(out.name_counter, 10);
  EXPECT_TRUE(out.quantization_params.empty());
  // The graph input keeps float32, so the type seen from outside does not change and a cast node
  // does the conversion. The constant w is instead retyped in place, with no cast.
  EXPECT_EQ(NodeAt<ir::Var>(out, 0).output.type, kF32);
  EXPECT_EQ(NodeAt<ir::FloatVecConstant>(out, 1).output.type, kBf16);
  const auto& cast_x = NodeAt<ir::Cast>(out, 2);
  EXPECT_EQ(cast_x.input.id, "x");
  EXPECT_EQ(cast_x.input.type, kF32);
  EXPECT_EQ(cast_x.output.type, kBf16);
  const auto& conv = NodeAt<ir::Conv2d>(out, 3);
  EXPECT_EQ(conv.input.id, "x_7_bf16");
  EXPECT_EQ(conv.input.type, kBf16);
  EXPECT_EQ(conv.weight.id, "w");
  EXPECT_EQ(conv.weight.type, kBf16);
  // The convolution reads bf16 but its output stays a float32 accumulator, which is why BiasAdd
  // can read c below without a cast.
  EXPECT_EQ(conv.output.type, kF32);
  // k is retyped to bf16 just like w, although its only reader wants float32. The cast k_8_fp32
  // restores the type, and PassFoldBf16Constants is what later removes this detour.
  EXPECT_EQ(NodeAt<ir::FloatVecConstant>(out, 4).output.type, kBf16);
  const auto& cast_k = NodeAt<ir::Cast>(out, 5);
  EXPECT_EQ(cast_k.input.type, kBf16);
  EXPECT_EQ(cast_k.output.type, kF32);
  const auto& bias = NodeAt<ir::BiasAdd>(out, 6);
  EXPECT_EQ(bias.data.id, "c");
  EXPECT_EQ(bias.data.type, kF32);
  EXPECT_EQ(bias.bias.id, "k_8_fp32");
  // The accumulator leaves float32 here: both operands of BiasAdd are float32 and its output is
  // bf16, so the ReLU reads b directly.
  EXPECT_EQ(bias.output.type, kBf16);
  const auto& relu = NodeAt<ir::ReLU>(out, 7);
  EXPECT_EQ(relu.input.id, "b");
  EXPECT_EQ(relu.input.type, kBf16);
  EXPECT_EQ(relu.output.type, kBf16);
  EXPECT_EQ(NodeAt<ir::Cast>(out, 8).output.type, kF32);
  EXPECT_EQ(NodeAt<ir::OutputNode>(out, 9).outputs.at(0).id, "r_9_fp32");
  EXPECT_EQ(NodeAt<ir::OutputNode>(out, 9).outputs.at(0).type, kF32);
}

// Casts are made per reader and not shared: x is cast once for a and once for b, under different
// counter values. The four input operators make the numbering start at 4, and the output casts
// take 6 and 7 in the order of the graph outputs.
TEST(PassCastToBf16, TwoReadersGetTwoCasts) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  const ir::Tensor a = g.Unary<ir::ReLU>("a", x);
  const ir::Tensor b = g.Unary<ir::SiLUFp>("b", x);
  g.Output({a, b});
  const ir::InternalGraph out = RunPass(PassCastToBf16, g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("x", "x_4_bf16", "a", "x_5_bf16", "b", "a_6_fp32", "b_7_fp32",
                                    kGraphOutputsId));
}

// A graph without float tensors gains no casts and keeps its operators, but it is not copied
// whole: the quantization parameters are dropped and the name counter is set to the operator
// count.
TEST(PassCastToBf16, IntegerGraphIsCopied) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, DataType::Int8);
  const ir::Tensor i32 =
      g.Add(ir::Int32VecConstant{{1, 2}, FT("i", {2}, ir::layout::C, DataType::Int32)});
  const ir::Tensor i8 =
      g.Add(ir::Int8VecConstant{{1}, FT("j", {1}, ir::layout::x, DataType::Int8)});
  ir::QuantizedConv2d q;
  q.input = x;
  q.weight = i8;
  q.input_zero_point = i32;
  q.output = FT("q", {1, 8, 4, 4}, ir::layout::NCHW, DataType::Int8);
  g.Add(q);
  g.Output({q.output});
  ir::InternalModule mod = g.Module();
  // Set on the module only. `expected` below is copied from g.graph, which has no such entry, so
  // the byte comparison also shows that the pass drops it.
  mod.functions.at("main").quantization_params["q"] = {{0.5f, 1}};
  const ir::InternalGraph out = RunPass(PassCastToBf16, mod);
  ir::InternalGraph expected = g.graph;
  // Five operators: x, i, j, q and the output node. No cast is added, so the counter stays at that
  // number.
  expected.name_counter = 5;
  EXPECT_EQ(Bytes(out), Bytes(expected));
  EXPECT_EQ(out.name_counter, 5);
  EXPECT_TRUE(out.quantization_params.empty());
}

// An output is cast back to float32 only if the pass turned it into bf16. Here that holds for r
// alone; c is a float32 accumulator and i is an integer tensor. The six operators start the
// counter at 6, so x takes 6, c takes 7 for the ReLU and r takes 8.
TEST(PassCastToBf16, GraphOutputs) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  const ir::Tensor w = g.Const("w", {8, 8, 1, 1}, ir::layout::OIHW);
  const ir::Tensor c = g.Conv("c", x, w, 8);
  const ir::Tensor r = g.Unary<ir::ReLU>("r", c);
  const ir::Tensor i = g.Var("i", {1, 8, 4, 4}, ir::layout::NCHW, DataType::Int8);
  g.Output({c, r, i});
  const ir::InternalGraph out = RunPass(PassCastToBf16, g.Module());
  const auto& outputs = NodeAt<ir::OutputNode>(out, out.operators.size() - 1).outputs;
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].id, "c");  // the accumulator is float32 already
  EXPECT_EQ(outputs[1].id, "r_8_fp32");
  EXPECT_EQ(outputs[1].type, kF32);
  EXPECT_EQ(outputs[2].id, "i");
  EXPECT_EQ(outputs[2].type, DataType::Int8);
  // The ReLU reads the accumulator through a cast to bf16.
  EXPECT_EQ(Find<ir::ReLU>(out, "r")->input.id, "c_7_bf16");
}

// An integer constant is not retyped in place as a float one is, so its cast must name Int32 as
// the source type. Casts follow operand order: x takes number 4 and i takes 5.
TEST(PassCastToBf16, Int32OperandKeepsItsTypeInTheCast) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {4}, ir::layout::C);
  const ir::Tensor i =
      g.Add(ir::Int32VecConstant{{1, 2, 3, 4}, FT("i", {4}, ir::layout::C, DataType::Int32)});
  const ir::Tensor s = g.Add(ir::AddOp{x, i, FT("s", {4}, ir::layout::C)});
  g.Output({s});
  const ir::InternalGraph out = RunPass(PassCastToBf16, g.Module());
  const auto* cast = Find<ir::Cast>(out, "i_5_bf16");
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->input.type, DataType::Int32);
  EXPECT_EQ(cast->output.type, kBf16);
}

// Whether a cast is needed depends on the type the reader wants and the type the producer now has.
// Average pooling wants float32, so it reads x directly but needs a cast behind the bf16 max pool.
// ActInternal takes a MatMul accumulator as float32, yet reads any other float input here, such as
// the variable m, through a cast to bf16.
TEST(PassCastToBf16, PoolingActInternalAndActivationInputs) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  ir::MaxPool2d pool;
  pool.input = x;
  pool.output = FT("mp", {1, 8, 4, 4}, ir::layout::NCHW);
  g.Add(pool);
  const ir::Tensor avg1 =
      g.Add(ir::AvgPooling2d{pool.output, FT("avg1", {1, 8, 1, 1}, ir::layout::NCHW)});
  const ir::Tensor avg2 = g.Add(ir::AvgPooling2d{x, FT("avg2", {1, 8, 1, 1}, ir::layout::NCHW)});
  const ir::Tensor hs = g.Unary<ir::HSwishFp>("hs", x);
  const ir::Tensor after = g.Unary<ir::ReLU>("after", hs);
  const ir::Tensor m = g.Var("m", {1, 4, 8}, ir::layout::NHW);
  const ir::Tensor w = g.Const("mw", {1, 8, 8}, ir::layout::NHW);
  const ir::Tensor mm = g.Add(ir::MatMul{m, w, FT("mm", {1, 4, 8}, ir::layout::NHW)});
  ir::ActInternal from_mm;
  from_mm.input = mm;
  from_mm.output = FT("am", {1, 4, 8}, ir::layout::NHW);
  g.Add(from_mm);
  ir::ActInternal from_var;
  from_var.input = m;
  from_var.output = FT("av", {1, 4, 8}, ir::layout::NHW);
  g.Add(from_var);
  g.Output({avg1, avg2, after, from_mm.output, from_var.output});
  const ir::InternalGraph out = RunPass(PassCastToBf16, g.Module());
  const auto* a1 = Find<ir::AvgPooling2d>(out, "avg1");
  // Only the prefix of the id is matched, so the check does not depend on how many casts were
  // numbered before this one.
  EXPECT_THAT(a1->input.id, HasSubstr("mp_"));
  EXPECT_EQ(a1->input.type, kF32);
  EXPECT_EQ(Find<ir::AvgPooling2d>(out, "avg2")->input.id, "x");
  // HSwish already produces bf16, so the ReLU behind it reads hs itself and no cast comes between
  // them.
  EXPECT_EQ(Find<ir::ReLU>(out, "after")->input.id, "hs");
  const auto* am = Find<ir::ActInternal>(out, "am");
  EXPECT_EQ(am->input.id, "mm");
  EXPECT_EQ(am->input.type, kF32);
  EXPECT_EQ(am->output.type, kBf16);
  const auto* av = Find<ir::ActInternal>(out, "av");
  EXPECT_THAT(av->input.id, HasSubstr("m_"));
  EXPECT_EQ(av->input.type, kBf16);
}

// With has_bias false the bias tensor is still a constant of the graph and is retyped with the
// others. The node's own copy of the tensor must follow, or its type would disagree with the
// constant it names.
TEST(PassCastToBf16, LayerNormWithoutBiasStillMarksTheBias) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW);
  const ir::Tensor w = g.Const("lw", {8}, ir::layout::W);
  const ir::Tensor b = g.Const("lb", {8}, ir::layout::W);
  ir::LayerNorm ln;
  ln.input = x;
  ln.weight = w;
  ln.bias = b;
  ln.has_bias = false;
  ln.output = FT("ln", {1, 4, 8}, ir::layout::NHW);
  g.Add(ln);
  g.Output({ln.output});
  const ir::InternalGraph out = RunPass(PassCastToBf16, g.Module());
  const auto* node = Find<ir::LayerNorm>(out, "ln");
  EXPECT_EQ(node->input.id, "x_5_bf16");
  EXPECT_EQ(node->weight.id, "lw");
  EXPECT_EQ(node->bias.id, "lb");
  EXPECT_EQ(node->bias.type, kBf16);
}

// Follows one counter through mixed node kinds. Twelve operators start it at 12: s and z take 12
// and 13, the three reads of x by q, att and cat take 14 to 16, and the float output cat takes 17.
// The int8 output q needs no cast.
TEST(PassCastToBf16, ConversionsTransposesAndMultiInputNodes) {
  FloatGraph g;
  const ir::Tensor acc = g.Var("acc", {1, 4, 8}, ir::layout::NHW, DataType::Int32);
  const ir::Tensor s = g.Const("s", {1}, ir::layout::x);
  const ir::Tensor z = g.Const("z", {1}, ir::layout::x);
  // Int32 into float32: float32 scale and zero point, the output retyped bf16 without a cast.
  const ir::Tensor f = g.Add(ir::ConvertType{acc, s, z, FT("f", {1, 4, 8}, ir::layout::NHW)});
  // This conversion needs its own scale and zero point in bf16. They are retyped in place and read
  // directly, whereas s and z above have to be cast back to float32 for the Int32 conversion.
  const ir::Tensor s2 = g.Const("s2", {1}, ir::layout::x);
  const ir::Tensor z2 = g.Const("z2", {1}, ir::layout::x);
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW);
  // Float into int8: bf16 scale, zero point and input.
  const ir::Tensor q =
      g.Add(ir::ConvertType{x, s2, z2, FT("q", {1, 4, 8}, ir::layout::NHW, DataType::Int8)});
  // The transpose reads f, which is bf16 by now, and passes that type on. Attention therefore
  // finds two of its three operands, t and f, ready to read and only x has to be cast.
  ir::Transpose t;
  t.input = f;
  t.output = FT("t", {1, 8, 4}, ir::layout::NHW);
  g.Add(t);
  ir::Attention att;
  att.input_value = t.output;
  att.input_query = x;
  att.input_key = f;
  att.output = FT("att", {1, 4, 8}, ir::layout::NHW);
  g.Add(att);
  const ir::Tensor cat =
      g.Add(ir::Concatenate{{att.output, x}, 1, FT("cat", {1, 8, 8}, ir::layout::NHW)});
  g.Output({q, cat});
  const ir::InternalGraph out = RunPass(PassCastToBf16, g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("acc", "s", "z", "s_12_fp32", "z_13_fp32", "f", "s2", "z2", "x",
                                    "x_14_bf16", "q", "t", "x_15_bf16", "att", "x_16_bf16", "cat",
                                    "cat_17_fp32", kGraphOutputsId));
  const auto* convert = Find<ir::ConvertType>(out, "f");
  EXPECT_EQ(convert->scale.id, "s_12_fp32");
  EXPECT_EQ(convert->input.type, DataType::Int32);
  EXPECT_EQ(convert->output.type, kBf16);
  const auto* to_int8 = Find<ir::ConvertType>(out, "q");
  EXPECT_EQ(to_int8->scale.id, "s2");
  EXPECT_EQ(to_int8->scale.type, kBf16);
  EXPECT_EQ(to_int8->input.id, "x_14_bf16");
  EXPECT_EQ(to_int8->output.type, DataType::Int8);
  const auto* transpose = Find<ir::Transpose>(out, "t");
  EXPECT_EQ(transpose->input.id, "f");
  EXPECT_EQ(transpose->input.type, kBf16);
  EXPECT_EQ(transpose->output.type, kBf16);
  const auto* attention = Find<ir::Attention>(out, "att");
  EXPECT_EQ(attention->input_value.id, "t");
  EXPECT_EQ(attention->input_query.id, "x_15_bf16");
  EXPECT_EQ(attention->input_key.id, "f");
  EXPECT_EQ(attention->output.type, kBf16);
  const auto* concat = Find<ir::Concatenate>(out, "cat");
  EXPECT_EQ(concat->inputs.at(0).id, "att");
  EXPECT_EQ(concat->inputs.at(1).id, "x_16_bf16");
}

// Each input holds one thing the pass refuses: a constant that is bf16 before the pass has run, or
// a node kind it has no casting rule for. It must throw and not copy the node through.
TEST(PassCastToBf16, HostInputsItCannotCastThrow) {
  struct Case {
    const char* name;
    FloatGraph graph;
    const char* message;
  };
  FloatGraph bf16_constant;
  bf16_constant.Const("k", {4}, ir::layout::C, {}, kBf16);
  FloatGraph clip;
  // The inner Var call is evaluated as an argument, so x is appended to the graph before the Clip
  // that reads it.
  clip.Add(ir::Clip{0.0f, 6.0f, clip.Var("x"), FT("c", {1, 8, 4, 4}, ir::layout::NCHW)});
  FloatGraph quantize;
  ir::Quantize q;
  q.input = quantize.Var("x");
  q.output = FT("q", {1, 8, 4, 4}, ir::layout::NCHW, DataType::Int8);
  quantize.Add(q);
  // The array copies the graphs, so each must be complete before this point; nodes added later
  // would not reach the test.
  const Case cases[] = {
      {"Bf16Constant", bf16_constant, "Check failed: t.type == ir::DataType::Float32  On tensor k"},
      {"Clip", clip, "Unsupported node casting of type "},
      {"Quantize", quantize, "Unsupported node casting of type "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      PassCastToBf16(c.graph.Module());
      ADD_FAILURE() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
}

// ---- PassFoldBf16Constants ----

TEST(PassFoldBf16Constants, FoldsTheBiasCastOfTheWorkedExample) {
  // The input comes from the cast pass itself, so this also checks that the two passes fit
  // together. Of the three casts only k_8_fp32 reads a constant; the other two depend on x and
  // stay.
  const ir::InternalModule cast = PassCastToBf16(WorkedExample().Module());
  const ir::InternalGraph out = RunPass(PassFoldBf16Constants, cast);
  // The folded constant takes the id and the place of the cast, so BiasAdd needs no change. The
  // old constant k has no reader left and disappears, which leaves nine of the ten operators.
  EXPECT_THAT(Ids(out), ElementsAre("x", "w", "x_7_bf16", "c", "k_8_fp32", "b", "r", "r_9_fp32",
                                    kGraphOutputsId));
  const auto* k = Find<ir::FloatVecConstant>(out, "k_8_fp32");
  EXPECT_EQ(k->output.type, kF32);
  EXPECT_EQ(k->output.shape.shape, std::vector<std::int32_t>{8});
  EXPECT_EQ(k->values, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PassFoldBf16Constants, ValuesStayBitIdentical) {
  FloatGraph g;
  // Values bf16 cannot hold: folding must not round them.
  const ir::Tensor k = g.Const("k", {3}, ir::layout::C, {0.1f, 1.0f / 3.0f, 1e-7f}, kBf16);
  // Two casts in a row on one constant: once c1 has become a constant, c2 is a cast of a constant
  // too. Both k and c1 are gone at the end, and c2 holds the values under its own type.
  const ir::Tensor c1 = g.Cast("c1", k, kF32);
  const ir::Tensor c2 = g.Cast("c2", c1, kBf16);
  const ir::Tensor x = g.Var("x", {3}, ir::layout::C);
  const ir::Tensor cx = g.Cast("cx", x, kBf16);
  g.Output({c2, cx});
  const ir::InternalGraph out = RunPass(PassFoldBf16Constants, g.Module());
  // A chain folds one cast per sweep; the cast of a graph input stays.
  EXPECT_THAT(Ids(out), ElementsAre("c2", "x", "cx", kGraphOutputsId));
  const auto* folded = Find<ir::FloatVecConstant>(out, "c2");
  EXPECT_EQ(folded->output.type, kBf16);
  // Comparing the bytes catches even a change in the last bit. The constant is labelled bf16 while
  // its values remain unrounded 32-bit floats.
  EXPECT_EQ(Bytes(folded->values), Bytes(std::vector<float>{0.1f, 1.0f / 3.0f, 1e-7f}));
}

// Only the operators are compared, so this says nothing about the name counter or other graph
// data.
TEST(PassFoldBf16Constants, GraphWithoutConstantCastIsUnchanged) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  g.Output({g.Unary<ir::ReLU>("r", x)});
  EXPECT_EQ(Bytes(RunPass(PassFoldBf16Constants, g.Module()).operators), Bytes(g.graph.operators));
}

// ---- PassTransformToBf16Conv ----

TEST(PassTransformToBf16Conv, GlobalAveragePoolingBecomesDepthwiseConvolution) {
  // A global average over H x W equals a depthwise convolution whose kernel covers the whole
  // plane, with each weight 1 / (H x W). For a 7 x 7 plane that is 1/49 per weight, without
  // padding, and the kernel fits in exactly one position, giving the 1 x 1 output.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 64, 7, 7});
  const ir::Tensor p = g.Add(ir::AvgPooling2d{x, FT("p", {1, 64, 1, 1}, ir::layout::NCHW)});
  g.Output({p});
  const ir::InternalGraph out = RunPass(PassTransformToBf16Conv, g.Module());
  // The convolution keeps the pooling's id p, so the readers of p need no renaming. Its new
  // inputs, the cast and the weights, stand before it.
  EXPECT_THAT(Ids(out), ElementsAre("x", "x_bf16", "p_weights", "p", kGraphOutputsId));
  const auto& cast = NodeAt<ir::Cast>(out, 1);
  EXPECT_EQ(Bytes(cast.input), Bytes(x));
  EXPECT_EQ(cast.output.type, kBf16);
  EXPECT_EQ(cast.output.shape.shape, x.shape.shape);
  const auto& weights = NodeAt<ir::FloatVecConstant>(out, 2);
  EXPECT_EQ(weights.output.type, kBf16);
  // In OIHW order this is 64 output channels with one input channel per group, as 64 groups over
  // 64 channels require. The value count below follows from it: 64 x 1 x 7 x 7 = 3136.
  EXPECT_EQ(weights.output.shape.shape, (std::vector<std::int32_t>{64, 1, 7, 7}));
  EXPECT_EQ(weights.output.shape.layout, ir::layout::OIHW);
  ASSERT_EQ(weights.values.size(), 3136u);
  for (float v : weights.values) ASSERT_EQ(v, 1.0f / 49.0f);
  const auto& conv = NodeAt<ir::Conv2d>(out, 3);
  EXPECT_EQ(conv.groups, 64);
  EXPECT_EQ(conv.output_channels, 64);
  EXPECT_EQ(conv.strides.h, 1);
  EXPECT_EQ(conv.strides.w, 1);
  EXPECT_EQ(conv.dilations.h, 1);
  EXPECT_EQ(conv.dilations.w, 1);
  EXPECT_EQ(Bytes(conv.padding), Bytes(ir::Padding{0, 0, 0, 0}));
  EXPECT_EQ(conv.input.id, "x_bf16");
  EXPECT_EQ(conv.weight.id, "p_weights");
  EXPECT_EQ(Bytes(conv.output), Bytes(p));
}

// Smallest plane: with H = W = 1 the weight is 1/1, and the four channels give four weights, so
// the convolution passes its input through.
TEST(PassTransformToBf16Conv, OnePixelPlaneHasUnitWeights) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 1, 1});
  g.Output({g.Add(ir::AvgPooling2d{x, FT("p", {1, 4, 1, 1}, ir::layout::NCHW)})});
  const ir::InternalGraph out = RunPass(PassTransformToBf16Conv, g.Module());
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "p_weights")->values, std::vector<float>(4, 1.0f));
}

// The id x_bf16 carries no counter, so a second cast of x would define the same id twice. The
// second pooling reuses the first cast, while the weights are made per pooling.
TEST(PassTransformToBf16Conv, TwoPoolingsOfOneTensorShareTheCast) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 2, 2});
  const ir::Tensor p = g.Add(ir::AvgPooling2d{x, FT("p", {1, 4, 1, 1}, ir::layout::NCHW)});
  const ir::Tensor q = g.Add(ir::AvgPooling2d{x, FT("q", {1, 4, 1, 1}, ir::layout::NCHW)});
  g.Output({p, q});
  const ir::InternalGraph out = RunPass(PassTransformToBf16Conv, g.Module());
  EXPECT_THAT(Ids(out),
              ElementsAre("x", "x_bf16", "p_weights", "p", "q_weights", "q", kGraphOutputsId));
  EXPECT_EQ(Find<ir::Conv2d>(out, "q")->input.id, "x_bf16");
}

// A 2 x 2 output is not a global average, and a single kernel over the whole plane could not
// produce it, so the pass throws instead of converting.
TEST(PassTransformToBf16Conv, OutputOtherThanOnePixelThrows) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 4, 4});
  g.Output({g.Add(ir::AvgPooling2d{x, FT("p", {1, 4, 2, 2}, ir::layout::NCHW)})});
  try {
    PassTransformToBf16Conv(g.Module());
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Check failed: oH == 1 && oW == 1 AvgPooling transform into output not 1x1 "
                 "unsupported");
  }
}

// The pool-then-flatten of a classifier: the convolution writes the pooling's (N, C) tensor as
// (N, C, 1, 1), under its id.
TEST(PassTransformToBf16Conv, RankTwoOutputIsTakenAsOnePixelPlane) {
  // The weights still follow the input plane: 4 channels x 4 x 4 gives 64 values of 1/16. Only the
  // output shape is widened, from (1, 4) to (1, 4, 1, 1).
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 4, 4});
  g.Output({g.Add(ir::AvgPooling2d{x, FT("p", {1, 4}, ir::layout::HW)})});
  const ir::InternalGraph out = RunPass(PassTransformToBf16Conv, g.Module());
  const auto* conv = Find<ir::Conv2d>(out, "p");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->groups, 4);
  EXPECT_EQ(conv->output.shape.shape, (std::vector<std::int32_t>{1, 4, 1, 1}));
  EXPECT_EQ(conv->output.shape.layout, ir::layout::NCHW);
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "p_weights")->values,
            std::vector<float>(64, 1.0f / 16.0f));
  // Its readers read the same shape.
  const auto& outputs = NodeAt<ir::OutputNode>(out, out.operators.size() - 1);
  EXPECT_EQ(Bytes(outputs.outputs.at(0)), Bytes(conv->output));
}

// Read by a node, the flat tensor would be a matrix in a convolution-layout graph.
TEST(PassTransformToBf16Conv, RankTwoOutputReadByANodeThrowsNamingTheNode) {
  // p is both a graph output and the input of r. Being a graph output is not enough: the second
  // reader alone makes the pass refuse the flat shape.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 4, 4});
  const ir::Tensor p = g.Add(ir::AvgPooling2d{x, FT("p", {1, 4}, ir::layout::HW)});
  g.Output({p, g.Unary<ir::ReLU>("r", p)});
  try {
    PassTransformToBf16Conv(g.Module());
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Check failed: graph_outputs.contains(avg_pool->output.id) AvgPooling transform "
                 "takes an (N, C) output only as a graph output that no node reads: 'p'");
  }
}

// Rank 2 is the only exception to the four-dimensional output. The message reports the rank found
// against the rank needed, 3 vs. 4, and ends with the node's id.
TEST(PassTransformToBf16Conv, RankThreeOutputThrowsNamingTheNode) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 4, 4});
  g.Output({g.Add(ir::AvgPooling2d{x, FT("p", {1, 4, 1}, ir::layout::NHW)})});
  try {
    PassTransformToBf16Conv(g.Module());
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Check failed: out.size() == 4u (3 vs. 4) AvgPooling transform needs an (N, C) "
                 "or (N, C, H, W) output: p");
  }
}

// ---- PassFoldRedundantCasts ----

TEST(PassFoldRedundantCasts, Cases) {
  struct Case {
    const char* name;
    std::vector<DataType> chain;  // the casts' target types, in order
    bool second_reader;           // the first cast's output is also a graph output
    std::vector<std::string> ids;
    std::string relu_input;
  };
  // Two casts in a row cancel when the second returns to the type the first started from and
  // nobody else reads the value between them. With three casts the first pair cancels, leaving c2
  // to read x; that is a real conversion from float32 to bf16 and stays.
  const Case cases[] = {
      {"Pair", {kBf16, kF32}, false, {"x", "r", kGraphOutputsId}, "x"},
      {"PairWithSecondReader", {kBf16, kF32}, true, {"x", "c0", "c1", "r", kGraphOutputsId}, "c1"},
      {"TypesDiffer",
       {kBf16, DataType::Int8},
       false,
       {"x", "c0", "c1", "r", kGraphOutputsId},
       "c1"},
      {"ThreeCasts", {kBf16, kF32, kBf16}, false, {"x", "c2", "r", kGraphOutputsId}, "c2"},
      {"NoCast", {}, false, {"x", "r", kGraphOutputsId}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    ir::Tensor t = g.Var("x");
    const ir::Tensor x = t;
    ir::Tensor first;
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      t = g.Cast("c" + std::to_string(i), t, c.chain[i]);
      // Kept so that the first cast can be given a second reader. With an empty chain it stays a
      // default tensor, which is not used because that case has no second reader.
      if (i == 0) first = t;
    }
    const ir::Tensor r = g.Unary<ir::ReLU>("r", t);
    std::vector<ir::Tensor> outputs{r};
    if (c.second_reader) outputs.push_back(first);
    g.Output(outputs);
    const ir::InternalGraph out = RunPass(PassFoldRedundantCasts, g.Module());
    EXPECT_EQ(Ids(out), c.ids);
    const auto* relu = Find<ir::ReLU>(out, "r");
    EXPECT_EQ(relu->input.id, c.relu_input);
    // Only the id changes; the reader keeps the type it had.
    EXPECT_EQ(relu->input.type, t.type);
    EXPECT_EQ(Bytes(relu->input.shape), Bytes(x.shape));
  }
}

// When the cancelled pair feeds the graph output directly, the output node is pointed at x, so the
// output's id changes from f to x.
TEST(PassFoldRedundantCasts, GraphOutputNamesTheFirstInput) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  const ir::Tensor b = g.Cast("b", x, kBf16);
  g.Output({g.Cast("f", b, kF32)});
  const ir::InternalGraph out = RunPass(PassFoldRedundantCasts, g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("x", kGraphOutputsId));
  EXPECT_EQ(NodeAt<ir::OutputNode>(out, 1).outputs.at(0).id, "x");
}

// ---- PassAttachAccMemToOutput ----

TEST(PassAttachAccMemToOutput, ConvolutionOutputGetsARegularActivation) {
  // The chain of ReLUs brings the graph to ten operators, so the first generated number is 10. The
  // bias constant takes it, the activation takes 11 and the counter ends at 12; the cast's id
  // c_fp32 uses no number.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 64, 2, 2});
  const ir::Tensor xb = g.Cast("xb", x, kBf16);
  ir::Tensor t = xb;
  for (int i = 0; i < 5; ++i) t = g.Unary<ir::ReLU>("r" + std::to_string(i), t);
  const ir::Tensor w = g.Const("w", {64, 64, 1, 1}, ir::layout::OIHW, {}, kBf16);
  const ir::Tensor c = g.Conv("c", t, w, 64);
  g.Output({c});
  ASSERT_EQ(g.graph.operators.size(), 10u);
  const ir::InternalGraph out = RunPass(PassAttachAccMemToOutput, g.Module());
  ASSERT_EQ(out.operators.size(), 13u);
  const std::vector<std::string> ids = Ids(out);
  // The first nine operators are the old ones without the output node. The new nodes go between
  // them and the output node, in reading order: bias, activation, cast.
  EXPECT_THAT(std::vector<std::string>(ids.begin() + 9, ids.end()),
              ElementsAre("FloatVecConstant10", "c_11_act", "c_fp32", kGraphOutputsId));
  const auto& bias = NodeAt<ir::FloatVecConstant>(out, 9);
  // One zero per channel together with the activation type None and slope 0 means the added node
  // changes no value beyond the conversion to bf16.
  EXPECT_EQ(bias.values, std::vector<float>(64, 0.0f));
  EXPECT_EQ(bias.output.type, kF32);
  EXPECT_EQ(bias.output.shape.layout, ir::layout::C);
  const auto& act = NodeAt<ir::ActRegularBf16>(out, 10);
  EXPECT_EQ(Bytes(act.input), Bytes(c));
  EXPECT_EQ(act.bias.id, "FloatVecConstant10");
  EXPECT_EQ(act.output.type, kBf16);
  EXPECT_EQ(Bytes(act.output.shape), Bytes(c.shape));
  EXPECT_EQ(act.act_type, ir::ActApproxBf16Type::None);
  EXPECT_EQ(act.negative_slope, 0.0);
  const auto& cast = NodeAt<ir::Cast>(out, 11);
  EXPECT_EQ(cast.input.id, "c_11_act");
  EXPECT_EQ(cast.output.type, kF32);
  const auto& outputs = NodeAt<ir::OutputNode>(out, 12).outputs;
  EXPECT_EQ(Bytes(outputs), Bytes(std::vector<ir::Tensor>{ir::Tensor{kF32, c.shape, "c_fp32"}}));
  EXPECT_EQ(out.name_counter, 12);
}

// A MatMul accumulator gets an ActInternal without a bias constant, so each output uses one
// number, 5 and 6. The pairs of activation and cast are appended in output order after all old
// nodes. The output a is no accumulator and is left as it is, bf16 included.
TEST(PassAttachAccMemToOutput, MatrixOutputsGetActInternalNodes) {
  FloatGraph g;
  const ir::Tensor a = g.Var("a", {1, 4, 8}, ir::layout::NHW, kBf16);
  const ir::Tensor w = g.Const("w", {1, 8, 8}, ir::layout::NHW, {}, kBf16);
  const ir::Tensor m1 = g.Add(ir::MatMul{a, w, FT("m1", {1, 4, 8}, ir::layout::NHW)});
  const ir::Tensor m2 = g.Add(ir::MatMul{a, w, FT("m2", {1, 4, 8}, ir::layout::NHW)});
  g.Output({a, m1, m2});
  const ir::InternalGraph out = RunPass(PassAttachAccMemToOutput, g.Module());
  EXPECT_THAT(Ids(out), ElementsAre("a", "w", "m1", "m2", "m1_5_act", "m1_fp32", "m2_6_act",
                                    "m2_fp32", kGraphOutputsId));
  const auto& act = NodeAt<ir::ActInternal>(out, 4);
  // Only input and output are set, so the byte comparison also requires every other field of the
  // new node to keep its default.
  ir::ActInternal expected;
  expected.input = m1;
  expected.output = FT("m1_5_act", {1, 4, 8}, ir::layout::NHW, kBf16);
  EXPECT_EQ(Bytes(act), Bytes(expected));
  const auto& outputs = NodeAt<ir::OutputNode>(out, 8).outputs;
  EXPECT_EQ(outputs.at(0).id, "a");
  EXPECT_EQ(outputs.at(1).id, "m1_fp32");
  EXPECT_EQ(outputs.at(2).id, "m2_fp32");
}

// A ReLU output is no accumulator, so no node is added. The quantization parameters are still
// dropped, and the counter is set to the three operators x, r and the output node.
TEST(PassAttachAccMemToOutput, OtherOutputsAreCopied) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  g.Output({g.Unary<ir::ReLU>("r", x)});
  ir::InternalModule mod = g.Module();
  mod.functions.at("main").quantization_params["r"] = {{0.5f, 1}};
  const ir::InternalGraph out = RunPass(PassAttachAccMemToOutput, mod);
  EXPECT_EQ(Bytes(out.operators), Bytes(g.graph.operators));
  EXPECT_TRUE(out.quantization_params.empty());
  EXPECT_EQ(out.name_counter, 3);
}

}  // namespace
}  // namespace nyra::compile
