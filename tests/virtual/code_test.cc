// The code emitter: insertion, lookup, erasure, copies and the factories; instruction defaults.
#include "virtual/code.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace nyra::compile::instructions {
namespace {

// One step in the upper 32 bits of an id. An id of kSub + 2 is printed as 1.2, the upper half
// first and the number in the lower half after it.
constexpr int64_t kSub = int64_t{1} << 32;

using Code = CodeEmitter<InstructionVariant>;

template <typename V>
std::vector<InstrId> Order(const CodeEmitter<V>& code) {
  return {code.program_order.begin(), code.program_order.end()};
}

// Returns the message so that a test can compare it whole. Only std::logic_error and types derived
// from it are caught; anything else escapes and fails the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  // A call that does not throw yields this text, which differs from the expected messages and so
  // shows up as a mismatch.
  return "no error";
}

TEST(CodeEmitter, InsertBeforeAnExistingInstruction) {
  Code code(0);
  LoadWeight a;
  a.id = InstrId{1};
  LoadTile b;
  b.id = InstrId{2};
  // Inserting at the end position appends. The returned id is the one the instruction already
  // carried, as insertAt does not number anything.
  EXPECT_EQ(code.insertAt(a, code.program_order.end()), InstrId{1});
  EXPECT_EQ(Order(code), std::vector<InstrId>{InstrId{1}});
  code.insertAt(b, code.getIt(InstrId{1}));
  EXPECT_EQ(Order(code), (std::vector<InstrId>{InstrId{2}, InstrId{1}}));
  EXPECT_EQ(code.instructions.at(InstrId{2}).first.index(), 1u);
  // The map holds each instruction together with its position in the order. The two must agree,
  // since getIt and erase start from an id.
  EXPECT_EQ(*code.instructions.at(InstrId{1}).second, InstrId{1});
}

TEST(CodeEmitter, EraseLastAndAgain) {
  Code code(0);
  LoadWeight a;
  a.id = InstrId{7};
  code.insertAt(a, code.program_order.end());
  code.erase(InstrId{7});
  // Erasing has to clear both the order and the map. An entry left in the map would let the second
  // erase go through without its error.
  EXPECT_TRUE(code.program_order.empty());
  EXPECT_TRUE(code.instructions.empty());
  EXPECT_EQ(ErrorOf([&] { code.erase(InstrId{7}); }),
            "Error: Delete: the instruction does not exists. Id: 7");
}

TEST(CodeEmitter, MissingIdsAreNamedByTheirLowHalf) {
  Code code(0);
  EXPECT_EQ(ErrorOf([&] { code.getIt(InstrId{3 * kSub + 17}); }),
            "Error: InsertBefore: the instruction does not exists. Id: 17");
  // The message shows the lower 32 bits as a signed number. 0x80000000 therefore reads as
  // -2147483648 and 0xffffffff as -1, while the upper half is dropped.
  EXPECT_EQ(ErrorOf([&] { code.getIt(InstrId{kSub + 0x80000000ll}); }),
            "Error: InsertBefore: the instruction does not exists. Id: -2147483648");
  EXPECT_EQ(ErrorOf([&] { code.erase(InstrId{0xffffffffll}); }),
            "Error: Delete: the instruction does not exists. Id: -1");
  EXPECT_THROW(code.instructions.at(InstrId{1}), std::out_of_range);
}

// The stored positions have to stay valid while other elements come and go. After removing 2 and
// putting 9 before 4, the position kept for 4 must still be right.
TEST(CodeEmitter, PositionsSurviveUnrelatedEdits) {
  Code code(0);
  for (int64_t id = 1; id <= 4; ++id) {
    LoadWeight lw;
    lw.id = InstrId{id};
    code.insertAt(lw, code.program_order.end());
  }
  code.erase(InstrId{2});
  LoadWeight x;
  x.id = InstrId{9};
  code.insertAt(x, code.getIt(InstrId{4}));
  EXPECT_EQ(Order(code), (std::vector<InstrId>{InstrId{1}, InstrId{3}, InstrId{9}, InstrId{4}}));
}

