// The subgraph compile driver: ids, batches, the choice of visitor, the failures before any
// emission, and the batch rule that ties later batches to batch 0.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "compile_rig.h"
#include "support/check_failure.h"
#include "virtual/instruction_queries.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using instructions::CodeEmitter;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::LoadTile;
using instructions::LoadWeight;
using instructions::RunMaxPool;
using instructions::StoreTile;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::Config;
using test::IntegerArch;
using test::OfKind;
using test::Subgraph;

// in {batch, channels, 8, 8} -> square max pool of stride 1 keeping the plane -> graph output.
ir::InternalGraph PoolGraph(int32_t batch, int32_t channels = 32, int32_t kernel = 3) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", batch, channels, 8, 8);
  // Padding of kernel / 2 keeps the 8 x 8 plane for odd kernels only: kernel 3 gives 8 - 3 + 2 * 1
  // + 1 = 8 and kernel 1 gives 8, while kernel 2 would give 9.
  b.Output({b.MaxPool("pool", in, kernel, 1, kernel / 2)});
  return b.graph();
}

// Copies each instruction out, so the result stays usable when `code` is a temporary, as in the
// two-batch test.
std::vector<InstructionVariant> Program(const CodeEmitter<InstructionVariant>& code) {
  std::vector<InstructionVariant> program;
  for (const InstrId id : code.program_order) program.push_back(code.instructions.at(id).first);
  return program;
}

// The generic lambda is instantiated for each alternative of the variant, so every instruction
// kind must have an `id2` of one common type.
InstrId SecondId(const InstructionVariant& instr) {
  return std::visit([](const auto& i) { return i.id2; }, instr);
}

TEST(Compile, IdBaseSeedsTheFirstIdsOfTheSubgraph) {
  Subgraph sub(PoolGraph(1, 16));
  // The subgraph number sits in the upper 32 bits of an id and the running number in the lower 32,
  // so the first id, base + 1, prints as "3.1".
  const int64_t base = int64_t{3} << 32;
  const CodeEmitter<InstructionVariant> code = sub.Compile(IntegerArch(), Config(), base);

  ASSERT_FALSE(code.program_order.empty());
  const InstrId first = code.program_order.front();
  EXPECT_EQ(first.value, base + 1);
  EXPECT_EQ(to_string(first), "3.1");
  ASSERT_EQ(OfKind<LoadTile>(code).size(), 1u);
  // Data buffers are counted apart from instructions but from the same base, so the first buffer
  // and the first instruction both get the value base + 1.
  EXPECT_EQ(OfKind<LoadTile>(code)[0].dest.id, base + 1);
  // No weight, accumulator or spill buffer was drawn.
  EXPECT_EQ(code.id_gen->weight_counter, base + 1);
  // A counter holds the next id to hand out, so one that still reads base + 1 has given out none.
  EXPECT_EQ(code.id_gen->acc_counter, base + 1);
  EXPECT_EQ(code.id_gen->spill_counter, base + 1);
}

TEST(Compile, OneBatchLinksEveryInstructionToItself) {
  // Kernel 1 reads no neighbouring pixels, so input and output tiles are equal and the 4 x 4 limit
  // cuts the 8 x 8 plane into exactly 2 x 2 tiles.
  Subgraph sub(PoolGraph(1, 32, 1));
  const CodeEmitter<InstructionVariant> code =
      sub.Compile(IntegerArch(), Config("max_tile_height: 4\nmax_tile_width: 4"));
  // Four 4 x 4 output tiles of two channel groups: a load, a pool and a store each.
  EXPECT_EQ(OfKind<LoadTile>(code).size(), 8u);
  EXPECT_EQ(OfKind<RunMaxPool>(code).size(), 8u);
  EXPECT_EQ(OfKind<StoreTile>(code).size(), 8u);
  for (const InstrId id : code.program_order) {
    // Batch 0 is what later batches are linked to, so its own instructions carry their own id in
    // id2.
    EXPECT_EQ(SecondId(code.instructions.at(id).first), id);
    EXPECT_EQ(instructions::GetBatchIndex(code.instructions.at(id).first), 0);
  }
}

