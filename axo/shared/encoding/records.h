// The instruction records two or three IP generations define alike. Each is a class template
// over a plug-in's unit types `U` (`U::SemaMap`, `U::AddressList`); a plug-in's records.h names
// its instance under the record's own name, beside the records it defines differently. The
// generic and first-generation IPs share the depthwise convolution, the tile store, the weight
// load, the scale setup and the three activation-unit runs; all three generations share the
// bias setup, and the generic and second-generation IPs the activation setup. The printers stay
// the plug-in's own, found through `U`'s namespace. Each NOP_STRUCTURE lists the members of the
// simulator record, a stored format; fields are declared in the IP's order. The records the
// second generation shares list their members with NYRA_AXO_RECORD, whose names its printer and
// label writers read. A new record holds 0, false and empty containers.
#pragma once

#include <cstdint>

#include <nop/structure.h>

#include "axo/shared/encoding/record_members.h"

namespace nyra::axo::records {

// Depthwise units; `is_small` is always false from the translator.
template <typename U>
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
  typename U::SemaMap decs;
  typename U::SemaMap incs;

  friend bool operator==(const DepthwiseConv&, const DepthwiseConv&) = default;
  NOP_STRUCTURE(DepthwiseConv, output_addr, output_height, output_width, input_addr, input_height,
                input_width, input_stride, top_pad, left_pad, weight_addr, kernel_height,
                kernel_width, x_stride, y_stride, accumulate, zero_point, signed_input, is_small,
                wait_for_idle, decs, incs);
};

// Data memory to the external data buffer. `local_stride` (0 means `tile_width`) and
// `signal_done` are encoded into the image but not part of the simulator record.
template <typename U>
struct StoreTile {
  uint32_t local_addr = 0;
  uint32_t ddr_offset = 0;
  uint32_t tile_height = 0;
  uint32_t tile_width = 0;
  uint32_t local_stride = 0;
  uint32_t stride = 0;
  bool signal_done = false;
  typename U::SemaMap decs;
  typename U::SemaMap incs;

  friend bool operator==(const StoreTile&, const StoreTile&) = default;
  NOP_STRUCTURE(StoreTile, local_addr, ddr_offset, tile_height, tile_width, stride, decs, incs);
};

// External weight buffer to weight memory; `count` weight words per lane.
template <typename U>
struct LoadWeight {
  typename U::AddressList dest_addr;
  uint32_t ddr_offset = 0;
  uint32_t count = 0;
  typename U::SemaMap decs;
  typename U::SemaMap incs;

  friend bool operator==(const LoadWeight&, const LoadWeight&) = default;
  NOP_STRUCTURE(LoadWeight, dest_addr, ddr_offset, count, decs, incs);
};

// Activation-unit setups: each loads a per-channel table from the weight memory.

template <typename U>
struct BiasAddSetup {
  bool enable_flag = false;
  uint32_t weight_addr = 0;
  typename U::SemaMap decs;
  typename U::SemaMap incs;
  NYRA_AXO_RECORD(BiasAddSetup, enable_flag, weight_addr);
};

template <typename U>
struct ActivationSetup {
  uint32_t weight_addr = 0;
  uint32_t activation_type = 0;
  typename U::SemaMap decs;
  typename U::SemaMap incs;
  NYRA_AXO_RECORD(ActivationSetup, weight_addr, activation_type);
};

// `dimension_selector` 0 loads the width table, 1 the height table.
template <typename U>
struct ScaleSetup {
  uint32_t weight_addr = 0;
  int32_t dimension_selector = 0;
  int32_t dimension_start = 0;
  int32_t dimension_size = 0;
  int32_t dimension_offset = 0;
  typename U::SemaMap decs;
  typename U::SemaMap incs;

  friend bool operator==(const ScaleSetup&, const ScaleSetup&) = default;
  NOP_STRUCTURE(ScaleSetup, weight_addr, dimension_selector, dimension_start, dimension_size,
                dimension_offset, decs, incs);
};

// Activation-unit runs. `input0_addr` of RunPipeline addresses the accumulator memory; every
// other input and output address the data memory.

template <typename U>
struct RunPipeline {
  uint32_t pattern_selector = 0;
  typename U::AddressList output_addr;
  uint32_t output_stride = 0;
  uint32_t input0_addr = 0;
  uint32_t input0_height = 0;
  uint32_t input0_width = 0;
  uint32_t input1_addr = 0;
  uint32_t input1_height = 0;
  uint32_t input1_width = 0;
  bool signed_output = false;
  typename U::SemaMap decs;
  typename U::SemaMap incs;

  friend bool operator==(const RunPipeline&, const RunPipeline&) = default;
  NOP_STRUCTURE(RunPipeline, pattern_selector, output_addr, input0_addr, input0_height,
                input0_width, input1_addr, input1_height, input1_width, decs, incs, signed_output,
                output_stride);
};

template <typename U>
struct RunScale {
  typename U::AddressList output_addr;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_stride = 0;
  bool signed_input = false;
  typename U::SemaMap decs;
  typename U::SemaMap incs;

  friend bool operator==(const RunScale&, const RunScale&) = default;
  NOP_STRUCTURE(RunScale, output_addr, output_height, output_width, input_addr, input_stride, decs,
                incs, signed_input);
};

template <typename U>
struct RunMaxPool {
  typename U::AddressList output_addr;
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
  typename U::SemaMap decs;
  typename U::SemaMap incs;

  friend bool operator==(const RunMaxPool&, const RunMaxPool&) = default;
  NOP_STRUCTURE(RunMaxPool, output_addr, output_height, output_width, input_addr, input_height,
                input_width, input_stride, top_pad, left_pad, pool_height, pool_width, x_stride,
                y_stride, pad_value, signed_input, decs, incs);
};

}  // namespace nyra::axo::records
