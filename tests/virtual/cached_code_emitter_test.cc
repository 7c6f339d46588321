// The cached emitter: which instructions merge, and the ids it still consumes.
#include "virtual/cached_code_emitter.h"

#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "virtual/hash_combine.h"

namespace nyra::compile::instructions {
namespace {

// Gives each test an empty program and a cached emitter that writes into it. Fresh prepares
// candidates the way the emitter expects them, and Merges reduces the question "are these two
// equal to the cache?" to a bool.
class CachedEmitterTest : public ::testing::Test {
 protected:
  // A candidate as the compile visitors build one: fresh destination and id.
  template <typename T>
  T Fresh(T instr) {
    // The destination's type picks the id counter: WBuf draws a WEIGHT id, ABuf an ACC id, and
    // anything else, including a BufferVariant, a DATA id. Records that name the field dest_buf
    // get a DATA id, and records with neither field get just an instruction id.
    if constexpr (requires { instr.dest; }) {
      using Dest = decltype(instr.dest);
      if constexpr (std::is_same_v<Dest, WBuf>) {
        instr.dest = code_.id_gen->NewBuffer<buffer::WEIGHT>();
      } else if constexpr (std::is_same_v<Dest, ABuf>) {
        instr.dest = code_.id_gen->NewBuffer<buffer::ACC>();
      } else {
        instr.dest = code_.id_gen->NewBuffer<buffer::DATA>();
      }
    } else if constexpr (requires { instr.dest_buf; }) {
      instr.dest_buf = code_.id_gen->NewBuffer<buffer::DATA>();
    }
    // The id is drawn whether or not the candidate is kept later, so a merged candidate leaves a
    // gap in the instruction numbering.
    instr.id = code_.id_gen->NewInstrId();
    return instr;
  }

  // Emits `a` then `b` through an empty set of the type of `set`; true when the second call
  // returned the first's destination and added nothing.
  template <typename Set, typename T>
  bool Merges(const Set&, const T& a, const T& b) {
    // The set passed in supplies nothing but its type. Starting from an empty one means that
    // entries left by earlier calls cannot turn the first emission into a hit.
    Set set;
    const size_t before = code_.program_order.size();
    const auto first = cached_.EmitCached(set, Fresh(a));
    // Both candidates carry different fresh destinations, so getting the first's destination back
    // here can come only from the cached entry.
    const auto second = cached_.EmitCached(set, Fresh(b));
    const size_t added = code_.program_order.size() - before;
    // The first emission into an empty set adds one instruction; the second adds one more on a
    // miss and none on a hit.
    EXPECT_TRUE(added == 1 || added == 2);
    return first == second && added == 1;
  }

