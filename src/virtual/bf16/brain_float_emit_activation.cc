// Fused bf16 activations of the convolution-layout visitor: per accumulator sub-tile and channel
// half of a convolution's result one LoadWeight of the channel group's parameter block (bias as
// float32 byte planes, then the look-up table) and one ActRegular or ActResidual, recorded per
// channel half.
#include <glog/logging.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/ccfg.h"
#include "ir/location.h"
#include "virtual/bf16/brain_float_emit_high_code.h"
#include "virtual/bf16/brain_float_emit_internal.h"
#include "virtual/compile/activation_internal.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using bf16_emit::HasLetter;
using bf16_emit::TileHeight;
using bf16_emit::TileWidth;
using instructions::ActRegular;
using instructions::ActResidual;

// The output of a depthwise Conv2d is recorded one piece per channel half, so its activation
// reads parameter group i / 2 for piece i and makes one half of each piece.
bool FromDepthwiseConv(const Relations& relations, const std::string& input) {
  const auto* conv = relations.ops.at(input).get<ir::Conv2d>();
  return conv != nullptr && conv->groups >= 2 && conv->output_channels == conv->groups &&
         conv->weight.shape.at(1) == 1;
}

// What the two activation kinds share of a parameter record.
struct ActParams {
  uint64_t offset = 0;
  instructions::ActApproxBf16Type act_type = instructions::ActApproxBf16Type::None;
  uint16_t lut_scale = 0;
  uint16_t lut_zp = 0;
  int32_t bias_off = 0;
  int32_t lut_off = 0;
  int32_t block_size = 0;
  int32_t word_count = 0;
};

template <typename P>
ActParams SharedParams(const P& p) {
  return ActParams{p.offset,
                   static_cast<instructions::ActApproxBf16Type>(p.act_type),
                   p.lut_scale,
                   p.lut_zp,
                   static_cast<int32_t>(p.bias_off),
                   static_cast<int32_t>(p.lut_off),
                   static_cast<int32_t>(p.group_size),
                   static_cast<int32_t>(p.word_size)};
}

// The walk both handlers share over the convolution's pieces `ins`: `make(half, ch_half,
// tile map, accumulator, weights)` builds one sub-tile's activation, kept through `set` (the
// activation kind's) and with `use_small_acc_mem` merged as CachedCodeEmitter::
// EmitMergedSubTiles does; the result of each half is recorded under `node`.
template <typename Set, typename Make>
void EmitHalves(CompileVisitorBf16& v, Set& set, const std::string& node, const ir::Tensor& input,
                const ir::Tensor& output, const std::vector<StructuredOutput>& ins,
                const ActParams& p, bool dw, Make make) {
  using Act =
      std::invoke_result_t<Make&, int32_t, bool, const TileMap&, buffer::ABuf, buffer::WBuf>;
  const bool small_acc_mem = v.ccfg.use_small_acc_mem;
  // A half's result is one buffer: several sub-tiles need the merge, and every piece needs its
  // sub-tiles and their tile maps.
  act_internal::CheckAccumulatorRecords(ins, small_acc_mem, node);
  for (size_t i = 0; i < ins.size(); ++i) {
    const StructuredOutput& piece = ins[i];
    const int64_t in_c = input.shape.at(1);
    const int64_t out_c = output.shape.at(1);
    const int64_t ii = static_cast<int64_t>(i);
    const int64_t g = dw ? ii / 2 : ii;
    const int32_t addr = static_cast<int32_t>(static_cast<int64_t>(p.offset) + g * p.block_size);
    const bool last = i + 1 == ins.size();
    const int64_t m = dw || (last && out_c != in_c) ? 1 : 2;
    for (int64_t h = 2 * ii; h < 2 * ii + m; ++h) {
      const int32_t half = static_cast<int32_t>(dw ? ii : h);
      const bool ch_half = half % 2 == 1;
      const std::vector<TileMap>& tms = piece.tile_maps.front();
      // The half's one weight load is kept at the first sub-tile, ahead of every activation.
      std::vector<Act> candidates;
      for (size_t k = 0; k < piece.outs.size(); ++k) {
        const TileMap& tm = tms.at(k);
        const buffer::WBuf weights = v.emitter.EmitLoadWeight(addr, p.word_count, v.batch);
        const buffer::ABuf acc = std::get<buffer::ABuf>(piece.outs[k].buf);
        candidates.push_back(make(half, ch_half, tm, acc, weights));
      }
      const buffer::DBuf result =
          small_acc_mem ? v.emitter.EmitMergedSubTiles(set, candidates, piece.oh, piece.ow, v.batch)
                        : std::get<buffer::DBuf>(v.emitter.EmitCached(set, candidates.front()));
      StructuredOutput recorded;
      recorded.outs.push_back(Output{result, v.deps});
      v.outputs[node].push_back(std::move(recorded));
    }
  }
}

}  // namespace

