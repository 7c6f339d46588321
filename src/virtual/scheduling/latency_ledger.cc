// The latency formulas of every virtual instruction kind.
#include "virtual/scheduling/latency_ledger.h"

#include <algorithm>
#include <stdexcept>

#include "base/small_channels_params_base.h"

namespace nyra::compile::schedule {
namespace {

using namespace instructions;  // NOLINT: one overload per instruction kind

// Products of several fields are formed in 64 bits and kept modulo 2^32, as the formulas are
// 32-bit ones; no result is clamped.
int32_t To32(int64_t value) { return static_cast<int32_t>(value); }

// The activation unit's run of a matrix tile, as the IP times it: one cycle per row of each
// lane word of each batch, after the pipeline's fill; an approximating run first loads its
// table (the setup's own cycles). A conversion from int32 first sets up its bias stage.
template <typename Record>
int64_t MatrixActivation(int64_t ch, int64_t height, int64_t width, const Record& r) {
  // With ch 64, height 10, width 128 and b 1, the fill is 8 and the run takes 2 * 10 + 8 + 71 = 99
  // cycles.
  const int64_t fill = ch / 8;
  int64_t cycles =
      CeilDiv(static_cast<int32_t>(width), static_cast<int32_t>(ch)) * height * int64_t{r.b} +
      fill + 71;
  // The 94 cycles are charged once, however many of these conditions hold. The int32 setup below
  // is independent of them and adds to them: in the example above both together give 99 + 94 + 31
  // = 224.
  if (r.exp_en || r.inverse_en || r.sqrt_en || r.act_type != ActApproxBf16Type::None) {
    cycles += 94;
  }
  if (r.int32_to_fp32_en) cycles += fill + 23;
  return cycles;
}

// Supplies the module latency for std::visit, with one overload per kind and no catch-all. A new
// alternative of the variant therefore fails to compile until it gets a formula, unless it
// converts to a kind listed here and silently takes that one's.
struct ModuleVisitor {
  const LatencyLedger& ledger;
  int64_t ch;
  int64_t beats;

  int32_t Transfer(int64_t h, int64_t w) const { return To32(h * w * beats); }
  // A matrix transfer moves `rows` rows of `bytes` bytes, one lane word of ch bytes per beat
  // group, not `bytes` pixels.
  int32_t MatrixTransfer(int64_t rows, int64_t bytes) const {
    // With ch 64 and 2 beats, 10 rows of 128 bytes take 10 * 2 * 2 = 40 cycles; Transfer would
    // count 2560 for the same numbers.
    return To32(rows * CeilDiv(static_cast<int32_t>(bytes), static_cast<int32_t>(ch)) * beats);
  }

