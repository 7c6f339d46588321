// The second-generation plug-in's own architecture record: the IP configuration it translates
// for and simulates, read from a preset name or the full key list, with the memory sizes and
// instruction field widths derived from it. Distinct from the main library's nyra::Arch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "axo/shared/encoding/arch_math.h"

namespace nyra::axo {
inline namespace orvik2c {

struct Arch {
  enum MemoryPorting : int32_t {
    OnePort = 0,
    TrueDual = 1,
    SimpleDual = 2,
  };
  enum WeightLoadingDirection : int32_t {
    Horizontal = 0,
    Vertical = 1,
  };
  enum LutApproxInterpolationMethod : int32_t {
    Direct = 0,
    Linear = 1,
  };

  // The record of a YAML text: a preset named under `arch`, else the full key list. Empty when
  // the text is rejected, after the reason went to standard output; yaml-cpp's parser exception
  // for text that is not YAML reaches the caller.
  static std::optional<Arch> FromString(const std::string& text);

  friend bool operator==(const Arch&, const Arch&) = default;

  // Read from the text (int32 keys keep the low 32 bits of the number read).
  int32_t channels = 0;
  int32_t a_width = 0;
  int32_t acc_width = 0;
  int32_t w_width = 0;
  int32_t data_mem_banks = 0;
  int32_t data_mem_bank_size = 0;
  int32_t weight_mem_banks = 0;
  int32_t weight_mem_bank_size = 0;
  int32_t acc_mem_bank_size = 0;
  int32_t max_tile_height = 0;
  int32_t max_tile_width = 0;
  int32_t max_kernel_side = 0;
  int32_t max_pad = 0;
  int32_t max_stride = 0;
  int32_t max_pool_window_side = 0;
  int32_t max_image_width = 0;
  int64_t max_data_buffer_size = 0;
  int64_t max_weight_buffer_size = 0;
  int32_t max_weight_count = 0;
  int32_t axi_data_width = 0;
  int32_t data_row_merge = 0;
  int32_t num_data_targets = 0;
  int32_t reduction_chain_length = 0;
  int32_t convolution_unit_count = 0;
  int32_t depthwise_conv_unit_count = 0;
  int32_t act_unit_count = 0;
  int32_t tile_load_unit_count = 0;
  int32_t tile_store_unit_count = 0;
  int32_t weight_load_unit_count = 0;
  MemoryPorting memory_porting = TrueDual;
  WeightLoadingDirection weight_loading_direction = Horizontal;
  int32_t lut_approx_depth = 0;
  LutApproxInterpolationMethod lut_approx_interpolation_method = Linear;
  bool with_bf16 = false;
  bool with_data_mem_to_acc_mem = false;
  int32_t dma_buffer_ptr_count = 0;
  // Only the reshaper preset sets it.
  bool is_reshaper = false;

  // Derived; all products are 32-bit signed products.
  int32_t acc_banks_per_conv_unit = 2;
  int32_t acc_mem_banks = 0;
  int32_t acc_mem_size = 0;
  int32_t data_mem_size = 0;
  int32_t weight_mem_size = 0;
  int32_t data_mem_addr_bits = 0;
  int32_t acc_mem_addr_bits = 0;
  int32_t conv_acc_addr_bits = 0;
  int32_t weight_mem_addr_bits = 0;
  int32_t max_input_height = 0;
  int32_t max_input_width = 0;
  int32_t input_height_bits = 0;
  int32_t input_width_bits = 0;
  int32_t channels_bits = 0;
  int32_t tile_height_bits = 0;
  int32_t tile_width_bits = 0;
  int32_t kernel_side_bits = 0;
  int32_t pad_bits = 0;
  int32_t pool_window_bits = 0;
  int32_t data_buffer_offset_bits = 0;
  int32_t weight_buffer_offset_bits = 0;
  int32_t image_width_bits = 0;
  int32_t image_width_bits_2 = 0;
  int32_t stride_bits = 0;
  int32_t weight_count_bits = 0;
  int32_t chain_position_bits = 0;
  int32_t image_word_bits = 32;
  int32_t dma_buffer_index_bits = 0;
  int32_t bank_rows_bits = 0;
  int32_t matmul_rows_bits = 0;
  int32_t matmul_cols_bits = 0;
  int32_t channel_group_shift_bits = 0;
  int32_t weight_decompress_groups = 8;
};

// The optional enum keys of the full key list, read from the root map with their defaults
// (TrueDual, Horizontal, Linear). Another text throws std::invalid_argument naming it.
Arch::MemoryPorting ParseMemoryPorting(YAML::Node root);
Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node root);
Arch::LutApproxInterpolationMethod ParseLutApproxInterpolationMethod(YAML::Node root);

// The text of `key`, or `default_value` when the key is absent; a value that is not a scalar
// throws yaml-cpp's conversion exception.
template <typename T>
T GetOptional(YAML::Node node, const char* key, T default_value);
extern template std::string GetOptional<std::string>(YAML::Node, const char*, std::string);

// Rejects, with std::invalid_argument naming the key and its value, a record the encoders and
// the simulator cannot work with because they would divide by zero or address nothing:
// `axi_data_width` not a positive multiple of 8; a bank count, or the size of a bank the
// memory model lays out, below 1; and on the main IP `act_unit_count` below 1, a non-zero
// convolution or depthwise unit count below it, `reduction_chain_length` below 1 with
// convolution units, or fewer than 8 `channels`. Both presets pass.
void ValidateForIp(const Arch& arch);

}  // namespace orvik2c
}  // namespace nyra::axo
