// The second-generation IP's instruction records: one plain value type per instruction kind,
// filled by the translator, encoded into instruction words, serialised as simulator records
// and executed by the simulator. Members are declared, and serialised, in the order listed in
// each record's NYRA_AXO_RECORD; a new record holds 0, false and empty containers except the
// lock members (lock_group -1, lock counts 1). Also the instruction-set variants.
#pragma once

#include <cstdint>
#include <ostream>
#include <variant>

#include <nop/types/variant.h>

#include "axo/axo_orvik2c/ip-api/src/encoding/record_fields.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/setup_records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

namespace nyra::axo {
// Gives each instruction kind a plain struct whose member lists drive the generic code. The
// NYRA_AXO_RECORD list names the members in declaration order, and PrintRecord falls back to it
// when a record has no NYRA_AXO_PRINTED list. Where a printed list exists it affects the text
// alone and may reorder or leave out members. The flag maps decs and incs are in neither list;
// PrintRecord adds them at the end. The variants that close the header identify a kind by its
// position, so their order matters as much as the order of members.
inline namespace orvik2c {

// The on-chip memory a DMA or activation-unit record reads or writes.
enum class MemType : int32_t {
  // The number itself is what a record prints, so a load into weight memory shows dest_mem_type=1.
  // DataMem being 0 also makes it the value every memory type member starts with.
  DataMem = 0,
  WeightMem = 1,
};

// The external buffer pointer a DMA transfer uses; the translator writes only these two, the
// IP has `dma_buffer_ptr_count` of them.
enum class ExtMemType : uint32_t {
  // The type is unsigned but not marked in kPrintsUnsigned, so it prints through a signed cast;
  // for the values 0 and 1 the text is the same either way.
  ExtDataBuf = 0,
  ExtParamBuf = 1,
};

// Place of an instruction in a reduction chain across convolution units.
enum class ReductPosition : uint32_t {
  // None is the starting value of chain_position, so a convolution or matrix product is outside
  // any chain until its position is set.
  None = 0,
  First = 1,
  Middle = 2,
  Last = 3,
};

// Compression of the instruction's weights: the compiler's WeightPackMode value.
enum class PackMode : uint32_t {
  // These numbers must keep agreeing with the compiler's WeightPackMode; renumbering them here
  // alone would make a record name a different packing from the one the weights have.
  None = 0,
  Index = 1,
  Mask = 2,
  PlaneMask = 3,
};

// Makes chain_position print through an unsigned cast. The specialisation has to stand before
// anything prints a ReductPosition, because C++ does not allow one after the primary template has
// been instantiated for that type. The enumerators 0 to 3 look the same under both casts.
template <>
inline constexpr bool record_fields::kPrintsUnsigned<ReductPosition> = true;

// Convolution-unit records. `output_addr` addresses the accumulator memory, `input_addr` the
// data memory and `weight_addr` the weight memory. A `lock_group` of -1 is none.

struct Convolution {
  // The output size is stored beside the input size, strides and padding, so whoever fills the
  // record must keep them consistent; nothing here derives one from the others.
  uint32_t output_addr = 0;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  // Only top and left padding have members; there is none for the bottom or right edge.
  uint32_t top_pad = 0;
  uint32_t left_pad = 0;
  uint32_t weight_addr = 0;
  uint32_t kernel_height = 0;
  uint32_t kernel_width = 0;
  uint32_t x_stride = 0;
  uint32_t y_stride = 0;
  bool accumulate = false;
  uint32_t zero_point = 0;
  bool signed_input = false;
  bool is_small = false;
  uint32_t small_ch_in = 0;
  uint32_t small_ch_out = 0;
  bool wait_for_idle = false;
  // Printed as a word while the other flags use the stream's form, so by default one line can hold
  // both accumulate=1 and bfloat=true.
  bool bfloat = false;
  bool is_transposed = false;
  ReductPosition chain_position = ReductPosition::None;
  uint32_t reduct_mode = 0;
  uint32_t reduct_sync_fix = 0;
  PackMode pack_mode = PackMode::None;
  bool pack_is_aligned = false;
  // WriteValue casts this to int32_t before printing. Streamed directly, a uint8_t comes out as a
  // character, so 65 would read as A instead of 65.
  uint8_t pack_block_info = 0;
  // Signed so that -1 can mean no group. Clearing a record to all zero bytes is not the same as
  // default construction: it would leave lock_group at 0 and both lock counts at 0 instead of -1
  // and 1.
  int32_t lock_group = -1;
  int32_t data_lock_order = 0;
  int32_t data_lock_count = 1;
  int32_t weight_lock_order = 0;
  int32_t weight_lock_count = 1;
  // The semaphores this instruction waits on; incs holds those it signals. An entry whose value is
  // false prints just like a missing one, so two records with equal text can still hold different
  // maps. The keys have to be those ModuleFlagOrder lists for the unit.
  SemaMap decs;
  SemaMap incs;
  // A new member must be added here as well as declared above. If it is only declared, it still
  // compiles, but the list-driven code does not see it.
  NYRA_AXO_RECORD(Convolution, output_addr, output_height, output_width, input_addr, input_height,
                  input_width, input_stride, top_pad, left_pad, weight_addr, kernel_height,
                  kernel_width, x_stride, y_stride, accumulate, zero_point, signed_input, is_small,
                  small_ch_in, small_ch_out, wait_for_idle, bfloat, is_transposed, chain_position,
                  reduct_mode, reduct_sync_fix, pack_mode, pack_is_aligned, pack_block_info,
                  lock_group, data_lock_order, data_lock_count, weight_lock_order,
                  weight_lock_count);
  // Leaves out lock_group and the four data and weight lock members, so two convolutions that
  // differ only in locking print alike. Names and values are paired by position, and both come
  // from this one list.
  NYRA_AXO_PRINTED(output_addr, output_height, output_width, input_addr, input_height, input_width,
                   input_stride, top_pad, left_pad, weight_addr, kernel_height, kernel_width,
                   x_stride, y_stride, accumulate, is_transposed, zero_point, signed_input,
                   wait_for_idle, bfloat, is_small, chain_position, reduct_mode, reduct_sync_fix,
                   pack_mode, pack_is_aligned, pack_block_info, small_ch_in, small_ch_out)
};

// Shares the geometry members of Convolution but has no transposed flag, small-channel, reduction,
// weight packing or lock members, so code that handles both kinds cannot assume those exist.
struct DepthwiseConv {
  // Comes first in the record but is printed after accumulate, so the text does not follow the
  // serialised order.
  bool is_fast = false;
  uint32_t output_addr = 0;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  uint32_t top_pad = 0;
  uint32_t left_pad = 0;
  uint32_t weight_addr = 0;
  uint32_t kernel_height = 0;
  uint32_t kernel_width = 0;
  uint32_t x_stride = 0;
  uint32_t y_stride = 0;
  bool accumulate = false;
  uint32_t zero_point = 0;
  bool signed_input = false;
  bool wait_for_idle = false;
  bool bfloat = false;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(DepthwiseConv, is_fast, output_addr, output_height, output_width, input_addr,
                  input_height, input_width, input_stride, top_pad, left_pad, weight_addr,
                  kernel_height, kernel_width, x_stride, y_stride, accumulate, zero_point,
                  signed_input, wait_for_idle, bfloat);
  // Holds every listed member of the record; only the place of is_fast changes.
  NYRA_AXO_PRINTED(output_addr, output_height, output_width, input_addr, input_height, input_width,
                   input_stride, top_pad, left_pad, weight_addr, kernel_height, kernel_width,
                   x_stride, y_stride, accumulate, is_fast, zero_point, signed_input, wait_for_idle,
                   bfloat)
};

// Runs on the convolution unit, like Convolution, with strides for input and weights in place of
// kernel and padding members. There is no zero_point and no output height: out_width is the only
// output size it carries.
struct MatMul {
  bool bfloat = false;
  uint32_t output_addr = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  uint32_t weight_addr = 0;
  uint32_t out_width = 0;
  uint32_t weight_stride = 0;
  bool accumulate = false;
  uint32_t batch = 0;
  // Separate flags for the two operands, so either side can be broadcast over the batch without
  // the other.
  bool batch_broadcast_weight = false;
  bool batch_broadcast_input = false;
  bool signed_input = false;
  bool wait_for_idle = false;
  ReductPosition chain_position = ReductPosition::None;
  uint32_t reduct_mode = 0;
  uint32_t reduct_sync_fix = 0;
  PackMode pack_mode = PackMode::None;
  bool pack_is_aligned = false;
  uint8_t pack_block_info = 0;
  // The lock defaults match Convolution's: no group, orders 0 and counts 1.
  int32_t lock_group = -1;
  int32_t data_lock_order = 0;
  int32_t data_lock_count = 1;
  int32_t weight_lock_order = 0;
  int32_t weight_lock_count = 1;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(MatMul, bfloat, output_addr, input_addr, input_height, input_width, input_stride,
                  weight_addr, out_width, weight_stride, accumulate, batch, batch_broadcast_weight,
                  batch_broadcast_input, signed_input, wait_for_idle, chain_position, reduct_mode,
                  reduct_sync_fix, pack_mode, pack_is_aligned, pack_block_info, lock_group,
                  data_lock_order, data_lock_count, weight_lock_order, weight_lock_count);
  // Unlike Convolution, this prints weight_lock_order and weight_lock_count, but still not
  // lock_group or the data lock pair. A difference in those three has to be looked up in the
  // record itself, not in a log line.
  NYRA_AXO_PRINTED(output_addr, input_addr, input_height, input_width, input_stride, weight_addr,
                   out_width, weight_stride, weight_lock_order, weight_lock_count, accumulate,
                   batch, batch_broadcast_weight, batch_broadcast_input, signed_input,
                   wait_for_idle, bfloat, chain_position, reduct_mode, reduct_sync_fix, pack_mode,
                   pack_is_aligned, pack_block_info)
};

// Carries input data to the accumulator without using weights, so it has only the data half of the
// lock members and no weight address.
struct DataMemToAccMem {
  uint32_t output_addr = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  bool ch_half = false;
  bool wait_for_idle = false;
  int32_t lock_group = -1;
  int32_t data_lock_order = 0;
  int32_t data_lock_count = 1;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(DataMemToAccMem, output_addr, input_addr, input_height, input_width, ch_half,
                  wait_for_idle, lock_group, data_lock_order, data_lock_count);
  // Drops the three lock members and otherwise keeps the record order.
  NYRA_AXO_PRINTED(output_addr, input_addr, input_height, input_width, ch_half, wait_for_idle)
};

// DMA records. `local_addr` addresses the on-chip memory of `dest_mem_type` (loads) or
// `src_mem_type` (stores), `ddr_offset` the external buffer of `load_idx` or `store_idx`. A
// `tile_depth` or `local_stride` of 0 stands for the default the encoder substitutes.

struct LoadTile {
  // A list because one load can write several destinations: addresses 16 and 32 print as
  // local_addr=[16, 32]. A new record has an empty list, which prints as [] and names no
  // destination.
  AddressList local_addr;
  uint32_t ddr_offset = 0;
  uint32_t tile_height = 0;
  uint32_t tile_width = 0;
  uint32_t tile_depth = 0;
  uint32_t local_stride = 0;
  uint32_t stride = 0;
  uint32_t duplicate = 0;
  bool ch_half = false;
  bool ch_half_zero = false;
  bool fp32_to_bf16_en = false;
  // Independent of load_idx below. Both start on the data side, so a load from the parameter
  // buffer into weight memory has to set both members; changing one leaves the other at data.
  MemType dest_mem_type = MemType::DataMem;
  ExtMemType load_idx = ExtMemType::ExtDataBuf;
  bool saturate_fp32_to_bf16 = false;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(LoadTile, local_addr, ddr_offset, tile_height, tile_width, tile_depth,
                  local_stride, stride, duplicate, ch_half, ch_half_zero, fp32_to_bf16_en,
                  dest_mem_type, load_idx, saturate_fp32_to_bf16);
  // Same members as the record list, with fp32_to_bf16_en moved ahead of the two ch_half flags.
  NYRA_AXO_PRINTED(local_addr, ddr_offset, tile_height, tile_width, tile_depth, local_stride,
                   stride, duplicate, fp32_to_bf16_en, ch_half, ch_half_zero, dest_mem_type,
                   load_idx, saturate_fp32_to_bf16)
};

// Sits at position 5 of IpInstructionVariant but 6 of IpSerDesVariant, so conversion between the
// two must go by type and not by copying the index. Its local_addr is a single address, not a list
// as in LoadTile, since a store has one source.
struct StoreTile {
  uint32_t local_addr = 0;
  uint32_t ddr_offset = 0;
  uint32_t tile_height = 0;
  uint32_t tile_width = 0;
  uint32_t tile_depth = 0;
  uint32_t local_stride = 0;
  uint32_t stride = 0;
  bool signal_done = false;
  bool ch_half = false;
  bool bf16_to_fp32_en = false;
  MemType src_mem_type = MemType::DataMem;
  ExtMemType store_idx = ExtMemType::ExtDataBuf;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(StoreTile, local_addr, ddr_offset, tile_height, tile_width, tile_depth,
                  local_stride, stride, signal_done, ch_half, bf16_to_fp32_en, src_mem_type,
                  store_idx);
  // Here src_mem_type comes before bf16_to_fp32_en, the reverse of the record order.
  NYRA_AXO_PRINTED(local_addr, ddr_offset, tile_height, tile_width, tile_depth, local_stride,
                   stride, signal_done, ch_half, src_mem_type, bf16_to_fp32_en, store_idx)
};

// The counterpart of StoreTile in the position swap: 6 in memory, 5 when serialised. It also
// belongs to the reshaper's instruction set, at position 0 in both forms, so a change to this
// struct touches both IPs. It has no depth, duplicate or ch_half members.
struct MatMulLoadTile {
  AddressList local_addr;
  uint32_t ddr_offset = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  uint32_t output_stride = 0;
  uint32_t matmul_y_offset = 0;
  MemType dest_mem_type = MemType::DataMem;
  ExtMemType load_idx = ExtMemType::ExtDataBuf;
  bool fp32_to_bf16_en = false;
  bool saturate_fp32_to_bf16 = false;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(MatMulLoadTile, local_addr, ddr_offset, input_height, input_width, input_stride,
                  output_stride, matmul_y_offset, dest_mem_type, load_idx, fp32_to_bf16_en,
                  saturate_fp32_to_bf16);
  // Moves fp32_to_bf16_en before the memory types; saturate_fp32_to_bf16 stays last.
  NYRA_AXO_PRINTED(local_addr, ddr_offset, input_height, input_width, input_stride, output_stride,
                   matmul_y_offset, fp32_to_bf16_en, dest_mem_type, load_idx, saturate_fp32_to_bf16)
};

// Shared by the main and reshaper instruction sets. It has no printed list, so text and record
// order are the same. The tile size members are called height and width, not input_height and
// input_width as in MatMulLoadTile.
struct MatMulStoreTile {
  uint32_t local_addr = 0;
  uint32_t ddr_offset = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t input_stride = 0;
  uint32_t output_stride = 0;
  uint32_t matmul_y_offset = 0;
  bool signal_done = false;
  bool bf16_to_fp32_en = false;
  MemType src_mem_type = MemType::DataMem;
  ExtMemType store_idx = ExtMemType::ExtDataBuf;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(MatMulStoreTile, local_addr, ddr_offset, height, width, input_stride,
                  output_stride, matmul_y_offset, signal_done, bf16_to_fp32_en, src_mem_type,
                  store_idx);
};

// Despite its name, the record fixes neither end of the copy: source and destination memory are
// members, and both start as DataMem. A copy into weight memory therefore has to set dest_mem_type
// explicitly. Without a printed list, it prints in record order.
struct DataMemToWeightMem {
  AddressList dest_addr;
  uint32_t input_addr = 0;
  uint32_t tile_height = 0;
  uint32_t tile_width = 0;
  uint32_t output_stride = 0;
  MemType source_mem_type = MemType::DataMem;
  MemType dest_mem_type = MemType::DataMem;
  bool transpose = false;
  uint32_t dup_out = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(DataMemToWeightMem, dest_addr, input_addr, tile_height, tile_width, output_stride,
                  source_mem_type, dest_mem_type, transpose, dup_out);
};

// Activation-unit records (the four int8 setups are in setup_records.h).

struct RunPipeline {
  // Stored as a plain number; no enum here limits its range.
  uint32_t pattern_selector = 0;
  // One address per destination, as with LoadTile, and empty in a new record.
  AddressList output_addr;
  uint32_t output_stride = 0;
  uint32_t input0_addr = 0;
  uint32_t input0_height = 0;
  uint32_t input0_width = 0;
  uint32_t input1_addr = 0;
  uint32_t input1_width = 0;
  bool signed_output = false;
  MemType dest_mem_type = MemType::DataMem;
  uint32_t dup_out = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RunPipeline, pattern_selector, output_addr, output_stride, input0_addr,
                  input0_height, input0_width, input1_addr, input1_width, signed_output,
                  dest_mem_type, dup_out);
  // Differs from the record order only in output_stride, which is printed after signed_output.
  NYRA_AXO_PRINTED(pattern_selector, output_addr, input0_addr, input0_height, input0_width,
                   input1_addr, input1_width, signed_output, output_stride, dest_mem_type, dup_out)
};

// One record serves both number formats, chosen by bf16_enable, whereas the pipeline and max pool
// have a separate Bf16 record for bf16 data. Code that sorts instructions by number format must
// test this flag as well as the type.
struct RunScale {
  AddressList output_addr;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_stride = 0;
  bool signed_input = false;
  bool bf16_enable = false;
  MemType dest_mem_type = MemType::DataMem;
  uint32_t dup_out = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RunScale, output_addr, output_height, output_width, input_addr, input_stride,
                  signed_input, bf16_enable, dest_mem_type, dup_out);
};

