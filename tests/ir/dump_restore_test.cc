// Saved IR graph files: the current form read back unchanged, the previous form upgraded,
// and damaged, truncated or lying files rejected with the one message.
#include "ir/dump_restore.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/nop_utils.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/ir_builders.h"
#include "support/temp_dir.h"

namespace nyra::ir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
using test::T;

// A small quantized graph that touches arrays, blobs, strings, records and several node
// types.
Graph SampleGraph() {
  // The operators' order matters to the tests, which look nodes up by position: Upsampling is at 4
  // and Sigmoid at 5.
  Graph graph;
  Var input;
  input.output = T("x", DataType::Float32);
  input.output.shape = Shape({1, 3, 4, 4}, layout::NCHW);
  graph.operators.emplace_back(input);
  FloatVecConstant scale;
  scale.values = {0.5f};
  scale.output = T("s", DataType::Float32);
  graph.operators.emplace_back(scale);
  Int32VecConstant zero;
  zero.values = {128};
  zero.output = T("z", DataType::Int32);
  graph.operators.emplace_back(zero);
  Quantize quantize;
  quantize.input = input.output;
  quantize.scale = scale.output;
  quantize.zero_point = zero.output;
  quantize.axis = 1;
  quantize.output = T("q");
  graph.operators.emplace_back(quantize);
  Upsampling up;
  up.input = quantize.output;
  up.input_scale = scale.output;
  up.input_zero_point = zero.output;
  up.method = "nearest_neighbor";
  up.coord_mode = "half_pixel";
  up.output = T("up");
  graph.operators.emplace_back(up);
  Sigmoid sigmoid;
  sigmoid.input = T("up");
  sigmoid.output = T("sig", DataType::Float32);
  graph.operators.emplace_back(sigmoid);
  OutputNode output;
  output.outputs = {sigmoid.output};
  graph.operators.emplace_back(output);
  graph.quantization_params["q"] = {{0.5f, 128}};
  // Two entries under one key, so that the read-back can check an element past the first.
  graph.quantization_params["w"] = {{0.25f, 0}, {0.125f, 1}};
  // A value other than zero, so that a reset of the counter on reading can be seen.
  graph.name_counter = 5;
  return graph;
}

// Gives each test its own temporary directory and the two steps the damaged-file tests share:
// writing raw bytes to a file and checking that loading it fails with the exact message.
class DumpRestoreTest : public ::testing::Test {
 protected:
  std::string PathFor(const std::string& name) const { return temp_.File(name); }

  // Returns the path so that a call can stand directly inside a load. An existing file of that
  // name is truncated, which lets a loop reuse one name without leaving old bytes behind the new
  // ones.
  std::string WriteBytes(const std::string& name, const Bytes& bytes) const {
    const std::string path = PathFor(name);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // The stream is closed on return, so the bytes are flushed before the caller opens the path.
    return path;
  }

  // Only std::runtime_error is caught. A std::bad_alloc or std::length_error from a failed
  // allocation is not derived from it, so it escapes and fails the test instead of passing as a
  // rejected file.
  static void ExpectInvalidLoad(const std::string& path) {
    try {
      RestoreFunc(path);
      ADD_FAILURE() << "expected a failed load of " << path;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "Error: Deserialization: Invalid graph load from '" + path + "'");
    }
  }

  test::TempDir temp_;
};

TEST_F(DumpRestoreTest, WrittenGraphReadsBackEqualWithCounterZero) {
  const Graph graph = SampleGraph();
  const std::string path = PathFor("graph.nyra");
  DumpFunc(graph, path);

  Graph read = RestoreFunc(path);
  // Equal bytes although the counters differ, 5 in the original and 0 in the copy: the counter is
  // not part of the serialised form, so the next line has to check it apart.
  EXPECT_EQ(NopSerialize(read), NopSerialize(graph));
  EXPECT_EQ(read.name_counter, 0);
  ASSERT_EQ(read.operators.size(), graph.operators.size());
  EXPECT_EQ(read.operators[5].index(), 32);  // Sigmoid in the external variant
  EXPECT_EQ(read.operators[4].get<Upsampling>()->coord_mode, "half_pixel");
  EXPECT_EQ(read.quantization_params.at("w")[1].scale, 0.125f);
}

TEST_F(DumpRestoreTest, FileLayoutIsTheBareGraphStructure) {
  Graph graph;
  // The exact bytes pin the format: nothing precedes the graph's structure, and its two members
  // are the operators and the quantisation map. A change here would change how existing files are
  // read.
  graph.operators.emplace_back(OutputNode{});
  // Structure of 2; array of 1 variant with index 18 holding a 1-member structure with an
  // empty tensor array; empty map.
  EXPECT_THAT(NopSerialize(graph),
              ElementsAre(0xb9, 0x02, 0xba, 0x01, 0xb8, 0x12, 0xb9, 0x01, 0xba, 0x00, 0xbb, 0x00));
}

