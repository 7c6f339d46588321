// Binding refuses a stored graph whose extents or node fields would make an operator read or
// write past a buffer, naming the node; the same nodes with sound geometry bind.
#include "interpreter/stored_geometry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using compile::ExecutionTarget;
using testing::DataType;
using testing::Graph;
using testing::Outputs;
using testing::T;

// A tensor whose extents are kept as given, with the element count `size` beside them, as a
// stored graph may hold them.
ir::Tensor Raw(const std::string& id, DataType type, std::vector<std::int32_t> extents,
               std::int32_t size) {
  // T supplies the fields other than the shape. Extents and count are then overwritten
  // independently, so nothing here makes them agree.
  ir::Tensor t = T(id, type, {1, 1, 1, 1});
  t.shape.shape = std::move(extents);
  t.shape.size = size;
  return t;
}

// The data holds t.shape.size values, so constant and count agree by construction. The cast would
// turn a negative count into a huge vector length, so the count must be zero or more.
ir::FloatVecConstant FloatConstant(const ir::Tensor& t) {
  return {std::vector<float>(static_cast<std::size_t>(t.shape.size), 0.5f), t};
}

// Serves as a zero point and, for kI32, as the graph's input node, where 1x1x4x4 gives 16 zeros.
ir::Int32VecConstant Int32Constant(const ir::Tensor& t, std::int32_t value = 0) {
  return {std::vector<std::int32_t>(static_cast<std::size_t>(t.shape.size), value), t};
}

// Sound apart from the weight extents passed in: a 3x3 window with a border of 1 and a step of 1
// keeps 4x4, since (4 + 2 - 3) / 1 + 1 = 4. With 2 groups each output channel reads 4 / 2 = 2
// input channels, so the weights must be 4x2x3x3, 72 in all.
ir::Conv2d GroupedConv(std::vector<std::int32_t> weight_extents) {
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 2;
  conv.output_channels = 4;
  conv.input = T("x", DataType::Float32, {1, 4, 4, 4});
  conv.weight = T("w", DataType::Float32, std::move(weight_extents));
  conv.output = T("conv", DataType::Float32, {1, 4, 4, 4});
  return conv;
}

// The constant is sized from the same weight tensor, so even short weights agree with their own
// extents and the convolution's check is what has to object.
ir::InternalGraph GroupedConvGraph(std::vector<std::int32_t> weight_extents) {
  const ir::Conv2d conv = GroupedConv(std::move(weight_extents));
  return Graph(ir::Var{conv.input}, FloatConstant(conv.weight), conv, Outputs({conv.output}));
}

// A window and step of 2 without a border turn 4x4 into 2x2, since (4 - 2) / 2 + 1 = 2. The output
// is taken as given, so a case can pass one that does not fit.
ir::MaxPool2d Pool(const ir::Tensor& input, const ir::Tensor& output) {
  return ir::MaxPool2d{input, 2, 2, {2, 2}, {0, 0, 0, 0}, output};
}

// One row or column is added on each side, so 4x4 becomes 4 + 1 + 1 = 6 by 6, or 36 elements.
ir::Pad PadOf(const ir::Tensor& input, const ir::Tensor& output) {
  return ir::Pad{input, {1, 1, 1, 1}, 0.0, output};
}

// The operator names its scale and zero point by id, so "s" and "z" must match the ids of the
// constants in WithScalars.
ir::Quantize QuantizeOf(const ir::Tensor& input, const ir::Tensor& output) {
  return ir::Quantize{input, T("s", DataType::Float32, {1}), T("z", DataType::Int32, {1}), 1,
                      output};
}

// Reads four scalars, each under its own id. An id changed here must change in WithScalars too, or
// no node of the graph gives that tensor a value.
ir::Requantize RequantizeOf(const ir::Tensor& input, const ir::Tensor& output) {
  return ir::Requantize{input,
                        T("is", DataType::Float32, {1}),
                        T("iz", DataType::Int32, {1}),
                        T("os", DataType::Float32, {1}),
                        T("oz", DataType::Int32, {1}),
                        output};
}

