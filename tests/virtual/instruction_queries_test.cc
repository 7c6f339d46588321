// Instruction queries over both instruction variants, and the def-use graph.
#include "virtual/instruction_queries.h"
#include "support/check_failure.h"

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "virtual/code.h"
#include "virtual/def_use_graph.h"

namespace nyra::compile::instructions {
namespace {

using buffer::Buffer;

// D, W, A and S build a buffer of one kind from an id. In these tests id 0 marks an unset operand
// for D, W and A, while S(0) is a real spill buffer that is reported like any other.
DBuf D(int64_t id) { return DBuf{id}; }
WBuf W(int64_t id) { return WBuf{id}; }
ABuf A(int64_t id) { return ABuf{id}; }
SBuf S(int64_t id) { return SBuf{id}; }

// Each buffer is printed followed by one space, so comparing two of these strings checks order and
// number of buffers together. An empty list gives an empty string, which no list holding a buffer
// can match.
std::string Str(const std::vector<BufferVariant>& bufs) {
  std::ostringstream os;
  for (const auto& b : bufs) os << b << " ";
  return os.str();
}

// One row per virtual kind: the instruction, what it reads and writes, the size of each
// destination and its classification.
struct VirtualCase {
  const char* name;
  // Builds a new instruction on each call, so the tests that share the table cannot affect each
  // other through a row.
  std::function<InstructionVariant()> make;
  // Order matters here: it must be the order in which GetSources returns the operands, with unset
  // operands left out.
  std::vector<BufferVariant> sources;
  // The main destination comes first and its duplicates follow in their own order.
  std::vector<BufferVariant> destinations;
  // One value stands for the main destination and every duplicate alike. In a row without
  // destinations it is 0 and is not compared with anything.
  int32_t size;
  Module module;
  bool is_load;
  bool is_act;
};

// EveryVirtualKind and the visiting test both walk these rows. Each alternative of
// InstructionVariant needs at least one row, and a kind has a second row where another setting
// changes the answer, such as the matmul forms of the activations.
std::vector<VirtualCase> VirtualCases() {
  std::vector<VirtualCase> cases;
  cases.push_back({"LoadWeight",
                   [] {
                     LoadWeight i;
                     i.dest = W(1);
                     i.duplicates = {W(2)};
                     // The size of a weight load is this count taken directly, 9 for the
                     // destination and 9 again for its duplicate.
                     i.count = 9;
                     return InstructionVariant(i);
                   },
                   {},
                   {W(1), W(2)},
                   9,
                   Module::LOAD_WEIGHT,
                   true,
                   false});
  cases.push_back({"LoadTile",
                   [] {
                     LoadTile i;
                     i.dest = D(1);
                     i.duplicates = {D(3)};
                     // The size is height times width: 4 * 5 = 20, reported for D(1) and D(3)
                     // each.
                     i.h = 4;
                     i.w = 5;
                     return InstructionVariant(i);
                   },
                   {},
                   {D(1), D(3)},
                   20,
                   Module::LOAD_TILE,
                   true,
                   false});
  cases.push_back({"FillTile",
                   [] {
                     FillTile i;
                     i.dest = D(1);
                     i.spill = S(0);  // a spill buffer is never unset
                     i.h = 2;
                     i.w = 3;
                     return InstructionVariant(i);
                   },
                   {S(0)},
                   {D(1)},
                   6,
                   Module::LOAD_TILE,
                   true,
                   false});
  cases.push_back({"StoreTile",
                   [] {
                     // A store reads its data buffer and reports no destination, so
                     // GetSizedDestinations has to come back empty too.
                     StoreTile i;
                     i.databuf = D(4);
                     return InstructionVariant(i);
                   },
                   {D(4)},
                   {},
                   0,
                   Module::STORE_TILE,
                   false,
                   false});
  cases.push_back({"SpillTile",
                   [] {
                     // The opposite direction of FillTile: the data buffer is the source and the
                     // spill buffer is the destination. It still has a size, 3 * 3 = 9, although
                     // it belongs to the store module and does not count as a load.
                     SpillTile i;
                     i.dest_buf = S(2);
                     i.databuf = D(4);
                     i.h = 3;
                     i.w = 3;
                     return InstructionVariant(i);
                   },
                   {D(4)},
                   {S(2)},
                   9,
                   Module::STORE_TILE,
                   false,
                   false});
  cases.push_back({"Convolution",
                   [] {
                     // Sources come out as accumulator, data, weights, whatever order the fields
                     // are assigned in. The size follows the output tile, 3 * 4 = 12.
                     Convolution i;
                     i.dest = A(5);
                     i.acc = A(4);
                     i.dbuf = D(1);
                     i.wbuf = W(2);
                     i.toh = 3;
                     i.tow = 4;
                     return InstructionVariant(i);
                   },
                   {A(4), D(1), W(2)},
                   {A(5)},
                   12,
                   Module::CONVOLUTION,
                   false,
                   false});
  cases.push_back({"ActRegular",
                   [] {
                     ActRegular i;
                     i.dest = D(7);
                     // Duplicates may mix data and weight buffers. All three destinations get the
                     // full size 2 * 8 = 16; it is not split between them.
                     i.duplicates = {D(8), W(9)};
                     // The parameter buffer is listed ahead of the input for activations, so W(3)
                     // comes before A(5).
                     i.param_buf = W(3);
                     i.input_buf = A(5);
                     i.height = 2;
                     i.width = 8;
                     return InstructionVariant(i);
                   },
                   {W(3), A(5)},
                   {D(7), D(8), W(9)},
                   16,
                   Module::ACTIVATION,
                   false,
                   true});
  cases.push_back({"ActRegularMatMul",
                   [] {
                     ActRegular i;
                     i.dest = D(7);
                     i.param_buf = W(3);
                     i.input_buf = A(5);
                     i.height = 2;
                     // One more than 64, so the width has to round up to 2 units. Rounding down
                     // would give 2 * 3 * 1 = 6 instead of the expected 2 * 3 * 2 = 12.
                     i.width = 65;
                     ActRegular::ActRegularMatMulImpl r;
                     r.b = 3;
                     // Setting the matmul form changes the size rule from height * width, which
                     // would be 2 * 65 = 130 here, to height * b * rounded-up width units.
                     i.impl = r;
                     return InstructionVariant(i);
                   },
                   {W(3), A(5)},
                   {D(7)},
                   2 * 3 * 2,
                   Module::ACTIVATION,
                   false,
                   true});
  cases.push_back({"ActResidual",
                   [] {
                     ActResidual i;
                     i.dest = D(7);
                     i.param_buf = W(3);
                     i.i0_buf = A(5);
                     i.i1_buf = D(0);  // unset second input is dropped
                     // The first input's shape gives the size, 4 * 4 = 16, and the missing second
                     // input does not change it.
                     i.i0h = 4;
                     i.i0w = 4;
                     return InstructionVariant(i);
                   },
                   {W(3), A(5)},
                   {D(7)},
                   16,
                   Module::ACTIVATION,
                   false,
                   true});
  cases.push_back({"ActResidualMatMul",
                   [] {
                     ActResidual i;
                     i.dest = D(7);
                     i.param_buf = W(3);
                     i.i0_buf = A(5);
                     i.i1_buf = D(6);
                     i.i0h = 4;
                     // An exact multiple of 64, so the width gives 2 units with nothing added for
                     // rounding: 4 * 2 * 2 = 16. Together with the width of 65 above this covers
                     // both sides of the rounding.
                     i.i0w = 128;
                     ActResidual::ActResidualMatMulImpl r;
                     r.b = 2;
                     i.impl = r;
                     return InstructionVariant(i);
                   },
                   {W(3), A(5), D(6)},
                   {D(7)},
                   4 * 2 * 2,
                   Module::ACTIVATION,
                   false,
                   true});
  cases.push_back({"ActResidualNoAcc",
                   [] {
                     ActResidualNoAcc i;
                     i.dest = D(7);
                     i.param_buf = W(3);
                     i.ActResidual::i0_buf = A(50);  // inherited inputs are not read
                     i.ActResidual::i1_buf = D(60);
                     // The unqualified names reach the members this type declares itself, which
                     // hide the inherited ones of the same name. Code that handles this kind
                     // through a reference to ActResidual would see A(50) and D(60) instead of
                     // W(4) and D(6).
                     i.i0_buf = W(4);
                     i.i1_buf = D(6);
                     // The size is 2 * 3 = 6. The row also expects IsAct to be false for this
                     // kind, although it derives from ActResidual, for which IsAct is true.
                     i.i0h = 2;
                     i.i0w = 3;
                     return InstructionVariant(i);
                   },
                   {W(3), W(4), D(6)},
                   {D(7)},
                   6,
                   Module::ACTIVATION,
                   false,
                   false});
  cases.push_back({"DWConvolution",
                   [] {
                     DWConvolution i;
                     i.dest = A(5);
                     // Id 0 means there is no accumulator to continue from, so the sources start
                     // directly with the data buffer.
                     i.acc = A(0);
                     i.dbuf = D(1);
                     i.wbuf = W(2);
                     i.toh = 2;
                     i.tow = 2;
                     return InstructionVariant(i);
                   },
                   {D(1), W(2)},
                   {A(5)},
                   4,
                   Module::DW_CONVOLUTION,
                   false,
                   false});
  cases.push_back({"Upsampling",
                   [] {
                     // Uses the activation module but is not classified as an activation, so the
                     // module alone does not tell what IsAct returns. The size is the output
                     // shape, 4 * 6 = 24.
                     Upsampling i;
                     i.dest = D(2);
                     i.duplicates = {D(3)};
                     i.param_buf = W(1);
                     i.in_buf = D(1);
                     i.oH = 4;
                     i.oW = 6;
                     return InstructionVariant(i);
                   },
                   {W(1), D(1)},
                   {D(2), D(3)},
                   24,
                   Module::ACTIVATION,
                   false,
                   false});
  cases.push_back({"RunMaxPool",
                   [] {
                     RunMaxPool i;
                     i.dest = D(2);
                     i.dbuf = D(1);
                     i.toh = 2;
                     i.tow = 5;
                     return InstructionVariant(i);
                   },
                   {D(1)},
                   {D(2)},
                   10,
                   Module::ACTIVATION,
                   false,
                   false});
  cases.push_back({"MergeSubTiles",
                   [] {
                     MergeSubTiles i;
                     i.dest = D(9);
                     // Inputs of different kinds keep their list order in the sources. Their
                     // number has no effect on the size, which is the output shape 3 * 3 = 9.
                     i.inputs = {D(1), W(2), D(3)};
                     i.oH = 3;
                     i.oW = 3;
                     return InstructionVariant(i);
                   },
                   {D(1), W(2), D(3)},
                   {D(9)},
                   9,
                   Module::MERGE,
                   false,
                   false});
  cases.push_back({"RunMaxPoolBf16",
                   [] {
                     RunMaxPoolBf16 i;
                     i.dest = D(2);
                     i.dbuf = D(1);
                     i.toh = 3;
                     i.tow = 5;
                     // This kind has duplicates, and they follow the main destination as they do
                     // for the loads. Each has size 3 * 5 = 15.
                     i.duplicates = {D(4)};
                     return InstructionVariant(i);
                   },
                   {D(1)},
                   {D(2), D(4)},
                   15,
                   Module::ACTIVATION,
                   false,
                   false});
  cases.push_back({"MatMulLoadTile",
                   [] {
                     MatMulLoadTile i;
                     i.dest = D(2);
                     i.th = 4;
                     // 130 spans two full groups of 64 and part of a third, so each of the 4 rows
                     // takes 3 units and the size is 12.
                     i.tw = 130;
                     return InstructionVariant(i);
                   },
                   {},
                   {D(2)},
                   12,
                   Module::LOAD_TILE,
                   true,
                   false});
  cases.push_back({"MatMulLoadTileConverting",
                   [] {
                     MatMulLoadTile i;
                     i.dest = D(2);
                     i.th = 4;
                     i.tw = 130;
                     // With the conversion on, the same 4 by 130 tile takes 2 units per row
                     // instead of 3, so the size drops from 12 to 8. A caller that ignores this
                     // flag would reckon with too large a destination.
                     i.fp32_to_bf16 = true;
                     return InstructionVariant(i);
                   },
                   {},
                   {D(2)},
                   8,
                   Module::LOAD_TILE,
                   true,
                   false});
  cases.push_back({"MatMulLoadWeight",
                   [] {
                     MatMulLoadWeight i;
                     i.dest = W(2);
                     i.duplicates = {W(3)};
                     i.th = 2;
                     // Exactly 64 fits one unit per row, so the size is 2 * 1 = 2 for W(2) and for
                     // W(3).
                     i.tw = 64;
                     return InstructionVariant(i);
                   },
                   {},
                   {W(2), W(3)},
                   2,
                   Module::LOAD_WEIGHT,
                   true,
                   false});
  cases.push_back({"MatMul",
                   [] {
                     MatMul i;
                     i.dest = A(3);
                     i.acc = A(2);
                     i.ibuf = D(1);
                     i.wbuf = W(1);
                     // The batch multiplies the size: 2 batches * 3 rows * 2 units for a width of
                     // 65 give 12. The kind shares the CONVOLUTION module with Convolution.
                     i.batch = 2;
                     i.oh = 3;
                     i.ow = 65;
                     return InstructionVariant(i);
                   },
                   {A(2), D(1), W(1)},
                   {A(3)},
                   12,
                   Module::CONVOLUTION,
                   false,
                   false});
  cases.push_back({"MatMulStoreTile",
                   [] {
                     MatMulStoreTile i;
                     i.databuf = D(4);
                     return InstructionVariant(i);
                   },
                   {D(4)},
                   {},
                   0,
                   Module::STORE_TILE,
                   false,
                   false});
  cases.push_back({"MatMulStoreWeight",
                   [] {
                     MatMulStoreWeight i;
                     // The source is a weight buffer here, yet the module stays STORE_TILE; there
                     // is no change of module by buffer kind as there is between the two matmul
                     // loads.
                     i.databuf = W(4);
                     return InstructionVariant(i);
                   },
                   {W(4)},
                   {},
                   0,
                   Module::STORE_TILE,
                   false,
                   false});
  cases.push_back({"Bf16MatReduceMax",
                   [] {
                     Bf16MatReduceMax i;
                     i.dest = D(5);
                     i.ibuf = A(4);
                     i.batch = 2;
                     // One entry per row and batch: 2 * 7 = 14. No width takes part.
                     i.ih = 7;
                     return InstructionVariant(i);
                   },
                   {A(4)},
                   {D(5)},
                   14,
                   Module::ACTIVATION,
                   false,
                   false});
  cases.push_back({"ConvertType",
                   [] {
                     ConvertType i;
                     i.dest = W(5);
                     i.ibuf = D(4);
                     // Here the parameter buffer comes after the input, the reverse of the
                     // activations. Code that picks the parameter operand by position has to know
                     // the kind.
                     i.pbuf = W(2);
                     i.in_h = 3;
                     i.in_w = 2;
                     return InstructionVariant(i);
                   },
                   {D(4), W(2)},
                   {W(5)},
                   6,
                   Module::ACTIVATION,
                   false,
                   false});
  cases.push_back({"RunReshaper",
                   [] {
                     RunReshaper i;
                     i.dest_buf = D(5);
                     i.input_buf = D(4);
                     i.code_buf = W(2);
                     // The first argument alone is the destination size, 77. The other seven
                     // differ from it, so reading the wrong position would show up as a wrong
                     // size.
                     i.reshaper_args = {77, 1, 2, 3, 4, 5, 6, 7};
                     return InstructionVariant(i);
                   },
                   {D(4), W(2)},
                   {D(5)},
                   77,
                   Module::ACTIVATION,
                   false,
                   false});
  cases.push_back({"DummyLoadWeight",
                   [] {
                     // A dummy load into a weight buffer reports LOAD_TILE, unlike LoadWeight and
                     // MatMulLoadWeight, which report LOAD_WEIGHT. Its size is 1 with no shape
                     // set.
                     DummyLoad<WBuf> i;
                     i.dest = W(3);
                     return InstructionVariant(i);
                   },
                   {},
                   {W(3)},
                   1,
                   Module::LOAD_TILE,
                   true,
                   false});
  cases.push_back({"DummyLoadData",
                   [] {
                     DummyLoad<DBuf> i;
                     i.dest = D(3);
                     return InstructionVariant(i);
                   },
                   {},
                   {D(3)},
                   1,
                   Module::LOAD_TILE,
                   true,
                   false});
  cases.push_back({"DummyStoreWeight",
                   [] {
                     DummyStore<WBuf> i;
                     i.source = W(3);
                     // The spare buffer appears neither in the sources nor in the destinations, so
                     // a pass relying on these queries does not learn of it.
                     i.spare = W(4);
                     return InstructionVariant(i);
                   },
                   {W(3)},
                   {},
                   0,
                   Module::STORE_TILE,
                   false,
                   false});
  cases.push_back({"DummyStoreData",
                   [] {
                     DummyStore<DBuf> i;
                     i.source = D(3);
                     return InstructionVariant(i);
                   },
                   {D(3)},
                   {},
                   0,
                   Module::STORE_TILE,
                   false,
                   false});
  return cases;
}

// Runs every query on each row, then checks that the rows together reach every alternative of the
// variant.
TEST(InstructionQueries, EveryVirtualKind) {
  // Sized from the variant itself, so a newly added alternative without a row leaves a false entry
  // and fails the last check.
  std::vector<bool> seen(std::variant_size_v<InstructionVariant>, false);
  for (const VirtualCase& c : VirtualCases()) {
    SCOPED_TRACE(c.name);
    const InstructionVariant instr = c.make();
    seen[instr.index()] = true;
    EXPECT_EQ(Str(GetSources(instr)), Str(c.sources));
    EXPECT_EQ(Str(GetDestinations(instr)), Str(c.destinations));
    const auto sized = GetSizedDestinations(instr);
    // The counts must agree before the loop indexes both lists with k. A mismatch ends the whole
    // test here, so later rows are not examined and the coverage check is not reached.
    ASSERT_EQ(sized.size(), c.destinations.size());
    for (size_t k = 0; k < sized.size(); ++k) {
      EXPECT_EQ(std::get<0>(sized[k]), c.destinations[k]);
      EXPECT_EQ(std::get<1>(sized[k]), c.size);
    }
    EXPECT_EQ(ModuleType(instr), c.module);
    EXPECT_EQ(IsLoad(instr), c.is_load);
    EXPECT_EQ(IsAct(instr), c.is_act);
    // The exceptions are positions in the variant, not names. Inserting or moving an alternative
    // ahead of them shifts which kinds are left out, so these numbers have to move with it.
    if (instr.index() != 5 && instr.index() != 16) {
      EXPECT_EQ(GetInterconnectType(instr), InterconnectType::None);
    }
    // Every kind outside this one position must answer false to all three questions, including
    // kinds to which the question hardly applies, such as loads and stores.
    if (instr.index() != 5) {
      EXPECT_FALSE(IsSmallChannel(instr));
      EXPECT_FALSE(IsDilation(instr));
      EXPECT_FALSE(IsTransposed(instr));
    }
  }
  // EXPECT lets the loop go on, so one run names every kind that has no row.
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "no case for kind " << k;
}

// Covers the answers that the table test leaves out: those that depend on flags inside the
// convolution-like kinds.
TEST(InstructionQueries, ConvolutionClassification) {
  // A default convolution is not a float one; the flag has to be set explicitly.
  Convolution c;
  EXPECT_FALSE(IsFloatConv(c));
  c.bf16_on = true;
  c.is_small = true;
  c.is_transposed = true;
  // Dilation in the width alone is enough; dil_h keeps its default here.
  c.dil_w = 2;
  c.interconnect = InterconnectType::SharedWeight;
  EXPECT_TRUE(IsFloatConv(c));
  EXPECT_TRUE(IsSmallChannel(c));
  EXPECT_TRUE(IsTransposed(c));
  EXPECT_TRUE(IsDilation(c));
  EXPECT_EQ(GetInterconnectType(c), InterconnectType::SharedWeight);
  // A factor of 1 in both directions counts as no dilation, so the test is for more than 1 and not
  // for a non-zero value.
  c.dil_w = 1;
  c.dil_h = 1;
  EXPECT_FALSE(IsDilation(c));

  DWConvolution dw;
  dw.bf16_on = true;
  // The field is set, but the query still answers None for a depthwise convolution. Its
  // interconnect has to be read from the instruction itself.
  dw.interconnect = InterconnectType::WideKernel;
  EXPECT_TRUE(IsFloatConv(dw));
  EXPECT_EQ(GetInterconnectType(dw), InterconnectType::None);

  MatMul mm;
  // This kind spells its float flag without the second underscore, and IsFloatConv has to take it
  // into account as well. Unlike the depthwise kind, it does report its interconnect.
  mm.bf16on = true;
  mm.interconnect = InterconnectType::WideInput;
  EXPECT_TRUE(IsFloatConv(mm));
  EXPECT_EQ(GetInterconnectType(mm), InterconnectType::WideInput);
}

// With a wide interconnect, a partial sum passes between neighbouring reductions without going
// through an accumulator. Then reduct_prev removes the accumulator from the sources and
// reduct_next removes the destination, for all three convolution-like kinds.
TEST(InstructionQueries, WideReductionsChainThroughTheInterconnect) {
  struct Case {
    bool prev, next;
    InterconnectType ic;
    std::vector<BufferVariant> sources;
    std::vector<BufferVariant> destinations;
  };
  // Both the flag and a wide interconnect are needed. Row 1 has reduct_prev with WideKernel, so
  // A(4) is gone; row 4 has the same flag with SharedData, so A(4) stays. Row 3 has both flags,
  // which leaves D(1) and W(2) as sources and nothing written.
  const Case cases[] = {
      {true, false, InterconnectType::WideKernel, {D(1), W(2)}, {A(5)}},
      {false, true, InterconnectType::WideInput, {A(4), D(1), W(2)}, {}},
      {true, true, InterconnectType::WideInput, {D(1), W(2)}, {}},
      {true, false, InterconnectType::SharedData, {A(4), D(1), W(2)}, {A(5)}},
      {false, true, InterconnectType::None, {A(4), D(1), W(2)}, {A(5)}},
  };
  for (const Case& c : cases) {
    Convolution conv;
    // Both accumulators are set to real ids, so when one is absent from a list the chaining rule
    // removed it, not the rule for unset operands.
    conv.dest = A(5);
    conv.acc = A(4);
    conv.dbuf = D(1);
    conv.wbuf = W(2);
    conv.reduct_prev = c.prev;
    conv.reduct_next = c.next;
    conv.interconnect = c.ic;
    EXPECT_EQ(Str(GetSources(InstructionVariant(conv))), Str(c.sources));
    EXPECT_EQ(Str(GetDestinations(InstructionVariant(conv))), Str(c.destinations));
    // The sized list has to drop the destination too; otherwise space would be counted for an
    // accumulator that is not written.
    EXPECT_EQ(GetSizedDestinations(conv).size(), c.destinations.size());

    DWConvolution dw;
    dw.dest = A(5);
    dw.acc = A(4);
    dw.dbuf = D(1);
    dw.wbuf = W(2);
    dw.reduct_prev = c.prev;
    dw.reduct_next = c.next;
    // The depthwise kind follows the chaining rule although GetInterconnectType answers None for
    // it. The source and destination queries therefore cannot rely on that function to detect a
    // wide interconnect here.
    dw.interconnect = c.ic;
    EXPECT_EQ(Str(GetSources(InstructionVariant(dw))), Str(c.sources));
    EXPECT_EQ(Str(GetDestinations(InstructionVariant(dw))), Str(c.destinations));

    MatMul mm;
    mm.dest = A(5);
    mm.acc = A(4);
    // The data operand has a different field name in this kind but takes the same place, between
    // accumulator and weights.
    mm.ibuf = D(1);
    mm.wbuf = W(2);
    mm.reduct_prev = c.prev;
    mm.reduct_next = c.next;
    mm.interconnect = c.ic;
    EXPECT_EQ(Str(GetSources(InstructionVariant(mm))), Str(c.sources));
    EXPECT_EQ(Str(GetDestinations(InstructionVariant(mm))), Str(c.destinations));
  }
}

// The mutable form differs from GetSources: for a convolution it gives a reference to every
// operand slot, set or not, so a rewriting pass can rely on fixed positions and can fill an empty
// slot.
TEST(InstructionQueries, MutableSourcesKeepUnsetOperands) {
  InstructionVariant conv = [] {
    Convolution c;
    c.acc = A(0);
    c.dbuf = D(1);
    c.wbuf = W(2);
    return c;
  }();
  // The read-only list drops A(0) and has 2 entries, while the mutable one keeps it and has 3.
  // Indexes from one list must not be used in the other.
  EXPECT_EQ(GetSources(conv).size(), 2u);
  auto refs = GetMutableSources(conv);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].index(), 2u);  // ACC
  // Slot 2 is the weight operand. The assignment goes through the reference into conv itself, so
  // the references are usable just as long as conv lives and keeps holding the same instruction.
  std::get<1>(refs[2]).get() = W(42);
  EXPECT_EQ(std::get<Convolution>(conv).wbuf, W(42));
}

