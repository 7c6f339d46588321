// The bf16 convolution-layout visitor: graph input loads, output stores, dispatch, the shared
// emission routines, casts and type conversions, max pooling and upsampling.
#include "virtual/bf16/brain_float_emit_high_code.h"
#include "support/check_failure.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "bf16_emit_rig.h"
#include "ir/small_channel_inputs.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using buffer::ABuf;
using buffer::BufferVariant;
using buffer::DBuf;
using buffer::WBuf;
using instructions::ActRegular;
using instructions::CodeEmitter;
using instructions::ConvertType;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::LoadTile;
using instructions::LoadWeight;
using instructions::MergeSubTiles;
using instructions::RunMaxPool;
using instructions::RunMaxPoolBf16;
using instructions::StoreTile;
using instructions::Upsampling;
using ir::DataType;
using nyra::test::FloatGraph;
using test::Bf16Rig;
using test::OfKind;
using test::T4;

// Both corners are inclusive, so this is a 4 x 4 window of 16 pixels, the same size as (1, 2)-(4,
// 5) in the load tests.
const Tile kTile(0, 0, 3, 3);  // x, y from (0, 0) to (3, 3)

// Throws E whose text is exactly `what`.
template <typename E, typename F>
void ExpectThrowWhat(F&& f, const std::string& what) {
  // Catching only E means that an exception of another type leaves the helper and is reported by
  // gtest as an unexpected one, so the type is checked as well as the text.
  try {
    f();
    // Reached only if f returns normally. The failure is not fatal, so the rest of the calling
    // test still runs, for example a check that nothing was emitted.
    ADD_FAILURE() << "expected an exception: " << what;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), what);
  }
}

// x (type, C, 8 x 8) -> [Cast to bf16 for float32] -> graph output.
ir::InternalGraph InputGraph(DataType type, int32_t c) {
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", type, c, 8, 8)});
  // A float32 x reaches the output through a Cast, yet the load tests compile only the record of
  // x. The conversion flag they expect therefore belongs to the load itself and not to code
  // emitted for the Cast.
  if (type == DataType::Float32) {
    g.Output({g.Cast("cx", x, DataType::BrainFloat16)});
  } else {
    g.Output({x});
  }
  return g.graph;
}

// One row of the table: the input's type and channel count, and the loads expected in program
// order. The size of the vector is also the expected number of pieces recorded for x.
struct LoadCase {
  const char* name;
  DataType type;
  int32_t channels;
  std::vector<LoadTile> expected;  // addr, d, fp32_to_bf16, ch_half_zero and loc.pane
};

// gtest finds this overload by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Fills only the fields that differ between cases. Height, width and stride are the same for every
// row, so the test compares them with constants and they stay at their defaults here.
LoadTile Load(int32_t addr, int32_t d, bool fp32 = false, bool half_zero = false,
              int32_t block = 0) {
  LoadTile l;
  l.addr = addr;
  l.d = d;
  l.fp32_to_bf16 = fp32;
  l.ch_half_zero = half_zero;
  l.loc.pane = block;
  return l;
}

class VarLoad : public ::testing::TestWithParam<LoadCase> {};

// The window (1, 2)-(4, 5) of an 8 x 8 input whose area starts at element 1000.
TEST_P(VarLoad, ChoosesTheLoadForm) {
  const LoadCase& c = GetParam();
  Bf16Rig rig(InputGraph(c.type, c.channels));
  // The offset has to be in place before Compile, because it is added to each load address. In the
  // first case pixel 17 gives 1000 + 17 * 64 = 2088, and the second block starts a plane later at
  // 1000 + 81 * 64 = 6184.
  rig.sub.input_offsets["x"] = 1000;
  CompileVisitorBf16 visitor = rig.Visitor();
  visitor.Compile(rig.Record("x", Tile(1, 2, 4, 5), Tile(1, 2, 4, 5)));
  const std::vector<LoadTile> loads = OfKind<LoadTile>(rig.code);
  // Fatal, because the loop indexes the expected loads and the recorded pieces by the same i. The
  // next check adds that each load makes exactly one piece.
  ASSERT_EQ(loads.size(), c.expected.size());
  ASSERT_EQ(visitor.outputs.at("x").size(), c.expected.size());
  for (size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE(i);
    // Blocked layouts step 64 bytes per pixel, packed ones the pixel's own size: 3 bf16 channels
    // take 6 bytes, so the address is 1000 + 17 * 6 = 1102. Int8 switches from packed to blocked
    // between 63 and 64 channels.
    EXPECT_EQ(loads[i].addr, c.expected[i].addr);
    EXPECT_EQ(loads[i].d, c.expected[i].d);
    EXPECT_EQ(loads[i].h, 4);
    EXPECT_EQ(loads[i].w, 4);
    // The stride is the width of the whole 8 x 8 input, not of the 4 pixel window, since the rows
    // being read lie that far apart in memory.
    EXPECT_EQ(loads[i].stride, 8);
    EXPECT_EQ(loads[i].fp32_to_bf16, c.expected[i].fp32_to_bf16);
    EXPECT_EQ(loads[i].ch_half_zero, c.expected[i].ch_half_zero);
    EXPECT_FALSE(loads[i].ch_half);
    // The pane counts blocks of the external layout and not loads. With 48 float32 channels the
    // first load takes blocks 0 and 1, so the second has pane 2 although it is load number 1.
    EXPECT_EQ(loads[i].loc.pane, c.expected[i].loc.pane);
    EXPECT_EQ(loads[i].loc.tensor.id, "x");
    // The recorded piece has to name the destination of its own load, as later nodes find their
    // input through outputs and not through the program.
    EXPECT_EQ(std::get<DBuf>(visitor.outputs.at("x")[i].outs.at(0).buf), loads[i].dest);
  }
}