TEST_F(DumpRestoreTest, EmptyQuantisationMapRestoresEmpty) {
  Graph graph = SampleGraph();
  graph.quantization_params.clear();
  const std::string path = PathFor("plain.nyra");
  DumpFunc(graph, path);
  EXPECT_THAT(RestoreFunc(path).quantization_params, IsEmpty());
}

TEST_F(DumpRestoreTest, PreviousFormIsUpgraded) {
  backwards_comp::_GraphV0 old;
  // The previous form is filled with the same operators as the sample, but has no quantisation
  // parameters to carry over, hence the empty map expected after the upgrade.
  old.operators = SampleGraph().operators;
  const std::string path = WriteBytes("v0.nyra", NopSerialize(old));

  // These two checks show that the file parses as the previous form and not as the current one, so
  // the graph that RestoreFunc returns below must have come through the upgrade.
  ASSERT_FALSE(_TryRestore<Graph>(path).has_value());
  ASSERT_TRUE(_TryRestore<backwards_comp::_GraphV0>(path).has_value());
  const Graph read = RestoreFunc(path);
  EXPECT_EQ(NopSerialize(read.operators), NopSerialize(old.operators));
  EXPECT_THAT(read.quantization_params, IsEmpty());
  EXPECT_EQ(read.name_counter, 0);
}