// The second half of the program must mirror the first, instruction by instruction: the same kinds
// in the same order, linked through id2, with addresses moved on by one batch element and stores
// reading other data buffers.
TEST(Compile, LaterBatchRepeatsBatchZeroOneElementFurtherOn) {
  Subgraph sub(PoolGraph(2, 32, 1));
  // At 16 bits a value takes two bytes, so the step between batches is 32 * 8 * 8 * 2 = 4096. At 8
  // bits, a step counted in values (2048) would pass too.
  const Arch arch = IntegerArch(16, 16);
  const std::vector<InstructionVariant> program =
      Program(sub.Compile(arch, Config("max_tile_height: 4\nmax_tile_width: 8")));
  ASSERT_EQ(program.size() % 2, 0u);
  const size_t n = program.size() / 2;
  ASSERT_EQ(n, 12u);  // two tiles, two groups, three instructions
  const int32_t element_bytes = 32 * 8 * 8 * (arch.a_width / 8);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const InstructionVariant& b0 = program[i];
    const InstructionVariant& b1 = program[n + i];
    // Fatal on purpose: the std::get calls below throw std::bad_variant_access if b1 holds another
    // kind than b0.
    ASSERT_EQ(b0.index(), b1.index());
    EXPECT_EQ(instructions::GetBatchIndex(b0), 0);
    EXPECT_EQ(instructions::GetBatchIndex(b1), 1);
    EXPECT_EQ(SecondId(b1), instructions::GetId(b0));
    if (const auto* load = std::get_if<LoadTile>(&b0)) {
      EXPECT_EQ(std::get<LoadTile>(b1).addr, load->addr + element_bytes);
      EXPECT_EQ(std::get<LoadTile>(b1).loc.b, 1);
    }
    if (const auto* store = std::get_if<StoreTile>(&b0)) {
      EXPECT_EQ(std::get<StoreTile>(b1).bufferAddr, store->bufferAddr + element_bytes);
      EXPECT_NE(std::get<StoreTile>(b1).databuf, store->databuf);
    }
  }
}

TEST(Compile, FirstGenerationChipCompilesThroughItsVisitor) {
  Subgraph sub(PoolGraph(1, 64));
  const Arch arch = Arch::FromString("arch: AXOM180R0002").value();
  // Checked first, because the counts below say nothing about which visitor produced them.
  ASSERT_EQ(SelectCompileVisitor(arch), CompileVisitorKind::kOrvik1);
  const CodeEmitter<InstructionVariant> code = sub.Compile(arch, Config());
  EXPECT_EQ(OfKind<LoadTile>(code).size(), 1u);
  EXPECT_EQ(OfKind<RunMaxPool>(code).size(), 1u);
  EXPECT_EQ(OfKind<StoreTile>(code).size(), 1u);
}

// Throws E whose text is exactly `what`.
template <typename E, typename F>
void ExpectThrowWhat(F&& f, const std::string& what) {
  // An exception of an unrelated type leaves this helper and GoogleTest reports it as a failure of
  // the test. A type derived from E is caught, and then only its text is compared.
  try {
    f();
    ADD_FAILURE() << "expected an exception: " << what;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), what);
  }
}

TEST(Compile, NoTileSizeWithinTheLimits) {
  // With the default kernel 3, even a corner pixel of the output reads 2 x 2 input pixels, so
  // limits of 1 x 1 leave no tile size to choose.
  Subgraph sub(PoolGraph(1));
  ExpectThrowWhat<std::invalid_argument>(
      [&] { sub.Compile(IntegerArch(), Config("max_tile_height: 1\nmax_tile_width: 1")); },
      "Cannot satisfy tile constraints: subgraph 0 (nodes 'pool' to 'pool') has no tile size "
      "within the tile height, width and area limits (max_tile_height 1, max_tile_width 1 of "
      "the compiler configuration)");
}

TEST(Compile, SecondGenerationArchitectureCompilesThroughTheBf16Visitor) {
  Subgraph sub(PoolGraph(1, 64));
  Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  // With 64 lanes the 64 channels form a single group, hence the one load, one pool and one store
  // expected below.
  arch.channels = 64;
  arch.a_width = 8;
  const CodeEmitter<InstructionVariant> code = sub.Compile(arch, Config());
  // The int8 pool stays the integer kind; the load and store are the bf16 visitor's.
  EXPECT_EQ(OfKind<LoadTile>(code).size(), 1u);
  EXPECT_EQ(OfKind<RunMaxPool>(code).size(), 1u);
  EXPECT_EQ(OfKind<StoreTile>(code).size(), 1u);
}