// Stores both the input and the output size, with padding for the top and left edges only. Of
// pad_value only the low byte counts: 0x1FF pads with 0xFF, and the printed form still shows the
// whole number, 511.
struct RunMaxPool {
  AddressList output_addr;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  uint32_t top_pad = 0;
  uint32_t left_pad = 0;
  uint32_t pool_height = 0;
  uint32_t pool_width = 0;
  uint32_t x_stride = 0;
  uint32_t y_stride = 0;
  // Its low byte is the value of padded positions.
  uint32_t pad_value = 0;
  bool signed_input = false;
  MemType dest_mem_type = MemType::DataMem;
  uint32_t dup_out = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RunMaxPool, output_addr, output_height, output_width, input_addr, input_height,
                  input_width, input_stride, top_pad, left_pad, pool_height, pool_width, x_stride,
                  y_stride, pad_value, signed_input, dest_mem_type, dup_out);
};

// Holds a weight memory address and flags, but no output address, tile size or memory type, unlike
// the run records that do name an output.
struct BiasAddSetupBf16 {
  bool enable_flag = false;
  bool scale_enable = false;
  uint32_t weight_addr = 0;
  bool ch_half = false;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(BiasAddSetupBf16, enable_flag, scale_enable, weight_addr, ch_half);
};

