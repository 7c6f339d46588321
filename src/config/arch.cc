// Architecture description: the constructor with its derived members, the built-in
// presets, the YAML parser and the integer helpers.
#include "config/arch.h"

#include <algorithm>
#include <bit>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <glog/logging.h>

#include "config/arch_yaml.h"

namespace nyra {

namespace {

// Returns its argument unchanged so that it can wrap a value inside the constructor's initialiser
// list. T is deduced, which lets the 32-bit limits and the 64-bit buffer sizes share one check.
template <typename T>
T NonNegative(T value, const char* member) {
  // Zero passes: presets use it for units they do not have, such as depthwise_conv_unit_count.
  if (value < 0) {
    throw std::invalid_argument("architecture value " + std::string(member) +
                                " must not be negative, got " + std::to_string(value));
  }
  return value;
}

// A derived quantity computed in 64 bits, which the IP's 32-bit fields must hold.
int32_t Fits32(int64_t value, const char* member) {
  // Only the upper bound is tested, because the callers pass sums and products of values that
  // NonNegative has already accepted. For example, 65536 banks of 32768 give 2147483648, one more
  // than the largest int32_t, and throw.
  if (value > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("architecture value " + std::string(member) + " = " +
                                std::to_string(value) + " does not fit in 32 bits");
  }
  // The cast loses nothing once the bound above has held.
  return static_cast<int32_t>(value);
}

// One row of the table of built-in architectures, turned into an Arch by BuildPreset. The rows use
// designated initialisers, which must follow the declaration order of these fields. A field left
// out of a row becomes zero, false or null without an error, so a new field needs a value in each
// row where zero is not meant.
struct Preset {
  // The text compared with the `arch` key, by exact equality: AXOM180R0003 and AXOM180R0003_R are
  // therefore distinct whatever their order. The names must be unique, since the first match wins.
  const char* name;
  // A bank count and its bank size are multiplied in the Arch constructor, and the product must
  // fit in 32 bits. Six banks of 8192, for example, give a data_mem_size of 49152.
  int32_t channels, data_mem_banks, data_mem_bank_size, weight_mem_banks, weight_mem_bank_size,
      acc_mem_bank_size, axi_data_width;
  // Set explicitly in each row; the defaults of ParseMemoryPorting and ParseWeightLoadingDirection
  // apply only to full YAML descriptions.
  Arch::MemoryPorting memory_porting;
  Arch::WeightLoadingDirection weight_loading_direction;
  // These limits feed the bit widths derived in the Arch constructor, so raising one can widen a
  // field: a max_stride of 4 gives 4 stride_bits, while 32 gives 7.
  int32_t max_tile_height, max_tile_width, max_kernel_side, max_pad, max_stride,
      max_pool_window_side, max_image_width;
  // Held in 64 bits because several rows use 1 << 32, which no 32-bit integer can hold. The rows
  // shift an int64_t for the same reason, as shifting a plain int that far is undefined.
  int64_t max_data_buffer_size, max_weight_buffer_size;
  // Determines weight_count_bits: 7201 needs 13 bits, 14401 needs 14 and 4096 needs 12.
  int32_t max_weight_count;
  // The convolution and depthwise counts are added together when accumulator banks are shared out
  // among the activation units, so a row with 6 and 4 counts as 10 units. Zero is allowed for a
  // unit the architecture lacks.
  int32_t convolution_unit_count, depthwise_conv_unit_count, act_unit_count, tile_load_unit_count,
      tile_store_unit_count, weight_load_unit_count, permutator_unit_count, data_row_merge,
      num_data_targets, reduction_chain_length;
  // True only for AXOM180R0003 and AXOM180R0003_R.
  bool has_axo2;
  // Decides whether the built Arch receives the preset's name or nullopt. Only AXOM180R0002,
  // AXOM180R0003 and AXOM180R0003_R pass it on; code that reads Arch::name cannot recognise the
  // other presets by it.
  bool carries_name;
};

// In the order in which FromString tests the names.
// clang-format off
constexpr Preset kPresets[] = {
    {.name = "AXOK145T0001", .channels = 32,
     .data_mem_banks = 6, .data_mem_bank_size = 8192, .weight_mem_banks = 6,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 128,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 7201,
     .convolution_unit_count = 2, .depthwise_conv_unit_count = 2, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 2,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 1, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK140R0001", .channels = 64,
     .data_mem_banks = 8, .data_mem_bank_size = 8192, .weight_mem_banks = 8,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 14401,
     .convolution_unit_count = 2, .depthwise_conv_unit_count = 2, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 1, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK125T0001", .channels = 32,
     .data_mem_banks = 6, .data_mem_bank_size = 8192, .weight_mem_banks = 6,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 1024, .axi_data_width = 128,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 7201,
     .convolution_unit_count = 1, .depthwise_conv_unit_count = 1, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 2,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 1, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK120R0001", .channels = 64,
     .data_mem_banks = 8, .data_mem_bank_size = 8192, .weight_mem_banks = 8,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 14401,
     .convolution_unit_count = 1, .depthwise_conv_unit_count = 1, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 1, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK185R0001", .channels = 32,
     .data_mem_banks = 16, .data_mem_bank_size = 8192, .weight_mem_banks = 16,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 7201,
     .convolution_unit_count = 6, .depthwise_conv_unit_count = 4, .act_unit_count = 2,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 1, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK140R0002", .channels = 64,
     .data_mem_banks = 8, .data_mem_bank_size = 8192, .weight_mem_banks = 8,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 14401,
     .convolution_unit_count = 2, .depthwise_conv_unit_count = 0, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 2, .reduction_chain_length = 2, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK120R0002", .channels = 64,
     .data_mem_banks = 8, .data_mem_bank_size = 8192, .weight_mem_banks = 8,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 14401,
     .convolution_unit_count = 1, .depthwise_conv_unit_count = 0, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 1, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK185R0002", .channels = 32,
     .data_mem_banks = 16, .data_mem_bank_size = 8192, .weight_mem_banks = 16,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 7201,
     .convolution_unit_count = 6, .depthwise_conv_unit_count = 0, .act_unit_count = 2,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 4, .reduction_chain_length = 6, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK140R0003", .channels = 64,
     .data_mem_banks = 8, .data_mem_bank_size = 8192, .weight_mem_banks = 8,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 31,
     .max_stride = 32, .max_pool_window_side = 63, .max_image_width = 32768,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 14401,
     .convolution_unit_count = 2, .depthwise_conv_unit_count = 0, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 2, .reduction_chain_length = 2, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK120R0003", .channels = 64,
     .data_mem_banks = 8, .data_mem_bank_size = 8192, .weight_mem_banks = 8,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 31,
     .max_stride = 32, .max_pool_window_side = 63, .max_image_width = 32768,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 14401,
     .convolution_unit_count = 1, .depthwise_conv_unit_count = 0, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 1, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK185R0003", .channels = 32,
     .data_mem_banks = 16, .data_mem_bank_size = 8192, .weight_mem_banks = 16,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 31,
     .max_stride = 32, .max_pool_window_side = 63, .max_image_width = 32768,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 7201,
     .convolution_unit_count = 6, .depthwise_conv_unit_count = 0, .act_unit_count = 2,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 3,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 4, .reduction_chain_length = 6, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK145T0002", .channels = 32,
     .data_mem_banks = 6, .data_mem_bank_size = 8192, .weight_mem_banks = 6,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 128,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 7201,
     .convolution_unit_count = 2, .depthwise_conv_unit_count = 0, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 2,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 2, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK160R0001", .channels = 64,
     .data_mem_banks = 8, .data_mem_bank_size = 8192, .weight_mem_banks = 8,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 512,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Vertical,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 31,
     .max_stride = 32, .max_pool_window_side = 63, .max_image_width = 32768,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 14401,
     .convolution_unit_count = 3, .depthwise_conv_unit_count = 0, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 2,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 2, .reduction_chain_length = 3, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOM170R0001", .channels = 64,
     .data_mem_banks = 24, .data_mem_bank_size = 4096, .weight_mem_banks = 24,
     .weight_mem_bank_size = 4096, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::OnePort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 14401,
     .convolution_unit_count = 4, .depthwise_conv_unit_count = 0, .act_unit_count = 4,
     .tile_load_unit_count = 2, .tile_store_unit_count = 2, .weight_load_unit_count = 4,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 4, .reduction_chain_length = 4, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOM180R0001", .channels = 64,
     .data_mem_banks = 32, .data_mem_bank_size = 4096, .weight_mem_banks = 32,
     .weight_mem_bank_size = 4096, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::OnePort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 15,
     .max_stride = 4, .max_pool_window_side = 7, .max_image_width = 2048,
     .max_data_buffer_size = int64_t{1} << 30, .max_weight_buffer_size = int64_t{1} << 29,
     .max_weight_count = 14401,
     .convolution_unit_count = 6, .depthwise_conv_unit_count = 0, .act_unit_count = 3,
     .tile_load_unit_count = 2, .tile_store_unit_count = 2, .weight_load_unit_count = 4,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 4, .reduction_chain_length = 6, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOM180R0002", .channels = 64,
     .data_mem_banks = 32, .data_mem_bank_size = 4096, .weight_mem_banks = 32,
     .weight_mem_bank_size = 4096, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::OnePort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 31,
     .max_stride = 32, .max_pool_window_side = 63, .max_image_width = 8192,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 14401,
     .convolution_unit_count = 6, .depthwise_conv_unit_count = 0, .act_unit_count = 3,
     .tile_load_unit_count = 2, .tile_store_unit_count = 2, .weight_load_unit_count = 4,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 6, .reduction_chain_length = 6, .has_axo2 = false,
     .carries_name = true},
    {.name = "AXOM180R0003", .channels = 64,
     .data_mem_banks = 32, .data_mem_bank_size = 4096, .weight_mem_banks = 32,
     .weight_mem_bank_size = 4096, .acc_mem_bank_size = 512, .axi_data_width = 512,
     .memory_porting = Arch::OnePort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 4096, .max_tile_width = 4096, .max_kernel_side = 255, .max_pad = 256,
     .max_stride = 4096, .max_pool_window_side = 4096, .max_image_width = 1073741824,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 4096,
     .convolution_unit_count = 6, .depthwise_conv_unit_count = 0, .act_unit_count = 3,
     .tile_load_unit_count = 2, .tile_store_unit_count = 2, .weight_load_unit_count = 0,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 6, .reduction_chain_length = 6, .has_axo2 = true,
     .carries_name = true},
    {.name = "AXOM180R0003_R", .channels = 32,
     .data_mem_banks = 4, .data_mem_bank_size = 2048, .weight_mem_banks = 2,
     .weight_mem_bank_size = 2048, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::OnePort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 64, .max_pad = 256,
     .max_stride = 4096, .max_pool_window_side = 63, .max_image_width = 8192,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 14401,
     .convolution_unit_count = 0, .depthwise_conv_unit_count = 0, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 1,
     .permutator_unit_count = 1,
     .data_row_merge = 2, .num_data_targets = 1, .reduction_chain_length = 6, .has_axo2 = true,
     .carries_name = true},
    {.name = "AXOM190R0001", .channels = 64,
     .data_mem_banks = 48, .data_mem_bank_size = 4096, .weight_mem_banks = 48,
     .weight_mem_bank_size = 4096, .acc_mem_bank_size = 512, .axi_data_width = 256,
     .memory_porting = Arch::OnePort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 31,
     .max_stride = 32, .max_pool_window_side = 63, .max_image_width = 8192,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 14401,
     .convolution_unit_count = 8, .depthwise_conv_unit_count = 0, .act_unit_count = 4,
     .tile_load_unit_count = 2, .tile_store_unit_count = 2, .weight_load_unit_count = 4,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 4, .reduction_chain_length = 4, .has_axo2 = false,
     .carries_name = false},
    {.name = "AXOK12032x2", .channels = 32,
     .data_mem_banks = 4, .data_mem_bank_size = 8192, .weight_mem_banks = 4,
     .weight_mem_bank_size = 8192, .acc_mem_bank_size = 512, .axi_data_width = 128,
     .memory_porting = Arch::TrueDualPort, .weight_loading_direction = Arch::Horizontal,
     .max_tile_height = 64, .max_tile_width = 64, .max_kernel_side = 15, .max_pad = 31,
     .max_stride = 32, .max_pool_window_side = 63, .max_image_width = 32768,
     .max_data_buffer_size = int64_t{1} << 32, .max_weight_buffer_size = int64_t{1} << 32,
     .max_weight_count = 7201,
     .convolution_unit_count = 2, .depthwise_conv_unit_count = 0, .act_unit_count = 1,
     .tile_load_unit_count = 1, .tile_store_unit_count = 1, .weight_load_unit_count = 2,
     .permutator_unit_count = 0,
     .data_row_merge = 8, .num_data_targets = 1, .reduction_chain_length = 2, .has_axo2 = false,
     .carries_name = false},
};
// clang-format on

Arch BuildPreset(const Preset& p) {
  // Every preset has 8-bit data and weights and 32-bit accumulators.
  return Arch(p.channels, 8, 32, 8, p.data_mem_banks, p.data_mem_bank_size, p.weight_mem_banks,
              p.weight_mem_bank_size, p.acc_mem_bank_size, p.max_tile_height, p.max_tile_width,
              p.max_kernel_side, p.max_pad, p.max_stride, p.max_pool_window_side, p.max_image_width,
              p.max_data_buffer_size, p.max_weight_buffer_size, p.max_weight_count,
              p.axi_data_width, p.convolution_unit_count, p.depthwise_conv_unit_count,
              p.act_unit_count, p.tile_load_unit_count, p.tile_store_unit_count,
              p.weight_load_unit_count, p.memory_porting, p.data_row_merge, p.num_data_targets,
              p.reduction_chain_length, p.weight_loading_direction,
              p.carries_name ? std::optional<std::string>(p.name) : std::nullopt, p.has_axo2,
              p.permutator_unit_count);
}

// An integer value for a 32-bit member; values outside that range are rejected rather
// than truncated.
int32_t Int32Value(const YAML::Node& value, const char* member) {
  // Reading 64 bits first lets a value such as 3000000000 be reported with its key and number,
  // instead of failing as a bare conversion error. A missing key, or text that is not an integer,
  // throws from yaml-cpp at this point.
  const int64_t wide = value.as<int64_t>();
  // Both ends are tested here, so a negative number within range gets through; the Arch
  // constructor is what refuses it.
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("architecture key " + std::string(member) + " has value " +
                                std::to_string(wide) + ", which does not fit in 32 bits");
  }
  return static_cast<int32_t>(wide);
}

// The key doubles as the member name in the error text. The root is const, so looking up an absent
// key adds nothing to the document, and the conversion then throws.
int32_t ReadInt32(const YAML::Node& root, const char* key) { return Int32Value(root[key], key); }

// For the buffer sizes, whose presets already reach 1 << 32. It needs no range test of its own,
// because the value stays in 64 bits.
int64_t ReadInt64(const YAML::Node& root, const char* key) { return root[key].as<int64_t>(); }

// Builds an Arch from a map that spells out each limit. The integer keys are required: the first
// one that is missing or malformed throws, and FromString turns that into nullopt. Only the
// porting mode, the loading direction and has_axo2 have defaults. Range checks are left to the
// Arch constructor.
Arch ParseFullDescription(const YAML::Node& root) {
  const int32_t channels = ReadInt32(root, "channels");
  // The misspelt key is a literal that CheckDeprecated is given to look for, so correcting it
  // would change which descriptions it matches. The lambda holds the read of `a_width`, which
  // happens only if the helper calls it.
  const int32_t a_width =
      CheckDeprecated<int32_t>(root, "a_widht", [&] { return ReadInt32(root, "a_width"); });
  const int32_t acc_width = ReadInt32(root, "acc_width");
  const int32_t w_width = ReadInt32(root, "w_width");
  // Each factor fits in 32 bits by itself, but the constructor also rejects a bank count and bank
  // size whose product does not. The same holds for the weight memory below.
  const int32_t data_mem_banks = ReadInt32(root, "data_mem_banks");
  const int32_t data_mem_bank_size = ReadInt32(root, "data_mem_bank_size");
  const int32_t weight_mem_banks = ReadInt32(root, "weight_mem_banks");
  const int32_t weight_mem_bank_size = ReadInt32(root, "weight_mem_bank_size");
  const int32_t acc_mem_bank_size = ReadInt32(root, "acc_mem_bank_size");
  // The constructor adds max_pad and 1 to each tile limit, so a description using the largest
  // int32_t here is rejected even though the key itself reads without error.
  const int32_t max_tile_height = ReadInt32(root, "max_tile_height");
  const int32_t max_tile_width = ReadInt32(root, "max_tile_width");
  const int32_t max_kernel_side = ReadInt32(root, "max_kernel_side");
  const int32_t max_pad = ReadInt32(root, "max_pad");
  const int32_t max_stride = ReadInt32(root, "max_stride");
  const int32_t max_pool_window_side = ReadInt32(root, "max_pool_window_side");
  // Gives both image_width_bits and image_height_bits; no separate height key is read.
  const int32_t max_image_width = ReadInt32(root, "max_image_width");
  // The two buffer sizes are the only integers read without the 32-bit limit.
  const int64_t max_data_buffer_size = ReadInt64(root, "max_data_buffer_size");
  const int64_t max_weight_buffer_size = ReadInt64(root, "max_weight_buffer_size");
  const int32_t max_weight_count = ReadInt32(root, "max_weight_count");
  const int32_t axi_data_width = ReadInt32(root, "axi_data_width");
  const int32_t convolution_unit_count = ReadInt32(root, "convolution_unit_count");
  const int32_t depthwise_conv_unit_count = ReadInt32(root, "depthwise_conv_unit_count");
  // Zero is accepted and means that no accumulator memory is assigned per activation unit: the
  // constructor then sets those derived values to 0 instead of dividing.
  const int32_t act_unit_count = ReadInt32(root, "act_unit_count");
  const int32_t tile_load_unit_count = ReadInt32(root, "tile_load_unit_count");
  const int32_t tile_store_unit_count = ReadInt32(root, "tile_store_unit_count");
  const int32_t weight_load_unit_count = ReadInt32(root, "weight_load_unit_count");
  // Unlike the integers around it, this key may be absent, which gives TrueDualPort. An unknown
  // word throws.
  const Arch::MemoryPorting memory_porting = ParseMemoryPorting(root);
  const int32_t data_row_merge = ReadInt32(root, "data_row_merge");
  const int32_t num_data_targets = ReadInt32(root, "num_data_targets");
  const int32_t reduction_chain_length = ReadInt32(root, "reduction_chain_length");
  // An absent key gives Horizontal; an unknown word throws.
  const Arch::WeightLoadingDirection weight_loading_direction = ParseWeightLoadingDirection(root);
  const bool has_axo2 = GetOptional<bool>(root, "has_axo2", false);
  // The arguments are matched by position and nearly all are integers, so two swapped ones would
  // still compile; keep them in step with the constructor's parameter list. The fixed nullopt and
  // 0 at the end mean that an architecture read this way has no name and no permutator unit, even
  // if the YAML has keys for them.
  return Arch(channels, a_width, acc_width, w_width, data_mem_banks, data_mem_bank_size,
              weight_mem_banks, weight_mem_bank_size, acc_mem_bank_size, max_tile_height,
              max_tile_width, max_kernel_side, max_pad, max_stride, max_pool_window_side,
              max_image_width, max_data_buffer_size, max_weight_buffer_size, max_weight_count,
              axi_data_width, convolution_unit_count, depthwise_conv_unit_count, act_unit_count,
              tile_load_unit_count, tile_store_unit_count, weight_load_unit_count, memory_porting,
              data_row_merge, num_data_targets, reduction_chain_length, weight_loading_direction,
              std::nullopt, has_axo2, 0);
}

}  // namespace