// Pixel (1, 2) of the window is element 2 * 8 + 1 = 17 of a plane.
INSTANTIATE_TEST_SUITE_P(Forms, VarLoad,
                         ::testing::Values(
                             // Two blocks of 32 bf16 channels, a plane of 8 x 8 x 64 bytes apart.
                             LoadCase{"Bf16Blocks",
                                      DataType::BrainFloat16,
                                      64,
                                      {Load(1000 + 17 * 64, 64, false, false, 0),
                                       Load(1000 + (64 + 17) * 64, 64, false, false, 1)}},
                             LoadCase{
                                 "Bf16Small", DataType::BrainFloat16, 3, {Load(17 * 6 + 1000, 6)}},
                             LoadCase{"Int8Block", DataType::Int8, 64, {Load(1000 + 17 * 64, 64)}},
                             LoadCase{"Int8Small", DataType::Int8, 63, {Load(17 * 63 + 1000, 63)}},
                             // Three external blocks of 16 float32 channels in two loads.
                             LoadCase{"Float32Pairs",
                                      DataType::Float32,
                                      48,
                                      {Load(1000 + 17 * 64, 128, true, false, 0),
                                       Load(1000 + (128 + 17) * 64, 64, true, true, 2)}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bf16Var, Float32ChannelsNotAMultipleOfAQuarterLaneAreRefused) {
  // 20 channels are more than a quarter lane of 16, so the packed form does not apply, and 20 % 16
  // = 4 leaves a partly filled block, which trips the check.
  Bf16Rig rig(InputGraph(DataType::Float32, 20));
  CompileVisitorBf16 visitor = rig.Visitor();
  ExpectThrowWhat<std::runtime_error>(
      [&] { visitor.Compile(rig.Record("x", kTile, kTile)); },
      "Check failed: ich % pad_base == 0 Expected input channels to be a multiple of "
      "(arch.channels / 4), not 20");
  // The check fires before any instruction is emitted, so a refused input leaves the program
  // untouched.
  EXPECT_TRUE(rig.code.program_order.empty());
}

// Fewer float32 channels than a quarter lane, not read by convolutions alone: the input lies
// packed, C values per pixel, and one load converts them and zeroes the rest of the block.
TEST(Bf16Var, AFewChannelFloat32InputIsOnePackedLoad) {
  // All three counts are below the quarter lane of 16, and 5 shows that neither a power of two nor
  // a multiple of 4 is needed.
  for (const int32_t c : {3, 5, 12}) {
    Bf16Rig rig(InputGraph(DataType::Float32, c));
    rig.sub.input_offsets["x"] = 1000;
    CompileVisitorBf16 visitor = rig.Visitor();
    visitor.Compile(rig.Record("x", Tile(1, 2, 4, 5), Tile(1, 2, 4, 5)));
    const std::vector<LoadTile> loads = OfKind<LoadTile>(rig.code);
    ASSERT_EQ(loads.size(), 1u) << c;
    // Four bytes per value and c values per pixel: for c = 3 the address is 1000 + 17 * 12 = 1204,
    // for c = 12 it is 1000 + 17 * 48 = 1816.
    EXPECT_EQ(loads[0].addr, 1000 + 17 * c * 4) << c;
    EXPECT_EQ(loads[0].d, 4 * c) << c;
    // The Cast here goes straight to the graph output. With a convolution as the reader the same
    // packed input is loaded with this flag set, as the next test shows.
    EXPECT_FALSE(loads[0].duplicate) << c;
    EXPECT_TRUE(loads[0].fp32_to_bf16) << c;
    EXPECT_TRUE(loads[0].ch_half_zero) << c;
  }
}

// x (float32, 3 channels) -> Cast -> plain Conv2d: a small-channel input, loaded duplicated.
TEST(Bf16Var, ASmallChannelFloat32InputIsOneDuplicatedLoad) {
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", DataType::Float32, 3, 8, 8)});
  const ir::Tensor cx = g.Cast("cx", x, DataType::BrainFloat16);
  g.Output({test::AddConv(g, "conv", cx, 64, DataType::Float32)});
  Bf16Rig rig(g.graph);
  // Guards the premise. If the graph were no longer classed as a small-channel input, the
  // expectations below would be about a different load form, so the test stops here.
  ASSERT_TRUE(small_ch::IsSmallChannelsNode(rig.sub.relations, rig.arch, "x"));
  rig.sub.input_offsets["x"] = 1000;
  CompileVisitorBf16 visitor = rig.Visitor();
  visitor.Compile(rig.Record("x", Tile(1, 2, 4, 5), Tile(1, 2, 4, 5)));
  const std::vector<LoadTile> loads = OfKind<LoadTile>(rig.code);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].addr, 1000 + 17 * 3 * 4);
  EXPECT_EQ(loads[0].d, 12);
  // The address and depth match the packed load of three channels above. What the convolution
  // changes is the pair of flags: duplicate is set and ch_half_zero is clear.
  EXPECT_TRUE(loads[0].duplicate);
  EXPECT_TRUE(loads[0].fp32_to_bf16);
  EXPECT_FALSE(loads[0].ch_half_zero);
}

