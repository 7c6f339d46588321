// The generic IP's twelve instructions: one plain value type per instruction kind, filled by
// the translator, encoded into the image, serialised as simulator records and executed by the
// simulator. Fields are declared in the IP's order; each NOP_STRUCTURE lists the members of the
// simulator record, which leaves out a few fields and places some after the semaphore sets. A
// new instruction holds 0, false and empty containers, except the convolution's lock fields.
#pragma once

#include <cstdint>
#include <ostream>
#include <variant>

#include <nop/structure.h>

#include "axo/axo_latest/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace latest {

// Values of Convolution::chain_position: the convolution's place in a reduction chain.
enum ChainPosition : uint32_t {
  NotChained = 0,
  ChainFirst = 1,
  ChainMiddle = 2,
  ChainLast = 3,
};

// Values of Convolution::reduct_mode: what the convolutions of a reduction chain share.
enum ReductMode : uint32_t {
  SharedData = 0,
  SharedWeight = 1,
  WideInput = 2,
  WideKernel = 3,
};

// Convolution units. `output_addr` addresses the unit's accumulator banks, `input_addr` the
// data memory and `weight_addr` the weight memory. The lock fields travel only from the
// translator to the encoder: they are neither printed nor part of the simulator record.
struct Convolution {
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
  bool is_small = false;
  bool wait_for_idle = false;
  bool is_transposed = false;
  uint32_t chain_position = NotChained;
  uint32_t reduct_mode = SharedData;
  uint32_t reduct_sync_fix = 0;
  int32_t lock_group = -1;
  int32_t d_ord = 0;
  int32_t d_cnt = 1;
  int32_t w_ord = 0;
  int32_t w_cnt = 1;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const Convolution&, const Convolution&) = default;
  NOP_STRUCTURE(Convolution, output_addr, output_height, output_width, input_addr, input_height,
                input_width, input_stride, top_pad, left_pad, weight_addr, kernel_height,
                kernel_width, x_stride, y_stride, accumulate, zero_point, signed_input, is_small,
                wait_for_idle, is_transposed, chain_position, reduct_mode, reduct_sync_fix, decs,
                incs);
};

// Depthwise units; `is_small` is always false from the translator.
struct DepthwiseConv {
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
  bool is_small = false;
  bool wait_for_idle = false;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const DepthwiseConv&, const DepthwiseConv&) = default;
  NOP_STRUCTURE(DepthwiseConv, output_addr, output_height, output_width, input_addr, input_height,
                input_width, input_stride, top_pad, left_pad, weight_addr, kernel_height,
                kernel_width, x_stride, y_stride, accumulate, zero_point, signed_input, is_small,
                wait_for_idle, decs, incs);
};

// External data buffer to data memory. A `local_stride` of 0 means `tile_width`; it is not
// part of the simulator record.
struct LoadTile {
  AddressList local_addr;
  uint32_t ddr_offset = 0;
  uint32_t tile_height = 0;
  uint32_t tile_width = 0;
  uint32_t tile_depth = 0;
  uint32_t local_stride = 0;
  uint32_t stride = 0;
  bool duplicate = false;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const LoadTile&, const LoadTile&) = default;
  NOP_STRUCTURE(LoadTile, local_addr, ddr_offset, tile_height, tile_width, tile_depth, stride,
                duplicate, decs, incs);
};

// Data memory to the external data buffer. `local_stride` (0 means `tile_width`) and
// `signal_done` are encoded into the image but not part of the simulator record.
struct StoreTile {
  uint32_t local_addr = 0;
  uint32_t ddr_offset = 0;
  uint32_t tile_height = 0;
  uint32_t tile_width = 0;
  uint32_t local_stride = 0;
  uint32_t stride = 0;
  bool signal_done = false;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const StoreTile&, const StoreTile&) = default;
  NOP_STRUCTURE(StoreTile, local_addr, ddr_offset, tile_height, tile_width, stride, decs, incs);
};

// External weight buffer to weight memory; `count` weight words per lane.
struct LoadWeight {
  AddressList dest_addr;
  uint32_t ddr_offset = 0;
  uint32_t count = 0;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const LoadWeight&, const LoadWeight&) = default;
  NOP_STRUCTURE(LoadWeight, dest_addr, ddr_offset, count, decs, incs);
};

// Activation-unit setups: each loads a per-channel table from the weight memory.