// Checks the given values in the initialiser list, then derives sizes and bit widths in the body.
// The parameters hide the members of the same name in both places; this is harmless for the
// numbers, as NonNegative returns them unchanged. The `name` parameter has been moved from by the
// time the body runs, so the body must not read it. Any failed check throws std::invalid_argument
// and no Arch comes into being.
Arch::Arch(int32_t channels, int32_t a_width, int32_t acc_width, int32_t w_width,
           int32_t data_mem_banks, int32_t data_mem_bank_size, int32_t weight_mem_banks,
           int32_t weight_mem_bank_size, int32_t acc_mem_bank_size, int32_t max_tile_height,
           int32_t max_tile_width, int32_t max_kernel_side, int32_t max_pad, int32_t max_stride,
           int32_t max_pool_window_side, int32_t max_image_width, int64_t max_data_buffer_size,
           int64_t max_weight_buffer_size, int32_t max_weight_count, int32_t axi_data_width,
           int32_t convolution_unit_count, int32_t depthwise_conv_unit_count,
           int32_t act_unit_count, int32_t tile_load_unit_count, int32_t tile_store_unit_count,
           int32_t weight_load_unit_count, MemoryPorting memory_porting, int32_t data_row_merge,
           int32_t num_data_targets, int32_t reduction_chain_length,
           WeightLoadingDirection weight_loading_direction, std::optional<std::string> name,
           bool has_axo2, int32_t permutator_unit_count)
    : channels(NonNegative(channels, "channels")),
      a_width(NonNegative(a_width, "a_width")),
      acc_width(NonNegative(acc_width, "acc_width")),
      w_width(NonNegative(w_width, "w_width")),
      data_mem_banks(NonNegative(data_mem_banks, "data_mem_banks")),
      data_mem_bank_size(NonNegative(data_mem_bank_size, "data_mem_bank_size")),
      weight_mem_banks(NonNegative(weight_mem_banks, "weight_mem_banks")),
      weight_mem_bank_size(NonNegative(weight_mem_bank_size, "weight_mem_bank_size")),
      acc_mem_bank_size(NonNegative(acc_mem_bank_size, "acc_mem_bank_size")),
      max_tile_height(NonNegative(max_tile_height, "max_tile_height")),
      max_tile_width(NonNegative(max_tile_width, "max_tile_width")),
      max_kernel_side(NonNegative(max_kernel_side, "max_kernel_side")),
      max_pad(NonNegative(max_pad, "max_pad")),
      max_stride(NonNegative(max_stride, "max_stride")),
      max_pool_window_side(NonNegative(max_pool_window_side, "max_pool_window_side")),
      max_image_width(NonNegative(max_image_width, "max_image_width")),
      max_data_buffer_size(NonNegative(max_data_buffer_size, "max_data_buffer_size")),
      max_weight_buffer_size(NonNegative(max_weight_buffer_size, "max_weight_buffer_size")),
      max_weight_count(NonNegative(max_weight_count, "max_weight_count")),
      axi_data_width(NonNegative(axi_data_width, "axi_data_width")),
      data_row_merge(NonNegative(data_row_merge, "data_row_merge")),
      num_data_targets(NonNegative(num_data_targets, "num_data_targets")),
      reduction_chain_length(NonNegative(reduction_chain_length, "reduction_chain_length")),
      convolution_unit_count(NonNegative(convolution_unit_count, "convolution_unit_count")),
      depthwise_conv_unit_count(
          NonNegative(depthwise_conv_unit_count, "depthwise_conv_unit_count")),
      act_unit_count(NonNegative(act_unit_count, "act_unit_count")),
      tile_load_unit_count(NonNegative(tile_load_unit_count, "tile_load_unit_count")),
      tile_store_unit_count(NonNegative(tile_store_unit_count, "tile_store_unit_count")),
      weight_load_unit_count(NonNegative(weight_load_unit_count, "weight_load_unit_count")),
      permutator_unit_count(NonNegative(permutator_unit_count, "permutator_unit_count")),
      memory_porting(memory_porting),
      weight_loading_direction(weight_loading_direction),
      name(std::move(name)),
      has_axo2(has_axo2),
      acc_mem_banks_per_conv(2) {
  // Every product and sum is formed in 64 bits and must fit the 32-bit member.
  const int64_t units = int64_t{convolution_unit_count} + depthwise_conv_unit_count;
  // Shares the accumulator banks of all convolution units among the activation units. AXOK185R0001
  // has 6 + 4 = 10 units with 2 banks each, so its 2 activation units get 20 / 2 = 10. The
  // division truncates, and the 32-bit limit applies to the product before it. Without an
  // activation unit the result is 0, which avoids dividing by zero.
  acc_mem_banks_per_act =
      act_unit_count < 1
          ? 0
          : Fits32(
                units * acc_mem_banks_per_conv,
                "(convolution_unit_count + depthwise_conv_unit_count) * acc_mem_banks_per_conv") /
                act_unit_count;
  // Uses the bank count set just above, so the two statements must stay in this order. For
  // AXOK185R0001 it is 512 * 10 = 5120.
  acc_mem_size_per_act =
      act_unit_count < 1
          ? 0
          : Fits32(int64_t{acc_mem_bank_size} * acc_mem_banks_per_act, "acc_mem_size_per_act");
  // The total over all banks, from which the address width below is taken; 32 banks of 4096 give
  // 131072.
  data_mem_size = Fits32(int64_t{data_mem_banks} * data_mem_bank_size, "data_mem_size");
  weight_mem_size = Fits32(int64_t{weight_mem_banks} * weight_mem_bank_size, "weight_mem_size");
  // The address widths need the sizes computed above. A size that is not a power of two rounds up:
  // 49152 takes 16 bits, because 15 bits reach only 32768 addresses.
  data_mem_addr_bits = Log2Ceil(data_mem_size);
  // With no activation units, or no convolution units, the size is 0 and so is the width;
  // AXOM180R0003_R is such a case. A size of 5120 gives 13 bits.
  acc_mem_addr_bits = Log2Ceil(acc_mem_size_per_act);
  // Covers the banks of a single convolution unit and therefore does not depend on the activation
  // units. Two banks of 512 give 1024 addresses and 10 bits.
  conv_acc_mem_addr_bits = Log2Ceil(Fits32(int64_t{acc_mem_bank_size} * acc_mem_banks_per_conv,
                                           "acc_mem_bank_size * acc_mem_banks_per_conv"));
  weight_mem_addr_bits = Log2Ceil(weight_mem_size);
  // Widening the first operand makes the whole sum 64-bit, so limits near the top of int32_t reach
  // the check instead of overflowing. A tile of 64 with a padding of 15 gives 80.
  max_padded_tile_height = Fits32(int64_t{max_tile_height} + max_pad + 1, "max_padded_tile_height");
  max_padded_tile_width = Fits32(int64_t{max_tile_width} + max_pad + 1, "max_padded_tile_width");
  // Taken from the padded limit, not from max_tile_height, so a larger max_pad can widen it as
  // well. For 80 it is 7 + 1 = 8 bits.
  padded_tile_height_bits = Log2Ceil(max_padded_tile_height) + 1;
  padded_tile_width_bits = Log2Ceil(max_padded_tile_width) + 1;
  // The extra bit lets the field hold the channel count itself: 64 channels give 6 + 1 = 7 bits,
  // whereas 6 bits would stop at 63.
  channels_bits = Log2Ceil(channels) + 1;
  // Adding 1 before taking the logarithm makes room for the limit itself. A limit of 64 gives
  // Log2Ceil(65) = 7 bits; Log2Ceil(64) would give 6, which ends at 63.
  tile_height_bits = Log2Ceil(Fits32(int64_t{max_tile_height} + 1, "max_tile_height + 1"));
  tile_width_bits = Log2Ceil(Fits32(int64_t{max_tile_width} + 1, "max_tile_width + 1"));
  // Here the 1 is added after the logarithm: a side of 15 gives 4 + 1 = 5 bits, and 255 gives 9.
  kernel_side_bits = Log2Ceil(max_kernel_side) + 1;
  // Both adjustments apply: the inner 1 includes the limit itself, and the outer one adds a
  // further bit. A padding of 15 gives Log2Ceil(16) + 1 = 5, and 31 gives 6.
  pad_bits = Log2Ceil(Fits32(int64_t{max_pad} + 1, "max_pad + 1")) + 1;
  // Only the inner 1 is added, so a window side of 7 takes exactly 3 bits and 63 takes 6.
  pool_window_side_bits =
      Log2Ceil(Fits32(int64_t{max_pool_window_side} + 1, "max_pool_window_side + 1"));
  // Log2Ceil takes 64-bit values, so the buffer sizes go in directly, without Fits32. A size of 1
  // << 30 gives 30 bits and 1 << 32 gives 32.
  data_buffer_addr_bits = Log2Ceil(max_data_buffer_size);
  weight_buffer_addr_bits = Log2Ceil(max_weight_buffer_size);
  // The height uses the width limit as well, since the description has no limit of its own for
  // image height. A limit of 2048 gives 11 bits for each.
  image_height_bits = Log2Ceil(max_image_width);
  image_width_bits = Log2Ceil(max_image_width);
  // Formed like pad_bits, with both additions: a stride of 4 gives Log2Ceil(5) + 1 = 4 bits.
  stride_bits = Log2Ceil(Fits32(int64_t{max_stride} + 1, "max_stride + 1")) + 1;
  weight_count_bits = Log2Ceil(max_weight_count);
  // Log2Up keeps at least one bit for a chain of length 1, where Log2Ceil would give 0. A length
  // of 6 gives 3 bits.
  reduction_chain_bits = Log2Up(reduction_chain_length);
  // These two are the same for every architecture and do not follow a_width, w_width or acc_width.
  word_bits = 32;
  byte_bits = 8;
}