// The scale and zero-point constants QuantizeOf and RequantizeOf read.
ir::InternalGraph WithScalars(ir::InternalGraph graph) {
  // Inserting at the front puts the constants ahead of the nodes that read them. All six are added
  // whichever operator the graph holds.
  for (const char* id : {"s", "is", "os"}) {
    graph.operators.insert(graph.operators.begin(),
                           ir::InternalNodeVariant(FloatConstant(T(id, DataType::Float32, {1}))));
  }
  for (const char* id : {"z", "iz", "oz"}) {
    graph.operators.insert(graph.operators.begin(),
                           ir::InternalNodeVariant(Int32Constant(T(id, DataType::Int32, {1}))));
  }
  return graph;
}

// One graph to bind and the outcome expected of it. Most refusals have a neighbour with nearly the
// same node in sound geometry, so a check that refuses too much fails as well.
struct GeometryCase {
  const char* name;
  // Int32 pooling occurs under both targets, because the two are expected to give different
  // refusals.
  ExecutionTarget target;
  // A function rather than a graph, so that each graph is built while its own case runs, under
  // that case's trace.
  std::function<ir::InternalGraph()> graph;
  // Empty when the graph binds; otherwise the start of the refusal.
  std::string refusal;
};

// The three shared inputs have the same id, "in", so one graph can use just one of them. They hold
// 8 floats (32 bytes), 16 int32 values (64 bytes) and 16 bytes.
const ir::Tensor kF8 = T("in", DataType::Float32, {1, 1, 1, 8});
const ir::Tensor kI32 = T("in", DataType::Int32, {1, 1, 4, 4});
const ir::Tensor kU8 = T("in", DataType::UInt8, {1, 1, 4, 4});