// Here the mutable form does leave out unset inputs, in contrast to the convolution, so the
// position of an input depends on which ones are set.
TEST(InstructionQueries, MutableSourcesOfResidualWithoutAccumulator) {
  struct Case {
    int64_t i0, i1;
    std::vector<size_t> kinds;  // buffer kinds of the references after param_buf
  };
  // Kind 0 is a data buffer and kind 1 a weight buffer. Ids 4 and 0 leave just the weight
  // reference, 0 and 6 just the data one. With both unset, one data reference still remains, so
  // the list has at least two entries counting param_buf.
  const Case cases[] = {
      {4, 6, {1, 0}},
      {4, 0, {1}},
      {0, 6, {0}},
      {0, 0, {0}},
  };
  for (const Case& c : cases) {
    ActResidualNoAcc a;
    a.param_buf = W(3);
    a.i0_buf = W(c.i0);
    a.i1_buf = D(c.i1);
    // The variant holds its own copy, so the references lead into v and a write through them would
    // leave a unchanged.
    InstructionVariant v = a;
    auto refs = GetMutableSources(v);
    // The extra one is param_buf, which comes first in every case. The assertion also guards the
    // indexing in the loop below.
    ASSERT_EQ(refs.size(), c.kinds.size() + 1) << c.i0 << " " << c.i1;
    EXPECT_EQ(refs[0].index(), 1u);
    for (size_t k = 0; k < c.kinds.size(); ++k) EXPECT_EQ(refs[k + 1].index(), c.kinds[k]);
  }
}