TEST(Bf16Var, TheSameWindowTwiceIsLoadedOnce) {
  Bf16Rig rig(InputGraph(DataType::BrainFloat16, 32));
  CompileVisitorBf16 visitor = rig.Visitor();
  visitor.Compile(rig.Record("x", kTile, kTile));
  // The second Compile finds an equal load and reuses its buffer, but still appends a piece.
  // Outputs thus grow with each compiled record while the program does not.
  visitor.Compile(rig.Record("x", kTile, kTile));
  EXPECT_EQ(OfKind<LoadTile>(rig.code).size(), 1u);
  const std::vector<StructuredOutput>& pieces = visitor.outputs.at("x");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].outs.at(0).buf, pieces[1].outs.at(0).buf);
}

TEST(Bf16Var, PadRecordsItsShapeOnly) {
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", DataType::BrainFloat16, 32, 4, 4)});
  const ir::Tensor pad =
      g.Add(ir::Pad{x, {1, 1, 1, 1}, 0.0, T4("pad", DataType::BrainFloat16, 32, 6, 6)});
  g.Output({pad});
  Bf16Rig rig(g.graph);
  CompileVisitorBf16 visitor = rig.Visitor();
  // Compiled without x having been compiled first, which works here because the handler emits
  // nothing. The recorded height and width are 4 + 1 + 1 = 6.
  visitor.Compile(rig.Record("pad", kTile, kTile));
  EXPECT_TRUE(rig.code.program_order.empty());
  EXPECT_EQ(visitor.output_shapes.at("pad").shape, (std::vector<int32_t>{1, 32, 6, 6}));
}

// gtest runs suites whose names end in DeathTest before the others, which matters for tests that
// may fork the process.
TEST(Bf16VisitorDeathTest, KindsWithoutAHandlerAreFatal) {
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", DataType::BrainFloat16, 32, 4, 4)});
  g.Output({g.Unary<ir::ReLU>("relu", x)});
  Bf16Rig rig(g.graph);
  CompileVisitorBf16 visitor = rig.Visitor();
  // The message carries the mangled type name from the Itanium C++ ABI, so the expected text holds
  // for GCC and Clang but not for a compiler with another mangling scheme.
  EXPECT_CHECK_FAILURE(visitor.Compile(rig.Record("relu", kTile, kTile)),
                       "Unsupported node compilation for IR type N4nyra2ir4ReLUE");
}

// x (bf16, 64 channels, 8 x 8) -> Cast to float32 "y" -> graph output.
TEST(Bf16Store, AFloat32OutputTakesTwoStoresPerPiece) {
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", DataType::BrainFloat16, 64, 8, 8)});
  g.Output({g.Cast("y", x, DataType::Float32)});
  Bf16Rig rig(g.graph);
  rig.sub.output_offsets["y"] = 5000;
  CompileVisitorBf16 visitor = rig.Visitor();
  const Dependencies dx = rig.Record("x", Tile(2, 1, 5, 2), Tile(2, 1, 5, 2));
  const Dependencies dy = rig.Record("y", Tile(2, 1, 5, 2), Tile(2, 1, 5, 2));
  // x has to be compiled before y, because a Cast emits nothing and takes over the buffers already
  // recorded for its input.
  visitor.Compile(dx);
  visitor.Compile(dy);
  // x is not a graph output, so storing its record must emit nothing even though its buffers are
  // the very ones that y later stores.
  visitor.StoreOutputs(dx);  // read by the Cast only
  EXPECT_TRUE(OfKind<StoreTile>(rig.code).empty());
  visitor.StoreOutputs(dy);

  const std::vector<StoreTile> stores = OfKind<StoreTile>(rig.code);
  const std::vector<LoadTile> loads = OfKind<LoadTile>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  ASSERT_EQ(stores.size(), 4u);
  // Byte offset of the window's first pixel, x = 2 in row y = 1: (8 + 2) * 64 = 640. With planes
  // of 4096 bytes and the area at 5000, the four stores go to 5640, 9736, 13832 and 17928.
  const int32_t base = (1 * 8 + 2) * 64;
  const int32_t plane = 8 * 8 * 64;
  for (int32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Each piece of 32 bf16 channels fills two external blocks of 16 float32 channels, so stores 0
    // and 1 read the first buffer and stores 2 and 3 the second. The odd store of each pair takes
    // the upper half.
    EXPECT_EQ(stores[i].databuf, loads[i / 2].dest);
    EXPECT_EQ(stores[i].bufferAddr, base + i * plane + 5000);
    EXPECT_EQ(stores[i].ch_half, i % 2 == 1);
    EXPECT_TRUE(stores[i].bf16_to_fp32);
    EXPECT_EQ(stores[i].h, 2);
    EXPECT_EQ(stores[i].w, 4);
    // Two different strides: the output in memory is 8 pixels wide, while the buffer holds only
    // the 4 pixel wide tile.
    EXPECT_EQ(stores[i].stride, 8);
    EXPECT_EQ(stores[i].input_stride, 4);
    EXPECT_EQ(stores[i].tile_depth, 64);
    EXPECT_FALSE(stores[i].is_spill);
  }
}