TEST(Compile, RejectsSubgraphsWithoutABatchOrARank4Input) {
  Subgraph no_shapes(PoolGraph(1));
  no_shapes.input_shapes.clear();
  EXPECT_THROW(no_shapes.Compile(IntegerArch(), Config()), std::logic_error);

  FusedInt8GraphBuilder b;
  // The shape has channel, height and width but no batch axis. The input is also the graph output,
  // so no operator handler plays a part in the failure.
  const ir::Tensor in = b.Push(ir::Var{
      ir::Tensor{ir::DataType::Int8, ir::Shape({16, 8, 8}, ir::Layout{'C', 'H', 'W'}), "in"}});
  b.Output({in});
  Subgraph rank3(b.graph());
  EXPECT_THROW(rank3.Compile(IntegerArch(), Config()), std::logic_error);
}

TEST(Compile, OffsetWithoutAShapeIsMapAt) {
  Subgraph sub(PoolGraph(1));
  // "stray" gets an offset but no entry in input_shapes, while "in" keeps both. The expected text
  // is libstdc++'s wording for a missing key in std::map::at.
  sub.input_offsets["stray"] = 0;
  ExpectThrowWhat<std::out_of_range>([&] { sub.Compile(IntegerArch(), Config()); }, "map::at");
}

TEST(CompileDeathTest, NodeWithoutIntegerCodegenEndsTheProcess) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, 16, 4, 4);
  b.Output({b.Cast("cast", in, ir::DataType::UInt8)});
  Subgraph sub(b.graph());
  // The pattern covers only the start of the message. The type appears under its mangled name,
  // here that of nyra::ir::Cast.
  EXPECT_CHECK_FAILURE(sub.Compile(IntegerArch(), Config()),
                       "Unsupported node compilation for IR type N4nyra2ir4CastE");
}

// One row of the selection table. `name` becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct VisitorCase {
  const char* name;
  const char* preset;
  bool clear_name;
  bool has_axo2;
  CompileVisitorKind expected;
};

class SelectVisitor : public ::testing::TestWithParam<VisitorCase> {};

TEST_P(SelectVisitor, FollowsTheArchitecture) {
  Arch arch = Arch::FromString(std::string("arch: ") + GetParam().preset).value();
  // Without a name, the selection has only the other fields of the architecture to go by.
  if (GetParam().clear_name) arch.name.reset();
  // The case can switch the flag on but never off: false leaves whatever the preset says.
  arch.has_axo2 = arch.has_axo2 || GetParam().has_axo2;
  EXPECT_EQ(SelectCompileVisitor(arch), GetParam().expected);
}

