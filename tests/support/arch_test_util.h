// Helpers of the architecture tests: the members of an Arch in the order of the expected
// preset table, and a full key-by-key description written from a table row.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/arch.h"
#include "support/arch_preset_table.h"

namespace nyra::testing {

// Flattens an Arch into arrays and turns a row of the expected preset table into description text,
// so that tests can compare and parse whole presets at once. The array entries carry no names, so
// their order is the contract: it has to match the table, and two swapped members would still
// compile. GivenMembers and FullDescription meet in that order, since the latter pairs kGivenKeys
// with `given` by position.
inline std::array<int64_t, 30> GivenMembers(const Arch& a) {
  return {a.channels,
          a.a_width,
          a.acc_width,
          a.w_width,
          a.data_mem_banks,
          a.data_mem_bank_size,
          a.weight_mem_banks,
          a.weight_mem_bank_size,
          a.acc_mem_bank_size,
          a.max_tile_height,
          a.max_tile_width,
          a.max_kernel_side,
          a.max_pad,
          a.max_stride,
          a.max_pool_window_side,
          a.max_image_width,
          a.max_data_buffer_size,
          a.max_weight_buffer_size,
          a.max_weight_count,
          a.axi_data_width,
          a.data_row_merge,
          a.num_data_targets,
          a.reduction_chain_length,
          a.convolution_unit_count,
          a.depthwise_conv_unit_count,
          a.act_unit_count,
          a.tile_load_unit_count,
          a.tile_store_unit_count,
          a.weight_load_unit_count,
          a.permutator_unit_count};
}

// Brace initialisation rejects a narrowing conversion to int32_t at compile time, but a member
// left out would just leave a zero at the end of the array.
inline std::array<int32_t, 27> DerivedMembers(const Arch& a) {
  return {a.acc_mem_banks_per_act,
          a.acc_mem_size_per_act,
          a.data_mem_size,
          a.weight_mem_size,
          a.data_mem_addr_bits,
          a.acc_mem_addr_bits,
          a.conv_acc_mem_addr_bits,
          a.weight_mem_addr_bits,
          a.max_padded_tile_height,
          a.max_padded_tile_width,
          a.padded_tile_height_bits,
          a.padded_tile_width_bits,
          a.channels_bits,
          a.tile_height_bits,
          a.tile_width_bits,
          a.kernel_side_bits,
          a.pad_bits,
          a.pool_window_side_bits,
          a.data_buffer_addr_bits,
          a.weight_buffer_addr_bits,
          a.image_height_bits,
          a.image_width_bits,
          a.stride_bits,
          a.weight_count_bits,
          a.reduction_chain_bits,
          a.word_bits,
          a.byte_bits};
}

// The texts for the dual modes drop the "Port" of the enumerators, whereas OnePort keeps it.
inline const char* PortingText(Arch::MemoryPorting porting) {
  switch (porting) {
    case Arch::OnePort:
      return "OnePort";
    case Arch::TrueDualPort:
      return "TrueDual";
    case Arch::SimpleDualPort:
      return "SimpleDual";
  }
  // Reached only for a value outside the three enumerators; the description then has the key with
  // an empty value.
  return "";
}

// Every YAML-set value of a preset as a full description (no `arch` key; the permutator
// count has no key).
inline std::string FullDescription(const ExpectedPreset& preset) {
  std::string text;
  // Stops one short of the end because the last entry is the one without a key. Writing i + 1 on
  // the left avoids an unsigned subtraction.
  for (size_t i = 0; i + 1 < kGivenKeys.size(); ++i) {
    text += std::string(kGivenKeys[i]) + ": " + std::to_string(preset.given[i]) + "\n";
  }
  text += std::string("memory_porting: ") + PortingText(preset.memory_porting) + "\n";
  // Anything other than Vertical is written as Horizontal. The parentheses are needed because +
  // binds tighter than ?:.
  text += std::string("weight_loading_direction: ") +
          (preset.weight_loading_direction == Arch::Vertical ? "Vertical" : "Horizontal") + "\n";
  text += std::string("has_axo2: ") + (preset.has_axo2 ? "true" : "false") + "\n";
  return text;
}

// Returns a reference into the table, not a copy. A misspelt name throws with the name in the
// message, so the caller never has to test for a missing row.
inline const ExpectedPreset& ExpectedPresetNamed(const std::string& name) {
  for (const ExpectedPreset& preset : kExpectedPresets) {
    if (name == preset.name) return preset;
  }
  throw std::invalid_argument("no expected preset " + name);
}

}  // namespace nyra::testing