TEST(CodeEmitter, CopySharesTheGeneratorAndKeepsTheOrder) {
  Code code(2 * kSub);
  for (int n = 0; n < 3; ++n) {
    // Each insertion goes to the front, so the order runs against the ids: 3, 2, 1. A copy that
    // rebuilt its order from sorted ids would be caught.
    code.insertAt(code.createLoadWeight(n, 1, 0, 0, 0, 0, 0), code.program_order.begin());
  }
  const Code copy(code);
  EXPECT_EQ(Order(copy), Order(code));
  EXPECT_EQ(copy.id_gen, code.id_gen);
  // The copy's map entries point into the copy's own list.
  for (auto it = copy.program_order.begin(); it != copy.program_order.end(); ++it) {
    // Positions copied as they are would still point into the source's list, and an insertion in
    // the copy would then edit the wrong program.
    EXPECT_EQ(copy.instructions.at(*it).second, it);
  }
  code.id_gen->NewInstrId();
  Code second = copy;
  // Three loads and the bare NewInstrId call used up 1 to 4. The copy of a copy draws 5, which
  // shows that all of them count on one generator and cannot give out the same id twice.
  EXPECT_EQ(second.createLoadTile(0, 1, 1, 1, 1, false, {}, 0, false, false, false).id,
            InstrId{2 * kSub + 5});

  // The target starts with a generator of its own, which the assignment must replace with the
  // source's.
  Code assigned(0);
  assigned = code;
  EXPECT_EQ(Order(assigned), Order(code));
  EXPECT_EQ(assigned.id_gen, code.id_gen);
}

TEST(CodeEmitter, CopyOfBrokenProgramThrows) {
  Code code(0);
  // The id goes into the order directly, past insertAt, so there is no instruction for it. Copying
  // looks up every id in the order and fails on this one.
  code.program_order.push_back(InstrId{5});
  EXPECT_THROW(Code{code}, std::out_of_range);
}

TEST(CodeEmitter, FactoriesDrawBufferThenIdAndInsertNothing) {
  Code code(0);
  debug::Location loc;
  loc.tensor.id = "t";
  const LoadTile a = code.createLoadTile(10, 2, 3, 4, 5, true, loc, 1, true, true, false);
  // The same arguments again must still give a new buffer and a new id. Neither call adds anything
  // to the program; the caller has to insert the result.
  const LoadTile b = code.createLoadTile(10, 2, 3, 4, 5, true, loc, 1, true, true, false);
  EXPECT_TRUE(code.program_order.empty());
  EXPECT_EQ(a.dest.id, 1);
  EXPECT_EQ(b.dest.id, 2);
  EXPECT_EQ(a.id, InstrId{1});
  EXPECT_EQ(b.id, InstrId{2});
  EXPECT_EQ(a.id2, InstrId{0});
  EXPECT_EQ(a.addr, 10);
  EXPECT_EQ(a.d, 4);
  EXPECT_EQ(a.stride, 5);
  EXPECT_TRUE(a.duplicate);
  EXPECT_EQ(a.loc.tensor.id, "t");
  EXPECT_EQ(a.batch_index, 1);
  EXPECT_TRUE(a.fp32_to_bf16);
  EXPECT_TRUE(a.ch_half);
  EXPECT_FALSE(a.ch_half_zero);
  EXPECT_FALSE(a.is_fill);
  EXPECT_EQ(a.local_stride, 0);
  EXPECT_EQ(a.subtile_offset, 0);
  EXPECT_TRUE(a.duplicates.empty());

  // The arguments are all different, so two swapped parameters would show. Note that batch_index
  // comes before aux in the call.
  const LoadWeight w = code.createLoadWeight(1, 2, 3, 4, 5, 6, 7);
  EXPECT_EQ(w.dest.id, 1);  // its own counter
  EXPECT_EQ(w.id, InstrId{3});
  EXPECT_EQ(w.buff_addr, 1);
  EXPECT_EQ(w.count, 2);
  EXPECT_EQ(w.batch_index, 3);
  EXPECT_EQ(w.aux, 4);
  EXPECT_EQ(w.wkm_idx, 5);
  EXPECT_EQ(w.wkm_height, 6);
  EXPECT_EQ(w.wkm_width, 7);

  const MatMulLoadWeight mw =
      code.createMatMulLoadWeight(8, 1, 2, 3, 4, 5, 6, 7, loc, 2, true, ExtMemType::ExtParamBuf);
  // Buffers are numbered by kind. This is the second weight buffer, after the one of
  // createLoadWeight, while the instruction ids run on through all kinds.
  EXPECT_EQ(mw.dest.id, 2);
  EXPECT_EQ(mw.id, InstrId{4});
  EXPECT_EQ(mw.addr, 8);
  EXPECT_EQ(mw.th, 1u);
  EXPECT_EQ(mw.tw, 2u);
  EXPECT_EQ(mw.input_stride, 3u);
  EXPECT_EQ(mw.output_stride, 4u);
  EXPECT_EQ(mw.y_offset, 5u);
  EXPECT_EQ(mw.subtile_offset, 6u);
  EXPECT_EQ(mw.mm_aux, 7);
  EXPECT_EQ(mw.batch_index, 2);
  EXPECT_TRUE(mw.fp32_to_bf16);
  EXPECT_FALSE(mw.is_fill);
  EXPECT_EQ(mw.src_mem_type, ExtMemType::ExtParamBuf);

  const MergeSubTiles m = code.createMergeSubTiles({DBuf{1}, DBuf{2}}, 4, 5, 1);
  // The merged tile shares the counter of the two loaded tiles, which took data buffers 1 and 2.
  EXPECT_EQ(m.dest, BufferVariant(DBuf{3}));
  EXPECT_EQ(m.id, InstrId{5});
  EXPECT_EQ(m.inputs, (std::vector<BufferVariant>{DBuf{1}, DBuf{2}}));
  EXPECT_EQ(m.oH, 4);
  EXPECT_EQ(m.oW, 5);
}

