// What the instruction encodings read of an IP architecture: the unit counts, the lanes, the
// list lengths and the field widths the architecture record derives. The encoders copy them out
// of a generation's record with EncodingArchOf, so the shared encoding includes no plug-in.
#pragma once

#include <cstdint>

namespace nyra::axo::encoding {

struct EncodingArch {
  int32_t channels = 0;
  int32_t a_width = 0;
  int32_t axi_data_width = 0;
  int32_t num_data_targets = 0;
  int32_t reduction_chain_length = 0;
  int32_t convolution_unit_count = 0;
  int32_t depthwise_conv_unit_count = 0;
  int32_t act_unit_count = 0;
  int32_t tile_load_unit_count = 0;
  int32_t tile_store_unit_count = 0;
  int32_t weight_load_unit_count = 0;
  int32_t data_addr_bits = 0;
  int32_t act_acc_addr_bits = 0;
  int32_t unit_acc_addr_bits = 0;
  int32_t weight_addr_bits = 0;
  int32_t padded_tile_height_bits = 0;
  int32_t padded_tile_width_bits = 0;
  int32_t channels_bits = 0;
  int32_t tile_height_bits = 0;
  int32_t tile_width_bits = 0;
  int32_t kernel_side_bits = 0;
  int32_t pad_bits = 0;
  int32_t pool_window_bits = 0;
  int32_t data_buffer_addr_bits = 0;
  int32_t weight_buffer_addr_bits = 0;
  int32_t image_width_bits = 0;
  int32_t image_offset_bits = 0;
  int32_t stride_bits = 0;
  int32_t weight_count_bits = 0;
  int32_t reduction_index_bits = 0;
  int32_t header_word_bits = 0;
};

// The members of an architecture record `Arch` that has every member of EncodingArch, with the
// same type (a narrowing one does not compile).
template <typename Arch>
EncodingArch EncodingArchOf(const Arch& arch) {
  return EncodingArch{
      .channels = arch.channels,
      .a_width = arch.a_width,
      .axi_data_width = arch.axi_data_width,
      .num_data_targets = arch.num_data_targets,
      .reduction_chain_length = arch.reduction_chain_length,
      .convolution_unit_count = arch.convolution_unit_count,
      .depthwise_conv_unit_count = arch.depthwise_conv_unit_count,
      .act_unit_count = arch.act_unit_count,
      .tile_load_unit_count = arch.tile_load_unit_count,
      .tile_store_unit_count = arch.tile_store_unit_count,
      .weight_load_unit_count = arch.weight_load_unit_count,
      .data_addr_bits = arch.data_addr_bits,
      .act_acc_addr_bits = arch.act_acc_addr_bits,
      .unit_acc_addr_bits = arch.unit_acc_addr_bits,
      .weight_addr_bits = arch.weight_addr_bits,
      .padded_tile_height_bits = arch.padded_tile_height_bits,
      .padded_tile_width_bits = arch.padded_tile_width_bits,
      .channels_bits = arch.channels_bits,
      .tile_height_bits = arch.tile_height_bits,
      .tile_width_bits = arch.tile_width_bits,
      .kernel_side_bits = arch.kernel_side_bits,
      .pad_bits = arch.pad_bits,
      .pool_window_bits = arch.pool_window_bits,
      .data_buffer_addr_bits = arch.data_buffer_addr_bits,
      .weight_buffer_addr_bits = arch.weight_buffer_addr_bits,
      .image_width_bits = arch.image_width_bits,
      .image_offset_bits = arch.image_offset_bits,
      .stride_bits = arch.stride_bits,
      .weight_count_bits = arch.weight_count_bits,
      .reduction_index_bits = arch.reduction_index_bits,
      .header_word_bits = arch.header_word_bits,
  };
}

}  // namespace nyra::axo::encoding
