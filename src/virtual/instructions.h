// The virtual instruction set: the program the compile visitors emit for one subgraph. The
// structs carry no behaviour; queries, printers, equality and serialisation are free functions
// over them. The translator plug-ins read these structs by layout, so field order and widths are
// part of the plug-in boundary (pinned in instruction_layout.cc). Each NOP_STRUCTURE lists the
// members an instruction-stream file keeps, in the file's order.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include <nop/structure.h>

#include "ir/location.h"
#include "ir/nodes.h"
#include "virtual/buffers.h"
#include "virtual/instr_id.h"

namespace nyra::compile::instructions {

using buffer::ABuf;
using buffer::BufferVariant;
using buffer::DBuf;
using buffer::SBuf;
using buffer::WBuf;
using ir::ActApproxBf16Type;

enum class InterconnectType : int32_t {
  None = 0,
  SharedData = 1,
  SharedWeight = 2,
  WideInput = 3,
  WideKernel = 4,
};

// How the weights of a convolution or matrix multiply are compressed; None is uncompressed.
enum class WeightPackMode : int32_t {
  None = 0,
  Index = 1,
  Mask = 2,
  PlaneMask = 3,
};

// The external buffer a matrix-multiply load reads from.
enum class ExtMemType : int32_t {
  ExtDataBuf = 0,
  ExtParamBuf = 1,
};

struct LoadWeight {
  WBuf dest;
  int32_t buff_addr = 0;
  int32_t count = 0;
  int32_t aux = 0;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  std::vector<WBuf> duplicates;
  int32_t wkm_idx = 0;
  int32_t wkm_height = 0;
  int32_t wkm_width = 0;

  NOP_STRUCTURE(LoadWeight, dest, buff_addr, count, id, batch_index);
};

struct LoadTile {
  DBuf dest;
  int32_t addr = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t d = 0;
  int32_t stride = 0;
  debug::Location loc;
  bool is_fill = false;
  bool duplicate = false;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  std::vector<DBuf> duplicates;
  int32_t local_stride = 0;
  int32_t subtile_offset = 0;
  bool fp32_to_bf16 = false;
  bool ch_half = false;
  bool ch_half_zero = false;

  NOP_STRUCTURE(LoadTile, dest, addr, h, w, d, stride, duplicate, is_fill, id, batch_index,
                fp32_to_bf16, ch_half, ch_half_zero);
};

struct FillTile {
  DBuf dest;
  SBuf spill;
  int32_t h = 0;
  int32_t w = 0;
  int32_t stride = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  int32_t local_stride = 0;
  int32_t offset = 0;

  NOP_STRUCTURE(FillTile, dest, spill, h, w, id, batch_index);
};

struct StoreTile {
  DBuf databuf;
  int32_t bufferAddr = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t stride = 0;
  debug::Location loc;
  bool is_spill = false;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  int32_t input_stride = 0;
  int32_t tile_depth = 0;
  bool ch_half = false;
  bool bf16_to_fp32 = false;

  NOP_STRUCTURE(StoreTile, databuf, bufferAddr, h, w, stride, is_spill, id, batch_index,
                input_stride, tile_depth, ch_half, bf16_to_fp32);
};

struct SpillTile {
  SBuf dest_buf;
  DBuf databuf;
  int32_t h = 0;
  int32_t w = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;