  int32_t operator()(const LoadWeight& i) const { return To32(i.count * beats); }
  int32_t operator()(const LoadTile& i) const { return Transfer(i.h, i.w); }
  int32_t operator()(const FillTile& i) const { return Transfer(i.h, i.w); }
  int32_t operator()(const StoreTile& i) const { return Transfer(i.h, i.w); }
  int32_t operator()(const SpillTile& i) const { return Transfer(i.h, i.w); }
  // The formula needs more of the architecture than the visitor carries, so it lives in the
  // ledger. The call must resolve to the overload for Convolution: through the one for
  // InstructionVariant it would come straight back here and recurse without end. The same holds
  // for MatMul.
  int32_t operator()(const Convolution& i) const { return ledger.ModuleLatency(i); }
  int32_t operator()(const ActRegular& i) const {
    if (const auto* m = std::get_if<ActRegular::ActRegularMatMulImpl>(&i.impl)) {
      return To32(MatrixActivation(ch, i.height, i.width, *m));
    }
    // One cycle per pixel plus a fixed 46, without the matrix path's dependence on ch.
    return To32(int64_t{i.height} * i.width + 46);
  }
  int32_t operator()(const ActResidual& i) const { return Residual(i); }
  int32_t operator()(const ActResidualNoAcc& i) const { return Residual(i); }
  int32_t Residual(const ActResidual& i) const {
    if (const auto* m = std::get_if<ActResidual::ActResidualMatMulImpl>(&i.impl)) {
      return To32(MatrixActivation(ch, i.i0h, i.i0w, *m));
    }
    return To32(int64_t{i.i0h} * i.i0w + 46);
  }
  int32_t operator()(const DWConvolution& i) const {
    // The product is cut to 32 bits before the comparison. A 4 x 4 output with a 3 x 3 kernel
    // gives 144 and thus 48 cycles; the division rounds down, and the small case keeps products
    // below 3 from yielding 0.
    const int32_t p = To32(int64_t{i.toh} * i.tow * i.kh * i.kw);
    return p <= 5 ? 1 : p / 3;
  }
  int32_t operator()(const Upsampling& i) const {
    // An 8 x 8 output takes 8 + 8 + 4 * 64 = 272 cycles.
    return To32(int64_t{i.oH} + i.oW + 4 * int64_t{i.oH} * i.oW);
  }
  int32_t operator()(const RunMaxPool& i) const {
    return To32(int64_t{i.toh} * i.tow * i.ph * i.pw);
  }
  int32_t operator()(const MergeSubTiles&) const { return 0; }
  int32_t operator()(const RunMaxPoolBf16& i) const {
    return To32(int64_t{i.toh} * i.tow * i.ph * i.pw);
  }
  int32_t operator()(const MatMulLoadTile& i) const { return MatrixTransfer(i.th, i.tw); }
  int32_t operator()(const MatMulLoadWeight& i) const { return MatrixTransfer(i.th, i.tw); }
  int32_t operator()(const MatMul& i) const { return ledger.ModuleLatency(i); }
  int32_t operator()(const MatMulStoreTile& i) const { return MatrixTransfer(i.h, i.w); }
  int32_t operator()(const MatMulStoreWeight& i) const { return MatrixTransfer(i.h, i.w); }
  int32_t operator()(const Bf16MatReduceMax& i) const {
    const int64_t chunks = CeilDiv(static_cast<int32_t>(i.iw), static_cast<int32_t>(ch));
    // With ch 64, iw 128, ih 10 and batch 1 this is 2 * 10 + 8 + 40 = 68 cycles.
    return To32(chunks * i.ih * i.batch + ch / 8 + 40);
  }
  int32_t operator()(const ConvertType& i) const { return To32(int64_t{i.in_h} * i.in_w + 46); }
  int32_t operator()(const RunReshaper&) const { return 1; }
  template <typename B>
  int32_t operator()(const DummyLoad<B>&) const {
    return 1;
  }
  template <typename B>
  int32_t operator()(const DummyStore<B>&) const {
    return 1;
  }
};

// Supplies the data latency, the second value of Traits. No overload looks at the instruction's
// fields, so the size of a tile has no influence; the convolution's value alone depends on ch, for
// example 142 at ch 64.
struct DataVisitor {
  int32_t ch;