struct ApproxSetupBf16 {
  uint32_t weight_addr = 0;
  // Both act_ members are raw 32-bit words to this header and print as unsigned decimals, whatever
  // the unit takes their bits to mean.
  uint32_t act_scale_inv = 0;
  uint32_t act_zero_point = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(ApproxSetupBf16, weight_addr, act_scale_inv, act_zero_point);
};

// The smallest record apart from its flag maps: one weight address and one flag.
struct ConversionSetupBf16 {
  uint32_t weight_addr = 0;
  bool ch_half = false;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(ConversionSetupBf16, weight_addr, ch_half);
};

// Has the same addressing members as RunPipeline but no signed_output, and adds switches for
// broadcasting, sign flips, exp, sqrt, inverse and an offset. The switches are separate bools, so
// the type itself does not rule out any combination; whoever fills the record has to.
struct RunPipelineBf16 {
  uint32_t pattern_selector = 0;
  AddressList output_addr;
  uint32_t output_stride = 0;
  uint32_t input0_addr = 0;
  uint32_t input0_height = 0;
  uint32_t input0_width = 0;
  uint32_t input1_addr = 0;
  uint32_t input1_width = 0;
  bool mul_used = false;
  bool broadcast_acc_mem = false;
  bool broadcast_data_mem = false;
  bool ch_half = false;
  bool ch_sel_dconv = false;
  bool exp_en = false;
  bool sqrt_en = false;
  bool residual_sub_en = false;
  bool inverse_en = false;
  uint32_t dup_out = 0;
  bool flip0_sign = false;
  bool flip1_sign = false;
  MemType dest_mem_type = MemType::DataMem;
  bool offset_en = false;
  // Printed as an unsigned decimal of its 16 bits, so 0x3F80 shows as offset=16256. It is kept
  // apart from offset_en, so an offset of 0 and a disabled offset remain distinct.
  uint16_t offset = 0;
  bool saturate_fp32_to_bf16 = false;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RunPipelineBf16, pattern_selector, output_addr, output_stride, input0_addr,
                  input0_height, input0_width, input1_addr, input1_width, mul_used,
                  broadcast_acc_mem, broadcast_data_mem, ch_half, ch_sel_dconv, exp_en, sqrt_en,
                  residual_sub_en, inverse_en, dup_out, flip0_sign, flip1_sign, dest_mem_type,
                  offset_en, offset, saturate_fp32_to_bf16);
  // Carries every listed member, but groups them differently: output_stride follows the inputs,
  // and dup_out and the sign flips come before the memory type. Do not read the text as the
  // serialised order.
  NYRA_AXO_PRINTED(pattern_selector, output_addr, input0_addr, input0_height, input0_width,
                   input1_addr, input1_width, output_stride, mul_used, broadcast_acc_mem,
                   broadcast_data_mem, dup_out, flip0_sign, flip1_sign, residual_sub_en,
                   dest_mem_type, ch_half, ch_sel_dconv, exp_en, sqrt_en, inverse_en, offset_en,
                   offset, saturate_fp32_to_bf16)
};