void CompileVisitorBf16::operator()(const ir::ActRegularBf16& n) {
  const ActParams p =
      SharedParams(parameter::GetParam<parameter::ActRegularBf16Parameter>(params, n.output.id));
  const std::vector<StructuredOutput>& ins = outputs.at(n.input.id);
  const DestMem alloc = memory_allocations_.at(n.output.id);
  if (!HasLetter(n.output, 'C')) LOG(FATAL) << "Unsupported";
  CHECK(alloc == DestMem::D_MEM) << "WMEM output for ActReg Conv not supported";
  const bool dw = FromDepthwiseConv(relations, n.input.id);
  EmitHalves(
      *this, emitter.act_regular, n.output.id, n.input, n.output, ins, p, dw,
      [&](int32_t half, bool ch_half, const TileMap& tm, buffer::ABuf acc, buffer::WBuf weights) {
        ActRegular::ActRegularBf16Impl impl;
        impl.act_type = p.act_type;
        impl.lut_scale = p.lut_scale;
        impl.lut_zp = p.lut_zp;
        impl.bias_off = p.bias_off;
        impl.lut_off = p.lut_off;
        impl.ch_half = ch_half;
        impl.ch_dconv = dw;
        impl.int32_to_fp32_en = false;
        return act_internal::NewActRegular(*this, n.output, half, tm, acc, weights, impl);
      });
}

void CompileVisitorBf16::operator()(const ir::ActResidualBf16& n) {
  const ActParams p =
      SharedParams(parameter::GetParam<parameter::ActResidualBf16Parameter>(params, n.output.id));
  const std::vector<StructuredOutput>& ins = outputs.at(n.input0.id);
  const std::vector<StructuredOutput>& res = outputs.at(n.input1.id);
  const DestMem alloc = memory_allocations_.at(n.output.id);
  if (!HasLetter(n.output, 'C')) LOG(FATAL) << "Unsupported";
  CHECK(alloc == DestMem::D_MEM) << "WMEM output for ActRes Conv not supported";
  const bool dw = FromDepthwiseConv(relations, n.input0.id);
  EmitHalves(
      *this, emitter.act_residual, n.output.id, n.input0, n.output, ins, p, dw,
      [&](int32_t half, bool ch_half, const TileMap& tm, buffer::ABuf acc, buffer::WBuf weights) {
        const Output& residual = res.at(static_cast<size_t>(half)).outs.at(0);
        const buffer::DBuf i1 = std::get<buffer::DBuf>(residual.buf);
        const int32_t res_offset = deps.input_offsets.at(n.input1.id);
        const int32_t i1w = TileWidth(residual.dep.otile);
        const int32_t sub_h = TileHeight(tm.otile);
        ActResidual::ActResidualBf16Impl impl;
        impl.i1w = i1w;
        impl.i0s = sub_h;
        impl.i1s = sub_h;
        impl.aux1 = res_offset;  // res_offset
        impl.res_in_sub_off = tm.otile.start_x + tm.otile.start_y * i1w;
        impl.aux2 = n.add_before_act;  // add_before_act
        impl.int32_to_fp32_en = false;
        impl.act_type = p.act_type;
        impl.lut_scale = p.lut_scale;
        impl.lut_zp = p.lut_zp;
        impl.bias_off = p.bias_off;
        impl.lut_off = p.lut_off;
        impl.ch_half = ch_half;
        impl.ch_dconv = dw;
        return act_internal::NewActResidual(*this, n.output, half, tm, acc, i1, weights, impl);
      });
}

}  // namespace nyra::compile