// A merge keeps its inputs in a vector of buffer variants, and the references have to reach into
// those elements rather than into a temporary list.
TEST(InstructionQueries, MergeSourcesAreRewritableInPlace) {
  InstructionVariant v = [] {
    MergeSubTiles m;
    m.inputs = {D(1), W(2)};
    return m;
  }();
  auto refs = GetMutableSources(v);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].index(), 0u);
  EXPECT_EQ(refs[1].index(), 1u);
  // The reference is to the data buffer inside the element, so this changes the id and leaves the
  // kind as it is. Adding or removing inputs afterwards could invalidate such references.
  std::get<0>(refs[0]).get() = D(11);
  EXPECT_EQ(std::get<MergeSubTiles>(v).inputs[0], BufferVariant(D(11)));
}

// Takes one kind from each variant, because GetId and GetBatchIndex have to accept both. The two
// batch indexes differ, so a constant answer would fail.
TEST(InstructionQueries, IdAndBatchIndex) {
  RunReshaper r;
  r.id = InstrId{12};
  r.batch_index = 3;
  EXPECT_EQ(GetId(InstructionVariant(r)), InstrId{12});
  EXPECT_EQ(GetBatchIndex(InstructionVariant(r)), 3);
  RunPipeline p;
  p.id = InstrId{13};
  p.batch_index = 2;
  EXPECT_EQ(GetId(LoweredInstructionVariant(p)), InstrId{13});
  EXPECT_EQ(GetBatchIndex(LoweredInstructionVariant(p)), 2);
}