// Adds to the pipeline a weight memory operand, with w_mem_en and weight_addr, a batch count, and
// row and column broadcast flags per input. There is no input1 width, and only input 0 has its own
// stride, i0_stride.
struct MatMulRunPipeline {
  uint32_t pattern_selector = 0;
  AddressList output_addr;
  uint32_t output_stride = 0;
  uint32_t input0_addr = 0;
  uint32_t input0_height = 0;
  uint32_t input0_width = 0;
  uint32_t input1_addr = 0;
  uint32_t weight_addr = 0;
  uint32_t i0_stride = 0;
  // The record puts the _c flag before the _r flag for both inputs, while the printed form puts _r
  // first. All four are bools, so a swapped pair still compiles; go by name, not by position.
  bool i0_bcast_c = false;
  bool i0_bcast_r = false;
  bool i1_bcast_c = false;
  bool i1_bcast_r = false;
  bool w_mem_en = false;
  bool exp_en = false;
  bool inverse_en = false;
  bool sqrt_en = false;
  bool flip0_s = false;
  bool flip1_s = false;
  bool mul_enable = false;
  uint32_t batch = 0;
  MemType dest_mem_type = MemType::DataMem;
  uint32_t dup_out = 0;
  bool offset_en = false;
  uint16_t offset = 0;
  bool saturate_fp32_to_bf16 = false;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(MatMulRunPipeline, pattern_selector, output_addr, output_stride, input0_addr,
                  input0_height, input0_width, input1_addr, weight_addr, i0_stride, i0_bcast_c,
                  i0_bcast_r, i1_bcast_c, i1_bcast_r, w_mem_en, exp_en, inverse_en, sqrt_en,
                  flip0_s, flip1_s, mul_enable, batch, dest_mem_type, dup_out, offset_en, offset,
                  saturate_fp32_to_bf16);
  // All record members appear, with w_mem_en placed directly before weight_addr.
  NYRA_AXO_PRINTED(pattern_selector, output_addr, input0_addr, input0_height, input0_width,
                   input1_addr, w_mem_en, weight_addr, dest_mem_type, output_stride, i0_stride,
                   i0_bcast_r, i0_bcast_c, i1_bcast_r, i1_bcast_c, batch, exp_en, sqrt_en,
                   inverse_en, flip0_s, flip1_s, mul_enable, dup_out, offset_en, offset,
                   saturate_fp32_to_bf16)
};