TEST(Bf16Store, ABf16OutputTakesOneStorePerPiece) {
  Bf16Rig rig(InputGraph(DataType::BrainFloat16, 64));
  CompileVisitorBf16 visitor = rig.Visitor();
  const Dependencies d = rig.Record("x", kTile, kTile);
  visitor.Compile(d);
  visitor.StoreOutputs(d);
  const std::vector<StoreTile> stores = OfKind<StoreTile>(rig.code);
  ASSERT_EQ(stores.size(), 2u);
  // No output offset is set in this test, so only the distance between the stores is checked: one
  // 8 x 8 plane of 64 byte blocks, 4096 bytes.
  EXPECT_EQ(stores[1].bufferAddr - stores[0].bufferAddr, 8 * 8 * 64);
  EXPECT_FALSE(stores[0].bf16_to_fp32);
  EXPECT_FALSE(stores[1].ch_half);
}

// ---- Shared emission routines ----

TEST(SharedEmission, EqualWeightLoadsAreEmittedOnceAndStillDrawIds) {
  CodeEmitter<InstructionVariant> code(0);
  instructions::CachedCodeEmitter emitter(code);
  const WBuf a = emitter.EmitLoadWeight(128, 8, 0);
  const int64_t weights_after_one = code.id_gen->weight_counter;
  const int64_t instr_after_one = code.id_gen->instr_counter;
  // The repeated call draws its ids before the cached load is found, so they are used up and leave
  // a gap. The ids of later instructions depend on how many calls were made, not on how many loads
  // were new.
  const WBuf b = emitter.EmitLoadWeight(128, 8, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(code.program_order.size(), 1u);
  EXPECT_EQ(code.id_gen->weight_counter, weights_after_one + 1);
  EXPECT_EQ(code.id_gen->instr_counter, instr_after_one + 1);
}

TEST(SharedEmission, MatMulLoadsDifferingOnlyInTheCopyNumberStayApart) {
  CodeEmitter<InstructionVariant> code(0);
  instructions::CachedCodeEmitter emitter(code);
  const WBuf first = emitter.EmitMatMulLoadWeight(64, 4, 64, 64, 64, 0, 0, 0, {}, 0, false, {});
  // Only the eighth argument differs, 2 instead of 0. It has to be part of the cache key, or both
  // calls would return one buffer and the second load would vanish.
  const WBuf copy = emitter.EmitMatMulLoadWeight(64, 4, 64, 64, 64, 0, 0, 2, {}, 0, false, {});
  EXPECT_NE(first, copy);
  EXPECT_EQ(OfKind<instructions::MatMulLoadWeight>(code).size(), 2u);
}

TEST(SharedEmission, MergeXBufVecKeepsASingleBufferAndMergesTheRest) {
  CodeEmitter<InstructionVariant> code(0);
  instructions::CachedCodeEmitter emitter(code);
  const BufferVariant acc = ABuf{7};
  // A lone buffer comes back as it is, whatever its kind: an accumulator buffer passes although
  // the flag is false, which elsewhere in this test yields a DBuf.
  EXPECT_EQ(MergeXBufVec(emitter, false, {acc}, 2, 3, 0), acc);
  EXPECT_TRUE(code.program_order.empty());

  // The flag picks the kind of the result, true for WBuf and false for DBuf, and the two numbers
  // after the list become the height and width of the merge.
  const BufferVariant merged = MergeXBufVec(emitter, true, {WBuf{1}, WBuf{2}}, 2, 3, 0);
  ASSERT_TRUE(std::holds_alternative<WBuf>(merged));
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{WBuf{1}, WBuf{2}}));
  EXPECT_EQ(merges[0].dest, merged);
  EXPECT_EQ(merges[0].oH, 2);
  EXPECT_EQ(merges[0].oW, 3);

  // An empty list still emits a merge, one without inputs, so the caller gets a fresh buffer it
  // can refer to instead of an invalid one.
  const BufferVariant empty = MergeXBufVec(emitter, false, {}, 2, 3, 0);
  EXPECT_TRUE(std::holds_alternative<DBuf>(empty));
  EXPECT_EQ(OfKind<MergeSubTiles>(code).size(), 2u);
  EXPECT_TRUE(OfKind<MergeSubTiles>(code)[1].inputs.empty());
}

TEST(SharedEmissionDeathTest, MergeXBufVecRefusesBuffersOfTheOtherKind) {
  CodeEmitter<InstructionVariant> code(0);
  instructions::CachedCodeEmitter emitter(code);
  // Two buffers are passed on purpose: a single one is returned unchanged, as the test above
  // shows. The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_CHECK_FAILURE(MergeXBufVec(emitter, true, {DBuf{1}, DBuf{2}}, 1, 1, 0),
                       "Check failed: std::holds_alternative<BUF_T>\\(buf\\) ");
}

// ---- Cast and ConvertType ----

TEST(Bf16Cast, NamesTheInputsBuffers) {
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", DataType::BrainFloat16, 96, 4, 4)});
  g.Output({g.Cast("y", x, DataType::Float32)});
  Bf16Rig rig(g.graph);
  CompileVisitorBf16 visitor = rig.Visitor();
  // The pieces are put in by hand, one per block of 32 bf16 channels (96 / 32 = 3). As no load was
  // emitted for x, an empty program proves that the Cast adds nothing of its own.
  for (int64_t i = 1; i <= 3; ++i) {
    visitor.outputs["x"].push_back(StructuredOutput{{Output{DBuf{i}, {}}}, {}, 0, 0});
  }
  visitor.Compile(rig.Record("y", kTile, kTile));
  EXPECT_TRUE(rig.code.program_order.empty());
  ASSERT_EQ(visitor.outputs.at("y").size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(visitor.outputs.at("y")[i].outs.at(0).buf, visitor.outputs.at("x")[i].outs.at(0).buf);
  }
}