struct BiasAddSetup {
  bool enable_flag = false;
  uint32_t weight_addr = 0;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const BiasAddSetup&, const BiasAddSetup&) = default;
  NOP_STRUCTURE(BiasAddSetup, enable_flag, weight_addr, decs, incs);
};

struct ActivationSetup {
  uint32_t weight_addr = 0;
  uint32_t activation_type = 0;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const ActivationSetup&, const ActivationSetup&) = default;
  NOP_STRUCTURE(ActivationSetup, weight_addr, activation_type, decs, incs);
};

// The zero points are signed values held in unsigned fields: they print signed and are
// serialised unsigned (-128 travels as 4294967168).
struct RequantizeSetup {
  uint32_t slot_selector = 0;
  uint32_t weight_addr = 0;
  uint32_t input_zero_point = 0;
  uint32_t output_zero_point = 0;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const RequantizeSetup&, const RequantizeSetup&) = default;
  NOP_STRUCTURE(RequantizeSetup, slot_selector, weight_addr, input_zero_point, output_zero_point,
                decs, incs);
};

// `dimension_selector` 0 loads the width table, 1 the height table.
struct ScaleSetup {
  uint32_t weight_addr = 0;
  int32_t dimension_selector = 0;
  int32_t dimension_start = 0;
  int32_t dimension_size = 0;
  int32_t dimension_offset = 0;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const ScaleSetup&, const ScaleSetup&) = default;
  NOP_STRUCTURE(ScaleSetup, weight_addr, dimension_selector, dimension_start, dimension_size,
                dimension_offset, decs, incs);
};

// Activation-unit runs. `input0_addr` of RunPipeline addresses the accumulator memory; every
// other input and output address the data memory.

struct RunPipeline {
  uint32_t pattern_selector = 0;
  AddressList output_addr;
  uint32_t output_stride = 0;
  uint32_t input0_addr = 0;
  uint32_t input0_height = 0;
  uint32_t input0_width = 0;
  uint32_t input1_addr = 0;
  uint32_t input1_height = 0;
  uint32_t input1_width = 0;
  bool signed_output = false;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const RunPipeline&, const RunPipeline&) = default;
  NOP_STRUCTURE(RunPipeline, pattern_selector, output_addr, input0_addr, input0_height,
                input0_width, input1_addr, input1_height, input1_width, decs, incs, signed_output,
                output_stride);
};

struct RunScale {
  AddressList output_addr;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_stride = 0;
  bool signed_input = false;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const RunScale&, const RunScale&) = default;
  NOP_STRUCTURE(RunScale, output_addr, output_height, output_width, input_addr, input_stride, decs,
                incs, signed_input);
};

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
  uint32_t pad_value = 0;
  bool signed_input = false;
  SemaMap decs;
  SemaMap incs;

  friend bool operator==(const RunMaxPool&, const RunMaxPool&) = default;
  NOP_STRUCTURE(RunMaxPool, output_addr, output_height, output_width, input_addr, input_height,
                input_width, input_stride, top_pad, left_pad, pool_height, pool_width, x_stride,
                y_stride, pad_value, signed_input, decs, incs);
};

// One instruction of a unit's stream. The simulator records use the same alternative order, so
// an alternative has one index in memory and on the wire.
using LatestIpInstruction =
    std::variant<Convolution, DepthwiseConv, LoadTile, StoreTile, LoadWeight, BiasAddSetup,
                 ActivationSetup, RequantizeSetup, ScaleSetup, RunPipeline, RunScale, RunMaxPool>;

// Name(field=value, ..., decs=(...), incs=(...)): integers in decimal, bools as 0 or 1.
std::ostream& operator<<(std::ostream& os, const Convolution& i);
std::ostream& operator<<(std::ostream& os, const DepthwiseConv& i);
std::ostream& operator<<(std::ostream& os, const LoadTile& i);
std::ostream& operator<<(std::ostream& os, const StoreTile& i);
std::ostream& operator<<(std::ostream& os, const LoadWeight& i);
std::ostream& operator<<(std::ostream& os, const BiasAddSetup& i);
std::ostream& operator<<(std::ostream& os, const ActivationSetup& i);
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& i);
std::ostream& operator<<(std::ostream& os, const ScaleSetup& i);
std::ostream& operator<<(std::ostream& os, const RunPipeline& i);
std::ostream& operator<<(std::ostream& os, const RunScale& i);
std::ostream& operator<<(std::ostream& os, const RunMaxPool& i);

}  // namespace latest
}  // namespace nyra::axo