// The lowered counterpart of VirtualCase. It has no size, module or classification, since the
// lowered test compares just the operand lists; the order rules for both lists are the same.
struct LoweredCase {
  const char* name;
  std::function<LoweredInstructionVariant()> make;
  std::vector<BufferVariant> sources;
  std::vector<BufferVariant> destinations;
};

// Each alternative of LoweredInstructionVariant needs a row here, including those that also occur
// in the virtual variant, because the coverage check counts the two variants separately.
std::vector<LoweredCase> LoweredCases() {
  std::vector<LoweredCase> cases;
  // The kinds shared with the virtual set answer as there; one row each shows it.
  cases.push_back({"LoadWeight",
                   [] {
                     LoadWeight i;
                     i.dest = W(1);
                     i.duplicates = {W(2)};
                     return LoweredInstructionVariant(i);
                   },
                   {},
                   {W(1), W(2)}});
  cases.push_back({"LoadTile",
                   [] {
                     LoadTile i;
                     i.dest = D(1);
                     return LoweredInstructionVariant(i);
                   },
                   {},
                   {D(1)}});
  cases.push_back({"StoreTile",
                   [] {
                     StoreTile i;
                     i.databuf = D(2);
                     return LoweredInstructionVariant(i);
                   },
                   {D(2)},
                   {}});
  cases.push_back({"Convolution",
                   [] {
                     Convolution i;
                     i.dest = A(3);
                     i.acc = A(2);
                     i.dbuf = D(1);
                     i.wbuf = W(1);
                     return LoweredInstructionVariant(i);
                   },
                   {A(2), D(1), W(1)},
                   {A(3)}});
  cases.push_back({"BiasAddSetup",
                   [] {
                     BiasAddSetup i;
                     // Setup kinds read their parameter buffer and write none. Any effect they
                     // have on a later pipeline step does not show in these lists, so a def-use
                     // view alone does not tie the two together.
                     i.buf = W(4);
                     return LoweredInstructionVariant(i);
                   },
                   {W(4)},
                   {}});
  cases.push_back({"ActivationSetup",
                   [] {
                     ActivationSetup i;
                     i.buf = W(4);
                     return LoweredInstructionVariant(i);
                   },
                   {W(4)},
                   {}});
  cases.push_back({"RequantizeSetup",
                   [] {
                     RequantizeSetup i;  // a branch that is not needed has no buffer
                     return LoweredInstructionVariant(i);
                   },
                   {},
                   {}});
  cases.push_back({"ScaleSetup",
                   [] {
                     ScaleSetup i;
                     i.buf = W(4);
                     return LoweredInstructionVariant(i);
                   },
                   {W(4)},
                   {}});
  cases.push_back({"RunPipeline",
                   [] {
                     RunPipeline i;
                     i.dest = D(5);
                     i.dup = {D(6)};
                     i.input0 = A(1);
                     // An unset second input is dropped, which leaves the accumulator as the sole
                     // source.
                     i.input1 = D(0);
                     return LoweredInstructionVariant(i);
                   },
                   {A(1)},
                   {D(5), D(6)}});
  cases.push_back({"RunScale",
                   [] {
                     RunScale i;
                     i.dest = D(5);
                     i.input = D(1);
                     i.duplicates = {D(7)};
                     return LoweredInstructionVariant(i);
                   },
                   {D(1)},
                   {D(5), D(7)}});
  cases.push_back({"DWConvolution",
                   [] {
                     // The accumulator is not assigned and so keeps its unset default; the sources
                     // start with D(1).
                     DWConvolution i;
                     i.dest = A(3);
                     i.dbuf = D(1);
                     i.wbuf = W(1);
                     return LoweredInstructionVariant(i);
                   },
                   {D(1), W(1)},
                   {A(3)}});
  cases.push_back({"RunMaxPool",
                   [] {
                     RunMaxPool i;
                     i.dest = D(3);
                     i.dbuf = D(1);
                     return LoweredInstructionVariant(i);
                   },
                   {D(1)},
                   {D(3)}});
  cases.push_back({"MergeSubTiles",
                   [] {
                     MergeSubTiles i;
                     i.dest = D(3);
                     i.inputs = {D(1), D(2)};
                     return LoweredInstructionVariant(i);
                   },
                   {D(1), D(2)},
                   {D(3)}});
  cases.push_back({"ApproximationSetup",
                   [] {
                     ApproximationSetup i;
                     i.buf = W(4);
                     return LoweredInstructionVariant(i);
                   },
                   {W(4)},
                   {}});
  cases.push_back({"RunPipelineBf16",
                   [] {
                     RunPipelineBf16 i;
                     // The main destination may be a weight buffer while the duplicate is a data
                     // buffer; the order is still destination first.
                     i.dest = W(5);
                     i.dup = {D(6)};
                     i.input0 = A(1);
                     i.input1 = D(2);
                     return LoweredInstructionVariant(i);
                   },
                   {A(1), D(2)},
                   {W(5), D(6)}});
  cases.push_back({"RunPipelineBf16Aux",
                   [] {
                     RunPipelineBf16 i;
                     i.dest = D(5);
                     i.input0 = A(1);
                     i.input1 = D(2);
                     // A plain integer rather than a buffer, where a set value means weight buffer
                     // 9 is read in place of input0. A(1) therefore vanishes from the sources,
                     // while input1 is still read.
                     i.aux_buf = 9;
                     return LoweredInstructionVariant(i);
                   },
                   {W(9), D(2)},
                   {D(5)}});
  cases.push_back({"BiasAddSetupBf16",
                   [] {
                     BiasAddSetupBf16 i;
                     i.buf = W(4);
                     return LoweredInstructionVariant(i);
                   },
                   {W(4)},
                   {}});
  cases.push_back({"RunMaxPoolBf16",
                   [] {
                     RunMaxPoolBf16 i;
                     i.dest = D(3);
                     i.dbuf = D(1);
                     return LoweredInstructionVariant(i);
                   },
                   {D(1)},
                   {D(3)}});
  cases.push_back({"MatMulLoadTile",
                   [] {
                     MatMulLoadTile i;
                     i.dest = D(3);
                     return LoweredInstructionVariant(i);
                   },
                   {},
                   {D(3)}});
  cases.push_back({"MatMulLoadWeight",
                   [] {
                     MatMulLoadWeight i;
                     i.dest = W(3);
                     return LoweredInstructionVariant(i);
                   },
                   {},
                   {W(3)}});
  cases.push_back({"MatMul",
                   [] {
                     MatMul i;
                     i.dest = A(3);
                     i.ibuf = D(1);
                     i.wbuf = W(1);
                     // The chaining rule also holds in the lowered variant: with a wide
                     // interconnect the result goes to the next reduction, so A(3) is not reported
                     // as written.
                     i.reduct_next = true;
                     i.interconnect = InterconnectType::WideKernel;
                     return LoweredInstructionVariant(i);
                   },
                   {D(1), W(1)},
                   {}});
  cases.push_back({"MatMulStoreTile",
                   [] {
                     MatMulStoreTile i;
                     i.databuf = D(3);
                     return LoweredInstructionVariant(i);
                   },
                   {D(3)},
                   {}});
  cases.push_back({"MatMulStoreWeight",
                   [] {
                     MatMulStoreWeight i;
                     i.databuf = W(3);
                     return LoweredInstructionVariant(i);
                   },
                   {W(3)},
                   {}});
  cases.push_back({"Bf16MatReduceMax",
                   [] {
                     Bf16MatReduceMax i;
                     i.dest = D(4);
                     // The input is a data buffer in this row and an accumulator in the virtual
                     // one, so the field accepts either kind.
                     i.ibuf = D(3);
                     return LoweredInstructionVariant(i);
                   },
                   {D(3)},
                   {D(4)}});
  cases.push_back({"MatMulRunPipelineBf16",
                   [] {
                     MatMulRunPipelineBf16 i;
                     i.dest = D(5);
                     i.input0 = A(1);
                     i.input1 = D(2);
                     return LoweredInstructionVariant(i);
                   },
                   {A(1), D(2)},
                   {D(5)}});
  cases.push_back({"MatMulRunPipelineBf16Weight",
                   [] {
                     MatMulRunPipelineBf16 i;
                     i.dest = D(5);
                     i.dup = {W(8)};
                     i.input0 = A(1);
                     i.input1 = D(2);
                     // Once set, this weight buffer replaces input0 in first place. The row before
                     // leaves it unset and gets A(1) there; D(2) is the second source in both.
                     i.w_buf = W(3);
                     return LoweredInstructionVariant(i);
                   },
                   {W(3), D(2)},
                   {D(5), W(8)}});
  cases.push_back({"ConversionSetup",
                   [] {
                     ConversionSetup i;
                     i.param = W(2);
                     return LoweredInstructionVariant(i);
                   },
                   {W(2)},
                   {}});
  cases.push_back({"RunConversion",
                   [] {
                     RunConversion i;
                     i.dest_buf = D(5);
                     i.input_buf = D(1);
                     // As with ConvertType, the parameter buffer follows the input in the sources.
                     i.param_buf = W(2);
                     return LoweredInstructionVariant(i);
                   },
                   {D(1), W(2)},
                   {D(5)}});
  cases.push_back({"RunReshaper",
                   [] {
                     RunReshaper i;
                     i.dest_buf = D(5);
                     i.input_buf = D(1);
                     i.code_buf = W(2);
                     return LoweredInstructionVariant(i);
                   },
                   {D(1), W(2)},
                   {D(5)}});
  return cases;
}