const GeometryCase kCases[] = {
    {"negative_extents", ExecutionTarget::Interpreter,
     [] {
       // The product (-2) * (-1) * 2 * 2 is 4 and equals the stored count, so comparing products
       // would accept this tensor. The sign of each extent has to be looked at.
       const ir::Tensor x = Raw("x", DataType::Float32, {-2, -1, 2, 2}, 4);
       return Graph(ir::Var{x}, Outputs({x}));
     },
     "Node x: tensor x has the negative extent -2 (-2x-1x2x2)"},
    {"extents_whose_product_wraps", ExecutionTarget::Interpreter,
     [] {
       // 65536 * 65536 is 2^32, which is 0 in 32 bits and so equals the stored count. The product
       // must be formed in a wider type to differ.
       const ir::Tensor x = Raw("x", DataType::Float32, {65536, 65536, 1, 1}, 0);
       return Graph(ir::Var{x}, Outputs({x}));
     },
     "Node x: the extents 65536x65536x1x1 of tensor x do not multiply to its element count 0"},
    {"no_elements_in_large_extents", ExecutionTarget::Interpreter,
     [] {
       // The zero extent makes the true product 0, so the count is right although the first two
       // extents alone multiply to 2^32. Size in single extents is no reason to refuse.
       const ir::Tensor x = Raw("x", DataType::Float32, {65536, 65536, 0, 1}, 0);
       return Graph(ir::Var{x}, Outputs({x}));
     },
     ""},
    {"graph_output_with_wrapping_extents", ExecutionTarget::Interpreter,
     [] {
       // 641 * 6700417 is 2^32 + 1, which wraps to the count of the tensor made.
       const ir::Tensor x = T("x", DataType::Float32, {1, 1, 1, 1});
       // The node x itself is sound with one element. Just the entry in the output list has other
       // extents under the same id, so that list needs its own check, and the message says "output
       // x".
       return Graph(ir::Var{x}, Outputs({Raw("x", DataType::Float32, {641, 6700417, 1, 1}, 1)}));
     },
     "Node output x: the extents 641x6700417x1x1 of tensor x do not multiply to its element "
     "count 1"},
    {"grouped_weights_short_of_what_onednn_reads", ExecutionTarget::Interpreter,
     [] {
       // Needed are 4 * (4 / 2) * 3 * 3 = 72 weights, while 4 * 1 * 3 * 3 = 36 are held, so half
       // of the reads would fall past the constant.
       return GroupedConvGraph({4, 1, 3, 3});
     },
     "Node conv: 2 groups of 4 output channels over input x (1x4x4x4) describe 72 weights, but "
     "weight w holds 36"},
    {"grouped_weights_that_fit", ExecutionTarget::Interpreter,
     [] {
       return GroupedConvGraph({4, 2, 3, 3});
     },
     ""},
    // The exact kernels' working rows grow with the steps between the output's rows.
    {"convolution_steps_beyond_its_rows", ExecutionTarget::Interpreter,
     [] {
       ir::Conv2d conv = GroupedConv({4, 2, 3, 3});
       // With this step the rows come to (4 + 2 - 3) / 1048576 + 1 = 1, while the columns stay at
       // 4. The stored output still claims 4 rows.
       conv.strides = {1 << 20, 1};
       return Graph(ir::Var{conv.input}, FloatConstant(conv.weight), conv, Outputs({conv.output}));
     },
     "Node conv: output conv (1x4x4x4) does not have the 1x4 rows and columns that input x "
     "(1x4x4x4), weight w (4x2x3x3) and the window fields give"},
    {"convolution_without_groups", ExecutionTarget::Interpreter,
     [] {
       ir::Conv2d conv = GroupedConv({4, 2, 3, 3});
       // The channels per group are a quotient by this field, so zero must be refused before any
       // such division. Weights and output stay sound, which leaves groups as the sole cause.
       conv.groups = 0;
       return Graph(ir::Var{conv.input}, FloatConstant(conv.weight), conv, Outputs({conv.output}));
     },
     "Node conv: groups is 0, at least 1 is needed"},
    {"clip_into_a_smaller_output", ExecutionTarget::Interpreter,
     [] {
       // Clip writes one element per input element: 8 * 4 = 32 bytes against 4 * 4 = 16.
       const ir::Tensor out = T("out", DataType::Float32, {1, 1, 1, 4});
       return Graph(ir::Var{kF8}, ir::Clip{0.0f, 1.0f, kF8, out}, Outputs({out}));
     },
     "Node out: Clip writes 8 elements of 4 bytes, but output out holds 16 bytes"},
    {"clip_into_a_narrower_type", ExecutionTarget::Interpreter,
     [] {
       // The element counts agree at 8, so the comparison has to be in bytes: 32 written, 8 held.
       const ir::Tensor out = T("out", DataType::Int8, {1, 1, 1, 8});
       return Graph(ir::Var{kF8}, ir::Clip{0.0f, 1.0f, kF8, out}, Outputs({out}));
     },
     "Node out: Clip writes 8 elements of 4 bytes, but output out holds 8 bytes"},
    {"clip_of_sound_extents", ExecutionTarget::Interpreter,
     [] {
       const ir::Tensor out = T("out", DataType::Float32, {1, 1, 1, 8});
       return Graph(ir::Var{kF8}, ir::Clip{0.0f, 1.0f, kF8, out}, Outputs({out}));
     },
     ""},
    {"cast_into_a_smaller_output", ExecutionTarget::InterpreterHw,
     [] {
       // The element size is that of the output type here, not of the one-byte input: 16 * 4 = 64
       // bytes against 8 * 4 = 32.
       const ir::Tensor out = T("out", DataType::Int32, {1, 1, 2, 4});
       return Graph(ir::Var{kU8}, ir::Cast{kU8, out}, Outputs({out}));
     },
     "Node out: Cast writes 16 elements of 4 bytes, but output out holds 32 bytes"},
    {"quantize_into_a_smaller_output", ExecutionTarget::InterpreterHw,
     [] {
       const ir::Tensor out = T("out", DataType::Int8, {1, 1, 1, 4});
       return WithScalars(Graph(ir::Var{kF8}, QuantizeOf(kF8, out), Outputs({out})));
     },
     "Node out: Quantize writes 8 elements of 1 bytes, but output out holds 4 bytes"},
    {"requantize_into_a_smaller_output", ExecutionTarget::InterpreterHw,
     [] {
       const ir::Tensor out = T("out", DataType::Int8, {1, 1, 2, 4});
       return WithScalars(Graph(ir::Var{kI32}, RequantizeOf(kI32, out), Outputs({out})));
     },
     "Node out: Requantize writes 16 elements of 1 bytes, but output out holds 8 bytes"},
    {"requantize_of_sound_extents", ExecutionTarget::InterpreterHw,
     [] {
       const ir::Tensor out = T("out", DataType::Int8, {1, 1, 4, 4});
       return WithScalars(Graph(ir::Var{kI32}, RequantizeOf(kI32, out), Outputs({out})));
     },
     ""},
    {"dequantize_into_a_byte_output", ExecutionTarget::InterpreterHw,
     [] {
       // Both tensors have 16 elements of one byte, yet the operator writes 4 bytes for each
       // whatever type the output declares, so 64 bytes would go into 16.
       const ir::Tensor out = T("out", DataType::Int8, {1, 1, 4, 4});
       return WithScalars(Graph(
           ir::Var{kU8},
           ir::Dequantize{kU8, T("is", DataType::Float32, {1}), T("iz", DataType::Int32, {1}), out},
           Outputs({out})));
     },
     "Node out: Dequantize writes 16 elements of 4 bytes, but output out holds 16 bytes"},
    {"float_pooling_of_int32_into_more_channels", ExecutionTarget::Interpreter,
     [] {
       // 1x4x1x1 has 4 elements, as many as the correct 1x1x2x2, so the byte count fits. Channels
       // 2 to 4 would be read from an input that has one.
       const ir::Tensor out = T("out", DataType::Int32, {1, 4, 1, 1});
       return Graph(Int32Constant(kI32), Pool(kI32, out), Outputs({out}));
     },
     "Node out: output out has more channels (1x4x1x1) than input in (1x1x4x4)"},
    {"integer_pooling_of_int32_into_bytes", ExecutionTarget::InterpreterHw,
     [] {
       // The element count is right, but the int32 values keep their width: 4 * 4 = 16 bytes
       // against 4.
       const ir::Tensor out = T("out", DataType::Int8, {1, 1, 2, 2});
       return Graph(Int32Constant(kI32), Pool(kI32, out), Outputs({out}));
     },
     "Node out: MaxPool2d writes 4 elements of 4 bytes, but output out holds 4 bytes"},
    {"pooling_of_three_extents", ExecutionTarget::InterpreterHw,
     [] {
       // The counts 16 and 4 suit this pooling, so the missing fourth extent is the sole reason to
       // refuse.
       const ir::Tensor in = T("in", DataType::UInt8, {1, 4, 4});
       const ir::Tensor out = T("out", DataType::UInt8, {1, 2, 2});
       return Graph(ir::Var{in}, Pool(in, out), Outputs({out}));
     },
     "Node out: input in (1x4x4) and output out (1x2x2) must both have four extents"},
    {"pooling_of_sound_extents", ExecutionTarget::InterpreterHw,
     [] {
       const ir::Tensor out = T("out", DataType::UInt8, {1, 1, 2, 2});
       return Graph(ir::Var{kU8}, Pool(kU8, out), Outputs({out}));
     },
     ""},
    {"padding_into_more_batches", ExecutionTarget::InterpreterHw,
     [] {
       // The output has room to spare, 72 bytes for 36. The danger is on the reading side, where
       // the second batch has no counterpart in the input.
       const ir::Tensor out = T("out", DataType::UInt8, {2, 1, 6, 6});
       return Graph(ir::Var{kU8}, PadOf(kU8, out), Outputs({out}));
     },
     "Node out: output out has more batches (2x1x6x6) than input in (1x1x4x4)"},
    {"padding_of_int32_into_bytes", ExecutionTarget::InterpreterHw,
     [] {
       const ir::Tensor out = T("out", DataType::UInt8, {1, 1, 6, 6});
       return Graph(Int32Constant(kI32), PadOf(kI32, out), Outputs({out}));
     },
     "Node out: Pad writes 36 elements of 4 bytes, but output out holds 36 bytes"},
    {"padding_of_sound_extents", ExecutionTarget::InterpreterHw,
     [] {
       const ir::Tensor out = T("out", DataType::UInt8, {1, 1, 6, 6});
       return Graph(ir::Var{kU8}, PadOf(kU8, out), Outputs({out}));
     },
     ""},
    {"float_activation_reading_bytes_as_floats", ExecutionTarget::Interpreter,
     [] {
       // The output is sound. Reading 8 elements as floats takes 32 bytes, and the input holds 8.
       const ir::Tensor in = T("in", DataType::Int8, {1, 1, 1, 8});
       const ir::Tensor out = T("out", DataType::Float32, {1, 1, 1, 8});
       return Graph(ir::Var{in}, ir::LeakyReLUFp{in, 0.1, out}, Outputs({out}));
     },
     "Node out: input in holds elements of type dtype(Int8), narrower than the elements of type "
     "dtype(Float32) of output out as which the operator reads it"},
    {"float_activation_of_sound_types", ExecutionTarget::Interpreter,
     [] {
       return Graph(ir::Var{kF8},
                    ir::LeakyReLUFp{kF8, 0.1, T("out", DataType::Float32, {1, 1, 1, 8})},
                    Outputs({T("out", DataType::Float32, {1, 1, 1, 8})}));
     },
     ""},
    {"upsampling_into_more_channels", ExecutionTarget::InterpreterHw,
     [] {
       // The second output channel would be read from an input with one channel, although 8x8 is a
       // plain doubling of 4x4.
       const ir::Tensor out = T("out", DataType::UInt8, {1, 2, 8, 8});
       return WithScalars(
           Graph(ir::Var{kU8},
                 ir::Upsampling{kU8, T("s", DataType::Float32, {1}), T("z", DataType::Int32, {1}),
                                "nearest_neighbor", "asymmetric", out},
                 Outputs({out})));
     },
     "Node out: output out has more channels (1x2x8x8) than input in (1x1x4x4)"},
};