// The last row takes the preset that otherwise selects kOrvik1 and only adds has_axo2, which shows
// that the flag wins over the chip's name.
INSTANTIATE_TEST_SUITE_P(
    Presets, SelectVisitor,
    ::testing::Values(
        VisitorCase{"Generic", "AXOK145T0001", false, false, CompileVisitorKind::kInteger},
        VisitorCase{"Orvik1ByName", "AXOM180R0002", false, false, CompileVisitorKind::kOrvik1},
        VisitorCase{"Orvik1ByFields", "AXOM180R0002", true, false, CompileVisitorKind::kOrvik1},
        VisitorCase{"SecondGeneration", "AXOM180R0003", false, false, CompileVisitorKind::kBf16},
        VisitorCase{"Axo2BeatsOrvik1", "AXOM180R0002", false, true, CompileVisitorKind::kBf16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsNonConvGraph, LooksAtInputAndOutputLayouts) {
  EXPECT_FALSE(IsNonConvGraph(Relations(PoolGraph(1))));

  FusedInt8GraphBuilder b;
  // NHW has no channel axis, unlike the four-axis shapes of PoolGraph, and this tensor is both
  // input and output.
  const ir::Tensor in =
      b.Push(ir::Var{ir::Tensor{ir::DataType::Int8, ir::Shape({1, 8, 8}, ir::layout::NHW), "in"}});
  b.Output({in});
  EXPECT_TRUE(IsNonConvGraph(Relations(b.graph())));
  // A graph without any inputs or outputs counts as non-convolutional too.
  EXPECT_TRUE(IsNonConvGraph(Relations(ir::InternalGraph())));
}

// ---- The batch rule on hand-made programs ----

template <typename T>
InstructionVariant Instr(int64_t id, int32_t batch) {
  // Only the id and the batch are set; the other fields keep their defaults, since the rule is
  // tested on kinds, ids, batches and order.
  T instr;
  instr.id = InstrId{id};
  instr.batch_index = batch;
  return instr;
}

// Appends the instructions and returns the position of the first one of batch 1.
std::list<InstrId>::iterator Append(CodeEmitter<InstructionVariant>& code,
                                    const std::vector<InstructionVariant>& instrs) {
  // end() doubles as "none found yet" and is what the caller gets when no instruction is of batch
  // 1. Inserting into a std::list keeps its iterators valid, so a position found midway still
  // holds on return.
  std::list<InstrId>::iterator first_of_batch1 = code.program_order.end();
  for (const InstructionVariant& instr : instrs) {
    const auto it = code.program_order.end();
    code.insertAt(instr, it);
    if (first_of_batch1 == code.program_order.end() && instructions::GetBatchIndex(instr) == 1) {
      first_of_batch1 = std::prev(code.program_order.end());
    }
  }
  return first_of_batch1;
}

// Loads and stores pair up by position once the weight load is left out: 4 goes to 2 and 5 to 3.
// Counting the weight load would pair tile load 4 with instruction 1, of another kind.
TEST(LinkBatchToBatchZero, SkipsBatchZeroWeightLoads) {
  CodeEmitter<InstructionVariant> code(0);
  const auto batch1 =
      Append(code, {Instr<LoadWeight>(1, 0), Instr<LoadTile>(2, 0), Instr<StoreTile>(3, 0),
                    Instr<LoadTile>(4, 1), Instr<StoreTile>(5, 1)});
  LinkBatchToBatchZero(code, code.program_order.begin(), 0);
  LinkBatchToBatchZero(code, batch1, 1);
  std::vector<int64_t> second;
  for (const InstrId id : code.program_order) {
    second.push_back(SecondId(code.instructions.at(id).first).value);
  }
  EXPECT_EQ(second, (std::vector<int64_t>{1, 2, 3, 2, 3}));
}

// A weight load belongs to batch 0 alone. One in a later batch has no counterpart to link to and
// throws, whereas the mismatches in the death test below end the process.
TEST(LinkBatchToBatchZero, RejectsWeightLoadsInLaterBatches) {
  CodeEmitter<InstructionVariant> code(0);
  const auto batch1 = Append(code, {Instr<LoadWeight>(1, 0), Instr<LoadTile>(2, 0),
                                    Instr<LoadWeight>(3, 1), Instr<LoadTile>(4, 1)});
  LinkBatchToBatchZero(code, code.program_order.begin(), 0);
  ExpectThrowWhat<std::logic_error>([&] { LinkBatchToBatchZero(code, batch1, 1); },
                                    "Unexpected LoadWeight in batch 1");
}

TEST(LinkBatchToBatchZeroDeathTest, KindOrLengthMismatchIsFatal) {
  CodeEmitter<InstructionVariant> swapped(0);
  // Both batches hold one load and one store, but in opposite order, so the first pair already
  // differs in kind: load 0.1 against store 0.3.
  const auto swapped1 = Append(swapped, {Instr<LoadTile>(1, 0), Instr<StoreTile>(2, 0),
                                         Instr<StoreTile>(3, 1), Instr<LoadTile>(4, 1)});
  EXPECT_CHECK_FAILURE(LinkBatchToBatchZero(swapped, swapped1, 1),
                       "Batch #0 instruction 0.1 .* of different type than 0.3");

  CodeEmitter<InstructionVariant> longer(0);
  // Batch 1 has one load more than batch 0. The message names 0.2, the instruction that follows
  // batch 0's only load, where a counterpart for 0.3 would have to stand.
  const auto longer1 =
      Append(longer, {Instr<LoadTile>(1, 0), Instr<LoadTile>(2, 1), Instr<LoadTile>(3, 1)});
  EXPECT_CHECK_FAILURE(LinkBatchToBatchZero(longer, longer1, 1), "0.2 not in batch #0");
}

}  // namespace
}  // namespace nyra::compile