  int32_t operator()(const LoadWeight&) const { return 1; }
  int32_t operator()(const LoadTile&) const { return 1; }
  int32_t operator()(const FillTile&) const { return 1; }
  int32_t operator()(const StoreTile&) const { return 0; }
  int32_t operator()(const SpillTile&) const { return 0; }
  int32_t operator()(const Convolution&) const { return 2 * ch + 14; }
  int32_t operator()(const ActRegular&) const { return 5; }
  int32_t operator()(const ActResidual&) const { return 5; }
  int32_t operator()(const ActResidualNoAcc&) const { return 5; }
  int32_t operator()(const DWConvolution&) const { return 19; }
  int32_t operator()(const Upsampling&) const { return 1; }
  int32_t operator()(const RunMaxPool&) const { return 5; }
  int32_t operator()(const MergeSubTiles&) const { return 0; }
  int32_t operator()(const RunMaxPoolBf16&) const { return 5; }
  int32_t operator()(const MatMulLoadTile&) const { return 1; }
  int32_t operator()(const MatMulLoadWeight&) const { return 1; }
  int32_t operator()(const MatMul&) const { return 19; }
  int32_t operator()(const MatMulStoreTile&) const { return 0; }
  int32_t operator()(const MatMulStoreWeight&) const { return 0; }
  int32_t operator()(const Bf16MatReduceMax&) const { return 5; }
  int32_t operator()(const ConvertType&) const { return 5; }
  int32_t operator()(const RunReshaper&) const { return 1; }
  template <typename B>
  int32_t operator()(const DummyLoad<B>&) const {
    return 0;
  }
  template <typename B>
  int32_t operator()(const DummyStore<B>&) const {
    return 0;
  }
};

}  // namespace

// Keeps a pointer to the architecture, which must outlive the ledger. beats_per_pixel is computed
// once here, while the formulas read the other parameters at each call, so a later change to the
// architecture would leave the two out of step.
LatencyLedger::LatencyLedger(const Arch& arch) : arch_(&arch) {
  if (arch.axi_data_width == 0) {
    throw std::invalid_argument("LatencyLedger: the architecture's axi_data_width is 0");
  }
  // Multiplies before dividing, as a_width is usually smaller than the bus: 64 channels of width 8
  // on a width of 256 give 2 beats.
  beats_per_pixel = arch.channels * arch.a_width / arch.axi_data_width;
}

void LatencyLedger::Populate(const Code& code) {
  // Drops the previous code's traits first, since emplace would keep an old entry with the same
  // id. If at() throws for an id without an instruction, the traits entered so far remain.
  traits.clear();
  for (InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    traits.emplace(id, Traits{ModuleLatency(instr), DataLatency(instr)});
  }
}

int32_t LatencyLedger::ModuleLatency(const InstructionVariant& instr) const {
  return std::visit(ModuleVisitor{*this, arch_->channels, beats_per_pixel}, instr);
}

int32_t LatencyLedger::DataLatency(const InstructionVariant& instr) const {
  return std::visit(DataVisitor{arch_->channels}, instr);
}

int32_t LatencyLedger::ModuleLatency(const MatMul& mm) const {
  // Every (output lane word, input lane word, batch) step streams the input rows through the
  // array, no faster than one step per ch + 2 cycles; the last step drains.
  const int64_t ch = arch_->channels;
  const int64_t out_words = CeilDiv(static_cast<int32_t>(mm.ow), static_cast<int32_t>(ch));
  const int64_t in_words = int64_t{mm.iw} / ch;
  const int64_t batches = std::max(mm.batch, mm.w_batch);
  // One step is taken off because the last is accounted for by the drain term below; the clamp
  // keeps a word count of 0, as for iw below ch, from giving -1 steps.
  const int64_t steps = std::max<int64_t>(out_words * in_words * batches - 1, 0);
  // With ch 64, ow and iw 128, one batch and ih 100 there are 2 * 2 - 1 = 3 steps of max(66, 100)
  // cycles, so 300 + 64 + 6 + 100 = 470. With ih below 66 the step length stays at 66.
  return To32(std::max<int64_t>(ch + 2, mm.ih) * steps + ch + 6 + mm.ih);
}

int32_t LatencyLedger::ModuleLatency(const Convolution& conv) const {
  const int64_t ch = arch_->channels;
  const int32_t pixels = To32(int64_t{conv.toh} * conv.tow);
  if (!conv.is_small) {
    const int64_t taps = int64_t{conv.kh} * conv.kw;
    // Each kernel tap but the last costs a pass over the output pixels, or ch + 10 cycles if that
    // is longer. At ch 64 with a 3 x 3 kernel, a 10 x 10 output takes 64 + 8 * 100 + 14 + 100 =
    // 978 cycles, and a 4 x 4 output 64 + 8 * 74 + 14 + 16 = 686.
    const int64_t per_tap = std::max(To32(ch + 10), pixels);
    return To32(ch + (taps - 1) * per_tap + 14 + pixels);
  }
  // The plan is built with half the data memory channels when bf16_on is set, which can change the
  // number of sub-kernels it arrives at.
  const int32_t datamem_ch = conv.bf16_on ? arch_->channels / 2 : arch_->channels;
  const SmallChannelsParametersBase plan(conv.kh, conv.kw, 0, arch_->channels, arch_->channels,
                                         datamem_ch, arch_->channels, arch_->data_row_merge);
  // Each sub-kernel is charged like a full 1 x 1 run of the formula above: 100 pixels at ch 64
  // cost 178 cycles, so 4 sub-kernels cost 712.
  return To32((pixels + ch + 14) * plan.num_sub_kernels);
}

}  // namespace nyra::compile::schedule