// Mirrors RunMaxPool without signed_input, as bf16 carries its own sign. Only the low 16 bits of
// the padding count: 0x1FF80 pads with 0xFF80, which is minus infinity in bf16 and so never beats
// a number in a maximum.
struct RunMaxPoolBf16 {
  AddressList output_addr;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  uint32_t top_pad = 0;
  uint32_t left_pad = 0;
  uint32_t pool_height = 0;
  uint32_t pool_width = 0;
  uint32_t x_stride = 0;
  uint32_t y_stride = 0;
  // Its low 16 bits are the bf16 value of padded positions.
  uint32_t pad_value_bf16 = 0;
  MemType dest_mem_type = MemType::DataMem;
  uint32_t dup_out = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RunMaxPoolBf16, output_addr, output_height, output_width, input_addr,
                  input_height, input_width, input_stride, top_pad, left_pad, pool_height,
                  pool_width, x_stride, y_stride, pad_value_bf16, dest_mem_type, dup_out);
};

// Unlike the pooling records, this one has no window, padding or output size, and it names the
// source memory as well as the destination. In the record, output_stride and input_stride stand
// together, ahead of input_addr.
struct RunMaxBf16 {
  AddressList output_addr;
  uint32_t output_stride = 0;
  uint32_t input_stride = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  MemType src_mem_type = MemType::DataMem;
  MemType dest_mem_type = MemType::DataMem;
  uint32_t batch = 0;
  uint32_t dup_out = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RunMaxBf16, output_addr, output_stride, input_stride, input_addr, input_height,
                  input_width, src_mem_type, dest_mem_type, batch, dup_out);
};