  NOP_STRUCTURE(SpillTile, dest_buf, databuf, h, w, id, batch_index);
};

struct Convolution {
  ABuf dest;
  ABuf acc;  // read when accumulating
  DBuf dbuf;
  WBuf wbuf;
  int32_t toh = 0;
  int32_t tow = 0;
  int32_t tih = 0;
  int32_t tiw = 0;
  int32_t tpad = 0;
  int32_t lpad = 0;
  int32_t kh = 0;
  int32_t kw = 0;
  int32_t ys = 0;
  int32_t xs = 0;
  bool accumulate = false;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  int32_t zero_point = 0;
  bool signed_input = false;
  int32_t dil_h = 0;
  int32_t dil_w = 0;
  int32_t inStride = 0;
  int32_t isub_off = 0;
  bool is_small = false;
  bool is_transposed = false;
  bool bf16_on = false;
  WeightPackMode pack_mode = WeightPackMode::None;
  bool pack_aligned = false;
  uint8_t pack_block_info = 0;
  bool reduct_prev = false;  // continues a partial result of an earlier convolution
  bool reduct_next = false;  // a later convolution continues this partial result
  int32_t lock_group = -1;
  int32_t d_ord = -1;
  int32_t d_cnt = -1;
  int32_t w_ord = -1;
  int32_t w_cnt = -1;
  InterconnectType interconnect = InterconnectType::None;
  int32_t interconnect_arg = 0;
  int32_t wide_kernel_arg = 0;
  bool wait_for_idle = false;
  // Set by the bf16 emission when the convolution reads a concatenation that lists one tensor
  // twice: its chunks accumulate on its unit in program order, each rounded, whatever tiles the
  // cut gives them, as the chip-exact interpreter takes them. The scheduler never spreads it.
  bool plain_order = false;

  NOP_STRUCTURE(Convolution, dest, acc, dbuf, wbuf, toh, tow, tih, tiw, tpad, lpad, kh, kw, ys, xs,
                accumulate, zero_point, id, batch_index, dil_h, dil_w, inStride, isub_off, is_small,
                bf16_on, pack_mode, pack_aligned, pack_block_info);
};

// Shares the leading fields (dest through isub_off) with Convolution, at the same offsets.
struct DWConvolution {
  ABuf dest;
  ABuf acc;
  DBuf dbuf;
  WBuf wbuf;
  int32_t toh = 0;
  int32_t tow = 0;
  int32_t tih = 0;
  int32_t tiw = 0;
  int32_t tpad = 0;
  int32_t lpad = 0;
  int32_t kh = 0;
  int32_t kw = 0;
  int32_t ys = 0;
  int32_t xs = 0;
  bool accumulate = false;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  int32_t zero_point = 0;
  bool signed_input = false;
  int32_t dil_h = 0;
  int32_t dil_w = 0;
  int32_t inStride = 0;
  int32_t isub_off = 0;
  bool bf16_on = false;
  bool is_fast = true;
  bool reduct_prev = false;
  bool reduct_next = false;
  InterconnectType interconnect = InterconnectType::None;

  NOP_STRUCTURE(DWConvolution, dest, acc, dbuf, wbuf, toh, tow, tih, tiw, tpad, lpad, kh, kw, ys,
                xs, accumulate, zero_point, id, batch_index, dil_h, dil_w, inStride, is_fast);
};

namespace act_records {

// int8, second-generation and generic IP. Offsets are positions in the parameter block; a
// negative offset means the stage is not used.
struct ActRegularImpl {
  int32_t activationType = 0;
  int32_t input0_zp = 0;
  int32_t output0_zp = 0;
  int32_t input1_zp = 0;
  int32_t output1_zp = 0;
  bool signed_output = false;
  int32_t bias_off = 0;
  int32_t act_off = 0;
  int32_t req0_off = 0;
  int32_t req1_off = 0;
  int32_t leaky_offset = 0;

  NOP_STRUCTURE(ActRegularImpl, activationType, input0_zp, output0_zp, input1_zp, output1_zp,
                bias_off, act_off, req0_off, req1_off, leaky_offset);
};
// First-generation chip.
struct ActRegularOrvik1Impl {
  int32_t activationType = 0;
  int32_t input_zp = 0;
  int32_t output_zp = 0;
  bool signed_output = false;
  int32_t bias_off = 0;
  int32_t act_off = 0;
  int32_t req_off = 0;
  int32_t leaky_offset = 0;

  NOP_STRUCTURE(ActRegularOrvik1Impl, activationType, input_zp, output_zp, bias_off, act_off,
                req_off, leaky_offset);
};
struct ActRegularBf16Impl {
  int32_t aux = 0;
  ActApproxBf16Type act_type = ActApproxBf16Type::None;
  uint16_t lut_scale = 0;
  uint16_t lut_zp = 0;
  int32_t bias_off = 0;
  int32_t lut_off = 0;
  bool ch_half = false;
  bool ch_dconv = false;
  bool int32_to_fp32_en = false;