// The same check as for the virtual kinds, reduced to sources and destinations, with the same
// coverage test at the end.
TEST(InstructionQueries, EveryLoweredKind) {
  std::vector<bool> seen(std::variant_size_v<LoweredInstructionVariant>, false);
  for (const LoweredCase& c : LoweredCases()) {
    SCOPED_TRACE(c.name);
    const LoweredInstructionVariant instr = c.make();
    seen[instr.index()] = true;
    EXPECT_EQ(Str(GetSources(instr)), Str(c.sources));
    EXPECT_EQ(Str(GetDestinations(instr)), Str(c.destinations));
  }
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "no case for kind " << k;
}

// What the visiting forms hand out, collected.
template <typename V>
std::vector<BufferVariant> Visited(void (*for_each)(const V&, BufferSink), const V& instr) {
  std::vector<BufferVariant> out;
  // Buffers are copied in the order they are handed out, so the later comparison also covers order
  // and repeats.
  for_each(instr, [&out](const BufferVariant& b) { out.push_back(b); });
  return out;
}

// Compares the buffers themselves and not their printed form, so the visiting and the list
// functions must agree on kind and id for every row of both tables.
TEST(InstructionQueries, VisitingFormsHandOutWhatTheListsHold) {
  for (const VirtualCase& c : VirtualCases()) {
    SCOPED_TRACE(c.name);
    const InstructionVariant instr = c.make();
    EXPECT_EQ(Visited(ForEachSource, instr), GetSources(instr));
    EXPECT_EQ(Visited(ForEachDestination, instr), GetDestinations(instr));
  }
  for (const LoweredCase& c : LoweredCases()) {
    SCOPED_TRACE(c.name);
    const LoweredInstructionVariant instr = c.make();
    EXPECT_EQ(Visited(ForEachSource, instr), GetSources(instr));
    EXPECT_EQ(Visited(ForEachDestination, instr), GetDestinations(instr));
  }
  // Unset operands are passed over by the sources and kept by the destinations.
  Convolution unset;
  // The accumulator and the data buffer keep their defaults, so the weights are all that the
  // sources should yield.
  unset.wbuf = W(2);
  EXPECT_EQ(Visited(ForEachSource, InstructionVariant(unset)), (std::vector<BufferVariant>{W(2)}));
  EXPECT_EQ(Visited(ForEachDestination, InstructionVariant(unset)),
            (std::vector<BufferVariant>{A(0)}));
}