// Covers both directions between int8 and bf16 in one record, so the type alone does not say which
// way the data goes.
struct RunConversion {
  AddressList output_addr;
  uint32_t output_stride = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  // The `signed` flag (a keyword in C++); prints as signed.
  bool signed_ = false;
  bool ch_half = false;
  bool bcast_dmem = false;
  MemType dest_mem_type = MemType::DataMem;
  // The direction is held in two flags, not one: both start false, so a new record selects
  // neither, and nothing in the struct prevents both from being true.
  bool bf16_to_i8 = false;
  bool i8_to_bf16 = false;
  uint32_t dup_out = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RunConversion, output_addr, output_stride, input_addr, input_height, input_width,
                  input_stride, signed_, ch_half, bcast_dmem, dest_mem_type, bf16_to_i8, i8_to_bf16,
                  dup_out);
};

// Reshaper-IP record: one permutator program run over a tile.
struct RunReshaper {
  // Listed output first here, but the instruction word begins with code_addr, then input_addr,
  // then output_addr. The field table refers to members by name, so the record order can differ
  // from the bit order without harm.
  uint32_t output_addr = 0;
  uint32_t input_addr = 0;
  // The members are 32 bits wide but their fields are narrower: 12 bits for code_addr, 17 for the
  // data addresses, 11 for the iteration members and 15 for the steps. The largest values that fit
  // are 4095, 131071, 2047 and 32767.
  uint32_t code_addr = 0;
  uint32_t iter_length = 0;
  uint32_t iter_count = 0;
  uint32_t i_step = 0;
  uint32_t o_step = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RunReshaper, output_addr, input_addr, code_addr, iter_length, iter_count, i_step,
                  o_step);
};