// Joins the names in table order, with a comma between them, for the error text of
// CheckArchPresetName. Because it reads kPresets, a new row shows up without a change here.
std::string ArchPresetNames() {
  std::string names;
  for (const Preset& preset : kPresets)
    names += (names.empty() ? "" : ", ") + std::string(preset.name);
  return names;
}

// Gives a clear error for a misspelt preset name, and judges nothing else. It returns silently for
// text that is not a lone `arch` entry, so returning does not mean that FromString will succeed.
// Unlike FromString, it reports an unknown name by throwing.
void CheckArchPresetName(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    // Text that cannot be parsed as YAML is not a wrong preset name, so it is left for others to
    // report.
    return;
  }
  // The order of the tests matters: indexing is tried only once the root is known to be a map,
  // because yaml-cpp throws when a scalar is indexed by key. A map with further keys next to
  // `arch` is let through, as it may be a full description.
  if (!root.IsMap() || root.size() != 1 || !root["arch"] || !root["arch"].IsScalar()) return;
  const std::string name = root["arch"].Scalar();
  for (const Preset& preset : kPresets) {
    if (name == preset.name) return;
  }
  // Reached only when the loop found no equal name. The message repeats the whole text as well as
  // the name, so the user sees where it came from.
  throw std::runtime_error("Wrong arch config '" + text + "': '" + name +
                           "' is not a preset; the presets are " + ArchPresetNames());
}

