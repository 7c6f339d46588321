// Architecture description of one accelerator IP configuration, built from a preset name
// or the full list of YAML keys, and the integer helpers for bit widths and rounding.
// The translator plug-ins read Arch by layout and bind Arch::FromString, RoundUpTo and
// CeilDiv by name: keep member order, types and signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace nyra {

class Arch {
 public:
  enum MemoryPorting : int32_t {
    OnePort = 0,
    TrueDualPort = 1,
    SimpleDualPort = 2,
  };
  enum WeightLoadingDirection : int32_t {
    Horizontal = 0,
    Vertical = 1,
  };

  // Stores the given values and derives the members below them. Throws
  // std::invalid_argument naming the member when a value is negative or a derived
  // quantity does not fit in 32 bits.
  Arch(int32_t channels, int32_t a_width, int32_t acc_width, int32_t w_width,
       int32_t data_mem_banks, int32_t data_mem_bank_size, int32_t weight_mem_banks,
       int32_t weight_mem_bank_size, int32_t acc_mem_bank_size, int32_t max_tile_height,
       int32_t max_tile_width, int32_t max_kernel_side, int32_t max_pad, int32_t max_stride,
       int32_t max_pool_window_side, int32_t max_image_width, int64_t max_data_buffer_size,
       int64_t max_weight_buffer_size, int32_t max_weight_count, int32_t axi_data_width,
       int32_t convolution_unit_count, int32_t depthwise_conv_unit_count, int32_t act_unit_count,
       int32_t tile_load_unit_count, int32_t tile_store_unit_count, int32_t weight_load_unit_count,
       MemoryPorting memory_porting, int32_t data_row_merge, int32_t num_data_targets,
       int32_t reduction_chain_length, WeightLoadingDirection weight_loading_direction,
       std::optional<std::string> name, bool has_axo2, int32_t permutator_unit_count);
  // A move copies too, leaving the source unchanged.
  Arch(const Arch&) = default;
  Arch& operator=(const Arch&) = default;
  ~Arch() = default;

  // The architecture of a YAML text: a preset named under `arch`, or else the full key
  // list. Empty when the text is rejected; the reason is then written to standard output.
  // yaml-cpp's parser exception for text that is not YAML reaches the caller.
  static std::optional<Arch> FromString(const std::string& text);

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
  int32_t permutator_unit_count;
  MemoryPorting memory_porting;
  WeightLoadingDirection weight_loading_direction;
  std::optional<std::string> name;
  bool has_axo2;
  int32_t acc_mem_banks_per_conv;

  // Derived by the constructor.
  int32_t acc_mem_banks_per_act;
  int32_t acc_mem_size_per_act;
  int32_t data_mem_size;
  int32_t weight_mem_size;
  int32_t data_mem_addr_bits;
  int32_t acc_mem_addr_bits;
  int32_t conv_acc_mem_addr_bits;
  int32_t weight_mem_addr_bits;
  int32_t max_padded_tile_height;
  int32_t max_padded_tile_width;
  int32_t padded_tile_height_bits;
  int32_t padded_tile_width_bits;
  int32_t channels_bits;
  int32_t tile_height_bits;
  int32_t tile_width_bits;
  int32_t kernel_side_bits;
  int32_t pad_bits;
  int32_t pool_window_side_bits;
  int32_t data_buffer_addr_bits;
  int32_t weight_buffer_addr_bits;
  int32_t image_height_bits;
  int32_t image_width_bits;
  int32_t stride_bits;
  int32_t weight_count_bits;
  int32_t reduction_chain_bits;
  int32_t word_bits;
  int32_t byte_bits;
  // Groups per weight sub-kernel in the compressed weight format; the same on every IP.
  int32_t weight_compress_groups = 8;
};

// The layout shared with the plug-ins.
static_assert(std::is_standard_layout_v<Arch>);
static_assert(offsetof(Arch, channels) == 0);
static_assert(offsetof(Arch, max_image_width) == 60);
static_assert(offsetof(Arch, max_data_buffer_size) == 64);
static_assert(offsetof(Arch, max_weight_buffer_size) == 72);
static_assert(offsetof(Arch, max_weight_count) == 80);
static_assert(offsetof(Arch, permutator_unit_count) == 124);
static_assert(offsetof(Arch, memory_porting) == 128);
static_assert(offsetof(Arch, weight_loading_direction) == 132);
static_assert(offsetof(Arch, name) == 136);
static_assert(offsetof(Arch, has_axo2) == 176);
static_assert(offsetof(Arch, acc_mem_banks_per_conv) == 180);
static_assert(offsetof(Arch, acc_mem_banks_per_act) == 184);
static_assert(offsetof(Arch, byte_bits) == 288);
static_assert(offsetof(Arch, weight_compress_groups) == 292);
static_assert(sizeof(Arch) == 296);

// The preset names in the order Arch::FromString tests them, joined by ", ".
std::string ArchPresetNames();

// Refuses an architecture text that only names a preset, "arch: <name>", whose name is none of
// them: std::runtime_error "Wrong arch config '<text>': '<name>' is not a preset; the presets
// are <ArchPresetNames>". Every entry point of a host calls it first, so that one mistake gets
// one answer; any other text is left to Arch::FromString.
void CheckArchPresetName(const std::string& text);

// Smallest k >= 0 with 2^k >= value (0 for 0). value must not be negative.
int32_t Log2Ceil(int64_t value);
// Log2Ceil(value), at least 1.
int32_t Log2Up(int64_t value);
// Largest k with 2^k <= value; -1 for 0.
int32_t Log2Floor(int64_t value);
// value rounded up to a multiple of step (step > 0).
int64_t RoundUpTo(int64_t value, int64_t step);
// a / b rounded up (b != 0).
int32_t CeilDiv(int32_t a, int32_t b);

}  // namespace nyra