// A small program: two loads, a convolution reading both, an activation reading the
// accumulator twice (as input and through a duplicate-free reread), and a store.
class DefUseGraphTest : public ::testing::Test {
 protected:
  // Works on its own copy, so the caller's instruction stays without the new id and can be added
  // again. The id has to be set before insertion, and inserting at the end makes program order
  // equal to the order of the Add calls.
  template <typename T>
  InstrId Add(T instr) {
    instr.id = code_.id_gen->NewInstrId();
    return code_.insertAt(instr, code_.program_order.end());
  }

  // The framework builds a new fixture for each test, so every test starts with its own empty
  // program and ids from one test do not reach another.
  CodeEmitter<InstructionVariant> code_{0};
};

// Checks all four maps of the graph on one program: who writes a buffer, who reads it, and the
// edges between instructions in both directions.
TEST_F(DefUseGraphTest, ProducersConsumersAndEdges) {
  LoadTile lt;
  lt.dest = D(1);
  lt.duplicates = {D(2)};
  const InstrId load = Add(lt);
  LoadWeight lw;
  lw.dest = W(1);
  const InstrId weights = Add(lw);
  Convolution conv;
  conv.dest = A(1);
  conv.dbuf = D(2);  // read through the duplicate
  conv.wbuf = W(1);
  const InstrId c = Add(conv);
  ActResidual act;
  act.dest = D(3);
  // The weight buffer has a second reader besides the convolution, which gives W(1) two consumers.
  act.param_buf = W(1);
  act.i0_buf = A(1);
  act.i1_buf = D(1);
  const InstrId a = Add(act);
  StoreTile st;
  st.databuf = D(3);
  const InstrId s = Add(st);

  const DefUseGraph g(code_);
  // A duplicate is a destination in its own right, so D(1) and D(2) both lead to the same load.
  EXPECT_EQ(g.producer_of.at(D(1)), load);
  EXPECT_EQ(g.producer_of.at(D(2)), load);
  EXPECT_EQ(g.producer_of.at(W(1)), weights);
  EXPECT_EQ(g.producer_of.at(A(1)), c);
  EXPECT_EQ(g.producer_of.at(D(3)), a);
  // One entry per written buffer: D(1), D(2), W(1), A(1) and D(3).
  EXPECT_EQ(g.producer_of.size(), 5u);
  // Readers are listed in program order, the convolution before the activation.
  EXPECT_EQ(g.consumers_of.at(W(1)), (std::vector<InstrId>{c, a}));
  EXPECT_EQ(g.consumers_of.at(D(3)), (std::vector<InstrId>{s}));
  EXPECT_FALSE(g.consumers_of.contains(A(0)));  // unset acc of the convolution is not a read

  auto targets = [](const std::multimap<InstrId, InstrId>& m, InstrId from) {
    std::vector<InstrId> out;
    // A multimap keeps entries with equal keys in insertion order, so the result shows the order
    // in which the graph added its edges.
    for (auto [it, end] = m.equal_range(from); it != end; ++it) out.push_back(it->second);
    return out;
  };
  // The convolution reads D(2) and the activation reads D(1). Both edges start at the one load,
  // although they go through different buffers.
  EXPECT_EQ(targets(g.successors, load), (std::vector<InstrId>{c, a}));
  EXPECT_EQ(targets(g.successors, weights), (std::vector<InstrId>{c, a}));
  // The order follows the activation's sources, not the program: W(1) leads to the weight load,
  // A(1) to the convolution and D(1) to the tile load.
  EXPECT_EQ(targets(g.predecessors, a), (std::vector<InstrId>{weights, c, load}));
  EXPECT_EQ(targets(g.predecessors, s), (std::vector<InstrId>{a}));
  // One edge per operand read: 2 for the convolution, 3 for the activation and 1 for the store.
  // The predecessor map holds the same 6 edges reversed.
  EXPECT_EQ(g.successors.size(), 6u);
  EXPECT_EQ(g.predecessors.size(), 6u);
}

