// Expected members of every architecture preset, written out value by value (the
// derived members worked out from their formulas apart from the library), shared by the
// architecture and query tests.
#pragma once

#include <array>
#include <cstdint>

#include "arch.h"

namespace nyra::testing {

// The members a full description sets, in the order of the YAML keys below.
inline constexpr std::array<const char*, 30> kGivenKeys = {
    "channels",
    "a_width",
    "acc_width",
    "w_width",
    "data_mem_banks",
    "data_mem_bank_size",
    "weight_mem_banks",
    "weight_mem_bank_size",
    "acc_mem_bank_size",
    "max_tile_height",
    "max_tile_width",
    "max_kernel_side",
    "max_pad",
    "max_stride",
    "max_pool_window_side",
    "max_image_width",
    "max_data_buffer_size",
    "max_weight_buffer_size",
    "max_weight_count",
    "axi_data_width",
    "data_row_merge",
    "num_data_targets",
    "reduction_chain_length",
    "convolution_unit_count",
    "depthwise_conv_unit_count",
    "act_unit_count",
    "tile_load_unit_count",
    "tile_store_unit_count",
    "weight_load_unit_count",
    "permutator_unit_count",
};

// The derived members, in declaration order.
inline constexpr std::array<const char*, 27> kDerivedNames = {
    "acc_mem_banks_per_act",
    "acc_mem_size_per_act",
    "data_mem_size",
    "weight_mem_size",
    "data_mem_addr_bits",
    "acc_mem_addr_bits",
    "conv_acc_mem_addr_bits",
    "weight_mem_addr_bits",
    "max_padded_tile_height",
    "max_padded_tile_width",
    "padded_tile_height_bits",
    "padded_tile_width_bits",
    "channels_bits",
    "tile_height_bits",
    "tile_width_bits",
    "kernel_side_bits",
    "pad_bits",
    "pool_window_side_bits",
    "data_buffer_addr_bits",
    "weight_buffer_addr_bits",
    "image_height_bits",
    "image_width_bits",
    "stride_bits",
    "weight_count_bits",
    "reduction_chain_bits",
    "word_bits",
    "byte_bits",
};

// One row of the table below. It is an aggregate filled by position, so the order of these members
// is part of the format: moving one, or adding one in the middle, means editing every row. A
// member added at the end and left out of a row is value-initialised without an error, so a
// forgotten expectation would read as 0 or false. The two arrays hold no names of their own; a
// value gets its meaning only from the entry at the same index in kGivenKeys or kDerivedNames, and
// those lists have to change together with the rows.
struct ExpectedPreset {
  // A pointer to a string literal, so comparing it with == compares addresses and not text.
  // Compare whole strings as well: AXOM180R0003 is also the beginning of AXOM180R0003_R, and a
  // prefix match would mix up two rows with very different values.
  const char* name;
  // The elements are 64 bits wide because some rows give 4294967296 for max_data_buffer_size and
  // max_weight_buffer_size, one more than an unsigned 32-bit integer can hold. The array length
  // catches a value too many at compile time, but not one too few: the values after the gap move
  // up one key and the last becomes 0. That is hard to spot, since permutator_unit_count is 0 in
  // nearly all rows; only AXOM180R0003_R has 1 there.
  std::array<int64_t, 30> given;  // by kGivenKeys; permutator_unit_count last
  // Kept outside the integer array because it is an enumerated setting and has no entry in
  // kGivenKeys, so a loop over the keys does not cover it and it needs a comparison of its own.
  // The AXOK rows hold TrueDualPort and the AXOM rows OnePort.
  Arch::MemoryPorting memory_porting;
  // Also absent from kGivenKeys. AXOK160R0001 is the only row with Vertical, so it alone would
  // show a preset that wrongly keeps Horizontal.
  Arch::WeightLoadingDirection weight_loading_direction;
  // A separate expectation, because the name member above is filled in every row and cannot tell
  // the cases apart. It is true for AXOM180R0002, AXOM180R0003 and AXOM180R0003_R.
  bool carries_name;
  // True for AXOM180R0003 and AXOM180R0003_R. Both also set carries_name, but AXOM180R0002 sets
  // carries_name alone, so one flag cannot be worked out from the other.
  bool has_axo2;
  // Follows from given, so a change there usually needs one here. In AXOK145T0001, 2 convolution
  // and 2 depthwise units on 1 act unit go with 8 accumulator banks, and 8 * 512 is 4096. Its data
  // memory is 6 * 8192 = 49152, which needs 16 address bits because 15 reach only 32768. A tile of
  // 64 with a pad of 15 gives 64 + 15 + 1 = 80. AXOM180R0003_R has neither kind of convolution
  // unit, so its banks, size and acc_mem_addr_bits are all 0. The largest value, 196608, fits 32
  // bits easily.
  std::array<int32_t, 27> derived;  // by kDerivedNames
};

// In the order in which the parser tests the names.
inline const ExpectedPreset kExpectedPresets[] = {
    {"AXOK145T0001",
     {32, 8, 32, 8, 6, 8192, 6, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 7201, 128, 8, 1, 1, 2, 2, 1, 1, 1, 2, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {8, 4096, 49152, 49152, 16, 12, 10, 16, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 1, 32, 8}},
    {"AXOK140R0001",
     {64, 8, 32, 8, 8, 8192, 8, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 14401, 256, 8, 1, 1, 2, 2, 1, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {8, 4096, 65536, 65536, 16, 12, 10, 16, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 1, 32, 8}},
    {"AXOK125T0001",
     {32, 8, 32, 8, 6, 8192, 6, 8192, 1024, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 7201, 128, 8, 1, 1, 1, 1, 1, 1, 1, 2, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {4, 4096, 49152, 49152, 16, 12, 11, 16, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 1, 32, 8}},
    {"AXOK120R0001",
     {64, 8, 32, 8, 8, 8192, 8, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 14401, 256, 8, 1, 1, 1, 1, 1, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {4, 2048, 65536, 65536, 16, 11, 10, 16, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 1, 32, 8}},
    {"AXOK185R0001",
     {32, 8, 32, 8, 16, 8192, 16, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 7201, 256, 8, 1, 1, 6, 4, 2, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {10, 5120, 131072, 131072, 17, 13, 10, 17, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 1, 32, 8}},
    {"AXOK140R0002",
     {64, 8, 32, 8, 8, 8192, 8, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 14401, 256, 8, 2, 2, 2, 0, 1, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {4, 2048, 65536, 65536, 16, 11, 10, 16, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 1, 32, 8}},
    {"AXOK120R0002",
     {64, 8, 32, 8, 8, 8192, 8, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 14401, 256, 8, 1, 1, 1, 0, 1, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {2, 1024, 65536, 65536, 16, 10, 10, 16, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 1, 32, 8}},
    {"AXOK185R0002",
     {32, 8, 32, 8, 16, 8192, 16, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 7201, 256, 8, 4, 6, 6, 0, 2, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {6, 3072, 131072, 131072, 17, 12, 10, 17, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 3, 32, 8}},
    {"AXOK140R0003",
     {64, 8, 32, 8, 8, 8192, 8, 8192, 512, 64, 64, 15, 31, 32, 63, 32768, 4294967296, 4294967296, 14401, 256, 8, 2, 2, 2, 0, 1, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {4, 2048, 65536, 65536, 16, 11, 10, 16, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 14, 1, 32, 8}},
    {"AXOK120R0003",
     {64, 8, 32, 8, 8, 8192, 8, 8192, 512, 64, 64, 15, 31, 32, 63, 32768, 4294967296, 4294967296, 14401, 256, 8, 1, 1, 1, 0, 1, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {2, 1024, 65536, 65536, 16, 10, 10, 16, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 14, 1, 32, 8}},
    {"AXOK185R0003",
     {32, 8, 32, 8, 16, 8192, 16, 8192, 512, 64, 64, 15, 31, 32, 63, 32768, 4294967296, 4294967296, 7201, 256, 8, 4, 6, 6, 0, 2, 1, 1, 3, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {6, 3072, 131072, 131072, 17, 12, 10, 17, 96, 96, 8, 8, 6, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 13, 3, 32, 8}},
    {"AXOK145T0002",
     {32, 8, 32, 8, 6, 8192, 6, 8192, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 7201, 128, 8, 1, 2, 2, 0, 1, 1, 1, 2, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {4, 2048, 49152, 49152, 16, 11, 10, 16, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 1, 32, 8}},
    {"AXOK160R0001",
     {64, 8, 32, 8, 8, 8192, 8, 8192, 512, 64, 64, 15, 31, 32, 63, 32768, 4294967296, 4294967296, 14401, 512, 8, 2, 3, 3, 0, 1, 1, 1, 2, 0},
     Arch::TrueDualPort, Arch::Vertical, false, false,
     {6, 3072, 65536, 65536, 16, 12, 10, 16, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 14, 2, 32, 8}},
    {"AXOM170R0001",
     {64, 8, 32, 8, 24, 4096, 24, 4096, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 14401, 256, 8, 4, 4, 4, 0, 4, 2, 2, 4, 0},
     Arch::OnePort, Arch::Horizontal, false, false,
     {2, 1024, 98304, 98304, 17, 10, 10, 17, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 2, 32, 8}},
    {"AXOM180R0001",
     {64, 8, 32, 8, 32, 4096, 32, 4096, 512, 64, 64, 15, 15, 4, 7, 2048, 1073741824, 536870912, 14401, 256, 8, 4, 6, 6, 0, 3, 2, 2, 4, 0},
     Arch::OnePort, Arch::Horizontal, false, false,
     {4, 2048, 131072, 131072, 17, 11, 10, 17, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 3, 32, 8}},
    {"AXOM180R0002",
     {64, 8, 32, 8, 32, 4096, 32, 4096, 512, 64, 64, 15, 31, 32, 63, 8192, 4294967296, 4294967296, 14401, 256, 8, 6, 6, 6, 0, 3, 2, 2, 4, 0},
     Arch::OnePort, Arch::Horizontal, true, false,
     {4, 2048, 131072, 131072, 17, 11, 10, 17, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 13, 13, 7, 14, 3, 32, 8}},
    {"AXOM180R0003",
     {64, 8, 32, 8, 32, 4096, 32, 4096, 512, 4096, 4096, 255, 256, 4096, 4096, 1073741824, 4294967296, 4294967296, 4096, 512, 8, 6, 6, 6, 0, 3, 2, 2, 0, 0},
     Arch::OnePort, Arch::Horizontal, true, true,
     {4, 2048, 131072, 131072, 17, 11, 10, 17, 4353, 4353, 14, 14, 7, 13, 13, 9, 10, 13, 32, 32, 30, 30, 14, 12, 3, 32, 8}},
    {"AXOM180R0003_R",
     {32, 8, 32, 8, 4, 2048, 2, 2048, 512, 64, 64, 64, 256, 4096, 63, 8192, 4294967296, 4294967296, 14401, 256, 2, 1, 6, 0, 0, 1, 1, 1, 1, 1},
     Arch::OnePort, Arch::Horizontal, true, true,
     {0, 0, 8192, 4096, 13, 0, 10, 12, 321, 321, 10, 10, 6, 7, 7, 7, 10, 6, 32, 32, 13, 13, 14, 14, 3, 32, 8}},
    {"AXOM190R0001",
     {64, 8, 32, 8, 48, 4096, 48, 4096, 512, 64, 64, 15, 31, 32, 63, 8192, 4294967296, 4294967296, 14401, 256, 8, 4, 4, 8, 0, 4, 2, 2, 4, 0},
     Arch::OnePort, Arch::Horizontal, false, false,
     {4, 2048, 196608, 196608, 18, 11, 10, 18, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 13, 13, 7, 14, 2, 32, 8}},
    {"AXOK12032x2",
     {32, 8, 32, 8, 4, 8192, 4, 8192, 512, 64, 64, 15, 31, 32, 63, 32768, 4294967296, 4294967296, 7201, 128, 8, 1, 2, 2, 0, 1, 1, 1, 2, 0},
     Arch::TrueDualPort, Arch::Horizontal, false, false,
     {4, 2048, 32768, 32768, 15, 11, 10, 15, 96, 96, 8, 8, 6, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 13, 1, 32, 8}},
};

}  // namespace nyra::testing
