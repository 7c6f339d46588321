// One configuration of the generic IP: lanes, element widths, memories, limits, unit counts and
// memory options, with the sizes and field widths derived from them, read from a preset name or
// the full key list. The generic translator and simulator, the first-generation plug-in and the
// device runtimes compile this source themselves, so it uses nothing of the main library.
// Distinct from the main library's nyra::Arch.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

namespace nyra::axo {
inline namespace latest {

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

  // Stores the parameters and derives the members below them, in 32-bit wrapping arithmetic.
  // Throws std::invalid_argument naming the parameter and its value when a bank size,
  // `axi_data_width` or `act_unit_count` is below 1: the encoders and the simulator divide by
  // them.
  Arch(int32_t channels, int32_t a_width, int32_t acc_width, int32_t w_width,
       int32_t data_mem_banks, int32_t data_mem_bank_size, int32_t weight_mem_banks,
       int32_t weight_mem_bank_size, int32_t acc_mem_bank_size, int32_t max_tile_height,
       int32_t max_tile_width, int32_t max_kernel_side, int32_t max_pad, int32_t max_stride,
       int32_t max_pool_window_side, int32_t max_image_width, int64_t max_data_buffer_size,
       int64_t max_weight_buffer_size, int32_t max_weight_count, int32_t axi_data_width,
       int32_t convolution_unit_count, int32_t depthwise_conv_unit_count, int32_t act_unit_count,
       int32_t tile_load_unit_count, int32_t tile_store_unit_count, int32_t weight_load_unit_count,
       MemoryPorting memory_porting, int32_t data_row_merge, int32_t num_data_targets,
       int32_t reduction_chain_length, WeightLoadingDirection weight_loading_direction);

  // The record of a YAML text: a preset named under `arch`, else the full key list. Empty when
  // the text is rejected, after the reason went to standard output; yaml-cpp's parser exception
  // for text that is not YAML reaches the caller.
  static std::optional<Arch> FromString(const std::string& text);

  friend bool operator==(const Arch&, const Arch&) = default;

  // The parameters; their names are the keys of a full description.
  int32_t channels;
  int32_t a_width;
  int32_t acc_width;
  int32_t w_width;
  int32_t data_mem_banks;
  int32_t data_mem_bank_size;
  int32_t weight_mem_banks;
  int32_t weight_mem_bank_size;
  int32_t acc_mem_bank_size;
  int32_t max_tile_height;
  int32_t max_tile_width;
  int32_t max_kernel_side;
  int32_t max_pad;
  int32_t max_stride;
  int32_t max_pool_window_side;
  int32_t max_image_width;
  int64_t max_data_buffer_size;
  int64_t max_weight_buffer_size;
  int32_t max_weight_count;
  int32_t axi_data_width;
  int32_t data_row_merge;
  int32_t num_data_targets;
  int32_t reduction_chain_length;
  int32_t convolution_unit_count;
  int32_t depthwise_conv_unit_count;
  int32_t act_unit_count;
  int32_t tile_load_unit_count;
  int32_t tile_store_unit_count;
  int32_t weight_load_unit_count;
  MemoryPorting memory_porting;
  WeightLoadingDirection weight_loading_direction;

  // Derived sizes, and the bit widths the encoder gives its fields.
  int32_t acc_banks_per_unit;
  int32_t acc_banks_per_act_unit;
  int32_t acc_mem_size_per_act_unit;
  int32_t data_mem_size;
  int32_t weight_mem_size;
  int32_t data_addr_bits;
  int32_t act_acc_addr_bits;
  int32_t unit_acc_addr_bits;
  int32_t weight_addr_bits;
  int32_t padded_tile_height;
  int32_t padded_tile_width;
  int32_t padded_tile_height_bits;
  int32_t padded_tile_width_bits;
  int32_t channels_bits;
  int32_t tile_height_bits;
  int32_t tile_width_bits;
  int32_t kernel_side_bits;
  int32_t pad_bits;
  int32_t pool_window_bits;
  int32_t data_buffer_addr_bits;
  int32_t weight_buffer_addr_bits;
  int32_t image_width_bits;
  int32_t image_offset_bits;
  int32_t stride_bits;
  int32_t weight_count_bits;
  int32_t reduction_index_bits;
  int32_t header_word_bits;
};

// The optional keys "memory_porting" (default TrueDual) and "weight_loading_direction"
// (default Horizontal) of `root`; another text throws std::invalid_argument naming it.
Arch::MemoryPorting ParseMemoryPorting(YAML::Node root);
Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node root);

// The text under `key`, or `fallback` when the map has no defined entry there; a null,
// sequence or map value throws yaml-cpp's conversion exception.
template <typename T>
T GetOptional(YAML::Node node, const char* key, T fallback);
extern template std::string GetOptional<std::string>(YAML::Node, const char*, std::string);

// The value under the deprecated `key`, after a warning line on standard output, when the map
// has a defined entry there; otherwise what `fallback` returns.
template <typename T, typename Fallback>
T CheckDeprecated(YAML::Node node, const char* key, Fallback fallback) {
  const YAML::Node& map = node;
  const YAML::Node value = map[key];
  if (!value.IsDefined()) return fallback();
  std::cout << " WARNING arch.yaml key '" << key << "' has been deprecated." << std::endl;
  return value.template as<T>();
}

}  // namespace latest
}  // namespace nyra::axo
