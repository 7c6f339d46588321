// PassLower: the walk over the virtual program, the append step shared by every lowering, and
// the lowerings of every kind but the activations (lower_activation.cc).
#include "virtual/code/pass_lower.h"

#include <concepts>

#include <glog/logging.h>

#include "ir/tensor.h"
#include "virtual/code/pass_lower_internal.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile {
namespace lower_internal {

void Lowering::Append(const instructions::LoweredInstructionVariant& instr) {
  const Unit unit = units_.at(origin_);
  lowered_units_.emplace(instructions::GetId(instr), unit);
  code_.insertAt(instr, code_.program_order.end());
}

}  // namespace lower_internal

namespace {

using namespace instructions;
using lower_internal::Lowering;

// The kinds the IP executes as they are: their IP-level alternative of the same name gets a
// copy with every field, ids included.
template <typename T>
concept PassesThrough = std::same_as<T, LoadWeight> || std::same_as<T, LoadTile> ||
    std::same_as<T, StoreTile> || std::same_as<T, Convolution> || std::same_as<T, DWConvolution> ||
    std::same_as<T, RunMaxPool> || std::same_as<T, MergeSubTiles> ||
    std::same_as<T, RunMaxPoolBf16> || std::same_as<T, MatMulLoadTile> ||
    std::same_as<T, MatMulLoadWeight> || std::same_as<T, MatMul> ||
    std::same_as<T, MatMulStoreTile> || std::same_as<T, MatMulStoreWeight> ||
    std::same_as<T, Bf16MatReduceMax> || std::same_as<T, RunReshaper>;

class KindLowering {
 public:
  KindLowering(Lowering& l, const std::map<buffer::SBuf, int>& spill_offsets, const Arch& arch)
      : l_(l), spill_offsets_(spill_offsets), arch_(arch) {}

  template <PassesThrough T>
  void operator()(const T& i) {
    l_.Append(i);
  }

  // A reload of a spilled tile is a plain tile load from the spill area; the fill's own id and
  // location are not carried.
  void operator()(const FillTile& f) {
    LoadTile t = l_.New<LoadTile>();
    t.dest = f.dest;
    t.addr = spill_offsets_.at(f.spill);
    t.h = f.h;
    t.w = f.w;
    t.d = arch_.channels;
    t.stride = f.stride;
    t.local_stride = f.local_stride;
    t.subtile_offset = f.offset;
    t.is_fill = true;
    l_.Append(t);
  }

  // A spill writes the tile densely: its rows are `w` apart on both sides.
  void operator()(const SpillTile& s) {
    StoreTile t = l_.New<StoreTile>();
    t.databuf = s.databuf;
    t.bufferAddr = spill_offsets_.at(s.dest_buf);
    t.h = s.h;
    t.w = s.w;
    t.stride = s.w;
    t.input_stride = s.w;
    t.tile_depth = arch_.channels;
    t.is_spill = true;
    t.loc = s.loc;
    l_.Append(t);
  }

  void operator()(const ActRegular& a) { lower_internal::LowerActivation(l_, a); }
  void operator()(const ActResidual& a) { lower_internal::LowerActivation(l_, a); }
  void operator()(const ActResidualNoAcc& a) { lower_internal::LowerActivation(l_, a); }

  // Width table first, then height; up_aux1 is the width table's row in the parameter block,
  // the height table starts the block.
  void operator()(const Upsampling& u) {
    ScaleSetup width = l_.New<ScaleSetup>();
    width.buf = u.param_buf;
    width.dim_sel = 0;
    width.dim_start = u.dim_start_w;
    width.dim_size = u.oW;
    width.dim_off = u.dim_off_w;
    width.offset = u.up_aux1;
    l_.Append(width);

    ScaleSetup height = l_.New<ScaleSetup>();
    height.buf = u.param_buf;
    height.dim_sel = 1;
    height.dim_start = u.dim_start_h;
    height.dim_size = u.oH;
    height.dim_off = u.dim_off_h;
    height.offset = 0;
    l_.Append(height);

    RunScale run = l_.New<RunScale>();
    run.dest = u.dest;
    run.input = u.in_buf;
    run.oH = u.oH;
    run.oW = u.oW;
    run.in_stride = u.in_stride;
    run.signed_input = u.signed_input;
    run.duplicates = u.duplicates;
    run.is_bf16 = u.loc.tensor.type == ir::DataType::BrainFloat16;
    run.loc = u.loc;
    l_.Append(run);
  }

  void operator()(const ConvertType& c) {
    ConversionSetup setup = l_.New<ConversionSetup>();
    setup.param = c.pbuf;
    setup.ch_half = c.ch_half;
    setup.loc = c.loc;
    l_.Append(setup);

    RunConversion run = l_.New<RunConversion>();
    run.dest_buf = c.dest;
    run.input_buf = c.ibuf;
    run.param_buf = c.pbuf;
    run.istride = c.i_stride;
    run.ostride = c.o_stride;
    run.iheight = c.in_h;
    run.iwidth = c.in_w;
    run.is_signed = c.is_signed;
    run.ch_half = c.ch_half;
    run.bcast_dmem = c.bcast_dmem;
    run.bf16_to_int8 = c.bf16_to_i8;
    run.loc = c.loc;
    l_.Append(run);
  }

  // The merge replaces every placeholder before scheduling; one reaching here is a bug.
  template <typename B>
  void operator()(const DummyLoad<B>&) {
    CHECK(false) << "all dummies should have been removed by merge by now";
  }
  template <typename B>
  void operator()(const DummyStore<B>&) {
    CHECK(false) << "all dummies should have been removed by merge by now";
  }

 private:
  Lowering& l_;
  const std::map<buffer::SBuf, int>& spill_offsets_;
  const Arch& arch_;
};

}  // namespace

std::pair<LoweredUnits, CodeEmitter<LoweredInstructionVariant>> PassLower(
    CodeEmitter<InstructionVariant>& code, const std::map<buffer::SBuf, int>& spill_offsets,
    const LoweredUnits& units, const Arch& arch) {
  Lowering l(code.id_gen, units);
  KindLowering lower(l, spill_offsets, arch);
  for (InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    l.SetOrigin(id, GetBatchIndex(instr));
    std::visit(lower, instr);
  }
  // The copy keeps the program order and ids and shares the id generator.
  return {l.lowered_units(), l.code()};
}

}  // namespace nyra::compile