TEST(StoredGeometry, BindingRefusesWhatWouldReachPastABufferNamingTheNode) {
  for (const GeometryCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ir::InternalGraph graph = c.graph();
    // Both branches below share this call. The result is dropped, because binding alone is under
    // test and no operator runs.
    const auto bind = [&] {
      CreateInterpreter(graph, "f", c.target, CompatibilityMode::NONE, testing::TestArch(),
                        testing::DefaultCCfg());
    };
    // Accepted graphs need their own branch: an empty prefix matches every message, so the
    // comparison below would let a refusal pass.
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(bind());
      continue;
    }
    try {
      bind();
      ADD_FAILURE() << "bound";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match at the very start alone, which makes this a prefix test.
      // Text after the prefix may differ; the full message is printed on a mismatch.
      EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
    }
  }
}

// The integer convolution pads its input into a buffer of the stored border: a border wider
// than the architecture takes is refused before any buffer is made (a border of a million rows
// once padded a 192-byte input to 60 MB, one of a million on every side asks for 12 TB);
// borders up to the bound bind.
TEST(StoredBorders, RefusesABorderPastTheArchitecturesNamingTheNode) {
  const struct {
    const char* name;
    // In the order top, bottom, left, right, as the expected messages show. Each refused case
    // exceeds the bound on one side, so the side named is unambiguous.
    ir::Padding padding;
    std::string message;  // empty: accepted
  } cases[] = {
      {"at_the_bound", {15, 15, 15, 15}, ""},
      {"none", {0, 0, 0, 0}, ""},
      {"top",
       {16, 0, 0, 0},
       "Node 'c' (QuantizedConv2d) pads 16 rows at the top, and the architecture pads at most 15"},
      {"bottom",
       {0, 1000000, 0, 0},
       "Node 'c' (QuantizedConv2d) pads 1000000 rows at the bottom, and the architecture pads at "
       "most 15"},
      {"left",
       {1, 1, 40, 1},
       "Node 'c' (QuantizedConv2d) pads 40 columns at the left, and the architecture pads at most "
       "15"},
      {"right",
       {1, 1, 1, 2147483647},
       "Node 'c' (QuantizedConv2d) pads 2147483647 columns at the right, and the architecture pads "
       "at most 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::QuantizedConv2d conv;
    conv.padding = c.padding;
    conv.input = T("x", DataType::UInt8, {1, 3, 8, 8});
    conv.weight = T("w", DataType::Int8, {4, 3, 3, 3});
    // The output stays 8x8 whatever the border is, and the wide borders at the bound are still
    // accepted: this check looks at borders and not at whether the extents follow from them.
    conv.output = T("c", DataType::Int32, {1, 4, 8, 8});
    // No node gives the weight "w" a value. That suffices because the check is called directly and
    // the graph is not bound.
    const ir::InternalGraph graph = Graph(ir::Var{conv.input}, conv, Outputs({conv.output}));
    try {
      CheckStoredBorders(graph, 15);
      // Reached when nothing was thrown, so a case that expected a refusal fails here. The handler
      // below compares the whole message, and an unexpected refusal fails there against the empty
      // text.
      EXPECT_EQ(c.message, "");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace nyra::execute::interpreter