  // Must stay declared before cached_, which is constructed from it: members are initialised in
  // declaration order.
  CodeEmitter<InstructionVariant> code_{0};
  CachedCodeEmitter cached_{code_};
};

TEST_F(CachedEmitterTest, SameWeightLoadIsEmittedOnce) {
  const WBuf a = cached_.EmitLoadWeight(64, 9, 0);
  const WBuf b = cached_.EmitLoadWeight(64, 9, 1);  // batch index is not compared
  EXPECT_EQ(a, b);
  EXPECT_EQ(code_.program_order.size(), 1u);
  // The dropped candidate still drew a WEIGHT id and an instruction id.
  EXPECT_EQ(code_.id_gen->weight_counter, 3);
  // The two counters read differently after two draws each. The weight counter holds the next id
  // (3, which c receives below), while the instruction counter holds the last one given out (2, so
  // c's instruction gets 3).
  EXPECT_EQ(code_.id_gen->instr_counter, 2);
  const WBuf c = cached_.EmitLoadWeight(64, 10, 0);
  EXPECT_NE(c, a);
  EXPECT_EQ(c.id, 3);
  EXPECT_EQ(code_.program_order.back(), InstrId{3});
  // The program keeps the instruction of the first call, stored under id 1, not the dropped
  // candidate with id 2.
  const auto& kept = std::get<LoadWeight>(code_.instructions.at(InstrId{1}).first);
  EXPECT_EQ(kept.aux, 0);
  EXPECT_EQ(kept.wkm_idx, 0);
}

TEST_F(CachedEmitterTest, WeightLoadsDifferingOnlyInMatrixFieldsMerge) {
  LoadWeight a;
  a.buff_addr = 4;
  a.count = 2;
  LoadWeight b = a;
  b.wkm_idx = 3;
  b.wkm_height = 1;
  // The wkm fields take no part in the comparison, so b is served by a's load. A different aux,
  // tested next, does separate two loads.
  EXPECT_TRUE(Merges(cached_.load_weight, a, b));
  LoadWeight c = a;
  c.aux = 1;
  EXPECT_FALSE(Merges(cached_.load_weight, a, c));
}

TEST_F(CachedEmitterTest, LoadTileNearDuplicates) {
  LoadTile base;
  base.addr = 100;
  base.h = 8;
  base.w = 8;
  base.d = 32;
  base.stride = 64;
  base.loc.tensor.id = "x";
  struct Case {
    const char* what;
    void (*change)(LoadTile&);
    bool merges;
  };
  // Each row changes one field of the base load. The last column says whether the changed load
  // still counts as equal, and so whether it receives the destination of the unchanged one.
  const Case cases[] = {
      {"fp32_to_bf16", [](LoadTile& t) { t.fp32_to_bf16 = true; }, true},
      {"is_fill", [](LoadTile& t) { t.is_fill = true; }, true},
      {"local_stride", [](LoadTile& t) { t.local_stride = 3; }, true},
      {"location", [](LoadTile& t) { t.loc.tensor.id = "y"; }, true},
      {"ch_half", [](LoadTile& t) { t.ch_half = true; }, false},
      {"ch_half_zero", [](LoadTile& t) { t.ch_half_zero = true; }, false},
      {"duplicate", [](LoadTile& t) { t.duplicate = true; }, false},
      {"addr", [](LoadTile& t) { t.addr = 101; }, false},
      {"duplicates", [](LoadTile& t) { t.duplicates = {DBuf{99}}; }, false},
  };
  for (const Case& c : cases) {
    // A new emitter has empty sets, which keeps the rows independent of each other although they
    // all append to the same program.
    CachedCodeEmitter fresh(code_);
    LoadTile other = base;
    c.change(other);
    const DBuf first = fresh.EmitCached(fresh.load_tile, Fresh(base));
    const DBuf second = fresh.EmitCached(fresh.load_tile, Fresh(other));
    EXPECT_EQ(first == second, c.merges) << c.what;
  }
}

TEST_F(CachedEmitterTest, StoresToDifferentAddressesMerge) {
  StoreTile a;
  a.databuf = DBuf{5};
  a.h = 4;
  a.w = 4;
  StoreTile b = a;
  b.bufferAddr = 4096;
  b.is_spill = true;
  // The ids are drawn by hand after the copy, because b = a also copied a's id and EmitCached is
  // called here without Fresh.
  a.id = code_.id_gen->NewInstrId();
  b.id = code_.id_gen->NewInstrId();
  cached_.EmitCached(cached_.store_tile, a);
  // bufferAddr and is_spill are not compared, so this store is dropped and the program stays at
  // one instruction. Whoever emits stores of one data buffer to two addresses through this set
  // gets the first store alone.
  cached_.EmitCached(cached_.store_tile, b);
  EXPECT_EQ(code_.program_order.size(), 1u);
  StoreTile c = a;
  // The tile depth is compared, so this third store is kept and the program grows to two.
  c.tile_depth = 2;
  c.id = code_.id_gen->NewInstrId();
  cached_.EmitCached(cached_.store_tile, c);
  EXPECT_EQ(code_.program_order.size(), 2u);
}

TEST_F(CachedEmitterTest, ConvolutionIgnoresInterconnectAndLocks) {
  Convolution a;
  a.dbuf = DBuf{1};
  a.wbuf = WBuf{2};
  a.toh = 4;
  a.tow = 4;
  Convolution b = a;
  b.interconnect = InterconnectType::SharedWeight;
  b.interconnect_arg = 2;
  b.lock_group = 3;
  b.w_ord = 1;
  b.zero_point = 7;
  b.reduct_next = true;
  // Six fields differ between a and b and none of them is compared; the first convolution's
  // settings for them are the ones that stay in the program.
  EXPECT_TRUE(Merges(cached_.convolution, a, b));
  Convolution c = a;
  c.is_transposed = true;
  EXPECT_FALSE(Merges(cached_.convolution, a, c));
}

TEST_F(CachedEmitterTest, DepthwiseBf16AndInt8StayApart) {
  DWConvolution a;
  a.dbuf = DBuf{1};
  a.wbuf = WBuf{2};
  DWConvolution b = a;
  // bf16_on is part of the comparison, whereas zero_point and reduct_prev, changed in c below, are
  // not.
  b.bf16_on = true;
  EXPECT_FALSE(Merges(cached_.dw_convolution, a, b));
  DWConvolution c = a;
  c.zero_point = 4;
  c.reduct_prev = true;
  EXPECT_TRUE(Merges(cached_.dw_convolution, a, c));
}

TEST_F(CachedEmitterTest, ActivationRecords) {
  ActRegular a;
  a.param_buf = WBuf{3};
  a.input_buf = ABuf{4};
  a.height = 8;
  a.width = 8;
  ActRegular signed_out = a;
  // Index 0 is the alternative a default-constructed record holds; std::get would throw for
  // another one. signed_output is ignored by the comparison, while leaky_offset in the next case
  // is not.
  std::get<0>(signed_out.impl).signed_output = true;
  EXPECT_TRUE(Merges(cached_.act_regular, a, signed_out));

  ActRegular other_offset = a;
  std::get<0>(other_offset.impl).leaky_offset = 12;
  EXPECT_FALSE(Merges(cached_.act_regular, a, other_offset));

  // Records of different alternatives are not equal, whatever their fields.
  ActRegular orvik = a;
  orvik.impl = ActRegular::ActRegularOrvik1Impl{};
  EXPECT_FALSE(Merges(cached_.act_regular, a, orvik));

  ActRegular bf16 = a;
  bf16.impl = ActRegular::ActRegularBf16Impl{};
  ActRegular bf16_aux = bf16;
  // Within the bf16 record aux is ignored, but the conversion flag below separates two
  // activations.
  std::get<2>(bf16_aux.impl).aux = 5;
  EXPECT_TRUE(Merges(cached_.act_regular, bf16, bf16_aux));
  ActRegular bf16_convert = bf16;
  std::get<2>(bf16_convert.impl).int32_to_fp32_en = true;
  EXPECT_FALSE(Merges(cached_.act_regular, bf16, bf16_convert));

  ActRegular mm = a;
  mm.impl = ActRegular::ActRegularMatMulImpl{};
  ActRegular mm_aux = mm;
  std::get<3>(mm_aux.impl).aux = true;
  EXPECT_TRUE(Merges(cached_.act_regular, mm, mm_aux));
  ActRegular mm_batch = mm;
  std::get<3>(mm_batch.impl).b = 2;
  EXPECT_FALSE(Merges(cached_.act_regular, mm, mm_batch));
}

TEST_F(CachedEmitterTest, ResidualRecords) {
  ActResidual a;
  a.param_buf = WBuf{3};
  a.i0_buf = ABuf{4};
  a.i1_buf = DBuf{5};
  ActResidual pattern = a;
  // Neither pattern_sel nor i1_off is compared in this record, so two residuals that differ in
  // both still share one result.
  std::get<0>(pattern.impl).pattern_sel = true;
  std::get<0>(pattern.impl).i1_off = 16;
  EXPECT_TRUE(Merges(cached_.act_residual, a, pattern));

  ActResidual bf16 = a;
  bf16.impl = ActResidual::ActResidualBf16Impl{};
  ActResidual bf16_stride = bf16;
  // Contrast with the generic record above: here a differing stride of the second input keeps the
  // two apart.
  std::get<2>(bf16_stride.impl).i1s = 64;
  EXPECT_FALSE(Merges(cached_.act_residual, bf16, bf16_stride));
  ActResidual bf16_aux = bf16;
  std::get<2>(bf16_aux.impl).aux0 = 1;
  EXPECT_TRUE(Merges(cached_.act_residual, bf16, bf16_aux));

  ActResidual mm = a;
  mm.impl = ActResidual::ActResidualMatMulImpl{};
  ActResidual mm_bcast = mm;
  std::get<3>(mm_bcast.impl).bcast_type = 1;
  EXPECT_FALSE(Merges(cached_.act_residual, mm, mm_bcast));
}

TEST_F(CachedEmitterTest, ResidualWithoutAccumulatorComparesItsOwnInputs) {
  ActResidualNoAcc a;
  a.param_buf = WBuf{3};
  a.i0_buf = WBuf{4};
  a.i1_buf = DBuf{5};
  ActResidualNoAcc inherited = a;
  // ActResidualNoAcc declares its own i0_buf, which hides the inherited one; the qualified name
  // reaches the hidden field. Changing that has no effect on equality, while changing the type's
  // own field does.
  inherited.ActResidual::i0_buf = ABuf{40};
  EXPECT_TRUE(Merges(cached_.act_residual_no_acc, a, inherited));
  ActResidualNoAcc own = a;
  own.i0_buf = WBuf{41};
  EXPECT_FALSE(Merges(cached_.act_residual_no_acc, a, own));
}

// Two equal additions of a matrix graph, one read as a residual (data memory) and one as a
// first input (weight memory): the second must not take the first's data-memory result.
// Emits `a` into data memory, then `a` into weight memory, then `a` into data memory again;
// returns the count of instructions kept and whether the third took the first's result.
template <typename Set, typename T>
std::pair<size_t, bool> EmitInBothMemories(CodeEmitter<InstructionVariant>& code,
                                           CachedCodeEmitter& cached, T a) {
  Set set;
  const size_t before = code.program_order.size();
  a.dest = code.id_gen->NewBuffer<buffer::DATA>();
  const BufferVariant first = cached.EmitCached(set, a);
  // Only the destination changes from here on, and the two kinds must not meet. A false hit would
  // return the DBuf of the first emission, which the holds_alternative check catches.
  a.dest = code.id_gen->NewBuffer<buffer::WEIGHT>();
  const BufferVariant second = cached.EmitCached(set, a);
  EXPECT_TRUE(std::holds_alternative<WBuf>(second));
  a.dest = code.id_gen->NewBuffer<buffer::DATA>();
  // This candidate has a new DATA id, so equality with first proves a hit. The weight entry added
  // in between must not have displaced the data entry.
  const BufferVariant third = cached.EmitCached(set, a);
  return {code.program_order.size() - before, third == first};
}

TEST_F(CachedEmitterTest, ActivationsIntoOtherMemoriesStayApart) {
  ActRegular regular;
  regular.param_buf = WBuf{3};
  regular.input_buf = ABuf{4};
  regular.impl = ActRegular::ActRegularMatMulImpl{};
  ActResidual residual;
  residual.param_buf = WBuf{3};
  residual.i0_buf = ABuf{4};
  residual.i1_buf = DBuf{5};
  residual.impl = ActResidual::ActResidualMatMulImpl{};
  ActResidualNoAcc no_acc;
  no_acc.param_buf = WBuf{3};
  no_acc.i0_buf = WBuf{4};
  no_acc.i1_buf = DBuf{5};
  no_acc.impl = ActResidual::ActResidualMatMulImpl{};
  // Two instructions kept out of three emissions, and the third served by the first.
  const std::pair<size_t, bool> expected{2, true};
  EXPECT_EQ(EmitInBothMemories<decltype(cached_.act_regular)>(code_, cached_, regular), expected);
  EXPECT_EQ(EmitInBothMemories<decltype(cached_.act_residual)>(code_, cached_, residual), expected);
  EXPECT_EQ(EmitInBothMemories<decltype(cached_.act_residual_no_acc)>(code_, cached_, no_acc),
            expected);
}

TEST_F(CachedEmitterTest, ConversionsWithOtherParametersStayApart) {
  ConvertType a;
  a.ibuf = DBuf{1};
  a.pbuf = WBuf{2};
  ConvertType b = a;
  b.pbuf = WBuf{3};
  EXPECT_FALSE(Merges(cached_.convert_type, a, b));
}

TEST_F(CachedEmitterTest, MergesAndReshaperRuns) {
  // m1 and m2 differ in the last argument alone and merge. m3 has the same inputs in swapped order
  // and stays separate, so the input list is compared in sequence.
  const DBuf m1 = cached_.EmitMergeSubTiles({DBuf{1}, DBuf{2}}, 4, 4, 0);
  const DBuf m2 = cached_.EmitMergeSubTiles({DBuf{1}, DBuf{2}}, 4, 4, 1);
  const DBuf m3 = cached_.EmitMergeSubTiles({DBuf{2}, DBuf{1}}, 4, 4, 0);
  EXPECT_EQ(m1, m2);
  EXPECT_NE(m1, m3);
  // Same ids, other kind.
  const WBuf w = cached_.EmitMergeWeightSubTiles({WBuf{1}, WBuf{2}}, 4, 4, 0);
  EXPECT_EQ(code_.program_order.size(), 3u);
  // WEIGHT ids are counted apart from DATA ids: three data buffers were drawn before, yet the
  // first weight buffer still gets id 1.
  EXPECT_EQ(w.id, 1);

  RunReshaper r;
  r.input_buf = DBuf{1};
  r.code_buf = WBuf{2};
  r.reshaper_args = {8, 1, 2, 3, 4, 5, 6, 7};
  RunReshaper second_arg = r;
  // Argument 1 is left out of the comparison, while argument 7, changed below, is part of it.
  second_arg.reshaper_args[1] = 100;
  EXPECT_TRUE(Merges(cached_.run_reshaper, r, second_arg));
  RunReshaper last_arg = r;
  last_arg.reshaper_args[7] = 100;
  EXPECT_FALSE(Merges(cached_.run_reshaper, r, last_arg));
}

TEST_F(CachedEmitterTest, EmptyMergesMeetAcrossKinds) {
  const DBuf d1 = cached_.EmitMergeSubTiles({}, 2, 2, 0);
  const DBuf d2 = cached_.EmitMergeSubTiles({}, 2, 2, 0);
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(code_.program_order.size(), 1u);
  // An empty input list has no element that carries a kind, so the weight merge matches the data
  // merge above. The stored destination is a DBuf, and asking it for a WBuf throws.
  EXPECT_THROW(cached_.EmitMergeWeightSubTiles({}, 2, 2, 0), std::bad_variant_access);
}

TEST_F(CachedEmitterTest, HitsSurviveErasureFromTheProgram) {
  const WBuf a = cached_.EmitLoadWeight(1, 1, 0);
  // Erasing from the program does not clear the cache. The repeated load below is still a hit and
  // returns the old buffer without putting an instruction back.
  code_.erase(code_.program_order.front());
  EXPECT_EQ(cached_.EmitLoadWeight(1, 1, 0), a);
  EXPECT_TRUE(code_.program_order.empty());
}

TEST_F(CachedEmitterTest, MatrixKinds) {
  MatMulLoadWeight lw;
  lw.addr = 3;
  MatMulLoadWeight lw_fill = lw;
  lw_fill.is_fill = true;
  EXPECT_TRUE(Merges(cached_.matmul_load_weight, lw, lw_fill));
  // A separately numbered copy of a weight block is a load of its own.
  MatMulLoadWeight lw_aux = lw;
  lw_aux.mm_aux = 9;
  EXPECT_FALSE(Merges(cached_.matmul_load_weight, lw, lw_aux));
  MatMulLoadTile lt;
  MatMulLoadTile lt_fill = lt;
  // is_fill separates two matrix tile loads, although it is ignored for the matrix weight loads
  // above.
  lt_fill.is_fill = true;
  EXPECT_FALSE(Merges(cached_.matmul_load_tile, lt, lt_fill));
  MatMul mm;
  MatMul mm_locks = mm;
  mm_locks.lock_group = 1;
  mm_locks.wide_kernel_arg = 2;
  EXPECT_TRUE(Merges(cached_.matmul, mm, mm_locks));
  Bf16MatReduceMax rm;
  rm.ibuf = DBuf{1};
  Bf16MatReduceMax rm_kind = rm;
  // The input can be of either kind; equal ids in different kinds are different inputs.
  rm_kind.ibuf = WBuf{1};
  EXPECT_FALSE(Merges(cached_.bf16_mat_reduce_max, rm, rm_kind));

  // e2 differs from e1 in the tenth argument, 1 for 0, and merges; e3 differs in the eighth, 8 for
  // 0, and does not.
  const WBuf e1 =
      cached_.EmitMatMulLoadWeight(1, 2, 3, 4, 5, 6, 7, 0, {}, 0, false, ExtMemType::ExtDataBuf);
  const WBuf e2 =
      cached_.EmitMatMulLoadWeight(1, 2, 3, 4, 5, 6, 7, 0, {}, 1, false, ExtMemType::ExtDataBuf);
  EXPECT_EQ(e1, e2);
  const WBuf e3 =
      cached_.EmitMatMulLoadWeight(1, 2, 3, 4, 5, 6, 7, 8, {}, 0, false, ExtMemType::ExtDataBuf);
  EXPECT_NE(e1, e3);
}

TEST(HashCombine, FoldsFromZeroWithTheGoldenRatioStep) {
  // An independent copy of one folding step in unsigned 64-bit arithmetic, where overflow wraps.
  // From seed 0 and value 5 it gives 0x9e3779b9 + 5 = 0x9e3779be.
  auto step = [](uint64_t seed, uint64_t h) {
    return seed ^ (h + 0x9e3779b9ull + (seed << 6) + (seed >> 2));
  };
  EXPECT_EQ(hash_combine(), 0u);
  EXPECT_EQ(hash_combine(int32_t{5}), step(0, 5));
  EXPECT_EQ(hash_combine(int32_t{-1}), step(0, ~uint64_t{0}));  // sign-extended
  EXPECT_EQ(hash_combine(uint16_t{0xffff}), step(0, 0xffff));   // zero-extended
  EXPECT_EQ(hash_combine(true, int32_t{3}), step(step(0, 1), 3));
  EXPECT_EQ(hash_combine(WeightPackMode::Mask), step(0, 2));
  // A buffer contributes its id alone and a vector its elements in order, without its length.
  // Kinds therefore do not change the hash, and telling a DBuf from a WBuf is left to the equality
  // comparison.
  EXPECT_EQ(hash_combine(DBuf{7}, std::vector<WBuf>{WBuf{1}, WBuf{2}}),
            step(step(step(0, 7), 1), 2));
  uint64_t seed = hash_combine(int32_t{1});
  // Updates seed in place, so folding 2 onto a stored hash of 1 gives the same value as hashing 1
  // and 2 in one call.
  HashCombineFrom{seed}(int32_t{2});
  EXPECT_EQ(seed, hash_combine(int32_t{1}, int32_t{2}));
}

}  // namespace
}  // namespace nyra::compile::instructions