// The main IP's instruction set: in memory (the encoder and the simulator) and serialised (the
// simulator records). Only positions 5 and 6 differ.
using IpInstructionVariant =
    std::variant<Convolution, DepthwiseConv, MatMul, DataMemToAccMem, LoadTile, StoreTile,
                 MatMulLoadTile, MatMulStoreTile, DataMemToWeightMem, BiasAddSetup, ActivationSetup,
                 RequantizeSetup, ScaleSetup, RunPipeline, RunScale, RunMaxPool, BiasAddSetupBf16,
                 ApproxSetupBf16, ConversionSetupBf16, RunPipelineBf16, MatMulRunPipeline,
                 RunMaxPoolBf16, RunMaxBf16, RunConversion>;
using IpSerDesVariant =
    nop::Variant<Convolution, DepthwiseConv, MatMul, DataMemToAccMem, LoadTile, MatMulLoadTile,
                 StoreTile, MatMulStoreTile, DataMemToWeightMem, BiasAddSetup, ActivationSetup,
                 RequantizeSetup, ScaleSetup, RunPipeline, RunScale, RunMaxPool, BiasAddSetupBf16,
                 ApproxSetupBf16, ConversionSetupBf16, RunPipelineBf16, MatMulRunPipeline,
                 RunMaxPoolBf16, RunMaxBf16, RunConversion>;