// Accepts either a map whose `arch` names a preset or a map with the full set of keys. Failures
// inside the try block, including those thrown by the Arch constructor, are printed to standard
// output and become nullopt, so callers must test the result.
std::optional<Arch> Arch::FromString(const std::string& text) {
  // This stands outside the try block, so a YAML syntax error reaches the caller as an exception
  // and not as nullopt.
  const YAML::Node root = YAML::Load(text);
  // Text can be valid YAML and still not be a map: a bare word loads as a scalar, and an empty
  // document as null. Both end here.
  if (!root.IsMap()) {
    std::cout << "ERROR parsing architecture: string '" << text << "' does not have YAML format."
              << std::endl;
    return std::nullopt;
  }
  try {
    // An `arch` entry that is not a scalar, such as a list, throws inside the try block and so
    // yields nullopt.
    const std::string preset_name = GetOptional<std::string>(root, "arch", "");
    for (const Preset& preset : kPresets) {
      // A matching preset wins outright: any other keys in the map are ignored, so they cannot
      // override single values of the preset.
      if (preset_name == preset.name) return BuildPreset(preset);
    }
    // A name that matches no preset is not an error in itself. The map is then read as a full
    // description, and if it holds nothing but the name, the first required key that is missing
    // causes the failure.
    return ParseFullDescription(root);
  } catch (const std::exception& e) {
    std::cout << " ERROR: caught exception during arch parsing: " << e.what() << std::endl;
    return std::nullopt;
  }
}