  NOP_STRUCTURE(ActRegularBf16Impl, act_type, lut_scale, lut_zp, bias_off, lut_off, ch_half);
};
struct ActRegularMatMulImpl {
  bool aux = false;
  ActApproxBf16Type act_type = ActApproxBf16Type::None;
  uint16_t lut_scale = 0;
  uint16_t lut_zp = 0;
  int32_t lut_off = 0;
  bool exp_en = false;
  bool inverse_en = false;
  bool sqrt_en = false;
  bool flip_sign = false;
  bool int32_to_fp32_en = false;
  uint32_t input_stride = 0;
  uint32_t b = 0;  // batch count

  NOP_STRUCTURE(ActRegularMatMulImpl, act_type, aux, lut_scale, lut_zp, lut_off, exp_en, inverse_en,
                sqrt_en, b, flip_sign, input_stride);
};

}  // namespace act_records

struct ActRegular {
  using ActRegularImpl = act_records::ActRegularImpl;
  using ActRegularOrvik1Impl = act_records::ActRegularOrvik1Impl;
  using ActRegularBf16Impl = act_records::ActRegularBf16Impl;
  using ActRegularMatMulImpl = act_records::ActRegularMatMulImpl;
  using Impl =
      std::variant<ActRegularImpl, ActRegularOrvik1Impl, ActRegularBf16Impl, ActRegularMatMulImpl>;

  BufferVariant dest;
  WBuf param_buf;
  ABuf input_buf;
  int32_t height = 0;
  int32_t width = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  int32_t out_stride = 0;
  int32_t osub_off = 0;
  std::vector<BufferVariant> duplicates;
  Impl impl;
};

namespace act_records {

struct ActResidualImpl {
  int32_t i1h = 0;
  int32_t i1w = 0;
  int32_t activationType = 0;
  int32_t i0zp = 0;
  int32_t o0zp = 0;
  int32_t i1zp = 0;
  int32_t o1zp = 0;
  int32_t i2zp = 0;
  int32_t o2zp = 0;
  int32_t i1_off = 0;  // added to the second input's address by the translators
  bool signed_output = false;
  int32_t res_in_sub_off = 0;
  int32_t b0_off = 0;
  int32_t act0_off = 0;
  int32_t req0_off = 0;
  int32_t req1_off = 0;
  int32_t req2_off = 0;
  int32_t leaky_offset = 0;
  bool pattern_sel = false;

  NOP_STRUCTURE(ActResidualImpl, i1h, i1w, activationType, i0zp, o0zp, i1zp, o1zp, i2zp, o2zp,
                i1_off, b0_off, act0_off, req0_off, req1_off, req2_off, leaky_offset);
};
struct ActResidualOrvik1Impl {
  int32_t i1h = 0;
  int32_t i1w = 0;
  int32_t activationType = 0;
  int32_t i0zp = 0;
  int32_t o0zp = 0;
  int32_t i1zp = 0;
  int32_t o1zp = 0;
  int32_t i1_off = 0;
  bool signed_output = false;
  int32_t res_in_sub_off = 0;
  int32_t b0_off = 0;
  int32_t act0_off = 0;
  int32_t req0_off = 0;
  int32_t req1_off = 0;
  int32_t leaky_offset = 0;
  bool pattern_sel = false;

  NOP_STRUCTURE(ActResidualOrvik1Impl, i1h, i1w, activationType, i0zp, o0zp, i1zp, o1zp, i1_off,
                b0_off, act0_off, req0_off, req1_off, leaky_offset);
};
struct ActResidualBf16Impl {
  int32_t aux0 = 0;
  int32_t i1w = 0;
  int32_t i0s = 0;
  int32_t i1s = 0;
  int32_t aux1 = 0;
  int32_t res_in_sub_off = 0;
  bool aux2 = false;
  bool int32_to_fp32_en = false;
  ActApproxBf16Type act_type = ActApproxBf16Type::None;
  uint16_t lut_scale = 0;
  uint16_t lut_zp = 0;
  int32_t bias_off = 0;
  int32_t lut_off = 0;
  bool ch_half = false;
  bool ch_dconv = false;

