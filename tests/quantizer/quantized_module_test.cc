// The quantized module bytes: written and read back, compared with a saved IR graph file, and
// refused when damaged.
#include "quantizer/quantized_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nop/base/encoding_byte.h>

#include "base/nop_utils.h"
#include "ir/dump_restore.h"
#include "support/graph_builder.h"
#include "support/temp_dir.h"

namespace nyra::quantizer {
namespace {

using Bytes = std::vector<unsigned char>;

// Input, quantisation map and one quantized convolution: every kind of value the bytes hold.
ir::Graph QuantizedGraph() {
  const ir::Tensor input{ir::DataType::UInt8, ir::Shape({1, 3, 4, 4}, ir::layout::NCHW), "in"};
  const ir::Tensor scale{ir::DataType::Float32, ir::s_one, "FloatVecConstant0"};
  const ir::Tensor zp{ir::DataType::Int32, ir::s_one, "Int32VecConstant1"};
  const ir::Tensor weight{ir::DataType::Int8, ir::Shape({2, 3, 1, 1}, ir::layout::OIHW), "w"};
  // Input and weight share one scale and one zero-point tensor, so two constants are enough. The
  // graph is only stored, loaded and compared in these tests and never run.
  ir::QuantizedConv2d conv{
      .dilations = {1, 1},
      .padding = {0, 0, 0, 0},
      .strides = {1, 1},
      .groups = 1,
      .output_channels = 2,
      .input = input,
      .weight = weight,
      .input_scale = scale,
      .input_zero_point = zp,
      .weight_scale = scale,
      .weight_zero_point = zp,
      .output = {ir::DataType::Int32, ir::Shape({1, 2, 4, 4}, ir::layout::NCHW), "conv"}};
  ir::Graph graph;
  graph.operators.emplace_back(ir::Var{input});
  graph.operators.emplace_back(ir::FloatVecConstant{{0.02f}, scale});
  graph.operators.emplace_back(ir::Int32VecConstant{{128}, zp});
  // Six values to match the 2 x 3 x 1 x 1 weight, with both signs present so that signed bytes are
  // covered.
  graph.operators.emplace_back(ir::Int8VecConstant{{1, -2, 3, -4, 5, -6}, weight});
  graph.operators.emplace_back(conv);
  graph.operators.emplace_back(ir::OutputNode{{conv.output}});
  // One tensor with a single pair and one with a pair per output channel, so lists of both lengths
  // go through the bytes.
  graph.quantization_params = {{"in", {{0.02f, 128}}}, {"conv", {{0.5f, 0}, {0.25f, 0}}}};
  // Not zero, so that the round trip can show the counter isn't carried over.
  graph.name_counter = 9;
  return graph;
}

// The default name is the one LoadError and the trailing-bytes test load under.
ir::Module OneFunction(const ir::Graph& graph, const std::string& name = "f") {
  ir::Module module;
  module.functions[name] = graph;
  return module;
}

// The stream-buffer iterators copy raw bytes without skipping whitespace. A file that can't be
// opened reads as empty, which shows up as a failed comparison.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncating matters when the path already holds a longer file, whose tail would otherwise remain.
// The stream closes on return, so the bytes are on file before the caller reads them.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Turns the outcome of a load into text: the error message, or "accepted" when nothing was thrown.
// Exceptions other than std::runtime_error pass through and fail the test.
std::string LoadError(const Bytes& bytes) {
  try {
    LoadNyraQuantizedModule(bytes, "f");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(QuantizedModule, RoundTripsUnderTheGivenName) {
  ir::Graph no_map = QuantizedGraph();
  no_map.quantization_params.clear();
  // The full graph, the same graph without its parameter map, and a graph with no operators at
  // all.
  const ir::Graph graphs[] = {QuantizedGraph(), no_map, ir::Graph{}};
  for (const ir::Graph& graph : graphs) {
    const Bytes bytes = SerializeGraph(OneFunction(graph, "serialised"));
    // The bytes were written from a function called "serialised", yet the loaded function carries
    // the name passed in, and the empty string is accepted as one.
    for (const std::string name : {"serialised", "", "other name"}) {
      const ir::Module loaded = LoadNyraQuantizedModule(bytes, name);
      ASSERT_EQ(loaded.functions.size(), 1u);
      ASSERT_EQ(loaded.functions.count(name), 1u) << name;
      const ir::Graph& back = loaded.functions.at(name);
      EXPECT_EQ(test::Bytes(back), test::Bytes(graph));
      EXPECT_EQ(back.quantization_params.size(), graph.quantization_params.size());
      // The counter goes in as 9 for two of the graphs and comes back as 0, while the graph bytes
      // compared above still agree.
      EXPECT_EQ(back.name_counter, 0);
    }
  }
}

TEST(QuantizedModule, BytesAreASavedGraphFile) {
  const test::TempDir dir;
  const std::string path = dir.File("graph.nyra");
  const Bytes bytes = SerializeGraph(OneFunction(QuantizedGraph()));
  ir::DumpFunc(QuantizedGraph(), path);
  // The file written by DumpFunc is identical to the serialised bytes; the second half checks the
  // other direction by letting RestoreFunc read bytes from SerializeGraph.
  EXPECT_EQ(ReadFile(path), bytes);

  WriteFile(path, bytes);
  EXPECT_EQ(test::Bytes(ir::RestoreFunc(path)), test::Bytes(QuantizedGraph()));
}

// The older form holds the operators alone. RestoreFunc still reads it, while the quantized module
// loader refuses it.
TEST(QuantizedModule, RefusesTheOneMemberForm) {
  ir::backwards_comp::_GraphV0 old;
  old.operators = QuantizedGraph().operators;
  const Bytes bytes = NopSerialize(old);
  const test::TempDir dir;
  const std::string path = dir.File("old.nyra");
  WriteFile(path, bytes);
  // Proves that the bytes are a readable old file, so the refusal below is due to the member count
  // and not to damage.
  EXPECT_EQ(test::Bytes(ir::RestoreFunc(path).operators), test::Bytes(old.operators));

  EXPECT_EQ(LoadError(bytes),
            "Error: Deserialization: " + NopErrorText(nop::ErrorStatus::InvalidMemberCount));
}

TEST(QuantizedModule, RefusesEmptyAndTruncatedBytes) {
  EXPECT_EQ(LoadError({}),
            "Error: Deserialization: " + NopErrorText(nop::ErrorStatus::ReadLimitReached));
  const Bytes bytes = SerializeGraph(OneFunction(QuantizedGraph()));
  // Tries every proper prefix, from no bytes to one byte short. The cause depends on where the cut
  // falls, so only the start of the message is fixed.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const std::string error = LoadError(Bytes(bytes.begin(), bytes.begin() + size));
    EXPECT_TRUE(error.starts_with("Error: Deserialization: ")) << size << ": " << error;
  }
}

TEST(QuantizedModule, RefusesANodeIndexOutsideTheExternalVariant) {
  ir::Graph graph;
  graph.operators.emplace_back(ir::Var{});
  Bytes bytes = SerializeGraph(OneFunction(graph));
  // The graph holds a single default Var, so the first byte equal to the variant marker is taken
  // as the start of that node; the assertion on the following index byte confirms it. The byte is
  // then overwritten in place, which keeps the iterator valid.
  const auto tag =
      std::find(bytes.begin(), bytes.end(), static_cast<unsigned char>(nop::EncodingByte::Variant));
  ASSERT_NE(tag, bytes.end());
  ASSERT_EQ(*(tag + 1), 0);  // Var, a one-byte index
  *(tag + 1) = static_cast<unsigned char>(ir::kExternalNodeCount - 1);
  EXPECT_TRUE(LoadError(bytes).starts_with("Error: Deserialization: "));  // Transpose, not a Var
  *(tag + 1) = static_cast<unsigned char>(ir::kExternalNodeCount);
  // One past the last valid index is rejected as a variant type. The index before it was in range
  // and failed on the node's content instead, hence the looser check there.
  EXPECT_EQ(LoadError(bytes),
            "Error: Deserialization: " + NopErrorText(nop::ErrorStatus::UnexpectedVariantType));
}

// Loading stops at the end of the graph, so extra bytes behind it neither fail nor change the
// result.
TEST(QuantizedModule, IgnoresBytesAfterTheGraph) {
  Bytes bytes = SerializeGraph(OneFunction(QuantizedGraph()));
  bytes.insert(bytes.end(), {0xff, 0x00, 0xb9});
  EXPECT_EQ(test::Bytes(LoadNyraQuantizedModule(bytes, "f").functions.at("f")),
            test::Bytes(QuantizedGraph()));
}

TEST(QuantizedModule, SerialisesExactlyOneFunction) {
  ir::Module two = OneFunction(QuantizedGraph(), "a");
  two.functions["b"] = ir::Graph{};
  // No function and two functions are both refused, with the same message.
  for (const ir::Module& module : {ir::Module{}, two}) {
    try {
      SerializeGraph(module);
      // Records a failure without leaving the loop, so the second module is still tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Check failed: ext_mod.functions.size() == 1 Only 1 function allowed");
    }
  }
}

}  // namespace
}  // namespace nyra::quantizer