// Maps the YAML words to the enumerators; they are case-sensitive and lack the `Port` suffix of
// the dual modes, so `TrueDualPort` in a file is refused. An absent key gives true dual porting,
// but a key present with a null value throws.
Arch::MemoryPorting ParseMemoryPorting(YAML::Node node) {
  const std::string text = GetOptional<std::string>(node, "memory_porting", "TrueDual");
  if (text == "OnePort") return Arch::OnePort;
  if (text == "TrueDual") return Arch::TrueDualPort;
  if (text == "SimpleDual") return Arch::SimpleDualPort;
  throw std::invalid_argument("incorrect memory porting mode: " + text);
}

// Works like ParseMemoryPorting: an absent key means Horizontal, and any word other than the two
// exact spellings throws.
Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node node) {
  const std::string text = GetOptional<std::string>(node, "weight_loading_direction", "Horizontal");
  if (text == "Horizontal") return Arch::Horizontal;
  if (text == "Vertical") return Arch::Vertical;
  throw std::invalid_argument("incorrect weight memory loading direction: " + text);
}

// The default covers only an absent key. One that is present but null, or of the wrong kind,
// throws a yaml-cpp exception, so a mistyped value is not silently replaced by the default.
template <typename T>
T GetOptional(YAML::Node node, const char* key, T default_value) {
  // The const reference selects yaml-cpp's const operator[], which returns an undefined node for
  // an absent key instead of creating an entry in the caller's document.
  const YAML::Node& map = node;
  const YAML::Node value = map[key];
  // Tests whether the node is defined, not whether its value is true: a key set to `false` or null
  // continues below.
  if (!value) return default_value;
  if constexpr (std::is_same_v<T, std::string>) {
    // yaml-cpp would read a null value as the text "null"; only a scalar is text.
    if (!value.IsScalar()) throw YAML::TypedBadConversion<std::string>(value.Mark());
    // Returns the scalar's text as written, so a number or a boolean is accepted as a string too.
    return value.Scalar();
  } else {
    // Throws if the text does not convert to T, for instance a word that is no boolean for
    // has_axo2.
    return value.as<T>();
  }
}