  NOP_STRUCTURE(ActResidualBf16Impl, i1w, i0s, i1s, aux1, res_in_sub_off, aux2, act_type, lut_scale,
                lut_zp, bias_off, lut_off, ch_half);
};
struct ActResidualMatMulImpl {
  int32_t aux0 = 0;
  ActApproxBf16Type act_type = ActApproxBf16Type::None;
  int32_t i0s = 0;
  uint16_t lut_scale = 0;
  uint16_t lut_zp = 0;
  int32_t lut_off = 0;
  bool exp_en = false;
  bool inverse_en = false;
  bool sqrt_en = false;
  bool add_before_act = false;
  bool mul_enable = false;
  bool flip_sign0 = false;
  bool flip_sign1 = false;
  int32_t res_offset = 0;
  int32_t res_input_sub_tile_offset = 0;
  bool int32_to_fp32_en = false;
  uint32_t b = 0;
  int32_t bcast_type = 0;

  NOP_STRUCTURE(ActResidualMatMulImpl, add_before_act, act_type, i0s, exp_en, inverse_en, sqrt_en,
                lut_scale, mul_enable, lut_zp, lut_off, bcast_type, b, flip_sign0, flip_sign1,
                res_offset, res_input_sub_tile_offset);
};

}  // namespace act_records

struct ActResidual {
  using ActResidualImpl = act_records::ActResidualImpl;
  using ActResidualOrvik1Impl = act_records::ActResidualOrvik1Impl;
  using ActResidualBf16Impl = act_records::ActResidualBf16Impl;
  using ActResidualMatMulImpl = act_records::ActResidualMatMulImpl;
  using Impl = std::variant<ActResidualImpl, ActResidualOrvik1Impl, ActResidualBf16Impl,
                            ActResidualMatMulImpl>;

  BufferVariant dest;
  WBuf param_buf;
  ABuf i0_buf;  // first input, in accumulator memory
  DBuf i1_buf;
  int32_t i0h = 0;
  int32_t i0w = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  int32_t out_stride = 0;
  int32_t osub_off = 0;
  std::vector<BufferVariant> duplicates;
  Impl impl;
};

// A residual activation whose first input is in weight memory: it reads its own trailing
// i0_buf and i1_buf, never the inherited ones.
struct ActResidualNoAcc : ActResidual {
  WBuf i0_buf;
  DBuf i1_buf;
};

struct Upsampling {
  DBuf dest;
  WBuf param_buf;
  DBuf in_buf;
  int32_t oH = 0;
  int32_t oW = 0;
  int32_t up_aux0 = 0;
  int32_t in_stride = 0;
  int32_t dim_start_h = 0;
  int32_t dim_start_w = 0;
  int32_t dim_off_h = 0;
  int32_t dim_off_w = 0;
  int32_t up_aux1 = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  bool signed_input = false;
  std::vector<DBuf> duplicates;

  NOP_STRUCTURE(Upsampling, dest, param_buf, in_buf, oH, oW, up_aux0, in_stride, dim_start_h,
                dim_start_w, dim_off_h, dim_off_w, up_aux1, id, batch_index);
};

struct RunMaxPool {
  DBuf dest;
  DBuf dbuf;
  int32_t toh = 0;
  int32_t tow = 0;
  int32_t tih = 0;
  int32_t tiw = 0;
  int32_t pool_aux = 0;
  int32_t tpad = 0;
  int32_t lpad = 0;
  int32_t ph = 0;
  int32_t pw = 0;
  int32_t ys = 0;
  int32_t xs = 0;
  int32_t acc = 0;  // the value of padded positions
  bool signed_input = false;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  std::vector<DBuf> duplicates;