// x (in_type, in_c) -> ConvertType "cv" (out_type, out_c) -> graph output, with the node's
// parameters at 4096 and `pieces` pieces of `in` recorded.
struct ConvertRig : Bf16Rig {
  // The base is built first from the graph, then the visitor from the base. Parameters and input
  // pieces are filled in afterwards and must be complete before Compile at the end, so a test
  // starts with the node already compiled.
  ConvertRig(DataType in_type, DataType out_type, int32_t out_c, int32_t pieces)
      : Bf16Rig(Graph(in_type, out_type, out_c)), visitor(Visitor()) {
    parameter::NodeParameter p;
    p.offset = 4096;
    // The visitor exists by now, so this entry reaches it through sub. The weight loads the tests
    // find at address 4096 depend on it.
    sub.params["cv"] = p;
    for (int64_t i = 0; i < pieces; ++i) {
      // Ids start at 10 so that a test can tell the input buffers apart by id. Int32 inputs are
      // held in accumulator buffers, the other types in data buffers.
      BufferVariant buf = DBuf{10 + i};
      if (in_type == DataType::Int32) buf = ABuf{10 + i};
      visitor.outputs["x"].push_back(StructuredOutput{{Output{buf, {}}}, {}, 0, 0});
    }
    visitor.Compile(Record("cv", Tile(0, 0, 4, 2), Tile(0, 0, 4, 2)));
  }

  // Static because it is called to initialise the base class, before there is an object to call a
  // member function on. Input and output share the channel count, and the 3 x 5 plane is exactly
  // the tile compiled above.
  static ir::InternalGraph Graph(DataType in_type, DataType out_type, int32_t out_c) {
    FloatGraph g;
    const ir::Tensor x = g.Add(ir::Var{T4("x", in_type, out_c, 3, 5)});
    const ir::Tensor scale = g.Const("s", {1}, ir::layout::x);
    g.Output({g.Add(ir::ConvertType{x, scale, scale, T4("cv", out_type, out_c, 3, 5)})});
    return g.graph;
  }

  CompileVisitorBf16 visitor;
};

TEST(Bf16ConvertType, Int32AccumulatorsTakeOneActRegularPerHalf) {
  // Two accumulators of 64 channels hold the 96 channels. Each bf16 piece takes 32, so the first
  // accumulator gives both halves and the second only its lower one; the half past channel 96 gets
  // no instruction.
  ConvertRig rig(DataType::Int32, DataType::BrainFloat16, 96, 2);
  const std::vector<ActRegular> acts = OfKind<ActRegular>(rig.code);
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  ASSERT_EQ(acts.size(), 3u);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].buff_addr, 4096);
  // One load serves both halves of an accumulator, hence two loads for three instructions. The
  // second starts after the 8 * 64 = 512 bytes of the first, at 4608.
  EXPECT_EQ(loads[1].buff_addr, 4096 + 8 * 64);
  EXPECT_EQ(loads[0].count, 8);
  const std::vector<bool> halves{false, true, false};
  const std::vector<int64_t> inputs{10, 10, 11};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // std::get throws if the instruction holds another implementation, so the wrong variant fails
    // the test here instead of being read as if it were this one.
    const auto& impl = std::get<ActRegular::ActRegularBf16Impl>(acts[i].impl);
    EXPECT_EQ(impl.ch_half, halves[i]);
    EXPECT_TRUE(impl.int32_to_fp32_en);
    EXPECT_EQ(impl.aux, 0);
    EXPECT_EQ(acts[i].input_buf.id, inputs[i]);
    EXPECT_EQ(acts[i].height, 3);
    EXPECT_EQ(acts[i].width, 5);
    EXPECT_EQ(acts[i].out_stride, 5);
    // The pane is the index of the output piece, 0 to 2, and so does not follow the index of the
    // accumulator, which is 0, 0, 1.
    EXPECT_EQ(acts[i].loc.pane, static_cast<int32_t>(i));
    EXPECT_TRUE(std::holds_alternative<DBuf>(acts[i].dest));
  }
  ASSERT_EQ(rig.visitor.outputs.at("cv").size(), 3u);
  EXPECT_EQ(rig.visitor.outputs.at("cv")[2].outs.at(0).buf, acts[2].dest);
}

TEST(Bf16ConvertType, Bf16PiecesAreConvertedInMergedPairs) {
  // An int8 block holds 64 channels and a bf16 piece 32, so pieces are converted in twos. Three
  // recorded pieces make one full pair and one piece on its own.
  ConvertRig rig(DataType::BrainFloat16, DataType::Int8, 160, 3);
  const std::vector<LoadWeight> loads = OfKind<LoadWeight>(rig.code);
  const std::vector<ConvertType> converts = OfKind<ConvertType>(rig.code);
  const std::vector<MergeSubTiles> merges = OfKind<MergeSubTiles>(rig.code);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].buff_addr, 4096);
  // The parameters are loaded once per pair and not per piece. A load covers 4 * 64 = 256 bytes,
  // so the second begins at 4352.
  EXPECT_EQ(loads[1].buff_addr, 4096 + 4 * 64);
  EXPECT_EQ(loads[1].count, 4);
  ASSERT_EQ(converts.size(), 3u);
  EXPECT_FALSE(converts[0].ch_half);
  EXPECT_TRUE(converts[1].ch_half);
  EXPECT_FALSE(converts[2].ch_half);
  for (const ConvertType& c : converts) {
    EXPECT_TRUE(c.bf16_to_i8);
    EXPECT_TRUE(c.is_signed);
    EXPECT_EQ(c.in_h, 3);
    EXPECT_EQ(c.in_w, 5);
    EXPECT_EQ(c.i_stride, 5);
  }
  // Only the full pair is merged. The odd third piece is recorded directly under the buffer of its
  // conversion, as there is nothing to join it with.
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].inputs, (std::vector<BufferVariant>{converts[0].dest, converts[1].dest}));
  const std::vector<StructuredOutput>& out = rig.visitor.outputs.at("cv");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].outs.at(0).buf, merges[0].dest);
  EXPECT_EQ(out[1].outs.at(0).buf, converts[2].dest);
}