// The reshaper IP's instruction set, in one order in memory and on the wire.
using ReshaperInstructionVariant = std::variant<MatMulLoadTile, RunReshaper, MatMulStoreTile>;
using ReshaperSerDesVariant = nop::Variant<MatMulLoadTile, RunReshaper, MatMulStoreTile>;

// Printed forms: Kind(member=value, ..., decs=(...), incs=(...)). `bfloat` of Convolution,
// DepthwiseConv and MatMul prints as true or false.
std::ostream& operator<<(std::ostream& os, const Convolution& r);
// Every record declared in this header needs its own overload here and a body in records.cc. The
// int8 setup kinds used in the variants come from setup_records.h and are not declared in this
// list.
std::ostream& operator<<(std::ostream& os, const DepthwiseConv& r);
std::ostream& operator<<(std::ostream& os, const MatMul& r);
std::ostream& operator<<(std::ostream& os, const DataMemToAccMem& r);
std::ostream& operator<<(std::ostream& os, const LoadTile& r);
std::ostream& operator<<(std::ostream& os, const StoreTile& r);
std::ostream& operator<<(std::ostream& os, const MatMulLoadTile& r);
std::ostream& operator<<(std::ostream& os, const MatMulStoreTile& r);
std::ostream& operator<<(std::ostream& os, const DataMemToWeightMem& r);
std::ostream& operator<<(std::ostream& os, const RunPipeline& r);
std::ostream& operator<<(std::ostream& os, const RunScale& r);
std::ostream& operator<<(std::ostream& os, const RunMaxPool& r);
std::ostream& operator<<(std::ostream& os, const BiasAddSetupBf16& r);
std::ostream& operator<<(std::ostream& os, const ApproxSetupBf16& r);
std::ostream& operator<<(std::ostream& os, const ConversionSetupBf16& r);
std::ostream& operator<<(std::ostream& os, const RunPipelineBf16& r);
std::ostream& operator<<(std::ostream& os, const MatMulRunPipeline& r);
std::ostream& operator<<(std::ostream& os, const RunMaxPoolBf16& r);
std::ostream& operator<<(std::ostream& os, const RunMaxBf16& r);
std::ostream& operator<<(std::ostream& os, const RunConversion& r);
std::ostream& operator<<(std::ostream& os, const RunReshaper& r);

}  // namespace orvik2c
}  // namespace nyra::axo