  NOP_STRUCTURE(RunMaxPool, dest, dbuf, toh, tow, tih, tiw, tpad, lpad, ph, pw, ys, xs, acc,
                signed_input, id, batch_index);
};

struct RunMaxPoolBf16 {
  DBuf dest;
  DBuf dbuf;
  int32_t toh = 0;
  int32_t tow = 0;
  int32_t tih = 0;
  int32_t tiw = 0;
  int32_t pool_aux = 0;
  int32_t tpad = 0;
  int32_t lpad = 0;
  int32_t ph = 0;
  int32_t pw = 0;
  int32_t ys = 0;
  int32_t xs = 0;
  uint16_t acc = 0;  // bf16 bit pattern of the padding value
  bool signed_input = false;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  std::vector<DBuf> duplicates;

  NOP_STRUCTURE(RunMaxPoolBf16, dest, dbuf, toh, tow, tih, tiw, tpad, lpad, ph, pw, ys, xs, acc,
                signed_input, id, batch_index);
};

struct MergeSubTiles {
  BufferVariant dest;
  std::vector<BufferVariant> inputs;  // the sub-tiles, in order
  int32_t oH = 0;
  int32_t oW = 0;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;

  // One modifiable reference per input, in input order, of the input's own kind.
  std::vector<buffer::BufferRef> MutableSources();

  NOP_STRUCTURE(MergeSubTiles, oH, oW, id, batch_index);
};

struct MatMulLoadTile {
  DBuf dest;
  std::vector<DBuf> duplicates;
  int32_t addr = 0;
  uint32_t th = 0;
  uint32_t tw = 0;
  uint32_t in_stride = 0;
  uint32_t out_stride = 0;
  uint32_t y_offset = 0;
  uint32_t subtile_offset = 0;
  bool fp32_to_bf16 = false;
  bool is_fill = false;
  ExtMemType src_mem_type = ExtMemType::ExtDataBuf;
  int32_t mm_aux = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;

  NOP_STRUCTURE(MatMulLoadTile, dest, duplicates, addr, th, tw, in_stride, out_stride,
                subtile_offset, y_offset, fp32_to_bf16, is_fill, src_mem_type, id, batch_index);
};

struct MatMulLoadWeight {
  WBuf dest;
  std::vector<WBuf> duplicates;
  int32_t addr = 0;
  uint32_t th = 0;
  uint32_t tw = 0;
  uint32_t input_stride = 0;
  uint32_t output_stride = 0;
  uint32_t y_offset = 0;
  uint32_t subtile_offset = 0;
  bool fp32_to_bf16 = false;
  bool is_fill = false;
  ExtMemType src_mem_type = ExtMemType::ExtDataBuf;
  int32_t mm_aux = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;

  NOP_STRUCTURE(MatMulLoadWeight, dest, duplicates, addr, th, tw, input_stride, output_stride,
                subtile_offset, y_offset, fp32_to_bf16, is_fill, src_mem_type, id, batch_index);
};

struct MatMul {
  ABuf dest;
  ABuf acc;
  DBuf ibuf;
  WBuf wbuf;
  uint32_t input_stride = 0;
  uint32_t weight_stride = 0;
  uint32_t oh = 0;
  uint32_t ow = 0;
  uint32_t ih = 0;
  uint32_t iw = 0;
  uint32_t batch = 0;
  uint32_t w_batch = 0;
  bool accumulate = false;
  bool bf16on = false;
  bool reduct_prev = false;
  bool reduct_next = false;
  WeightPackMode pack_mode = WeightPackMode::None;
  bool pack_aligned = false;
  uint8_t pack_block_info = 0;
  uint32_t tile_off_in = 0;
  uint32_t tile_off_w = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  bool wait_for_idle = false;
  int32_t lock_group = -1;
  int32_t d_ord = -1;
  int32_t d_cnt = -1;
  int32_t w_ord = -1;
  int32_t w_cnt = -1;
  InterconnectType interconnect = InterconnectType::None;
  int32_t interconnect_arg = 0;
  int32_t wide_kernel_arg = 0;