TEST(CodeEmitter, LoweredEmitterSharesTheVirtualGenerator) {
  Code code(kSub);
  CodeEmitter<LoweredInstructionVariant> lowered(code.id_gen);
  code.createLoadWeight(0, 0, 0, 0, 0, 0, 0);
  BiasAddSetup setup;
  // The weight load above took number 1, so this one gets 2. With separate generators both
  // programs would start at 1 and their ids would clash.
  setup.id = lowered.id_gen->NewInstrId();
  lowered.insertAt(setup, lowered.program_order.end());
  EXPECT_EQ(to_string(setup.id), "1.2");
  EXPECT_EQ(lowered.instructions.at(setup.id).first.index(), 4u);
}

TEST(Instructions, Defaults) {
  const InstructionVariant v;
  EXPECT_EQ(v.index(), 0u);

  const Convolution c;
  const MatMul m;
  // These fields start at -1 and not at 0. The checks on split columns in the subgraph pass tests
  // rely on the same value to tell that a field was left unset.
  for (int32_t f : {c.lock_group, c.d_ord, c.d_cnt, c.w_ord, c.w_cnt, m.lock_group, m.d_ord,
                    m.d_cnt, m.w_ord, m.w_cnt}) {
    EXPECT_EQ(f, -1);
  }
  EXPECT_EQ(c.interconnect, InterconnectType::None);
  EXPECT_EQ(m.interconnect, InterconnectType::None);
  EXPECT_EQ(c.pack_mode, WeightPackMode::None);
  EXPECT_EQ(c.dest.id + c.acc.id + c.dbuf.id + c.wbuf.id, 0);
  EXPECT_EQ(c.id, InstrId{0});
  EXPECT_FALSE(c.reduct_prev || c.reduct_next || c.wait_for_idle || c.accumulate);
  EXPECT_EQ(c.pack_block_info, 0);

  const DWConvolution dw;
  EXPECT_TRUE(dw.is_fast);
  EXPECT_FALSE(dw.bf16_on);
  EXPECT_EQ(dw.interconnect, InterconnectType::None);

  const ActResidual r;
  // A default variant holds its first alternative, so the index checks in this test pin which type
  // is listed first.
  EXPECT_EQ(r.impl.index(), 0u);
  EXPECT_EQ(std::get<0>(r.impl).pattern_sel, false);
  EXPECT_EQ(std::get<0>(r.impl).leaky_offset, 0);
  EXPECT_EQ(r.dest, BufferVariant(DBuf{0}));
  EXPECT_TRUE(r.duplicates.empty());
  EXPECT_TRUE(r.loc.deps.op.empty());

  const ActRegular a;
  EXPECT_EQ(a.impl.index(), 0u);
  const MatMulLoadTile mlt;
  EXPECT_EQ(mlt.src_mem_type, ExtMemType::ExtDataBuf);
  const RunReshaper rr;
  for (int32_t arg : rr.reshaper_args) EXPECT_EQ(arg, 0);
  const ActivationSetup as;
  EXPECT_EQ(as.params.index(), 0u);
  const RequantizeSetup rq;
  EXPECT_EQ(rq.params.index(), 0u);
  const ApproximationSetup ap;
  EXPECT_EQ(ap.enable, ir::ActApproxBf16Type::None);
  const LoweredInstructionVariant lv;
  EXPECT_EQ(lv.index(), 0u);
}

TEST(Instructions, ResidualKindsAreDistinctAlternatives) {
  ActResidualNoAcc n;
  // ActResidualNoAcc derives from ActResidual and declares an i0_buf of its own, which hides the
  // inherited one. The plain name reaches the new field, and the base field needs the qualified
  // name. Both must survive the trip through the variant.
  n.i0_buf = WBuf{4};
  n.ActResidual::i0_buf = ABuf{5};
  const InstructionVariant v = n;
  // The variant has to keep the derived type as a separate alternative. Were it stored as its
  // base, the index would be 7 and the weight buffer would be cut off.
  EXPECT_EQ(v.index(), 8u);
  EXPECT_EQ(InstructionVariant(ActResidual{}).index(), 7u);
  EXPECT_EQ(std::get<ActResidualNoAcc>(v).ActResidual::i0_buf.id, 5);
  EXPECT_EQ(std::get<ActResidualNoAcc>(v).i0_buf.id, 4);
}

}  // namespace
}  // namespace nyra::compile::instructions
