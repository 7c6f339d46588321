// Full architecture descriptions of the generic IP for the simulator tests: a small
// configuration whose keys a test may override.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace nyra::test {

// 32 lanes, six data and weight banks of 8192, accumulator banks of 512, two convolution units,
// one depthwise and one act unit; every key of `overrides` replaces the default value.
inline std::string LatestArchText(const std::map<std::string, std::string>& overrides = {}) {
  std::map<std::string, std::string> keys = {
      {"channels", "32"},
      {"a_width", "8"},
      {"acc_width", "32"},
      {"w_width", "8"},
      {"data_mem_banks", "6"},
      {"data_mem_bank_size", "8192"},
      {"weight_mem_banks", "6"},
      {"weight_mem_bank_size", "8192"},
      {"acc_mem_bank_size", "512"},
      {"max_tile_height", "64"},
      {"max_tile_width", "48"},
      {"max_kernel_side", "15"},
      {"max_pad", "15"},
      {"max_stride", "4"},
      {"max_pool_window_side", "7"},
      {"max_image_width", "2048"},
      {"max_data_buffer_size", "1073741824"},
      {"max_weight_buffer_size", "536870912"},
      {"max_weight_count", "7201"},
      {"axi_data_width", "128"},
      {"convolution_unit_count", "2"},
      {"depthwise_conv_unit_count", "1"},
      {"act_unit_count", "1"},
      {"tile_load_unit_count", "1"},
      {"tile_store_unit_count", "1"},
      {"weight_load_unit_count", "2"},
      {"memory_porting", "TrueDual"},
      {"data_row_merge", "8"},
      {"num_data_targets", "1"},
      {"reduction_chain_length", "1"},
      {"weight_loading_direction", "Horizontal"},
  };
  for (const auto& [key, value] : overrides) keys[key] = value;
  std::ostringstream text;
  for (const auto& [key, value] : keys) text << key << ": " << value << "\n";
  return text.str();
}

}  // namespace nyra::test