  NOP_STRUCTURE(MatMul, dest, acc, ibuf, wbuf, oh, ow, ih, iw, input_stride, weight_stride,
                accumulate, bf16on, id, batch, w_batch, batch_index, tile_off_in, tile_off_w,
                pack_mode, pack_aligned, pack_block_info);
};

struct MatMulStoreTile {
  DBuf databuf;
  int32_t bufferAddr = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t istride = 0;
  int32_t ostride = 0;
  int32_t y_offset = 0;
  bool bf16_to_fp32 = false;
  bool is_spill = false;
  int32_t batch_index = 0;
  int32_t subtile_offset = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;

  NOP_STRUCTURE(MatMulStoreTile, databuf, bufferAddr, h, w, ostride, subtile_offset, is_spill, id,
                batch_index, istride, bf16_to_fp32, y_offset);
};

struct MatMulStoreWeight {
  WBuf databuf;
  int32_t bufferAddr = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t istride = 0;
  int32_t ostride = 0;
  int32_t y_offset = 0;
  bool bf16_to_fp32 = false;
  bool is_spill = false;
  int32_t batch_index = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;

  NOP_STRUCTURE(MatMulStoreWeight, databuf, bufferAddr, h, w, ostride, is_spill, id, batch_index,
                istride, bf16_to_fp32, y_offset);
};

struct Bf16MatReduceMax {
  BufferVariant dest;
  BufferVariant ibuf;
  uint32_t istride = 0;
  uint32_t ostride = 0;
  uint32_t ih = 0;
  uint32_t iw = 0;
  uint32_t batch = 0;
  uint32_t offset = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;

  NOP_STRUCTURE(Bf16MatReduceMax, istride, ostride, ih, iw, offset, id, batch_index);
};

struct ConvertType {
  BufferVariant dest;
  DBuf ibuf;
  WBuf pbuf;  // conversion parameters
  int32_t i_stride = 0;
  int32_t o_stride = 0;
  int32_t in_h = 0;
  int32_t in_w = 0;
  bool is_signed = false;
  bool ch_half = false;
  bool bcast_dmem = false;
  bool bf16_to_i8 = false;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;

  NOP_STRUCTURE(ConvertType, ibuf, pbuf, o_stride, in_h, in_w, is_signed, ch_half, bcast_dmem,
                bf16_to_i8);
};

// A run of a permutator program (code_buf) on the reshaper unit.
struct RunReshaper {
  DBuf dest_buf;
  DBuf input_buf;
  WBuf code_buf;
  std::array<int32_t, 8> reshaper_args{};  // the first is the destination's size
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  // Stream files keep the eight parameters as members of their own, so its record is built in
  // instruction_stream.cc rather than listed here.
};

// Placeholder that only defines a buffer.
template <typename B>
struct DummyLoad {
  InstrId id;
  InstrId id2;
  B dest;
  int32_t batch_index = 0;

  NOP_STRUCTURE(DummyLoad, dest, id);
};

// Placeholder that only consumes a buffer; `spare` is carried but never read or printed.
template <typename B>
struct DummyStore {
  InstrId id;
  InstrId id2;
  B source;
  B spare;
  int32_t batch_index = 0;

  NOP_STRUCTURE(DummyStore, source, spare, id);
};

// The alternative index is part of every in-memory program and of the queries.
using InstructionVariant =
    std::variant<LoadWeight, LoadTile, FillTile, StoreTile, SpillTile, Convolution, ActRegular,
                 ActResidual, ActResidualNoAcc, DWConvolution, Upsampling, RunMaxPool,
                 MergeSubTiles, RunMaxPoolBf16, MatMulLoadTile, MatMulLoadWeight, MatMul,
                 MatMulStoreTile, MatMulStoreWeight, Bf16MatReduceMax, ConvertType, RunReshaper,
                 DummyLoad<WBuf>, DummyLoad<DBuf>, DummyStore<WBuf>, DummyStore<DBuf>>;

static_assert(std::variant_size_v<InstructionVariant> == 26);

}  // namespace nyra::compile::instructions
