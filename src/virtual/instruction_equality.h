// Equality and hashing of the instruction kinds the cached emitter merges. Each kind lists the
// fields that make two instructions interchangeable once, in CacheKey; equality compares that
// list and the hash folds it, so the two always agree and which instructions merge never
// depends on hash collisions. No key holds an instruction's own identity: its destination
// buffer, ids, batch index or debug location.
#pragma once

#include <cstddef>
#include <tuple>

#include "virtual/hash_combine.h"
#include "virtual/instructions.h"

namespace nyra::compile::instructions {

inline auto CacheKey(const LoadWeight& i) {
  return std::tie(i.buff_addr, i.count, i.aux, i.duplicates);
}
inline auto CacheKey(const LoadTile& i) {
  return std::tie(i.addr, i.h, i.w, i.d, i.stride, i.duplicate, i.ch_half, i.ch_half_zero,
                  i.duplicates);
}
inline auto CacheKey(const Convolution& i) {
  return std::tie(i.acc, i.dbuf, i.wbuf, i.toh, i.tow, i.tih, i.tiw, i.tpad, i.lpad, i.kh, i.kw,
                  i.ys, i.xs, i.accumulate, i.dil_h, i.dil_w, i.inStride, i.isub_off, i.is_small,
                  i.is_transposed, i.bf16_on, i.pack_mode, i.pack_aligned, i.pack_block_info);
}
// bf16_on separates an int8 from a bf16 depthwise convolution of the same geometry.
inline auto CacheKey(const DWConvolution& i) {
  return std::tie(i.acc, i.dbuf, i.wbuf, i.toh, i.tow, i.tih, i.tiw, i.tpad, i.lpad, i.kh, i.kw,
                  i.ys, i.xs, i.accumulate, i.dil_h, i.dil_w, i.inStride, i.isub_off, i.bf16_on,
                  i.is_fast);
}

namespace act_records {

// Implementation records. `signed_output`, `pattern_sel`, `i1_off` and the aux fields that are
// neither serialised nor lowered take no part.
inline auto CacheKey(const ActRegular::ActRegularImpl& r) {
  return std::tie(r.activationType, r.input0_zp, r.output0_zp, r.input1_zp, r.output1_zp,
                  r.bias_off, r.act_off, r.req0_off, r.req1_off, r.leaky_offset);
}
inline auto CacheKey(const ActRegular::ActRegularOrvik1Impl& r) {
  return std::tie(r.activationType, r.input_zp, r.output_zp, r.bias_off, r.act_off, r.req_off,
                  r.leaky_offset);
}
inline auto CacheKey(const ActRegular::ActRegularBf16Impl& r) {
  return std::tie(r.act_type, r.lut_scale, r.lut_zp, r.bias_off, r.lut_off, r.ch_half, r.ch_dconv,
                  r.int32_to_fp32_en);
}
inline auto CacheKey(const ActRegular::ActRegularMatMulImpl& r) {
  return std::tie(r.act_type, r.lut_scale, r.lut_zp, r.lut_off, r.exp_en, r.inverse_en, r.sqrt_en,
                  r.b, r.flip_sign, r.input_stride, r.int32_to_fp32_en);
}
inline auto CacheKey(const ActResidual::ActResidualImpl& r) {
  return std::tie(r.i1h, r.i1w, r.activationType, r.i0zp, r.o0zp, r.i1zp, r.o1zp, r.i2zp, r.o2zp,
                  r.res_in_sub_off, r.b0_off, r.act0_off, r.req0_off, r.req1_off, r.req2_off,
                  r.leaky_offset);
}
inline auto CacheKey(const ActResidual::ActResidualOrvik1Impl& r) {
  return std::tie(r.i1h, r.i1w, r.activationType, r.i0zp, r.o0zp, r.i1zp, r.o1zp, r.res_in_sub_off,
                  r.b0_off, r.act0_off, r.req0_off, r.req1_off, r.leaky_offset);
}
inline auto CacheKey(const ActResidual::ActResidualBf16Impl& r) {
  return std::tie(r.i1w, r.i0s, r.i1s, r.aux1, r.res_in_sub_off, r.aux2, r.int32_to_fp32_en,
                  r.act_type, r.lut_scale, r.lut_zp, r.bias_off, r.lut_off, r.ch_half, r.ch_dconv);
}
inline auto CacheKey(const ActResidual::ActResidualMatMulImpl& r) {
  return std::tie(r.act_type, r.i0s, r.lut_scale, r.lut_zp, r.lut_off, r.exp_en, r.inverse_en,
                  r.sqrt_en, r.add_before_act, r.mul_enable, r.flip_sign0, r.flip_sign1,
                  r.res_offset, r.res_input_sub_tile_offset, r.int32_to_fp32_en, r.b, r.bcast_type);
}

}  // namespace act_records

// Records of different alternatives are never equal. An activation writes data or weight
// memory as its reader needs: the kind of its destination (not the buffer) is part of the key.
inline auto CacheKey(const ActRegular& i) {
  return std::tuple_cat(std::tie(i.param_buf, i.input_buf, i.height, i.width, i.out_stride,
                                 i.osub_off, i.impl, i.duplicates),
                        std::make_tuple(i.dest.index()));
}
inline auto CacheKey(const ActResidual& i) {
  return std::tuple_cat(std::tie(i.param_buf, i.i0_buf, i.i1_buf, i.i0h, i.i0w, i.out_stride,
                                 i.osub_off, i.impl, i.duplicates),
                        std::make_tuple(i.dest.index()));
}
// The trailing input buffers are the ones it reads.
inline auto CacheKey(const ActResidualNoAcc& i) {
  return std::tuple_cat(std::tie(i.param_buf, i.i0_buf, i.i1_buf, i.i0h, i.i0w, i.out_stride,
                                 i.osub_off, i.impl, i.duplicates),
                        std::make_tuple(i.dest.index()));
}
inline auto CacheKey(const Upsampling& i) {
  return std::tie(i.param_buf, i.in_buf, i.oH, i.oW, i.in_stride, i.dim_start_h, i.dim_start_w,
                  i.dim_off_h, i.dim_off_w, i.duplicates);
}
inline auto CacheKey(const RunMaxPool& i) {
  return std::tie(i.dbuf, i.toh, i.tow, i.tih, i.tiw, i.tpad, i.lpad, i.ph, i.pw, i.ys, i.xs, i.acc,
                  i.signed_input, i.duplicates);
}
inline auto CacheKey(const RunMaxPoolBf16& i) {
  return std::tie(i.dbuf, i.toh, i.tow, i.tih, i.tiw, i.tpad, i.lpad, i.ph, i.pw, i.ys, i.xs, i.acc,
                  i.signed_input, i.duplicates);
}
// Inputs compare by kind and id, position by position.
inline auto CacheKey(const MergeSubTiles& i) { return std::tie(i.oH, i.oW, i.inputs); }
inline auto CacheKey(const StoreTile& i) {
  return std::tie(i.h, i.w, i.databuf, i.stride, i.input_stride, i.tile_depth, i.ch_half,
                  i.bf16_to_fp32);
}
inline auto CacheKey(const MatMulStoreTile& i) {
  return std::tie(i.h, i.w, i.databuf, i.ostride, i.istride, i.y_offset, i.subtile_offset,
                  i.bf16_to_fp32);
}
inline auto CacheKey(const MatMulStoreWeight& i) {
  return std::tie(i.h, i.w, i.databuf, i.ostride, i.istride, i.y_offset, i.bf16_to_fp32);
}
inline auto CacheKey(const MatMulLoadTile& i) {
  return std::tie(i.addr, i.th, i.tw, i.in_stride, i.out_stride, i.y_offset, i.subtile_offset,
                  i.fp32_to_bf16, i.is_fill, i.src_mem_type, i.duplicates);
}
// mm_aux numbers the copies of a weight block that weight duplication loads separately.
inline auto CacheKey(const MatMulLoadWeight& i) {
  return std::tie(i.addr, i.th, i.tw, i.input_stride, i.output_stride, i.y_offset, i.subtile_offset,
                  i.fp32_to_bf16, i.src_mem_type, i.duplicates, i.mm_aux);
}
inline auto CacheKey(const MatMul& i) {
  return std::tie(i.acc, i.ibuf, i.wbuf, i.oh, i.ow, i.ih, i.iw, i.batch, i.w_batch, i.input_stride,
                  i.weight_stride, i.accumulate, i.bf16on, i.tile_off_in, i.tile_off_w, i.pack_mode,
                  i.pack_aligned, i.pack_block_info);
}
inline auto CacheKey(const Bf16MatReduceMax& i) {
  return std::tie(i.ibuf, i.istride, i.ostride, i.ih, i.iw, i.offset);
}
// pbuf holds the conversion parameters, so conversions with different parameters stay apart.
inline auto CacheKey(const ConvertType& i) {
  return std::tie(i.ibuf, i.pbuf, i.i_stride, i.o_stride, i.in_h, i.in_w, i.is_signed, i.ch_half,
                  i.bcast_dmem, i.bf16_to_i8);
}
// The second reshaper argument takes no part.
inline auto CacheKey(const RunReshaper& i) {
  const auto& a = i.reshaper_args;
  return std::tie(i.input_buf, i.code_buf, a[0], a[2], a[3], a[4], a[5], a[6], a[7]);
}

namespace act_records {
bool operator==(const ActRegular::ActRegularImpl& a, const ActRegular::ActRegularImpl& b);
bool operator==(const ActRegular::ActRegularOrvik1Impl& a,
                const ActRegular::ActRegularOrvik1Impl& b);
bool operator==(const ActRegular::ActRegularBf16Impl& a, const ActRegular::ActRegularBf16Impl& b);
bool operator==(const ActRegular::ActRegularMatMulImpl& a,
                const ActRegular::ActRegularMatMulImpl& b);
bool operator==(const ActResidual::ActResidualImpl& a, const ActResidual::ActResidualImpl& b);
bool operator==(const ActResidual::ActResidualOrvik1Impl& a,
                const ActResidual::ActResidualOrvik1Impl& b);
bool operator==(const ActResidual::ActResidualBf16Impl& a,
                const ActResidual::ActResidualBf16Impl& b);
bool operator==(const ActResidual::ActResidualMatMulImpl& a,
                const ActResidual::ActResidualMatMulImpl& b);

}  // namespace act_records

bool operator==(const LoadWeight& a, const LoadWeight& b);
bool operator==(const LoadTile& a, const LoadTile& b);
bool operator==(const Convolution& a, const Convolution& b);
bool operator==(const DWConvolution& a, const DWConvolution& b);
bool operator==(const ActRegular& a, const ActRegular& b);
bool operator==(const ActResidual& a, const ActResidual& b);
bool operator==(const ActResidualNoAcc& a, const ActResidualNoAcc& b);
bool operator==(const Upsampling& a, const Upsampling& b);
bool operator==(const RunMaxPool& a, const RunMaxPool& b);
bool operator==(const RunMaxPoolBf16& a, const RunMaxPoolBf16& b);
bool operator==(const MergeSubTiles& a, const MergeSubTiles& b);
bool operator==(const StoreTile& a, const StoreTile& b);
bool operator==(const MatMulStoreTile& a, const MatMulStoreTile& b);
bool operator==(const MatMulStoreWeight& a, const MatMulStoreWeight& b);
bool operator==(const MatMulLoadTile& a, const MatMulLoadTile& b);
bool operator==(const MatMulLoadWeight& a, const MatMulLoadWeight& b);
bool operator==(const MatMul& a, const MatMul& b);
bool operator==(const Bf16MatReduceMax& a, const Bf16MatReduceMax& b);
bool operator==(const ConvertType& a, const ConvertType& b);
bool operator==(const RunReshaper& a, const RunReshaper& b);

// The hash of a kind: its cache key folded from seed 0.
template <typename T>
struct CacheKeyHash {
  size_t operator()(const T& i) const { return static_cast<size_t>(hash_combine(CacheKey(i))); }
};

using LoadWeightHash = CacheKeyHash<LoadWeight>;
using LoadTileHash = CacheKeyHash<LoadTile>;
using ConvolutionHash = CacheKeyHash<Convolution>;
using DWConvolutionHash = CacheKeyHash<DWConvolution>;
using ActRegularHash = CacheKeyHash<ActRegular>;
struct ActResidualHash {
  size_t operator()(const ActResidual& i) const { return CacheKeyHash<ActResidual>{}(i); }
  size_t operator()(const ActResidualNoAcc& i) const { return CacheKeyHash<ActResidualNoAcc>{}(i); }
};
using UpsamplingHash = CacheKeyHash<Upsampling>;
using RunMaxPoolHash = CacheKeyHash<RunMaxPool>;
using RunMaxPoolBf16Hash = CacheKeyHash<RunMaxPoolBf16>;
using MergeSubTilesHash = CacheKeyHash<MergeSubTiles>;
using StoreTileHash = CacheKeyHash<StoreTile>;
using MatMulStoreTileHash = CacheKeyHash<MatMulStoreTile>;
using MatMulStoreWeightHash = CacheKeyHash<MatMulStoreWeight>;
using MatMulLoadTileHash = CacheKeyHash<MatMulLoadTile>;
using MatMulLoadWeightHash = CacheKeyHash<MatMulLoadWeight>;
using MatMulHash = CacheKeyHash<MatMul>;
using Bf16MatReduceMaxHash = CacheKeyHash<Bf16MatReduceMax>;
using ConvertTypeHash = CacheKeyHash<ConvertType>;
using RunReshaperHash = CacheKeyHash<RunReshaper>;

}  // namespace nyra::compile::instructions