TEST(Bf16ConvertType, IntegerPiecesAreConvertedPerHalf) {
  ConvertRig rig(DataType::UInt8, DataType::BrainFloat16, 64, 1);
  const std::vector<ConvertType> converts = OfKind<ConvertType>(rig.code);
  ASSERT_EQ(converts.size(), 2u);
  // The sign follows the integer side of the conversion: UInt8 as the input here, Int8 as the
  // output in the test before.
  EXPECT_FALSE(converts[0].is_signed);
  EXPECT_FALSE(converts[0].bf16_to_i8);
  EXPECT_TRUE(converts[1].ch_half);
  EXPECT_EQ(OfKind<LoadWeight>(rig.code).at(0).count, 4);
  EXPECT_EQ(rig.visitor.outputs.at("cv").size(), 2u);
}

TEST(Bf16ConvertType, ASecondCompileOfTheRecordEmitsNothingNew) {
  // 128 channels make four pieces of 32 from two accumulators, and the rig's constructor has
  // already compiled the record once.
  ConvertRig rig(DataType::Int32, DataType::BrainFloat16, 128, 2);
  const size_t before = rig.code.program_order.size();
  rig.visitor.Compile(rig.Record("cv", Tile(0, 0, 4, 2), Tile(0, 0, 4, 2)));
  EXPECT_EQ(rig.code.program_order.size(), before);
  const std::vector<StructuredOutput>& out = rig.visitor.outputs.at("cv");
  ASSERT_EQ(out.size(), 8u);
  // The second Compile appends four more pieces, and piece i + 4 names the same buffer as piece i
  // because equal instructions are found again instead of emitted.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i].outs.at(0).buf, out[i + 4].outs.at(0).buf);
}

// ---- Max pooling ----