// The template's body is in this source file, so other translation units can link only against the
// types instantiated here. Using GetOptional with a further type elsewhere needs another line like
// these.
template std::string GetOptional<std::string>(YAML::Node, const char*, std::string);
template bool GetOptional<bool>(YAML::Node, const char*, bool);

// Only prints, to standard output like the errors of FromString and not to the glog log; it
// neither throws nor stops the parsing.
void WarnDeprecatedArchKey(const char* key) {
  std::cout << " WARNING arch.yaml key '" << key << "' has been deprecated." << std::endl;
}

// The number of bits needed to number `value` distinct items from 0. A negative argument aborts
// the process through CHECK and cannot be caught as an exception; the Arch constructor never
// triggers this, as its values have already passed NonNegative.
int32_t Log2Ceil(int64_t value) {
  CHECK(value >= 0);
  // Taking the width of value - 1 keeps exact powers of two from rounding up: 8 gives the width of
  // 7, which is 3, while 9 gives the width of 8, which is 4. Zero is handled apart so that the
  // subtraction cannot wrap around; 0 and 1 both yield 0.
  const uint64_t x = value >= 1 ? static_cast<uint64_t>(value - 1) : 0;
  return static_cast<int32_t>(std::bit_width(x));
}

// For fields that must exist even when there is a single value to encode: 0 and 1 give 1 here, and
// from 2 upwards the result equals Log2Ceil.
int32_t Log2Up(int64_t value) { return std::max(Log2Ceil(value), 1); }