TEST_F(DumpRestoreTest, MissingEmptyAndWrongShapedFilesFail) {
  ExpectInvalidLoad(PathFor("does_not_exist.nyra"));
  // A directory opens for reading but fails on the first read.
  ExpectInvalidLoad(temp_.path().string());
  ExpectInvalidLoad(WriteBytes("empty.nyra", {}));
  // A structure of three members: neither form.
  ExpectInvalidLoad(WriteBytes("three.nyra", {0xb9, 0x03, 0xba, 0x00, 0xbb, 0x00, 0x00}));
  // Not a structure at all.
  ExpectInvalidLoad(WriteBytes("text.nyra", {'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(DumpRestoreTest, EveryTruncationFails) {
  const Bytes full = NopSerialize(SampleGraph());
  // Stops one short of the full length, which is a valid file. Cuts between two members count as
  // well, so a file that ends after its operators must not load as a graph with an empty map.
  for (std::size_t length = 0; length < full.size(); ++length) {
    // Every round writes the same file name, so the trace is what tells which length failed.
    SCOPED_TRACE(length);
    ExpectInvalidLoad(WriteBytes("cut.nyra", Bytes(full.begin(), full.begin() + length)));
  }
}

TEST_F(DumpRestoreTest, ExtraBytesAfterTheGraphAreIgnored) {
  Bytes bytes = NopSerialize(SampleGraph());
  bytes.insert(bytes.end(), {0xde, 0xad, 0xbe, 0xef});
  // Reading ends with the graph's last member. A successful load therefore doesn't show that the
  // file holds nothing more.
  const Graph read = RestoreFunc(WriteBytes("tail.nyra", bytes));
  EXPECT_EQ(NopSerialize(read), NopSerialize(SampleGraph()));
}

TEST_F(DumpRestoreTest, LyingLengthsFailWithoutAllocatingForThem) {
  // A length field used in each of the four files below, with little or nothing behind it. A
  // reader that reserved memory from the claim before reading would fail by allocation, which
  // ExpectInvalidLoad does not accept.
  const Bytes huge_u64 = {0x83, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  // Node array that claims 2^63 elements.
  Bytes array = {0xb9, 0x02, 0xba};
  array.insert(array.end(), huge_u64.begin(), huge_u64.end());
  array.insert(array.end(), {0xb8, 0x00});
  ExpectInvalidLoad(WriteBytes("array.nyra", array));

  // A Var whose tensor id claims 2^63 bytes.
  Bytes id = {0xb9, 0x02, 0xba, 0x01, 0xb8, 0x00, 0xb9, 0x01, 0xb9, 0x03, 0x00};
  // The shape is serialised by the real code so that the bytes before the string stay valid, and
  // the string's length is what the load fails on.
  const Bytes shape = NopSerialize(Shape({1}, layout::x));
  id.insert(id.end(), shape.begin(), shape.end());
  id.push_back(0xbd);
  id.insert(id.end(), huge_u64.begin(), huge_u64.end());
  ExpectInvalidLoad(WriteBytes("string.nyra", id));

  // An Int32 constant whose value blob claims 2^63 bytes.
  Bytes blob = {0xb9, 0x02, 0xba, 0x01, 0xb8, 0x02, 0xb9, 0x02, 0xbc};
  blob.insert(blob.end(), huge_u64.begin(), huge_u64.end());
  ExpectInvalidLoad(WriteBytes("blob.nyra", blob));

  // A quantisation map that claims 2^63 entries.
  Bytes map = {0xb9, 0x02, 0xba, 0x00, 0xbb};
  map.insert(map.end(), huge_u64.begin(), huge_u64.end());
  ExpectInvalidLoad(WriteBytes("map.nyra", map));
}

TEST_F(DumpRestoreTest, VariantIndexOutsideTheExternalVariantFails) {
  // Index 41 exists only in the internal variant's range of 51.
  ExpectInvalidLoad(WriteBytes(
      "index.nyra", {0xb9, 0x02, 0xba, 0x01, 0xb8, 0x29, 0xb9, 0x02, 0xb9, 0x00, 0xbb, 0x00}));
}

TEST_F(DumpRestoreTest, RepeatedMapKeyKeepsTheFirstEntry) {
  Bytes bytes = {0xb9, 0x02};
  const Bytes ops = NopSerialize(std::vector<NodeVariant>{});
  bytes.insert(bytes.end(), ops.begin(), ops.end());
  // The map announces two entries, and the loop writes both under the key "t", with scales 1 and
  // 2. The first is kept: one entry remains, with scale 1.
  bytes.insert(bytes.end(), {0xbb, 0x02});
  for (const float scale : {1.0f, 2.0f}) {
    const Bytes key = NopSerialize(std::string("t"));
    const Bytes value = NopSerialize(std::vector<QuantizationParameter>{{scale, 0}});
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.insert(bytes.end(), value.begin(), value.end());
  }
  const Graph read = RestoreFunc(WriteBytes("dup.nyra", bytes));
  ASSERT_EQ(read.quantization_params.size(), 1u);
  EXPECT_EQ(read.quantization_params.at("t")[0].scale, 1.0f);
}

TEST_F(DumpRestoreTest, RestoredGraphGeneratesIdsFromZero) {
  const std::string path = PathFor("counter.nyra");
  DumpFunc(SampleGraph(), path);
  Graph read = RestoreFunc(path);
  InternalGraph internal;
  internal.name_counter = read.name_counter;
  // The id is the prefix followed by the counter. The sample was saved with a counter of 5, so
  // "c0" shows that the saved graph's count did not come back.
  EXPECT_EQ(internal.Add<FloatVecConstant>("c", DataType::Float32, s_one, {1.0f}).id, "c0");
}

TEST_F(DumpRestoreTest, DumpToAnUnwritablePathThrows) {
  // The parent directory was never created, so the file can't be opened. Only the exception's type
  // is checked here, not its message.
  EXPECT_THROW(DumpFunc(SampleGraph(), PathFor("no_such_dir") + "/graph.nyra"), std::runtime_error);
}

// Round trip of a module with two functions through bytes in memory, without a file. The counters
// are dropped here as they are for a saved graph.
TEST(ArtifactBody, InternalModuleKeepsBothFunctionsWithCountersReset) {
  InternalModule module;
  InternalGraph& a = module.AddFunction("a");
  a.Add<FloatVecConstant>("s", DataType::Float32, s_one, {0.5f});
  // "s0" is the id that the Add above generated from the prefix "s" and a counter of 0.
  a.quantization_params["s0"] = {{0.5f, 2}};
  InternalGraph& b = module.AddFunction("b");
  ActInternal act;
  act.approx_op = ActApproxBf16Type::SiLU;
  act.residual_before_act = true;
  act.output = T("act");
  b.operators.emplace_back(act);
  // Set by hand, because emplace_back on the operators does not go through Add; without it, a
  // counter of 0 after reading would prove nothing for this function.
  b.name_counter = 4;

  const Bytes bytes = NopSerialize(module);
  const InternalModule read = NopDeserialize<InternalModule>(bytes);
  ASSERT_EQ(read.functions.size(), 2u);
  EXPECT_EQ(read.functions.at("a").quantization_params.at("s0")[0].zero_point, 2);
  EXPECT_EQ(read.functions.at("a").name_counter, 0);
  EXPECT_EQ(read.functions.at("b").name_counter, 0);
  const auto* read_act = read.functions.at("b").operators.at(0).get<ActInternal>();
  // get gives a null pointer when the node holds another type, so the test must stop here before
  // the pointer is used.
  ASSERT_NE(read_act, nullptr);
  EXPECT_EQ(read_act->approx_op, ActApproxBf16Type::SiLU);
  EXPECT_TRUE(read_act->residual_before_act);
  // Serialising again covers the members not compared one by one above.
  EXPECT_EQ(NopSerialize(read), bytes);
}

}  // namespace
}  // namespace nyra::ir