struct PoolCase {
  const char* name;
  DataType in;
  DataType out;
  // Whether RunMaxPoolBf16 is expected. In the table it follows the output type: Int8 pooled into
  // bf16 takes the bf16 instruction.
  bool bf16;
  // The expected fill for padded positions. For the integer kinds it is the lowest value of the
  // type, -128 or 0, so padding can never win over a real pixel.
  int32_t pad;
  // The expected signed_input. It follows the input type, so it is true for Int8 even where the
  // output is bf16.
  bool flag;
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class Bf16MaxPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(Bf16MaxPool, PadValueAndKindFollowTheTypes) {
  const PoolCase& c = GetParam();
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", c.in, 64, 8, 8)});
  ir::MaxPool2d pool;
  pool.input = x;
  pool.kernel_h = 3;
  pool.kernel_w = 2;
  pool.strides = {2, 1};
  pool.padding = {9, 9, 9, 9};  // not read: the record's pads are
  pool.output = T4("pool", c.out, 64, 4, 7);
  g.Output({g.Add(pool)});
  Bf16Rig rig(g.graph);
  CompileVisitorBf16 visitor = rig.Visitor();
  for (int64_t i = 1; i <= 2; ++i) {
    visitor.outputs["x"].push_back(StructuredOutput{{Output{DBuf{i}, {}}}, {}, 0, 0});
  }
  // Input tile 7 wide and 6 high, output tile 6 wide and 3 high. With one padded row on top, a
  // kernel of 3 and a stride of 2, the height is (6 + 1 - 3) / 2 + 1 = 3.
  Dependencies d = rig.Record("pool", Tile(0, 0, 6, 5), Tile(0, 0, 5, 2));
  d.top = 1;
  d.left = 2;
  visitor.Compile(d);
  visitor.Compile(d);  // the same tile again reuses the pools

  // Generic because the two pool instructions are separate types with the same field names. A
  // failed ASSERT inside leaves only the lambda, which is enough here as nothing follows the call.
  const auto check = [&](const auto& pools) {
    ASSERT_EQ(pools.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(pools[k].acc, c.pad);
      EXPECT_EQ(pools[k].signed_input, c.flag);
      EXPECT_EQ(pools[k].dbuf.id, static_cast<int64_t>(k + 1));
      EXPECT_EQ(pools[k].toh, 3);
      EXPECT_EQ(pools[k].tow, 6);
      EXPECT_EQ(pools[k].tih, 6);
      EXPECT_EQ(pools[k].tiw, 7);
      EXPECT_EQ(pools[k].pool_aux, 7);
      EXPECT_EQ(pools[k].tpad, 1);
      EXPECT_EQ(pools[k].lpad, 2);
      EXPECT_EQ(pools[k].ph, 3);
      EXPECT_EQ(pools[k].pw, 2);
      EXPECT_EQ(pools[k].ys, 2);
      EXPECT_EQ(pools[k].xs, 1);
      EXPECT_EQ(pools[k].loc.pane, static_cast<int32_t>(k));
      EXPECT_EQ(visitor.outputs.at("pool")[k].outs.at(0).buf, BufferVariant{pools[k].dest});
      EXPECT_EQ(visitor.outputs.at("pool")[k + 2].outs.at(0).buf, BufferVariant{pools[k].dest});
    }
  };
  if (c.bf16) {
    // The other kind must be absent too, otherwise a pool emitted in both forms would pass.
    EXPECT_TRUE(OfKind<RunMaxPool>(rig.code).empty());
    check(OfKind<RunMaxPoolBf16>(rig.code));
  } else {
    EXPECT_TRUE(OfKind<RunMaxPoolBf16>(rig.code).empty());
    check(OfKind<RunMaxPool>(rig.code));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, Bf16MaxPool,
    ::testing::Values(
        PoolCase{"Bf16", DataType::BrainFloat16, DataType::BrainFloat16, true, 0xFF7F, false},
        PoolCase{"Int8ToBf16", DataType::Int8, DataType::BrainFloat16, true, 0xFF7F, true},
        PoolCase{"Int8", DataType::Int8, DataType::Int8, false, -128, true},
        PoolCase{"UInt8", DataType::UInt8, DataType::UInt8, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A piece held for a wider tile than the pool's input tile (a concatenation's part made for a
// halo reader beside it) is pooled whole from its first row, as on the integer path; the piece
// held on the input tile is pooled as the record says.
TEST(Bf16MaxPool, PoolsAPieceHeldForAWiderTileWhole) {
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", DataType::BrainFloat16, 64, 8, 8)});
  g.Output({g.Add(
      ir::MaxPool2d{x, 3, 3, {1, 1}, {1, 1, 1, 1}, T4("pool", DataType::BrainFloat16, 64, 8, 8)})});
  Bf16Rig rig(g.graph);
  CompileVisitorBf16 visitor = rig.Visitor();
  Dependencies held;
  held.otile = Tile(0, 0, 7, 5);  // two rows more above, one below
  // Both buffers belong to one piece: the first carries its own, wider tile, the second has a
  // default record. One Compile therefore has to treat them differently.
  visitor.outputs["x"].push_back(
      StructuredOutput{{Output{DBuf{1}, held}, Output{DBuf{2}, {}}}, {}, 0, 0});
  // Output rows 2 to 3 of the whole width, from input rows 1 to 4.
  Dependencies d = rig.Record("pool", Tile(0, 1, 7, 4), Tile(0, 2, 7, 3));
  // Only the left pad is set. The record has no top pad because its tile starts at row 1, so the
  // top pad of 1 expected for the wider buffer cannot come from the record.
  d.left = 1;
  visitor.Compile(d);

  const std::vector<RunMaxPoolBf16> pools = OfKind<RunMaxPoolBf16>(rig.code);
  ASSERT_EQ(pools.size(), 2u);
  // The whole buffer has 6 rows and starts at the image's top edge: 6 + 1 - 3 + 1 = 5 output rows,
  // 0 to 4. The other follows the record: 4 - 3 + 1 = 2 rows, 2 and 3.
  const struct {
    int32_t tih, toh, tpad;
    Tile recorded;
  } expected[] = {{6, 5, 1, Tile(0, 0, 7, 4)}, {4, 2, 0, Tile(0, 2, 7, 3)}};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(pools[k].tih, expected[k].tih);
    EXPECT_EQ(pools[k].tiw, 8);
    EXPECT_EQ(pools[k].pool_aux, 8);
    EXPECT_EQ(pools[k].toh, expected[k].toh);
    EXPECT_EQ(pools[k].tow, 8);
    EXPECT_EQ(pools[k].tpad, expected[k].tpad);
    EXPECT_EQ(pools[k].lpad, 1);
    // The tile recorded with each result says which rows its buffer really holds. A reader that
    // went by the pool's own record would look for row 2 at the start of the wider buffer, where
    // row 0 lies.
    EXPECT_EQ(visitor.outputs.at("pool")[0].outs.at(k).dep.otile, expected[k].recorded);
  }
}

// ---- Upsampling ----

ir::InternalGraph UpsamplingGraph() {
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", DataType::BrainFloat16, 64, 32, 32)});
  g.Output({g.Add(
      ir::UpsamplingFp{x, "nearest", "asymmetric", T4("up", DataType::BrainFloat16, 64, 64, 64)})});
  return g.graph;
}

// Row and column tables of 64 entries of 8 bytes each at `offset`.
parameter::UpsamplingParameter Tables(uint64_t offset) {
  parameter::UpsamplingParameter p;
  p.offset = offset;
  p.entry_size = 8;
  p.height_entries = 64;
  p.width_entries = 64;
  return p;
}

TEST(Bf16Upsampling, LoadsBothTablesOnceAndUpsamplesEveryBuffer) {
  Bf16Rig rig(UpsamplingGraph());
  rig.sub.params["up"] = Tables(640);
  CompileVisitorBf16 visitor = rig.Visitor();
  visitor.outputs["x"].push_back(
      StructuredOutput{{Output{DBuf{1}, {}}, Output{DBuf{2}, {}}}, {}, 0, 0});
  // A piece without buffers. It must come out as an empty piece in the same position, so that
  // piece indices of input and output stay in step.
  visitor.outputs["x"].push_back(StructuredOutput{});
  visitor.Compile(rig.Record("up", Tile(3, 2, 8, 5), Tile(6, 4, 17, 11)));

  const std::vector<InstructionVariant> program = rig.Program();
  ASSERT_EQ(program.size(), 3u);
  // The load has to come first in the program, as both upsamplings read its destination.
  const LoadWeight& load = std::get<LoadWeight>(program[0]);
  EXPECT_EQ(load.buff_addr, 640);
  // 64 row and 64 column entries of 8 bytes are 1024 bytes, or 16 units of 64. The column table
  // follows the row table, so it starts at unit 64 * 8 / 64 = 8, the col_off checked below.
  EXPECT_EQ(load.count, 16);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Upsampling& up = std::get<Upsampling>(program[i + 1]);
    EXPECT_EQ(up.param_buf, load.dest);
    EXPECT_EQ(up.in_buf.id, static_cast<int64_t>(i + 1));
    // Sizes come from the inclusive corners: rows 4 to 11 make 8 and columns 6 to 17 make 12. The
    // input tile likewise gives 4 rows and a stride of 6.
    EXPECT_EQ(up.oH, 8);
    EXPECT_EQ(up.oW, 12);
    EXPECT_EQ(up.up_aux0, 4);  // iH
    EXPECT_EQ(up.in_stride, 6);
    EXPECT_EQ(up.dim_start_h, 4);
    EXPECT_EQ(up.dim_start_w, 6);
    EXPECT_EQ(up.dim_off_h, 2);
    EXPECT_EQ(up.dim_off_w, 3);
    EXPECT_EQ(up.up_aux1, 8);  // col_off
    // The pane is the index of the piece and not of the buffer, so both buffers of the first piece
    // have pane 0.
    EXPECT_EQ(up.loc.pane, 0);
  }
  const std::vector<StructuredOutput>& out = visitor.outputs.at("up");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].outs.size(), 2u);
  EXPECT_TRUE(out[1].outs.empty());
}

// Where an upsampling finds its sources in a piece whose buffer holds `held` while the record
// asks for the input tile (12, 0)-(12, 9) of an output tile (25, 0)-(25, 19): the right edge of
// a 10 x 13 input upsampled twice, as in a concatenation of a 3 x 3 convolution's result and
// the graph input that the convolution loaded one column wider.
struct HeldCase {
  const char* name;
  Tile held;
  // Expected values. If the held tile contains the input tile they describe the held one: columns
  // 11 to 12 give a stride of 2 and an offset of 11. Otherwise they describe the input tile:
  // stride 1, height 10, offset 12.
  int32_t in_stride, ih, off_w, off_h;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class Bf16UpsamplingHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(Bf16UpsamplingHeld, ReadsThePieceAtItsPlaceInsideTheHeldTile) {
  const HeldCase& c = GetParam();
  Bf16Rig rig(UpsamplingGraph());
  rig.sub.params["up"] = Tables(0);
  CompileVisitorBf16 visitor = rig.Visitor();
  Dependencies producer;
  // Only the output tile of the producing record is set, which is what tells the upsampling the
  // real extent of the buffer.
  producer.otile = c.held;
  visitor.outputs["x"].push_back(StructuredOutput{{Output{DBuf{1}, producer}}, {}, 0, 0});
  // The input tile is one column of 10 rows and the output tile one column of 20. A stride taken
  // from the input tile would be 1, which steps through a two column buffer at half its row
  // length.
  visitor.Compile(rig.Record("up", Tile(12, 0, 12, 9), Tile(25, 0, 25, 19)));

  const std::vector<Upsampling> ups = OfKind<Upsampling>(rig.code);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].in_stride, c.in_stride);
  EXPECT_EQ(ups[0].up_aux0, c.ih);
  EXPECT_EQ(ups[0].dim_off_w, c.off_w);
  EXPECT_EQ(ups[0].dim_off_h, c.off_h);
  // The output side is the record's whatever the piece holds.
  EXPECT_EQ(ups[0].oH, 20);
  EXPECT_EQ(ups[0].oW, 1);
  EXPECT_EQ(ups[0].dim_start_w, 25);
  EXPECT_EQ(ups[0].dim_start_h, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, Bf16UpsamplingHeld,
    ::testing::Values(HeldCase{"TheInputTile", Tile(12, 0, 12, 9), 1, 10, 12, 0},
                      HeldCase{"OneColumnMoreOnTheLeft", Tile(11, 0, 12, 9), 2, 10, 11, 0},
                      HeldCase{"WiderOnBothSidesAndTaller", Tile(9, 0, 14, 11), 6, 12, 9, 0},
                      HeldCase{"TwoColumnsMoreOnTheLeft", Tile(10, 0, 12, 9), 3, 10, 10, 0},
                      // A tile that does not hold the input tile is not the buffer's: the
                      // record's tile is read.
                      HeldCase{"ANeighbourTile", Tile(0, 0, 11, 9), 1, 10, 12, 0},
                      HeldCase{"ShorterThanTheInputTile", Tile(11, 0, 12, 8), 1, 10, 12, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bf16Upsampling, AnInputWithoutPiecesStillLoadsTheTables) {
  Bf16Rig rig(UpsamplingGraph());
  rig.sub.params["up"] = Tables(0);
  CompileVisitorBf16 visitor = rig.Visitor();
  // The subscript creates an entry for x with no pieces in it, so x counts as compiled but has
  // nothing to upsample.
  visitor.outputs["x"];
  visitor.Compile(rig.Record("up", kTile, kTile));
  EXPECT_EQ(rig.code.program_order.size(), 1u);
  // An output entry appears only when a piece is added. Contrast the empty piece in the earlier
  // test, which does produce an entry for the result.
  EXPECT_EQ(visitor.outputs.count("up"), 0u);
}

}  // namespace
}  // namespace nyra::compile
