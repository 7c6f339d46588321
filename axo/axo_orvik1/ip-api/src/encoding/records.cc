// Printed forms of the first-generation IP's instructions, as instruction dumps, the lock-up
// report and the mismatch reports write them.
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"

#include <string_view>
#include <type_traits>

namespace nyra::axo::orvik1 {
namespace {

// Writes "Name(" and then fields separated by ", ". A label is the literal text before the
// value, "=" included (two convolution labels end in a blank). Integers print in decimal,
// bools as 0 or 1, address lists and semaphore sets by their own printers.
class Fields {
 public:
  Fields(std::ostream& os, std::string_view name) : os_(os) { os_ << name << "("; }

  template <typename T>
  Fields& F(std::string_view label, const T& value) {
    if (!first_) os_ << ", ";
    first_ = false;
    os_ << label;
    if constexpr (std::is_same_v<T, bool>) {
      os_ << (value ? '1' : '0');
    } else {
      os_ << value;
    }
    return *this;
  }

  // The two semaphore sets that end every instruction, and the closing parenthesis.
  template <typename I>
  std::ostream& Semaphores(const I& i) {
    F("decs=", i.decs).F("incs=", i.incs);
    return os_ << ")";
  }

 private:
  std::ostream& os_;
  bool first_ = true;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const Convolution& i) {
  return Fields(os, "Convolution")
      .F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width= ", i.output_width)
      .F("input_addr= ", i.input_addr)
      .F("input_height=", i.input_height)
      .F("input_width=", i.input_width)
      .F("input_stride=", i.input_stride)
      .F("top_pad=", i.top_pad)
      .F("left_pad=", i.left_pad)
      .F("weight_addr=", i.weight_addr)
      .F("kernel_height=", i.kernel_height)
      .F("kernel_width=", i.kernel_width)
      .F("x_stride=", i.x_stride)
      .F("y_stride=", i.y_stride)
      .F("accumulate=", i.accumulate)
      .F("zero_point=", i.zero_point)
      .F("signed_input=", i.signed_input)
      .F("wait_for_idle=", i.wait_for_idle)
      .F("chain_position=", i.chain_position)
      .F("reduct_mode=", i.reduct_mode)
      .F("reduct_sync_fix=", i.reduct_sync_fix)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const DepthwiseConv& i) {
  return Fields(os, "DepthwiseConv")
      .F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width=", i.output_width)
      .F("input_addr=", i.input_addr)
      .F("input_height=", i.input_height)
      .F("input_width=", i.input_width)
      .F("input_stride=", i.input_stride)
      .F("top_pad=", i.top_pad)
      .F("left_pad=", i.left_pad)
      .F("weight_addr=", i.weight_addr)
      .F("kernel_height=", i.kernel_height)
      .F("kernel_width=", i.kernel_width)
      .F("x_stride=", i.x_stride)
      .F("y_stride=", i.y_stride)
      .F("accumulate=", i.accumulate)
      .F("zero_point=", i.zero_point)
      .F("signed_input=", i.signed_input)
      .F("wait_for_idle=", i.wait_for_idle)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const LoadTile& i) {
  return Fields(os, "LoadTile")
      .F("local_addr=", i.local_addr)
      .F("ddr_offset=", i.ddr_offset)
      .F("tile_height=", i.tile_height)
      .F("tile_width=", i.tile_width)
      .F("tile_depth=", i.tile_depth)
      .F("stride=", i.stride)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const StoreTile& i) {
  return Fields(os, "StoreTile")
      .F("local_addr=", i.local_addr)
      .F("ddr_offset=", i.ddr_offset)
      .F("tile_height=", i.tile_height)
      .F("tile_width=", i.tile_width)
      .F("stride=", i.stride)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const LoadWeight& i) {
  return Fields(os, "LoadWeight")
      .F("dest_addr=", i.dest_addr)
      .F("ddr_offset=", i.ddr_offset)
      .F("count=", i.count)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const BiasAddSetup& i) {
  return Fields(os, "BiasAddSetup")
      .F("enable_flag=", i.enable_flag)
      .F("weight_addr=", i.weight_addr)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const ActivationSetup& i) {
  return Fields(os, "ActivationSetup")
      .F("enable_flag=", i.enable_flag)
      .F("weight_addr=", i.weight_addr)
      .F("activation_type=", i.activation_type)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const RequantizeSetup& i) {
  return Fields(os, "RequantizeSetup")
      .F("slot_selector=", i.slot_selector)
      .F("enable_flag=", i.enable_flag)
      .F("weight_addr=", i.weight_addr)
      .F("input_zero_point=", i.input_zero_point)
      .F("output_zero_point=", i.output_zero_point)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const ScaleSetup& i) {
  return Fields(os, "ScaleSetup")
      .F("weight_addr=", i.weight_addr)
      .F("dimension_selector=", i.dimension_selector)
      .F("dimension_start=", i.dimension_start)
      .F("dimension_size=", i.dimension_size)
      .F("dimension_offset=", i.dimension_offset)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const RunPipeline& i) {
  return Fields(os, "RunPipeline")
      .F("pattern_selector=", i.pattern_selector)
      .F("output_addr=", i.output_addr)
      .F("input0_addr=", i.input0_addr)
      .F("input0_height=", i.input0_height)
      .F("input0_width=", i.input0_width)
      .F("input1_addr=", i.input1_addr)
      .F("input1_height=", i.input1_height)
      .F("input1_width=", i.input1_width)
      .F("signed_output=", i.signed_output)
      .F("output_stride=", i.output_stride)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const RunScale& i) {
  return Fields(os, "RunScale")
      .F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width=", i.output_width)
      .F("input_addr=", i.input_addr)
      .F("input_stride=", i.input_stride)
      .F("signed_input=", i.signed_input)
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const RunMaxPool& i) {
  return Fields(os, "RunMaxPool")
      .F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width=", i.output_width)
      .F("input_addr=", i.input_addr)
      .F("input_height=", i.input_height)
      .F("input_width=", i.input_width)
      .F("input_stride=", i.input_stride)
      .F("top_pad=", i.top_pad)
      .F("left_pad=", i.left_pad)
      .F("pool_height=", i.pool_height)
      .F("pool_width=", i.pool_width)
      .F("x_stride=", i.x_stride)
      .F("y_stride=", i.y_stride)
      .F("pad_value=", i.pad_value)
      .F("signed_input=", i.signed_input)
      .Semaphores(i);
}

}  // namespace nyra::axo::orvik1