// Edges stand for reads, not for pairs of instructions. Code that counts distinct consumers has to
// remove repeats itself.
TEST_F(DefUseGraphTest, ReadingTwiceIsListedTwice) {
  LoadTile lt;
  lt.dest = D(1);
  const InstrId load = Add(lt);
  MergeSubTiles m;
  m.dest = D(2);
  // The same buffer in both slots gives two reads, hence two consumer entries and two edges from
  // the load to the merge.
  m.inputs = {D(1), D(1)};
  const InstrId merge = Add(m);
  const DefUseGraph g(code_);
  EXPECT_EQ(g.consumers_of.at(D(1)), (std::vector<InstrId>{merge, merge}));
  EXPECT_EQ(g.successors.count(load), 2u);
}

// A buffer has to be written by some instruction in the program before the graph can link a read
// of it. D(7) has no writer, so construction fails with an exception instead of leaving the read
// without an edge.
TEST_F(DefUseGraphTest, ReadWithoutProducerThrows) {
  StoreTile st;
  st.databuf = D(7);
  Add(st);
  EXPECT_THROW(DefUseGraph{code_}, std::out_of_range);
}

TEST_F(DefUseGraphTest, MissingMapEntryThrows) {
  // Goes around insertAt, so the order names an id for which no instruction was stored. The
  // constructor throws on the failed lookup rather than skipping the id.
  code_.program_order.push_back(InstrId{99});
  EXPECT_THROW(DefUseGraph{code_}, std::out_of_range);
}

TEST_F(DefUseGraphTest, SecondProducerIsFatal) {
  LoadTile lt;
  lt.dest = DBuf{12};
  Add(lt);
  // The second call inserts another copy of the same load, so D(12) is written by two instructions
  // and producer_of could not name a single one.
  Add(lt);
  // Unlike the two cases above, this is reported as a check failure and not as std::out_of_range.
  // The expected text includes the printed form of the buffer, so a change to how buffers are
  // printed also affects this test.
  EXPECT_CHECK_FAILURE(DefUseGraph{code_}, "more than one producer for D0.12");
}

}  // namespace
}  // namespace nyra::compile::instructions