int32_t Log2Floor(int64_t value) {
  const int32_t ceil = Log2Ceil(value);
  // The two logarithms agree only for powers of two: 8 gives 3, while 10 has a ceiling of 4 and,
  // as 16 is not 10, gives 3. The shift is unsigned because the ceiling can reach 63, which would
  // overflow a signed 64-bit value. For 0 the result is -1.
  return (uint64_t{1} << ceil) == static_cast<uint64_t>(value) ? ceil : ceil - 1;
}

// Expects a non-negative value, and the sum below must fit in 64 bits. The step need not be a
// power of two.
int64_t RoundUpTo(int64_t value, int64_t step) {
  CHECK_GT(step, 0);
  // Overshoots by step - 1 and then drops the remainder: 10 with step 8 gives 17 - 1 = 16, and 16
  // gives 23 - 7 = 16, so multiples stay as they are.
  const int64_t c = value + step - 1;
  return c - c % step;
}

// Rounds towards positive infinity for every combination of signs, whereas C++ division rounds
// towards zero. A zero divisor aborts through CHECK.
int32_t CeilDiv(int32_t a, int32_t b) {
  CHECK_NE(b, 0);
  // Exact in 64 bits: truncating division, then one up when the remainder has the
  // divisor's sign.
  const int64_t wide_a = a;
  // Both operands are widened because the smallest int32_t divided by -1 gives 2147483648, which
  // overflows in 32 bits.
  const int64_t wide_b = b;
  int64_t quotient = wide_a / wide_b;
  const int64_t remainder = wide_a % wide_b;
  // A remainder takes the dividend's sign, so equal signs mean a positive quotient that was cut
  // down. 7 / 2 is 3 remainder 1 and becomes 4; -7 / 2 is -3 remainder -1 and stays -3, already
  // the ceiling; -7 / -2 becomes 4.
  if (remainder != 0 && ((remainder > 0) == (wide_b > 0))) ++quotient;
  // Only the upper bound can be exceeded, in the case of the smallest int32_t divided by -1, and
  // this then aborts instead of returning a wrapped value.
  CHECK_LE(quotient, std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(quotient);
}

}  // namespace nyra
